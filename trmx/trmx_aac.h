// What the scan can tell about raw AAC frames (one raw_data_block each, as an MP4 sample
// holds them) without decoding them: how a frame of the recording's configuration must begin
// and how every frame ends.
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
constexpr uint32_t TRMX_AAC_CHANNEL_BYTES = 768;  // most bytes of one channel in one frame

// The AudioSpecificConfig inside the DecoderSpecificInfo of an "esds" box body.
bool trmx_aac_config_from_esds(const uint8_t* esds, size_t n, trmx_aac_config* cfg);
// Whether the n bytes at p can open a frame: the first element (SCE for mono, CPE for stereo,
// instance 0), its ics_info and its section data as far as they fit.
bool trmx_aac_frame_start(const uint8_t* p, size_t n, const trmx_aac_config& cfg);
// Whether a frame can end just before end: an END element and zero alignment bits.
bool trmx_aac_frame_end(const uint8_t* begin, const uint8_t* end);
