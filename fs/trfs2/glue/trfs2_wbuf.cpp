// The mux write buffers and the write scheduler: files of recording folders and "myfolder"
// gather their data into write units and rewrites of earlier bytes into an update buffer;
// whole units go to the card at once or, with io_sched, through six write queues that the
// write thread empties in long runs per queue.
#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <new>

#include "trfs2_glue.h"

namespace TRFS_NS {
namespace glue {

thread_local bool in_write_thread = false;
write_calls wl;

namespace {
constexpr const char *SRC = TRFS_SRC_GLUE_MUX;
constexpr int BUDGET = 10;
const char *const THREAD_NAME = TRFS_PICK("trfs_w_thread", "trfs2_w_thread");

#define RATED(...)                                              \
  do {                                                          \
    if (should_be_printed2(SRC, __LINE__, BUDGET)) __VA_ARGS__; \
  } while (0)

struct write_req {
  struct file *file;
  s64 start;
  u32 len;
  u32 data_len;
  s32 slot;
  u8 *buf;
  mux_buf *mb;  // its completed count and error
  u32 units;    // "myfolder" units held for it
  write_req *next;
  u8 done;  // written (under s_lock)
};

struct write_q {
  u32 index;
  std::atomic<s32> pending_first{0};
  u32 num_reqs = 0;
  std::atomic<u32> num_bytes{0};
  std::atomic<u8> urgent{0};
  write_req *head = nullptr;
  write_req *tail = nullptr;
  struct mutex mutex;
};

// Module-wide: one volume at a time uses the write buffers.
struct wbuf_state {
  bool ready = false;
  std::atomic<u8> io_sched{0};
  u8 io_verify = 0;
  u32 unit = 0;
  u32 slots = 0;
  u8 *wbuf[WBUF_SLOTS_MAX] = {};
  u8 in_use[WBUF_SLOTS_MAX] = {};
  // The name of the file each slot was last taken for (cut): the unmount names it for a slot
  // still taken, whose file may be closed by then.
  char taken_name[WBUF_SLOTS_MAX][48] = {};
  u32 wbuf_count = 0;
  struct semaphore free_sem;
  mux_buf mbuf[MUX_BUFS] = {};
  // The units of closes left to the write gate, each in a record of its own (mux_buf_hand_over).
  // Set under s_lock and mbuf_mutex: the urgent flush reads them under s_lock.
  mux_buf *pending[MUX_PENDING_MAX] = {};
  struct mutex mbuf_mutex;
  write_q q[WRITE_QS];
  u32 collect = 0;
  wait_queue_head_t waitq_for_requested;
  wait_queue_head_t waitq_for_completed;
  struct task_struct *thread = nullptr;
  // The unit the thread took from its queue and has not finished: an urgent close writes it
  // in the thread's place (both under s_lock, so it is written once).
  std::atomic<write_req *> inflight{nullptr};
};
wbuf_state W;

const char *fname(struct file *file) {
  return file && file->f_dentry ? reinterpret_cast<const char *>(file->f_dentry->d_name.name) : "?";
}

void report_unit(const char *fn, struct file *file, s64 pos, u32 len, u32 data_len, long long ret) {
  const trfs_fid *fid = fid_of(file_inode(file));
  RATED(glue_err(SRC, fn, "name=%s (%d,%d) pos=%lld len=%d data_len=%d size=%d rsize=%d dsize=%d ret=%lld\n",
                 fname(file), static_cast<int>(fid->dir), static_cast<int>(fid->entry), static_cast<long long>(pos),
                 static_cast<int>(len), static_cast<int>(data_len), static_cast<int>(fid->size),
                 static_cast<int>(fid->rsize), static_cast<int>(fid->dsize), ret));
}

// The queue of a file: its folder's recording type, the user folder last.
write_q *queue_of(struct inode *inode) {
  const trfs_fid *fid = fid_of(inode);
  const u32 g = fid->seg ? fid->seg->rec_type : 0;
  return &W.q[std::min<u32>(g <= 2 ? g : g - 1, WRITE_QS - 1)];
}

// The bit of an open file's slot, or 0 for a file without one.
u32 slot_bit(const struct file *file) {
  const int slot = file ? fopn_slot_of(file) : -1;
  return slot >= 0 && slot < static_cast<int>(FOPN_ENTRIES) ? 1u << slot : 0;
}

// The slots of the buffer's users as bits. With mbuf_mutex held, or the buffer nobody else's.
u32 users_of(const mux_buf *mb) {
  u32 bits = 0;
  for (u32 s = 0; s < FOPN_ENTRIES; s++)
    if (mb->user[s]) bits |= 1u << s;
  return bits;
}

// Every user of the buffer hears of err at its next write, fsync or close: any of them may have
// written the bytes it lost. A buffer without users (its last close is under way, or a close's
// own record) tells its owner.
void note_error(mux_buf *mb, int err) {
  mutex_lock(&W.mbuf_mutex);
  const u32 users = users_of(mb);
  const u32 to = users ? users : slot_bit(mb->owner);
  if (!mb->io_pending) mb->io_err = err;
  mb->io_pending |= to;
  if (!mb->lost_pending) mb->lost_err = err;
  mb->lost_pending |= to;
  mutex_unlock(&W.mbuf_mutex);
}

int take_noted(std::atomic<u32> &pending, const std::atomic<int> &err, const struct file *file) {
  const u32 bit = slot_bit(file);
  if (!(pending & bit)) return 0;
  mutex_lock(&W.mbuf_mutex);
  const int e = (pending.fetch_and(~bit) & bit) ? err.load() : 0;
  mutex_unlock(&W.mbuf_mutex);
  return e;
}

// No descriptor writes through the buffer any more. With mbuf_mutex held, or the buffer
// nobody else's.
void clear_users(mux_buf *mb) {
  for (auto &u : mb->user) u = nullptr;
  mb->io_pending = 0;
  mb->lost_pending = 0;
  mb->io_err = 0;
  mb->lost_err = 0;
}

void free_buffers() {
  for (u32 i = 0; i < W.slots; i++) {
    vfree(W.wbuf[i]);
    W.wbuf[i] = nullptr;
  }
  for (auto &mb : W.mbuf) {
    vfree(mb.u_data);
    mb.u_data = nullptr;
  }
  W.slots = W.wbuf_count = 0;
}

// The w_slot of a unit kept in memory of its own while its file waits at the gate (park).
constexpr s32 PARKED = -2;

void wbuf_put(s32 slot, u8 *buf) {
  if (slot == PARKED) {
    vfree(buf);
    return;
  }
  mutex_lock(&W.mbuf_mutex);
  W.in_use[slot] = 0;
  mutex_unlock(&W.mbuf_mutex);
  up(&W.free_sem);
}

// The write buffer goes back to the pool, its bytes into a unit of memory of their own, which
// stands in for it until they are written. Kept as it is when no memory is free.
void park(mux_buf *mb) {
  if (!mb->w_buf || mb->w_slot == PARKED) return;
  u8 *own = nullptr;
  if (mb->w_len) {
    own = static_cast<u8 *>(vmalloc(W.unit));
    if (!own) return;
    std::memcpy(own, mb->w_buf, mb->w_len);
  }
  wbuf_put(mb->w_slot, mb->w_buf);
  mb->w_buf = own;
  mb->w_slot = own ? PARKED : -1;
}

// The 512 bytes one I/O block past the first MiB, for the read-back check at close.
void verify_copy(mux_buf *mb, s64 start, u32 len, const u8 *data) {
  if (!W.io_verify) return;
  const s64 v = (s64{1} << TRFS2_SECTOR_BITS) + 0x100000;
  if (start > v || start + len < v + 512) return;
  const int slot = fopn_slot_of(mb->owner);
  if (slot < 0 || slot >= static_cast<int>(FOPN_ENTRIES)) return;
  fopn_entry *oe = &vol_of(file_inode(mb->owner)->i_sb)->fopn[slot];
  if (oe->verify_copy) std::memcpy(oe->verify_copy, data + (v - start), 512);
}

// Where the file's next write unit begins: after what the card holds and what is queued.
s64 data_end(const mux_buf *mb) {
  return std::max<s64>(fid_of(file_inode(mb->owner))->rsize, mb->q_end);
}

// Writes the write buffer now (no queue). Bytes written or -errno. A fatal signal that ends
// the caller's wait (s_lock, the gate's token, the core's lock) writes nothing: -EINTR, and the
// unit stays as it is, its held room and its full flag with it, for the buffer's next flush (it
// may hold other programs' bytes).
int write_wbuf_now(mux_buf *mb, bool locked) {
  // The units held for a "myfolder" unit are given back under s_lock, in the step whose
  // allocation takes them: no writer meanwhile counts them twice, held and taken.
  trfs2_sb_info *sbi = SBI(file_inode(mb->owner)->i_sb);
  const bool own_lock = !locked && mb->w_units != 0 && lock_s(sbi, "mux_buf_flush_wbuf") == 0;
  const int waited = locked || own_lock ? 0 : mb->w_units != 0 ? -EINTR : mux_buf_wait_token(mb, true);
  ssize_t r = waited != 0 ? waited
                          : sync_write_unit(mb->owner, reinterpret_cast<const char *>(mb->w_buf), mb->w_len,
                                            mb->w_data_len, mb->w_start, locked || own_lock);
  if (r == -EINTR) {
    if (own_lock) mutex_unlock(&sbi->s_lock);
    return -EINTR;
  }
  if (r < static_cast<ssize_t>(mb->w_data_len)) {
    report_unit(TRFS_PICK("mux_buf_flush_wbuf", "mux_buf_flush_wbuf"), mb->owner, mb->w_start, mb->w_len,
                mb->w_data_len, r);
    if (r >= 0) r = -ENOSPC;
  } else {
    verify_copy(mb, mb->w_start, mb->w_len, mb->w_buf);
  }
  mb->w_len = mb->w_data_len = 0;
  mb->w_full = 0;
  // Written or lost: its units are the file's now, or free again.
  mb->held_units -= mb->w_units;
  mb->w_units = 0;
  if (own_lock) mutex_unlock(&sbi->s_lock);
  if (mb->w_slot == PARKED) {
    wbuf_put(PARKED, mb->w_buf);
    mb->w_buf = nullptr;
    mb->w_slot = -1;
  }
  return static_cast<int>(r);
}

u32 bytes_queued() {
  u32 n = 0;
  for (auto &q : W.q) n += q.num_bytes;
  return n;
}

// Another file's write buffer given back to the pool for a writer that found none free, its
// writer and close not busy with it. A first unit that waits for its gate token, and a part of
// a "myfolder" unit, go into memory of their own, where the owner goes on writing: a "myfolder"
// unit written part-full would leave the rest of its allocation unit unused, as the file's next
// write takes a new one. Parked units are one per mux buffer at most (MUX_BUFS write units a
// volume besides the pool). Otherwise, or with no memory free, the unit goes to the card as it
// stands (with io_sched into the queue, whose thread gives the buffer back) and the owner's next
// write takes a buffer anew. Whether one was given back (or queued).
bool give_back(mux_buf *v) {
  // open_for is set last when a buffer is taken, and cleared first when its file's close begins.
  struct file *const file = v->open_for;
  if (!file || v->owner != file || !v->w_buf || v->w_slot < 0) return false;
  const bool gate_wait = gate_first_write(file) && !v->gate_token;
  if (v->w_len != 0 && (gate_wait || myfolder_file(file_inode(file)))) {
    park(v);
    if (v->w_slot < 0 || gate_wait) return v->w_slot < 0;
  }
  if (v->w_len != 0 && W.io_sched) {
    (void)mux_buf_flush_wbuf(v, false);  // queued, or kept as it was
    return !v->w_buf;
  }
  if (v->w_len != 0) {
    trfs2_sb_info *sbi = SBI(file_inode(file)->i_sb);
    if (lock_s(sbi, "wbuf_get") != 0) return false;
    // Bytes its writer was told of: a failure is the writer's to hear at its next call. (A cut
    // through its descriptor may have written them meanwhile.)
    const int r = v->w_len != 0 ? write_wbuf_now(v, true) : 0;
    if (r < 0 && r != -EINTR) note_error(v, r);
    mutex_unlock(&sbi->s_lock);
    if (r == -EINTR) return false;  // kept: a killed caller's wait writes nothing
  }
  wbuf_put(v->w_slot, v->w_buf);
  v->w_buf = nullptr;
  v->w_slot = -1;
  return true;
}

bool give_back_other(const mux_buf *self) {
  for (auto &v : W.mbuf) {
    if (&v == self || !mutex_trylock(&v.lock)) continue;
    const bool given = give_back(&v);
    mutex_unlock(&v.lock);
    if (given) return true;
  }
  return false;
}

// Takes a write buffer for the file, with its buffer's lock held. None free: a writer never
// waits for a buffer that only its own program, or no one, would give back (a buffer comes
// back when its unit fills or at an fsync or close), so another file's buffer is given back
// for it. Every other buffer queued, or in the hands of a writer or close busy with it: those
// calls end by themselves, and the writer looks again shortly, its own lock given up meanwhile
// (such a call may wait for it: a reader of the file takes the locks of all its buffers in
// turn). `file`: the writer, one of the buffer's users (its owner may change hands meanwhile, see
// mux_buf::user), with the buffer's writer lock held: no other write installs a buffer while the
// lock is let go. 0, 1 when the lock was let go (what the caller read before may have changed:
// the buffer's data end, its update buffer, its owner), -EINTR, or -EBADF when the writer's
// close began meanwhile.
int wbuf_get(mux_buf *mb, struct file *file) {
  const char *fn = "wbuf_get";
  int err = 0;
  bool waited = false;
  wait_note note;
  wait_begin(&note, WAIT_WBUF, file);
  while (down_trylock(&W.free_sem) != 0) {
    // Queued units give theirs back as the write thread writes them.
    const bool queued = W.io_sched && bytes_queued() > 0;
    if (!queued && give_back_other(mb)) continue;
    waited = true;
    mutex_unlock(&mb->lock);
    const bool got = down_timeout(&W.free_sem, static_cast<long>(msecs_to_jiffies(queued ? 100 : 10))) == 0;
    mutex_lock(&mb->lock);
    if (!mux_buf_takes(mb, file))
      err = -EBADF;
    else if (!got && fatal_signal_pending(kstub_current()))
      err = -EINTR;
    if (got && err) up(&W.free_sem);
    if (got || err) break;
  }
  wait_end(&note);
  if (err == -EINTR) {
    glue_err(SRC, fn, "down_killable() failed.\n");
    glue_err(SRC, fn, "WBUF_SEMA_GET failed (%d).\n", err);
  } else if (err == 0) {
    mutex_lock(&W.mbuf_mutex);
    u32 i = 0;
    while (i < W.slots && W.in_use[i]) i++;
    if (i < W.slots) {
      W.in_use[i] = 1;
      std::snprintf(W.taken_name[i], sizeof W.taken_name[i], "%s", fname(mb->owner));
      mb->w_slot = static_cast<s32>(i);
      mb->w_buf = W.wbuf[i];
      mb->w_len = mb->w_data_len = 0;
      mb->w_full = 0;
    } else {
      glue_err(SRC, fn, "critical error occurred.\n");
      err = -ENOMEM;
      up(&W.free_sem);
    }
    mutex_unlock(&W.mbuf_mutex);
  }
  if (err) glue_err(SRC, "mux_buf_write", "wbuf_get() failed.\n");
  return err ? err : waited ? 1 : 0;
}

// The head request of the queue; the thread's own take is marked in flight in the same step.
write_req *dequeue(write_q *q, bool by_thread) {
  mutex_lock(&q->mutex);
  write_req *r = q->head;
  if (r) {
    q->head = r->next;
    if (!q->head) q->tail = nullptr;
    q->num_reqs--;
    q->num_bytes -= r->len;
    if (by_thread) W.inflight = r;
  }
  mutex_unlock(&q->mutex);
  return r;
}

// Writes one queued unit, with s_lock held.
void write_req_locked(write_req *r) {
  const ssize_t ret = sync_write_unit(r->file, reinterpret_cast<const char *>(r->buf), r->len, r->data_len, r->start,
                                      true);
  r->done = 1;
  // Its "myfolder" units, taken by the allocation or free again, under the same s_lock.
  r->mb->held_units -= r->units;
  r->units = 0;
  if (ret < static_cast<ssize_t>(r->data_len)) {
    report_unit(TRFS_PICK("trfs_io_scheduler", "trfs2_io_scheduler"), r->file, r->start, r->len, r->data_len, ret);
    // The writer hears of it at its next write, fsync or close.
    note_error(r->mb, ret < 0 ? static_cast<int>(ret) : -ENOSPC);
  }
}

void complete_req(write_req *r) {
  wbuf_put(r->slot, r->buf);
  r->mb->completed++;
  kfree(r);
  wake_up(&W.waitq_for_completed);
}

// The thread's unit: under s_lock unless an urgent close wrote it meanwhile.
void thread_writes(write_req *r) {
  trfs2_sb_info *sbi = SBI(file_inode(r->file)->i_sb);
  mutex_lock(&sbi->s_lock);
  if (!r->done) write_req_locked(r);
  W.inflight = nullptr;
  mutex_unlock(&sbi->s_lock);
  complete_req(r);
}

write_q *select_write_q() {
  write_q *best = nullptr;
  u32 most = 0;
  for (auto &q : W.q) {
    mutex_lock(&q.mutex);
    if (q.urgent) {
      q.urgent = 0;
      mutex_unlock(&q.mutex);
      return &q;
    }
    if (q.num_bytes > most) {
      most = q.num_bytes;
      best = &q;
    }
    mutex_unlock(&q.mutex);
  }
  return best;
}

bool any_urgent() {
  for (auto &q : W.q)
    if (q.urgent) return true;
  return false;
}

int io_scheduler(void *) {
  in_write_thread = true;
  glue_info(" %s : started.\n", THREAD_NAME);
  write_q *cur = nullptr;
  s64 budget = 0;
  while (W.io_sched && !kthread_should_stop()) {
    if (!cur) {
      cur = select_write_q();
      if (cur) {
        budget = W.collect;
      } else {
        if (bytes_queued() == 0)
          (void)wait_event_timeout(W.waitq_for_requested, !W.io_sched || bytes_queued() > 0 || any_urgent(), 10);
        continue;
      }
    }
    if (write_req *r = dequeue(cur, true)) {
      budget -= r->len;
      thread_writes(r);
      if (budget < static_cast<s64>(W.unit)) cur = nullptr;
    } else if (cur->pending_first <= 0) {
      cur = nullptr;
    } else {
      // A file of this queue is about to send its first unit: keep the run going a little.
      write_q *q = cur;
      (void)wait_event_timeout(W.waitq_for_requested, !W.io_sched || q->num_bytes > 0 || any_urgent(), 10);
      if (q->num_bytes == 0) cur = nullptr;
    }
  }
  glue_info(" %s : stopped.\n", THREAD_NAME);
  return 0;
}

}  // namespace

// --- set-up and tear-down -----------------------------------------------------------------------------
int mux_buf_init(int flags) {
  const char *fn = "mux_buf_init";
  if (W.ready) mux_buf_shutdown();
  W.io_sched = static_cast<u8>(flags & 1);
  W.io_verify = static_cast<u8>((flags >> 1) & 1);
  W.unit = trfs2_write_unit_size;
  if (W.unit == 0) return -1;
  W.slots = std::min<u32>((16u << 20) / W.unit + 4, WBUF_SLOTS_MAX);
  W.wbuf_count = 0;
  for (u32 i = 0; i < W.slots; i++) {
    W.wbuf[i] = (W.io_sched || i < 4) ? static_cast<u8 *>(vmalloc(W.unit)) : nullptr;
    W.in_use[i] = W.wbuf[i] ? 0 : 1;
    if (W.wbuf[i]) W.wbuf_count++;
  }
  if (W.wbuf_count < 4) {
    glue_err(SRC, fn, "wbuf allocation failed (required=%d, allocated=%d)\n", 4, static_cast<int>(W.wbuf_count));
    free_buffers();
    return -1;
  }
  u32 made = 0;
  for (auto &mb : W.mbuf) {
    mb.owner = nullptr;
    mb.open_for = nullptr;
    mutex_init(&mb.lock);
    mutex_init(&mb.wlock);
    mb.u_data = static_cast<u8 *>(vmalloc(UBUF_SIZE));
    if (mb.u_data) made++;
  }
  if (made < MUX_BUFS) {
    glue_err(SRC, fn, "mux buffer allocation failed (required=%d, allocated=%d)\n", static_cast<int>(MUX_BUFS),
             static_cast<int>(made));
    free_buffers();
    return -1;
  }
  glue_info(" %s : wbuf_count = %d (each %d KB)\n", fn, static_cast<int>(W.wbuf_count), static_cast<int>(W.unit / 1024));
  glue_info(" %s : mbuf_count = %d (each %d Bytes)\n", fn, static_cast<int>(MUX_BUFS),
            static_cast<int>(sizeof(mux_buf) + UBUF_SIZE));
  sema_init(&W.free_sem, static_cast<int>(W.wbuf_count));
  mutex_init(&W.mbuf_mutex);
  W.ready = true;
  if (W.io_sched) {
    W.collect = (W.wbuf_count - 4) * W.unit;
    glue_info(" %s : write_q_collect_size = %d KB\n", fn, static_cast<int>(W.collect / 1024));
    for (u32 i = 0; i < WRITE_QS; i++) {
      write_q &q = W.q[i];
      q.index = i;
      q.pending_first = 0;
      q.num_reqs = 0;
      q.num_bytes = 0;
      q.urgent = 0;
      q.head = q.tail = nullptr;
      mutex_init(&q.mutex);
    }
    if (!W.thread) {
      struct task_struct *t = kthread_run(io_scheduler, nullptr, THREAD_NAME);
      if (IS_ERR(t)) {
        W.io_sched = 0;
        mux_buf_shutdown();
        return -1;
      }
      W.thread = t;
    }
  }
  return 0;
}

void mux_buf_shutdown() {
  if (!W.ready && !W.thread) return;
  if (W.thread) {
    // Queued units reach the card first: the thread ends every unit it takes (a failed one
    // too), and no file is open any more to queue another. Its stop waits for the unit in its
    // hands, whose buffer it gives back.
    while (bytes_queued() > 0 || W.inflight) {
      wake_up(&W.waitq_for_requested);
      msleep(5);
    }
    W.io_sched = 0;
    wake_up(&W.waitq_for_requested);
    (void)kthread_stop(W.thread);
    W.thread = nullptr;
  }
  // Every file is closed and every queued unit written: a buffer still taken now is one that no
  // call will give back, and waiting for it would hold the unmount for good. Each is named in
  // the log with what it held, and freed.
  mutex_lock(&W.mbuf_mutex);
  for (u32 i = 0; i < W.slots; i++) {
    if (!W.wbuf[i] || !W.in_use[i]) continue;
    const mux_buf *mb = std::find_if(std::begin(W.mbuf), std::end(W.mbuf),
                                     [i](const mux_buf &b) { return b.w_buf == W.wbuf[i]; });
    const bool held = mb != std::end(W.mbuf);
    glue_err(SRC, "mux_buf_shutdown", "write buffer %d still taken at the unmount: name=%s pos=%lld len=%d, %s\n",
             static_cast<int>(i), W.taken_name[i], static_cast<long long>(held ? mb->w_start : -1),
             static_cast<int>(held ? mb->w_len : 0), held ? "its bytes are dropped" : "no file holds it");
    W.in_use[i] = 0;
  }
  mutex_unlock(&W.mbuf_mutex);
  free_buffers();
  W.ready = false;
}

// --- per file -------------------------------------------------------------------------------------------
void *mux_buf_get(struct file *file) {
  const char *fn = "mux_buf_get";
  if (mutex_lock_killable(&W.mbuf_mutex) != 0) {
    glue_err(SRC, fn, "MBUF_LOCK failed (%d).\n", -EINTR);
    return nullptr;
  }
  mux_buf *found = nullptr;
  for (auto &mb : W.mbuf)
    if (!mb.owner && mb.u_data) {
      found = &mb;
      break;
    }
  if (found) {
    found->owner = file;
    found->w_start = 0;
    found->w_len = found->w_data_len = 0;
    found->w_full = 0;
    found->w_slot = -1;
    found->w_buf = nullptr;
    found->u_start = 0;
    found->u_fill = 0;
    found->u_flush = 0;
    found->queued = 0;
    found->completed = 0;
    found->q_end = 0;
    found->gate_token = 0;
    clear_users(found);
    found->w_units = 0;
    found->held_units = 0;
    found->open_for = file;
  }
  mutex_unlock(&W.mbuf_mutex);
  if (!found) {
    glue_err(SRC, fn, "critical error occurred.\n");
    glue_err(SRC, "file_open", "mbuf_get() failed.\n");
  }
  return found;
}

int mux_buf_write(mux_buf *mb, struct file *writer, const char *ubuf, loff_t pos, u32 len, u32 *consumed) {
  *consumed = 0;
  if (len == 0) return 0;
  struct file *file = mb->owner;
  struct inode *inode = file_inode(file);
  const trfs_fid *fid = fid_of(inode);
  const u32 unit = W.unit;
  // The first write of a recording file takes the file's whole pre-sized chain at once. It may
  // wait at the gate for the current event's files: before the write buffer is taken, as the
  // file it waits for may need the last one free to write and close.
  if (pos == 0 && data_end(mb) == 0 && mb->w_len == 0 && trfs2_pre_alloc_enable && !myfolder_file(inode) &&
      fid->rec) {
    const u32 p = fid->rec->file_clus << vol_of(inode->i_sb)->cluster_bits;
    const ssize_t r = sync_write_unit(file, nullptr, p, 0, 0, false);
    if (r < 0) {
      RATED(glue_err(SRC, "mux_buf_write", "__trfs2_sync_write() failed for pre-allocation (%d).\n",
                     static_cast<int>(p)));
      return -1;
    }
    if (debug_enable) glue_info(" %s : name = %s (pre-allocation OK)\n", "trfs2_sync_write", fname(file));
  }
  if (!mb->w_buf) {
    const int got = wbuf_get(mb, writer);
    if (got < 0) return -1;
    // The wait let the buffer's lock go, and a close, fsync or cut of another open may have
    // changed the file's data end meanwhile: the caller holds room and places an append anew.
    // (A recording's one writer has nothing to look at again: its size changes only through
    // its own calls, and its pre-allocation above must not run twice.)
    if (got > 0 && myfolder_file(inode)) return MUX_AGAIN;
  }
  if (mb->w_len == 0) mb->w_start = data_end(mb);
  // Copies from user memory; bytes that fault read as zeros.
  auto take = [&](u8 *dst, u32 n) {
    const unsigned long left = copy_from_user(dst, ubuf, n);
    if (left) std::memset(dst + (n - left), 0, left);
  };
  const s64 start = mb->w_start;
  const s64 end = start + mb->w_len;
  u32 n = 0;
  if (pos < end && pos < start) {
    // A rewrite below the write buffer: the update buffer, one run at a time.
    if (mb->u_fill == 0) mb->u_start = pos;
    if (pos == mb->u_start + mb->u_fill) {
      n = static_cast<u32>(std::min<s64>({UBUF_SIZE - mb->u_fill, len, start - pos}));
      take(mb->u_data + mb->u_fill, n);
      mb->u_fill += n;
    } else {
      mb->u_flush = 1;
    }
  } else if (pos < end) {
    const u32 off = static_cast<u32>(pos - start);
    n = static_cast<u32>(std::min<s64>(len, end - pos));
    if (off + n > mb->w_data_len) {
      if (off > mb->w_data_len) std::memset(mb->w_buf + mb->w_data_len, 0, off - mb->w_data_len);
      mb->w_data_len = off + n;
    }
    take(mb->w_buf + off, n);
  } else if (pos > end) {
    // A hole: it is written as zeros.
    const u32 grow = static_cast<u32>(std::min<s64>(pos - end, unit - mb->w_len));
    std::memset(mb->w_buf + mb->w_len, 0, grow);
    mb->w_len += grow;
    mb->w_data_len = mb->w_len;
    if (mb->u_fill) mb->u_flush = 1;
  } else {
    if (mb->w_len != mb->w_data_len) {
      std::memset(mb->w_buf + mb->w_data_len, 0, mb->w_len - mb->w_data_len);
      mb->w_data_len = mb->w_len;
    }
    n = std::min(len, unit - mb->w_len);
    take(mb->w_buf + mb->w_len, n);
    mb->w_len += n;
    mb->w_data_len += n;
    if (mb->u_fill) mb->u_flush = 1;
  }
  *consumed = n;
  if (mb->w_len >= unit) mb->w_full = 1;
  if (mb->u_fill >= UBUF_SIZE) mb->u_flush = 1;
  return mb->w_full || mb->u_flush ? 1 : 0;
}

void mux_buf_park(mux_buf *mb, bool held) {
  if (!held) mutex_lock(&mb->lock);
  park(mb);
  if (!held) mutex_unlock(&mb->lock);
}

int mux_buf_wait_token(mux_buf *mb, bool held) {
  struct file *file = mb->owner;
  if (!gate_first_write(file) || mb->gate_token) return 0;
  if (gate_take_token(file, false) != 0 || mb->gate_token) return 0;
  // (The urgent close looks at the buffers under their locks.)
  if (!held) mutex_lock(&mb->lock);
  park(mb);
  if (!held) mutex_unlock(&mb->lock);
  return gate_take_token(file, true);
}

int mux_buf_flush_ubuf(mux_buf *mb, bool locked) {
  // A rewrite must not land before the queued units it overwrites.
  if (!locked) mux_buf_wait_queued(mb);
  const u32 fill = mb->u_fill;
  ssize_t r = sync_write_unit(mb->owner, reinterpret_cast<const char *>(mb->u_data), fill, fill, mb->u_start, locked);
  // A killed caller's wait wrote nothing: the run and its flush flag stay for the next flush.
  if (r == -EINTR) return -EINTR;
  if (r < static_cast<ssize_t>(fill)) {
    report_unit("mux_buf_flush_ubuf", mb->owner, mb->u_start, fill, fill, r);
    if (r >= 0) r = -EIO;
  }
  mb->u_fill = 0;
  mb->u_flush = 0;
  return static_cast<int>(r);
}

int mux_buf_flush_wbuf(mux_buf *mb, bool locked) {
  const char *fn = "mux_buf_flush_wbuf";
  if (!W.io_sched || locked) return write_wbuf_now(mb, locked);
  struct file *file = mb->owner;
  // The first unit's gate token is the writer's to wait for, not the write thread's.
  if (const int err = mux_buf_wait_token(mb, true); err != 0) return err;
  verify_copy(mb, mb->w_start, mb->w_len, mb->w_buf);
  auto *r = static_cast<write_req *>(kmalloc(sizeof(write_req), GFP_KERNEL));
  if (!r) {
    glue_err(SRC, fn, "MALLOC() failed.\n");
    return -ENOMEM;
  }
  *r = write_req{file, mb->w_start, mb->w_len, mb->w_data_len, mb->w_slot, mb->w_buf, mb, mb->w_units, nullptr, 0};
  write_q *q = queue_of(file_inode(file));
  const bool first_data = mb->w_start == 0 && data_end(mb) == 0;
  if (mutex_lock_killable(&q->mutex) != 0) {
    glue_killed(fn);
    glue_err(SRC, fn, "WQ_LOCK failed (%d).\n", -EINTR);
    kfree(r);
    return -EINTR;  // the unit stays in the write buffer
  }
  mb->w_buf = nullptr;
  mb->w_slot = -1;
  mb->w_units = 0;
  if (q->tail)
    q->tail->next = r;
  else
    q->head = r;
  q->tail = r;
  q->num_reqs++;
  q->num_bytes += r->len;
  mb->queued++;
  if (first_data) q->pending_first++;
  // Before the unlock: the write thread may write and free the unit as soon as it is queued.
  mb->q_end = std::max<s64>(mb->q_end, r->start + r->len);
  mutex_unlock(&q->mutex);
  wake_up(&W.waitq_for_requested);
  mb->w_len = mb->w_data_len = 0;
  mb->w_full = 0;
  return 0;
}

// From write(): the update buffer when full or displaced, the write buffer when full. At
// close (the caller holds s_lock and has waited for the file's queued units): whatever is
// buffered, written now. The first error is the result.
int mux_buf_flush(void *buf, int final) {
  auto *mb = static_cast<mux_buf *>(buf);
  int r = 0;
  if (!final) {
    if (mb->u_flush) r = mux_buf_flush_ubuf(mb, false);
    if (r == -EINTR) return r;  // the caller was killed: both units wait for the next flush
    if (mb->w_full) {
      const int w = mux_buf_flush_wbuf(mb, false);
      if (r >= 0) r = w;
    }
    return r;
  }
  if (mb->w_buf && mb->w_len) r = mux_buf_flush_wbuf(mb, true);
  if (mb->u_fill) {
    const int u = mux_buf_flush_ubuf(mb, true);
    if (r >= 0) r = u;
  }
  return r;
}

void mux_buf_wait_queued(mux_buf *mb) {
  if (mb->completed == mb->queued) return;
  write_q *q = queue_of(file_inode(mb->owner));
  q->urgent = 1;
  wake_up(&W.waitq_for_requested);
  // Not interruptible: a unit must never outlive its file.
  wait_event(W.waitq_for_completed, mb->completed == mb->queued);
}

int mux_buf_take_error(mux_buf *mb, const struct file *file) { return take_noted(mb->io_pending, mb->io_err, file); }

int mux_buf_take_lost(mux_buf *mb, const struct file *file) {
  return take_noted(mb->lost_pending, mb->lost_err, file);
}

void mux_buf_note_error(mux_buf *mb, int err) { note_error(mb, err); }

bool mux_buf_takes(const mux_buf *mb, const struct file *file) {
  return mb->open_for != nullptr && mux_buf_serves(mb, file);
}

bool mux_buf_serves(const mux_buf *mb, const struct file *file) {
  const int slot = fopn_slot_of(file);
  return slot >= 0 && slot < static_cast<int>(FOPN_ENTRIES) && mb->user[slot] == file;
}

mux_buf *mux_buf_shared(struct inode *inode) {
  mux_buf *found = nullptr;
  mutex_lock(&W.mbuf_mutex);
  // Users join and the last one leaves under s_lock, which the caller holds.
  for (auto &mb : W.mbuf)
    if (mb.owner && file_inode(mb.owner) == inode && mb.open_for != nullptr && users_of(&mb) != 0) found = &mb;
  mutex_unlock(&W.mbuf_mutex);
  return found;
}

void mux_buf_join(mux_buf *mb, struct file *file) {
  if (!slot_bit(file)) return;
  mutex_lock(&W.mbuf_mutex);
  mb->user[fopn_slot_of(file)] = file;
  mutex_unlock(&W.mbuf_mutex);
}

int mux_buf_leave(mux_buf *mb, struct file *file, bool must_end, int *err) {
  const char *fn = GLUE_FN("file_release");
  *err = 0;
  trfs2_sb_info *sbi = SBI(file_inode(file)->i_sb);
  if (must_end) {
    mutex_lock(&mb->lock);
  } else if (mutex_lock_killable(&mb->lock) != 0) {
    glue_killed(fn);
    return -EINTR;
  }
  // No write comes in meanwhile (each holds the lock). The units queued through the owner's
  // open record are written before that record may go.
  mux_buf_wait_queued(mb);
  if (must_end) {
    mutex_lock(&sbi->s_lock);
  } else if (lock_s(sbi, fn) != 0) {
    mutex_unlock(&mb->lock);
    return -EINTR;
  }
  // Whoever wrote them, the bytes go out with the owner's record while it is still open.
  int r = mux_buf_has_data(mb) ? mux_buf_flush(mb, 1) : 0;
  if (r > 0) r = 0;
  if (r < 0) note_error(mb, r);
  r = mux_buf_take_error(mb, file);
  if (const int lost = mux_buf_take_lost(mb, file); !r) r = lost;
  const u32 bit = slot_bit(file);
  mutex_lock(&W.mbuf_mutex);
  if (bit) mb->user[fopn_slot_of(file)] = nullptr;
  const u32 others = users_of(mb);
  mb->io_pending &= ~bit;
  mb->lost_pending &= ~bit;
  if (!others) {
    mb->open_for = nullptr;  // the close gives the buffer back
  } else if (mb->owner == file) {
    struct file *next = mb->user[std::countr_zero(others)];
    mb->owner = next;
    mb->open_for = next;
  }
  mutex_unlock(&W.mbuf_mutex);
  if (others) sbi->mux[fopn_slot_of(file)] = nullptr;
  mutex_unlock(&sbi->s_lock);
  mutex_unlock(&mb->lock);
  *err = r;
  return others ? 1 : 0;
}

loff_t mux_buf_data_end(const mux_buf *mb) {
  return mb->w_buf && mb->w_len ? mb->w_start + mb->w_len : data_end(mb);
}

loff_t mux_buf_unit_start(const mux_buf *mb) { return mb->w_buf && mb->w_len ? mb->w_start : data_end(mb); }

bool mux_buf_has_data(const mux_buf *mb) { return (mb->w_buf && mb->w_len) || mb->u_fill; }

u32 mux_buf_find(struct inode *inode, mux_buf *out[MUX_BUFS]) {
  u32 k = 0;
  mutex_lock(&W.mbuf_mutex);
  for (auto &mb : W.mbuf)
    if (mb.owner && file_inode(mb.owner) == inode) out[k++] = &mb;
  mutex_unlock(&W.mbuf_mutex);
  return k;
}

mux_buf *mux_buf_hand_over(mux_buf *mb, struct file *keep) {
  // The free place stays free until it is taken below: places are taken and given back under
  // s_lock, which the caller holds.
  mutex_lock(&W.mbuf_mutex);
  mux_buf **slot = std::find(std::begin(W.pending), std::end(W.pending), nullptr);
  mutex_unlock(&W.mbuf_mutex);
  if (slot == std::end(W.pending)) return nullptr;
  auto *p = new (std::nothrow) mux_buf();
  if (!p) return nullptr;
  mutex_init(&p->lock);
  mutex_init(&p->wlock);
  mutex_lock(&mb->lock);
  // Only a parked unit leaves the pool's buffers (a first unit has nothing queued and nothing
  // to rewrite below it).
  if ((mb->w_buf && mb->w_slot != PARKED) || mb->u_fill || mb->queued != mb->completed) {
    mutex_unlock(&mb->lock);
    delete p;
    return nullptr;
  }
  p->owner = keep;
  p->w_start = mb->w_start;
  p->w_len = mb->w_len;
  p->w_data_len = mb->w_data_len;
  p->w_full = mb->w_full;
  p->w_slot = mb->w_buf ? PARKED : -1;
  p->w_buf = mb->w_buf;
  p->q_end = mb->q_end;
  p->gate_token = mb->gate_token;
  // The record is the closing file's alone.
  if (const u32 bit = slot_bit(keep)) {
    p->user[fopn_slot_of(keep)] = keep;
    p->io_pending = mb->io_pending & bit;
    p->lost_pending = mb->lost_pending & bit;
  }
  p->io_err = mb->io_err.load();
  p->lost_err = mb->lost_err.load();
  p->open_for = nullptr;
  mb->w_buf = nullptr;
  mb->w_slot = -1;
  mb->w_len = mb->w_data_len = 0;
  mb->w_full = 0;
  mutex_unlock(&mb->lock);
  mutex_lock(&W.mbuf_mutex);
  *slot = p;
  mb->owner = nullptr;
  clear_users(mb);
  mutex_unlock(&W.mbuf_mutex);
  return p;
}

void mux_buf_put(void *buf) {
  auto *mb = static_cast<mux_buf *>(buf);
  if (W.io_sched) {
    write_q *q = queue_of(file_inode(mb->owner));
    s32 pf = q->pending_first;
    while (pf > 0 && !q->pending_first.compare_exchange_weak(pf, pf - 1)) {
    }
    mux_buf_wait_queued(mb);
  }
  if (mb->w_buf) {
    wbuf_put(mb->w_slot, mb->w_buf);
    mb->w_buf = nullptr;
    mb->w_slot = -1;
  }
  mb->w_units = 0;
  mb->held_units = 0;
  mutex_lock(&W.mbuf_mutex);
  mb->owner = nullptr;
  clear_users(mb);
  mux_buf **own = std::find(std::begin(W.pending), std::end(W.pending), mb);
  if (own != std::end(W.pending)) *own = nullptr;
  mutex_unlock(&W.mbuf_mutex);
  if (own != std::end(W.pending)) delete mb;
}

// Before an urgent close, with s_lock held: queued units, write buffers and update buffers reach
// the card, and the units of closes left to the gate (their callers were told the files are
// closed). A first unit that waits in its buffer for its gate goes too, without its token: the
// urgent close ends the file in the card's records, so no event of its would ever write it. A
// file whose writer is busy right now is left to its writer, which then finds its file ended
// (its call answers -EBADF, and bytes of earlier calls still in the unit are dropped with a
// line in the log when the buffer goes back).
int mux_buf_urgent_flush() {
  int last = 0;
  if (!W.ready) return 0;
  if (W.io_sched) {
    for (auto &q : W.q)
      while (write_req *r = dequeue(&q, false)) {
        write_req_locked(r);
        complete_req(r);
      }
    // Taken by the thread before the queues were emptied: the thread waits for s_lock.
    if (write_req *r = W.inflight; r && !r->done) write_req_locked(r);
  }
  for (auto &mb : W.mbuf) {
    if (!mb.owner || !mutex_trylock(&mb.lock)) continue;
    if (mb.w_buf && mb.w_len) {
      const int r = write_wbuf_now(&mb, true);
      if (r < 0) note_error(&mb, r);
      if (r) last = r;
    }
    // (Its rewrites lie below the units just written.)
    if (mb.u_fill) {
      const int r = mux_buf_flush_ubuf(&mb, true);
      if (r < 0) note_error(&mb, r);
      if (r) last = r;
    }
    mutex_unlock(&mb.lock);
  }
  // The pending closes' records: their lock is held only briefly by their closer (which takes
  // s_lock after it), and they come and go under s_lock.
  for (mux_buf *p : W.pending) {
    if (!p) continue;
    mutex_lock(&p->lock);
    if (p->w_buf && p->w_len) {
      const int r = write_wbuf_now(p, true);
      if (r < 0) note_error(p, r);
      if (r) last = r;
    }
    mutex_unlock(&p->lock);
  }
  return last;
}

void mux_buf_log_dropped(const mux_buf *mb) {
  const u32 left = (mb->w_buf ? mb->w_len : 0) + mb->u_fill;
  if (left)
    glue_err(SRC, "mux_buf_end", "name=%s len=%d : buffered bytes dropped, the urgent close ended the file\n",
             fname(mb->owner), static_cast<int>(left));
}

bool mux_buf_end(mux_buf *mb) {
  // Only the pool's buffers: a close left to the gate keeps its unit in a record of its own,
  // which its closer gives back.
  if (std::none_of(std::begin(W.mbuf), std::end(W.mbuf), [mb](const mux_buf &b) { return &b == mb; })) return false;
  // Its writer busy with it: given back at a later try (see file_open).
  if (!mutex_trylock(&mb->lock)) return false;
  // A unit the write thread took before the urgent close (which wrote it in the thread's place)
  // is still the thread's to complete: it counts it into the buffer once s_lock is free.
  if (mb->queued != mb->completed) {
    mutex_unlock(&mb->lock);
    return false;
  }
  struct file *file = mb->owner;
  mux_buf_log_dropped(mb);
  mb->open_for = nullptr;
  if (W.io_sched) {
    write_q *q = queue_of(file_inode(file));
    s32 pf = q->pending_first;
    while (pf > 0 && !q->pending_first.compare_exchange_weak(pf, pf - 1)) {
    }
  }
  if (mb->w_buf) wbuf_put(mb->w_slot, mb->w_buf);
  mb->w_buf = nullptr;
  mb->w_slot = -1;
  mb->w_len = mb->w_data_len = 0;
  mb->w_full = 0;
  mb->u_fill = 0;
  mb->u_flush = 0;
  mb->w_units = 0;
  mb->held_units = 0;
  // Under the lock: a caller that checks the owner under it sees the buffer's file or none.
  mutex_lock(&W.mbuf_mutex);
  mb->owner = nullptr;
  clear_users(mb);
  mutex_unlock(&W.mbuf_mutex);
  mutex_unlock(&mb->lock);
  return true;
}

int mux_buf_write_pending(struct inode *inode) {
  int err = 0;
  // As in the urgent flush: the records come and go under s_lock, and their closer holds their
  // lock only briefly (never while it waits for its event).
  for (mux_buf *p : W.pending) {
    if (!p || !p->owner || file_inode(p->owner) != inode) continue;
    mutex_lock(&p->lock);
    if (p->w_buf && p->w_len) {
      const int r = write_wbuf_now(p, true);
      if (r < 0) {
        note_error(p, r);
        if (!err) err = r;
      }
    }
    mutex_unlock(&p->lock);
  }
  return err;
}

// --- "myfolder": room held for buffered bytes, and reads that see them -------------------------
u32 mux_buf_units_held() {
  u32 n = 0;
  for (auto &mb : W.mbuf) n += mb.held_units;
  return n;
}

int mux_buf_hold_room(mux_buf *mb, loff_t pos, u32 len, u32 *room) {
  *room = len;
  struct inode *inode = file_inode(mb->owner);
  if (len == 0 || !myfolder_file(inode)) return 0;
  // Where the write buffer's unit begins and ends, and where this step would end it (a hole
  // grows it without taking bytes). A rewrite below it goes to the update buffer: room the
  // file has.
  const s64 start = mb->w_len ? mb->w_start : data_end(mb);
  const s64 end = start + mb->w_len;
  if (pos < start) return 0;
  const s64 target = std::min<s64>(pos > end ? pos : pos + len, start + W.unit);
  if (target <= end) return 0;
  // The unit's flush takes whole allocation units for the clusters past its start, and past
  // those the file holds already (a write that found part of its room may have left some).
  const u32 bits = vol_of(inode->i_sb)->cluster_bits;
  const u64 au = std::max<u64>(1, TRFS_ALLOC_UNIT >> bits);
  auto clus = [&](s64 b) { return static_cast<u64>((b + (s64{1} << bits) - 1) >> bits); };
  u64 base = clus(start);
  auto units = [&] { return clus(target) > base ? (clus(target) - base + au - 1) / au : 0; };
  if (units() <= mb->w_units) return 0;
  trfs2_sb_info *sbi = SBI(inode->i_sb);
  if (lock_s(sbi, "mux_buf_write")) return -EINTR;
  base = std::max(base, clus(EI(inode)->alloc_size));
  const u64 need = std::max<u64>(units(), mb->w_units);
  const u64 free_units = fid_of(inode)->seg->fc / au;
  const u64 held = mux_buf_units_held();
  const u64 avail = free_units > held ? free_units - held : 0;
  u64 take = need - mb->w_units;
  if (take > avail) {
    // What the free units cover; a hole is made whole or not at all.
    const s64 limit = static_cast<s64>((base + (mb->w_units + avail) * au) << bits);
    *room = pos > end || limit <= pos ? 0 : static_cast<u32>(std::min<s64>(len, limit - pos));
    take = *room ? avail : 0;
  }
  mb->w_units += static_cast<u32>(take);
  mb->held_units += static_cast<u32>(take);
  mutex_unlock(&sbi->s_lock);
  return 0;
}

int mux_buf_view_begin(struct inode *inode, buffered_view *view) {
  view->n = 0;
  view->inode = inode;
  mux_buf *seen[MUX_BUFS];
  u32 k = 0;
  mutex_lock(&W.mbuf_mutex);
  for (auto &mb : W.mbuf)
    if (mb.owner && file_inode(mb.owner) == inode) seen[k++] = &mb;
  mutex_unlock(&W.mbuf_mutex);
  if (k == 0) return 0;
  // Each writer's lock keeps its writes out; its queued units reach the card first; s_lock
  // keeps the closes' flushes (and the buffers' owners) still. The locks in the array's order,
  // which every reader follows (a writer holds one at a time).
  u32 locked = 0;
  int err = 0;
  for (; locked < k && err == 0; locked++)
    if ((err = mutex_lock_killable(&seen[locked]->lock)) != 0) break;
  if (err == 0) {
    for (u32 i = 0; i < k; i++) mux_buf_wait_queued(seen[i]);
    err = lock_s(SBI(inode->i_sb), "file_read");
  }
  if (err) {
    for (u32 i = 0; i < locked; i++) mutex_unlock(&seen[i]->lock);
    return -EINTR;
  }
  // A buffer given to another file meanwhile is left out, but stays locked until the end.
  for (u32 i = 0; i < k; i++) view->mb[i] = seen[i];
  view->n = k;
  return 0;
}

void mux_buf_view_end(buffered_view *view) {
  if (view->n == 0) return;
  mutex_unlock(&SBI(view->inode->i_sb)->s_lock);
  for (u32 i = 0; i < view->n; i++) mutex_unlock(&view->mb[i]->lock);
  view->n = 0;
}

namespace {
bool views(const buffered_view *view, const mux_buf *mb) {
  return mb->owner && file_inode(mb->owner) == view->inode;
}
}  // namespace

loff_t mux_buf_view_size(const buffered_view *view, loff_t committed, u64 *held) {
  loff_t end = committed;
  if (held) *held = 0;
  for (u32 i = 0; i < view->n; i++) {
    const mux_buf *mb = view->mb[i];
    if (!views(view, mb)) continue;
    if (held) *held += mb->held_units;
    if (mb->w_buf && mb->w_len) end = std::max<loff_t>(end, mb->w_start + mb->w_len);
    if (mb->u_fill) end = std::max<loff_t>(end, mb->u_start + mb->u_fill);
  }
  return end;
}

void mux_buf_view_write_out(buffered_view *view, loff_t size) {
  for (u32 i = 0; i < view->n; i++) {
    mux_buf *mb = view->mb[i];
    if (!views(view, mb)) continue;
    if (mux_buf_has_data(mb))
      if (const int r = mux_buf_flush(mb, 1); r < 0) note_error(mb, r);
    // Its queued units are written (the view waited for them).
    if (mb->q_end > size) mb->q_end = size;
  }
}

void mux_buf_view_copy(const buffered_view *view, loff_t pos, char *dst, size_t n) {
  const loff_t to = pos + static_cast<loff_t>(n);
  // [from, from + len) of the file from src (zeros for none), where it meets the range.
  auto put = [&](loff_t from, u32 len, const u8 *src) {
    const loff_t a = std::max(from, pos);
    const loff_t b = std::min(from + len, to);
    if (a >= b) return;
    const auto count = static_cast<unsigned long>(b - a);
    if (src) {
      (void)copy_to_user(dst + (a - pos), src + (a - from), count);
    } else {
      static const u8 zeros[4096] = {};
      for (unsigned long done = 0; done < count;) {
        const unsigned long step = std::min<unsigned long>(count - done, sizeof zeros);
        (void)copy_to_user(dst + (a - pos) + done, zeros, step);
        done += step;
      }
    }
  };
  for (u32 i = 0; i < view->n; i++) {
    const mux_buf *mb = view->mb[i];
    if (!views(view, mb)) continue;
    // The update buffer lies below the write buffer; past the data length the unit is a hole.
    if (mb->u_fill) put(mb->u_start, mb->u_fill, mb->u_data);
    if (mb->w_buf && mb->w_len) {
      put(mb->w_start, mb->w_data_len, mb->w_buf);
      put(mb->w_start + mb->w_data_len, mb->w_len - mb->w_data_len, nullptr);
    }
  }
}

}  // namespace glue
}  // namespace TRFS_NS
