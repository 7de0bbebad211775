// avcC and hvcC records. Every record is built into memory first and the size functions
// build the same bytes, so a size can never disagree with what its writer writes.
#include "mp4writer/mp4_codec_config.h"

#include <algorithm>
#include <cstring>

#include "media/media_file_writer.h"

namespace mp4writer {

// --- Annex B -----------------------------------------------------------------------------------

size_t mp4_find_startcode(const uint8_t* data, size_t len, size_t from) {
  // from may be at any address, so single bytes are tested until the address is a multiple of
  // four. A match on the way only ends this loop; the loop below tests the same position again and
  // returns it.
  size_t i = from;
  // Byte steps up to a word boundary, then words that hold no zero byte are skipped whole:
  // a start code needs two zeros, so a word without a zero cannot hold one's first byte.
  while (i + 3 <= len && (reinterpret_cast<uintptr_t>(data + i) & 3) != 0) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) break;
    ++i;
  }
  while (i + 3 <= len) {
    if (i + 4 <= len && (reinterpret_cast<uintptr_t>(data + i) & 3) == 0) {
      uint32_t x;
      std::memcpy(&x, data + i, 4);
      // The expression is nonzero exactly when x holds a zero byte, whatever the byte order.
      // 0x11223344 gives 0 and is skipped; 0x11003344 gives 0x00800000 and is searched byte by
      // byte.
      if (((x - 0x01010101u) & ~x & 0x80808080u) == 0) {
        i += 4;
        continue;
      }
    }
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      // The zero in front is taken in only if it lies at or after from, so the result never falls
      // below from. For 00 00 00 01 searched from 0, the match is at 1 and 0 is returned.
      return (i > from && data[i - 1] == 0) ? i - 1 : i;
    }
    ++i;
  }
  return len;
}

namespace {

// Start of the 00 00 01 at or after from, or len.
size_t find_three_byte_code(const uint8_t* data, size_t len, size_t from) {
  size_t p = mp4_find_startcode(data, len, from);
  // Steps over the extra zero of a 4-byte code, so the caller can add 3 to get past either form.
  if (p < len && data[p] == 0 && p + 3 < len && data[p + 1] == 0 && data[p + 2] == 0 &&
      data[p + 3] == 1)
    return p + 1;
  return p;
}

void put_be16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}
void put_be32(std::vector<uint8_t>& v, uint32_t x) {
  put_be16(v, x >> 16);
  put_be16(v, x & 0xFFFF);
}

// A view, not a copy: data points into the list given to walk_nals, so that vector must outlive
// the view and must not be resized while it is in use.
struct NalRef {
  const uint8_t* data;
  uint32_t len;
};

// Walks a length-prefixed list; each length is bounded by the bytes left.
std::vector<NalRef> walk_nals(const std::vector<uint8_t>& list) {
  std::vector<NalRef> out;
  size_t p = 0;
  while (p + 4 <= list.size()) {
    uint32_t n = uint32_t(list[p]) << 24 | uint32_t(list[p + 1]) << 16 |
                 uint32_t(list[p + 2]) << 8 | list[p + 3];
    p += 4;
    // A length that passes the end is cut to the bytes left: a prefix of 9 with 5 bytes behind it
    // becomes 5. This also ends the walk, since p then equals the list size.
    n = uint32_t(std::min<size_t>(n, list.size() - p));
    out.push_back({list.data() + p, n});
    p += n;
  }
  return out;
}

// The builders use this to tell Annex B from a finished record. The length is tested before the
// bytes are read, so short input is fine.
bool starts_with_startcode(const uint8_t* d, size_t len) {
  return (len >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) ||
         (len >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1);
}

}  // namespace

// Takes the bytes between one start code and the next as a unit. 00 00 01 68 CE 00 00 00 01 67
// becomes 00 00 00 02 68 CE 00 00 00 01 67: the search for the unit's end stops before the extra
// zero of the 4-byte code, so that zero does not join the PPS.
std::vector<uint8_t> mp4_annexb_to_length_prefixed(const uint8_t* data, size_t len) {
  std::vector<uint8_t> out;
  out.reserve(len + 1024);
  size_t p = find_three_byte_code(data, len, 0);
  while (p < len) {
    p += 3;  // past 00 00 01
    while (p < len && data[p] == 0) ++p;
    if (p >= len) break;
    size_t next = mp4_find_startcode(data, len, p);
    put_be32(out, uint32_t(next - p));
    out.insert(out.end(), data + p, data + next);
    p = find_three_byte_code(data, len, next);
  }
  return out;
}

// --- AVC ---------------------------------------------------------------------------------------

int mp4_build_avcc(const uint8_t* data, size_t len, std::vector<uint8_t>& out) {
  // Cleared before the first check, so that an error return leaves no bytes from an earlier call.
  out.clear();
  if (len <= 6) return MP4_ERR_INVALID_DATA;
  if (!starts_with_startcode(data, len)) {
    out.assign(data, data + len);  // already a record
    return 0;
  }
  std::vector<uint8_t> list = mp4_annexb_to_length_prefixed(data, len);
  // These point into nals, whose entries point into list, so both vectors must stay alive and
  // unchanged until the record is built. A later set of the same type replaces an earlier one.
  const NalRef* sps = nullptr;
  const NalRef* pps = nullptr;
  std::vector<NalRef> nals = walk_nals(list);
  for (const NalRef& n : nals) {
    if (n.len == 0) continue;
    uint8_t type = n.data[0] & 0x1F;
    if (type == 7) sps = &n;
    if (type == 8) pps = &n;
  }
  // Bytes 1 to 3 of the SPS are copied below, hence the minimum of 4. Both lengths go into 16-bit
  // fields, hence the maximum of 65535.
  if (!sps || !pps || sps->len < 4 || sps->len > 65535 || pps->len > 65535)
    return MP4_ERR_INVALID_DATA;
  out.push_back(1);
  // Profile, compatibility flags and level, repeated from the bytes right after the SPS's NAL
  // header.
  out.insert(out.end(), sps->data + 1, sps->data + 4);
  // Six reserved one bits, then the NAL length size minus one: 3, matching 4-byte lengths. The
  // byte after it is three reserved one bits and an SPS count of 1.
  out.push_back(0xFF);
  out.push_back(0xE1);
  put_be16(out, sps->len);
  out.insert(out.end(), sps->data, sps->data + sps->len);
  out.push_back(1);
  put_be16(out, pps->len);
  out.insert(out.end(), pps->data, pps->data + pps->len);
  return 0;
}

// --- HEVC --------------------------------------------------------------------------------------

namespace {

// Reads most-significant bit first; never passes the end (reads past it give zeros and the
// position stays clamped), so a damaged set can only give wrong values, never a wild read.
class BitReader {
 public:
  // The reader keeps a reference to b, so the vector must outlive it.
  explicit BitReader(const std::vector<uint8_t>& b) : buf_(b), bits_(b.size() * 8) {}
  uint32_t bits(unsigned n) {
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
      v <<= 1;
      // At pos_ 10 this takes byte 1 and shifts it right by 5, which brings its third bit from the
      // top down to bit 0.
      if (pos_ < bits_) v |= (buf_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1;
      pos_ = std::min(pos_ + 1, bits_);
    }
    return v;
  }
  // bits() returns at most 32 bits, so a wider field is read in two parts: for n = 48, the upper
  // 16 bits first, then the lower 32.
  uint64_t bits64(unsigned n) {
    uint64_t hi = n > 32 ? bits(n - 32) : 0;
    return (hi << std::min(n, 32u)) | bits(std::min(n, 32u));
  }
  void skip(size_t n) { pos_ = std::min(pos_ + n, bits_); }
  // Unsigned Exp-Golomb: counts zeros up to the first 1, then reads as many bits again. 00101 has
  // two zeros, so the value is 4 - 1 + 1 = 4. A run of 32 zeros gives UINT32_MAX, and a run cut
  // off by the end of the data gives the value with zero bits for the rest.
  uint32_t ue() {
    unsigned zeros = 0;
    while (pos_ < bits_ && bits(1) == 0 && zeros < 32) ++zeros;
    if (zeros >= 32) return UINT32_MAX;
    return uint32_t((uint64_t(1) << zeros) - 1 + bits(zeros));
  }
  // Signed Exp-Golomb alternates around zero: codes 1, 2, 3, 4 become 1, -1, 2, -2. The sum is
  // made in 64 bits so that k + 1 cannot wrap.
  int32_t se() {
    uint32_t k = ue();
    return (k & 1) ? int32_t((uint64_t(k) + 1) / 2) : -int32_t(k / 2);
  }
  size_t left() const { return bits_ - pos_; }

 private:
  const std::vector<uint8_t>& buf_;
  size_t bits_;
  size_t pos_ = 0;
};

// Turns each 00 00 03 back into 00 00. Matching starts afresh after the 03, so 00 00 03 00 00 03
// becomes four zeros. Without this step, the bit fields behind an inserted byte would be read
// eight bits off.
std::vector<uint8_t> remove_emulation_prevention(const uint8_t* d, size_t len) {
  std::vector<uint8_t> out;
  out.reserve(len);
  for (size_t i = 0; i < len; ++i) {
    if (i + 2 < len && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 3) {
      out.push_back(0);
      out.push_back(0);
      i += 2;
      continue;
    }
    out.push_back(d[i]);
  }
  return out;
}

// One array of the record: the units of one NAL type in input order, as views into the converted
// list.
struct HvccArray {
  uint8_t type;
  std::vector<NalRef> units;
};

// Values merged over the parameter sets. The start values are neutral for their merge: all ones
// for the masks that are ANDed, 0 for the maxima, and 4097, one above the largest valid value, for
// the minimum, where it also means that no SPS gave one.
struct HvccState {
  uint8_t profile_space = 0, tier = 0, profile_idc = 0;
  uint32_t compat = 0xFFFFFFFF;
  uint64_t constraint = 0xFFFFFFFFFFFFull;
  uint8_t level = 0;
  uint32_t min_spatial_seg = 4097;
  uint8_t parallelism = 0, chroma = 0, luma_m8 = 0, chroma_m8 = 0;
  uint8_t temporal_layers = 0, temporal_nested = 0;
  std::vector<HvccArray> arrays;
};

constexpr uint8_t NAL_VPS = 32, NAL_SPS = 33, NAL_PPS = 34, NAL_SEI_PREFIX = 39,
                  NAL_SEI_SUFFIX = 40;

// Merges one profile, tier and level block into st. A higher tier brings its own level with it;
// otherwise the higher level is kept. Level 93 then 120 in tier 0 gives 120, and a following tier
// 1 block with level 90 gives 90.
void read_ptl(BitReader& br, HvccState& st, unsigned max_sub_layers_minus1) {
  uint8_t space = uint8_t(br.bits(2));
  uint8_t tier = uint8_t(br.bits(1));
  uint8_t idc = uint8_t(br.bits(5));
  uint32_t compat = br.bits(32);
  uint64_t constraint = br.bits64(48);
  uint8_t level = uint8_t(br.bits(8));
  st.profile_space = space;
  if (tier > st.tier) {
    st.tier = tier;
    st.level = level;
  } else {
    st.level = std::max(st.level, level);
  }
  st.profile_idc = std::max(st.profile_idc, idc);
  st.compat &= compat;
  st.constraint &= constraint;

  // Callers read the sub-layer count from 3 bits, so it is at most 7 and fits these arrays.
  bool profile_present[8] = {}, level_present[8] = {};
  for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
    profile_present[i] = br.bits(1);
    level_present[i] = br.bits(1);
  }
  // With sub-layers present, the flag pairs are padded to eight entries: for 2 sub-layers, six
  // pairs of 2 bits are skipped. With none, the padding is absent too.
  if (max_sub_layers_minus1 > 0)
    for (unsigned i = max_sub_layers_minus1; i < 8; ++i) br.skip(2);
  for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile_present[i]) br.skip(88);
    if (level_present[i]) br.skip(8);
  }
}

// Reads the lists only to reach the fields behind them. The largest size has just matrices 0 and
// 3, hence the step of 3.
void skip_scaling_list_data(BitReader& br) {
  for (unsigned size_id = 0; size_id < 4; ++size_id) {
    for (unsigned matrix_id = 0; matrix_id < 6; matrix_id += (size_id == 3) ? 3 : 1) {
      if (!br.bits(1)) {
        br.ue();  // scaling_list_pred_matrix_id_delta
        continue;
      }
      // Gives 16 coefficients for size 0 and 64 for the others. Sizes 2 and 3 also carry a
      // separate DC value, read first.
      unsigned coefs = std::min(64u, 1u << (4 + (size_id << 1)));
      if (size_id > 1) br.se();
      for (unsigned i = 0; i < coefs; ++i) br.se();
    }
  }
}

// Delta POCs of one short-term set, kept so that a predicted set can be derived from it.
struct StRps {
  std::vector<int32_t> neg;  // S0, nearest first
  std::vector<int32_t> pos;  // S1, nearest first
};

constexpr unsigned MAX_ST_RPS = 64;
constexpr unsigned MAX_LT_REF_PICS = 31;
constexpr unsigned MAX_DELTA_POCS = 32;

// Reads st_ref_pic_set(idx) of an SPS. false: invalid data.
bool read_st_rps(BitReader& br, unsigned idx, std::vector<StRps>& sets) {
  StRps cur;
  // The first set has no prediction flag, and testing idx first keeps that bit from being read.
  // For later sets, sets[idx - 1] exists because each successful call appends one set.
  if (idx != 0 && br.bits(1)) {  // inter_ref_pic_set_prediction_flag
    const StRps& ref = sets[idx - 1];
    int32_t sign = int32_t(br.bits(1));
    uint32_t abs_m1 = br.ue();
    if (abs_m1 > 32767) return false;
    int32_t delta_rps = (1 - 2 * sign) * int32_t(abs_m1 + 1);
    size_t n_ref = ref.neg.size() + ref.pos.size();
    // One flag per reference entry, negatives first, then positives, and a last one for the
    // reference picture itself. The second bit of an entry is present only when the first is 0.
    std::vector<bool> use(n_ref + 1);
    for (size_t j = 0; j <= n_ref; ++j) {
      bool used = br.bits(1);
      use[j] = used ? true : bool(br.bits(1));
    }
    // Derive the new set's delta POCs from the reference set shifted by delta_rps.
    for (int32_t i = int32_t(ref.pos.size()) - 1; i >= 0; --i) {
      int32_t d = ref.pos[size_t(i)] + delta_rps;
      if (d < 0 && use[ref.neg.size() + size_t(i)]) cur.neg.push_back(d);
    }
    if (delta_rps < 0 && use[n_ref]) cur.neg.push_back(delta_rps);
    for (size_t i = 0; i < ref.neg.size(); ++i) {
      int32_t d = ref.neg[i] + delta_rps;
      if (d < 0 && use[i]) cur.neg.push_back(d);
    }
    // The positive list is built by the same steps in mirrored order. With reference lists {-1,
    // -3} and {2}, delta_rps -1 and all flags set, the negatives become {-1, -2, -4} and the
    // positives {1}; both stay sorted nearest first.
    for (int32_t i = int32_t(ref.neg.size()) - 1; i >= 0; --i) {
      int32_t d = ref.neg[size_t(i)] + delta_rps;
      if (d > 0 && use[size_t(i)]) cur.pos.push_back(d);
    }
    if (delta_rps > 0 && use[n_ref]) cur.pos.push_back(delta_rps);
    for (size_t i = 0; i < ref.pos.size(); ++i) {
      int32_t d = ref.pos[i] + delta_rps;
      if (d > 0 && use[ref.neg.size() + i]) cur.pos.push_back(d);
    }
    // A predicted set can have one entry more than its reference, so without this limit a chain of
    // sets could keep growing.
    if (cur.neg.size() + cur.pos.size() > MAX_DELTA_POCS) return false;
  } else {
    uint32_t n_neg = br.ue();
    uint32_t n_pos = br.ue();
    // Each picture takes at least two bits; counts the NAL cannot hold are damage.
    if (uint64_t(n_neg) + n_pos > MAX_DELTA_POCS ||
        (uint64_t(n_neg) + n_pos) * 2 > br.left())
      return false;
    int32_t poc = 0;
    for (uint32_t i = 0; i < n_neg; ++i) {
      // Distances are coded minus one and add up: codes 0 and 1 give -1 and -3. The clamp keeps 32
      // steps within 32 * 32768 = 1048576, far from overflow.
      poc -= int32_t(std::min<uint32_t>(br.ue(), 32767)) + 1;
      br.skip(1);
      cur.neg.push_back(poc);
    }
    poc = 0;
    for (uint32_t i = 0; i < n_pos; ++i) {
      poc += int32_t(std::min<uint32_t>(br.ue(), 32767)) + 1;
      br.skip(1);
      cur.pos.push_back(poc);
    }
  }
  sets.push_back(std::move(cur));
  return true;
}

void skip_sub_layer_hrd(BitReader& br, uint32_t cpb_cnt, bool sub_pic) {
  // The count is coded minus one, so 0 still means one entry.
  for (uint32_t i = 0; i <= cpb_cnt; ++i) {
    br.ue();
    br.ue();
    if (sub_pic) {
      br.ue();
      br.ue();
    }
    br.skip(1);
  }
}

bool skip_hrd(BitReader& br, unsigned max_sub_layers_minus1) {
  bool nal = br.bits(1), vcl = br.bits(1), sub_pic = false;
  if (nal || vcl) {
    sub_pic = br.bits(1);
    if (sub_pic) br.skip(8 + 5 + 1 + 5);
    br.skip(4 + 4);
    if (sub_pic) br.skip(4);
    br.skip(5 + 5 + 5);
  }
  for (unsigned i = 0; i <= max_sub_layers_minus1; ++i) {
    bool general = br.bits(1);
    // A rate fixed in general is also fixed within the sequence, so the second flag is read only
    // when the first is 0.
    bool within = general ? true : bool(br.bits(1));
    bool low_delay = false;
    if (within)
      br.ue();
    else
      low_delay = br.bits(1);
    uint32_t cpb_cnt = 0;
    if (!low_delay) cpb_cnt = br.ue();
    // Bounds the loops in skip_sub_layer_hrd, whose count comes straight from the input.
    if (cpb_cnt > 31) return false;
    if (nal) skip_sub_layer_hrd(br, cpb_cnt, sub_pic);
    if (vcl) skip_sub_layer_hrd(br, cpb_cnt, sub_pic);
  }
  return true;
}

// Walks the VUI for the segmentation value near its end. The fields before it are optional, so
// each presence bit has to be honoured or the later reads shift. False means that the HRD part
// could not be followed.
bool read_vui(BitReader& br, HvccState& st, unsigned max_sub_layers_minus1) {
  // The 8-bit code is read only if the presence bit is set, and only code 255 is followed by an
  // explicit 16-bit width and height.
  if (br.bits(1) && br.bits(8) == 255) br.skip(32);  // aspect ratio, SAR
  if (br.bits(1)) br.skip(1);                          // overscan
  if (br.bits(1)) {                                    // video signal type
    br.skip(4);
    if (br.bits(1)) br.skip(24);
  }
  if (br.bits(1)) {  // chroma location
    br.ue();
    br.ue();
  }
  br.skip(3);        // neutral chroma, field seq, frame field info
  if (br.bits(1)) {  // default display window
    for (int i = 0; i < 4; ++i) br.ue();
  }
  if (br.bits(1)) {  // timing
    br.skip(64);
    if (br.bits(1)) br.ue();
    if (br.bits(1) && !skip_hrd(br, max_sub_layers_minus1)) return false;
  }
  if (br.bits(1)) {  // bitstream restriction
    br.skip(3);
    uint32_t mss = br.ue();
    // Keeps the smallest value over the SPSs, so the record does not promise more than one of them
    // allows.
    if (mss < st.min_spatial_seg) st.min_spatial_seg = mss;
    for (int i = 0; i < 4; ++i) br.ue();
  }
  return true;
}

// Collects layer, profile, chroma and bit depth values, then follows the remaining syntax just to
// reach the VUI. False means a count or size was out of range and the position can no longer be
// relied on.
bool read_sps(BitReader& br, HvccState& st) {
  br.skip(4);
  unsigned max_sub = br.bits(3);
  st.temporal_layers = std::max<uint8_t>(st.temporal_layers, uint8_t(max_sub + 1));
  st.temporal_nested = uint8_t(br.bits(1));
  read_ptl(br, st, max_sub);
  br.ue();  // sps_seq_parameter_set_id
  uint32_t chroma = br.ue();
  st.chroma = uint8_t(chroma & 3);
  if (chroma == 3) br.skip(1);
  br.ue();
  br.ue();           // picture size
  if (br.bits(1)) {  // conformance window
    for (int i = 0; i < 4; ++i) br.ue();
  }
  st.luma_m8 = uint8_t(br.ue() & 7);
  st.chroma_m8 = uint8_t(br.ue() & 7);
  uint32_t log2_max_poc_lsb = br.ue() + 4;
  if (log2_max_poc_lsb > 16) return false;
  bool ordering_all = br.bits(1);
  // Without per-layer information there is a single group of three values, so the loop starts at
  // the last layer and runs once.
  for (unsigned i = ordering_all ? 0 : max_sub; i <= max_sub; ++i) {
    br.ue();
    br.ue();
    br.ue();
  }
  for (int i = 0; i < 6; ++i) br.ue();  // block sizes and transform depths
  // The second bit, telling whether lists follow, exists only when scaling lists are enabled.
  if (br.bits(1) && br.bits(1)) skip_scaling_list_data(br);
  br.skip(2);        // amp, sample adaptive offset
  if (br.bits(1)) {  // pcm
    br.skip(8);
    br.ue();
    br.ue();
    br.skip(1);
  }
  uint32_t n_st = br.ue();
  if (n_st > MAX_ST_RPS) return false;
  std::vector<StRps> sets;
  for (unsigned i = 0; i < n_st; ++i)
    if (!read_st_rps(br, i, sets)) return false;
  if (br.bits(1)) {  // long-term reference pictures
    uint32_t n_lt = br.ue();
    if (n_lt > MAX_LT_REF_PICS) return false;
    // An entry is a picture order count of log2_max_poc_lsb bits and one usage flag.
    for (uint32_t i = 0; i < n_lt; ++i) br.skip(log2_max_poc_lsb + 1);
  }
  br.skip(2);  // temporal mvp, strong intra smoothing
  if (br.bits(1) && !read_vui(br, st, max_sub)) return false;
  return true;
}

// Skips ahead to the tile and wavefront flags and derives the parallelism type from them. With
// several PPSs, the last one read decides.
void read_pps(BitReader& br, HvccState& st) {
  br.ue();
  br.ue();
  br.skip(1 + 1 + 3 + 1 + 1);
  br.ue();
  br.ue();
  br.se();
  br.skip(1 + 1);
  if (br.bits(1)) br.ue();
  br.se();
  br.se();
  br.skip(1 + 1 + 1 + 1);
  bool tiles = br.bits(1);
  bool sync = br.bits(1);
  if (tiles && sync)
    st.parallelism = 0;
  else if (sync)
    st.parallelism = 3;
  else if (tiles)
    st.parallelism = 2;
  else
    st.parallelism = 1;
}

// 12 bits precede the sub-layer count; the nesting flag and 16 reserved bits follow it, before the
// profile block.
void read_vps(BitReader& br, HvccState& st) {
  br.skip(12);
  unsigned max_sub = br.bits(3);
  st.temporal_layers = std::max<uint8_t>(st.temporal_layers, uint8_t(max_sub + 1));
  br.skip(17);
  read_ptl(br, st, max_sub);
}

}  // namespace

int mp4_build_hvcc(const uint8_t* data, size_t len, int array_completeness,
                   std::vector<uint8_t>& out) {
  out.clear();
  if (len <= 5) return MP4_ERR_INVALID_DATA;
  // A record starts with version 1 and Annex B with a zero byte, so the first byte is enough to
  // tell them apart.
  if (data[0] == 1) {
    out.assign(data, data + len);  // already a record
    return 0;
  }
  if (!starts_with_startcode(data, len)) return MP4_ERR_INVALID_DATA;

  std::vector<uint8_t> list = mp4_annexb_to_length_prefixed(data, len);
  HvccState st;
  for (const NalRef& n : walk_nals(list)) {
    if (n.len < 2) continue;
    // The type is in the six bits below the top bit of the first header byte: 0x42 gives 33, an
    // SPS.
    uint8_t type = (n.data[0] >> 1) & 0x3F;
    if (type != NAL_VPS && type != NAL_SPS && type != NAL_PPS && type != NAL_SEI_PREFIX &&
        type != NAL_SEI_SUFFIX)
      continue;
    auto it = std::find_if(st.arrays.begin(), st.arrays.end(),
                           [type](const HvccArray& a) { return a.type == type; });
    // A new array goes to the end, so arrays keep the order in which their types first appear.
    if (it == st.arrays.end()) it = st.arrays.insert(st.arrays.end(), HvccArray{type, {}});
    it->units.push_back(n);
    // SEI units are stored in the record but hold none of the merged fields.
    if (type == NAL_SEI_PREFIX || type == NAL_SEI_SUFFIX) continue;
    std::vector<uint8_t> rbsp = remove_emulation_prevention(n.data + 2, n.len - 2);
    BitReader br(rbsp);
    if (type == NAL_VPS) read_vps(br, st);
    if (type == NAL_PPS) read_pps(br, st);
    if (type == NAL_SPS && !read_sps(br, st)) return MP4_ERR_INVALID_DATA;
  }
  auto count = [&](uint8_t type) -> size_t {
    for (const HvccArray& a : st.arrays)
      if (a.type == type) return a.units.size();
    return 0;
  };
  size_t vps = count(NAL_VPS), sps = count(NAL_SPS), pps = count(NAL_PPS);
  if (vps < 1 || vps > 16 || sps < 1 || sps > 32 || pps < 1 || pps > 256)
    return MP4_ERR_INVALID_DATA;
  for (const HvccArray& a : st.arrays)
    for (const NalRef& n : a.units)
      if (n.len > 65535) return MP4_ERR_INVALID_DATA;

  // 4097 left over means that no SPS gave a value, and the record then says 0. Parallelism has no
  // meaning without segmentation, so the next line clears it; the order of these two lines
  // matters.
  if (st.min_spatial_seg > 4096) st.min_spatial_seg = 0;
  if (st.min_spatial_seg == 0) st.parallelism = 0;

  out.push_back(1);
  out.push_back(uint8_t(st.profile_space << 6 | st.tier << 5 | st.profile_idc));
  put_be32(out, st.compat);
  put_be16(out, uint32_t(st.constraint >> 32));
  put_be32(out, uint32_t(st.constraint));
  out.push_back(st.level);
  // The top four bits are reserved ones, the lower twelve hold the segmentation value: 200 is
  // written as 0xF0C8.
  put_be16(out, 0xF000 | st.min_spatial_seg);
  out.push_back(uint8_t(0xFC | st.parallelism));
  out.push_back(uint8_t(0xFC | st.chroma));
  out.push_back(uint8_t(0xF8 | st.luma_m8));
  out.push_back(uint8_t(0xF8 | st.chroma_m8));
  put_be16(out, 0);  // avgFrameRate
  // One temporal layer with nesting set gives 8 + 4 + 3 = 15; the final 3 stands for 4-byte NAL
  // lengths.
  out.push_back(uint8_t(0 << 6 | (st.temporal_layers & 7) << 3 | st.temporal_nested << 2 | 3));
  out.push_back(uint8_t(st.arrays.size()));
  for (const HvccArray& a : st.arrays) {
    out.push_back(uint8_t((array_completeness ? 1 : 0) << 7 | a.type));
    put_be16(out, uint32_t(a.units.size()));
    for (const NalRef& n : a.units) {
      put_be16(out, n.len);
      out.insert(out.end(), n.data, n.data + n.len);
    }
  }
  return 0;
}

// --- writers and sizes -------------------------------------------------------------------------

namespace {

// Passes a builder's error on before touching the file, so a failed build writes nothing.
int write_record(MediaFileWriter* w, int rc, const std::vector<uint8_t>& rec) {
  if (rc != 0) return rc;
  media_file_writer_write(w, rec.data(), rec.size());
  return 0;
}

}  // namespace

int mp4_write_avcc(MediaFileWriter* w, const uint8_t* data, size_t len) {
  std::vector<uint8_t> rec;
  int rc = mp4_build_avcc(data, len, rec);
  return write_record(w, rc, rec);
}

int mp4_write_hvcc(MediaFileWriter* w, const uint8_t* data, size_t len, int array_completeness) {
  std::vector<uint8_t> rec;
  int rc = mp4_build_hvcc(data, len, array_completeness, rec);
  return write_record(w, rc, rec);
}

uint32_t mp4_avcc_size(const uint8_t* data, size_t len) {
  std::vector<uint8_t> rec;
  return mp4_build_avcc(data, len, rec) == 0 ? uint32_t(rec.size()) : 0;
}

uint32_t mp4_hvcc_size(const uint8_t* data, size_t len, int array_completeness) {
  std::vector<uint8_t> rec;
  return mp4_build_hvcc(data, len, array_completeness, rec) == 0 ? uint32_t(rec.size()) : 0;
}

}  // namespace mp4writer
