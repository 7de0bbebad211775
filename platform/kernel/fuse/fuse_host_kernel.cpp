// The running kernel's mounts, as the host leaves them behind or takes them away, and the
// descriptors its processes hold on the volume.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fuse_host_internal.h"

namespace fuse_host {
namespace {

// "mnt_id:", "ino:" and the access mode of "flags:" of a descriptor's fdinfo.
bool fdinfo_of(int fdinfo_dir, const char *fd, uint64_t *mnt, uint64_t *ino, int *accmode) {
  const int f = openat(fdinfo_dir, fd, O_RDONLY | O_CLOEXEC);
  if (f < 0) return false;
  char text[512];
  const ssize_t n = read(f, text, sizeof text - 1);
  close(f);
  if (n <= 0) return false;
  text[n] = 0;
  int found = 0;
  for (const char *line = text; line; line = std::strchr(line, '\n')) {
    if (*line == '\n') line++;
    unsigned long long v;
    if (std::sscanf(line, "mnt_id: %llu", &v) == 1) {
      *mnt = v;
      found++;
    } else if (std::sscanf(line, "ino: %llu", &v) == 1) {
      *ino = v;
      found++;
    } else if (std::sscanf(line, "flags: %llo", &v) == 1) {
      *accmode = static_cast<int>(v) & O_ACCMODE;
      found++;
    }
  }
  return found == 3;
}

// A descriptor on the mount is told by its link (a path under the mount point) first, which
// is cheap, and only then by its fdinfo.
}  // namespace

uint64_t kernel_mount_id(const std::string &dir) {
  FILE *f = std::fopen("/proc/self/mountinfo", "re");
  if (!f) return 0;
  char line[4096];
  uint64_t found = 0;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long mid = 0;
    char at[PATH_MAX];
    // The last line of the folder is the mount on top.
    if (std::sscanf(line, "%llu %*u %*u:%*u %*s %4095s", &mid, at) == 2 && dir == at) found = mid;
  }
  std::fclose(f);
  return found;
}

namespace {

size_t count_descriptors(const std::string &prefix, uint64_t mine, uint64_t st_ino, int accmode, size_t enough) {
  size_t count = 0;
  DIR *proc = opendir("/proc");
  if (!proc) return enough;  // cannot tell: the file stays open
  std::vector<char> link(prefix.size() + 1);
  while (count < enough) {
    const dirent *p = readdir(proc);
    if (!p) break;
    if (p->d_name[0] < '1' || p->d_name[0] > '9') continue;
    char dir[sizeof p->d_name + 16];
    std::snprintf(dir, sizeof dir, "/proc/%s/fd", p->d_name);
    const int fds = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) continue;  // gone, or a kernel thread's
    DIR *list = fdopendir(fds);
    if (!list) {
      close(fds);
      continue;
    }
    int info = -1;
    while (count < enough) {
      const dirent *e = readdir(list);
      if (!e) break;
      if (e->d_name[0] == '.') continue;
      const ssize_t n = readlinkat(fds, e->d_name, link.data(), link.size());
      if (n != static_cast<ssize_t>(link.size()) || prefix.compare(0, prefix.size(), link.data(), prefix.size()) != 0)
        continue;
      if (info < 0) {
        std::snprintf(dir, sizeof dir, "/proc/%s/fdinfo", p->d_name);
        info = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (info < 0) break;
      }
      uint64_t mnt = 0, ino = 0;
      int mode = -1;
      if (fdinfo_of(info, e->d_name, &mnt, &ino, &mode) && ino == st_ino && mode == accmode && (mine == 0 || mnt == mine))
        count++;
    }
    if (info >= 0) close(info);
    closedir(list);
  }
  closedir(proc);
  return count;
}

// What one look through /proc found, shared with the thread that looks.
struct descriptor_count {
  std::mutex lock;
  std::condition_variable done_cv;
  bool done = false;
  size_t count = 0;
};

// Time a look may take. A process in the middle of an execve holds the lock that reading its
// descriptors' links takes, and its exec may itself wait for a FLUSH of this host (its
// close-on-exec descriptors of the volume) that waits for this look: past the bound the file
// is taken to have a descriptor left, and RELEASE ends it.
constexpr auto kCountBound = std::chrono::seconds(2);

}  // namespace

size_t descriptors_of(uint64_t st_ino, int accmode, size_t enough) {
  auto shared = std::make_shared<descriptor_count>();
  try {
    std::thread([shared, prefix = g_host.opt.mountpoint + "/", mine = g_host.mount_id, st_ino, accmode, enough] {
      const size_t n = count_descriptors(prefix, mine, st_ino, accmode, enough);
      std::lock_guard<std::mutex> hold(shared->lock);
      shared->count = n;
      shared->done = true;
      shared->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error &) {
    return enough;  // no thread to look with: the file stays open
  }
  std::unique_lock<std::mutex> hold(shared->lock);
  if (!shared->done_cv.wait_for(hold, kCountBound, [&] { return shared->done; })) return enough;
  return shared->count;
}


void detach_dead_mount(const std::string &dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOTCONN) (void)::umount2(dir.c_str(), MNT_DETACH);
}

int kernel_umount(const std::string &dir, bool lazy) {
  return ::umount2(dir.c_str(), lazy ? MNT_DETACH : 0) == 0 ? 0 : -errno;
}

}  // namespace fuse_host
