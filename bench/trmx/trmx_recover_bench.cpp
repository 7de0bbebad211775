// Recovery of a cut-off 1 GiB recording, timed next to one plain sequential read of the same
// file in the same run, once with PCM audio (no readable header: the camera's defaults) and
// once with AAC audio (the header written at file open names it). The scan reads the heads
// of the samples and the audio between them, so it should take no longer than that one read.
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

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

Bytes box(const char* type, const Bytes& body) {
  Bytes b;
  put32(b, uint32_t(8 + body.size()));
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes track(const char* handler, const Bytes& entry) {
  Bytes stsd = {0, 0, 0, 0, 0, 0, 0, 1};
  stsd.insert(stsd.end(), entry.begin(), entry.end());
  Bytes hdlr(8, 0);
  hdlr.insert(hdlr.end(), handler, handler + 4);
  hdlr.resize(25, 0);
  Bytes mdia = box("hdlr", hdlr);
  Bytes minf = box("minf", box("stbl", box("stsd", stsd)));
  mdia.insert(mdia.end(), minf.begin(), minf.end());
  return box("trak", box("mdia", mdia));
}

// The header region as written at file open, as far as the recovery reads it: 1080p High
// video with the camera's parameter sets, AAC LC audio at 16000 Hz mono.
Bytes aac_header() {
  Bytes avc1(78, 0);
  avc1[7] = 1;
  avc1[24] = 1920 >> 8, avc1[25] = 1920 & 0xFF, avc1[26] = 1080 >> 8, avc1[27] = 1080 & 0xFF;
  Bytes avcc = {1, 100, 0, 0x33, 0xFF, 0xE1, 0, 17, 0x67, 0x64, 0x00, 0x33, 0xac, 0x2c, 0xa8,
                0x07, 0x80, 0x22, 0x5e, 0x59, 0xa8, 0x08, 0x08, 0x08, 0x10, 1, 0, 4, 0x68,
                0xee, 0x3c, 0xb0};
  Bytes c = box("avcC", avcc);
  avc1.insert(avc1.end(), c.begin(), c.end());
  Bytes mp4a(28, 0);
  mp4a[7] = 1, mp4a[17] = 1, mp4a[19] = 16, mp4a[24] = 16000 >> 8, mp4a[25] = 16000 & 0xFF;
  Bytes esds = {0, 0, 0, 0, 3, 25, 0, 5, 0, 4, 17, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0,
                0, 0, 0, 0, 5, 2, 0x14, 0x08, 6, 1, 2};
  Bytes e = box("esds", esds);
  mp4a.insert(mp4a.end(), e.begin(), e.end());
  Bytes traks = track("vide", box("avc1", avc1));
  Bytes a = track("soun", box("mp4a", mp4a));
  traks.insert(traks.end(), a.begin(), a.end());
  Bytes header = box("ftyp", Bytes(20, 0));
  Bytes moov = box("moov", traks);
  header.insert(header.end(), moov.begin(), moov.end());
  header.resize(0x100000, 0);
  return header;
}

// One raw AAC frame of n bytes (60 to 580), mono at 16000 Hz, as the scan parses it to its
// end: 40 bands of spectrum book 1 with their scale factors and 208 codewords, fill elements
// up to n bytes, END.
Bytes aac_frame(size_t n) {
  Bytes f;
  size_t bits = 0;
  auto put = [&](uint32_t v, uint32_t count) {
    for (uint32_t i = count; i-- > 0; bits++) {
      if (bits % 8 == 0) f.push_back(0);
      f.back() = uint8_t(f.back() | ((v >> i) & 1) << (7 - bits % 8));
    }
  };
  put(0, 7);         // SCE, instance 0
  put(100, 8);       // global_gain
  put(40 << 1, 11);  // ics_info: a long window, max_sfb 40, no prediction
  put(1, 4);         // one section of book 1 ...
  put(31, 5);        // ... 31 + 9 bands long
  put(9, 5);
  put(0, 40);        // scale factors: no change from band to band (codeword 0)
  put(0, 3);         // no pulse, TNS or gain control data
  put(0, 208);       // 832 lines of zeros (codeword 0 of book 1 is four zero lines)
  // 291 bits; two fill elements of 15 bits of head each, END: 324 bits and the payload.
  const size_t payload = n - 41;
  for (size_t e = 0; e < 2; e++) {
    const size_t count = payload / 2 + (e == 0 ? payload % 2 : 0);
    put(6, 3);
    put(15, 4);
    put(uint32_t(count - 14), 8);
    for (size_t i = 0; i < count; i++) put(0x5A, 8);
  }
  put(7, 3);  // END
  return f;
}

// A recording cut at 90 % of a pre-allocated file: header region, mdat head of size 8, video
// samples of about 256 KiB (an IDR every 30) each followed by a PCM run or an AAC frame, then
// zeros.
bool make_recording(const std::string& path, uint64_t size, bool aac) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::vector<uint8_t> block(0x100000, 0);
  Bytes header = aac ? aac_header() : Bytes(0x100000, 0);
  fwrite(header.data(), 1, header.size(), f);  // header region as left at file open
  uint8_t mdat[8] = {0, 0, 0, 8, 'm', 'd', 'a', 't'};
  fwrite(mdat, 1, 8, f);
  uint64_t pos = 0x100008, cut = size / 10 * 9;
  Bytes sample(300 * 1024, 0x5A), pcm(2048, 0x21);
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
    Bytes audio = aac ? aac_frame(300 + n % 97) : pcm;
    fwrite(audio.data(), 1, audio.size(), f);
    pos += len + 4 + audio.size();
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

// Makes, reads and recovers one recording; prints its figures; true when it was repaired.
bool run(const std::string& path, uint64_t size, bool aac) {
  if (!make_recording(path, size, aac)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
  }
  uint64_t read_bytes = 0;
  double read_s = sequential_read(path, &read_bytes);

  trmx_recover_params params = {0x100000, 100, 1920, 1080, 30, 30};
  auto start = Clock::now();
  int result = trmx_mp4_recover(path.c_str(), &params);
  double recover_s = std::chrono::duration<double>(Clock::now() - start).count();
  unlink(path.c_str());

  double mb = double(size) / (1 << 20);
  std::printf("%s audio\n", aac ? "AAC" : "PCM");
  std::printf("  file              %8.0f MiB (cut at 90 %%, zeros behind)\n", mb);
  std::printf("  sequential read   %8.3f s   %8.0f MiB/s\n", read_s, mb / read_s);
  std::printf("  trmx_mp4_recover  %8.3f s   %8.0f MiB/s   result %d\n", recover_s,
              mb / recover_s, result);
  std::printf("  recovery / read   %8.3f\n", recover_s / read_s);
  return result >= 1;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  std::string dir = argc > 2 ? argv[2] : "/tmp";
  std::string path = dir + "/trmx_bench_" + std::to_string(getpid()) + ".mp4";
  uint64_t size = mib << 20;
  bool pcm = run(path, size, false);
  bool aac = run(path, size, true);
  return pcm && aac ? 0 : 1;
}
