// The glue's write path: write() of a file, the unit write between the core's allocation and
// its commit through the page cache, fsync and the flush of a close(2), which write out the
// buffers, the block mapping behind the page cache and bmap, and the address-space operations
// built on it.
#include <algorithm>

#include "trfs2_glue.h"

namespace TRFS_NS {
namespace glue {

namespace {
constexpr const char *SRC = TRFS_SRC_GLUE_SUPER;
constexpr int BUDGET = 10;

#define RATED(...)                                              \
  do {                                                          \
    if (should_be_printed2(SRC, __LINE__, BUDGET)) __VA_ARGS__; \
  } while (0)

const char *fname(struct file *file) {
  return file->f_dentry ? reinterpret_cast<const char *>(file->f_dentry->d_name.name) : "?";
}

int alloc_errno(int rc) {
  switch (rc) {
    case TRFS_E_INTR: return -EINTR;
    case TRFS_E_NOT_FILE: return -EBADF;
    case TRFS_E_ACCESS: return -EACCES;
    case TRFS_E_NOSPC: return -ENOSPC;
    default: return -EIO;
  }
}

int iocb_flags(struct file *file, struct inode *inode) {
  int flags = 0;
  // A unit of a buffered file goes where its buffer placed it: the file's size may be its
  // pre-allocation, far past its data (an append was placed at the data's end by write()).
  const bool buffered = rec_file(inode) || myfolder_file(inode);
  if ((file->f_flags & O_APPEND) && !buffered) flags |= IOCB_APPEND;
  if (file->f_flags & O_DIRECT) flags |= IOCB_DIRECT;
  if ((file->f_flags & O_DSYNC) || (inode->i_sb->s_flags & MS_SYNCHRONOUS) || (inode->i_flags & S_SYNC))
    flags |= IOCB_DSYNC;
  if ((file->f_flags & O_SYNC & ~O_DSYNC) != 0) flags |= IOCB_SYNC;
  // Recording data is written through: the device has it when the write returns, and no
  // page of it lingers in the cache.
  if (buffered) flags |= IOCB_DIRECT;
  return flags;
}

ssize_t buffered_write(struct file *file, mux_buf *mb, const char *buf, u32 len, loff_t *ppos);

ssize_t short_count(loff_t *ppos, u32 n) {
  *ppos += n;
  return n;
}

// Of a call's `taken` bytes from pos, those in the file (or still buffered) after a unit
// failed: the ones below the file's data end. Only for a call that appends to the write unit:
// a rewrite below it goes through the update buffer, and a failed one is not known to be in.
u32 bytes_in_file(const mux_buf *mb, bool appends, loff_t pos, u32 taken) {
  const loff_t end = mux_buf_data_end(mb);
  if (!appends || end <= pos) return 0;
  return static_cast<u32>(std::min<loff_t>(end - pos, taken));
}

// The commit of clusters the core has given the file. A killed caller's wait for the core's lock
// gives up before the commit changes anything, but the clusters are the file's by then (a
// recording's first allocation takes its whole pre-sized chain from the folder's ring): left
// uncommitted, they lie past the ring's newest cluster, where the next allocation meets them as
// damage and latches the volume. So the commit waits on for the lock; the core holds it briefly.
int commit_alloc(struct file *file, u32 allowed, u32 written) {
  int rc;
  while ((rc = core.commit_alloc_clusters(file, allowed, written)) == TRFS_E_INTR) msleep(1);
  return rc;
}

}  // namespace

bool rec_file(struct inode *inode) {
  const trfs_fid *fid = fid_of(inode);
  return fid->type == FID_FILE && fid->seg && fid->seg->seg_type == SEG_TYPE_REC;
}

bool myfolder_file(struct inode *inode) {
  const trfs_fid *fid = fid_of(inode);
  return fid->type == FID_FILE && fid->seg && fid->seg->rec_type == REC_TYPE_USER_FOLDER;
}

mux_buf *mux_of(struct file *file) {
  const int slot = fopn_slot_of(file);
  if (slot < 0 || slot >= static_cast<int>(FOPN_ENTRIES)) return nullptr;
  return static_cast<mux_buf *>(SBI(file_inode(file)->i_sb)->mux[slot]);
}

ssize_t sync_write(struct file *file, const char *buf, size_t count, loff_t *ppos) {
  const char *fn = GLUE_FN("sync_write");
  struct inode *inode = file_inode(file);
  const trfs_fid *fid = fid_of(inode);
  const u32 len = static_cast<u32>(std::min<size_t>(count, 0x7FFFF000));
  if (rec_file(inode) || myfolder_file(inode)) {
    // The urgent close ended the file in the core: data after it would be taken into the
    // buffer and lost at power-off, so the write fails at once.
    if (stale_slot(SBI(inode->i_sb), file) >= 0) return -EBADF;
    mux_buf *mb = mux_of(file);
    if (!mb) return -EBADF;
    // The writer lock keeps the file's other writes out for the whole call, whatever name or
    // descriptor they come through (see mux_buf::wlock); then the buffer's lock.
    wait_note note;
    wait_begin(&note, WAIT_FILE_BUF, file);
    int locked = mutex_lock_killable(&mb->wlock);
    if (locked == 0 && (locked = mutex_lock_killable(&mb->lock)) != 0) mutex_unlock(&mb->wlock);
    wait_end(&note);
    if (locked != 0) {
      glue_killed(fn);
      return -EINTR;
    }
    ssize_t r = -EBADF;
    // The file's close has begun (the close ioctl leaves the descriptor open): refused, as
    // after any close.
    if (mux_buf_takes(mb, file)) {
      // An append goes to the end of the file's data, written or buffered: a recording being
      // written shows its whole pre-allocation as its size.
      if (file->f_flags & O_APPEND) *ppos = mux_buf_data_end(mb);
      r = buffered_write(file, mb, buf, len, ppos);
    }
    mutex_unlock(&mb->lock);
    mutex_unlock(&mb->wlock);
    return r;
  }
  loff_t end = *ppos;
  const ssize_t r = sync_write_unit(file, buf, len, len, *ppos, false, &end);
  if (r < static_cast<ssize_t>(len))
    RATED(glue_err(SRC, fn, "3 name=%s (%d,%d) pos=%lld len=%d size=%d rsize=%d dsize=%d ret=%d\n", fname(file),
                   static_cast<int>(fid->dir), static_cast<int>(fid->entry), static_cast<long long>(*ppos),
                   static_cast<int>(len), static_cast<int>(fid->size), static_cast<int>(fid->rsize),
                   static_cast<int>(fid->dsize), static_cast<int>(r)));
  if (r > 0) *ppos = end;
  return r;
}

namespace {

ssize_t buffered_write(struct file *file, mux_buf *mb, const char *buf, u32 len, loff_t *ppos) {
  const char *fn = GLUE_FN("sync_write");
  const trfs_fid *fid = fid_of(file_inode(file));
  {
    // A unit the write thread could not write fails the file's next write.
    if (const int err = mux_buf_take_error(mb, file)) return err;
    // Bytes that earlier calls reported as written and that still wait in the buffers: a flush
    // that fails loses them, which this call's error does not tell, so their writer hears of it
    // again at its next write, fsync or close.
    bool earlier = mux_buf_has_data(mb);
    if (debug_enable && fid->size == 0 && rec_file(file_inode(file)) && !(file->f_mode & FMODE_READ))
      glue_info(" %s : name = %s (first write)\n", fn, fname(file));
    bool appends = *ppos >= mux_buf_unit_start(mb);
    u32 taken = 0;
    while (taken < len) {
      u32 consumed = 0;
      // In "myfolder" the units the buffered bytes will take are held for them now: a write
      // that finds no room hears of it here, not its close.
      u32 room = len - taken;
      if (mux_buf_hold_room(mb, *ppos + taken, len - taken, &room) != 0)
        return taken ? short_count(ppos, taken) : -EINTR;
      const loff_t end_before = mux_buf_data_end(mb);
      const u32 len_before = mb->w_len, data_before = mb->w_data_len;  // the write buffer's, before this step
      const int r = room ? mux_buf_write(mb, file, buf + taken, *ppos + taken, room, &consumed) : -1;
      if (r == MUX_AGAIN) {
        // The step waited for a write buffer with the buffer's lock let go: a cut through
        // another open may have moved the data's end. A call part of which is placed answers
        // that part: its rest would land at the old place, past a new end (a hole, and the
        // tail of a record whose head the cut took). An append not yet begun goes to the end
        // as it is now; the room is held again for what the buffer now holds.
        if (taken != 0 && mux_buf_data_end(mb) != end_before) return short_count(ppos, taken);
        if (taken == 0 && (file->f_flags & O_APPEND)) *ppos = mux_buf_data_end(mb);
        if (taken == 0) appends = *ppos >= mux_buf_unit_start(mb);
        earlier = earlier && mux_buf_has_data(mb);
        continue;
      }
      // The file's close began while the write waited for a write buffer, or the urgent close
      // ended the file while it waited at the gate.
      if (r < 0 && (!mux_buf_takes(mb, file) || stale_slot(SBI(file_inode(file)->i_sb), file) >= 0))
        return taken ? short_count(ppos, taken) : -EBADF;
      // A fatal signal ended the step's wait (for a write buffer, a recording's pre-allocation):
      // the killed call ends, with the bytes it placed.
      if (r < 0 && fatal_signal_pending(kstub_current())) return taken ? short_count(ppos, taken) : -EINTR;
      if (r < 0) {
        RATED(glue_err(SRC, fn, "1 name=%s (%d,%d) pos=%lld len=%d off=%d ret=%d\n", fname(file),
                       static_cast<int>(fid->dir), static_cast<int>(fid->entry), static_cast<long long>(*ppos),
                       static_cast<int>(len), static_cast<int>(taken), -ENOSPC));
        // What was taken so far waits in the buffers and is written with them.
        return taken ? short_count(ppos, taken) : -ENOSPC;
      }
      if (r == 1) {
        const bool rewrites = mb->u_fill != 0;
        const int f = mux_buf_flush(mb, 0);
        // A fatal signal ended the flush's wait: the units stay in the buffers for their next
        // flush, and only this call ends, with the bytes it placed there. A hole the step put
        // before bytes it never placed goes again (the file does not grow for them).
        if (f == -EINTR) {
          if (consumed == 0 && mb->w_buf && mb->w_len > len_before) {
            mb->w_len = len_before;
            mb->w_data_len = data_before;
            mb->w_full = 0;
          }
          return taken + consumed ? short_count(ppos, taken + consumed) : -EINTR;
        }
        if (f < 0) {
          RATED(glue_err(SRC, fn, "2 name=%s (%d,%d) pos=%lld len=%d off=%d ret=%d\n", fname(file),
                         static_cast<int>(fid->dir), static_cast<int>(fid->entry), static_cast<long long>(*ppos),
                         static_cast<int>(len), static_cast<int>(taken), f));
          // The unit may have found room for part of its bytes, which are in the file now: the
          // call answers those of its own as a short write. Bytes of earlier calls it dropped
          // (none when some of this call's are in) are their writer's to hear of.
          const u32 in_file = bytes_in_file(mb, appends, *ppos, taken + consumed);
          if (earlier && (in_file == 0 || rewrites)) mux_buf_note_error(mb, f);
          return in_file ? short_count(ppos, in_file) : f;
        }
        earlier = earlier && mux_buf_has_data(mb);
      }
      taken += consumed;
    }
    *ppos += len;
    return len;
  }
}

}  // namespace

ssize_t sync_write_unit(struct file *file, const char *buf, u32 len, u32 data_len, loff_t pos, bool locked,
                        loff_t *end) {
  const char *fn = TRFS_PICK("__trfs_sync_write", "__trfs2_sync_write");
  struct inode *inode = file_inode(file);
  struct super_block *sb = inode->i_sb;
  trfs2_sb_info *sbi = SBI(sb);
  trfs_fid *fid = fid_of(inode);
  trfs2_inode_info *ei = EI(inode);
  // The first write of a gated file waits for its token before s_lock (closes need s_lock).
  const bool first = gate_first_write(file);
  if (const int err = first ? gate_take_token(file, !locked && !in_write_thread) : 0; err != 0) return err;
  if (!locked && lock_s(sbi, fn)) return -EINTR;
  const int first_of_event = first ? gate_first_of_event(file) : 0;
  auto report = [&](int step, long long ret) {
    RATED(glue_err(SRC, fn, "%d name=%s (%d,%d) pos=%lld len=%d data_len=%d size=%d rsize=%d dsize=%d ret=%lld\n",
                   step, fname(file), static_cast<int>(fid->dir), static_cast<int>(fid->entry),
                   static_cast<long long>(pos), static_cast<int>(len), static_cast<int>(data_len),
                   static_cast<int>(fid->size), static_cast<int>(fid->rsize), static_cast<int>(fid->dsize), ret));
  };
  ssize_t ret = 0;
  u32 allowed = 0;
  struct kiocb kio;
  kio.ki_filp = file;
  kio.ki_pos = pos;
  kio.ki_flags = iocb_flags(file, inode);
  bool sync = false;
  // A recording's first allocation may remove the oldest recordings, no more than the core's
  // lists of removed names hold: the names of earlier removals go first, and after a refusal
  // the names of this one, and the core is asked again as long as some were there. A caller
  // that holds s_lock cannot give it up for the lookups.
  const bool chainless = fid->fc == FAT_EOC;
  const bool drains = chainless && !locked && rec_file(inode) && file->f_dentry;
  if (drains && drop_removed(sb, file->f_dentry->d_parent, false) != 0) return -EINTR;
  fid->size = static_cast<u32>(i_size_read(inode));
  const loff_t grown_from = fid->size;
  if (const int slot = fopn_slot_of(file); slot >= 0 && slot < static_cast<int>(FOPN_ENTRIES))
    vol_of(sb)->fopn[slot].pos = static_cast<u32>(pos);
  fid->dsize = static_cast<u32>(ei->alloc_size);
  // With s_lock held before the call (a close's or an fsync's write-out, the write thread, a
  // cut's, a "myfolder" unit's), the wait for the core's lock goes on through a kill: its holder
  // keeps it briefly, and given up there the unit would wait for a later flush that such a
  // caller (the release of a killed program's last descriptor among them) may never make. A
  // caller killed in its wait for s_lock above gives up instead, and its buffer keeps the unit.
  auto alloc = [&](int first_flag) {
    int r;
    while ((r = core.alloc_clusters(file, first_flag, len, &allowed)) == TRFS_E_INTR && locked) msleep(1);
    return r;
  };
  int rc = alloc(first_of_event);
  for (u32 dropped = 1; rc == TRFS_E_NOSPC && drains && dropped > 0;) {
    if (drop_removed(sb, file->f_dentry->d_parent, false, &dropped) != 0) return -EINTR;
    if (dropped == 0) break;
    fid->alloc_failed = 0;  // the refusal was the lists' room: the next try searches again
    rc = alloc(first_of_event);
  }
  // A recording file's first allocation takes its pre-sized chain and grants nothing yet: a
  // first unit that comes without the pre-allocation call (its first write did not start at
  // 0) asks again, or its data would be lost. The chain is committed to the folder's ring
  // first, as the pre-allocation call's own commit would: the next allocation starts afresh,
  // and a chain the ring never took lies past its newest cluster, where the next search
  // meets it as damage. The commit is made at position 0, so that it claims no data.
  if (rc == 0 && allowed == 0 && len != 0 && data_len != 0 && chainless && fid->fc != FAT_EOC) {
    const int slot = fopn_slot_of(file);
    fopn_entry *oe = slot >= 0 && slot < static_cast<int>(FOPN_ENTRIES) ? &vol_of(sb)->fopn[slot] : nullptr;
    if (oe != nullptr) oe->pos = 0;
    rc = commit_alloc(file, 0, 0);
    if (oe != nullptr) oe->pos = static_cast<u32>(pos);
    if (rc == 0) rc = alloc(0);
  }
  if (rc != 0) {
    ret = alloc_errno(rc);
    report(1, ret);
  } else {
    ei->alloc_size = fid->dsize;
    set_blocks(inode);
    data_len = std::min(data_len, allowed);
    ssize_t written = 0;
    if (data_len != 0) {
      struct iov_iter iter;
      iter.ubuf = const_cast<char *>(buf);
      iter.count = data_len;
      // Not the generic write: it takes the file's inode lock, which a truncate or chmod of the
      // file holds while it waits for s_lock. s_lock keeps the file's writes and truncations
      // apart here; a synchronous write is synced below.
      written = generic_write_checks(&kio, &iter);
      // A range the allocation does not cover is refused: mapped past the file's clusters it
      // would find the chain's end, which the core takes for damage.
      if (written > 0 && kio.ki_pos + written > ei->alloc_size) written = -ENOSPC;
      if (written > 0) written = __generic_file_write_iter(&kio, &iter);
      // Bytes that grow the file go to the device before the commit gives the core its new
      // size: any sync, journal record or cache write-back of the core may put that size on the
      // card, and the size must never cover bytes still in the page cache (the zeros of a gap
      // among them). The core flushes the device between them and the size (data_fence).
      if (written > 0 && !(kio.ki_flags & IOCB_DIRECT) && kio.ki_pos > grown_from) {
        const loff_t from = std::min<loff_t>(grown_from, kio.ki_pos - written);
        if (const int e = filemap_write_and_wait_range(inode->i_mapping, from, kio.ki_pos - 1); e != 0) written = e;
      }
      if (written < static_cast<ssize_t>(data_len)) report(2, written);
      if (written > 0 && end) *end = kio.ki_pos;
    }
    bool settled = true;
    if (written < 0) {
      ret = written;  // not committed: the close settles a recording's allocation
    } else if ((rc = commit_alloc(file, allowed, static_cast<u32>(written))) != 0) {
      settled = false;
      ret = -EIO;
      report(3, ret);
    } else {
      i_size_write(inode, fid->size);
      // A written-through unit's pages left the cache once on the card, before the commit
      // counted its bytes: a reader's page read in between mapped them as never written
      // (zeros) and would go on standing for them. Such pages go now.
      if (written > 0 && (kio.ki_flags & IOCB_DIRECT)) {
        const auto from = static_cast<pgoff_t>((kio.ki_pos - written) >> PAGE_SHIFT);
        const auto to = static_cast<pgoff_t>((kio.ki_pos - 1) >> PAGE_SHIFT);
        (void)invalidate_inode_pages2_range(inode->i_mapping, from, to);
      }
      ret = written;
      if (first) gate_token_used(file);
      sync = written > 0 && (kio.ki_flags & (IOCB_DSYNC | IOCB_SYNC));
    }
    // Any other file's allocation linked the unit's clusters into its chain at once: those past
    // what a failed copy committed go back now (no close cuts them), or a cut or removal of the
    // file, which goes by its size, would leave them in no chain. The pages copied past that
    // end go with them.
    if (settled && written < static_cast<ssize_t>(data_len) && !rec_file(inode)) {
      int u;
      while ((u = core.undo_alloc_clusters(inode, fid->size)) == TRFS_E_INTR) msleep(1);
      if (u != 0) report(5, u);
      i_size_write(inode, fid->size);
      ei->alloc_size = fid->dsize;
      set_blocks(inode);
      truncate_pagecache(inode, fid->size);
    }
  }
  if (sync) {
    // A synchronous write is synced here, as the file's fsync would but for the inode lock (a
    // truncate or chmod of the file holds it while it waits for s_lock) and for the wait for
    // the file's queued units (the write thread's unit among them): the range reaches the card,
    // then the volume's records. Under s_lock, so that no truncation cuts the range meanwhile.
    int err = filemap_write_and_wait_range(inode->i_mapping, kio.ki_pos - ret, kio.ki_pos - 1);
    if (err == 0) err = sync_mapping_buffers(inode->i_mapping);
    if (err == 0 && (rc = core.sync_vol(sb)) != 0) err = rc == TRFS_E_INTR ? -EINTR : -EIO;
    // A buffered file's unit is in the file by now: a killed caller's sync gives up, and the
    // unit counts as written (its buffer must not keep it); the file's next sync makes it
    // durable.
    if (err == -EINTR && (rec_file(inode) || myfolder_file(inode))) err = 0;
    if (err) {
      ret = err;
      report(4, ret);
    }
  }
  if (!locked) mutex_unlock(&sbi->s_lock);
  return ret;
}

// --- fsync and the flush of a descriptor's close ---------------------------------------------------
namespace {

// What the write buffer of `file` holds goes out, as at its close, and the file writes on from
// where it ended: those bytes were reported written, and an fsync or a close(2) of a descriptor
// answers for them. The caller holds the buffer's lock, and the file's close has not begun. A
// first unit whose event has not begun stays for the gate at a close(2) (fsync false); an fsync
// writes it at once, with its token when the event has begun and one is free, else without, as
// a killed writer's close does: the kernel holds the file's lock across the fsync, and a wait
// for the event here would hold the writer's next write (which the event's end may need) and
// every unlink or rename of the file. The buffer's lock and s_lock are the only waits; their
// holders give them up without waiting for another program. 0 or -errno.
int write_out_locked(mux_buf *mb, struct file *file, bool fsync) {
  mux_buf_wait_queued(mb);
  trfs2_sb_info *sbi = SBI(file_inode(file)->i_sb);
  if (!fsync && gate_first_write(file) && (gate_take_token(file, false) != 0 || !mb->gate_token)) {
    mux_buf_park(mb, true);
    return 0;
  }
  if (lock_s(sbi, GLUE_FN("file_fsync"))) return -EINTR;
  const int r = wl.buf_flush(mb, 1);
  mutex_unlock(&sbi->s_lock);
  if (r >= 0) return 0;
  // The buffer's other users may have written the bytes lost: each hears of it; this one hears
  // now.
  mux_buf_note_error(mb, r);
  (void)mux_buf_take_error(mb, file);
  (void)mux_buf_take_lost(mb, file);
  return r;
}

int write_out_buffer(struct file *file, bool fsync) {
  mux_buf *mb = mux_of(file);
  if (!mb || !mux_buf_serves(mb, file)) return 0;
  if (mutex_lock_killable(&mb->lock) != 0) {
    glue_killed(GLUE_FN("file_fsync"));
    return -EINTR;
  }
  // A file whose close has begun is written out by the close.
  const int err = mux_buf_takes(mb, file) && mux_buf_has_data(mb) ? write_out_locked(mb, file, fsync) : 0;
  mutex_unlock(&mb->lock);
  return err;
}

// An fsync answers for every write of the file that returned, whoever made it: the bytes that
// the file's other opens (another program's) hold in their buffers go out too, each under its
// buffer's lock, so that it lands between that writer's calls. A failure is the fsync's and the
// writer's (it lost bytes reported written). 0 or -errno.
int write_out_others(struct file *file) {
  struct inode *inode = file_inode(file);
  mux_buf *found[MUX_BUFS];
  const u32 n = mux_buf_find(inode, found);
  int err = 0;
  for (u32 i = 0; i < n; i++) {
    mux_buf *mb = found[i];
    if (mutex_lock_killable(&mb->lock) != 0) {
      glue_killed(GLUE_FN("file_fsync"));
      return -EINTR;
    }
    // The buffer is still this file's other open, whose close has not begun (it sets open_for
    // under the lock held here, so the open stays until the lock is given up).
    struct file *owner = mb->open_for;
    if (owner && owner != file && owner == mb->owner && file_inode(owner) == inode && mux_buf_has_data(mb)) {
      const int r = write_out_locked(mb, owner, true);
      // The fsync's caller was killed as it waited for s_lock: nothing was lost, the bytes stay
      // in the buffer, and the buffer's users hear nothing of it.
      if (r == -EINTR) {
        mutex_unlock(&mb->lock);
        return r;
      }
      if (r < 0) {
        mux_buf_note_error(mb, r);
        if (!err) err = r;
      }
    }
    mutex_unlock(&mb->lock);
  }
  return err;
}

// The units of the file's closes left to the gate (their callers were told the files are
// closed) go out now; each such close then ends at once (see gate_take_token). 0 or -errno.
int write_out_pending(struct file *file) {
  struct inode *inode = file_inode(file);
  trfs2_sb_info *sbi = SBI(inode->i_sb);
  if (lock_s(sbi, GLUE_FN("file_fsync"))) return -EINTR;
  const int err = mux_buf_write_pending(inode);
  mutex_unlock(&sbi->s_lock);
  gate_wrote_pending(inode);
  return err;
}

}  // namespace

int sync_file(struct file *file, loff_t start, loff_t end, int datasync, bool fsync) {
  const char *fn = GLUE_FN("file_fsync");
  const char *name = fname(file);
  // A file the urgent close ended: its data went out with that close, and the file is no
  // longer open in the volume (its writes answer the same).
  if (stale_slot(SBI(file_inode(file)->i_sb), file) >= 0) return -EBADF;
  int err = write_out_buffer(file, fsync);
  // An fsync also answers for the writes of the file's other opens, and for the units of its
  // closes left to the gate.
  if (fsync && !err) err = write_out_others(file);
  if (fsync && !err) err = write_out_pending(file);
  if (const int e = generic_file_fsync(file, start, end, datasync); !err) err = e;
  // The file's queued units are written by now; one that failed is fsync's error.
  if (mux_buf *mb = mux_of(file); !err && mb && mux_buf_serves(mb, file)) {
    mux_buf_wait_queued(mb);
    err = mux_buf_take_error(mb, file);
    if (const int lost = mux_buf_take_lost(mb, file); !err) err = lost;
  }
  if (err) glue_err(SRC, fn, "1 name=%s err=%d\n", name, err);
  const int rc = core.sync_vol(file->f_inode->i_sb);
  if (rc != 0) {
    const int e2 = rc == TRFS_E_INTR ? -EINTR : -EIO;
    glue_err(SRC, fn, "2 name=%s err=%d\n", name, e2);
    if (!err) err = e2;
  }
  return err;
}

// --- block mapping -------------------------------------------------------------------------------
int bmap_block(struct inode *inode, sector_t block, sector_t *phys, unsigned long *mapped, int create, int for_bmap) {
  const char *fn = TRFS_PICK("__trfs_bmap", "__trfs2_bmap");
  *phys = 0;
  *mapped = 0;
  const unsigned bits = inode->i_blkbits;
  const u64 bs = u64{1} << bits;
  const trfs2_inode_info *ei = EI(inode);
  const trfs_fid *fid = fid_of(inode);
  u64 last;
  if (for_bmap) {
    last = static_cast<u64>(ei->alloc_size) >> bits;
    if (block >= last) return 0;
  } else {
    last = (static_cast<u64>(i_size_read(inode)) + bs - 1) >> bits;
    if (block >= last) {
      if (!create) return 0;
      last = (static_cast<u64>(ei->alloc_size) + bs - 1) >> bits;
      if (block >= last) return 0;
    } else if (!create && rec_file(inode)) {
      // A recording shows its whole pre-allocation as its size while a writer has it open,
      // but only the bytes up to its committed end were written here: the clusters past it
      // still hold what the ring left there (removed recordings), so a reader gets zeros. A
      // close that cuts the file back to that end never takes a cluster below it.
      const u64 written = (u64{fid->rsize} + bs - 1) >> bits;
      if (block >= written) return 0;
      last = std::min(last, written);
    }
  }
  const trfs2_volume *vol = vol_of(inode->i_sb);
  const u32 shift = vol->cluster_bits - bits;
  const u64 per_clu = u64{1} << shift;
  const u32 index = static_cast<u32>(block >> shift);
  const u64 offset = block & (per_clu - 1);
  u32 clu = 0xFFFFFFFF;
  int rc;
  // A writer maps blocks of clusters its allocation has linked into the file's chain already:
  // a killed writer that gave up here would leave its unit uncommitted, the chain longer than
  // the file, and the clusters past its end in no file once it is cut or removed. So a writer's
  // mapping waits on for the core's lock, which the core holds briefly; a reader's gives up.
  while ((rc = core.map_cluster(inode, index, &clu)) == TRFS_E_INTR && create) msleep(1);
  if (rc != 0) {
    const int err = rc == TRFS_E_INTR ? -EINTR : -EIO;
    glue_err(SRC, fn, "dir=%d entry=%d err=%d\n", static_cast<int>(fid->dir), static_cast<int>(fid->entry), err);
    return err;
  }
  if (clu == 0xFFFFFFFF) {
    RATED(glue_err(SRC, fn, "dir=%d entry=%d size=%d first_clu=%d clu_offset=%d\n", static_cast<int>(fid->dir),
                   static_cast<int>(fid->entry), static_cast<int>(fid->size), static_cast<int>(fid->fc),
                   static_cast<int>(index)));
    return 0;
  }
  const u64 data_first = (u64{vol->data_sector} << TRFS2_SECTOR_BITS) >> bits;
  *phys = (u64{clu - FIRST_CLUSTER} << shift) + data_first + offset;
  *mapped = static_cast<unsigned long>(std::min<u64>(per_clu - offset, last - block));
  return 0;
}

namespace {

int map_block(struct inode *inode, sector_t block, struct buffer_head *bh, int create, int for_bmap) {
  const unsigned bits = inode->i_blkbits;
  unsigned long max = bh->b_size >> bits;
  sector_t phys = 0;
  unsigned long mapped = 0;
  const int err = bmap_block(inode, block, &phys, &mapped, create, for_bmap);
  if (err) return err;
  if (phys) {
    map_bh(bh, inode->i_sb, phys);
    max = std::min(max, mapped);
    if (create) {
      const u64 bs = u64{1} << bits;
      if (block >= (u64{fid_of(inode)->rsize} + bs - 1) >> bits) set_buffer_new(bh);
      // A metadata read may have cached the block: its copy is stale once data goes there.
      if (struct buffer_head *cached = sb_find_get_block(inode->i_sb, phys)) {
        clear_buffer_uptodate(cached);
        brelse(cached);
      }
    }
  }
  bh->b_size = max << bits;
  return 0;
}

}  // namespace

int get_block(struct inode *inode, sector_t block, struct buffer_head *bh, int create) {
  return map_block(inode, block, bh, create, 0);
}

int get_block_bmap(struct inode *inode, sector_t block, struct buffer_head *bh, int) {
  return map_block(inode, block, bh, 0, 1);
}

void write_failed(struct address_space *mapping, loff_t end) {
  struct inode *inode = mapping->host;
  if (rec_file(inode) || end <= i_size_read(inode)) return;
  trfs2_inode_info *ei = EI(inode);
  trfs_fid *fid = fid_of(inode);
  down_write(&ei->truncate_lock);
  fid->size = static_cast<u32>(end);
  fid->dsize = static_cast<u32>(ei->alloc_size);
  const loff_t isize = i_size_read(inode);
  // The clusters past isize are in the file's chain already: a killed writer waits on for the
  // core's lock, or they would stay there past the size the file ends with.
  int rc;
  while ((rc = core.undo_alloc_clusters(inode, static_cast<u32>(isize))) == TRFS_E_INTR) msleep(1);
  if (rc != 0) {
    glue_err(SRC, GLUE_FN("write_failed"), "dir=%d entry=%d osize=%lld nsize=%lld err=%d\n",
             static_cast<int>(fid->dir), static_cast<int>(fid->entry), static_cast<long long>(end),
             static_cast<long long>(isize), rc);
  } else {
    inode->i_mtime = inode->i_ctime = current_time(inode);
    i_size_write(inode, fid->size);
    ei->alloc_size = fid->dsize;
    set_blocks(inode);
    if (i_size_read(inode) < end) truncate_pagecache(inode, i_size_read(inode));
  }
  up_write(&ei->truncate_lock);
}

// --- address-space operations --------------------------------------------------------------------
namespace {

int writepage(struct page *page, struct writeback_control *wbc) { return block_write_full_page(page, get_block, wbc); }

int readpage(struct file *, struct page *page) { return mpage_readpage(page, get_block); }

int writepages(struct address_space *mapping, struct writeback_control *wbc) {
  return mpage_writepages(mapping, wbc, get_block);
}

int write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                struct page **pagep, void **fsdata) {
  struct inode *inode = mapping->host;
  *pagep = nullptr;
  // The file's bytes up to the write are data or zeros: the clusters the allocation gave for a
  // gap before pos may hold a removed file's old bytes, so the gap is zeroed from the file's
  // end (i_size, which follows the pages written) and not from the end of the allocation,
  // which already covers pos.
  loff_t bytes = std::min<loff_t>(i_size_read(inode), EI(inode)->alloc_size);
  const int err = cont_write_begin(file, mapping, pos, len, flags, pagep, fsdata, get_block, &bytes);
  if (err) {
    const trfs_fid *fid = fid_of(inode);
    glue_err(SRC, GLUE_FN("write_begin"), "dir=%d entry=%d pos=%lld len=%d err=%d\n", static_cast<int>(fid->dir),
             static_cast<int>(fid->entry), static_cast<long long>(pos), static_cast<int>(len), err);
    write_failed(mapping, pos + len);
  }
  return err;
}

int write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
              struct page *page, void *fsdata) {
  struct inode *inode = mapping->host;
  const int err = generic_write_end(file, mapping, pos, len, copied, page, fsdata);
  if (err < static_cast<int>(len)) {
    const trfs_fid *fid = fid_of(inode);
    glue_err(SRC, GLUE_FN("write_end"), "dir=%d entry=%d pos=%lld len=%d copied=%d err=%d\n",
             static_cast<int>(fid->dir), static_cast<int>(fid->entry), static_cast<long long>(pos),
             static_cast<int>(len), static_cast<int>(copied), err);
    write_failed(mapping, pos + len);
  }
  trfs2_inode_info *ei = EI(inode);
  if (err >= 0 && !(ei->attr & 0x20)) {
    inode->i_mtime = inode->i_ctime = current_time(inode);
    ei->attr |= 0x20;
    mark_inode_dirty(inode);
  }
  return err;
}

sector_t bmap(struct address_space *mapping, sector_t block) {
  trfs2_inode_info *ei = EI(mapping->host);
  down_read(&ei->truncate_lock);
  const sector_t r = generic_block_bmap(mapping, block, get_block_bmap);
  up_read(&ei->truncate_lock);
  return r;
}

// Writes are declined (the kernel then writes through the cache and drops the pages); reads
// go straight to the mapped blocks.
ssize_t direct_IO(struct kiocb *iocb, struct iov_iter *iter) {
  if (iter->write) return 0;
  return blockdev_direct_read(iocb, iter, get_block);
}

}  // namespace

const struct address_space_operations aops = {
    .writepage = writepage,
    .readpage = readpage,
    .write_begin = write_begin,
    .write_end = write_end,
    .bmap = bmap,
    .direct_IO = direct_IO,
    .writepages = writepages,
};

}  // namespace glue
}  // namespace TRFS_NS
