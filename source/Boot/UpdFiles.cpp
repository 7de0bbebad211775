// Update-file readers and the file helpers of the card updates.
#include "Boot/UpdFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dashcam/log.h"

namespace {

constexpr size_t TAR_BLOCK = 512;
constexpr size_t TAR_MEMBERS_MAX = 4096;
// Bounds two things: a tar member whose name is longer is refused, while a failed name from the
// checksum result is cut to this length.
constexpr size_t TAR_NAME_MAX = 255;

// The returned views point into text, so the caller must keep it alive. A final newline adds no
// empty line: "a\nb\n" gives "a" and "b", while "a\nb\n\n" gives a third, empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The last three characters of a line as a number; blanks count as 0. -1 when the line is
// shorter or holds anything else there.
int last3_number(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 3) return -1;
  int v = 0;
  for (char c : line.substr(line.size() - 3)) {
    // A blank stands for 0 in any position: "  7" gives 7 and "1 2" gives 102.
    if (c == ' ') c = '0';
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// --- version files -----------------------------------------------------------------------

UpdVersion upd_version_parse(std::string_view text, std::string_view model) {
  UpdVersion r;
  const auto lines = split_lines(text.substr(0, std::min<size_t>(text.size(), 1024)));
  auto at = std::find_if(lines.begin(), lines.end(), [&](std::string_view l) {
    // An empty model would be found in every line, so it is ruled out here and the search falls to
    // "else".
    return !model.empty() && l.find(model) != std::string_view::npos;
  });
  if (at == lines.end())
    at = std::find_if(lines.begin(), lines.end(),
                      [](std::string_view l) { return l.find("else") != std::string_view::npos; });
  if (at == lines.end() || lines.end() - at < 4) return r;
  for (int i = 0; i < 3; ++i) {
    const int n = last3_number(at[1 + i]);
    // A fresh value drops the numbers already stored, so a caller never sees half a version with
    // found at 0.
    if (n < 0) return UpdVersion{};
    r.v[i] = n;
  }
  r.found = 1;
  return r;
}

UpdVersion upd_mcu_version_parse(std::string_view text) {
  UpdVersion r;
  if (text.size() >= 256) return r;
  auto lines = split_lines(text);
  // Tolerates one blank line after the third number; a second one leaves four lines and the text
  // is rejected.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 3) return r;
  for (int i = 0; i < 3; ++i) {
    const int n = last3_number(lines[size_t(i)]);
    if (n < 0) return UpdVersion{};
    r.v[i] = n;
  }
  r.found = 1;
  return r;
}

std::string upd_file_read(const char* path, size_t max) {
  std::string out;
  FILE* f = std::fopen(path, "rb");
  if (!f) return out;
  out.resize(max);
  // Shrinks the buffer to the bytes really read. A file longer than max is cut without any sign to
  // the caller.
  out.resize(std::fread(out.data(), 1, max, f));
  std::fclose(f);
  return out;
}

int upd_version_at_least(const int a[3], const int b[3]) {
  // The first differing part decides, so 1.2.0 against 1.1.9 gives 1 whatever the patch says;
  // equal versions also give 1.
  for (int i = 0; i < 3; ++i)
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : 0;
  return 1;
}

// --- checksum result -----------------------------------------------------------------------

std::vector<std::string> upd_md5_failed_names(std::string_view result) {
  std::vector<std::string> names;
  for (std::string_view l : split_lines(result)) {
    // The last match is taken, so a name that itself contains ": FAILED" stays whole. Lines
    // without a name are skipped, and at most 64 names are collected.
    const size_t at = l.rfind(": FAILED");
    if (at == std::string_view::npos || at == 0 || names.size() >= 64) continue;
    names.emplace_back(l.substr(0, std::min<size_t>(at, TAR_NAME_MAX)));
  }
  return names;
}

// --- audio archive names -------------------------------------------------------------------

int upd_voice_name_parse(std::string_view path, std::string* code, std::string* version) {
  path = path.substr(0, std::min<size_t>(path.size(), 64));
  // The first two underscores of the whole path count, including those in folder names.
  // "audio_EN_105.tar" gives code "EN" and version "105"; the version ends at the first dot after
  // the second underscore. On -1 the outputs are left alone.
  const size_t u1 = path.find('_');
  if (u1 == std::string_view::npos) return -1;
  const size_t u2 = path.find('_', u1 + 1);
  if (u2 == std::string_view::npos || u2 == u1 + 1) return -1;
  const std::string_view rest = path.substr(u2 + 1);
  const std::string_view ver = rest.substr(0, rest.find('.'));
  if (ver.empty()) return -1;
  *code = std::string(path.substr(u1 + 1, std::min<size_t>(u2 - u1 - 1, 4)));
  *version = std::string(ver.substr(0, std::min<size_t>(ver.size(), 9)));
  return 0;
}

// --- tar -----------------------------------------------------------------------------------

namespace {

// Reads a numeric header field: leading spaces, octal digits, then nothing but spaces or NULs. A
// field without digits fails, as does the binary size form GNU tar uses for very large files.
bool tar_octal(const uint8_t* p, size_t n, uint64_t* out) {
  uint64_t v = 0;
  size_t i = 0;
  while (i < n && p[i] == ' ') ++i;
  bool digits = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    // Keeps v below 2^60 before the multiplication by 8, so the result cannot wrap.
    if (v >> 60) return false;
    v = v * 8 + (p[i] - '0');
    digits = true;
  }
  for (; i < n; ++i)
    if (p[i] != ' ' && p[i] != 0) return false;
  *out = v;
  return digits;
}

bool tar_checksum_ok(const uint8_t* h) {
  uint64_t want;
  if (!tar_octal(h + 148, 8, &want)) return false;
  uint64_t sum = 0;
  // The checksum is defined with its own eight bytes counted as spaces, since it is not known
  // until the rest has been summed.
  for (size_t i = 0; i < TAR_BLOCK; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  return sum == want;
}

// A name that fills its field has no terminating NUL, so the search for one must stop at n.
std::string tar_string(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p),
                     strnlen(reinterpret_cast<const char*>(p), n));
}

// The "path" record of a pax header ("<len> path=<value>\n" records).
bool pax_path(std::string_view pax, std::string* path) {
  while (!pax.empty()) {
    size_t sp = pax.find(' ');
    // At most nine digits, so the length below cannot overflow.
    if (sp == std::string_view::npos || sp == 0 || sp > 9) return false;
    size_t len = 0;
    for (char c : pax.substr(0, sp)) {
      if (c < '0' || c > '9') return false;
      len = len * 10 + size_t(c - '0');
    }
    // The length covers the whole record, its own digits and the newline included: "18
    // path=some/file\n" has sp 2 and len 18, leaving 14 characters of record. Requiring more than
    // sp + 1 keeps the subtraction below from wrapping and makes each pass consume something.
    if (len <= sp + 1 || len > pax.size() || pax[len - 1] != '\n') return false;
    const std::string_view rec = pax.substr(sp + 1, len - sp - 2);
    if (rec.starts_with("path=")) *path = std::string(rec.substr(5));
    pax.remove_prefix(len);
  }
  return true;
}

// Returns the reason for the log, or nullptr when the member is accepted. Types '\0' and '7' are
// treated as plain files.
const char* member_refusal(const std::string& name, char type) {
  if (type == '1' || type == '2') return "link";
  if (type != '0' && type != '\0' && type != '7' && type != '5') return "not a file or folder";
  if (name.empty()) return "empty name";
  if (name.size() > TAR_NAME_MAX) return "name too long";
  if (name.front() == '/') return "absolute path";
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    // Whole components are compared, so "a/../b" is refused while "a..b" passes.
    if (name.compare(start, end - start, "..") == 0) return "\"..\"";
    start = end + 1;
  }
  return nullptr;
}

}  // namespace

int upd_tar_list(UpdReadAt read_at, void* ctx, uint64_t size, std::vector<UpdTarMember>* out) {
  out->clear();
  std::string long_name;
  bool have_long = false;
  uint8_t h[TAR_BLOCK];
  // An archive that simply ends without a zero block is accepted too.
  for (uint64_t pos = 0; pos + TAR_BLOCK <= size;) {
    if (!read_at(ctx, h, TAR_BLOCK, pos)) return -1;
    if (std::all_of(h, h + TAR_BLOCK, [](uint8_t b) { return b == 0; })) return 0;
    uint64_t len;
    if (!tar_checksum_ok(h) || !tar_octal(h + 124, 12, &len)) {
      BBX_SPRINTF("archive header at %llu damaged\n", (unsigned long long)pos);
      return -1;
    }
    const uint64_t data_at = pos + TAR_BLOCK;
    // The loop condition guarantees data_at <= size, so this subtraction cannot wrap, whereas
    // data_at + len could.
    if (len > size - data_at) {
      BBX_SPRINTF("archive member at %llu: the archive ends first\n", (unsigned long long)pos);
      return -1;
    }
    // Data is padded to whole blocks: 513 bytes take 1024. Moving on here, before the type is
    // looked at, lets every continue below land on the next header.
    pos = data_at + (len + TAR_BLOCK - 1) / TAR_BLOCK * TAR_BLOCK;
    const char type = char(h[156]);
    if (type == 'L' || type == 'x') {  // the next member's name
      if (len > 4096) return -1;
      std::string text(size_t(len), '\0');
      if (len && !read_at(ctx, text.data(), size_t(len), data_at)) return -1;
      if (type == 'L') {
        long_name = std::string(text.c_str());
        have_long = true;
      } else {
        std::string path;
        if (!pax_path(text, &path)) return -1;
        if (!path.empty()) long_name = path, have_long = true;
      }
      continue;
    }
    if (type == 'g') continue;
    std::string name = tar_string(h, 100);
    if (std::memcmp(h + 257, "ustar", 5) == 0 && h[345] != 0)
      name = tar_string(h + 345, 155) + "/" + name;
    // The long name applies to one member only and is used up even if that member is then refused.
    // It must replace the header's name before the checks below, which have to see the final name.
    if (have_long) name = long_name, have_long = false;
    while (name.starts_with("./")) name.erase(0, 2);
    while (type == '5' && name.size() > 1 && name.back() == '/') name.pop_back();
    // The archive's entry for its own top folder, "./", needs no unpacking and is dropped without
    // a log line.
    if (type == '5' && (name.empty() || name == ".")) continue;
    if (const char* why = member_refusal(name, type)) {
      BBX_SPRINTF("archive member %s refused: %s\n", name.c_str(), why);
      continue;
    }
    // Only accepted members count towards the limit.
    if (out->size() == TAR_MEMBERS_MAX) return -1;
    out->push_back({name, type == '5' ? '5' : '0', data_at, type == '5' ? 0 : len});
  }
  return 0;
}

namespace {

// Owns a descriptor and closes it on every return path. Copying is disabled because two owners
// would close the same number twice.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// pread leaves the file position alone, so listing and copying can share one descriptor. Short
// reads are continued; reaching the end early is a failure.
bool fd_read_at(void* ctx, void* buf, size_t len, uint64_t off) {
  const int fd = *static_cast<int*>(ctx);
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, static_cast<char*>(buf) + done, len - done, off_t(off + done));
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Opens (creating when asked) the folder of a member's path below root, one component at a
// time without following links. Returns the folder's descriptor and the last component.
int open_parent(int root, const std::string& name, std::string* leaf) {
  // Works on a duplicate because each step closes the folder it leaves, and the caller's root must
  // stay open for the next member.
  int dfd = dup(root);
  size_t start = 0;
  for (size_t slash; (slash = name.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string part = name.substr(start, slash - start);
    if (part.empty() || part == ".") continue;
    // The result is ignored because the folder often exists already; the openat below decides, and
    // fails if the name is a link or a file.
    mkdirat(dfd, part.c_str(), 0755);
    const int next = openat(dfd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dfd);
    if (next < 0) return -1;
    dfd = next;
  }
  *leaf = name.substr(start);
  return dfd;
}

bool copy_range(int in, uint64_t off, uint64_t len, int out) {
  std::vector<char> buf(64 * 1024);
  while (len) {
    const size_t n = size_t(std::min<uint64_t>(len, buf.size()));
    if (!fd_read_at(&in, buf.data(), n, off)) return false;
    for (size_t done = 0; done < n;) {
      ssize_t w = write(out, buf.data() + done, n - done);
      if (w <= 0) return false;
      done += size_t(w);
    }
    off += n;
    len -= n;
  }
  return true;
}

}  // namespace

int upd_tar_extract(const char* path, const char* dir) {
  Fd in(open(path, O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (in.fd < 0 || fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  std::vector<UpdTarMember> members;
  int fd = in.fd;
  // The whole archive is listed before anything is written, so a damaged header near its end means
  // nothing is unpacked.
  if (upd_tar_list(fd_read_at, &fd, uint64_t(st.st_size), &members) != 0) return -1;
  Fd root(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) return -1;
  int written = 0;
  for (const UpdTarMember& m : members) {
    std::string leaf;
    Fd parent(open_parent(root.fd, m.name, &leaf));
    if (parent.fd < 0 || leaf.empty() || leaf == ".") continue;
    if (m.type == '5') {
      mkdirat(parent.fd, leaf.c_str(), 0755);
      continue;
    }
    // Clears an existing file or link of that name, since O_EXCL refuses to open one. If a name
    // occurs twice in the archive, the later member therefore replaces the earlier.
    unlinkat(parent.fd, leaf.c_str(), 0);
    Fd out(openat(parent.fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0644));
    // One failing member does not stop the others; the caller sees it only as a lower count, which
    // covers files and not folders.
    if (out.fd < 0 || !copy_range(in.fd, m.offset, m.size, out.fd)) {
      BBX_SPRINTF("cannot unpack %s\n", m.name.c_str());
      continue;
    }
    ++written;
  }
  return written;
}

