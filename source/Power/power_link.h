// The power manager's calls up into the units above it: the hub's watchdog and card mount,
// and the Wi-Fi machine it switches around a doze. Each entry is a plain function pointer that
// powerLink holds from start; the hub binds them (hub_links_bind), and a test may swap one for
// a fake and restore it afterwards.
#pragma once

struct PowerLink {
  // Enables (1) or stops (0) the watchdog kicks (SetWatchdogKick).
  void (*watchdogKick)(int on);
  // Mounts card partition 1 again after a doze (MountExtsdRetry).
  int (*mountCard)();
  // Switches Wi-Fi on (WebDevCtrl_RequestOn: 0, or -1 when the machine stayed busy) or off.
  int (*wifiOn)();
  void (*wifiOff)();
};

// The links in use; neutral until the hub binds them.
extern PowerLink powerLink;
// The neutral entries, for a test that restores the links.
PowerLink powerLinkDefaults();
