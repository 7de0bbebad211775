// H.265 sequence and picture parameter sets (as far as the slice segment header depends on
// them) and the head of a slice segment, with every count bounded.
#include "trmx/trmx_h265.h"

#include "trmx/trmx_bits.h"

namespace {

using Bits = trmx_rbsp_bits;

constexpr uint32_t NAL_SPS = 33, NAL_PPS = 34;

// The NAL unit type of a 2-byte header of layer 0; -1 when the header is not one.
int nal_type(const uint8_t* nal, size_t n) {
  if (n < 3 || (nal[0] & 0x80) != 0) return -1;
  uint32_t layer = uint32_t(nal[0] & 1) << 5 | nal[1] >> 3;
  if (layer != 0 || (nal[1] & 7) == 0) return -1;
  return (nal[0] >> 1) & 0x3F;
}

void skip_profile_tier_level(Bits& b, uint32_t sub_layers) {
  b.u(32);  // profile space, tier, profile, first compatibility flags
  b.u(32);
  b.u(32);  // the rest of the general profile and the general level
  bool profile[8] = {}, level[8] = {};
  for (uint32_t i = 0; i < sub_layers; i++) {
    profile[i] = b.u(1) != 0;
    level[i] = b.u(1) != 0;
  }
  if (sub_layers > 0) {
    for (uint32_t i = sub_layers; i < 8; i++) b.u(2);
  }
  for (uint32_t i = 0; i < sub_layers; i++) {
    if (profile[i]) {
      b.u(32);
      b.u(32);
      b.u(24);
    }
    if (level[i]) b.u(8);
  }
}

}  // namespace

bool trmx_h265_parse_config(const uint8_t* sps, size_t sps_n, const uint8_t* pps, size_t pps_n,
                            trmx_h265_config* cfg) {
  if (nal_type(sps, sps_n) != int(NAL_SPS) || nal_type(pps, pps_n) != int(NAL_PPS)) return false;
  trmx_h265_config c{};
  Bits s(sps + 2, sps_n - 2);
  s.u(4);  // video parameter set
  uint32_t sub_layers = s.u(3);
  if (sub_layers > 6) return false;
  s.u(1);
  skip_profile_tier_level(s, sub_layers);
  c.sps_id = s.ue();
  uint32_t chroma = s.ue();
  if (c.sps_id > 15 || chroma > 3) return false;
  if (chroma == 3) c.separate_colour_plane = s.u(1) != 0;
  s.ue();  // width
  s.ue();  // height
  if (s.u(1)) {
    for (int i = 0; i < 4; i++) s.ue();  // conformance window
  }
  if (s.ue() > 8 || s.ue() > 8) return false;  // bit depths
  uint32_t lsb = s.ue();
  if (lsb > 12 || !s.ok()) return false;
  c.log2_max_poc_lsb = lsb + 4;

  Bits p(pps + 2, pps_n - 2);
  c.pps_id = p.ue();
  uint32_t sps_id = p.ue();
  c.dependent_slices = p.u(1) != 0;
  c.output_flag_present = p.u(1) != 0;
  c.extra_slice_header_bits = p.u(3);
  if (!p.ok() || c.pps_id > 63 || sps_id != c.sps_id) return false;
  *cfg = c;
  return true;
}

bool trmx_h265_parse_slice(const uint8_t* nal, size_t n, const trmx_h265_config& cfg,
                           trmx_h265_slice* slice) {
  int type = nal_type(nal, n);
  if (type < 0 || (type > 9 && type < 16) || type > 21) return false;  // not a slice
  trmx_h265_slice s{};
  s.nal_type = uint8_t(type);
  Bits b(nal + 2, n - 2);
  if (b.u(1) != 1) return false;  // not the first segment of a picture
  if (s.irap()) b.u(1);           // no_output_of_prior_pics_flag
  if (b.ue() != cfg.pps_id) return false;
  b.u(cfg.extra_slice_header_bits);
  s.slice_type = b.ue();
  if (s.slice_type > 2 || (s.irap() && s.slice_type != 2)) return false;
  if (cfg.output_flag_present) b.u(1);
  if (cfg.separate_colour_plane) b.u(2);
  if (!s.idr()) s.poc_lsb = b.u(cfg.log2_max_poc_lsb);
  if (!b.ok()) return false;
  *slice = s;
  return true;
}
