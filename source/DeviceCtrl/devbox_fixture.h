// Test fixture helpers for tests that run inside a device box: a private tmpfs over a
// device folder, and a FIFO recorder that collects the lines written to a device file.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Mounts a fresh tmpfs over dir (only ever inside the box's own mount namespace).
inline bool devbox_tmpfs(const char* dir) {
  mkdir(dir, 0755);
  return mount("tmpfs", dir, "tmpfs", 0, "mode=0755") == 0;
}

// Collects the lines written into a FIFO at path; the FIFO is opened read-write so the
// recorder never sees end-of-file between writers.
class FifoRecorder {
 public:
  explicit FifoRecorder(const std::string& path) : path_(path) {
    unlink(path.c_str());
    mkfifo(path.c_str(), 0666);
    fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    reader_ = std::thread([this] { run(); });
  }
  ~FifoRecorder() {
    stop_ = true;
    reader_.join();
    close(fd_);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }
  bool ok() const { return fd_ >= 0; }

 private:
  void run() {
    std::string partial;
    char buf[256];
    while (!stop_) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
    }
  }
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> lines_;
  std::thread reader_;
};
