// Grid-indexed speed-camera reader: the file checks, the grid, and the lookups.
#include "SpeedCam/spdcam_exercise.h"
#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (spdcam_exercise_grid({data, size})) fuzz_accepted();
  // The same bytes with their checksum made right: what lies behind the check is reached.
  std::vector<uint8_t> sealed(data, data + size);
  spdcam_seal_grid(sealed);
  if (spdcam_exercise_grid(sealed)) fuzz_accepted();
  return 0;
}
