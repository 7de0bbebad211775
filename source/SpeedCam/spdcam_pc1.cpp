// PC1, the published byte-stream cipher with an 80-bit key (five 16-bit key words). A zone key
// would decipher the database header with it; no part of the system supplies a key.
#include <algorithm>
#include <utility>

#include "SpeedCam/spdcam.h"

namespace {

struct Pc1 {
  uint8_t key[SPDCAM_KEY_SIZE];
  uint16_t x1a0[5] = {};
  uint16_t x1a2 = 0, si = 0, res = 0, inter = 0;
  unsigned i = 0;

  // One round of the key schedule on word i; the 16-bit products keep their low word.
  void code() {
    uint16_t dx = uint16_t(x1a2 + i), ax = x1a0[i], cx = 0x015a;
    const uint16_t bx = 0x4e35;
    std::swap(ax, si);
    std::swap(ax, dx);
    if (ax != 0) ax = uint16_t(ax * bx);
    std::swap(ax, cx);
    if (ax != 0) {
      ax = uint16_t(ax * si);
      cx = uint16_t(ax + cx);
    }
    std::swap(ax, si);
    ax = uint16_t(ax * bx);
    dx = uint16_t(cx + dx);
    ax = uint16_t(ax + 1);
    x1a2 = dx;
    x1a0[i] = ax;
    res = uint16_t(ax ^ dx);
    ++i;
  }

  uint8_t keystream() {
    x1a0[0] = uint16_t(key[0] << 8 | key[1]);
    code();
    inter = res;
    for (unsigned w = 1; w < 5; ++w) {
      x1a0[w] = uint16_t(x1a0[w - 1] ^ (key[2 * w] << 8 | key[2 * w + 1]));
      code();
      inter ^= res;
    }
    i = 0;
    return uint8_t((inter >> 8) ^ (inter & 0xFF));
  }

  // The plain byte is folded into the key after each step, in both directions.
  void fold(uint8_t plain) {
    for (uint8_t& k : key) k ^= plain;
  }
};

}  // namespace

void spdcam_pc1_encipher(const uint8_t key[SPDCAM_KEY_SIZE], std::span<uint8_t> data) {
  Pc1 pc1;
  std::copy(key, key + SPDCAM_KEY_SIZE, pc1.key);
  for (uint8_t& c : data) {
    const uint8_t ks = pc1.keystream();
    pc1.fold(c);
    c ^= ks;
  }
}

void spdcam_pc1_decipher(const uint8_t key[SPDCAM_KEY_SIZE], std::span<uint8_t> data) {
  Pc1 pc1;
  std::copy(key, key + SPDCAM_KEY_SIZE, pc1.key);
  for (uint8_t& c : data) {
    c ^= pc1.keystream();
    pc1.fold(c);
  }
}
