// MD5 (RFC 1321), written from the RFC's description.
#include "Setting/md5.h"

#include <cstring>

namespace bbx {
namespace {

// Computes MD5 digests of data that arrives in pieces. MD5_Init sets the chaining state,
// MD5_Update feeds whole 64-byte blocks to transform and keeps any remainder in the context's
// buffer, and MD5_Final pads, writes the digest and wipes the context. The byte count doubles as
// the buffer's fill level, taken mod 64. Words are assembled byte by byte, so the result does not
// depend on the host's byte order or on alignment.
uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// n must be 1 to 31, since a shift by 32 would be undefined; the entries of kShift are all in that
// range.
uint32_t rotl(uint32_t x, unsigned n) { return x << n | x >> (32 - n); }

// T[i] = floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

// Per-round shift amounts, four for each of the four rounds.
constexpr unsigned kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23},
                                   {6, 10, 15, 21}};

void transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (unsigned i = 0; i < 64; ++i) {
    unsigned round = i / 16;
    uint32_t f;
    unsigned k;
    switch (round) {
      case 0: f = (b & c) | (~b & d); k = i; break;
      // k picks the message word for the step. In this round i = 16 gives 81 % 16 = 1 and i = 17
      // gives 86 % 16 = 6, so each word is used once per round in a new order.
      case 1: f = (b & d) | (c & ~d); k = (1 + 5 * i) % 16; break;
      case 2: f = b ^ c ^ d; k = (5 + 3 * i) % 16; break;
      default: f = c ^ (b | ~d); k = (7 * i) % 16; break;
    }
    uint32_t next = b + rotl(a + f + kT[i] + x[k], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

int MD5_Init(MD5_CTX* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->bytes = 0;
  return 1;
}

int MD5_Update(MD5_CTX* ctx, const void* data, std::size_t len) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  // Read the fill level before bytes grows, or the new data would land at the wrong offset.
  std::size_t used = ctx->bytes % 64;
  ctx->bytes += len;
  if (used) {
    // With 60 bytes held and 10 arriving, take is 4: the block is completed and hashed, and the
    // other 6 bytes start the next one.
    std::size_t take = len < 64 - used ? len : 64 - used;
    std::memcpy(ctx->buffer + used, in, take);
    in += take;
    len -= take;
    if (used + take < 64) return 1;
    transform(ctx->state, ctx->buffer);
  }
  for (; len >= 64; in += 64, len -= 64) transform(ctx->state, in);
  if (len) std::memcpy(ctx->buffer, in, len);
  return 1;
}

int MD5_Final(unsigned char* md, MD5_CTX* ctx) {
  // Pad with 0x80 and zeros to 56 bytes mod 64, then the length in bits, little-endian.
  uint64_t bits = ctx->bytes * 8;
  static const uint8_t kPad[64] = {0x80};
  std::size_t used = ctx->bytes % 64;
  // A tail of 55 bytes needs 1 byte of padding, while 56 leaves no room for the length and needs
  // 64, which is the most kPad has to supply. This call also advances ctx->bytes, so bits is
  // computed first.
  MD5_Update(ctx, kPad, used < 56 ? 56 - used : 120 - used);
  uint8_t len_le[8];
  store_le32(len_le, static_cast<uint32_t>(bits));
  store_le32(len_le + 4, static_cast<uint32_t>(bits >> 32));
  // These 8 bytes fill the block exactly, so the last transform runs here and state is final.
  MD5_Update(ctx, len_le, sizeof len_le);
  for (int i = 0; i < 4; ++i) store_le32(md + 4 * i, ctx->state[i]);
  std::memset(ctx, 0, sizeof *ctx);
  return 1;
}

}  // namespace bbx
