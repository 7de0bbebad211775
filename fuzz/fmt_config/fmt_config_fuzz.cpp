// The format configuration parser on arbitrary text; its messages go to a closed stdout.
#include <cstdint>
#include <cstdio>

#include "fmt_config.h"
#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  TRFS_NS::fmt_config_reset();
  if (TRFS_NS::parse_format_config_text(reinterpret_cast<const char *>(data),
                                        static_cast<uint32_t>(size)) == 0) {
    fuzz_accepted();
  }
  return 0;
}
