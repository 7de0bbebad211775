// Helpers the recording file-system benchmarks share: the card image as a block device that
// counts what is read from it, the independent builder's card with its geometry, and timing.
#pragma once

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "trfs2_core.h"

namespace trfs_bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline bool sh(const std::string &cmd) { return std::system(cmd.c_str()) == 0; }

// The card image as a read-only block device that counts the bytes read from it.
class CountingFile final : public kstub::BlockStore {
 public:
  explicit CountingFile(const std::string &path) : fd_(open(path.c_str(), O_RDONLY)) {
    size_ = static_cast<u64>(lseek(fd_, 0, SEEK_END));
  }
  ~CountingFile() override { close(fd_); }
  CountingFile(const CountingFile &) = delete;
  CountingFile &operator=(const CountingFile &) = delete;
  u64 size_bytes() const override { return size_; }
  int read(u64 sector, void *buf, u32 count) override {
    const ssize_t n = pread(fd_, buf, u64{count} * 512, static_cast<off_t>(sector * 512));
    bytes_read += n > 0 ? static_cast<u64>(n) : 0;
    return n == static_cast<ssize_t>(u64{count} * 512) ? 0 : -5;
  }
  int readv(u64 sector, const struct iovec *iov, int iovcnt) override {
    u64 want = 0;
    for (int k = 0; k < iovcnt; k++) want += iov[k].iov_len;
    const ssize_t n = preadv(fd_, iov, iovcnt, static_cast<off_t>(sector * 512));
    bytes_read += n > 0 ? static_cast<u64>(n) : 0;
    return n == static_cast<ssize_t>(want) ? 0 : -5;
  }
  int write(u64, const void *, u32) override { return -5; }
  int flush() override { return 0; }
  u64 bytes_read = 0;

 private:
  int fd_;
  u64 size_ = 0;
};

// Builds a card with the independent builder (`trfs_image.py build` and its options) and
// answers the geometry lines it prints ("key=value"); empty when the build failed.
inline std::map<std::string, std::string> build_card(const std::string &image_tool, const std::string &args) {
  const std::string cmd = "/usr/bin/python3 " + image_tool + " build " + args;
  std::map<std::string, std::string> geo;
  FILE *p = popen(cmd.c_str(), "r");
  char line[256];
  while (p && fgets(line, sizeof line, p)) {
    std::string l(line);
    const auto eq = l.find('=');
    if (eq != std::string::npos) geo[l.substr(0, eq)] = l.substr(eq + 1, l.size() - eq - 2);
  }
  if (p && pclose(p) != 0) geo.clear();
  return geo;
}

}  // namespace trfs_bench
