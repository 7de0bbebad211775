// The hub's routing table: which handler group takes each identifier of queue 1000.
#pragma once

#include <cstdint>

enum class HubHandler : uint8_t {
  None,     // no handler: the message is dropped
  Core,     // boot done, tick, alive, test port, reboot once
  Record,   // recording and the recorder relay
  Power,    // parking, power off and reboot
  Event,    // event recordings
  Display,  // display, windows, driver assist and cameras
  Web,      // the phone app's requests, relayed to the Wi-Fi unit
  Cloud,    // the cloud agent's messages, relayed to its unit
};

HubHandler hub_handler_of(int msg_id);
// "core", "record", ... "none": the name a table dump prints.
const char* hub_handler_name(HubHandler h);
// Identifiers from 0 up to this limit (exclusive) are in the table; others have no handler.
int hub_handler_id_limit();
