// Block devices and their buffer cache. Dirty buffers reach the store only when written out
// (sync_dirty_buffer, sync_blockdev, a block-size switch), as with the kernel's page cache;
// the store's own write cache is emptied only by blkdev_issue_flush.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "kstub/blkdev.h"
#include "kstub/buffer_head.h"
#include "kstub/fs.h"

namespace kstub {

class BufferCache {
 public:
  std::mutex lock;
  std::map<sector_t, buffer_head *> blocks;  // key: block number in the size in force
};

namespace {

// Clean, unreferenced buffers beyond this many are dropped to bound memory.
constexpr size_t kCacheSoftLimit = 32768;

class FileStore final : public BlockStore {
 public:
  FileStore(int fd, u64 size) : fd_(fd), size_(size) {}
  ~FileStore() override { ::close(fd_); }
  u64 size_bytes() const override { return size_; }
  int read(u64 sector, void *buf, u32 count) override {
    return transfer(sector, static_cast<char *>(buf), count, false);
  }
  int write(u64 sector, const void *buf, u32 count) override {
    return transfer(sector, const_cast<char *>(static_cast<const char *>(buf)), count, true);
  }
  int flush() override { return ::fdatasync(fd_) == 0 ? 0 : -EIO; }

 private:
  int transfer(u64 sector, char *buf, u32 count, bool out) {
    u64 off = sector * kSectorSize;
    size_t len = static_cast<size_t>(count) * kSectorSize;
    if (off + len > size_) return -EIO;
    while (len > 0) {
      ssize_t n = out ? ::pwrite(fd_, buf, len, off) : ::pread(fd_, buf, len, off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -EIO;
      buf += n;
      off += n;
      len -= n;
    }
    return 0;
  }
  int fd_;
  u64 size_;
};

void free_buffer(buffer_head *bh) {
  delete[] bh->b_data;
  delete bh;
}

// Writes one dirty buffer to its store; cache lock held.
int write_out_locked(buffer_head *bh) {
  if (!buffer_dirty(bh)) return 0;
  clear_buffer_dirty(bh);
  const u32 per_block = bh->b_size / kSectorSize;
  if (bh->b_bdev->bd_store->write(bh->b_blocknr * per_block, bh->b_data, per_block) != 0) {
    bh->b_state |= 1ul << BH_Write_EIO;
    clear_buffer_uptodate(bh);
    return -EIO;
  }
  bh->b_state &= ~(1ul << BH_Write_EIO);
  return 0;
}

void trim_locked(BufferCache *cache) {
  if (cache->blocks.size() <= kCacheSoftLimit) return;
  for (auto it = cache->blocks.begin(); it != cache->blocks.end();) {
    buffer_head *bh = it->second;
    if (bh->b_count == 0 && !buffer_dirty(bh)) {
      free_buffer(bh);
      it = cache->blocks.erase(it);
    } else {
      ++it;
    }
  }
}

buffer_head *getblk_locked(block_device *bdev, sector_t block, unsigned size) {
  BufferCache *cache = bdev->bd_cache;
  if (size != bdev->bd_block_size) return nullptr;
  auto it = cache->blocks.find(block);
  if (it != cache->blocks.end()) {
    it->second->b_count++;
    return it->second;
  }
  trim_locked(cache);
  auto *bh = new buffer_head;
  bh->b_blocknr = block;
  bh->b_size = size;
  bh->b_data = new char[size]();
  bh->b_bdev = bdev;
  bh->b_count = 1;
  cache->blocks.emplace(block, bh);
  return bh;
}

int read_locked(buffer_head *bh) {
  const u32 per_block = bh->b_size / kSectorSize;
  if (bh->b_bdev->bd_store->read(bh->b_blocknr * per_block, bh->b_data, per_block) != 0)
    return -EIO;
  set_buffer_uptodate(bh);
  return 0;
}

bool block_in_device(block_device *bdev, sector_t block, unsigned size) {
  return (block + 1) * size <= bdev->bd_store->size_bytes();
}

}  // namespace

std::unique_ptr<BlockStore> open_file_store(const std::string &path, bool writable, int *err) {
  int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    *err = -errno;
    return nullptr;
  }
  struct stat st;
  u64 size = 0;
  if (::fstat(fd, &st) != 0) {
    *err = -errno;
    ::close(fd);
    return nullptr;
  }
  if (S_ISBLK(st.st_mode)) {
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0) {
      *err = -errno;
      ::close(fd);
      return nullptr;
    }
  } else {
    size = static_cast<u64>(st.st_size);
  }
  *err = 0;
  return std::make_unique<FileStore>(fd, size & ~u64{kSectorSize - 1});
}

}  // namespace kstub

using kstub::BufferCache;

struct block_device *kstub_bdev_open(kstub::BlockStore *store) {
  auto *bdev = new block_device;
  bdev->bd_store = store;
  bdev->bd_inode = new inode;
  bdev->bd_inode->i_size = static_cast<loff_t>(store->size_bytes());
  bdev->bd_block_size = kstub::kSectorSize;
  bdev->bd_cache = new BufferCache;
  return bdev;
}

int kstub_bdev_close(struct block_device *bdev) {
  int leaked = 0;
  for (auto &[block, bh] : bdev->bd_cache->blocks) {
    if (bh->b_count > 0) leaked++;
    kstub::free_buffer(bh);
  }
  delete bdev->bd_cache;
  delete bdev->bd_inode;
  delete bdev;
  return leaked;
}

int set_blocksize(struct block_device *bdev, int size) {
  if (size < 512 || size > 4096 || (size & (size - 1)) != 0) return -EINVAL;
  BufferCache *cache = bdev->bd_cache;
  std::lock_guard<std::mutex> hold(cache->lock);
  for (auto &[block, bh] : cache->blocks)
    if (bh->b_count > 0) return -EBUSY;
  for (auto &[block, bh] : cache->blocks) {
    (void)kstub::write_out_locked(bh);
    kstub::free_buffer(bh);
  }
  cache->blocks.clear();
  bdev->bd_block_size = static_cast<unsigned>(size);
  return 0;
}

unsigned bdev_logical_block_size(struct block_device *) { return kstub::kSectorSize; }

int sync_blockdev(struct block_device *bdev) {
  BufferCache *cache = bdev->bd_cache;
  std::lock_guard<std::mutex> hold(cache->lock);
  int rc = 0;
  for (auto &[block, bh] : cache->blocks) {
    int err = kstub::write_out_locked(bh);
    if (rc == 0) rc = err;
  }
  return rc;
}

int blkdev_issue_flush(struct block_device *bdev, gfp_t, sector_t *) {
  std::lock_guard<std::mutex> hold(bdev->bd_cache->lock);
  return bdev->bd_store->flush() == 0 ? 0 : -EIO;
}

void invalidate_bdev(struct block_device *bdev) {
  BufferCache *cache = bdev->bd_cache;
  std::lock_guard<std::mutex> hold(cache->lock);
  for (auto it = cache->blocks.begin(); it != cache->blocks.end();) {
    buffer_head *bh = it->second;
    if (bh->b_count == 0 && !buffer_dirty(bh)) {
      kstub::free_buffer(bh);
      it = cache->blocks.erase(it);
    } else {
      ++it;
    }
  }
}

struct buffer_head *__getblk(struct block_device *bdev, sector_t block, unsigned size) {
  std::lock_guard<std::mutex> hold(bdev->bd_cache->lock);
  if (!kstub::block_in_device(bdev, block, size)) return nullptr;
  return kstub::getblk_locked(bdev, block, size);
}

struct buffer_head *__bread(struct block_device *bdev, sector_t block, unsigned size) {
  std::lock_guard<std::mutex> hold(bdev->bd_cache->lock);
  if (!kstub::block_in_device(bdev, block, size)) return nullptr;
  buffer_head *bh = kstub::getblk_locked(bdev, block, size);
  if (!bh) return nullptr;
  if (!buffer_uptodate(bh) && kstub::read_locked(bh) != 0) {
    bh->b_count--;
    return nullptr;
  }
  return bh;
}

struct buffer_head *__find_get_block(struct block_device *bdev, sector_t block, unsigned size) {
  std::lock_guard<std::mutex> hold(bdev->bd_cache->lock);
  if (size != bdev->bd_block_size) return nullptr;
  auto it = bdev->bd_cache->blocks.find(block);
  if (it == bdev->bd_cache->blocks.end()) return nullptr;
  it->second->b_count++;
  return it->second;
}

void __breadahead(struct block_device *bdev, sector_t block, unsigned size) {
  brelse(__bread(bdev, block, size));
}

void brelse(struct buffer_head *bh) {
  if (bh) put_bh(bh);
}

void put_bh(struct buffer_head *bh) { bh->b_count--; }

void mark_buffer_dirty(struct buffer_head *bh) { bh->b_state |= 1ul << BH_Dirty; }

int sync_dirty_buffer(struct buffer_head *bh) {
  std::lock_guard<std::mutex> hold(bh->b_bdev->bd_cache->lock);
  return kstub::write_out_locked(bh);
}

struct buffer_head *sb_getblk(struct super_block *sb, sector_t block) {
  return __getblk(sb->s_bdev, block, sb->s_blocksize);
}
struct buffer_head *sb_bread(struct super_block *sb, sector_t block) {
  return __bread(sb->s_bdev, block, sb->s_blocksize);
}
struct buffer_head *sb_find_get_block(struct super_block *sb, sector_t block) {
  return __find_get_block(sb->s_bdev, block, sb->s_blocksize);
}
void sb_breadahead(struct super_block *sb, sector_t block) {
  __breadahead(sb->s_bdev, block, sb->s_blocksize);
}

int sb_set_blocksize(struct super_block *sb, int size) {
  if (set_blocksize(sb->s_bdev, size) != 0) return 0;
  sb->s_blocksize = static_cast<unsigned long>(size);
  sb->s_blocksize_bits = static_cast<unsigned char>(__builtin_ctz(static_cast<unsigned>(size)));
  return size;
}

int sb_min_blocksize(struct super_block *sb, int size) {
  int minsize = static_cast<int>(bdev_logical_block_size(sb->s_bdev));
  return sb_set_blocksize(sb, size < minsize ? minsize : size);
}
