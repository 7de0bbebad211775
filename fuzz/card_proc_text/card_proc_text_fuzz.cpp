// Every line of a table goes through the three line readers; a parsed mount line's fields
// are never longer than the line, and a partition name is one whole field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "DiskUtil/DiskParse.h"
#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    MountLine m;
    const bool mount = parse_mount_line(line.c_str(), &m);
    if (mount && (m.device.size() + m.dir.size() + m.type.size() > line.size())) std::abort();
    const std::string part = parse_partition_line(line.c_str());
    if (part.find_first_of(" \t") != std::string::npos) std::abort();
    bool nodev = false;
    const bool fs = !parse_filesystems_line(line.c_str(), &nodev).empty();
    if (mount || !part.empty() || fs) fuzz_accepted();
    pos = end + 1;
  }
  return 0;
}
