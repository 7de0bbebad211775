// Speed-camera archive staging: gunzip and the tar reader's member checks.
#include "SpeedCam/spdcam_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  spdcam_exercise_archive({data, size});
  return 0;
}
