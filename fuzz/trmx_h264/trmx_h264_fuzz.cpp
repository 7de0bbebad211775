// Input: u16 SPS length, SPS, u16 PPS length, PPS, then one slice NAL unit (all big-endian
// lengths), read as H.264 and as H.265. The whole input also goes to the parameter set
// parsers, as a damaged card would hand it over.
#include <cstddef>
#include <cstdint>

#include "trmx/trmx_h264.h"
#include "trmx/trmx_h265.h"
#include "fuzz_accept.h"

namespace {

bool take(const uint8_t*& p, size_t& n, const uint8_t** part, size_t* len) {
  if (n < 2) return false;
  size_t l = size_t(p[0]) << 8 | p[1];
  p += 2;
  n -= 2;
  if (l > n) l = n;
  *part = p;
  *len = l;
  p += l;
  n -= l;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t *sps, *pps;
  size_t sps_n, pps_n;
  const uint8_t* p = data;
  size_t n = size;
  trmx_h264_sps s;
  trmx_h264_pps q;
  trmx_h264_parse_sps(data, size, &s);
  trmx_h264_parse_pps(data, size, &q);
  if (!take(p, n, &sps, &sps_n) || !take(p, n, &pps, &pps_n)) return 0;
  trmx_h264_config cfg;
  trmx_h264_slice slice;
  if (trmx_h264_parse_config(sps, sps_n, pps, pps_n, &cfg)) {
    fuzz_accepted();
    trmx_h264_parse_slice(p, n, cfg, &slice);
  }
  trmx_h265_config hevc;
  trmx_h265_slice hevc_slice;
  if (trmx_h265_parse_config(sps, sps_n, pps, pps_n, &hevc)) {
    fuzz_accepted();
    trmx_h265_parse_slice(p, n, hevc, &hevc_slice);
  }
  return 0;
}
