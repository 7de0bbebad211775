// The cloud unit's seam: the service endpoint, the ping target, the clock and the pauses of its
// threads. Tests point the endpoint at a simulated service and replace the pauses.
#pragma once

#include <ctime>

// Where the cloud service is and how long a transfer may stall. One record for the process,
// set before the first request (main keeps the production values).
struct CloudEndpoint {
  char host[128];         // the service's host name, checked against its certificate
  int port;               // 443 unless a test service runs elsewhere
  char ca_file[256];      // PEM bundle that verifies the service; empty: the system's store
  char resolve[160];      // "host:port:address" pinned for the host, empty: ordinary lookup
  char ping_address[16];  // dotted IPv4 address the ping monitor probes
  int connect_timeout_s;  // to set up the connection, TLS included
  int stall_timeout_s;    // a transfer below 1 byte/s for this long is abandoned
  int ping_timeout_ms;    // wait for one echo reply
  // A download may take this long (s) plus its length at download_min_rate (bytes/s): a peer
  // that trickles just above the stall limit cannot hold the one download slot for ever.
  int download_base_s;
  int download_min_rate;
  // A download whose rate stays below CLOUD_DOWNLOAD_FLOOR for this long (s) ends as failed:
  // a trickle without a length would otherwise hold the slot for its whole deadline. 60 on
  // the device; tests shorten it, as libcurl measures it in real time.
  int download_floor_window_s;
};

extern CloudEndpoint cloudEndpoint;
CloudEndpoint cloudEndpointDefaults();

// The board's init names the service in the environment of dashctl; what is unset keeps its
// built-in value, and a value that is not well formed is logged and ignored:
//   DASHCTL_CLOUD_HOST     the host name (letters, digits, '-' and '.', at most 127)
//   DASHCTL_CLOUD_PORT     1..65535
//   DASHCTL_CLOUD_CA       absolute path of the PEM bundle that verifies the service
//   DASHCTL_CLOUD_ADDRESS  dotted IPv4 address the host is pinned to (no name lookup)
//   DASHCTL_CLOUD_PING     dotted IPv4 address the ping monitor probes
// Not a file on the card: whoever holds the card could then send the uploads, and the trust
// in them, elsewhere. Returns how many values were taken.
int cloudEndpointFromEnvironment(CloudEndpoint* e);

struct CloudLink {
  time_t (*now)();          // Unix time in whole seconds
  void (*sleepMs)(int ms);  // the pauses of the cloud threads
};

extern CloudLink cloudLink;
CloudLink cloudLinkDefaults();
