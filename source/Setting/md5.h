// MD5 message digest (RFC 1321) with the usual MD5_Init / MD5_Update / MD5_Final interface.
// The names live in namespace bbx with C++ linkage: libcurl brings OpenSSL's libcrypto into
// the process, which defines the same names as C symbols and calls them itself, so ours must
// never bind to its calls nor its to ours.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bbx {

// Not MD5_DIGEST_LENGTH: OpenSSL defines that name as a macro.
constexpr std::size_t BBX_MD5_DIGEST_LENGTH = 16;

struct MD5_CTX {
  uint32_t state[4];
  uint64_t bytes;        // message length so far
  uint8_t buffer[64];    // the unfinished block
};

// Each returns 1, like the interface it mirrors. MD5_Final wipes the context.
int MD5_Init(MD5_CTX* ctx);
int MD5_Update(MD5_CTX* ctx, const void* data, std::size_t len);
int MD5_Final(unsigned char* md, MD5_CTX* ctx);

}  // namespace bbx
