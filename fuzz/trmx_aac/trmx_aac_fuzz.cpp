// Input: one byte choosing the configuration (rate index, channels), then bytes taken as an
// "esds" body and as a frame, whole and at every split the scan would try.
#include <cstddef>
#include <cstdint>

#include "trmx/trmx_aac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  trmx_aac_config cfg{2, uint32_t(data[0] & 0x0F) % 12, 16000, (data[0] & 0x10) ? 2u : 1u};
  const uint8_t* p = data + 1;
  size_t n = size - 1;
  trmx_aac_config from_esds;
  trmx_aac_config_from_esds(p, n, &from_esds);
  for (size_t i = 0; i <= n; i++) {
    trmx_aac_frame_start(p + i, n - i, cfg);
    trmx_aac_frame_end(p, p + i);
  }
  return 0;
}
