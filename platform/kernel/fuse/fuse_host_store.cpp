// The device under a served volume. Consecutive writes are merged into one transfer as the
// block layer's request queue merges them: the stand-in writes a page at a time, and a system
// call per 4 KiB costs more than the copy. Writes reach the device in the order they were made;
// only the run being gathered waits, and it goes out before any other write, any read that
// overlaps it, and every flush (the file system's barrier), as a disk's write cache would.
//
// The device is written with O_DIRECT from aligned buffers where it takes it: the stand-in's
// buffer cache is the volume's only cache, as the module's is on the device, so the kernel's
// page cache of the device would be a second copy of every byte (and the most expensive one).
// A transfer the device refuses that way (EINVAL: a file system without direct I/O, a sector
// size above 512) goes through the ordinary descriptor; the kernel keeps the two coherent, and
// a flush (fdatasync of the one file behind both) covers both.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuse_host_internal.h"
#include "kstub/blkdev.h"

namespace fuse_host {
namespace {

constexpr u32 RUN_SECTORS = (1u << 20) / kstub::kSectorSize;
constexpr size_t RUN_BYTES = size_t{RUN_SECTORS} * kstub::kSectorSize;
constexpr size_t ALIGN = 4096;

struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};
using aligned_buf = std::unique_ptr<char, free_deleter>;

aligned_buf aligned_alloc_run() {
  void *p = nullptr;
  if (posix_memalign(&p, ALIGN, RUN_BYTES) != 0) return nullptr;
  return aligned_buf(static_cast<char *>(p));
}

bool aligned(const void *p) { return (reinterpret_cast<uintptr_t>(p) & (ALIGN - 1)) == 0; }

// Direct transfers on one descriptor, what it refuses through the ordinary store.
class direct_store final : public kstub::BlockStore {
 public:
  direct_store(int fd, std::unique_ptr<kstub::BlockStore> plain, aligned_buf bounce)
      : fd_(fd), plain_(std::move(plain)), bounce_(std::move(bounce)) {}
  ~direct_store() override { ::close(fd_); }
  u64 size_bytes() const override { return plain_->size_bytes(); }
  int read(u64 sector, void *buf, u32 count) override {
    char *out = static_cast<char *>(buf);
    while (count > 0) {
      const u32 n = std::min(count, RUN_SECTORS);
      const size_t len = size_t{n} * kstub::kSectorSize;
      const bool direct_into = aligned(out);
      const int rc = transfer(sector, direct_into ? out : bounce_.get(), n, false);
      if (rc) return rc;
      if (!direct_into) std::memcpy(out, bounce_.get(), len);
      out += len;
      sector += n;
      count -= n;
    }
    return 0;
  }
  int readv(u64 sector, const struct iovec *iov, int iovcnt) override {
    if (!direct_) return plain_->readv(sector, iov, iovcnt);
    // Gathered in the bounce buffer a run at a time, then spread.
    int k = 0;
    size_t in_k = 0;
    while (k < iovcnt) {
      size_t len = 0;
      int last = k;
      size_t last_off = in_k;
      while (last < iovcnt && len < RUN_BYTES) {
        const size_t take = std::min(iov[last].iov_len - last_off, RUN_BYTES - len);
        len += take;
        last_off += take;
        if (last_off == iov[last].iov_len) {
          last++;
          last_off = 0;
        }
      }
      const u32 n = static_cast<u32>(len / kstub::kSectorSize);
      const int rc = transfer(sector, bounce_.get(), n, false);
      if (rc) return rc;
      size_t at = 0;
      while (at < len) {
        const size_t take = std::min(iov[k].iov_len - in_k, len - at);
        std::memcpy(static_cast<char *>(iov[k].iov_base) + in_k, bounce_.get() + at, take);
        at += take;
        in_k += take;
        if (in_k == iov[k].iov_len) {
          k++;
          in_k = 0;
        }
      }
      sector += n;
    }
    return 0;
  }
  // buf must be aligned (the merging store's run is).
  int write(u64 sector, const void *buf, u32 count) override {
    return transfer(sector, const_cast<char *>(static_cast<const char *>(buf)), count, true);
  }
  int flush() override { return plain_->flush(); }

 private:
  int transfer(u64 sector, char *buf, u32 count, bool out) {
    if (!direct_ || !aligned(buf)) return out ? plain_->write(sector, buf, count) : plain_->read(sector, buf, count);
    u64 off = sector * kstub::kSectorSize;
    size_t len = size_t{count} * kstub::kSectorSize;
    if (off + len > size_bytes()) return -EIO;
    while (len > 0) {
      const ssize_t n = out ? ::pwrite(fd_, buf, len, static_cast<off_t>(off))
                            : ::pread(fd_, buf, len, static_cast<off_t>(off));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EINVAL) {
        // Not for direct I/O after all: this and every later transfer the ordinary way.
        direct_ = false;
        const u32 rest = static_cast<u32>(len / kstub::kSectorSize);
        return out ? plain_->write(off / kstub::kSectorSize, buf, rest) : plain_->read(off / kstub::kSectorSize, buf, rest);
      }
      if (n <= 0 || (n & (kstub::kSectorSize - 1)) != 0) return -EIO;
      buf += n;
      off += static_cast<u64>(n);
      len -= static_cast<size_t>(n);
    }
    return 0;
  }
  int fd_;
  bool direct_ = true;
  std::unique_ptr<kstub::BlockStore> plain_;
  aligned_buf bounce_;
};

class merging_store final : public kstub::BlockStore {
 public:
  merging_store(std::unique_ptr<kstub::BlockStore> inner, aligned_buf run) : inner_(std::move(inner)), run_(std::move(run)) {}
  ~merging_store() override { (void)send(); }
  u64 size_bytes() const override { return inner_->size_bytes(); }
  int read(u64 sector, void *buf, u32 count) override {
    if (overlaps(sector, count) && send() != 0) return -EIO;
    return inner_->read(sector, buf, count);
  }
  int readv(u64 sector, const struct iovec *iov, int iovcnt) override {
    u64 bytes = 0;
    for (int k = 0; k < iovcnt; k++) bytes += iov[k].iov_len;
    if (overlaps(sector, static_cast<u32>(bytes / kstub::kSectorSize)) && send() != 0) return -EIO;
    return inner_->readv(sector, iov, iovcnt);
  }
  int write(u64 sector, const void *buf, u32 count) override {
    const char *in = static_cast<const char *>(buf);
    if (count_ && sector != first_ + count_) {
      const int rc = send();
      if (rc) return rc;
    }
    // A long aligned write goes out as it is; anything else through the run, a run at a time.
    if (count_ == 0 && count >= RUN_SECTORS && aligned(in)) return inner_->write(sector, in, count);
    while (count > 0) {
      if (count_ == 0) first_ = sector;
      const u32 n = std::min(count, RUN_SECTORS - count_);
      std::memcpy(run_.get() + size_t{count_} * kstub::kSectorSize, in, size_t{n} * kstub::kSectorSize);
      count_ += n;
      in += size_t{n} * kstub::kSectorSize;
      sector += n;
      count -= n;
      if (count_ == RUN_SECTORS) {
        const int rc = send();
        if (rc) return rc;
      }
    }
    return 0;
  }
  int writev(u64 sector, const struct iovec *iov, int iovcnt) override {
    for (int k = 0; k < iovcnt; k++) {
      const u32 n = static_cast<u32>(iov[k].iov_len / kstub::kSectorSize);
      const int rc = write(sector, iov[k].iov_base, n);
      if (rc) return rc;
      sector += n;
    }
    return 0;
  }
  int flush() override {
    const int rc = send();
    return rc ? rc : inner_->flush();
  }

 private:
  bool overlaps(u64 sector, u32 count) const { return count_ && sector < first_ + count_ && first_ < sector + count; }
  int send() {
    if (count_ == 0) return 0;
    const int rc = inner_->write(first_, run_.get(), count_);
    count_ = 0;
    return rc;
  }
  std::unique_ptr<kstub::BlockStore> inner_;
  aligned_buf run_;
  u64 first_ = 0;
  u32 count_ = 0;
};

}  // namespace

std::unique_ptr<kstub::BlockStore> device_store_open(const std::string &path, bool writable, int *err) {
  auto plain = kstub::open_file_store(path, writable, err);
  if (!plain) return nullptr;
  aligned_buf run = aligned_alloc_run();
  aligned_buf bounce = aligned_alloc_run();
  if (!run || !bounce) {
    *err = -ENOMEM;
    return nullptr;
  }
  std::unique_ptr<kstub::BlockStore> inner;
  const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_DIRECT | O_CLOEXEC);
  if (fd >= 0)
    inner = std::make_unique<direct_store>(fd, std::move(plain), std::move(bounce));
  else
    inner = std::move(plain);  // no direct I/O here (EINVAL): the ordinary descriptor alone
  return std::make_unique<merging_store>(std::move(inner), std::move(run));
}

}  // namespace fuse_host
