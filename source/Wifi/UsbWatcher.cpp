// The USB watcher on libudev.
#include "Wifi/UsbWatcher.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Set by StartLinuxWatcher before it reports a device, and called in the watcher's own thread. A
// null callback is skipped.
DeviceCallback InsertedCallback;
DeviceCallback RemovedCallback;
// 1 while the monitor loop is to go on. StopLinuxWatcher clears it from another thread, hence the
// atomic.
std::atomic<int> runLinuxWatcher;
// The wake-up pipe of the monitor loop; created by StartLinuxWatcher before the loop runs, so
// that a stop that comes early is not lost.
int wakePipe[2] = {-1, -1};
// Guards wakePipe, so that StopLinuxWatcher cannot write to a descriptor which the ending watcher
// is just closing.
pthread_mutex_t pipeLock = PTHREAD_MUTEX_INITIALIZER;

// `field` must be one of the 255-byte arrays of DeviceInfo and already zeroed: a missing property
// leaves it untouched. Longer values are cut to 254 characters and a terminator.
void copy_prop(udev_device* dev, const char* key, char* field) {
  const char* v = udev_device_get_property_value(dev, key);
  if (!v) return;
  std::snprintf(field, 255, "%s", v);
}

// USB interfaces are listed beside the devices but have no node of their own; this test leaves
// them out.
bool has_node(udev_device* dev) { return udev_device_get_devnode(dev) != nullptr; }

// The present devices of one subsystem to the inserted callback.
void report_present(udev* ctx, const char* subsystem) {
  udev_enumerate* en = udev_enumerate_new(ctx);
  if (!en) return;
  udev_enumerate_add_match_subsystem(en, subsystem);
  udev_enumerate_scan_devices(en);
  udev_list_entry* e;
  udev_list_entry_foreach(e, udev_enumerate_get_list_entry(en)) {
    // The entry's name is a sysfs path. The device may have gone since the scan, in which case
    // there is nothing to open and it is passed over.
    udev_device* dev = udev_device_new_from_syspath(ctx, udev_list_entry_get_name(e));
    if (!dev) continue;
    if (has_node(dev)) {
      DeviceInfo info;
      GetDeviceInfo(dev, &info);
      if (InsertedCallback) InsertedCallback(info);
    }
    udev_device_unref(dev);
  }
  udev_enumerate_unref(en);
}

// Turns one uevent into at most one callback. "add" and "bind" both count as inserted, so a device
// that raises both is reported twice; other actions, such as "change", reach neither callback.
void dispatch(udev_device* dev) {
  if (!has_node(dev)) return;
  DeviceInfo info;
  GetDeviceInfo(dev, &info);
  const char* a = udev_device_get_action(dev);
  if (!a) return;
  if (!std::strcmp(a, "remove") || !std::strcmp(a, "unbind") || !std::strcmp(a, "offline")) {
    if (RemovedCallback) RemovedCallback(info);
  } else if (!std::strcmp(a, "add") || !std::strcmp(a, "bind") || !std::strcmp(a, "online")) {
    if (InsertedCallback) InsertedCallback(info);
  }
}

void* usb_thread(void*) {
  std::printf("[%s:%d] is start \n", "StartWatcher", __LINE__);
  StartLinuxWatcher(OnInserted, OnRemoved, 0);
  return nullptr;
}

}  // namespace

// Copies the strings out of `dev`, so the record stays valid after the device is released. Zeroing
// first makes a missing property an empty string.
void GetDeviceInfo(udev_device* dev, DeviceInfo* out) {
  std::memset(out, 0, sizeof *out);
  copy_prop(dev, "DEVNAME", out->DeviceName);
  std::snprintf(out->DeviceSystemPath, 255, "%s", udev_device_get_syspath(dev));
  copy_prop(dev, "ID_MODEL", out->Product);
  copy_prop(dev, "ID_MODEL_FROM_DATABASE", out->ProductDescription);
  copy_prop(dev, "ID_MODEL_ID", out->ProductID);
  copy_prop(dev, "ID_SERIAL_SHORT", out->SerialNumber);
  copy_prop(dev, "ID_VENDOR", out->Vendor);
  copy_prop(dev, "ID_VENDOR_FROM_DATABASE", out->VendorDescription);
  copy_prop(dev, "ID_VENDOR_ID", out->VendorID);
  std::printf("GetDeviceInfo DeviceName = %s DeviceSystemPath = %s \n", out->DeviceName,
              out->DeviceSystemPath);
  std::printf("GetDeviceInfo Product = %s, ProductDescription = %s \n", out->Product,
              out->ProductDescription);
  std::printf("GetDeviceInfo ProductID = %s, SerialNumber = %s \n", out->ProductID,
              out->SerialNumber);
  std::printf("GetDeviceInfo Vendor: %s, VendorDescription = %s, VendorID = %s \n", out->Vendor,
              out->VendorDescription, out->VendorID);
}

// Lists the devices anew at each call, independently of the watcher. Three devices with a node and
// one interface without give 3 - 2 = 1; two devices give 0. WebDevCtrl takes a result above 0 as
// the module still being plugged in.
int ScanUsbDevices() {
  udev* ctx = udev_new();
  if (!ctx) {
    std::printf("[%s:%d]  udev_new() failed\n", __func__, __LINE__);
    return -1;
  }
  udev_enumerate* en = udev_enumerate_new(ctx);
  if (!en) {
    std::printf("[%s:%d] Error while creating udev enumerate\n", __func__, __LINE__);
    udev_unref(ctx);
    return -1;
  }
  udev_enumerate_add_match_subsystem(en, "usb");
  udev_enumerate_scan_devices(en);
  udev_list_entry* list = udev_enumerate_get_list_entry(en);
  // libudev returns a null list when nothing matched, so a system without USB entries ends here
  // too.
  if (!list) {
    std::printf("[%s:%d] Error while getting device list\n", __func__, __LINE__);
    udev_enumerate_unref(en);
    udev_unref(ctx);
    return -1;
  }
  int count = 0;
  udev_list_entry* e;
  udev_list_entry_foreach(e, list) {
    udev_device* dev = udev_device_new_from_syspath(ctx, udev_list_entry_get_name(e));
    if (!dev) continue;
    if (has_node(dev)) {
      ++count;
      DeviceInfo info;  // local: the watcher's thread may be filling its own meanwhile
      GetDeviceInfo(dev, &info);
      if (!std::strcmp(info.ProductID, "c820"))
        std::printf("[%s:%d] id %s cmp %s \n", __func__, __LINE__, info.ProductID, "c820");
    }
    udev_device_unref(dev);
  }
  udev_enumerate_unref(en);
  udev_unref(ctx);
  return count - 2;
}

// Runs in the caller's thread until runLinuxWatcher is no longer 1. It relies on StartLinuxWatcher
// having set the flag and created the pipe.
void MonitorDevices(udev* ctx, int with_tty) {
  udev_monitor* mon = udev_monitor_new_from_netlink(ctx, "udev");
  if (!mon) return;
  udev_monitor_filter_add_match_subsystem_devtype(mon, "usb", nullptr);
  if (with_tty) udev_monitor_filter_add_match_subsystem_devtype(mon, "tty", nullptr);
  // The filters are added before receiving starts, so that events of other subsystems do not get
  // queued first.
  udev_monitor_enable_receiving(mon);
  const int fd = udev_monitor_get_fd(mon);
  pthread_mutex_lock(&pipeLock);
  // The copy stays valid for the whole loop, because StartLinuxWatcher closes the pipe only after
  // this function has returned.
  const int wake = wakePipe[0];
  pthread_mutex_unlock(&pipeLock);
  while (runLinuxWatcher == 1) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    // There is no timeout: without a device event only the wake-up byte ends the wait and lets the
    // flag be tested again.
    const int n = poll(fds, 2, -1);
    if (n <= 0) {
      // With an endless wait this means an error or an interrupting signal. The half second keeps
      // a lasting error from spinning the loop.
      usleep(500 * 1000);
      continue;
    }
    if (fds[0].revents & POLLIN) {
      if (udev_device* dev = udev_monitor_receive_device(mon)) {
        dispatch(dev);
        udev_device_unref(dev);
      }
    }
    if (fds[1].revents & POLLIN) {
      char c;
      // Empties the pipe; the read end is non-blocking, so the loop ends when no byte is left.
      while (read(wake, &c, 1) == 1) {
      }
    }
  }
  udev_monitor_unref(mon);
}

// Blocks until stopped, or returns early when udev or the pipe fails. The callbacks run in this
// thread and hold up further events while they work.
void StartLinuxWatcher(DeviceCallback inserted, DeviceCallback removed, int with_tty) {
  std::printf("[%s:%d] \n", __func__, __LINE__);
  InsertedCallback = inserted;
  RemovedCallback = removed;
  udev* ctx = udev_new();
  if (!ctx) {
    std::printf("[%s:%d] udev_new() failed\n", __func__, __LINE__);
    return;
  }
  runLinuxWatcher = 1;
  pthread_mutex_lock(&pipeLock);
  const bool piped = pipe2(wakePipe, O_CLOEXEC) == 0;
  // Without O_NONBLOCK the emptying loop in MonitorDevices would block on its last read.
  if (piped) fcntl(wakePipe[0], F_SETFL, fcntl(wakePipe[0], F_GETFL) | O_NONBLOCK);
  pthread_mutex_unlock(&pipeLock);
  if (!piped) {
    std::printf("[%s:%d] Failed to create pipe \n", __func__, __LINE__);
    udev_unref(ctx);
    return;
  }
  report_present(ctx, "usb");
  if (with_tty) report_present(ctx, "tty");
  MonitorDevices(ctx, with_tty);
  // Closing and resetting to -1 happen under one lock, so a later StopLinuxWatcher finds no pipe
  // and writes nothing.
  pthread_mutex_lock(&pipeLock);
  close(wakePipe[0]);
  close(wakePipe[1]);
  wakePipe[0] = wakePipe[1] = -1;
  pthread_mutex_unlock(&pipeLock);
  udev_unref(ctx);
}

void StopLinuxWatcher() {
  // The flag is cleared before the byte is written: a loop woken earlier would still read 1 and go
  // back to waiting.
  runLinuxWatcher = 0;
  std::printf("[%s:%d] \n", __func__, __LINE__);
  pthread_mutex_lock(&pipeLock);
  if (wakePipe[1] >= 0) {
    const char x = 'x';
    if (write(wakePipe[1], &x, 1) < 0) std::printf("[%s:%d] wake failed\n", __func__, __LINE__);
  }
  pthread_mutex_unlock(&pipeLock);
}

void OnInserted(DeviceInfo d) {
  std::printf("Inserted: %s %s \n", d.DeviceName, d.DeviceSystemPath);
  std::printf("Inserted: %s %s \n", d.Product, d.ProductDescription);
  std::printf("Inserted: %s %s \n", d.ProductID, d.SerialNumber);
  std::printf("Inserted: %s %s %s \n", d.Vendor, d.VendorDescription, d.VendorID);
}

void OnRemoved(DeviceInfo d) {
  std::printf("Removed: %s %s \n", d.DeviceName, d.DeviceSystemPath);
  std::printf("Removed: %s %s \n", d.Product, d.ProductDescription);
  std::printf("Removed: %s %s \n", d.ProductID, d.SerialNumber);
  std::printf("Removed: %s %s %s \n", d.Vendor, d.VendorDescription, d.VendorID);
}

// Returns 0 or pthread_create's error number. The thread is detached, so it cannot be joined;
// StopLinuxWatcher ends its loop.
int StartUsbWatcherThread() {
  std::printf("USB events: \n");
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  const int r = pthread_create(&tid, &attr, usb_thread, nullptr);
  pthread_attr_destroy(&attr);
  return r;
}
