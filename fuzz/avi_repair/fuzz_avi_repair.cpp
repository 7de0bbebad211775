// An AVI recording as the card holds it, sound or cut off: the index repair reads and
// rewrites it in place.
#include "fuzz_file.h"
#include "trmx/avi_repair.h"
#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzFile file;
  avi_repair_stats stats{};
  if (repairAVI(file.put(data, size), &stats) == 0) fuzz_accepted();
  return 0;
}
