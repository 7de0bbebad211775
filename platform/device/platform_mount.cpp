// The mount seam: mount(2) and statfs(2), with the FUSE host standing in for a kernel module
// this machine's kernel does not have.
#include "device/platform_mount.h"

#include <fcntl.h>
#include <spawn.h>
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

// The host started in a session of its own (it outlives the caller and leaves its process
// group), holding only the descriptor that carries its verdict. posix_spawn, not fork and
// exec: the caller has threads, and a program that cannot be run (the build relinking it, say)
// is reported as such instead of as a child that ended at once. 0, or an errno.
int host_spawn(std::vector<std::string> args, int verdict_fd, pid_t* pid) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc) return rc;
  rc = posix_spawnattr_init(&attr);
  if (rc) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  // A dup2 onto itself clears close-on-exec in the child only.
  rc = posix_spawn_file_actions_adddup2(&actions, verdict_fd, verdict_fd);
  if (!rc) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  if (!rc) rc = posix_spawn(pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// How a host that gave no verdict ended, for the log.
std::string host_end_text(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  return "wait status " + std::to_string(status);
}

// Starts the host and waits for its verdict on the mount: 0, or -1 with errno. A host that
// cannot be started or ends without a verdict is ENODEV, as for a type the kernel lacks; the
// cause goes to stderr, since nothing else would tell it from a refusal of the card.
int host_mount(const char* source, const char* target, const char* type, unsigned long flags, const void* data) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> args = {host_program(), "-t", type};
  if (data && *static_cast<const char*>(data)) args.insert(args.end(), {"-o", static_cast<const char*>(data)});
  if (flags & MS_RDONLY) args.push_back("-r");
  args.insert(args.end(), {"--ready-fd", std::to_string(pipefd[1]), source, target});
  pid_t pid = -1;
  const int spawned = host_spawn(args, pipefd[1], &pid);
  close(pipefd[1]);
  if (spawned) {
    close(pipefd[0]);
    std::fprintf(stderr, "platform_mount: cannot start the FUSE host %s for %s: %s\n", args[0].c_str(), source,
                 std::strerror(spawned));
    errno = ENODEV;
    return -1;
  }
  int verdict = -EIO;
  ssize_t n;
  while ((n = read(pipefd[0], &verdict, sizeof verdict)) < 0 && errno == EINTR) {
  }
  close(pipefd[0]);
  if (n != sizeof verdict) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::fprintf(stderr, "platform_mount: the FUSE host %s ended without a verdict on %s (%s)\n", args[0].c_str(),
                 source, host_end_text(status).c_str());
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
