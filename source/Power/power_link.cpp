// The power manager's links to the units above it.
#include "Power/power_link.h"

namespace {

// Unbound (the manager's own tests), a call does nothing.
void no_kick(int) {}
int no_mount() { return 0; }
int no_wifi_on() { return 0; }
void no_wifi_off() {}

}  // namespace

PowerLink powerLinkDefaults() { return PowerLink{no_kick, no_mount, no_wifi_on, no_wifi_off}; }

PowerLink powerLink = powerLinkDefaults();
