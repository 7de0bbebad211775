// Bytes read from "/dev/input/event0" during the format request, in reads of up to 256 bytes
// as the popup timer takes them; the key states stay booleans and the hold count is only
// cleared by a release.
#include <cstdlib>

#include "Boot/boot.h"
#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BootKeyState st{};
  for (size_t off = 0; off < size; off += 256) {
    const size_t n = size - off < 256 ? size - off : 256;
    if (BootKeyEvents(data + off, n, &st) > 0) fuzz_accepted();
    if ((st.rec_down != 0 && st.rec_down != 1) || (st.wifi_down != 0 && st.wifi_down != 1)) std::abort();
    if (st.rec_down && st.wifi_down) ++st.hold_count;
  }
  return 0;
}
