// Block devices and their buffer cache. Dirty buffers reach the store only when written out
// (sync_dirty_buffer, sync_blockdev, a block-size switch), as with the kernel's page cache;
// the store's own write cache is emptied only by blkdev_issue_flush. Read-ahead under a plug
// reads runs of blocks in one transfer; buffers read ahead and then used once are dropped
// first, so that a streaming read recycles a small set of buffers instead of growing the
// cache (the kernel's inactive list does the same for use-once pages).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kstub/blkdev.h"
#include "kstub/buffer_head.h"
#include "kstub/fs.h"
#include "reuse_internal.h"

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace kstub {

class BufferCache {
 public:
  std::mutex lock;
  std::unordered_map<sector_t, buffer_head *> blocks;  // key: block number in the size in force
  buffer_head *once_first = nullptr, *once_last = nullptr;  // used once after read-ahead
  size_t once_count = 0;
  std::vector<buffer_head *> spare;  // dropped buffers, kept for reuse
  std::vector<decltype(blocks)::node_type> spare_nodes;  // the map's nodes of dropped buffers
};

int BlockStore::readv(u64 sector, const struct iovec *iov, int iovcnt) {
  for (int k = 0; k < iovcnt; k++) {
    const u32 count = static_cast<u32>(iov[k].iov_len / kSectorSize);
    const int rc = read(sector, iov[k].iov_base, count);
    if (rc != 0) return rc;
    sector += count;
  }
  return 0;
}

int BlockStore::writev(u64 sector, const struct iovec *iov, int iovcnt) {
  size_t len = 0;
  for (int k = 0; k < iovcnt; k++) len += iov[k].iov_len;
  std::vector<char> all;
  all.reserve(len);
  for (int k = 0; k < iovcnt; k++)
    all.insert(all.end(), static_cast<const char *>(iov[k].iov_base), static_cast<const char *>(iov[k].iov_base) + iov[k].iov_len);
  return write(sector, all.data(), static_cast<u32>(len / kSectorSize));
}

namespace {

// Clean, unreferenced buffers beyond this many are dropped to bound memory.
constexpr size_t kCacheSoftLimit = 32768;
// Buffers read ahead and used once that stay cached; older ones are dropped when unused since.
constexpr size_t kUseOnceKeep = 64;
// Longest run of blocks one merged read request carries.
constexpr size_t kMaxMergedBlocks = 256;
// Dropped buffers kept for reuse by one device, and by all devices together (bytes): always
// without AddressSanitizer; under it only while kstub_keep_buffers is on.
std::atomic<bool> g_keep_buffers{false};
bool reuse_on() { return kReuseFreed || g_keep_buffers.load(std::memory_order_relaxed); }
size_t spare_keep() { return reuse_on() ? 256 : 0; }
size_t pool_bytes() { return reuse_on() ? size_t{4} << 20 : 0; }

// A kept buffer's bytes are poisoned while it waits, so that a use after release still shows
// until the buffer serves another block.
void idle_poison(buffer_head *bh) { ASAN_POISON_MEMORY_REGION(bh->b_data, bh->b_size); }
void idle_unpoison(buffer_head *bh) { ASAN_UNPOISON_MEMORY_REGION(bh->b_data, bh->b_size); }

// b_ahead states.
enum : unsigned char { kNotAhead = 0, kAhead = 1, kUsedOnce = 2, kUsedAgain = 3 };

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
  int readv(u64 sector, const struct iovec *iov, int iovcnt) override {
    size_t len = 0;
    for (int k = 0; k < iovcnt; k++) len += iov[k].iov_len;
    const u64 off = sector * kSectorSize;
    if (off + len > size_) return -EIO;
    if (::preadv(fd_, iov, iovcnt, static_cast<off_t>(off)) == static_cast<ssize_t>(len)) return 0;
    return BlockStore::readv(sector, iov, iovcnt);  // short or interrupted: piece by piece
  }
  int writev(u64 sector, const struct iovec *iov, int iovcnt) override {
    size_t len = 0;
    for (int k = 0; k < iovcnt; k++) len += iov[k].iov_len;
    const u64 off = sector * kSectorSize;
    if (off + len > size_) return -EIO;
    if (::pwritev(fd_, iov, iovcnt, static_cast<off_t>(off)) == static_cast<ssize_t>(len)) return 0;
    return BlockStore::writev(sector, iov, iovcnt);  // short or interrupted: again in one piece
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

// Buffers of closed devices and of other block sizes, for every device of the process (the
// kernel's free pages): reusing memory spares the faults of fresh pages.
struct BufferPool {
  std::mutex lock;
  std::array<std::vector<buffer_head *>, 4> free;  // by block size 512 << k
  size_t bytes = 0;
};

BufferPool &pool() {
  static BufferPool *p = new BufferPool;  // never destroyed: devices may close at exit
  return *p;
}

size_t size_index(size_t size) { return static_cast<size_t>(__builtin_ctzl(size / kSectorSize)); }

void destroy_buffer(buffer_head *bh) {
  idle_unpoison(bh);
  delete[] bh->b_data;
  delete bh;
}

void free_buffer(buffer_head *bh) {
  BufferPool &p = pool();
  {
    std::lock_guard<std::mutex> hold(p.lock);
    if (p.bytes + bh->b_size <= pool_bytes()) {
      idle_poison(bh);
      p.free[size_index(bh->b_size)].push_back(bh);
      p.bytes += bh->b_size;
      return;
    }
  }
  destroy_buffer(bh);
}

void once_unlink(BufferCache *cache, buffer_head *bh) {
  (bh->b_once_prev ? bh->b_once_prev->b_once_next : cache->once_first) = bh->b_once_next;
  (bh->b_once_next ? bh->b_once_next->b_once_prev : cache->once_last) = bh->b_once_prev;
  bh->b_once_prev = bh->b_once_next = nullptr;
  cache->once_count--;
}

// Gives up a buffer already taken out of the map: kept for this device's next block or freed.
void drop_locked(BufferCache *cache, buffer_head *bh, unsigned block_size) {
  if (bh->b_ahead >= kUsedOnce) once_unlink(cache, bh);
  bh->b_ahead = kNotAhead;
  if (bh->b_size == block_size && cache->spare.size() < spare_keep()) {
    idle_poison(bh);
    cache->spare.push_back(bh);
  } else {
    free_buffer(bh);
  }
}

// A buffer of the size for a block not cached, unreferenced and not up to date; its bytes are
// zero unless the caller reads into it at once.
buffer_head *new_buffer_locked(BufferCache *cache, unsigned size, bool zero) {
  buffer_head *bh = nullptr;
  if (!cache->spare.empty() && cache->spare.back()->b_size == size) {
    bh = cache->spare.back();
    cache->spare.pop_back();
  } else {
    BufferPool &p = pool();
    std::lock_guard<std::mutex> hold(p.lock);
    auto &list = p.free[size_index(size)];
    if (!list.empty()) {
      bh = list.back();
      list.pop_back();
      p.bytes -= size;
    }
  }
  if (bh == nullptr) {
    bh = new buffer_head;
    bh->b_size = size;
    bh->b_data = new char[size];
    zero = true;
  } else {
    idle_unpoison(bh);
  }
  bh->b_state = 0;
  bh->b_count = 0;
  bh->b_cached = true;
  bh->b_ahead = kNotAhead;
  if (zero) std::memset(bh->b_data, 0, size);
  return bh;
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

// The dirty buffers of a device in block order (write-out order).
std::vector<buffer_head *> dirty_in_order_locked(BufferCache *cache) {
  std::vector<buffer_head *> dirty;
  for (auto &[block, bh] : cache->blocks)
    if (buffer_dirty(bh)) dirty.push_back(bh);
  std::sort(dirty.begin(), dirty.end(),
            [](const buffer_head *a, const buffer_head *b) { return a->b_blocknr < b->b_blocknr; });
  return dirty;
}

void trim_locked(block_device *bdev) {
  BufferCache *cache = bdev->bd_cache;
  if (cache->blocks.size() <= kCacheSoftLimit) return;
  for (auto it = cache->blocks.begin(); it != cache->blocks.end();) {
    buffer_head *bh = it->second;
    if (bh->b_count == 0 && !buffer_dirty(bh)) {
      it = cache->blocks.erase(it);
      drop_locked(cache, bh, bdev->bd_block_size);
    } else {
      ++it;
    }
  }
}

// Takes a dropped buffer's block out of the map, keeping the map's node for the next block.
void unmap_locked(BufferCache *cache, sector_t block) {
  auto node = cache->blocks.extract(block);
  if (!node.empty() && cache->spare_nodes.size() < spare_keep())
    cache->spare_nodes.push_back(std::move(node));
}

// The oldest buffer used once leaves the list: dropped when nobody used it again, holds it or
// dirtied it; else it stays cached as any other.
void drop_oldest_once_locked(block_device *bdev) {
  BufferCache *cache = bdev->bd_cache;
  buffer_head *bh = cache->once_first;
  const bool unused = bh->b_ahead == kUsedOnce && bh->b_count == 0 && !buffer_dirty(bh);
  once_unlink(cache, bh);
  bh->b_ahead = kNotAhead;
  if (!unused) return;
  unmap_locked(cache, bh->b_blocknr);
  drop_locked(cache, bh, bdev->bd_block_size);
}

// A cached buffer is used: the first use of one read ahead puts it on the use-once list.
void note_use_locked(block_device *bdev, buffer_head *bh) {
  BufferCache *cache = bdev->bd_cache;
  if (bh->b_ahead == kUsedOnce) {
    bh->b_ahead = kUsedAgain;
  } else if (bh->b_ahead == kAhead) {
    bh->b_ahead = kUsedOnce;
    bh->b_once_prev = cache->once_last;
    bh->b_once_next = nullptr;
    (cache->once_last ? cache->once_last->b_once_next : cache->once_first) = bh;
    cache->once_last = bh;
    cache->once_count++;
    while (cache->once_count > kUseOnceKeep) drop_oldest_once_locked(bdev);
  }
}

// The buffer of a block with a reference; made when not cached. ahead: for read-ahead (not a
// use; a new buffer is marked read ahead and not zeroed).
buffer_head *getblk_locked(block_device *bdev, sector_t block, unsigned size, bool ahead = false) {
  BufferCache *cache = bdev->bd_cache;
  if (size != bdev->bd_block_size) return nullptr;
  auto it = cache->blocks.find(block);
  if (it != cache->blocks.end()) {
    it->second->b_count++;
    if (!ahead) note_use_locked(bdev, it->second);
    return it->second;
  }
  trim_locked(bdev);
  buffer_head *bh = new_buffer_locked(cache, size, !ahead);
  bh->b_blocknr = block;
  bh->b_bdev = bdev;
  bh->b_count = 1;
  bh->b_ahead = ahead ? kAhead : kNotAhead;
  if (cache->spare_nodes.empty()) {
    cache->blocks.emplace(block, bh);
  } else {
    auto node = std::move(cache->spare_nodes.back());
    cache->spare_nodes.pop_back();
    node.key() = block;
    node.mapped() = bh;
    cache->blocks.insert(std::move(node));
  }
  return bh;
}

int read_locked(buffer_head *bh) {
  const u32 per_block = bh->b_size / kSectorSize;
  if (bh->b_bdev->bd_store->read(bh->b_blocknr * per_block, bh->b_data, per_block) != 0)
    return -EIO;
  set_buffer_uptodate(bh);
  return 0;
}

// Reads consecutive buffers of one device in one request; they stay not up to date (and
// zeroed) when it fails.
void read_run_locked(buffer_head *const *run, size_t count) {
  thread_local std::vector<struct iovec> iov(kMaxMergedBlocks);
  for (size_t k = 0; k < count; k++) iov[k] = {run[k]->b_data, run[k]->b_size};
  const u32 per_block = static_cast<u32>(run[0]->b_size / kSectorSize);
  if (run[0]->b_bdev->bd_store->readv(run[0]->b_blocknr * per_block, iov.data(),
                                      static_cast<int>(count)) == 0) {
    for (size_t k = 0; k < count; k++) set_buffer_uptodate(run[k]);
  } else {
    for (size_t k = 0; k < count; k++) std::memset(run[k]->b_data, 0, run[k]->b_size);
  }
}

bool block_in_device(block_device *bdev, sector_t block, unsigned size) {
  return (block + 1) * size <= bdev->bd_store->size_bytes();
}

thread_local blk_plug *t_plug = nullptr;  // the thread's outermost plug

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
  bdev->bd_cache->blocks.reserve(1024);
  return bdev;
}

int kstub_bdev_close(struct block_device *bdev) {
  int leaked = 0;
  for (auto &[block, bh] : bdev->bd_cache->blocks) {
    bh->b_once_prev = bh->b_once_next = nullptr;
    if (bh->b_count > 0) {
      leaked++;
      kstub::destroy_buffer(bh);  // its holder may still write to it: never reused
    } else {
      kstub::free_buffer(bh);
    }
  }
  for (buffer_head *bh : bdev->bd_cache->spare) kstub::free_buffer(bh);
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
  for (buffer_head *bh : kstub::dirty_in_order_locked(cache)) (void)kstub::write_out_locked(bh);
  for (auto &[block, bh] : cache->blocks) {
    bh->b_once_prev = bh->b_once_next = nullptr;
    kstub::free_buffer(bh);
  }
  for (buffer_head *bh : cache->spare) kstub::free_buffer(bh);
  cache->blocks.clear();
  cache->spare.clear();
  cache->once_first = cache->once_last = nullptr;
  cache->once_count = 0;
  bdev->bd_block_size = static_cast<unsigned>(size);
  return 0;
}

unsigned bdev_logical_block_size(struct block_device *) { return kstub::kSectorSize; }

void kstub_keep_buffers(bool on) { kstub::g_keep_buffers.store(on, std::memory_order_relaxed); }

int sync_blockdev(struct block_device *bdev) {
  BufferCache *cache = bdev->bd_cache;
  std::lock_guard<std::mutex> hold(cache->lock);
  int rc = 0;
  for (buffer_head *bh : kstub::dirty_in_order_locked(cache)) {
    int err = kstub::write_out_locked(bh);
    if (rc == 0) rc = err;
  }
  return rc;
}

int blkdev_issue_flush(struct block_device *bdev, gfp_t, sector_t *) {
  std::lock_guard<std::mutex> hold(bdev->bd_cache->lock);
  return bdev->bd_store->barrier() == 0 ? 0 : -EIO;
}

void invalidate_bdev(struct block_device *bdev) {
  BufferCache *cache = bdev->bd_cache;
  std::lock_guard<std::mutex> hold(cache->lock);
  for (auto it = cache->blocks.begin(); it != cache->blocks.end();) {
    buffer_head *bh = it->second;
    if (bh->b_count == 0 && !buffer_dirty(bh)) {
      it = cache->blocks.erase(it);
      kstub::drop_locked(cache, bh, bdev->bd_block_size);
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
  kstub::note_use_locked(bdev, it->second);
  return it->second;
}

void __breadahead(struct block_device *bdev, sector_t block, unsigned size) {
  if (kstub::t_plug) {
    kstub::t_plug->queued.push_back({bdev, block, size});
    return;
  }
  std::lock_guard<std::mutex> hold(bdev->bd_cache->lock);
  if (!kstub::block_in_device(bdev, block, size)) return;
  buffer_head *bh = kstub::getblk_locked(bdev, block, size, true);
  if (!bh) return;
  if (!buffer_uptodate(bh)) kstub::read_run_locked(&bh, 1);
  bh->b_count--;
}

void blk_start_plug(struct blk_plug *plug) {
  plug->queued.clear();
  if (!kstub::t_plug) kstub::t_plug = plug;
}

void blk_finish_plug(struct blk_plug *plug) {
  if (kstub::t_plug != plug) return;
  kstub::t_plug = nullptr;
  auto &q = plug->queued;
  const auto before = [](const blk_plug::request &a, const blk_plug::request &b) {
    return a.bdev != b.bdev ? a.bdev < b.bdev : a.block < b.block;
  };
  if (!std::is_sorted(q.begin(), q.end(), before)) std::sort(q.begin(), q.end(), before);
  thread_local std::vector<buffer_head *> run, held;
  for (size_t i = 0; i < q.size();) {
    block_device *bdev = q[i].bdev;
    std::lock_guard<std::mutex> hold(bdev->bd_cache->lock);
    // One device: runs of consecutive blocks still to read; a block queued twice is read once.
    for (; i < q.size() && q[i].bdev == bdev; i++) {
      if (!held.empty() && held.back()->b_blocknr == q[i].block) continue;
      if (!kstub::block_in_device(bdev, q[i].block, q[i].size)) continue;
      buffer_head *bh = kstub::getblk_locked(bdev, q[i].block, q[i].size, true);
      if (!bh) continue;
      held.push_back(bh);
      if (buffer_uptodate(bh)) continue;
      if (!run.empty() && (bh->b_blocknr != run.back()->b_blocknr + 1 ||
                           run.size() == kstub::kMaxMergedBlocks)) {
        kstub::read_run_locked(run.data(), run.size());
        run.clear();
      }
      run.push_back(bh);
    }
    if (!run.empty()) kstub::read_run_locked(run.data(), run.size());
    run.clear();
    for (buffer_head *bh : held) bh->b_count--;
    held.clear();
  }
  q.clear();
}

int kstub_bdev_rw_blocks(struct block_device *bdev, bool write, sector_t block, unsigned size, u32 count,
                         void *data) {
  std::lock_guard<std::mutex> hold(bdev->bd_cache->lock);
  if ((block + count) * size > bdev->bd_store->size_bytes()) return -EIO;
  const u64 sector = block * (size / kstub::kSectorSize);
  const u32 sectors = count * (size / kstub::kSectorSize);
  const int rc = write ? bdev->bd_store->write(sector, data, sectors) : bdev->bd_store->read(sector, data, sectors);
  return rc == 0 ? 0 : -EIO;
}

int kstub_bdev_read_blocks(struct block_device *bdev, sector_t block, unsigned size, u32 count, void *data) {
  BufferCache *cache = bdev->bd_cache;
  std::lock_guard<std::mutex> hold(cache->lock);
  if (size != bdev->bd_block_size || (block + count) * size > bdev->bd_store->size_bytes()) return -EIO;
  // The cached blocks of the range, in order: looked up one by one, or found by a walk of
  // the cache when it holds fewer buffers than the range has blocks.
  thread_local std::vector<const buffer_head *> cached;
  cached.clear();
  if (cache->blocks.size() < count) {
    for (const auto &[nr, bh] : cache->blocks)
      if (nr >= block && nr - block < count && buffer_uptodate(bh)) cached.push_back(bh);
    std::sort(cached.begin(), cached.end(),
              [](const buffer_head *a, const buffer_head *b) { return a->b_blocknr < b->b_blocknr; });
  } else {
    for (u32 k = 0; k < count; k++) {
      auto it = cache->blocks.find(block + k);
      if (it != cache->blocks.end() && buffer_uptodate(it->second)) cached.push_back(it->second);
    }
  }
  const u32 per_block = size / kstub::kSectorSize;
  char *out = static_cast<char *>(data);
  sector_t next = block;  // first block not yet placed
  auto read_to = [&](sector_t end) {  // one transfer for the blocks before end not placed
    const int rc = end > next ? bdev->bd_store->read(next * per_block, out + (next - block) * size,
                                                     static_cast<u32>(end - next) * per_block)
                              : 0;
    next = end;
    return rc;
  };
  for (const buffer_head *bh : cached) {
    if (read_to(bh->b_blocknr) != 0) return -EIO;
    std::memcpy(out + (bh->b_blocknr - block) * size, bh->b_data, size);
    next = bh->b_blocknr + 1;
  }
  return read_to(block + count) != 0 ? -EIO : 0;
}

int kstub_bdev_writev_blocks(struct block_device *bdev, sector_t block, unsigned size, const struct iovec *iov,
                             int iovcnt) {
  size_t len = 0;
  for (int k = 0; k < iovcnt; k++) len += iov[k].iov_len;
  std::lock_guard<std::mutex> hold(bdev->bd_cache->lock);
  if (block * size + len > bdev->bd_store->size_bytes()) return -EIO;
  return bdev->bd_store->writev(block * (size / kstub::kSectorSize), iov, iovcnt) == 0 ? 0 : -EIO;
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
