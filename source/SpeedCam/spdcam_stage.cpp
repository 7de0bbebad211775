// Staging of the installed speed-camera databases into "/tmp" at thread start.
//
// The archive comes from the card (through the installer), so its member names are outside
// input: it is unpacked here, in-process, into a folder only root can enter, and only regular
// files named like "speedcam_US.bin" are accepted. No name from the archive reaches a shell,
// and a member that would land anywhere else (absolute path, "..", a folder, a link) refuses
// the whole archive before anything is written.
#include "SpeedCam/spdcam_stage.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SpeedCam/spdcam.h"
#include "SpeedCam/spdcam_io.h"
#include "dashcam/log.h"

// Rebuilt by each getSpeedCamFileList() call. A scan that fails leaves it naming the new folder
// with no files.
SpeedCamFileList stCamDBFileList;

namespace {

constexpr size_t TAR_BLOCK = 512;

// An octal numeric field (NUL or blank terminated); false when it holds anything else.
bool tar_octal(const uint8_t* field, size_t len, uint64_t* value) {
  uint64_t v = 0;
  size_t i = 0;
  while (i < len && field[i] == ' ') ++i;
  size_t digits = 0;
  for (; i < len && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    // Tested before the shift by 3, so no digit can push bits out of the 64. A value of 2^60 or
    // more is refused as soon as another digit follows.
    if (v >> 60) return false;
    v = v << 3 | uint64_t(field[i] - '0');
  }
  for (; i < len; ++i)
    if (field[i] != ' ' && field[i] != '\0') return false;
  *value = v;
  // A field of blanks or NULs alone is refused rather than read as zero.
  return digits > 0;
}

bool tar_checksum_ok(const uint8_t* h) {
  uint64_t stored;
  if (!tar_octal(h + 148, 8, &stored)) return false;
  uint64_t sum = 0;
  // The sum was taken with the checksum field itself counted as eight blanks, so bytes 148 to 155
  // each add 32 here whatever they hold.
  for (size_t i = 0; i < TAR_BLOCK; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  return sum == stored;
}

// Stops at the first NUL or at len, because a name that fills its whole field has no terminator.
std::string tar_string(const uint8_t* field, size_t len) {
  return std::string(reinterpret_cast<const char*>(field),
                     strnlen(reinterpret_cast<const char*>(field), len));
}

// The "path" record of a pax extended header, or "" when it has none. False when malformed.
bool pax_path(std::span<const uint8_t> data, std::string* path) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t len = 0, i = pos;
    // The bound on len ends the loop before the multiplication can overflow. A digit is then left
    // where the blank belongs, and the record is refused.
    while (i < data.size() && data[i] >= '0' && data[i] <= '9' && len < data.size()) {
      len = len * 10 + size_t(data[i] - '0');
      ++i;
    }
    // A record's length counts its own digits, the blank and the newline: "24
    // path=speedcam_US.bin" plus its newline is 2 + 1 + 20 + 1 bytes. Requiring len above i - pos
    // + 1 keeps the text length computed below from going negative.
    if (i == pos || i >= data.size() || data[i] != ' ' || len <= i - pos + 1 ||
        len > data.size() - pos || data[pos + len - 1] != '\n')
      return false;
    std::string_view rec(reinterpret_cast<const char*>(&data[i + 1]), pos + len - 1 - (i + 1));
    // When several records give a path, the last one wins.
    if (size_t eq = rec.find('='); eq != std::string_view::npos && rec.substr(0, eq) == "path")
      *path = std::string(rec.substr(eq + 1));
    pos += len;
  }
  return true;
}

void stage_refuse(const std::string& name, const char* why) {
  BBX_PRINTF("archive member refused (%s): %.*s\n", why, int(std::min<size_t>(name.size(), 200)),
             name.c_str());
}

}  // namespace

bool spdcam_member_name_ok(std::string_view name) {
  constexpr std::string_view head = "speedcam_", tail = ".bin";
  // The length test comes first, so head and tail can't overlap and the id has at least one
  // character. "speedcam_US.bin" is 15 long, which leaves 15 - 9 - 4 = 2 for the id.
  if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail))
    return false;
  const std::string_view id = name.substr(head.size(), name.size() - head.size() - tail.size());
  // Neither '/' nor '.' is in the set, so an accepted name is always a single path component.
  return id.size() <= 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
         });
}

int spdcam_gunzip(std::span<const uint8_t> gz, std::vector<uint8_t>* out, size_t limit) {
  out->clear();
  z_stream s{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper and check its CRC and length at
  // the end.
  if (inflateInit2(&s, 16 + MAX_WBITS) != Z_OK) return -1;
  s.next_in = const_cast<Bytef*>(gz.data());
  s.avail_in = uInt(std::min<size_t>(gz.size(), UINT32_MAX));
  int rc = Z_OK;
  uint8_t buf[64 * 1024];
  while (rc == Z_OK) {
    s.next_out = buf;
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    const size_t n = sizeof buf - s.avail_out;
    // Checked before the chunk is appended, so the output never grows past the limit however far a
    // small input expands. Exactly limit bytes still pass.
    if (out->size() + n > limit) {
      rc = Z_MEM_ERROR;
      break;
    }
    out->insert(out->end(), buf, buf + n);
    if (rc == Z_BUF_ERROR && s.avail_in == 0) break;  // cut short
  }
  inflateEnd(&s);
  // Only a stream that reached its end counts. On failure, out may still hold the part already
  // unpacked.
  return rc == Z_STREAM_END ? 0 : -1;
}

// Records where each member's data lies without copying it. The whole list is refused at the first
// bad entry, and out may then hold the members before it, so callers must look at the result
// first.
int spdcam_tar_list(std::span<const uint8_t> tar, std::vector<SpdcamTarMember>* out) {
  out->clear();
  std::string long_name;
  bool have_long = false;
  for (size_t pos = 0; pos + TAR_BLOCK <= tar.size();) {
    const uint8_t* h = &tar[pos];
    if (std::all_of(h, h + TAR_BLOCK, [](uint8_t b) { return b == 0; })) return 0;  // end
    uint64_t size;
    if (!tar_checksum_ok(h) || !tar_octal(h + 124, 12, &size)) {
      BBX_PRINTF("archive header at %zu damaged\n", pos);
      return -1;
    }
    const size_t data_at = pos + TAR_BLOCK;
    // The loop condition guarantees data_at is within the archive, so the subtraction can't wrap;
    // adding size to data_at could.
    if (size > tar.size() - data_at) {
      BBX_PRINTF("archive member at %zu: %llu bytes, archive ends first\n", pos,
                 (unsigned long long)size);
      return -1;
    }
    const std::span<const uint8_t> data = tar.subspan(data_at, size_t(size));
    // Data is padded to whole blocks: 513 bytes advance pos by 1024, 512 by 512, and 0 by nothing.
    pos = data_at + (size_t(size) + TAR_BLOCK - 1) / TAR_BLOCK * TAR_BLOCK;
    const char type = char(h[156]);
    if (type == 'L') {  // GNU long name of the next member
      long_name = tar_string(data.data(), data.size());
      have_long = true;
      continue;
    }
    if (type == 'x') {  // pax header: only its path matters
      std::string path;
      if (!pax_path(data, &path)) return -1;
      if (!path.empty()) long_name = path, have_long = true;
      continue;
    }
    if (type == 'g') continue;  // global pax header
    std::string name = tar_string(h, 100);
    // A ustar header may split a long path, with the leading folders in the 155-byte prefix field.
    if (std::memcmp(h + 257, "ustar", 5) == 0 && h[345] != 0)
      name = tar_string(h + 345, 155) + "/" + name;
    // A long name replaces the header's name and is used up by this entry, even if the entry is
    // then skipped.
    if (have_long) name = long_name, have_long = false;
    if (name.starts_with("./")) name.erase(0, 2);
    // The archive's own root folder is harmless to skip; any other folder falls through to the
    // refusal below.
    if (type == '5' && (name.empty() || name == "." || name == "./")) continue;
    if (type != '0' && type != '\0' && type != '7') {
      stage_refuse(name, type == '1' || type == '2' ? "link" : "not a regular file");
      return -1;
    }
    // The name rule further down would refuse this and ".." as well; testing them first gives the
    // log the exact reason.
    if (name.starts_with("/")) {
      stage_refuse(name, "absolute path");
      return -1;
    }
    if (name.find("..") != std::string::npos) {
      stage_refuse(name, "\"..\"");
      return -1;
    }
    if (!spdcam_member_name_ok(name)) {
      stage_refuse(name, "not a speedcam_<id>.bin");
      return -1;
    }
    // Extraction unlinks a name before creating it, so a repeated member would replace the earlier
    // one.
    if (std::any_of(out->begin(), out->end(), [&](const auto& m) { return m.name == name; }) ||
        out->size() == SPDCAM_ARCHIVE_MEMBERS_MAX) {
      stage_refuse(name, "repeated or too many members");
      return -1;
    }
    out->push_back({name, data_at, size_t(size)});
  }
  return 0;
}

int spdcam_tar_extract(std::span<const uint8_t> tar, const std::vector<SpdcamTarMember>& members,
                       const char* dir) {
  // Without its trailing slash, so that O_NOFOLLOW refuses a link planted in its place.
  std::string folder = dir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  // Files are created relative to this descriptor, so swapping the folder's path later can't
  // redirect them.
  SpdcamFd dfd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dfd.get() < 0) {
    BBX_PRINTF("cannot use %s as the staging folder\n", dir);
    return -1;
  }
  for (const SpdcamTarMember& m : members) {
    if (m.offset > tar.size() || m.size > tar.size() - m.offset) return -1;
    // The result is ignored because the file is usually absent. If an old entry can't be removed,
    // O_EXCL makes the open below fail.
    unlinkat(dfd.get(), m.name.c_str(), 0);
    SpdcamFd fd(openat(dfd.get(), m.name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // close() is part of the test because a write error may surface only there.
    if (fd.get() < 0 || spdcam_write_full(fd.get(), &tar[m.offset], m.size) != ssize_t(m.size) ||
        close(fd.release()) != 0) {
      BBX_PRINTF("cannot write %s%s\n", dir, m.name.c_str());
      return -1;
    }
  }
  return 0;
}

namespace {

bool stage_file_read(const char* path, size_t max, std::vector<uint8_t>* out) {
  SpdcamFd fd(open(path, O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // The size is checked before the buffer is allocated; a file that then reads short also fails.
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || uint64_t(st.st_size) > max) return false;
  out->resize(size_t(st.st_size));
  return spdcam_read_full(fd.get(), out->data(), out->size()) == ssize_t(out->size());
}

}  // namespace

// Without an archive, the single database is copied and 0 is returned whatever cp did, with the
// file list untouched. With one, it is read, unpacked, listed in full, extracted and scanned, and
// any failing step gives -1.
int CopySpdcamFilesRomToRam() {
  if (access(SPDCAM_INSTALLED_ARCHIVE, F_OK) != 0) {
    char cmd[160];
    std::snprintf(cmd, sizeof cmd, "cp -a %s %s", SPDCAM_INSTALLED_BIN, SPDCAM_TMP_BIN);
    std::system(cmd);  // a missing source shows later as a missing "/tmp/speedcam.bin"
    return 0;
  }
  std::vector<uint8_t> gz, tar;
  if (!stage_file_read(SPDCAM_INSTALLED_ARCHIVE, SPDCAM_ARCHIVE_MAX, &gz) ||
      spdcam_gunzip(gz, &tar) != 0) {
    std::printf("<%s> speedcam.tar not exist\n", __func__);
    return -1;
  }
  std::vector<SpdcamTarMember> members;
  if (spdcam_tar_list(tar, &members) != 0 ||
      spdcam_tar_extract(tar, members, SPDCAM_STAGE_DIR) != 0)
    return -1;
  sync();
  // The -2 for an unsupported file is negative too, so one such file in the folder fails the
  // staging.
  if (getSpeedCamFileList(SPDCAM_STAGE_DIR) < 0) {
    std::printf("getSpeedCamFileList() is failed");
    return -1;
  }
  return 0;
}

int getSpeedCamFileList(const char* folder) {
  if (folder == nullptr) return -1;
  stCamDBFileList.folder = folder;
  stCamDBFileList.files.clear();
  const std::string pattern = std::string(folder) + "/*";
  glob_t g{};
  const int rc = glob(pattern.c_str(), GLOB_ERR, nullptr, &g);
  // No match just means an empty folder: the list stays empty and the result is 0.
  if (rc != 0 && rc != GLOB_NOMATCH) {
    std::printf("<%s> fail to scan folder:%s\n", __func__, folder);
    globfree(&g);
    return -1;
  }
  std::printf("<%s> scan folder result count:%d\n", __func__, int(g.gl_pathc));
  int result = 0;
  for (size_t i = 0; i < g.gl_pathc; ++i) {
    const std::string path = g.gl_pathv[i];
    stCamDBFileList.files.push_back(path);
    const size_t slash = path.rfind('/');
    // The search starts after the last slash, so "bin" in a folder name doesn't count. A file
    // without it is still listed, but turns the result into -2.
    if (path.find("bin", slash == std::string::npos ? 0 : slash + 1) == std::string::npos) {
      std::printf("<%s> unsupported db file:%s\n", __func__, path.c_str());
      result = -2;
    }
  }
  globfree(&g);
  return result;
}
