// The calls that the units under the hub make up into it (the watchdog, the card mount, the
// hub's power-off and format marks, the recording configuration) and the power manager's Wi-Fi
// requests, bound into those units' link tables.
#pragma once

// Binds boot_hooks' watchdog entries, powerLink, and the hub's entries of webLink and wifiLink.
// main calls it before the first manager starts; a test that runs a unit with the real hub
// behind it calls it too.
void hub_links_bind();
