// Test equipment: runs trmx_mp4_recover on one file with the parameters given on the command
// line and prints the result code on the last line.
//   trmx_recover_tool <path> <header size> <profile> <width> <height> <frame rate>
// With "-" alone it recovers one file a line of stdin (the same six fields, separated by
// spaces) and answers each with its "result N" line, as the boot-time check recovers many
// files in one process; a sweep of many cuts then starts the tool once.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trmx/trmx.h"

namespace {

int recover(char** f) {
  trmx_recover_params p{};
  p.header_size = int32_t(std::strtol(f[1], nullptr, 0));
  p.profile = std::atoi(f[2]);
  p.width = std::atoi(f[3]);
  p.height = std::atoi(f[4]);
  p.frame_rate = std::atoi(f[5]);
  p.gop = p.frame_rate;
  return trmx_mp4_recover(f[0], &p);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "-") == 0) {
    char line[4096];
    while (std::fgets(line, sizeof line, stdin)) {
      char* f[6];
      int n = 0;
      for (char* tok = std::strtok(line, " \n"); tok && n < 6; tok = std::strtok(nullptr, " \n")) f[n++] = tok;
      if (n != 6) {
        std::fprintf(stderr, "want: path header_size profile width height fps\n");
        return 2;
      }
      std::printf("result %d\n", recover(f));
      std::fflush(stdout);
    }
    return 0;
  }
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s path header_size profile width height fps\n       %s -\n", argv[0], argv[0]);
    return 2;
  }
  std::printf("result %d\n", recover(argv + 1));
  return 0;
}
