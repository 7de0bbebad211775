// The device's cloud identity and SHA-256.
#include "cloud/Cloud/cloud_identity.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "dashcam/log.h"

char g_DeviceID[CLOUD_ID_SIZE];
char g_CloudDeviceID[CLOUD_ID_SIZE];

namespace {

std::mutex id_lock;

constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

void SetCloudDeviceID(const char* device_id, const char* cloud_id) {
  if (device_id == nullptr || cloud_id == nullptr) {
    BBX_FERR("DeviceID or CloudID is NULL\n");
    return;
  }
  BBX_FPRINTF("Device ID :%s, Cloud ID : %s\n", device_id, cloud_id);
  std::lock_guard l(id_lock);
  std::memset(g_DeviceID, 0, sizeof g_DeviceID);
  std::memset(g_CloudDeviceID, 0, sizeof g_CloudDeviceID);
  std::strncpy(g_DeviceID, device_id, sizeof g_DeviceID - 1);
  std::strncpy(g_CloudDeviceID, cloud_id, sizeof g_CloudDeviceID - 1);
}

void CloudDeviceIdRead(char (&out)[CLOUD_ID_SIZE]) {
  std::lock_guard l(id_lock);
  std::memcpy(out, g_CloudDeviceID, sizeof out);
  out[CLOUD_ID_SIZE - 1] = '\0';
}

bool CloudIdFromDeviceId(const char* device_id, char* out, size_t out_size) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (device_id == nullptr || out == nullptr) return false;
  const size_t n = std::strlen(device_id);
  if ((n + 2) / 3 * 4 + 1 > out_size) return false;
  const auto* in = reinterpret_cast<const uint8_t*>(device_id);
  size_t o = 0;
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t b0 = in[i], b1 = i + 1 < n ? in[i + 1] : 0, b2 = i + 2 < n ? in[i + 2] : 0;
    const uint32_t v = b0 << 16 | b1 << 8 | b2;
    out[o++] = ALPHABET[v >> 18 & 63];
    out[o++] = ALPHABET[v >> 12 & 63];
    out[o++] = i + 1 < n ? ALPHABET[v >> 6 & 63] : '=';
    out[o++] = i + 2 < n ? ALPHABET[v & 63] : '=';
  }
  out[o] = '\0';
  return true;
}

void sha256_init(Sha256Context* ctx) {
  static constexpr uint32_t H0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::memcpy(ctx->state, H0, sizeof H0);
  ctx->buffered = 0;
  ctx->bit_length = 0;
}

void sha256_transform(Sha256Context* ctx, const uint8_t block[64]) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 |
           uint32_t(block[4 * i + 2]) << 8 | uint32_t(block[4 * i + 3]);
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
  uint32_t e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 =
        h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
    const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  ctx->state[0] += a;
  ctx->state[1] += b;
  ctx->state[2] += c;
  ctx->state[3] += d;
  ctx->state[4] += e;
  ctx->state[5] += f;
  ctx->state[6] += g;
  ctx->state[7] += h;
}

void sha256_update(Sha256Context* ctx, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; ++i) {
    ctx->buffer[ctx->buffered++] = p[i];
    if (ctx->buffered == 64) {
      sha256_transform(ctx, ctx->buffer);
      ctx->bit_length += 512;
      ctx->buffered = 0;
    }
  }
}

void sha256_final(Sha256Context* ctx, uint8_t out[32]) {
  const uint64_t bits = ctx->bit_length + uint64_t(ctx->buffered) * 8;
  uint32_t i = ctx->buffered;
  ctx->buffer[i++] = 0x80;
  if (i > 56) {  // no room for the length: one more block
    std::memset(ctx->buffer + i, 0, 64 - i);
    sha256_transform(ctx, ctx->buffer);
    i = 0;
  }
  std::memset(ctx->buffer + i, 0, 56 - i);
  for (int k = 0; k < 8; ++k) ctx->buffer[56 + k] = uint8_t(bits >> (56 - 8 * k));
  sha256_transform(ctx, ctx->buffer);
  for (int k = 0; k < 8; ++k) {
    out[4 * k] = uint8_t(ctx->state[k] >> 24);
    out[4 * k + 1] = uint8_t(ctx->state[k] >> 16);
    out[4 * k + 2] = uint8_t(ctx->state[k] >> 8);
    out[4 * k + 3] = uint8_t(ctx->state[k]);
  }
}

void sha256_hex_text(const uint8_t digest[32], char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return;
  std::memset(out, 0, out_size);
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (size_t k = 0; k < 32 && 2 * k + 3 <= out_size; ++k) {
    out[2 * k] = HEX[digest[k] >> 4];
    out[2 * k + 1] = HEX[digest[k] & 15];
  }
}

int getMACAddressbyTrip(int choice, uint8_t out[6]) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", choice != 0 ? "wlan0" : "eth0");
  if (fd < 0 || ioctl(fd, SIOCGIFHWADDR, &req) != 0) {
    BBX_FERR("ioctl error \n");
    if (fd >= 0) close(fd);
    return -1;
  }
  close(fd);
  const auto* mac = reinterpret_cast<const uint8_t*>(req.ifr_hwaddr.sa_data);
  BBX_FPRINTF("%02X:%02X:%02X:%02X:%02X:%02X\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  std::memcpy(out, mac, 6);
  return 0;
}

int appWebRtcMac2ChannelNamebyTrip(char* out, size_t out_size) {
  if (out == nullptr) return -1;
  uint8_t mac[6] = {};
  getMACAddressbyTrip(1, mac);
  Sha256Context ctx;
  uint8_t digest[32];
  sha256_init(&ctx);
  sha256_update(&ctx, mac, sizeof mac);
  sha256_final(&ctx, digest);
  sha256_hex_text(digest, out, out_size);
  return 0;
}

int createDeviceIdbyTrip(char* out, const char* text, size_t out_size) {
  if (out == nullptr || text == nullptr) return -1;
  Sha256Context ctx;
  uint8_t digest[32];
  sha256_init(&ctx);
  sha256_update(&ctx, text, std::strlen(text));
  sha256_final(&ctx, digest);
  sha256_hex_text(digest, out, out_size);
  BBX_FPRINTF("createDeviceId = %s\n", out);
  return 0;
}
