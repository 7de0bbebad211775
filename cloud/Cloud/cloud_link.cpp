// The cloud unit's endpoint and links.
#include "cloud/Cloud/cloud_link.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dashcam/log.h"

namespace {

time_t clock_now() { return std::time(nullptr); }
void sleep_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

bool host_name_ok(const char* v) {
  const size_t n = std::strlen(v);
  if (n == 0 || n >= sizeof CloudEndpoint::host || v[0] == '-' || v[0] == '.') return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = v[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '-' || c == '.'))
      return false;
  }
  return true;
}

int port_of(const char* v) {
  int port = 0;
  for (const char* p = v; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || port > 65535) return -1;
    port = port * 10 + (*p - '0');
  }
  return v[0] != '\0' && port >= 1 && port <= 65535 ? port : -1;
}

bool ipv4_ok(const char* v) {
  in_addr a{};
  return std::strlen(v) < sizeof CloudEndpoint::ping_address && inet_pton(AF_INET, v, &a) == 1;
}

// The variable's value, or nullptr when unset; a set value that fails `ok` is logged.
const char* setting(const char* name, bool (*ok)(const char*)) {
  const char* v = std::getenv(name);
  if (v == nullptr) return nullptr;
  if (ok(v)) return v;
  BBX_FERR("%s ignored: not well formed\n", name);
  return nullptr;
}

}  // namespace

int cloudEndpointFromEnvironment(CloudEndpoint* e) {
  int taken = 0;
  if (const char* v = setting("DASHCTL_CLOUD_HOST", host_name_ok)) {
    std::snprintf(e->host, sizeof e->host, "%s", v);
    ++taken;
  }
  if (const char* v = setting("DASHCTL_CLOUD_PORT", [](const char* s) { return port_of(s) > 0; })) {
    e->port = port_of(v);
    ++taken;
  }
  if (const char* v = setting("DASHCTL_CLOUD_CA", [](const char* s) {
        return s[0] == '/' && std::strlen(s) < sizeof CloudEndpoint::ca_file;
      })) {
    std::snprintf(e->ca_file, sizeof e->ca_file, "%s", v);
    ++taken;
  }
  if (const char* v = setting("DASHCTL_CLOUD_ADDRESS", ipv4_ok)) {
    std::snprintf(e->resolve, sizeof e->resolve, "%s:%d:%s", e->host, e->port, v);
    ++taken;
  }
  if (const char* v = setting("DASHCTL_CLOUD_PING", ipv4_ok)) {
    std::snprintf(e->ping_address, sizeof e->ping_address, "%s", v);
    ++taken;
  }
  if (taken > 0)
    BBX_FPRINTF("cloud service %s:%d%s%s\n", e->host, e->port, e->ca_file[0] ? " CA " : "",
                e->ca_file);
  return taken;
}

CloudEndpoint cloudEndpointDefaults() {
  // 8 KiB/s is a weak mobile link; at that mean rate a 20 MB firmware gets about 45 minutes.
  return CloudEndpoint{"api.vexacloud.com", 443, "", "", "52.95.110.1", 10, 30, 3000, 60, 8192, 60};
}

CloudEndpoint cloudEndpoint = cloudEndpointDefaults();

CloudLink cloudLinkDefaults() { return CloudLink{clock_now, sleep_ms}; }

CloudLink cloudLink = cloudLinkDefaults();
