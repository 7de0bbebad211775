// Requests to the Wi-Fi state machine that other managers make. The state machine itself
// (its thread, the module probe, the access point and station) is not built yet: until then
// a request only moves the state byte the way the machine's own request functions do, so
// callers behave as they will with the machine in place.
#pragma once

// Asks the Wi-Fi state machine to start: state 15 (start requested) when it is idle (0).
void WebDevCtrl_RequestOn();
// Asks it to stop: state 10 when the current state is 1..8, 12..15 or 20 and above;
// otherwise nothing. Returns its argument.
void* WebDevCtrl_RequestOff(void* arg);
