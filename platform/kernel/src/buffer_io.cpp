// The generic address-space helpers over a file system's get_block, and the write of a file
// through the page cache with its direct and synchronous variants.
#include <algorithm>
#include <cstring>
#include <vector>

#include "kstub/buffer_io.h"
#include "kstub/uaccess.h"
#include "vfs_internal.h"

namespace {

// All the sizes a helper needs for one mapping, derived once from i_blkbits so that every shift
// and mask in a call agrees. Blocks are no larger than a page here: with more bits than
// PAGE_SHIFT, per_page would be 0 and the block loops would do nothing.
struct Geometry {
  struct inode *inode;
  unsigned bits;     // block-size bits
  unsigned bsize;    // bytes per block
  unsigned per_page; // blocks per page
};

// With 4096-byte pages and i_blkbits 10 this gives bsize 1024 and per_page 4.
Geometry geometry_of(struct address_space *mapping) {
  struct inode *in = mapping->host;
  const unsigned bits = in->i_blkbits;
  return {in, bits, 1u << bits, static_cast<unsigned>(PAGE_SIZE >> bits)};
}

// The number counts blocks of the file, not of the device; get_block turns it into a device block.
// With 4096-byte pages and 1024-byte blocks, page 3 starts at block 12.
sector_t first_block(const struct page *page, const Geometry &g) {
  return static_cast<sector_t>(page->index) << (PAGE_SHIFT - g.bits);
}

// A clean buffer head of the caller for one block, to hand to get_block.
void map_one(const Geometry &g, struct buffer_head *bh) {
  // The state must be cleared for each lookup, since callers judge the answer by buffer_mapped and
  // buffer_new: a get_block that leaves a hole untouched then shows up as not mapped.
  bh->b_state = 0;
  bh->b_size = g.bsize;
  bh->b_blocknr = 0;
  bh->b_bdev = nullptr;
}

// Writes a run of device blocks gathered from a page.
struct Run {
  sector_t first = 0;
  u32 count = 0;
  char *data = nullptr;
};

// An empty run is a success, so callers may flush without checking.
int flush_run(struct block_device *bdev, unsigned bsize, Run *run) {
  if (run->count == 0) return 0;
  const int rc = kstub_bdev_rw_blocks(bdev, true, run->first, bsize, run->count, run->data);
  // The run is emptied even when the write failed, so a later flush does not send the same blocks
  // again.
  run->count = 0;
  return rc;
}

}  // namespace

// Writes the blocks of one page that lie inside i_size, having get_block allocate where needed
// (create is 1). Failures are both returned and recorded on the page with SetPageError. The page
// is neither unlocked nor released here.
int block_write_full_page(struct page *page, get_block_t *get_block, struct writeback_control *) {
  const Geometry g = geometry_of(page->mapping);
  const loff_t isize = i_size_read(g.inode);
  const loff_t at = static_cast<loff_t>(page->index) << PAGE_SHIFT;
  if (at >= isize) return 0;  // wholly past the end: nothing of the file to write
  // The last page is written in whole blocks, so the bytes after the end are cleared first;
  // otherwise leftovers in memory would reach the device.
  if (at + static_cast<loff_t>(PAGE_SIZE) > isize) {
    const size_t keep = static_cast<size_t>(isize - at);
    std::memset(page->data + keep, 0, PAGE_SIZE - keep);
  }
  Run run;
  struct block_device *bdev = g.inode->i_sb->s_bdev;
  // Stops at the first block that starts at or past the end. With size 5000, 4096-byte pages and
  // 1024-byte blocks, page 1 writes only k = 0 (at 4096), as k = 1 would start at 5120.
  for (unsigned k = 0; k < g.per_page && at + (static_cast<loff_t>(k) << g.bits) < isize; k++) {
    struct buffer_head bh;
    map_one(g, &bh);
    int rc = get_block(g.inode, first_block(page, g) + k, &bh, 1);
    if (rc) {
      // Blocks gathered before the failed lookup are still written, but the lookup's error is the
      // one returned.
      SetPageError(page);
      (void)flush_run(bdev, g.bsize, &run);
      return rc;
    }
    if (!buffer_mapped(&bh)) continue;
    if (run.count && bh.b_blocknr != run.first + run.count) rc = flush_run(bdev, g.bsize, &run);
    if (rc) {
      SetPageError(page);
      return rc;
    }
    if (run.count == 0) {
      run.first = bh.b_blocknr;
      run.data = page->data + (k << g.bits);
    }
    run.count++;
  }
  const int rc = flush_run(bdev, g.bsize, &run);
  if (rc) SetPageError(page);
  return rc;
}

// Takes the dirty pages of the range, locked and referenced, and gathers their blocks into
// transfers that may span pages. The iovecs point straight into page memory, so no page is
// unlocked or released until the last flush. An error does not stop the other pages; the first one
// is returned at the end.
int mpage_writepages(struct address_space *mapping, struct writeback_control *wbc, get_block_t *get_block) {
  const Geometry g = geometry_of(mapping);
  struct block_device *bdev = g.inode->i_sb->s_bdev;
  std::vector<page *> pages = kstub::take_dirty_pages(mapping, wbc->range_start, wbc->range_end);
  // A run of device blocks gathered from consecutive pages, written in one transfer straight
  // from the pages.
  thread_local std::vector<struct iovec> run;
  run.clear();
  sector_t run_first = 0, run_blocks = 0;
  int first_err = 0;
  auto flush = [&] {
    if (run.empty()) return;
    const int rc = kstub_bdev_writev_blocks(bdev, run_first, g.bsize, run.data(), static_cast<int>(run.size()));
    if (rc && !first_err) first_err = rc;
    run.clear();
    run_blocks = 0;
  };
  for (page *pg : pages) {
    // The size is read with the page locked, as Linux's write-back reads it: a write into the
    // page grows i_size before it unlocks the page, so what lies past this size is no write's.
    // A size read before the pages were locked may be older than a write that went into a page
    // meanwhile, and zeroing past it would put zeros over that write's bytes, in the page and
    // on the card.
    const loff_t isize = i_size_read(g.inode);
    const loff_t at = static_cast<loff_t>(pg->index) << PAGE_SHIFT;
    // The test at < isize keeps the subtraction below positive. A page wholly past the end gets no
    // zeroing, and the block loop does not run for it either.
    if (at < isize && at + static_cast<loff_t>(PAGE_SIZE) > isize) {
      const size_t keep = static_cast<size_t>(isize - at);
      std::memset(pg->data + keep, 0, PAGE_SIZE - keep);
    }
    for (unsigned k = 0; k < g.per_page && at + (static_cast<loff_t>(k) << g.bits) < isize; k++) {
      struct buffer_head bh;
      map_one(g, &bh);
      const int rc = get_block(g.inode, first_block(pg, g) + k, &bh, 1);
      if (rc) {
        SetPageError(pg);
        if (!first_err) first_err = rc;
        // Only this page's remaining blocks are given up; those already in the run are still
        // written.
        break;
      }
      if (!buffer_mapped(&bh)) continue;
      // One transfer covers consecutive device blocks only, so a jump in block numbers ends the
      // run.
      if (!run.empty() && bh.b_blocknr != run_first + run_blocks) flush();
      char *data = pg->data + (k << g.bits);
      // Device order and memory order are checked apart. Blocks 50 and 51 from neighbouring parts
      // of a page become one iovec of twice the block size; block 52 from a page elsewhere in
      // memory adds a second iovec to the same transfer.
      if (!run.empty() && static_cast<char *>(run.back().iov_base) + run.back().iov_len == data) {
        run.back().iov_len += g.bsize;
      } else {
        if (run.empty()) run_first = bh.b_blocknr;
        run.push_back({data, g.bsize});
      }
      run_blocks++;
    }
  }
  flush();
  for (page *pg : pages) {
    unlock_page(pg);
    put_page(pg);
  }
  return first_err;
}

// Fills a locked page and unlocks it on success and on failure alike, so a caller that still needs
// the lock must take it again. The caller's reference is left alone.
int mpage_readpage(struct page *page, get_block_t *get_block) {
  const Geometry g = geometry_of(page->mapping);
  const loff_t isize = i_size_read(g.inode);
  const loff_t at = static_cast<loff_t>(page->index) << PAGE_SHIFT;
  for (unsigned k = 0; k < g.per_page;) {
    char *dst = page->data + (k << g.bits);
    if (at + (static_cast<loff_t>(k) << g.bits) >= isize) {
      std::memset(dst, 0, g.bsize);
      k++;
      continue;
    }
    struct buffer_head bh;
    map_one(g, &bh);
    bh.b_size = static_cast<size_t>(g.per_page - k) << g.bits;  // as many blocks as map in a row
    int rc = get_block(g.inode, first_block(page, g) + k, &bh, 0);
    // get_block may have lowered b_size to the length it mapped. The upper bound keeps the
    // transfer inside the page, and the lower bound of 1 makes the loop advance even if b_size
    // came back smaller than a block.
    const unsigned n = std::max(1u, std::min(g.per_page - k, static_cast<unsigned>(bh.b_size >> g.bits)));
    if (!rc && buffer_mapped(&bh))
      rc = kstub_bdev_rw_blocks(g.inode->i_sb->s_bdev, false, bh.b_blocknr, g.bsize, n, dst);
    else if (!rc)
      std::memset(dst, 0, static_cast<size_t>(n) << g.bits);
    if (rc) {
      SetPageError(page);
      unlock_page(page);
      return rc;
    }
    k += n;
  }
  // The part past i_size reads as zeros.
  if (at + static_cast<loff_t>(PAGE_SIZE) > isize && isize > at) {
    // A mapped block is read whole, so the last one can bring in device bytes from beyond the end.
    // With size 5000 and 4096-byte pages, page 1 keeps 904 bytes and the rest is cleared.
    const size_t keep = static_cast<size_t>(isize - at);
    std::memset(page->data + keep, 0, PAGE_SIZE - keep);
  }
  SetPageUptodate(page);
  unlock_page(page);
  return 0;
}

// Prepares a page for a write of len bytes at pos and hands it over locked and referenced;
// generic_write_end undoes both. The write must fit in one page, as only this page's blocks are
// visited. On failure the page is released here and pagep is not set.
int block_write_begin(struct address_space *mapping, loff_t pos, unsigned len, unsigned flags, struct page **pagep,
                      get_block_t *get_block) {
  const Geometry g = geometry_of(mapping);
  const pgoff_t index = static_cast<pgoff_t>(pos >> PAGE_SHIFT);
  struct page *page = grab_cache_page_write_begin(mapping, index, flags);
  if (!page) return -ENOMEM;
  const unsigned from = static_cast<unsigned>(pos & (PAGE_SIZE - 1)), to = from + len;
  for (unsigned k = 0; k < g.per_page; k++) {
    const unsigned b0 = k << g.bits, b1 = b0 + g.bsize;
    // Blocks outside the write matter only while the page is not up to date: generic_write_end
    // marks the whole page up to date, so they must be filled now. They are looked up without
    // allocating. With 1024-byte blocks, a write of bytes 1536 to 2559 allocates for blocks 1 and
    // 2 and merely looks up 0 and 3.
    if (b1 <= from || b0 >= to) {
      if (PageUptodate(page)) continue;
    }
    struct buffer_head bh;
    map_one(g, &bh);
    int rc = 0;
    if (b1 > from && b0 < to) {
      rc = get_block(g.inode, first_block(page, g) + k, &bh, 1);
    } else {
      rc = get_block(g.inode, first_block(page, g) + k, &bh, 0);
    }
    if (rc) {
      unlock_page(page);
      put_page(page);
      return rc;
    }
    if (PageUptodate(page)) continue;
    // A block the write covers completely needs no reading, since the copy replaces all of it.
    // generic_write_end handles the case where that copy falls short.
    const bool whole = from <= b0 && to >= b1;
    if (whole) continue;
    char *dst = page->data + b0;
    if (buffer_new(&bh) || !buffer_mapped(&bh)) {
      std::memset(dst, 0, g.bsize);  // no data there yet: the parts outside the write are zeros
    } else {
      rc = kstub_bdev_rw_blocks(g.inode->i_sb->s_bdev, false, bh.b_blocknr, g.bsize, 1, dst);
      if (rc) {
        unlock_page(page);
        put_page(page);
        return rc;
      }
    }
  }
  *pagep = page;
  return 0;
}

// Each pass fills at most up to a page boundary, because block_write_begin works on one page. With
// 4096-byte pages, *bytes 5000 and pos 9000, the first pass clears 3192 bytes up to 8192 and the
// second 808 up to 9000. *bytes moves after each finished piece, so a failure keeps the progress
// made.
int cont_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                     struct page **pagep, void **, get_block_t *get_block, loff_t *bytes) {
  // The gap from the initialised end up to pos becomes zeros in the cache.
  while (*bytes < pos) {
    const loff_t start = *bytes;
    const unsigned off = static_cast<unsigned>(start & (PAGE_SIZE - 1));
    const unsigned n = static_cast<unsigned>(std::min<loff_t>(PAGE_SIZE - off, pos - start));
    struct page *page = nullptr;
    int rc = block_write_begin(mapping, start, n, flags, &page, get_block);
    if (rc) return rc;
    std::memset(page->data + off, 0, n);
    rc = generic_write_end(nullptr, mapping, start, n, n, page, nullptr);
    if (rc < 0) return rc;
    *bytes = start + n;
  }
  return block_write_begin(mapping, pos, len, flags, pagep, get_block);
}

int generic_write_end(struct file *, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                      struct page *page, void *) {
  // Blocks that were to be overwritten whole were not read in, so after a short copy part of the
  // page may hold no valid data. Counting nothing as copied keeps it from being marked up to date
  // or dirty.
  if (copied < len && !PageUptodate(page)) copied = 0;
  if (copied > 0) {
    SetPageUptodate(page);
    set_page_dirty(page);
  }
  struct inode *in = mapping->host;
  // The size grows before the unlock below; mpage_writepages relies on this order when it clears
  // what lies past i_size.
  if (pos + copied > i_size_read(in)) {
    i_size_write(in, pos + copied);
    mark_inode_dirty(in);
  }
  unlock_page(page);
  put_page(page);
  return static_cast<int>(copied);
}

sector_t generic_block_bmap(struct address_space *mapping, sector_t block, get_block_t *get_block) {
  const Geometry g = geometry_of(mapping);
  struct buffer_head bh;
  map_one(g, &bh);
  (void)get_block(g.inode, block, &bh, 0);
  // The result of get_block is dropped, so a lookup that fails without mapping anything gives 0,
  // just as a hole does.
  return buffer_mapped(&bh) ? bh.b_blocknr : 0;
}

// Clears the rest of the block that contains from, in the cached page, and leaves the device write
// to write-back. With 1024-byte blocks and from 5000, offset is 904 and the 120 bytes 5000 to 5119
// are cleared. A block-aligned from needs nothing.
int block_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block) {
  const Geometry g = geometry_of(mapping);
  const unsigned offset = static_cast<unsigned>(from & (g.bsize - 1));
  if (offset == 0) return 0;
  const sector_t block = static_cast<sector_t>(from >> g.bits);
  struct buffer_head bh;
  map_one(g, &bh);
  int rc = get_block(g.inode, block, &bh, 0);
  if (rc) return rc;
  if (!buffer_mapped(&bh)) return 0;  // a hole reads as zeros already
  struct page *page = grab_cache_page_write_begin(mapping, static_cast<pgoff_t>(from >> PAGE_SHIFT), 0);
  if (!page) return -ENOMEM;
  const unsigned in_page = static_cast<unsigned>(from & (PAGE_SIZE - 1)) & ~(g.bsize - 1);
  if (!PageUptodate(page)) {
    rc = mpage_readpage(page, get_block);  // unlocks the page
    // The lock is retaken even when the read failed, because the common exit below unlocks the
    // page.
    lock_page(page);
  }
  if (rc == 0) {
    std::memset(page->data + in_page + offset, 0, g.bsize - offset);
    set_page_dirty(page);
  }
  unlock_page(page);
  put_page(page);
  return rc;
}

// Reads block by block through a bounce buffer, so position and length need no alignment. With
// 512-byte blocks, 1000 bytes from 700 are copied as 324, 512 and 164. The file's cached pages are
// not consulted. ki_pos and iter->count are advanced here, while ubuf stays put and is indexed by
// done.
ssize_t blockdev_direct_read(struct kiocb *iocb, struct iov_iter *iter, get_block_t *get_block) {
  struct inode *in = iocb->ki_filp->f_inode;
  const Geometry g = geometry_of(in->i_mapping);
  size_t done = 0;
  std::vector<char> block(g.bsize);
  while (iter->count > 0 && iocb->ki_pos < i_size_read(in)) {
    const sector_t b = static_cast<sector_t>(iocb->ki_pos >> g.bits);
    const unsigned off = static_cast<unsigned>(iocb->ki_pos & (g.bsize - 1));
    size_t n = std::min<size_t>(g.bsize - off, iter->count);
    n = std::min<size_t>(n, static_cast<size_t>(i_size_read(in) - iocb->ki_pos));
    struct buffer_head bh;
    map_one(g, &bh);
    int rc = get_block(in, b, &bh, 0);
    if (!rc && buffer_mapped(&bh))
      rc = kstub_bdev_rw_blocks(in->i_sb->s_bdev, false, bh.b_blocknr, g.bsize, 1, block.data());
    else if (!rc)
      std::fill(block.begin(), block.end(), 0);
    // Once some bytes were delivered, their count is returned in place of the error.
    if (rc) return done ? static_cast<ssize_t>(done) : rc;
    const unsigned long left = copy_to_user(iter->ubuf + done, block.data() + off, n);
    done += n - left;
    iter->count -= n - left;
    iocb->ki_pos += static_cast<loff_t>(n - left);
    if (left) return done ? static_cast<ssize_t>(done) : -EFAULT;
  }
  return static_cast<ssize_t>(done);
}

// Settles where the write starts and how long it may be, changing ki_pos and from->count in place.
// With a limit of 4096, 200 bytes at 4000 are cut to 96. An append takes its position from i_size,
// so the inode lock must be held from here until the write is done, as generic_file_write_iter
// does.
ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from) {
  struct inode *in = iocb->ki_filp->f_mapping->host;
  if (from->count == 0) return 0;
  if (iocb->ki_flags & IOCB_APPEND) iocb->ki_pos = i_size_read(in);
  const loff_t limit = in->i_sb->s_maxbytes;
  if (iocb->ki_pos >= limit) return -EFBIG;
  from->count = static_cast<size_t>(std::min<loff_t>(static_cast<loff_t>(from->count), limit - iocb->ki_pos));
  return static_cast<ssize_t>(from->count);
}

// Tries direct I/O when asked and sends whatever it did not take through the page cache. A failure
// after some bytes were written yields the count so far, not the error. Takes no inode lock
// itself.
ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from) {
  struct file *file = iocb->ki_filp;
  struct address_space *mapping = file->f_mapping;
  ssize_t written = 0;
  if ((iocb->ki_flags & IOCB_DIRECT) && mapping->a_ops->direct_IO) {
    from->write = true;
    written = mapping->a_ops->direct_IO(iocb, from);
    if (written < 0) return written;
    // On a write, direct_IO is expected to leave ki_pos and from->count as they were: the position
    // is advanced here, and the remainder below is computed from the full count.
    iocb->ki_pos += written;
  }
  if (static_cast<size_t>(written) < from->count) {
    const ssize_t rc = generic_perform_write(file, from->ubuf + written, from->count - static_cast<size_t>(written),
                                             iocb->ki_pos);
    if (rc < 0) return written ? written : rc;
    if (iocb->ki_flags & IOCB_DIRECT) {
      // What direct I/O declined went through the cache: it reaches the device now and its
      // pages go, as after a direct write.
      const loff_t end = iocb->ki_pos + rc - 1;
      // end is inclusive, so with rc 0 it would lie before the start. If 4096 of 5000 bytes at
      // position 0 went directly, the other 904 give end 4999, and with 4096-byte pages just page
      // 1 is written out and invalidated.
      if (rc > 0) {
        const int err = filemap_write_and_wait_range(mapping, iocb->ki_pos, end);
        if (err) return written ? written : err;
        (void)invalidate_mapping_pages(mapping, static_cast<pgoff_t>(iocb->ki_pos >> PAGE_SHIFT),
                                       static_cast<pgoff_t>(end >> PAGE_SHIFT));
      }
    }
    iocb->ki_pos += rc;
    written += rc;
  }
  return written;
}

// Must run after ki_pos has moved past the write, since the range is counted back from it: 100
// bytes ending at ki_pos 600 sync 500 to 599. A failed fsync replaces the byte count, although the
// position stays advanced.
ssize_t generic_write_sync(struct kiocb *iocb, ssize_t count) {
  struct file *file = iocb->ki_filp;
  if (count > 0 && (iocb->ki_flags & (IOCB_DSYNC | IOCB_SYNC)) && file->f_op && file->f_op->fsync) {
    const int datasync = (iocb->ki_flags & IOCB_SYNC) ? 0 : 1;
    const int err = file->f_op->fsync(file, iocb->ki_pos - count, iocb->ki_pos - 1, datasync);
    if (err) return err;
  }
  return count;
}

ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from) {
  struct inode *in = iocb->ki_filp->f_mapping->host;
  inode_lock(in);
  ssize_t ret = generic_write_checks(iocb, from);
  if (ret > 0) ret = __generic_file_write_iter(iocb, from);
  inode_unlock(in);
  // Syncing after the unlock spares other writers the wait for the device and lets an fsync that
  // takes the inode lock itself run without deadlock.
  if (ret > 0) ret = generic_write_sync(iocb, ret);
  return ret;
}
