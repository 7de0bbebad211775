// A volume label comes only from a signed sector of 512 bytes or more, is at most 11 bytes
// and ends in no blank.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "DiskUtil/DiskParse.h"
#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string label = parse_v1_boot_label(data, size);
  if (label.size() > 11 || (!label.empty() && label.back() == ' ')) std::abort();
  if (!label.empty() && (size < 512 || data[510] != 0x55 || data[511] != 0xAA)) std::abort();
  if (!label.empty()) fuzz_accepted();
  return 0;
}
