// Builders of recordings for the trmx tests: a header region, an mdat head and length-
// prefixed H.264 samples whose slice heads look like the camera encoder's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <unistd.h>
#include <string>
#include <vector>

#include "media/recorded_mp4_layout.h"

namespace trmx_test {

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
inline void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
inline void append(Bytes& b, const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); }

// One video sample: 4-byte length, slice head of an IDR (frame_num 0) or P picture, payload.
inline Bytes video_sample(bool idr, int frame_num, size_t payload, uint8_t fill = 0x5A) {
  Bytes s;
  s.reserve(8 + payload);  // also keeps GCC's -O3 overflow analysis of the inserts quiet
  put32(s, uint32_t(4 + payload));
  if (idr) {
    s.insert(s.end(), {0x65, 0x88, 0x80, 0x40});
  } else {
    s.insert(s.end(), {0x41, 0x9A, uint8_t(frame_num << 1), uint8_t(frame_num << 2)});
  }
  s.insert(s.end(), payload, fill);
  return s;
}

inline Bytes pcm_chunk(uint8_t fill = 0x11) { return Bytes(2048, fill); }

inline Bytes box(const char* type, const Bytes& body) {
  Bytes b;
  put32(b, uint32_t(8 + body.size()));
  b.insert(b.end(), type, type + 4);
  append(b, body);
  return b;
}

// A file: header region (given bytes, zero-filled up to header_size), mdat head, media.
inline Bytes recording(const Bytes& header, uint32_t header_size, uint32_t mdat_size,
                       const Bytes& media) {
  Bytes f = header;
  f.resize(header_size, 0);
  put32(f, mdat_size);
  f.insert(f.end(), {'m', 'd', 'a', 't'});
  append(f, media);
  return f;
}

inline void write_file(const std::string& path, const Bytes& b) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!b.empty()) fwrite(b.data(), 1, b.size(), f);
  fclose(f);
}

inline Bytes read_file(const std::string& path) {
  Bytes b;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return b;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  fclose(f);
  return b;
}

inline std::string temp_path(const char* name) {
  return std::string("/tmp/trmx_test_") + std::to_string(getpid()) + "_" + name;
}

}  // namespace trmx_test
