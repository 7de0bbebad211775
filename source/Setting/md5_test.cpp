// MD5 against the RFC 1321 test suite, and side by side with libcrypto's MD5 in one process:
// dashctl carries both (libcurl loads libcrypto), and neither may take the other's calls.
#define OPENSSL_SUPPRESS_DEPRECATED  // MD5_Init itself is the point of the comparison
#include <openssl/evp.h>
#include <openssl/md5.h>

#include "Setting/md5.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string hex(const unsigned char* d, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

// Ours, fed in pieces of `chunk` bytes (0: all at once).
std::string bbx_md5(const std::string& msg, std::size_t chunk = 0) {
  bbx::MD5_CTX ctx;
  EXPECT_EQ(bbx::MD5_Init(&ctx), 1);
  if (chunk == 0) chunk = msg.size() ? msg.size() : 1;
  for (std::size_t at = 0; at < msg.size(); at += chunk)
    bbx::MD5_Update(&ctx, msg.data() + at, std::min(chunk, msg.size() - at));
  unsigned char d[bbx::BBX_MD5_DIGEST_LENGTH];
  EXPECT_EQ(bbx::MD5_Final(d, &ctx), 1);
  return hex(d, sizeof d);
}

std::string libcrypto_md5(const std::string& msg) {
  ::MD5_CTX ctx;
  ::MD5_Init(&ctx);
  ::MD5_Update(&ctx, msg.data(), msg.size());
  unsigned char d[MD5_DIGEST_LENGTH];
  ::MD5_Final(d, &ctx);
  return hex(d, sizeof d);
}

// libcrypto's own digest path, which reaches its MD5 functions from inside the library.
std::string evp_md5(const std::string& msg) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), d, &n, EVP_md5(), nullptr), 1);
  return hex(d, n);
}

TEST(Md5, Rfc1321TestSuite) {
  const struct {
    const char* msg;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(bbx_md5(c.msg), c.digest);
  }
}

// Padding edges (55, 56, 63, 64, 65 bytes) and every way of splitting the input must agree.
TEST(Md5, PiecewiseUpdatesMatchOneShot) {
  for (std::size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 992u, 1000u}) {
    std::string msg(len, '\0');
    for (std::size_t i = 0; i < len; ++i) msg[i] = static_cast<char>(i * 7 + 3);
    const std::string whole = bbx_md5(msg);
    EXPECT_EQ(whole, libcrypto_md5(msg)) << len;
    for (std::size_t chunk : {1u, 3u, 63u, 64u, 65u})
      EXPECT_EQ(bbx_md5(msg, chunk), whole) << len << " in pieces of " << chunk;
  }
}

// Both implementations live in this binary; interleaved use must leave each one's result
// intact, which fails when either name binds to the other's code.
TEST(Md5, CoexistsWithLibcrypto) {
  const std::string msg = "The quick brown fox jumps over the lazy dog";
  const std::string want = "9e107d9d372bb6826bd81d3542a419d6";
  bbx::MD5_CTX ours;
  ::MD5_CTX theirs;
  bbx::MD5_Init(&ours);
  ::MD5_Init(&theirs);
  bbx::MD5_Update(&ours, msg.data(), 10);
  ::MD5_Update(&theirs, msg.data(), 10);
  EXPECT_EQ(evp_md5(msg), want);
  bbx::MD5_Update(&ours, msg.data() + 10, msg.size() - 10);
  ::MD5_Update(&theirs, msg.data() + 10, msg.size() - 10);
  unsigned char a[16], b[16];
  bbx::MD5_Final(a, &ours);
  ::MD5_Final(b, &theirs);
  EXPECT_EQ(hex(a, 16), want);
  EXPECT_EQ(hex(b, 16), want);
}

}  // namespace
