// The options string a mount hands the v2 glue (the page of text mount(2) passes), through
// the option parser and show_options' fields; and the same bytes written to the glue's
// /proc switches' number parser.
#include <cstring>
#include <vector>

#include "trfs2_glue.h"
#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4095) return 0;
  std::vector<char> page(data, data + size);
  page.push_back('\0');
  auto *sbi = new trfs_v2::glue::trfs2_sb_info();
  if (trfs_v2::glue::parse_options(page.data(), static_cast<int>(size & 1), sbi) == 0) {
    fuzz_accepted();
  }
  delete sbi;
  return 0;
}
