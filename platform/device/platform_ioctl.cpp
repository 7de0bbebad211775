// The character-device ioctl seam.
#include "device/platform_ioctl.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Closes the descriptor on every return path. Copying is deleted because two owners would close it
// twice.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Best effort: if the log cannot be opened, the line is dropped and the request goes on.
void sim_log_write(const char* path, unsigned long request, const void* arg, size_t size) {
  std::string log = std::string(path) + ".log";
  FILE* f = std::fopen(log.c_str(), "a");
  if (!f) return;
  std::fprintf(f, "%08lx ", request);
  const auto* p = static_cast<const unsigned char*>(arg);
  for (size_t i = 0; i < size; ++i) std::fprintf(f, "%02x", p[i]);
  std::fprintf(f, "\n");
  std::fclose(f);
}

int sim_answer(const char* path, unsigned long request, void* arg, size_t size) {
  char name[32];
  std::snprintf(name, sizeof name, ".%08lx", request);
  Fd f(open((std::string(path) + name).c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) {
    errno = ENOTTY;
    return -1;
  }
  // Cleared first, so an answer file shorter than the argument leaves the remaining bytes zero.
  std::memset(arg, 0, size);
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(f.fd, static_cast<char*>(arg) + got, size - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int platform_chrdev_ioctl(const char* path, unsigned long request, void* arg) {
  Fd dev(open(path, O_RDWR | O_CLOEXEC));
  if (dev.fd < 0) return PLATFORM_IOCTL_NODEV;
  struct stat st;
  if (fstat(dev.fd, &st) == 0 && S_ISCHR(st.st_mode)) return ioctl(dev.fd, request, arg);

  // Size and direction come from the request number itself. A request with neither direction bit
  // succeeds without touching arg.
  const size_t size = _IOC_SIZE(request);
  const unsigned dir = _IOC_DIR(request);
  // Logged before answering, because the answer overwrites arg and the caller's bytes would be
  // lost.
  if (dir & _IOC_WRITE) sim_log_write(path, request, arg, size);
  if (dir & _IOC_READ) {
    int rc = sim_answer(path, request, arg, size);
    // A read-write request without a prepared answer is taken as done, as a driver that
    // only acts on the request would.
    if (rc < 0 && (dir & _IOC_WRITE)) return 0;
    return rc;
  }
  return 0;
}

int platform_nand_burn(const char* path, unsigned long request, const void* data, uint32_t len) {
  Fd dev(open(path, O_RDWR | O_CLOEXEC));
  if (dev.fd < 0) return PLATFORM_IOCTL_NODEV;
  struct stat st;
  if (fstat(dev.fd, &st) == 0 && S_ISCHR(st.st_mode)) {
    const auto addr = reinterpret_cast<uintptr_t>(data);
    // The record has only 32 bits for the address; a higher one would be cut and point the driver
    // at other memory.
    if (addr > UINT32_MAX) {
      errno = EOVERFLOW;
      return -1;
    }
    NandBurnRecord rec{uint32_t(addr), len};
    return ioctl(dev.fd, request, &rec);
  }
  char name[32];
  // Request 0x767F gives the suffix ".0000767f".
  std::snprintf(name, sizeof name, ".%08lx", request);
  Fd area(open((std::string(path) + name).c_str(),
               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (area.fd < 0) return -1;
  size_t done = 0;
  // A write may take only part of the data, so it continues from done. A zero return sets no
  // errno, hence EIO, and it also keeps the loop from spinning.
  while (done < len) {
    ssize_t n = write(area.fd, static_cast<const char*>(data) + done, len - done);
    if (n == 0) errno = EIO;
    if (n <= 0) return -1;
    done += size_t(n);
  }
  // Success is reported only once the data has been synced.
  return fdatasync(area.fd) == 0 ? 0 : -1;
}
