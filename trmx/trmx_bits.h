// Bit reader of H.264 and H.265 parameter sets and slice heads.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads the RBSP of a NAL unit: skips the emulation prevention byte of each 00 00 03, and
// fails (sticky) instead of reading past the end.
class trmx_rbsp_bits {
 public:
  trmx_rbsp_bits(const uint8_t* p, size_t n) : p_(p), n_(n) {}

  bool ok() const { return ok_; }

  uint32_t u(uint32_t count) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < count; i++) v = (v << 1) | bit();
    return v;
  }

  uint32_t ue() {
    uint32_t zeros = 0;
    while (ok_ && bit() == 0) {
      if (++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    if (!ok_) return 0;
    uint64_t v = (uint64_t(1) << zeros) - 1 + u(zeros);
    if (v > UINT32_MAX) {
      ok_ = false;
      return 0;
    }
    return uint32_t(v);
  }

  int32_t se() {
    uint32_t k = ue();
    int64_t v = (k & 1) ? int64_t(k / 2) + 1 : -int64_t(k / 2);
    return int32_t(v);
  }

 private:
  uint32_t bit() {
    if (!ok_) return 0;
    if (bit_ == 0) {
      if (pos_ >= n_) {
        ok_ = false;
        return 0;
      }
      // 00 00 03: the 03 is not part of the payload.
      if (p_[pos_] == 3 && zeros_ >= 2) {
        zeros_ = 0;
        if (++pos_ >= n_) {
          ok_ = false;
          return 0;
        }
      }
      zeros_ = p_[pos_] == 0 ? zeros_ + 1 : 0;
    }
    uint32_t b = (p_[pos_] >> (7 - bit_)) & 1;
    if (++bit_ == 8) {
      bit_ = 0;
      pos_++;
    }
    return b;
  }

  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  uint32_t bit_ = 0;
  uint32_t zeros_ = 0;
  bool ok_ = true;
};
