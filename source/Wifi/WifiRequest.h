// Requests to the Wi-Fi state machine that other managers make (power manager, key manager,
// hub, live view, parking window). The machine itself is in WebDevCtrl.h.
#pragma once

// Switches Wi-Fi on: waits (bounded) for the machine to be idle and for the module probe to
// settle, then writes state 15 under WebDev_mutex and wakes the machine. Returns 0, or -1 when
// the machine did not come to idle within its bound (nothing is requested then).
int WebDevCtrl_RequestOn();
// Switch off: state 10 when the current state is 1..8, 12..15 or 20 and above. In the other
// states but idle the machine is busy (closing the access point, tearing down): the request is
// kept and served at the first tick in a state that takes it, unless Wi-Fi ends off or a
// switch-on comes first. Returns its argument.
void* WebDevCtrl_RequestOff(void* arg);
// Close the access point, keep the module: state 11 under the same guard. Returns its argument.
void* WebDevCtrl_RequestApOff(void* arg);
