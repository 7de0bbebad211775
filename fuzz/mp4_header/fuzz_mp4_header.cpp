// The header region of a recorded file as the card holds it (the input is the start of the
// region, zeros after it): the header reader, then the tree verifier on whatever the reader
// filled. The reader always takes a whole 1 MiB region, so the input is padded to it.
#include <cstdio>
#include <cstring>
#include <memory>

#include "fuzz_accept.h"
#include "trmx/trmx.h"
#include "trmx/trmx_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto tree = std::make_unique<mp4_box_tree>();
  static auto buffer = std::make_unique<uint8_t[]>(TRMX_BUFFER_SIZE);
  static auto region = std::make_unique<uint8_t[]>(TRMX_BUFFER_SIZE);  // zeros past the input
  static size_t dirty = 0;  // bytes of region that an earlier input set
  if (size == 0 || size > TRMX_BUFFER_SIZE) return 0;
  if (dirty > size) std::memset(region.get() + size, 0, dirty - size);
  std::memcpy(region.get(), data, size);
  dirty = size;
  // The walk ends at the header size: the input's length, so its own bytes are the boxes.
  trmx_set_params({static_cast<int32_t>(size), 100, 1920, 1080, 30, 30});
  FILE* f = fmemopen(region.get(), TRMX_BUFFER_SIZE, "rb");
  if (f == nullptr) return 0;
  init_mp4_tree(tree.get());
  if (parse_mp4_header(f, buffer.get(), tree.get()) == 0) {
    fuzz_accepted();
    verify_mp4_tree(tree.get());
  }
  fclose(f);
  return 0;
}
