// A counter file is read as at most five bytes: its value always fits what five characters
// can spell.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "DiskUtil/DiskParse.h"
#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int v = parse_counter(reinterpret_cast<const char*>(data), size);
  if (v < -9999 || v > 99999) std::abort();
  if (v > 0) fuzz_accepted();
  return 0;
}
