// Recovery of a recorded file as a power cut leaves it. The input's first four bytes give the
// header region's size (little-endian, up to 1 MiB, so that seeds stay small), the rest is
// the file; the recovery rewrites it in place, as on the card.
#include <cstring>

#include "fuzz_file.h"
#include "trmx/trmx.h"
#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzFile file;
  if (size < 4) return 0;
  uint32_t header_size;
  std::memcpy(&header_size, data, 4);
  header_size &= 0x1FFFFF;  // up to twice the limit: the refusal is exercised too
  const trmx_recover_params params = {static_cast<int32_t>(header_size), 100, 1920, 1080, 30, 30};
  // Accepted: a normal file, or a header rebuilt from a scan of the media data.
  if (trmx_mp4_recover(file.put(data + 4, size - 4), &params) >= 0) fuzz_accepted();
  return 0;
}
