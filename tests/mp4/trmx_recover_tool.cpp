// Test equipment: runs trmx_mp4_recover on one file with the parameters given on the command
// line and prints the result code on the last line.
//   trmx_recover_tool <path> <header size> <profile> <width> <height> <frame rate>
#include <cstdio>
#include <cstdlib>

#include "trmx/trmx.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s path header_size profile width height fps\n", argv[0]);
    return 2;
  }
  trmx_recover_params p{};
  p.header_size = int32_t(std::strtol(argv[2], nullptr, 0));
  p.profile = std::atoi(argv[3]);
  p.width = std::atoi(argv[4]);
  p.height = std::atoi(argv[5]);
  p.frame_rate = std::atoi(argv[6]);
  p.gop = p.frame_rate;
  int result = trmx_mp4_recover(argv[1], &p);
  std::printf("result %d\n", result);
  return 0;
}
