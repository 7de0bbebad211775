// Speed-camera database: decoding with its integrity checks, then the node and chain walks.
#include "SpeedCam/spdcam_exercise.h"
#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (spdcam_exercise_db({data, size})) fuzz_accepted();
  // The same bytes with their checksum made right: what lies behind the check is reached.
  std::vector<uint8_t> sealed(data, data + size);
  spdcam_seal_db(sealed);
  if (spdcam_exercise_db(sealed)) fuzz_accepted();
  return 0;
}
