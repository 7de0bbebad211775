// The update-file readers. First byte: 'V' firmware version file, 'M' MCU version file,
// 'R' checksum result, 'N' audio archive name, 'T' tar archive (member list).
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Boot/UpdFiles.h"
#include "fuzz_accept.h"

namespace {

// Whether a path climbs out: a ".." component ("..name" is a plain name).
bool climbs_out(const std::string& name) {
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

bool mem_read_at(void* ctx, void* buf, size_t len, uint64_t off) {
  const auto* s = static_cast<const std::string_view*>(ctx);
  if (off > s->size() || len > s->size() - off) return false;
  std::memcpy(buf, s->data() + off, len);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  bool accepted = false;
  switch (data[0]) {
    case 'V':
      accepted = upd_version_parse(in, "ZR50NET").found == 1;
      break;
    case 'M':
      accepted = upd_mcu_version_parse(in).found == 1;
      break;
    case 'R':
      accepted = !upd_md5_failed_names(in).empty();
      break;
    case 'N': {
      std::string code, version;
      accepted = upd_voice_name_parse(in, &code, &version) == 0 && code.size() <= 4 &&
                 version.size() <= 9;
      break;
    }
    case 'T': {
      std::vector<UpdTarMember> members;
      accepted = upd_tar_list(mem_read_at, &in, in.size(), &members) == 0 && !members.empty();
      for (const auto& m : members)
        if (m.offset + m.size > in.size() || m.name.empty() || m.name.front() == '/' || climbs_out(m.name))
          __builtin_trap();  // a listed member must lie within the archive and stay inside
      break;
    }
    default:
      break;
  }
  if (accepted) fuzz_accepted();
  return 0;
}
