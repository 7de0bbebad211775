// Input: one byte choosing the configuration (rate index, channels), then bytes taken as an
// "esds" body, as raw frames one after the other (as the scan walks an audio gap) and as a
// frame starting at every byte.
#include <cstddef>
#include <cstdint>

#include "trmx/trmx_aac.h"
#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  trmx_aac_config cfg{2, uint32_t(data[0] & 0x0F) % 12, 16000, (data[0] & 0x10) ? 2u : 1u};
  const uint8_t* p = data + 1;
  size_t n = size - 1;
  trmx_aac_config from_esds;
  if (trmx_aac_config_from_esds(p, n, &from_esds)) fuzz_accepted();
  for (size_t q = 0; q < n;) {
    size_t length = trmx_aac_frame_length(p + q, n - q, cfg);
    if (length == 0) break;
    if (length > n - q) __builtin_trap();  // a frame never ends past the bytes given
    fuzz_accepted();
    q += length;
  }
  for (size_t i = 0; i < n; i++) trmx_aac_frame_length(p + i, n - i, cfg);
  return 0;
}
