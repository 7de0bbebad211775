// Whatever the tool printed, the count comes from the first line only and stays within the
// digits that line holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "DiskUtil/DiskParse.h"
#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const uint64_t count = parse_volsize(text, size);
  const void* nl = std::memchr(text, '\n', size);
  const size_t first = nl ? static_cast<size_t>(static_cast<const char*>(nl) - text) : size;
  if (first <= 4 && count != 0) std::abort();
  if (count != 0) fuzz_accepted();
  return 0;
}
