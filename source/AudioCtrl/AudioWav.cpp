// WAV header walk and PCM read of the voice prompts.
#include "AudioCtrl/AudioWav.h"

#include <cstdlib>
#include <cstring>

namespace {

// Reads a prompt's WAV file into a zero-padded buffer. audio_wav_file_read opens the file, lets
// audio_wav_header_read fill in the format and the place of the data, then seeks there and copies
// the samples. The header walk moves the shared file position, so its steps depend on their order.
constexpr long kFmtSearchLimit = 256;
constexpr int32_t kFmtChunkLength = 16;
constexpr int32_t kMinDataLength = 10;

uint32_t le32(const uint8_t* p) {
  // The casts keep the shift by 24 out of the sign bit, and building from bytes makes the result
  // independent of the host's byte order.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

bool read_exact(FILE* f, void* buf, size_t n) { return std::fread(buf, 1, n, f) == n; }

struct chunk_head {
  char id[4];
  uint32_t length;
};

bool chunk_head_read(FILE* f, chunk_head* h) {
  uint8_t b[8];
  if (!read_exact(f, b, sizeof b)) return false;
  std::memcpy(h->id, b, 4);
  h->length = le32(b + 4);
  return true;
}

// Positions `f` just after the "fmt " tag found on a 4-byte word boundary.
bool fmt_find(FILE* f) {
  // The search starts after the 12-byte RIFF head, and the last word tried begins at byte 252.
  for (long pos = 12; pos + 4 <= kFmtSearchLimit; pos += 4) {
    char word[4];
    if (std::fseek(f, pos, SEEK_SET) != 0 || !read_exact(f, word, 4)) return false;
    if (std::memcmp(word, "fmt ", 4) == 0) return true;
  }
  return false;
}

}  // namespace

int audio_wav_header_read(FILE* f, audio_wav_info* info) {
  *info = audio_wav_info{};
  uint8_t riff[12];
  if (std::fseek(f, 0, SEEK_SET) != 0 || !read_exact(f, riff, sizeof riff)) return -1;
  if (std::memcmp(riff + 8, "WAVE", 4) != 0) return -1;
  if (!fmt_find(f)) return -1;
  uint8_t fmt[4 + kFmtChunkLength];
  // A longer format chunk is refused, because the next chunk head is read directly after these 16
  // bytes.
  if (!read_exact(f, fmt, sizeof fmt) || le32(fmt) != uint32_t(kFmtChunkLength)) return -1;
  info->format = le16(fmt + 4);
  info->channels = le16(fmt + 6);
  info->sample_rate = int32_t(le32(fmt + 8));
  info->byte_rate = int32_t(le32(fmt + 12));
  info->block_align = le16(fmt + 16);
  info->bits_per_sample = le16(fmt + 18);

  // "data" right away, or after one other chunk ("LIST" and the like); anything further
  // leaves the data length 0 and the sound unplayed.
  chunk_head h{};
  // A file that ends here still returns 0 with data length 0, which audio_wav_file_read turns into
  // -2.
  if (!chunk_head_read(f, &h)) return 0;
  if (std::memcmp(h.id, "data", 4) != 0) {
    if (std::fseek(f, long(h.length), SEEK_CUR) != 0 || !chunk_head_read(f, &h)) return 0;
    if (std::memcmp(h.id, "data", 4) != 0) return 0;
  }
  // A larger length would turn negative in the signed field.
  if (h.length > uint32_t(INT32_MAX)) return -1;
  info->data_length = int32_t(h.length);
  info->data_offset = std::ftell(f);
  return 0;
}

int audio_wav_width_code(int32_t bits_per_sample) {
  if (bits_per_sample == 8) return 0;
  if (bits_per_sample == 32) return 3;
  return 1;
}

int audio_wav_file_read(const char* path, audio_wav_pcm* pcm) {
  *pcm = audio_wav_pcm{};
  if (path == nullptr) return -1;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return -1;
  audio_wav_info info{};
  if (audio_wav_header_read(f, &info) != 0) {
    std::fclose(f);
    return -1;
  }
  if (info.data_length < kMinDataLength) {
    std::fclose(f);
    return -2;
  }
  int32_t size = info.data_length > AUDIO_WAV_MIN_BUFFER ? info.data_length : AUDIO_WAV_MIN_BUFFER;
  // calloc supplies the zero bytes behind a short sound: 1000 data bytes leave 7192 zeros in a
  // buffer of 8192.
  auto* buf = static_cast<uint8_t*>(std::calloc(size_t(size), 1));
  if (buf == nullptr) {
    std::fclose(f);
    return -3;
  }
  int64_t offset = info.data_offset != 0 ? info.data_offset : AUDIO_WAV_DEFAULT_OFFSET;
  size_t got = 0;
  if (std::fseek(f, long(offset), SEEK_SET) == 0) got = std::fread(buf, 1, size_t(info.data_length), f);
  std::fclose(f);
  if (got == 0) {
    // The buffer passes to the caller only on success; on this path *pcm still holds the zeros set
    // at the start.
    std::free(buf);
    return -4;
  }
  // A data chunk that claims more than the file holds plays what is there, padded.
  pcm->data = buf;
  pcm->size = size;
  pcm->read = int32_t(got);
  pcm->info = info;
  return pcm->read;
}
