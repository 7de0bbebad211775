// Block devices of the stand-in: a block_device serves blocks of a switchable size (512 to
// 4096 bytes) from a BlockStore, which holds the bytes (an image file, a real block device,
// or a test device that records and cuts writes).
#pragma once

#include <sys/uio.h>

#include <memory>
#include <string>
#include <vector>

#include "kstub/types.h"

namespace kstub {

constexpr u32 kSectorSize = 512;

// Storage addressed in 512-byte sectors. Implementations need not be thread-safe: the block
// device serialises every call.
class BlockStore {
 public:
  virtual ~BlockStore() = default;
  virtual u64 size_bytes() const = 0;
  // Whole sectors; 0 or -EIO (or another negative errno).
  virtual int read(u64 sector, void *buf, u32 count) = 0;
  virtual int write(u64 sector, const void *buf, u32 count) = 0;
  // Consecutive sectors from sector on into several buffers, each a whole number of sectors:
  // one transfer where the store can (a merged read request). 0 or a negative errno.
  virtual int readv(u64 sector, const struct iovec *iov, int iovcnt);
  // Consecutive sectors from several buffers, each a whole number of sectors, as one write
  // (by default gathered and passed to write once). 0 or a negative errno.
  virtual int writev(u64 sector, const struct iovec *iov, int iovcnt);
  // Empties the device's write cache: everything written before is durable afterwards.
  virtual int flush() = 0;
  // The file system's cache flush (blkdev_issue_flush): everything written before is durable
  // before anything written after reaches the device. A store that writes behind may return
  // before then, keeping the order; flush() is the point where it is all durable. A failure
  // that comes later reaches the next barrier, flush or write.
  virtual int barrier() { return flush(); }
};

// An image file or a block device node through a file descriptor. nullptr with *err set to
// the negative errno when it cannot be opened.
std::unique_ptr<BlockStore> open_file_store(const std::string &path, bool writable, int *err);

class BufferCache;

}  // namespace kstub

struct inode;

struct block_device {
  kstub::BlockStore *bd_store;   // not owned
  struct inode *bd_inode;        // i_size = device size in bytes
  unsigned bd_block_size;        // bytes per block in force
  kstub::BufferCache *bd_cache;  // the buffer heads of this device
  dev_t bd_dev = 0;              // device number (major, minor), set by whoever names it
};

// Wraps a store as a block device with 512-byte blocks; the store must outlive it.
struct block_device *kstub_bdev_open(kstub::BlockStore *store);
// Drops every cached buffer without writing it and frees the device. Returns the number of
// buffers still referenced (a leak in the caller), which are freed anyway.
int kstub_bdev_close(struct block_device *bdev);
// Under AddressSanitizer dropped buffers are freed (each use after release shows), unless
// this is on: then they wait for reuse as in every other build, their bytes poisoned while
// they wait (a fuzz target's hundred buffers an input would each cost an allocation).
void kstub_keep_buffers(bool on);

// Read requests queued by one thread and sent when it unplugs, contiguous blocks merged into
// one transfer (the kernel's plugging; only the outermost plug of a thread counts).
struct blk_plug {
  struct request {
    struct block_device *bdev;
    sector_t block;
    unsigned size;
  };
  std::vector<request> queued;  // blocks to read ahead
};
void blk_start_plug(struct blk_plug *plug);
void blk_finish_plug(struct blk_plug *plug);

// Switches the block size (a power of two from 512 to 4096): writes dirty buffers and forgets
// the cache. 0; -EINVAL for a bad size; -EBUSY while a buffer is referenced.
int set_blocksize(struct block_device *bdev, int size);
unsigned bdev_logical_block_size(struct block_device *bdev);
// Writes every dirty buffer of the device and waits. 0 or the first error.
int sync_blockdev(struct block_device *bdev);
// Asks the device to empty its write cache. 0 or -EIO.
int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector);
// Reads or writes count blocks of size bytes from block on in one transfer, past the buffer
// cache (whose copies of those blocks the caller keeps coherent): the data of a file's pages.
// 0 or -EIO.
int kstub_bdev_rw_blocks(struct block_device *bdev, bool write, sector_t block, unsigned size, u32 count,
                         void *data);
// Reads count blocks of size bytes from block on into data as __bread would find them (an
// up-to-date cached buffer's bytes, dirty or not), the rest from the device in one transfer
// per run, leaving the cache as it was: a one-pass scan that neither fills nor evicts it.
// 0 or -EIO.
int kstub_bdev_read_blocks(struct block_device *bdev, sector_t block, unsigned size, u32 count, void *data);
// Writes consecutive blocks of size bytes from block on, gathered from several buffers (each
// a whole number of blocks), in one transfer past the buffer cache. 0 or -EIO.
int kstub_bdev_writev_blocks(struct block_device *bdev, sector_t block, unsigned size, const struct iovec *iov,
                             int iovcnt);
// Forgets every clean, unreferenced buffer so that later reads go to the device.
void invalidate_bdev(struct block_device *bdev);
