// The header region of a recorded file as the card holds it (the input is the whole region):
// the header reader, then the tree verifier on whatever the reader filled.
#include <cstdio>
#include <memory>

#include "trmx/trmx.h"
#include "trmx/trmx_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto tree = std::make_unique<mp4_box_tree>();
  static auto buffer = std::make_unique<uint8_t[]>(TRMX_BUFFER_SIZE);
  if (size == 0 || size > TRMX_BUFFER_SIZE) return 0;
  trmx_set_params({static_cast<int32_t>(size), 100, 1920, 1080, 30, 30});
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (f == nullptr) return 0;
  init_mp4_tree(tree.get());
  if (parse_mp4_header(f, buffer.get(), tree.get()) == 0) verify_mp4_tree(tree.get());
  fclose(f);
  return 0;
}
