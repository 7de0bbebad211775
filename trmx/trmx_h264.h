// The parts of H.264 the scan needs to recognise a sample of a recording: the sequence and
// picture parameter sets (as far as the slice header depends on them) and the head of a
// slice, read from bytes that come from the card and may be anything.
#pragma once

#include <cstddef>
#include <cstdint>

struct trmx_h264_sps {
  uint32_t id;
  uint32_t profile;
  uint32_t log2_max_frame_num;  // 4..16
  uint32_t poc_type;            // 0..2
  uint32_t log2_max_poc_lsb;    // 4..16, poc_type 0 only
  bool delta_pic_order_always_zero;
  bool separate_colour_plane;
  bool frame_mbs_only;
  bool gaps_allowed;
};

struct trmx_h264_pps {
  uint32_t id;
  uint32_t sps_id;
  bool bottom_field_pic_order;
};

// The parameter sets a recording's slices refer to.
struct trmx_h264_config {
  trmx_h264_sps sps;
  trmx_h264_pps pps;
};

struct trmx_h264_slice {
  uint8_t nal_ref_idc;
  uint8_t nal_type;  // 1 or 5
  uint32_t slice_type;
  uint32_t frame_num;
  uint32_t idr_pic_id;
  uint32_t poc_lsb;
  bool field;
  bool idr() const { return nal_type == 5; }
};

// Each parse takes a NAL unit (header byte first, emulation prevention bytes in place) of n
// bytes and answers false for anything that is not a sound unit of that kind.
bool trmx_h264_parse_sps(const uint8_t* nal, size_t n, trmx_h264_sps* sps);
bool trmx_h264_parse_pps(const uint8_t* nal, size_t n, trmx_h264_pps* pps);
// Both sets, the PPS referring to the SPS.
bool trmx_h264_parse_config(const uint8_t* sps, size_t sps_n, const uint8_t* pps, size_t pps_n,
                            trmx_h264_config* cfg);
// The head of the first slice of a picture (first_mb_in_slice 0) coded with cfg's sets: a
// non-IDR or IDR slice NAL unit whose header fits the n bytes given.
bool trmx_h264_parse_slice(const uint8_t* nal, size_t n, const trmx_h264_config& cfg,
                           trmx_h264_slice* slice);
