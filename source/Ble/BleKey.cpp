// The BLE access key's secret in flash, the key derivation and the limit on wrong keys.
#include "Ble/BleKey.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cloud/Cloud/cloud_identity.h"
#include "dashcam/log.h"

namespace {

// Loads or makes the device's secret, derives the 16-bit key from it, and times the lock after
// wrong keys. BleSecretLoad yields the secret that BleKeyDerive takes. The lock lives in a
// BleKeyGuard owned by the caller: BleKeyWrong and BleKeyGood write it, BleKeyLockedFor reads it.
// No lock is taken on the guard here, so threads that share one must order their own calls.
constexpr char kMagic[4] = {'B', 'K', 'S', '1'};

void secret_check(const uint8_t secret[BLE_SECRET_SIZE], uint8_t out[4]) {
  Sha256Context c;
  sha256_init(&c);
  sha256_update(&c, secret, BLE_SECRET_SIZE);
  uint8_t d[32];
  sha256_final(&c, d);
  std::memcpy(out, d, 4);
}

bool random_bytes(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

// A stored secret counts only with its magic and check; erased flash (all 0xFF) or zeros never
// pass the check by chance.
bool secret_valid(const BleSecretRaw& raw) {
  if (std::memcmp(raw.magic, kMagic, sizeof kMagic) != 0) return false;
  uint8_t want[4];
  secret_check(raw.secret, want);
  return std::memcmp(want, raw.check, sizeof want) == 0;
}

bool write_full_at(int fd, const void* buf, size_t n, off_t at) {
  const auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    const ssize_t w = pwrite(fd, p, n, at);
    // A write of 0 bytes counts as a failure, since trying it again could loop forever.
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}

}  // namespace

int BleSecretLoad(const char* path, long offset, uint8_t out[BLE_SECRET_SIZE]) {
  BleSecretRaw raw{};
  // The partition exists on every device; it is never created here.
  const int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd >= 0 && pread(fd, &raw, sizeof raw, offset) == static_cast<ssize_t>(sizeof raw) &&
      secret_valid(raw)) {
    std::memcpy(out, raw.secret, BLE_SECRET_SIZE);
    close(fd);
    return 1;
  }
  if (!random_bytes(raw.secret, BLE_SECRET_SIZE)) {
    BBX_ERR("no random bytes for the BLE key secret\n");
    if (fd >= 0) close(fd);
    return -1;
  }
  // Filled before the store is tried, so that a failed write still leaves the caller a usable
  // secret.
  std::memcpy(out, raw.secret, BLE_SECRET_SIZE);
  std::memcpy(raw.magic, kMagic, sizeof kMagic);
  secret_check(raw.secret, raw.check);
  const bool stored = fd >= 0 && write_full_at(fd, &raw, sizeof raw, offset) && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  std::memset(&raw, 0, sizeof raw);
  if (!stored) {
    BBX_ERR("BLE key secret not stored on %s: the key holds for this run only\n", path);
    return 0;
  }
  BBX_PRINTF("BLE key secret made and stored on %s\n", path);
  return 2;
}

int BleKeyDerive(const uint8_t secret[BLE_SECRET_SIZE], const char* src, int length) {
  if (src == nullptr || length <= 0) return -1;
  // HMAC-SHA-256 (RFC 2104) with the secret as key.
  uint8_t pad[64] = {};
  std::memcpy(pad, secret, BLE_SECRET_SIZE);
  for (uint8_t& b : pad) b ^= 0x36;
  Sha256Context c;
  sha256_init(&c);
  sha256_update(&c, pad, sizeof pad);
  sha256_update(&c, src, static_cast<size_t>(length));
  uint8_t inner[32];
  sha256_final(&c, inner);
  // Turns the inner pad into the outer one in place: the two 0x36 cancel and 0x5c is left.
  for (uint8_t& b : pad) b ^= 0x36 ^ 0x5c;
  sha256_init(&c);
  sha256_update(&c, pad, sizeof pad);
  sha256_update(&c, inner, sizeof inner);
  uint8_t d[32];
  sha256_final(&c, d);
  std::memset(pad, 0, sizeof pad);
  // The first two digest bytes, high byte first: 0x12 and 0x34 give 0x1234.
  return d[0] << 8 | d[1];
}

// now_ms must come from the same clock that BleKeyWrong was given.
uint64_t BleKeyLockedFor(const BleKeyGuard& g, uint64_t now_ms) {
  return g.lockedUntilMs > now_ms ? g.lockedUntilMs - now_ms : 0;
}

void BleKeyWrong(BleKeyGuard& g, uint64_t now_ms) {
  ++g.wrong;
  if (g.wrong < BLE_KEY_FREE_TRIES) return;
  // The third wrong key locks for 10 s, the fourth for 20 s, the eleventh for 2,560 s; the twelfth
  // would give 5,120 s and is cut to 3,600 s. The limit of 20 keeps the shift within 64 bits
  // however high the count goes.
  const int doublings = std::min(g.wrong - BLE_KEY_FREE_TRIES, 20);
  const uint64_t lock = std::min(BLE_KEY_LOCK_BASE_MS << doublings, BLE_KEY_LOCK_MAX_MS);
  g.lockedUntilMs = now_ms + lock;
}

void BleKeyGood(BleKeyGuard& g) { g = {}; }
