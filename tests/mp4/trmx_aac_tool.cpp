// Test equipment: the recovery scan's AAC frame parse over frames an encoder made. Reads
// frames from stdin, each as a 2-byte big-endian length and the raw frame, and prints for
// each: its length, the length parsed with the next frame's bytes after it, and the length
// parsed from the frame less its last byte (0 when a cut frame is never taken for one).
//   trmx_aac_tool <sampling frequency index> <channels>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "trmx/trmx_aac.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s rate_index channels < frames\n", argv[0]);
    return 2;
  }
  trmx_aac_config cfg{2, uint32_t(std::atoi(argv[1])), 0, uint32_t(std::atoi(argv[2]))};
  std::vector<uint8_t> in;
  for (int c; (c = std::getchar()) != EOF;) in.push_back(uint8_t(c));
  std::vector<size_t> starts, lengths;
  for (size_t pos = 0; pos + 2 <= in.size();) {
    size_t n = size_t(in[pos]) << 8 | in[pos + 1];
    if (n > in.size() - pos - 2) return 2;
    starts.push_back(pos + 2);
    lengths.push_back(n);
    pos += 2 + n;
  }
  // The frames again without their length prefixes, one after the other as a gap holds them.
  std::vector<uint8_t> gap;
  for (size_t i = 0; i < starts.size(); i++) {
    gap.insert(gap.end(), in.begin() + long(starts[i]), in.begin() + long(starts[i] + lengths[i]));
  }
  size_t at = 0;
  for (size_t i = 0; i < starts.size(); i++) {
    size_t in_gap = trmx_aac_frame_length(gap.data() + at, gap.size() - at, cfg);
    size_t cut = trmx_aac_frame_length(gap.data() + at, lengths[i] - 1, cfg);
    std::printf("%zu %zu %zu\n", lengths[i], in_gap, cut);
    at += lengths[i];
  }
  return 0;
}
