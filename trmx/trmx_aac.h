// Raw AAC frames (one raw_data_block each, as an MP4 sample holds them) as the recovery scan
// reads them: the configuration of the "esds" and the exact length of a frame.
#pragma once

#include <cstddef>
#include <cstdint>

struct trmx_aac_config {
  uint32_t object_type;  // 2: AAC LC
  uint32_t rate_index;   // sampling frequency index 0..11
  uint32_t sample_rate;
  uint32_t channels;     // 1 or 2
};

constexpr uint32_t TRMX_AAC_FRAME_SAMPLES = 1024;
// Most bytes of one channel in one frame: a conforming frame holds at most 768, an encoder
// pushed to a high bit rate overshoots that a little at transients.
constexpr uint32_t TRMX_AAC_CHANNEL_LIMIT = 1536;

// The AudioSpecificConfig inside the DecoderSpecificInfo of an "esds" box body.
bool trmx_aac_config_from_esds(const uint8_t* esds, size_t n, trmx_aac_config* cfg);
// The length in bytes of the raw frame at p, read element by element to its END and the
// zero bits that align it (at most n bytes and never more than a frame can hold); 0 when the
// bytes do not parse as one whole frame of cfg: a single SCE (mono) or CPE (stereo) of
// instance 0, with fill and data elements around it.
size_t trmx_aac_frame_length(const uint8_t* p, size_t n, const trmx_aac_config& cfg);
