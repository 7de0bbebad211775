// The block-mapping side of the page cache: the generic address-space helpers a file system
// builds its operations from, each driven by the file system's get_block callback, and the
// transfer of whole blocks between a page and the device. Pages hold the file's bytes; the
// stand-in keeps no buffer heads per page, so get_block fills a buffer head of the caller.
#pragma once

#include "kstub/blkdev.h"
#include "kstub/buffer_head.h"
#include "kstub/vfs_ops.h"

// get_block (inode, file block, buffer head, create): maps bh to the device block behind the
// file block (map_bh) for up to bh->b_size bytes, shrinking b_size to what is mapped; leaves
// it unmapped for a hole. 0 or a negative errno.
typedef int(get_block_t)(struct inode *, sector_t, struct buffer_head *, int);

static inline void map_bh(struct buffer_head *bh, struct super_block *sb, sector_t block) {
  bh->b_state |= 1ul << BH_Mapped;
  bh->b_bdev = sb->s_bdev;
  bh->b_blocknr = block;
  bh->b_size = sb->s_blocksize;
}

// writepage: writes the page's blocks inside i_size (the tail past i_size zeroed) to where
// get_block (create) maps them. 0 or the error.
int block_write_full_page(struct page *page, get_block_t *get_block, struct writeback_control *wbc);
// writepages: the dirty pages of wbc's range, their blocks mapped by get_block (create) and
// written in runs of consecutive device blocks, one transfer each. 0 or the first error.
int mpage_writepages(struct address_space *mapping, struct writeback_control *wbc, get_block_t *get_block);
// readpage: fills the page from the mapped blocks (holes and the part past i_size read as
// zeros), marks it up to date and unlocks it. 0 or the error.
int mpage_readpage(struct page *page, get_block_t *get_block);
// write_begin: the locked page for [pos, pos + len) with every block of it mapped (create);
// the parts of the page outside the write are read (or zeroed for new blocks) unless the page
// is up to date.
int block_write_begin(struct address_space *mapping, loff_t pos, unsigned len, unsigned flags, struct page **pagep,
                      get_block_t *get_block);
// block_write_begin after zero-filling the file from *bytes (bytes initialised so far) up to
// pos through the cache.
int cont_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                     struct page **pagep, void **fsdata, get_block_t *get_block, loff_t *bytes);
// write_end: the copied bytes become the page's (dirty, up to date), i_size grows to cover
// them, the page is unlocked and released. The bytes taken (0 when a short copy left a page
// that was not up to date).
int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                      struct page *page, void *fsdata);
// bmap: the device block behind the file block, 0 for a hole.
sector_t generic_block_bmap(struct address_space *mapping, sector_t block, get_block_t *get_block);
// Zeroes the file's last partial block from `from` on through the cache (marked dirty), so
// that a later growth reads zeros there. 0 or the error.
int block_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block);
// Direct read of [ki_pos, ki_pos + count) inside i_size from the mapped blocks (holes as
// zeros) into the iterator's buffer; bytes read or the error.
ssize_t blockdev_direct_read(struct kiocb *iocb, struct iov_iter *iter, get_block_t *get_block);
