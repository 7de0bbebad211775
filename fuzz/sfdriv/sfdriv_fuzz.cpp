// Grid-indexed speed-camera reader: the file checks, the grid, and the lookups.
#include "SpeedCam/spdcam_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  spdcam_exercise_grid({data, size});
  return 0;
}
