// The parts of H.265 the scan needs to recognise a sample of an "hvc1" recording: the SPS and
// PPS fields the slice segment header depends on, and the head of the first slice segment
// of a picture, read from bytes that may be anything.
#pragma once

#include <cstddef>
#include <cstdint>

struct trmx_h265_config {
  uint32_t sps_id;
  uint32_t log2_max_poc_lsb;  // 4..16
  bool separate_colour_plane;
  uint32_t pps_id;
  bool dependent_slices;
  bool output_flag_present;
  uint32_t extra_slice_header_bits;
};

struct trmx_h265_slice {
  uint8_t nal_type;  // 0..21: a slice segment of a picture
  uint32_t slice_type;
  uint32_t poc_lsb;  // 0 for an IDR picture
  bool irap() const { return nal_type >= 16 && nal_type <= 23; }
  bool idr() const { return nal_type == 19 || nal_type == 20; }
};

// Both sets (NAL units with their 2-byte headers, emulation prevention bytes in place).
bool trmx_h265_parse_config(const uint8_t* sps, size_t sps_n, const uint8_t* pps, size_t pps_n,
                            trmx_h265_config* cfg);
// The head of the first slice segment of a picture of layer 0 coded with cfg's sets.
bool trmx_h265_parse_slice(const uint8_t* nal, size_t n, const trmx_h265_config& cfg,
                           trmx_h265_slice* slice);
