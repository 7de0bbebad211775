// Recovery of a cut-off 1 GiB recording, timed next to one plain sequential read of the same
// file in the same run. The scan reads only the head of each sample, so it should take no
// longer than that one read.
//   trmx_recover_bench [size in MiB, default 1024] [folder, default /tmp]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "trmx/trmx.h"

namespace {

using Clock = std::chrono::steady_clock;

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// A recording cut at 90 % of a pre-allocated file: header region, mdat head of size 8, video
// samples of about 256 KiB (an IDR every 30) each followed by a PCM run, then zeros.
bool make_recording(const std::string& path, uint64_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::vector<uint8_t> block(0x100000, 0);
  fwrite(block.data(), 1, block.size(), f);  // header region as left at file open
  uint8_t mdat[8] = {0, 0, 0, 8, 'm', 'd', 'a', 't'};
  fwrite(mdat, 1, 8, f);
  uint64_t pos = 0x100008, cut = size / 10 * 9;
  std::vector<uint8_t> sample(300 * 1024, 0x5A), pcm(2048, 0x21);
  for (uint32_t n = 0; pos < cut; n++) {
    uint32_t len = 240 * 1024 + (n * 7919) % (32 * 1024);
    put_be32(sample.data(), len);
    int fn = int(n % 30);
    if (fn == 0) {
      sample[4] = 0x65, sample[5] = 0x88, sample[6] = 0x80, sample[7] = 0x40;
    } else {
      sample[4] = 0x41, sample[5] = 0x9A, sample[6] = uint8_t(fn << 1), sample[7] = uint8_t(fn << 2);
    }
    fwrite(sample.data(), 1, len + 4, f);
    fwrite(pcm.data(), 1, pcm.size(), f);
    pos += len + 4 + pcm.size();
  }
  std::fill(block.begin(), block.end(), 0);
  while (pos < size) {
    size_t n = size - pos < block.size() ? size_t(size - pos) : block.size();
    fwrite(block.data(), 1, n, f);
    pos += n;
  }
  return fclose(f) == 0;
}

double sequential_read(const std::string& path, uint64_t* bytes) {
  FILE* f = fopen(path.c_str(), "rb");
  std::vector<uint8_t> block(0x100000);
  auto start = Clock::now();
  size_t n;
  *bytes = 0;
  while ((n = fread(block.data(), 1, block.size(), f)) > 0) *bytes += n;
  auto end = Clock::now();
  fclose(f);
  return std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  std::string dir = argc > 2 ? argv[2] : "/tmp";
  std::string path = dir + "/trmx_bench_" + std::to_string(getpid()) + ".mp4";
  uint64_t size = mib << 20;
  if (!make_recording(path, size)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  uint64_t read_bytes = 0;
  double read_s = sequential_read(path, &read_bytes);

  trmx_recover_params params = {0x100000, 100, 1920, 1080, 30, 30};
  auto start = Clock::now();
  int result = trmx_mp4_recover(path.c_str(), &params);
  double recover_s = std::chrono::duration<double>(Clock::now() - start).count();
  unlink(path.c_str());

  double mb = double(size) / (1 << 20);
  std::printf("file              %8.0f MiB (cut at 90 %%, zeros behind)\n", mb);
  std::printf("sequential read   %8.3f s   %8.0f MiB/s\n", read_s, mb / read_s);
  std::printf("trmx_mp4_recover  %8.3f s   %8.0f MiB/s   result %d\n", recover_s,
              mb / recover_s, result);
  std::printf("recovery / read   %8.3f\n", recover_s / read_s);
  return result >= 1 ? 0 : 1;
}
