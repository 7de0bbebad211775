// Raw AAC LC frames read element by element down to the last spectral codeword, so that a
// frame's end is where its syntax ends (END, then zero bits to the byte) and not a guess from
// bytes that happen to look like one.
#include "trmx/trmx_aac.h"

#include "trmx/trmx_aac_books.h"

namespace {

constexpr uint32_t RATES[12] = {96000, 88200, 64000, 48000, 44100, 32000,
                                24000, 22050, 16000, 12000, 11025, 8000};

// Scale factor band offsets of the long window (1024 lines) and the short one (128 lines).
constexpr uint16_t LONG_96K[] = {0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,
                                 44,  48,  52,  56,  64,  72,  80,  88,  96,  108, 120,
                                 132, 144, 156, 172, 188, 212, 240, 276, 320, 384, 448,
                                 512, 576, 640, 704, 768, 832, 896, 960, 1024};
constexpr uint16_t LONG_64K[] = {0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,
                                 48,  52,  56,  64,  72,  80,  88,  100, 112, 124, 140, 156,
                                 172, 192, 216, 240, 268, 304, 344, 384, 424, 464, 504, 544,
                                 584, 624, 664, 704, 744, 784, 824, 864, 904, 944, 984, 1024};
constexpr uint16_t LONG_48K[] = {0,   4,   8,   12,  16,  20,  24,  28,  32,  36,
                                 40,  48,  56,  64,  72,  80,  88,  96,  108, 120,
                                 132, 144, 160, 176, 196, 216, 240, 264, 292, 320,
                                 352, 384, 416, 448, 480, 512, 544, 576, 608, 640,
                                 672, 704, 736, 768, 800, 832, 864, 896, 928, 1024};
constexpr uint16_t LONG_32K[] = {0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  48,  56,
                                 64,  72,  80,  88,  96,  108, 120, 132, 144, 160, 176, 196, 216,
                                 240, 264, 292, 320, 352, 384, 416, 448, 480, 512, 544, 576, 608,
                                 640, 672, 704, 736, 768, 800, 832, 864, 896, 928, 960, 992, 1024};
constexpr uint16_t LONG_24K[] = {0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,
                                 52,  60,  68,  76,  84,  92,  100, 108, 116, 124, 136, 148,
                                 160, 172, 188, 204, 220, 240, 260, 284, 308, 336, 364, 396,
                                 432, 468, 508, 552, 600, 652, 704, 768, 832, 896, 960, 1024};
constexpr uint16_t LONG_16K[] = {0,   8,   16,  24,  32,  40,  48,  56,  64,  72,  80,
                                 88,  100, 112, 124, 136, 148, 160, 172, 184, 196, 212,
                                 228, 244, 260, 280, 300, 320, 344, 368, 396, 424, 456,
                                 492, 532, 572, 616, 664, 716, 772, 832, 896, 960, 1024};
constexpr uint16_t LONG_8K[] = {0,   12,  24,  36,  48,  60,  72,  84,  96,  108, 120,
                                132, 144, 156, 172, 188, 204, 220, 236, 252, 268, 288,
                                308, 328, 348, 372, 396, 420, 448, 476, 508, 544, 580,
                                620, 664, 712, 764, 820, 880, 944, 1024};
constexpr uint16_t SHORT_64K[] = {0, 4, 8, 12, 16, 20, 24, 32, 40, 48, 64, 92, 128};
constexpr uint16_t SHORT_48K[] = {0, 4, 8, 12, 16, 20, 28, 36, 44, 56, 68, 80, 96, 112, 128};
constexpr uint16_t SHORT_24K[] = {0, 4, 8, 12, 16, 20, 24, 28, 36, 44, 52, 64, 76, 92, 108, 128};
constexpr uint16_t SHORT_16K[] = {0, 4, 8, 12, 16, 20, 24, 28, 32, 40, 48, 60, 72, 88, 108, 128};
constexpr uint16_t SHORT_8K[] = {0, 4, 8, 12, 16, 20, 24, 28, 36, 44, 52, 60, 72, 88, 108, 128};

struct Bands {
  const uint16_t* offsets;
  uint32_t count;
};
template <size_t N>
constexpr Bands bands(const uint16_t (&o)[N]) {
  return {o, uint32_t(N - 1)};
}
constexpr Bands LONG_BANDS[12] = {bands(LONG_96K), bands(LONG_96K), bands(LONG_64K),
                                  bands(LONG_48K), bands(LONG_48K), bands(LONG_32K),
                                  bands(LONG_24K), bands(LONG_24K), bands(LONG_16K),
                                  bands(LONG_16K), bands(LONG_16K), bands(LONG_8K)};
constexpr Bands SHORT_BANDS[12] = {bands(SHORT_64K), bands(SHORT_64K), bands(SHORT_64K),
                                   bands(SHORT_48K), bands(SHORT_48K), bands(SHORT_48K),
                                   bands(SHORT_24K), bands(SHORT_24K), bands(SHORT_16K),
                                   bands(SHORT_16K), bands(SHORT_16K), bands(SHORT_8K)};

// A codebook as a binary tree: node 0 is the root; a child above 0 is another node, below 0
// the leaf of index -child - 1. A complete prefix code of N codewords has N - 1 nodes.
template <size_t N>
struct Tree {
  int16_t child[N - 1][2];
  bool complete;  // every codeword placed, none the prefix of another, no path left open
};

template <size_t N>
constexpr Tree<N> build_tree(const uint32_t (&book)[N]) {
  Tree<N> t{};
  size_t nodes = 1;
  for (size_t i = 0; i < N; i++) {
    const uint32_t len = book[i] >> 20, code = book[i] & 0xFFFFF;
    size_t node = 0;
    for (uint32_t k = len; k-- > 1;) {
      int16_t& next = t.child[node][(code >> k) & 1];
      if (next == 0) {
        if (nodes == N - 1) return t;  // more codewords than a prefix code holds
        next = int16_t(nodes++);
      } else if (next < 0) {
        return t;  // a codeword is the prefix of another
      }
      node = size_t(next);
    }
    int16_t& leaf = t.child[node][code & 1];
    if (leaf != 0) return t;
    leaf = int16_t(-int32_t(i) - 1);
  }
  for (size_t n = 0; n < N - 1; n++) {
    if (t.child[n][0] == 0 || t.child[n][1] == 0) return t;
  }
  t.complete = true;
  return t;
}

constexpr auto SF_TREE = build_tree(TRMX_AAC_BOOK_SF);
constexpr auto TREE_1 = build_tree(TRMX_AAC_BOOK_SPECTRUM_1);
constexpr auto TREE_2 = build_tree(TRMX_AAC_BOOK_SPECTRUM_2);
constexpr auto TREE_3 = build_tree(TRMX_AAC_BOOK_SPECTRUM_3);
constexpr auto TREE_4 = build_tree(TRMX_AAC_BOOK_SPECTRUM_4);
constexpr auto TREE_5 = build_tree(TRMX_AAC_BOOK_SPECTRUM_5);
constexpr auto TREE_6 = build_tree(TRMX_AAC_BOOK_SPECTRUM_6);
constexpr auto TREE_7 = build_tree(TRMX_AAC_BOOK_SPECTRUM_7);
constexpr auto TREE_8 = build_tree(TRMX_AAC_BOOK_SPECTRUM_8);
constexpr auto TREE_9 = build_tree(TRMX_AAC_BOOK_SPECTRUM_9);
constexpr auto TREE_10 = build_tree(TRMX_AAC_BOOK_SPECTRUM_10);
constexpr auto TREE_11 = build_tree(TRMX_AAC_BOOK_SPECTRUM_11);
static_assert(SF_TREE.complete && TREE_1.complete && TREE_2.complete && TREE_3.complete &&
              TREE_4.complete && TREE_5.complete && TREE_6.complete && TREE_7.complete &&
              TREE_8.complete && TREE_9.complete && TREE_10.complete && TREE_11.complete);

// Spectrum book b (1..11): its tree, how many lines a codeword holds, the values' base (the
// index is read as digits of it) and whether the values are unsigned (then a sign bit follows
// for each value that is not 0).
struct Spectrum {
  const int16_t (*child)[2];
  uint32_t dim;
  uint32_t base;
  bool unsigned_values;
};
const Spectrum SPECTRUM[12] = {
    {nullptr, 0, 0, false},          {TREE_1.child, 4, 3, false},
    {TREE_2.child, 4, 3, false},     {TREE_3.child, 4, 3, true},
    {TREE_4.child, 4, 3, true},      {TREE_5.child, 2, 9, false},
    {TREE_6.child, 2, 9, false},     {TREE_7.child, 2, 8, true},
    {TREE_8.child, 2, 8, true},      {TREE_9.child, 2, 13, true},
    {TREE_10.child, 2, 13, true},    {TREE_11.child, 2, 17, true},
};

constexpr uint32_t ID_SCE = 0, ID_CPE = 1, ID_DSE = 4, ID_FIL = 6, ID_END = 7;
constexpr uint32_t EIGHT_SHORT = 2;
constexpr uint32_t ZERO_BOOK = 0, ESC_BOOK = 11, RESERVED_BOOK = 12, NOISE_BOOK = 13;
constexpr uint32_t INTENSITY_BOOK_2 = 14, INTENSITY_BOOK = 15;
constexpr uint32_t ESC_VALUE = 16;
constexpr uint32_t TNS_ORDER_LONG = 12, TNS_ORDER_SHORT = 7;  // AAC LC
constexpr uint32_t MAX_ELEMENTS = 64;

// Reads bits most significant first; reading past the end fails (sticky) and reads 0.
class Bits {
 public:
  Bits(const uint8_t* p, size_t n) : p_(p), bits_(n * 8) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  uint32_t bit() {
    if (pos_ >= bits_) {
      ok_ = false;
      return 0;
    }
    uint32_t b = (p_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
    pos_++;
    return b;
  }
  uint32_t u(uint32_t count) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < count; i++) v = (v << 1) | bit();
    return v;
  }
  void skip(size_t count) {
    if (count > bits_ - pos_) {
      ok_ = false;
      pos_ = bits_;
    } else {
      pos_ += count;
    }
  }
  // The index of the next codeword of a tree (false past the end).
  bool decode(const int16_t (*child)[2], uint32_t* index) {
    int32_t node = 0;
    do {
      node = child[node][bit()];
    } while (node > 0 && ok_);
    *index = uint32_t(-node - 1);
    return ok_;
  }

 private:
  const uint8_t* p_;
  size_t bits_;
  size_t pos_ = 0;
  bool ok_ = true;
};

struct IcsInfo {
  bool short_windows;
  uint32_t max_sfb;
  uint32_t groups;
  uint32_t group_len[8];
  Bands bands;
};

// One channel's bands: the codebook of each band of each window group.
struct Sections {
  uint8_t book[8][64];
};

bool ics_info(Bits& b, uint32_t rate_index, IcsInfo* info) {
  if (b.u(1) != 0) return false;  // ics_reserved_bit
  const uint32_t window_sequence = b.u(2);
  b.u(1);  // window_shape
  info->short_windows = window_sequence == EIGHT_SHORT;
  if (info->short_windows) {
    info->bands = SHORT_BANDS[rate_index];
    info->max_sfb = b.u(4);
    const uint32_t grouping = b.u(7);
    info->groups = 1;
    info->group_len[0] = 1;
    for (int i = 6; i >= 0; i--) {
      if ((grouping >> i) & 1) {
        info->group_len[info->groups - 1]++;
      } else {
        info->group_len[info->groups++] = 1;
      }
    }
  } else {
    info->bands = LONG_BANDS[rate_index];
    info->max_sfb = b.u(6);
    info->groups = 1;
    info->group_len[0] = 1;
    if (b.u(1) != 0) return false;  // predictor_data_present: never in AAC LC
  }
  return b.ok() && info->max_sfb <= info->bands.count;
}

// Every group's sections cover its bands exactly, each with a codebook in use.
bool section_data(Bits& b, const IcsInfo& info, Sections* s) {
  const uint32_t len_bits = info.short_windows ? 3 : 5;
  const uint32_t esc = (1u << len_bits) - 1;
  for (uint32_t g = 0; g < info.groups; g++) {
    uint32_t k = 0;
    while (k < info.max_sfb) {
      const uint32_t book = b.u(4);
      if (book == RESERVED_BOOK) return false;
      uint32_t len = 0, incr;
      do {
        incr = b.u(len_bits);
        len += incr;
      } while (incr == esc && b.ok() && len <= info.max_sfb);
      if (!b.ok() || len == 0 || k + len > info.max_sfb) return false;
      for (uint32_t i = 0; i < len; i++) s->book[g][k + i] = uint8_t(book);
      k += len;
    }
  }
  return true;
}

bool scale_factor(Bits& b, int32_t* delta) {
  uint32_t index;
  if (!b.decode(SF_TREE.child, &index)) return false;
  *delta = int32_t(index) - 60;
  return true;
}

// Scale factors stay within 0..255 from the global gain on; intensity positions belong only
// to the second channel of a pair that shares its window.
bool scale_factor_data(Bits& b, const IcsInfo& info, const Sections& s, uint32_t global_gain,
                       bool intensity_allowed) {
  int32_t sf = int32_t(global_gain);
  bool noise_started = false;
  for (uint32_t g = 0; g < info.groups; g++) {
    for (uint32_t sfb = 0; sfb < info.max_sfb; sfb++) {
      const uint32_t book = s.book[g][sfb];
      int32_t delta;
      if (book == ZERO_BOOK) continue;
      if (book == INTENSITY_BOOK || book == INTENSITY_BOOK_2) {
        if (!intensity_allowed || !scale_factor(b, &delta)) return false;
      } else if (book == NOISE_BOOK) {
        if (!noise_started) {
          b.u(9);  // dpcm_noise_nrg of the first noise band
          noise_started = true;
        } else if (!scale_factor(b, &delta)) {
          return false;
        }
      } else {
        if (!scale_factor(b, &delta)) return false;
        sf += delta;
        if (sf < 0 || sf > 255) return false;
      }
    }
  }
  return b.ok();
}

bool pulse_data(Bits& b, const IcsInfo& info) {
  if (info.short_windows) return false;
  const uint32_t pulses = b.u(2) + 1;
  const uint32_t start = b.u(6);
  if (start >= info.bands.count) return false;
  uint32_t line = info.bands.offsets[start];
  for (uint32_t i = 0; i < pulses; i++) {
    line += b.u(5);  // pulse_offset
    b.u(4);          // pulse_amp
    if (line >= 1024) return false;
  }
  return b.ok();
}

bool tns_data(Bits& b, const IcsInfo& info) {
  const uint32_t windows = info.short_windows ? 8 : 1;
  for (uint32_t w = 0; w < windows; w++) {
    const uint32_t filters = b.u(info.short_windows ? 1 : 2);
    if (filters == 0) continue;
    const uint32_t coef_res = b.u(1);
    for (uint32_t f = 0; f < filters; f++) {
      b.u(info.short_windows ? 4 : 6);  // length
      const uint32_t order = b.u(info.short_windows ? 3 : 5);
      if (order > (info.short_windows ? TNS_ORDER_SHORT : TNS_ORDER_LONG)) return false;
      if (order == 0) continue;
      b.u(1);  // direction
      const uint32_t compress = b.u(1);
      b.skip(size_t(order) * (3 + coef_res - compress));
    }
  }
  return b.ok();
}

// The escape of a value 16 of book 11: N ones, a zero, then N + 4 bits (the value fits 13 bits).
bool escape(Bits& b) {
  uint32_t n = 0;
  while (b.bit() == 1) {
    if (++n > 8) return false;
  }
  b.u(n + 4);
  return b.ok();
}

bool spectral_data(Bits& b, const IcsInfo& info, const Sections& s) {
  for (uint32_t g = 0; g < info.groups; g++) {
    for (uint32_t sfb = 0; sfb < info.max_sfb; sfb++) {
      const uint32_t book = s.book[g][sfb];
      if (book == ZERO_BOOK || book >= NOISE_BOOK) continue;  // no lines coded
      const Spectrum& sp = SPECTRUM[book];
      const uint32_t lines =
          uint32_t(info.bands.offsets[sfb + 1] - info.bands.offsets[sfb]) * info.group_len[g];
      for (uint32_t k = 0; k < lines; k += sp.dim) {
        uint32_t index;
        if (!b.decode(sp.child, &index)) return false;
        if (!sp.unsigned_values) continue;
        uint32_t values[4];
        for (uint32_t d = sp.dim; d-- > 0;) {
          values[d] = index % sp.base;
          index /= sp.base;
        }
        for (uint32_t d = 0; d < sp.dim; d++) {
          if (values[d] != 0) b.u(1);  // its sign
        }
        if (book == ESC_BOOK) {
          for (uint32_t d = 0; d < sp.dim; d++) {
            if (values[d] == ESC_VALUE && !escape(b)) return false;
          }
        }
      }
    }
  }
  return b.ok();
}

// individual_channel_stream; info is read here unless the pair shares its window.
bool channel_stream(Bits& b, uint32_t rate_index, bool common_window, bool intensity_allowed,
                    IcsInfo* info) {
  const uint32_t global_gain = b.u(8);
  if (!common_window && !ics_info(b, rate_index, info)) return false;
  Sections s;
  if (!section_data(b, *info, &s)) return false;
  if (!scale_factor_data(b, *info, s, global_gain, intensity_allowed)) return false;
  if (b.u(1) && !pulse_data(b, *info)) return false;
  if (b.u(1) && !tns_data(b, *info)) return false;
  if (b.u(1)) return false;  // gain_control_data_present: never in AAC LC
  return spectral_data(b, *info, s);
}

bool channel_pair(Bits& b, uint32_t rate_index) {
  IcsInfo info{};
  const bool common_window = b.u(1) != 0;
  if (common_window) {
    if (!ics_info(b, rate_index, &info)) return false;
    const uint32_t ms_mask_present = b.u(2);
    if (ms_mask_present == 3) return false;  // reserved
    if (ms_mask_present == 1) b.skip(size_t(info.groups) * info.max_sfb);
  }
  IcsInfo second = info;
  return channel_stream(b, rate_index, common_window, false, &info) &&
         channel_stream(b, rate_index, common_window, common_window, &second);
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
    return false;  // the frame parse knows AAC LC, mono or stereo
  }
  c.sample_rate = RATES[c.rate_index];
  *cfg = c;
  return true;
}

size_t trmx_aac_frame_length(const uint8_t* p, size_t n, const trmx_aac_config& cfg) {
  if (cfg.rate_index >= 12 || cfg.channels < 1 || cfg.channels > 2) return 0;
  const size_t most = size_t(TRMX_AAC_CHANNEL_LIMIT) * cfg.channels;
  Bits b(p, n < most ? n : most);
  bool audio = false;  // the one SCE (mono) or CPE (stereo) of the configuration
  for (uint32_t elements = 0; elements < MAX_ELEMENTS; elements++) {
    const uint32_t id = b.u(3);
    switch (id) {
      case ID_SCE:
      case ID_CPE: {
        if (audio || id != (cfg.channels == 1 ? ID_SCE : ID_CPE)) return 0;
        if (b.u(4) != 0) return 0;  // element_instance_tag
        IcsInfo info{};
        const bool whole = id == ID_SCE ? channel_stream(b, cfg.rate_index, false, false, &info)
                                        : channel_pair(b, cfg.rate_index);
        if (!whole) return 0;
        audio = true;
        break;
      }
      case ID_DSE: {
        b.u(4);  // element_instance_tag
        const bool align = b.u(1) != 0;
        uint32_t bytes = b.u(8);
        if (bytes == 255) bytes += b.u(8);
        if (align) b.skip((8 - b.pos() % 8) % 8);
        b.skip(size_t(bytes) * 8);
        break;
      }
      case ID_FIL: {
        uint32_t bytes = b.u(4);
        if (bytes == 15) bytes += b.u(8) - 1;
        b.skip(size_t(bytes) * 8);
        break;
      }
      case ID_END: {
        if (!audio) return 0;
        while (b.pos() % 8 != 0) {
          if (b.bit() != 0) return 0;  // alignment bits are zero
        }
        return b.ok() ? b.pos() / 8 : 0;
      }
      default:
        return 0;  // coupling, LFE or program config: not in a mono or stereo recording
    }
    if (!b.ok()) return 0;
  }
  return 0;
}
