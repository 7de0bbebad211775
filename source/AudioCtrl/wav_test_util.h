// Builds WAV files for the voice-prompt tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// Builds WAV images in memory from a list of chunks and writes them to disk. test_wav_bytes lays
// down the head and the format chunk, appends the chunks through test_wav_le and fills in the
// total size last; test_pcm supplies sample data.
struct test_wav_chunk {
  std::string id;             // 4 characters
  std::vector<uint8_t> body;
};

inline void test_wav_le(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  // Low byte first: 0x0102 in two bytes becomes 02 01.
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// RIFF/WAVE with a 16-byte "fmt " chunk, then `chunks` in order (put the "data" chunk last).
inline std::vector<uint8_t> test_wav_bytes(const std::vector<test_wav_chunk>& chunks,
                                           int rate = 16000, int channels = 1, int bits = 16,
                                           uint32_t fmt_length = 16) {
  std::vector<uint8_t> w = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
  test_wav_le(w, fmt_length, 4);
  test_wav_le(w, 1, 2);
  test_wav_le(w, uint32_t(channels), 2);
  test_wav_le(w, uint32_t(rate), 4);
  // The defaults give 16000 * 1 * 16 / 8 = 32000 bytes per second.
  test_wav_le(w, uint32_t(rate * channels * bits / 8), 4);
  test_wav_le(w, uint32_t(channels * bits / 8), 2);
  test_wav_le(w, uint32_t(bits), 2);
  // A length of 18 adds two zero bytes, so the next chunk starts where the declared length says.
  for (uint32_t i = 16; i < fmt_length; ++i) w.push_back(0);
  for (const auto& c : chunks) {
    w.insert(w.end(), c.id.begin(), c.id.end());
    test_wav_le(w, uint32_t(c.body.size()), 4);
    w.insert(w.end(), c.body.begin(), c.body.end());
  }
  // The size excludes the first 8 bytes: one data chunk of 100 bytes makes a file of 144 and a
  // size of 136.
  uint32_t riff = uint32_t(w.size() - 8);
  for (int i = 0; i < 4; ++i) w[size_t(4 + i)] = uint8_t(riff >> (8 * i));
  return w;
}

// PCM of `bytes` bytes whose 16-bit samples all hold `mark`.
inline std::vector<uint8_t> test_pcm(size_t bytes, uint16_t mark) {
  std::vector<uint8_t> p(bytes);
  for (size_t i = 0; i < bytes; ++i) p[i] = uint8_t(i % 2 == 0 ? mark & 0xff : mark >> 8);
  return p;
}

inline bool test_file_write(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so that the file is closed even after a failed write, and errors in
  // flushing buffered data count too.
  return std::fclose(f) == 0 && ok;
}
