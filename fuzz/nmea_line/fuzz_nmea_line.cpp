// Bytes from the GPS receiver's serial line as the readers hand them to the framer (a
// zero-terminated buffer of at most the receive size), in both framing modes, through the
// sentence parsers. The framing state starts afresh for each input.
#include <cstring>
#include <vector>

#include "Gps/gps.h"
#include "Gps/gps_internal.h"
#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size >= GPS_RX_BUF) return 0;
  const int line_mode = data[0] & 1;  // the first byte picks the mode, the rest is the line
  std::vector<char> buf(data + 1, data + size);
  buf.push_back('\0');
  gpsInit();
  gpsFrameState = 0;
  if (gpsFrameSentence(buf.data(), buf.size() - 1, 0, line_mode) == 0) fuzz_accepted();
  return 0;
}
