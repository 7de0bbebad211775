// File helpers of the speed-camera unit: an owned descriptor and whole reads and writes.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

class SpdcamFd {
 public:
  explicit SpdcamFd(int fd) : fd_(fd) {}
  SpdcamFd(const SpdcamFd&) = delete;
  SpdcamFd& operator=(const SpdcamFd&) = delete;
  ~SpdcamFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Reads until len bytes, end of file or an error: the bytes read, or -1 on an error.
inline ssize_t spdcam_read_full(int fd, void* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = read(fd, static_cast<uint8_t*>(buf) + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += size_t(n);
  }
  return ssize_t(done);
}

// Writes all len bytes: len, or -1 on an error.
inline ssize_t spdcam_write_full(int fd, const void* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, static_cast<const uint8_t*>(buf) + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += size_t(n);
  }
  return ssize_t(done);
}
