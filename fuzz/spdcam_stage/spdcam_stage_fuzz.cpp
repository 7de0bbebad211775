// Speed-camera archive staging: gunzip and the tar reader's member checks.
#include "SpeedCam/spdcam_exercise.h"
#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (spdcam_exercise_archive({data, size})) fuzz_accepted();
  return 0;
}
