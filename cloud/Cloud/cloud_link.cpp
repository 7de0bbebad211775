// The cloud unit's endpoint and links.
#include "cloud/Cloud/cloud_link.h"

#include <unistd.h>

namespace {

time_t clock_now() { return std::time(nullptr); }
void sleep_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

}  // namespace

CloudEndpoint cloudEndpointDefaults() {
  // 8 KiB/s is a weak mobile link; at that mean rate a 20 MB firmware gets about 45 minutes.
  return CloudEndpoint{"api.vexacloud.com", 443, "", "", "52.95.110.1", 10, 30, 3000, 60, 8192};
}

CloudEndpoint cloudEndpoint = cloudEndpointDefaults();

CloudLink cloudLinkDefaults() { return CloudLink{clock_now, sleep_ms}; }

CloudLink cloudLink = cloudLinkDefaults();
