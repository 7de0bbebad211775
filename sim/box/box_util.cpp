// Small file and mount helpers of the box launcher. Every failure is fatal: a half-built
// box would let a test touch the host.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "box.h"

// Groundwork for building a box: folders, files, mounts, and the copy that takes results out.
// Helpers that create or mount something end the process through box_die with status 125, so their
// callers need no error checks. The reading, parsing and copying helpers carry on instead, giving
// an empty string or 0, or skipping the entry. box_die saves errno before printing, since stdio
// calls may change it.
void box_die(const char* fmt, ...) {
  int err = errno;
  va_list ap;
  va_start(ap, fmt);
  std::fputs("box: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, ": %s\n", std::strerror(err));
  _exit(125);
}

void box_mkdirs(const std::string& path, unsigned mode) {
  // Starting at 1 keeps a leading slash from yielding an empty part: "/a/b" makes "/a" at pos 2,
  // then "/a/b" at pos 4.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) box_die("mkdir %s", part.c_str());
  }
}

void box_file_write(const std::string& path, const std::string& content, unsigned mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) box_die("create %s", path.c_str());
  if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    box_die("write %s", path.c_str());
  close(fd);
}

std::string box_file_read(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  // A missing file and an empty one both give "".
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

void box_mount(const char* src, const std::string& dst, const char* type, unsigned long flags,
               const char* data) {
  if (mount(src, dst.c_str(), type, flags, data) != 0)
    box_die("mount %s on %s", type ? type : (src ? src : "-"), dst.c_str());
}

void box_bind(const std::string& src, const std::string& dst, bool read_only) {
  box_mount(src.c_str(), dst, nullptr, MS_BIND | MS_REC);
  // The kernel ignores MS_RDONLY while a bind is being created, so read-only takes a second call
  // that remounts it.
  if (read_only)
    box_mount(nullptr, dst, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY);
}

bool box_exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

bool box_is_dir(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

uint64_t box_size_parse(const std::string& text) {
  char* end = nullptr;
  // strtoull reports overflow only through errno, so an older value must be cleared first.
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str()) return 0;
  std::string suffix(end);
  // "64M" gives 64 << 20 = 67108864. An unknown suffix gives 0, just as "0" itself does.
  if (suffix == "K" || suffix == "k") v <<= 10;
  else if (suffix == "M") v <<= 20;
  else if (suffix == "G") v <<= 30;
  else if (!suffix.empty()) return 0;
  return v;
}

// Copies the regular files and folders under src into dst_dir_fd (used for --keep, whose
// folder is opened before the box hides the host paths).
void box_tree_copy(int dst_dir_fd, const std::string& src) {
  DIR* d = opendir(src.c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = src + "/" + name;
    struct stat st;
    // Because links are not followed, a symlink is neither folder nor regular file here and is
    // left out.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // The folder may already be there; the openat below decides whether the copy can go on.
      mkdirat(dst_dir_fd, name.c_str(), 0755);
      int sub = openat(dst_dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub < 0) continue;
      box_tree_copy(sub, path);
      close(sub);
    } else if (S_ISREG(st.st_mode)) {
      std::string data = box_file_read(path);
      int fd = openat(dst_dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      if (write(fd, data.data(), data.size()) < 0) std::perror("box: keep");
      close(fd);
    }
  }
  closedir(d);
}
