// The parking counter files lie on the card, which anyone can write: their text must give
// a count in range whatever it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "DeviceCtrl/hub_record.h"
#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int v = hub_counter_parse(reinterpret_cast<const char*>(data), size);
  if (v < 0 || v > HUB_COUNTER_MAX) std::abort();
  if (v > 0) fuzz_accepted();
  return 0;
}
