// Speed-camera database: decoding with its integrity checks, then the node and chain walks.
#include "SpeedCam/spdcam_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  spdcam_exercise_db({data, size});
  return 0;
}
