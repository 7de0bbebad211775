// The device under a served volume, with consecutive writes merged into one transfer as the
// block layer's request queue merges them: the stand-in writes a page at a time, and a system
// call per 4 KiB costs more than the copy. Writes reach the device in the order they were made;
// only the run being gathered waits, and it goes out before any other write, any read that
// overlaps it, and every flush (the file system's barrier), as a disk's write cache would.
#include <cstring>
#include <memory>
#include <vector>

#include "fuse_host_internal.h"
#include "kstub/blkdev.h"

namespace fuse_host {
namespace {

constexpr u32 RUN_SECTORS = (1u << 20) / kstub::kSectorSize;

class merging_store final : public kstub::BlockStore {
 public:
  explicit merging_store(std::unique_ptr<kstub::BlockStore> inner) : inner_(std::move(inner)) {
    run_.resize(size_t{RUN_SECTORS} * kstub::kSectorSize);
  }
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
    if (count_ && (sector != first_ + count_ || count_ + count > RUN_SECTORS)) {
      const int rc = send();
      if (rc) return rc;
    }
    if (count >= RUN_SECTORS) return inner_->write(sector, buf, count);
    if (count_ == 0) first_ = sector;
    std::memcpy(run_.data() + size_t{count_} * kstub::kSectorSize, buf, size_t{count} * kstub::kSectorSize);
    count_ += count;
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
    const int rc = inner_->write(first_, run_.data(), count_);
    count_ = 0;
    return rc;
  }
  std::unique_ptr<kstub::BlockStore> inner_;
  std::vector<char> run_;
  u64 first_ = 0;
  u32 count_ = 0;
};

}  // namespace

std::unique_ptr<kstub::BlockStore> merging_store_over(std::unique_ptr<kstub::BlockStore> inner) {
  return std::make_unique<merging_store>(std::move(inner));
}

}  // namespace fuse_host
