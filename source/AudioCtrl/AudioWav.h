// The WAV reader of the voice prompts: the header walk and reading the PCM data into a
// buffer of at least one padded playback (shorter sounds are filled with silence).
#pragma once

#include <cstdint>
#include <cstdio>

// Smallest playback buffer; the bytes after a shorter sound stay silent (zero).
inline constexpr int32_t AUDIO_WAV_MIN_BUFFER = 8192;
// Data offset used when the header named none.
inline constexpr int64_t AUDIO_WAV_DEFAULT_OFFSET = 44;

struct audio_wav_info {
  int32_t format;
  int32_t channels;
  int32_t sample_rate;
  int32_t byte_rate;
  int32_t block_align;
  int32_t bits_per_sample;
  int32_t data_length;  // 0 when no "data" chunk was found where it may be
  int64_t data_offset;  // file position of the data, 0 when none was found
};

// Reads the header from the start of `f`: "WAVE" at byte 8, a 16-byte "fmt " chunk within
// the first 256 bytes, then "data", or one other chunk and then "data". Returns 0 (data
// length 0 when "data" was not found in those two places) or -1 for a header it refuses.
int audio_wav_header_read(FILE* f, audio_wav_info* info);

// Platform width code of a sample size: 0 for 8 bits, 3 for 32 bits, 1 for anything else.
int audio_wav_width_code(int32_t bits_per_sample);

struct audio_wav_pcm {
  uint8_t* data;   // malloc'd, `size` bytes, zero beyond `read`
  int32_t size;    // max(data length, AUDIO_WAV_MIN_BUFFER)
  int32_t read;    // data bytes read
  audio_wav_info info;
};

// Reads the WAV file at `path` into *pcm. Returns the data bytes read, or -1 no file or
// header error, -2 data shorter than 10 bytes, -3 no memory, -4 read error. On success the
// caller frees pcm->data.
int audio_wav_file_read(const char* path, audio_wav_pcm* pcm);
