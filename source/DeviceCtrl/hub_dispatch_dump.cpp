// Prints the hub's routing table, one "<id> <handler>" line per identifier that has a handler,
// for the check against the identifier groups typed from the message list.
#include <cstdio>

#include "DeviceCtrl/hub_dispatch.h"

int main() {
  for (int id = -1; id <= hub_handler_id_limit(); ++id) {
    const HubHandler h = hub_handler_of(id);
    if (h != HubHandler::None) std::printf("%d %s\n", id, hub_handler_name(h));
  }
  return 0;
}
