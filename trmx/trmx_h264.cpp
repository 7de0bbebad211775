// H.264 parameter sets and slice heads, read bit by bit with every count bounded: the bytes
// come from a card after a power loss and may be anything.
#include "trmx/trmx_h264.h"

#include "trmx/trmx_bits.h"

namespace {

using Bits = trmx_rbsp_bits;

// In these profiles the SPS carries chroma format, bit depths and scaling lists right after its
// id. A wrong answer here would shift every field read afterwards.
bool high_profile(uint32_t p) {
  switch (p) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128:
    case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

bool skip_scaling_list(Bits& b, uint32_t size) {
  int32_t last = 8, next = 8;
  for (uint32_t j = 0; j < size && b.ok(); j++) {
    // Once next is 0 no more deltas are coded, so the remaining turns read no bits. With last 8, a
    // delta of -8 gives next 0, and last stays 8 to the end.
    if (next != 0) {
      int32_t delta = b.se();
      if (delta < -128 || delta > 127) return false;
      // Adding 256 keeps the dividend positive: last 8 and delta -10 give 254, not -2.
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
  return b.ok();
}

}  // namespace

bool trmx_h264_parse_sps(const uint8_t* nal, size_t n, trmx_h264_sps* sps) {
  // The top bit of a NAL header must be 0, and its low five bits hold the type, 7 for an SPS.
  if (n < 4 || (nal[0] & 0x80) != 0 || (nal[0] & 0x1F) != 7) return false;
  Bits b(nal + 1, n - 1);
  // Filled locally and copied out at the end, so a refused unit leaves the caller's record
  // untouched.
  trmx_h264_sps s{};
  s.profile = b.u(8);
  b.u(16);  // constraint flags, level
  s.id = b.ue();
  if (s.id > 31) return false;
  if (high_profile(s.profile)) {
    uint32_t chroma = b.ue();
    if (chroma > 3) return false;
    if (chroma == 3) s.separate_colour_plane = b.u(1) != 0;
    if (b.ue() > 6 || b.ue() > 6) return false;  // bit depths
    b.u(1);                                      // qpprime_y_zero_transform_bypass
    if (b.u(1)) {                                // seq_scaling_matrix_present
      // The first six lists have 16 entries and the others 64; chroma format 3 has four more
      // lists.
      for (uint32_t i = 0; i < (chroma != 3 ? 8u : 12u); i++) {
        if (b.u(1) && !skip_scaling_list(b, i < 6 ? 16 : 64)) return false;
      }
    }
  }
  uint32_t frame_bits = b.ue();
  if (frame_bits > 12) return false;
  s.log2_max_frame_num = frame_bits + 4;
  s.poc_type = b.ue();
  if (s.poc_type == 0) {
    uint32_t lsb = b.ue();
    if (lsb > 12) return false;
    s.log2_max_poc_lsb = lsb + 4;
  } else if (s.poc_type == 1) {
    s.delta_pic_order_always_zero = b.u(1) != 0;
    b.se();
    b.se();
    uint32_t cycle = b.ue();
    if (cycle > 255) return false;
    for (uint32_t i = 0; i < cycle && b.ok(); i++) b.se();
  } else if (s.poc_type != 2) {
    return false;
  }
  if (b.ue() > 32) return false;  // max_num_ref_frames
  s.gaps_allowed = b.u(1) != 0;
  // Both sizes are read only to reach frame_mbs_only behind them.
  b.ue();  // width in macroblocks
  b.ue();  // height in map units
  s.frame_mbs_only = b.u(1) != 0;
  if (!b.ok()) return false;
  *sps = s;
  return true;
}

// Stops after the one flag the config keeps; the rest of the PPS is not checked.
bool trmx_h264_parse_pps(const uint8_t* nal, size_t n, trmx_h264_pps* pps) {
  if (n < 2 || (nal[0] & 0x80) != 0 || (nal[0] & 0x1F) != 8) return false;
  Bits b(nal + 1, n - 1);
  trmx_h264_pps p{};
  p.id = b.ue();
  p.sps_id = b.ue();
  b.u(1);  // entropy_coding_mode
  p.bottom_field_pic_order = b.u(1) != 0;
  if (!b.ok() || p.id > 255 || p.sps_id > 31) return false;
  *pps = p;
  return true;
}

bool trmx_h264_parse_config(const uint8_t* sps, size_t sps_n, const uint8_t* pps, size_t pps_n,
                            trmx_h264_config* cfg) {
  trmx_h264_config c{};
  if (!trmx_h264_parse_sps(sps, sps_n, &c.sps) || !trmx_h264_parse_pps(pps, pps_n, &c.pps)) {
    return false;
  }
  // Slices are read with field widths from this SPS, so a PPS that names another one cannot be
  // used with it.
  if (c.pps.sps_id != c.sps.id) return false;
  *cfg = c;
  return true;
}

bool trmx_h264_parse_slice(const uint8_t* nal, size_t n, const trmx_h264_config& cfg,
                           trmx_h264_slice* slice) {
  if (n < 2 || (nal[0] & 0x80) != 0) return false;
  trmx_h264_slice s{};
  // The top bit is known to be 0, so the shift leaves two bits: 0x65 gives nal_ref_idc 3 and type
  // 5.
  s.nal_ref_idc = uint8_t(nal[0] >> 5);
  s.nal_type = uint8_t(nal[0] & 0x1F);
  if (s.nal_type != 1 && s.nal_type != 5) return false;
  if (s.idr() && s.nal_ref_idc == 0) return false;  // an IDR picture is always a reference
  const trmx_h264_sps& sps = cfg.sps;
  Bits b(nal + 1, n - 1);
  if (b.ue() != 0) return false;  // not the first slice of a picture
  s.slice_type = b.ue();
  if (s.slice_type > 9) return false;
  uint32_t kind = s.slice_type % 5;  // 0 P, 1 B, 2 I, 3 SP, 4 SI
  if (s.idr() && kind != 2 && kind != 4) return false;
  if (b.ue() != cfg.pps.id) return false;
  if (sps.separate_colour_plane) b.u(2);
  // The width of this field comes from the SPS; a config from another recording would misplace
  // everything after it.
  s.frame_num = b.u(sps.log2_max_frame_num);
  if (!sps.frame_mbs_only) {
    s.field = b.u(1) != 0;
    if (s.field) b.u(1);  // bottom_field_flag
  }
  if (s.idr()) {
    if (s.frame_num != 0) return false;
    s.idr_pic_id = b.ue();
    if (s.idr_pic_id > 65535) return false;
  }
  // With the other POC types the field is absent and poc_lsb stays 0.
  if (sps.poc_type == 0) s.poc_lsb = b.u(sps.log2_max_poc_lsb);
  if (!b.ok()) return false;
  *slice = s;
  return true;
}
