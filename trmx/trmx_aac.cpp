// Plausibility checks of raw AAC frames, bit-exact to the syntax of raw_data_block as far as
// it goes without Huffman decoding: element id and instance, ics_info and section data.
#include "trmx/trmx_aac.h"

namespace {

constexpr uint32_t RATES[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                24000, 22050, 16000, 12000, 11025, 8000};
constexpr uint32_t SWB_LONG[12] = {41, 41, 47, 49, 49, 51, 47, 47, 43, 43, 43, 40};
constexpr uint32_t SWB_SHORT[12] = {12, 12, 12, 14, 14, 14, 15, 15, 15, 15, 15, 15};
constexpr uint32_t EIGHT_SHORT = 2;

class Bits {
 public:
  Bits(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool ok() const { return ok_; }
  uint32_t u(uint32_t count) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < count; i++) {
      if (pos_ >= n_ * 8) {
        ok_ = false;
        return 0;
      }
      v = (v << 1) | ((p_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
      pos_++;
    }
    return v;
  }
  bool at_end() const { return pos_ >= n_ * 8; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  bool ok_ = true;
};

struct IcsInfo {
  uint32_t window_sequence, max_sfb, groups;
};

// ics_info; false when a field breaks the syntax of AAC LC.
bool ics_info(Bits& b, const trmx_aac_config& cfg, IcsInfo* info) {
  if (b.u(1) != 0) return false;  // ics_reserved_bit
  info->window_sequence = b.u(2);
  b.u(1);  // window_shape
  if (info->window_sequence == EIGHT_SHORT) {
    info->max_sfb = b.u(4);
    uint32_t grouping = b.u(7);
    info->groups = 1;
    for (int i = 6; i >= 0; i--) info->groups += ((grouping >> i) & 1) == 0 ? 1 : 0;
    if (info->max_sfb > SWB_SHORT[cfg.rate_index]) return false;
  } else {
    info->max_sfb = b.u(6);
    info->groups = 1;
    if (info->max_sfb > SWB_LONG[cfg.rate_index]) return false;
    if (b.u(1) != 0) return false;  // predictor_data_present: never in AAC LC
  }
  return b.ok();
}

// section_data: every group's sections must cover exactly max_sfb bands with a codebook in
// use. Running out of bytes before the end is not a fault (the caller may give a prefix).
bool section_data(Bits& b, const IcsInfo& info) {
  const uint32_t len_bits = info.window_sequence == EIGHT_SHORT ? 3 : 5;
  const uint32_t esc = (1u << len_bits) - 1;
  for (uint32_t g = 0; g < info.groups; g++) {
    uint32_t k = 0;
    while (k < info.max_sfb) {
      uint32_t cb = b.u(4);
      if (!b.ok()) return true;
      if (cb == 12) return false;  // reserved codebook
      uint32_t len = 0, incr;
      do {
        incr = b.u(len_bits);
        len += incr;
      } while (incr == esc && b.ok() && len <= info.max_sfb);
      if (!b.ok()) return true;
      if (len == 0 || k + len > info.max_sfb) return false;
      k += len;
    }
  }
  return true;
}

}  // namespace

bool trmx_aac_config_from_esds(const uint8_t* esds, size_t n, trmx_aac_config* cfg) {
  // Version and flags, then descriptors: tag, length in 7-bit groups, body.
  size_t pos = 4;
  auto descriptor = [&](uint8_t tag, size_t* len) {
    if (pos >= n || esds[pos] != tag) return false;
    pos++;
    *len = 0;
    for (int i = 0; i < 4; i++) {
      if (pos >= n) return false;
      uint8_t c = esds[pos++];
      *len = (*len << 7) | (c & 0x7F);
      if ((c & 0x80) == 0) return true;
    }
    return false;
  };
  size_t len;
  if (!descriptor(0x03, &len) || n - pos < 3) return false;  // ES_Descriptor
  uint8_t flags = esds[pos + 2];
  pos += 3;
  if (flags & 0x80) pos += 2;  // dependsOn_ES_ID
  if (flags & 0x40) {          // URL
    if (pos >= n) return false;
    pos += 1u + esds[pos];
  }
  if (flags & 0x20) pos += 2;  // OCR_ES_Id
  if (pos > n || !descriptor(0x04, &len) || n - pos < 13) return false;
  if (esds[pos] != 0x40) return false;  // MPEG-4 audio
  pos += 13;
  if (!descriptor(0x05, &len) || len < 2 || n - pos < 2) return false;
  trmx_aac_config c{};
  c.object_type = uint32_t(esds[pos] >> 3);
  c.rate_index = uint32_t((esds[pos] & 7) << 1 | esds[pos + 1] >> 7);
  c.channels = uint32_t((esds[pos + 1] >> 3) & 0xF);
  if (c.object_type != 2 || c.rate_index >= 12 || c.channels < 1 || c.channels > 2) {
    return false;  // the checks above know AAC LC, mono or stereo
  }
  c.sample_rate = RATES[c.rate_index];
  *cfg = c;
  return true;
}

bool trmx_aac_frame_start(const uint8_t* p, size_t n, const trmx_aac_config& cfg) {
  constexpr uint32_t ID_DSE = 4, ID_FIL = 6;
  Bits b(p, n);
  uint32_t id = b.u(3);
  // Fill and data elements (an encoder's name, padding) may come before the audio.
  for (int elements = 0; (id == ID_FIL || id == ID_DSE) && elements < 4; elements++) {
    uint32_t bytes;
    if (id == ID_FIL) {
      bytes = b.u(4);
      if (bytes == 15) bytes += b.u(8) - 1;
    } else {
      b.u(4);  // element_instance_tag
      bool align = b.u(1) != 0;
      bytes = b.u(8);
      if (bytes == 255) bytes += b.u(8);
      if (align) return false;  // byte alignment inside the frame: not checked here
    }
    for (uint32_t i = 0; i < bytes; i++) b.u(8);
    if (!b.ok()) return false;
    id = b.u(3);
  }
  if (b.u(4) != 0) return false;  // element_instance_tag
  IcsInfo info{};
  if (cfg.channels == 1) {
    if (id != 0) return false;  // SCE
    b.u(8);                     // global_gain
    return ics_info(b, cfg, &info) && section_data(b, info);
  }
  if (id != 1) return false;  // CPE
  if (b.u(1)) {               // common_window
    if (!ics_info(b, cfg, &info)) return false;
    uint32_t ms = b.u(2);
    if (ms == 3) return false;
    if (ms == 1) b.u(info.groups * info.max_sfb);
    b.u(8);  // global_gain of the first channel
    return !b.ok() || section_data(b, info);
  }
  b.u(8);
  return ics_info(b, cfg, &info) && section_data(b, info);
}

bool trmx_aac_frame_end(const uint8_t* begin, const uint8_t* end) {
  if (end - begin < 2) return false;
  uint32_t w = uint32_t(end[-2]) << 8 | end[-1];
  if ((w & 0xFF) == 0) return false;  // alignment is at most 7 zero bits
  while ((w & 1) == 0) w >>= 1;
  return (w & 7) == 7;  // ID_END
}
