// The mount seam: mount(2) and statfs(2), with the FUSE host standing in for a kernel module
// this machine's kernel does not have.
#include "device/platform_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dashcam/trfs_ioctl.h"

namespace {

constexpr long FUSE_MAGIC = 0x65735546;

bool served_type(const char* type) {
  return type && (std::strcmp(type, "trfs") == 0 || std::strcmp(type, "trfs2") == 0);
}

const char* host_program() {
  const char* env = std::getenv("TRFS_FUSE_HOST");
  return env && *env ? env : DASHCAM_TRFS_FUSE_HOST;
}

// Starts the host and waits for its verdict on the mount: 0, or -1 with errno.
int host_mount(const char* source, const char* target, const char* type, unsigned long flags, const void* data) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> args = {host_program(), "-t", type};
  if (data && *static_cast<const char*>(data)) args.insert(args.end(), {"-o", static_cast<const char*>(data)});
  if (flags & MS_RDONLY) args.push_back("-r");
  args.insert(args.end(), {"--ready-fd", std::to_string(pipefd[1]), source, target});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    const int e = errno;
    close(pipefd[0]);
    close(pipefd[1]);
    errno = e;
    return -1;
  }
  if (pid == 0) {
    // The host outlives this call: it leaves the caller's process group and keeps only the
    // descriptor that carries its verdict.
    setsid();
    fcntl(pipefd[1], F_SETFD, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipefd[1]);
  int verdict = -EIO;
  ssize_t n;
  while ((n = read(pipefd[0], &verdict, sizeof verdict)) < 0 && errno == EINTR) {
  }
  close(pipefd[0]);
  if (n != sizeof verdict) {
    // The host ended without a verdict (it could not start): reap it.
    waitpid(pid, nullptr, 0);
    verdict = -ENODEV;
  }
  if (verdict != 0) {
    errno = -verdict;
    return -1;
  }
  return 0;
}

// The file-system type of the mount that holds path, from "/proc/mounts" (the longest mount
// directory that is a prefix of it), or "".
std::string mount_type_of(const char* path) {
  FILE* f = std::fopen("/proc/mounts", "re");
  if (!f) return "";
  char dev[256], dir[256], type[64];
  std::string best_dir, best_type;
  const std::string p = path;
  while (std::fscanf(f, "%255s %255s %63s %*[^\n]", dev, dir, type) == 3) {
    const std::string d = dir;
    const bool holds = p == d || d == "/" || (p.compare(0, d.size(), d) == 0 && p.size() > d.size() && p[d.size()] == '/');
    if (holds && d.size() >= best_dir.size()) best_dir = d, best_type = type;
  }
  std::fclose(f);
  return best_type;
}

}  // namespace

int platform_mount(const char* source, const char* target, const char* type, unsigned long flags,
                   const void* data) {
  if (mount(source, target, type, flags, data) == 0) return 0;
  if (errno != ENODEV || !served_type(type)) return -1;
  return host_mount(source, target, type, flags, data);
}

int platform_statfs(const char* path, struct statfs* buf) {
  if (statfs(path, buf) != 0) return -1;
  if (buf->f_type != FUSE_MAGIC) return 0;
  const std::string type = mount_type_of(path);
  const size_t dot = type.find('.');
  const std::string sub = dot == std::string::npos ? "" : type.substr(dot + 1);
  if (sub == "trfs") buf->f_type = trfs_ioctl::kSuperMagicV1;
  if (sub == "trfs2") buf->f_type = trfs_ioctl::kSuperMagicV2;
  return 0;
}

FILE* platform_mount_table() {
  FILE* in = std::fopen("/proc/mounts", "re");
  if (!in) return nullptr;
  FILE* out = std::tmpfile();
  if (!out) {
    const int e = errno;
    std::fclose(in);
    errno = e;
    return nullptr;
  }
  char line[4096];
  while (std::fgets(line, sizeof line, in)) {
    char dev[1024], dir[1024], type[128], opts[2048];
    if (std::sscanf(line, "%1023s %1023s %127s %2047s", dev, dir, type, opts) == 4) {
      const std::string t = type;
      const size_t dot = t.find('.');
      const std::string base = dot == std::string::npos ? t : t.substr(0, dot);
      const std::string sub = dot == std::string::npos ? "" : t.substr(dot + 1);
      if ((base == "fuse" || base == "fuseblk") && served_type(sub.c_str())) {
        const std::string o = opts;
        const std::string rw = o.compare(0, 2, "ro") == 0 && (o.size() == 2 || o[2] == ',') ? "ro" : "rw";
        std::fprintf(out, "%s %s %s %s,relatime 0 0\n", dev, dir, sub.c_str(), rw.c_str());
        continue;
      }
    }
    std::fputs(line, out);
  }
  std::fclose(in);
  std::rewind(out);
  return out;
}
