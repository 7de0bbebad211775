// Speed-camera archive staging: gunzip and the tar reader's member checks.
#include <cstdio>

#include "SpeedCam/spdcam_exercise.h"
#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A refused member logs a line; at fuzzing speed that is only noise.
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  if (spdcam_exercise_archive({data, size})) fuzz_accepted();
  return 0;
}
