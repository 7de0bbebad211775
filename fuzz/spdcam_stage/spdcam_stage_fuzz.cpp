// Speed-camera archive staging: gunzip and the tar reader's member checks.
#include "SpeedCam/spdcam_stage.h"

#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A refused member logs a line; at fuzzing speed that is only noise.
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  std::span<const uint8_t> in{data, size};
  // The product unpacks up to 32 MiB; a few bytes of deflate make that much, and unpacking it
  // would hold each such input for a third of a second. The limit's own path is the same at
  // 256 KiB, far above what a tar header of the seeds needs.
  std::vector<uint8_t> tar;
  if (in.size() >= 2 && in[0] == 0x1F && in[1] == 0x8B) {
    if (spdcam_gunzip(in, &tar, 256u << 10) != 0) return 0;
    in = tar;
  }
  std::vector<SpdcamTarMember> members;
  spdcam_tar_list(in, &members);
  return 0;
}
