// Readers of "/proc/mounts", "/proc/partitions", "/proc/filesystems", the volsize output and
// the counter files: whole-field matching only.
#include "DiskUtil/DiskParse.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Splits lines of kernel tables into blank-separated words, and turns these and small card texts
// into names, sizes and counts. The mount, partition and filesystem readers share this splitter,
// which stops at a newline or after max words, so each checks the word count before it indexes.
// Nothing here opens a file or keeps state.
std::vector<std::string> fields(const char* line, size_t max) {
  std::vector<std::string> out;
  const char* p = line;
  while (*p && out.size() < max) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p || *p == '\n') break;
    const char* b = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n') ++p;
    out.emplace_back(b, p);
  }
  return out;
}

}  // namespace

std::string unescape_mount_field(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      // A first digit of at most 3 keeps the value within a byte: "\040" is 0 * 64 + 4 * 8 + 0 =
      // 32, a blank. Anything else stays as written.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool parse_mount_line(const char* line, MountLine* out) {
  auto f = fields(line, 4);
  if (f.size() < 3) return false;
  out->device = unescape_mount_field(f[0]);
  out->dir = unescape_mount_field(f[1]);
  out->type = f[2];
  out->options = f.size() > 3 ? f[3] : "";
  return true;
}

std::string parse_partition_line(const char* line, uint64_t* blocks) {
  auto f = fields(line, 4);
  if (f.size() < 4) return "";
  // Three all-digit words are required, which rejects the heading line "major minor #blocks name".
  for (int i = 0; i < 3; ++i) {
    const std::string& n = f[i];
    if (n.empty()) return "";
    for (char c : n)
      if (!std::isdigit(static_cast<unsigned char>(c))) return "";
  }
  if (blocks) *blocks = std::strtoull(f[2].c_str(), nullptr, 10);
  return f[3];
}

std::string parse_filesystems_line(const char* line, bool* nodev) {
  auto f = fields(line, 2);
  *nodev = false;
  if (f.empty()) return "";
  if (f[0] == "nodev") {
    *nodev = true;
    return f.size() > 1 ? f[1] : "";
  }
  return f[0];
}

uint64_t parse_volsize(const char* text, size_t len) {
  // First line only, at most 63 characters, as the device's reader takes it.
  size_t n = 0;
  while (n < len && n < 63 && text[n] != '\n' && text[n] != '\0') ++n;
  if (n <= 4) return 0;
  size_t i = 4;
  while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  uint64_t v = 0;
  size_t digits = 0;
  // Nineteen digits are the most that fit 64 bits whatever their values, so v cannot overflow;
  // further digits are ignored.
  while (i < n && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 19) {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    ++i, ++digits;
  }
  return v;
}

int parse_counter(const char* text, size_t len) {
  // The sixth byte stays zero and ends the text for atoi: "1234567" is cut to "12345".
  char buf[6] = {};
  std::memcpy(buf, text, len < 5 ? len : 5);
  return std::atoi(buf);
}

std::string parse_v1_boot_label(const uint8_t* sector, size_t len) {
  constexpr size_t kLabelAt = 71, kLabelLen = 11;
  // The length test comes first, so the signature and the label bytes 71 to 81 lie inside the
  // sector.
  if (len < 512 || sector[510] != 0x55 || sector[511] != 0xAA) return "";
  std::string label(reinterpret_cast<const char*>(sector + kLabelAt), kLabelLen);
  while (!label.empty() && (label.back() == ' ' || label.back() == '\0')) label.pop_back();
  return label;
}
