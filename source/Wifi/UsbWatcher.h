// The USB devices of the system through libudev: a count for the Wi-Fi module's power checks
// and a watcher that reports devices as they come and go.
#pragma once

struct udev_device;

struct DeviceInfo {
  char DeviceName[255];
  char DeviceSystemPath[255];
  char Product[255];
  char ProductDescription[255];
  char ProductID[255];
  char SerialNumber[255];
  char Vendor[255];
  char VendorDescription[255];
  char VendorID[255];
};

using DeviceCallback = void (*)(DeviceInfo);

// USB devices with a device node, minus 2 (the board's own hubs); -1 when udev or the
// enumeration fails or lists nothing.
int ScanUsbDevices();
// Reports the present devices, then follows the monitor in the caller's thread until
// StopLinuxWatcher.
void StartLinuxWatcher(DeviceCallback inserted, DeviceCallback removed, int with_tty);
void StopLinuxWatcher();
void MonitorDevices(struct udev* ctx, int with_tty);
void GetDeviceInfo(udev_device* dev, DeviceInfo* out);
// The Wi-Fi unit's printing callbacks and the (unused) thread that runs the watcher with them.
void OnInserted(DeviceInfo d);
void OnRemoved(DeviceInfo d);
int StartUsbWatcherThread();
