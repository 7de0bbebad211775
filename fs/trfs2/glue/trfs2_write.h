// The glue's write layer: the write path with its block mapping (trfs2_write.cpp), the
// recording write gates (trfs2_gate.cpp) and the mux write buffers with the write thread
// (trfs2_wbuf.cpp). Included from trfs2_glue.h.
#pragma once

#include <atomic>

#include "kstub/buffer_io.h"

namespace TRFS_NS {
namespace glue {

inline constexpr u32 UBUF_SIZE = 128 * 1024;  // the update buffer of a mux buffer
inline constexpr u32 MUX_BUFS = 6;
inline constexpr u32 WRITE_QS = 6;
inline constexpr u32 WBUF_SLOTS_MAX = 128;
// Closes left to the write gate at most (each keeps its first unit, one write unit of memory,
// outside the six mux buffers, until its event begins); a last close beyond them writes its
// unit at once.
inline constexpr u32 MUX_PENDING_MAX = 8;

// The write buffers of one file open for writing in a recording folder or "myfolder".
struct mux_buf {
  // Changes hands under the buffer's lock and mbuf_mutex (see user).
  std::atomic<struct file *> owner;
  // The write buffer: one write unit gathered from start on.
  s64 w_start;
  u32 w_len;       // bytes covered from the start (holes included)
  u32 w_data_len;  // bytes holding data, never above w_len
  u8 w_full;
  s32 w_slot;
  u8 *w_buf;  // none while the mux buffer holds no write buffer
  // The update buffer: rewrites below the write buffer.
  s64 u_start;
  u32 u_fill;
  u8 u_flush;
  u8 *u_data;
  // With io_sched: units queued and written, and the end of the queued data (the file's next
  // unit starts there, not at the card's rsize, which lags behind the queue).
  std::atomic<u32> queued;
  std::atomic<u32> completed;
  s64 q_end;
  // Held by the writer while it fills and flushes; an urgent flush leaves a busy file alone.
  // Set up once with the buffers, never while the buffer changes hands: a writer that raced a
  // close may still wait for it.
  struct mutex lock;
  // The writer lock: held by a write(2) of the file across its whole call, taken before lock
  // and set up as it is. The kernel puts only one inode's writes in a row, and one file may be
  // several inodes above us (names the volume folds together, a mapping's write-back), while a
  // write lets `lock` go for its wait for a write buffer: the writer lock keeps every other
  // write of the file out meanwhile, so that no second write installs a buffer over the
  // first's, and an append is placed and written in one step. Only writers take it; its holder
  // waits for lock, s_lock, a write buffer and (a recording's first unit) its gate token, none
  // of which needs a writer lock to be given up.
  struct mutex wlock;
  // The file whose writes the buffer takes (checked under lock): cleared when the file's close
  // begins, so that a write through a descriptor the close ioctl left open is refused rather
  // than filling a buffer given back at the close, or another file's by then.
  std::atomic<struct file *> open_for;
  // The descriptors whose writes the buffer takes, each at its open slot: the owner alone for a
  // recording (one writer per file), every writing open of the file in "myfolder". Bytes a write accepted are the file's, not the descriptor's: the file's opens
  // share one buffer, so that no unit is an image with zeros where another open wrote and an
  // append lands where the bytes of all of them end. The owner is one of them, whose open
  // record writes the units; the buffer passes to another user at the owner's close. A user
  // joins with s_lock held and leaves with the buffer's lock and s_lock held, both under
  // mbuf_mutex as well.
  std::atomic<struct file *> user[FOPN_ENTRIES];
  // The first-write token of the write gate, taken by the writer's own task (never by the
  // write thread, never under s_lock) before its first unit goes out.
  u8 gate_token;
  // The first error a queued unit of the file met: each user's next write, fsync and close
  // report it (once each).
  std::atomic<int> io_err;
  // The first error that lost bytes a write had reported as written, until an fsync or the
  // close of each user reports it: a later write that hears of it fails for its own bytes,
  // which does not tell its writer that bytes reported before are gone.
  std::atomic<int> lost_err;
  // The users (slot bits) yet to hear of io_err and of lost_err; each error stays until every
  // user that was there when it came has heard of it. Changed under mbuf_mutex.
  std::atomic<u32> io_pending;
  std::atomic<u32> lost_pending;
  // A file of "myfolder": the segment's allocation units held for its buffered bytes, so that
  // a full folder is heard at the write that finds no room and never at a later flush: those
  // of the write buffer's unit, and in all (queued units included). Taken under s_lock.
  u32 w_units;
  std::atomic<u32> held_units;
};

// The bytes that files open for writing on one inode of "myfolder" hold in their buffers, kept
// still for a reader (their buffers' locks and s_lock held) from begin to end.
struct buffered_view {
  mux_buf *mb[MUX_BUFS];
  u32 n;
  struct inode *inode;
};

// --- write path (trfs2_write.cpp) ---------------------------------------------------------------
// Allocation for len bytes at pos, data_len (<= len) of them written from buf (none for a
// pre-allocation), commit. locked: the caller holds s_lock. Bytes written or -errno.
ssize_t sync_write_unit(struct file *file, const char *buf, u32 len, u32 data_len, loff_t pos, bool locked,
                        loff_t *end = nullptr);
// fsync (fsync true) and the flush of each close(2) of a descriptor (false) through `file`:
// every write of the file that returned is made durable, by an fsync through any of its opens
// also those of its other opens and of its closes left to the gate. Neither waits at the write
// gate: a close(2) leaves a first unit whose event has not begun to the gate, an fsync writes it
// at once. 0 or -errno.
int sync_file(struct file *file, loff_t start, loff_t end, int datasync, bool fsync);
// Set in the write thread: it never waits for a gate's token.
extern thread_local bool in_write_thread;
int get_block(struct inode *inode, sector_t block, struct buffer_head *bh, int create);
int get_block_bmap(struct inode *inode, sector_t block, struct buffer_head *bh, int create);
// The device block behind a file block and how many follow it in a row; 0 and 0 for a hole.
int bmap_block(struct inode *inode, sector_t block, sector_t *phys, unsigned long *mapped, int create, int for_bmap);
void write_failed(struct address_space *mapping, loff_t end);
// A file of a recording folder; a file of "myfolder".
bool rec_file(struct inode *inode);
bool myfolder_file(struct inode *inode);
// The open file's mux buffer, or null.
mux_buf *mux_of(struct file *file);

// --- write gates (trfs2_gate.cpp) ------------------------------------------------------------------
// A write of the file that is its first and waits at the gate (size 0, recording folder, opened
// without read access, counted into its folder's events at its creation).
bool gate_first_write(struct file *file);
// The write buffer goes back to the pool and its bytes into memory of their own, as for a
// first unit that waits at the gate (held: the caller holds the buffer's lock).
void mux_buf_park(mux_buf *mb, bool held);
// Takes the first-write token of the file unless its mux buffer holds one: 0 or -EINTR. When
// it may not wait, a token that is not free at once is left (0). A wait ends without a token
// when the file leaves its event: 0, or -EBADF when the urgent close ended it.
int gate_take_token(struct file *file, bool may_wait);
// The first-of-event flag of a first write, with s_lock held.
int gate_first_of_event(struct file *file);
// An fsync wrote the units of the inode's closes left to the gate: those closes end now.
void gate_wrote_pending(struct inode *inode);
// Whether the calling thread finishes a close left to the gate (it waits for its event).
bool gate_in_closer();
// The first write consumed its token (its data reached the core).
void gate_token_used(struct file *file);

// --- write buffers (trfs2_wbuf.cpp) ------------------------------------------------------------------
// Takes len bytes at pos written through `writer` (one of the buffer's users) into the buffers,
// with the buffer's writer lock and lock held: *consumed of them (a step of the caller's loop).
// 1 when a buffer is due to be flushed, 0, MUX_AGAIN, or -1. Its waits: the gate token of a
// recording's first write (lock held, s_lock not), then a free write buffer, for which lock is
// let go (the writer lock stays).
inline constexpr int MUX_AGAIN = 2;  // took nothing: lock was let go for a wait, look again
int mux_buf_write(mux_buf *mb, struct file *writer, const char *ubuf, loff_t pos, u32 len, u32 *consumed);
int mux_buf_flush_ubuf(mux_buf *mb, bool locked);
int mux_buf_flush_wbuf(mux_buf *mb, bool locked);
// The error of the file's queued units that `file` has not heard of (it has now), or 0.
int mux_buf_take_error(mux_buf *mb, const struct file *file);
// The first error that lost bytes a write had reported since `file`'s last fsync (it has heard
// of it now), or 0.
int mux_buf_take_lost(mux_buf *mb, const struct file *file);
// Keeps err for each user's next write, fsync or close (the first error kept stays).
void mux_buf_note_error(mux_buf *mb, int err);
// Whether the buffer takes writes through `file` (checked under its lock): the file is one of
// its users, and the last user's close has not begun.
bool mux_buf_takes(const mux_buf *mb, const struct file *file);
// Whether `file` is one of the buffer's users (its writes went there).
bool mux_buf_serves(const mux_buf *mb, const struct file *file);
// The buffer the writing opens of a "myfolder" inode share, or null. With s_lock held (a buffer
// found stays the inode's while it is held).
mux_buf *mux_buf_shared(struct inode *inode);
// `file`, which the core's open gave its slot, writes through the buffer from now on. With
// s_lock held.
void mux_buf_join(mux_buf *mb, struct file *file);
// The close of a writing open of a "myfolder" file: what the buffer holds is written out with
// the owner's open record, whichever open wrote it (the record may be the one that goes), and
// `file` leaves the buffer, which passes to another user when it was the owner. The close
// answers for its own writes only: another open's bytes are durable once that open's fsync or
// close answers, as POSIX has it. *err: the write-out's error or one `file` had not heard of.
// 1 when other users write on with the buffer (the descriptor's slot no longer names it), 0
// when it was the last one (its close gives the buffer back), -EINTR when the close is killed
// (not with must_end, for the release of the last descriptor: it takes its locks whatever is
// pending). Waits for the buffer's lock, the file's queued units (the write thread ends them)
// and s_lock, whose holders give them up without waiting for another program.
int mux_buf_leave(mux_buf *mb, struct file *file, bool must_end, int *err);
// Where the file's data ends: what the card holds, what is queued and what the write buffer holds.
loff_t mux_buf_data_end(const mux_buf *mb);
// Where the write unit that the file's next appended bytes join begins.
loff_t mux_buf_unit_start(const mux_buf *mb);
// The close's wait for the file's queued units, without s_lock.
void mux_buf_wait_queued(mux_buf *mb);
// The wait of a file whose first unit is buffered for its gate token, without s_lock; `held`:
// the caller holds the buffer's lock (a write), else no write can come any more (the close).
// The write buffer goes back to the pool for the wait: the file the gate waits for may need it
// to write and close. 0 (also when no wait is due), -EINTR, or -EBADF when the urgent close
// ended the file meanwhile.
int mux_buf_wait_token(mux_buf *mb, bool held);
// Whether the final flush has data to write.
bool mux_buf_has_data(const mux_buf *mb);
// The mux buffers whose file is open on the inode (at most MUX_BUFS, into out): their number.
// The buffers may change hands meanwhile: a caller checks the owner under the buffer's lock.
u32 mux_buf_find(struct inode *inode, mux_buf *out[MUX_BUFS]);
// A last close whose first unit waits for its event (parked, see mux_buf_park): the unit moves
// into a record of its own for `keep`, the file that goes on closing, and the mux buffer goes
// back to the pool. The record is given back by mux_buf_put. Null when MUX_PENDING_MAX closes
// wait already, or the unit is not parked (no memory). With s_lock held.
mux_buf *mux_buf_hand_over(mux_buf *mb, struct file *keep);
// For a file of "myfolder": of len bytes at pos, how many the next mux_buf_write may take, the
// segment's units for them held (*room; 0 when none fits). 0 or -EINTR. The caller holds the
// buffer's lock and not s_lock.
int mux_buf_hold_room(mux_buf *mb, loff_t pos, u32 len, u32 *room);
// The buffer of a file the urgent close ended goes back to the pool, with s_lock held, unless
// another thread uses it right now (its lock taken, or a unit of it still in the write thread's
// hands): whether it went back. Bytes it still holds are dropped, with a line in the log.
bool mux_buf_end(mux_buf *mb);
// The line for bytes such a buffer still holds, if any, when they are dropped.
void mux_buf_log_dropped(const mux_buf *mb);
// An fsync of the inode: the units of its closes left to the gate are written now, with s_lock
// held. The first error, or 0.
int mux_buf_write_pending(struct inode *inode);
// The units held for buffered bytes of "myfolder", with s_lock held.
u32 mux_buf_units_held();
// A reader's view of a "myfolder" inode's buffered bytes: 0 (view->n is 0 when no buffer holds
// any, and then nothing is held) or -EINTR. Not with s_lock held.
int mux_buf_view_begin(struct inode *inode, buffered_view *view);
void mux_buf_view_end(buffered_view *view);
// Where the file's bytes end: committed or buffered; *held (when given) gets the units held
// for them.
loff_t mux_buf_view_size(const buffered_view *view, loff_t committed, u64 *held = nullptr);
// Before a size change to `size`: what each viewed buffer holds goes to the card (a failure is
// kept for its writer's next write, fsync or close), and its next unit starts no later than
// the new end.
void mux_buf_view_write_out(buffered_view *view, loff_t size);
// Puts the buffered bytes of [pos, pos + n) over dst, which holds the file's bytes there.
void mux_buf_view_copy(const buffered_view *view, loff_t pos, char *dst, size_t n);

}  // namespace glue
}  // namespace TRFS_NS
