// The recording write gates: one per recording type of a folder. Files the channels create
// together form an event; the first write of a channel's next file waits until every file of
// the current event is closed, and the first write of an event tells the core to allocate
// for the whole event.
#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kstub/kthread.h"
#include "trfs2_glue.h"

namespace TRFS_NS {
namespace glue {

namespace {
constexpr const char *SRC = TRFS_SRC_GLUE_SUPER;

u32 gate_of(struct inode *inode) {
  const trfs_fid *fid = fid_of(inode);
  return fid->seg ? fid->seg->rec_type % GATES : 0;
}

u32 channel_of(struct inode *inode) {
  const trfs_fid *fid = fid_of(inode);
  return fid->rec ? fid->rec->chan_slot : 0;
}

// Who holds each open of a recording file (the thread an open came from), and the threads whose
// call waits at a gate right now. A wait at the gate is for another program's close: a file of
// the current event that only the waiting thread, or only threads that wait themselves, hold
// would never close. Under g_hold_lock, taken last (inside c_lock) and never across a call.
std::mutex g_hold_lock;
std::map<const struct file *, pid_t> g_holders;
std::multimap<pid_t, struct inode *> g_gate_waiting;  // each with the file it waits to write

// The thread a call comes from: the caller a host serves, or the calling task.
pid_t creator() {
  const task_struct *t = kstub_current();
  return t->caller ? t->caller : t->pid;
}

// Something a gate wait looks at changed: the waiters look again.
void gate_changed(trfs2_sb_info *sbi) {
  sbi->gate_gen++;
  wake_up(&sbi->gate_wq);
}

// Whether a file of the gate's current event other than `self` is held by a thread that is
// neither `me` nor waiting at a gate itself (with c_lock held): only then can a wait for the
// event's end ever end.
bool held_elsewhere(trfs2_sb_info *sbi, u32 g, const struct inode *self, pid_t me) {
  const u32 seq = sbi->gate_seq[g];
  std::lock_guard<std::mutex> hold(g_hold_lock);
  // A thread waits for good only while the event of the file it waits to write has not begun
  // (one whose event began is about to take its token).
  auto waits = [&](pid_t who) {
    auto [from, to] = g_gate_waiting.equal_range(who);
    return std::any_of(from, to, [](const auto &w) {
      return EI(w.second)->gate_event != SBI(w.second->i_sb)->gate_seq[gate_of(w.second)];
    });
  };
  for (struct inode *other : sbi->gate_files[g]) {
    if (other == self || EI(other)->gate_event != seq) continue;
    for (const auto &[f, who] : g_holders)
      if (file_inode(f) == other && who != me && !waits(who)) return true;
  }
  return false;
}

// A file of the next event joins the current one (with c_lock held): what it would wait for
// is held by nobody who could close it. It takes the place and the token of a file of the
// current event; the events' order in the ring stays, for the current event is the older.
void join_current(trfs2_sb_info *sbi, u32 g, struct inode *inode) {
  trfs2_inode_info *ei = EI(inode);
  ei->gate_event = sbi->gate_seq[g].load();
  if (sbi->gate_next[g]) sbi->gate_next[g]--;
  sbi->gate_open[g]++;
  up(&sbi->gate_sem[g]);
  Bitmap_set2(&sbi->gate_chans[g], channel_of(inode));
  sbi->gate_next_chans[g] = 0;
  for (struct inode *other : sbi->gate_files[g])
    if (EI(other)->gate_event != ei->gate_event) Bitmap_set2(&sbi->gate_next_chans[g], channel_of(other));
}

// The first-of-event rule: the file is the first to write since the segment's newest
// allocation when no file holds clusters yet, or when its entry lies in the ring after the
// file with the newest clusters (len) and not after the newest file (le).
int first_of_event_rule(const seg_desc *seg, s64 e) {
  const s64 first = seg->first_ent, le = seg->le, len = seg->len;
  if (len < first) return 1;
  if (len < le) return len < e && e <= le;
  if (len == le) return 0;
  return e > len || e <= le;
}

// The current event ends (with c_lock held): the next one's files get their tokens. The caller
// wakes gate_wq once c_lock is given up.
void end_event(trfs2_sb_info *sbi, u32 g) {
  sbi->gate_started[g] = 0;
  for (u32 i = 0; i < sbi->gate_open[g]; i++) (void)down_trylock(&sbi->gate_sem[g]);
  for (u32 i = 0; i < sbi->gate_next[g]; i++) up(&sbi->gate_sem[g]);
  sbi->gate_open[g] = sbi->gate_next[g];
  sbi->gate_next[g] = 0;
  sbi->gate_closed[g] = 0;
  sbi->gate_chans[g] = sbi->gate_next_chans[g];
  sbi->gate_next_chans[g] = 0;
  sbi->gate_seq[g]++;
}

// A file created by `who` goes to the next event. The files of the current event that the same
// thread created and that have not taken their token go with it: a program that creates its
// files together and writes them in turn would otherwise have one in each event, and the one of
// the next event would wait for the close of the other, for good. (Another program's file held
// without writing keeps a recorder's front or rear file from the current event, and the other
// joins it there.) Returns whether the current event ended (nothing of it was left open).
bool follow_into_next(trfs2_sb_info *sbi, u32 g, pid_t who) {
  const u32 seq = sbi->gate_seq[g];
  bool moved = false;
  for (struct inode *other : sbi->gate_files[g]) {
    trfs2_inode_info *oi = EI(other);
    if (oi->gate_event != seq || oi->gate_took || oi->gate_creator != who) continue;
    oi->gate_event = seq + 1;
    sbi->gate_open[g]--;
    sbi->gate_next[g]++;
    Bitmap_set2(&sbi->gate_next_chans[g], channel_of(other));
    // Its token: a write of it that took one meanwhile gives it back (gate_take_token).
    (void)down_trylock(&sbi->gate_sem[g]);
    moved = true;
  }
  if (!moved || sbi->gate_closed[g] < sbi->gate_open[g]) return false;
  end_event(sbi, g);
  return true;
}

// Counts a created file into its folder's current event, or the next one when its channel has
// a file in the current one already or a file waits for the next one (a file created after
// that belongs with the files being created, not with the event they wait for). The creator's
// open then claims its close.
void admit(struct inode *inode) {
  trfs2_sb_info *sbi = SBI(inode->i_sb);
  trfs2_inode_info *ei = EI(inode);
  const u32 g = gate_of(inode), c = channel_of(inode);
  if (mutex_lock_killable(&sbi->c_lock) != 0) {
    glue_killed(GLUE_FN("create"));
    return;
  }
  ei->gate_creator = creator();
  // Its channel's file of the current event still open and another program's: the file goes
  // to the next event, and the creator's other files that have not written go with it. A
  // recorder's own file of the channel is its pipelining (the next event's file made before the
  // current one ends): its other files stay where they are.
  const u32 seq = sbi->gate_seq[g];
  bool foreign = false;
  for (struct inode *other : sbi->gate_files[g])
    foreign = foreign || (EI(other)->gate_event == seq && channel_of(other) == c &&
                          EI(other)->gate_creator != ei->gate_creator);
  const bool ended = foreign && follow_into_next(sbi, g, ei->gate_creator);
  ei->gate_event = sbi->gate_seq[g].load();
  ei->gate_took = 0;
  // A file waiting for the next event draws later files there, but not one whose creator has
  // a file open in the current event and none in the next: another program's create between a
  // recorder's front and back files would have put the back file behind the front one's
  // close, which the recorder makes only after writing both.
  bool own_now = false, own_next = false;
  for (struct inode *other : sbi->gate_files[g]) {
    const trfs2_inode_info *oi = EI(other);
    if (oi->gate_creator != ei->gate_creator) continue;
    own_now = own_now || oi->gate_event == ei->gate_event;
    own_next = own_next || oi->gate_event != ei->gate_event;
  }
  if (Bitmap_test2(&sbi->gate_chans[g], c) || (sbi->gate_next[g] != 0 && (own_next || !own_now))) {
    sbi->gate_next[g]++;
    Bitmap_set2(&sbi->gate_next_chans[g], c);
    ei->gate_event++;
  } else {
    sbi->gate_open[g]++;
    up(&sbi->gate_sem[g]);
    Bitmap_set2(&sbi->gate_chans[g], c);
  }
  sbi->gate_files[g].push_back(inode);
  ei->gate_admitted = 1;
  ei->gate_wrote = 0;
  ei->gate_writer = nullptr;
  mutex_unlock(&sbi->c_lock);
  (void)ended;
  gate_changed(sbi);
}

// Counts a file out of its gate (with c_lock held): whether that ended the current event.
bool count_out(trfs2_sb_info *sbi, u32 g, struct inode *inode) {
  trfs2_inode_info *ei = EI(inode);
  ei->gate_admitted = 0;
  auto &files = sbi->gate_files[g];
  std::erase(files, inode);
  // A file of the next event closed before its event began: the next event has one file
  // less (and its channel, when it was that channel's only one), and the current one's count
  // is not its to end.
  if (static_cast<s32>(ei->gate_event - sbi->gate_seq[g]) > 0) {
    if (sbi->gate_next[g]) sbi->gate_next[g]--;
    sbi->gate_next_chans[g] = 0;
    for (struct inode *other : files)
      if (EI(other)->gate_event == ei->gate_event) Bitmap_set2(&sbi->gate_next_chans[g], channel_of(other));
    return false;
  }
  if (sbi->gate_closed[g] < sbi->gate_open[g] && ++sbi->gate_closed[g] == sbi->gate_open[g]) {
    end_event(sbi, g);
    return true;
  }
  return false;
}

std::mutex g_waits_lock;
std::vector<wait_note *> g_waits;

const char *name_of(const struct file *file) {
  return file && file->f_dentry ? reinterpret_cast<const char *>(file->f_dentry->d_name.name) : "?";
}

// The files of the event a gate wait waits for: those of the current event still counted in,
// each with its creator and whether it wrote. Gathered under c_lock; their names are written
// and their dentries given back after it (a last reference would evict, which takes c_lock).
int render_event(char *out, int size, trfs2_sb_info *sbi, struct inode *inode) {
  struct held_file {
    struct dentry *d;
    pid_t creator;
    const char *state;
    std::string holders;
  };
  std::vector<held_file> files;
  const u32 g = gate_of(inode);
  if (mutex_lock_killable(&sbi->c_lock) != 0) return 0;
  const u32 seq = sbi->gate_seq[g];
  const bool next = static_cast<s32>(EI(inode)->gate_event - seq) > 0;
  for (struct inode *other : sbi->gate_files[g]) {
    const trfs2_inode_info *oi = EI(other);
    if (oi->gate_event != seq || other == inode) continue;
    std::string holders;
    {
      std::lock_guard<std::mutex> hold(g_hold_lock);
      for (const auto &[f, who] : g_holders)
        if (file_inode(f) == other) {
          if (!holders.empty()) holders += ' ';
          holders += std::to_string(who);
        }
    }
    files.push_back({d_find_alias(other), oi->gate_creator,
                     oi->gate_took ? "took its token" : oi->gate_writer ? "open, not written" : "not open for writing",
                     holders.empty() ? std::string("nobody") : holders});
  }
  mutex_unlock(&sbi->c_lock);
  int n = std::snprintf(out, static_cast<size_t>(size), " event %u%s: behind", seq, next ? " (waits for the next)" : "");
  for (const held_file &f : files) {
    if (n < size)
      n += std::snprintf(out + n, static_cast<size_t>(size - n), " %s (created by %d, held by %s, %s)",
                         f.d ? reinterpret_cast<const char *>(f.d->d_name.name) : "?", static_cast<int>(f.creator),
                         f.holders.c_str(), f.state);
    if (f.d) dput(f.d);
  }
  if (files.empty() && n < size) n += std::snprintf(out + n, static_cast<size_t>(size - n), " no file of it");
  return std::min(n, size - 1);
}

}  // namespace

void wait_begin(wait_note *n, u8 kind, struct file *file) {
  const task_struct *t = kstub_current();
  n->who = t->caller ? t->caller : t->pid;
  n->kind = kind;
  n->file = file;
  n->since = jiffies;
  std::lock_guard<std::mutex> hold(g_waits_lock);
  g_waits.push_back(n);
}

void wait_end(wait_note *n) {
  std::lock_guard<std::mutex> hold(g_waits_lock);
  std::erase(g_waits, n);
}

int waits_render(char *out, int size) {
  static const char *const kinds[] = {"the write gate of", "a free write buffer for", "the write buffer of"};
  std::lock_guard<std::mutex> hold(g_waits_lock);
  int n = 0;
  out[0] = 0;
  for (const wait_note *w : g_waits) {
    if (n >= size - 1) break;
    struct inode *inode = file_inode(w->file);
    const char *folder = w->file->f_dentry && w->file->f_dentry->d_parent
                             ? reinterpret_cast<const char *>(w->file->f_dentry->d_parent->d_name.name)
                             : "?";
    n += std::snprintf(out + n, static_cast<size_t>(size - n), "%d %ums %s %s/%s", static_cast<int>(w->who),
                       jiffies_to_msecs(jiffies - w->since), kinds[w->kind % 3], folder, name_of(w->file));
    n = std::min(n, size - 1);
    if (w->kind == WAIT_GATE && n < size - 1) n += render_event(out + n, size - n, SBI(inode->i_sb), inode);
    if (n < size - 1) n += std::snprintf(out + n, static_cast<size_t>(size - n), "\n");
    n = std::min(n, size - 1);
  }
  return n;
}

// Only a file counted in at its creation waits for a token. An older recording that another
// program's open made anew belongs to no event: counted in at its first write, it would take
// its channel's place in the recorder's current event, and the recorder's file of that channel
// would wait for that program's close, or for good when the recorder closes its other files
// only after writing them all.
// A file that made its first write and was emptied since (its own writer's cut) is no new
// event's file: its next write waiting for a token would wait for its own close.
bool gate_first_write(struct file *file) {
  struct inode *inode = file_inode(file);
  const trfs2_inode_info *ei = EI(inode);
  return fid_of(inode)->size == 0 && ei->gate_admitted && !ei->gate_wrote && rec_file(inode) &&
         !(file->f_mode & FMODE_READ);
}

int gate_take_token(struct file *file, bool may_wait) {
  mux_buf *mb = mux_of(file);
  if (mb && mb->gate_token) return 0;
  struct inode *inode = file_inode(file);
  trfs2_sb_info *sbi = SBI(inode->i_sb);
  const u32 g = gate_of(inode);
  struct semaphore *sem = &sbi->gate_sem[g];
  trfs2_inode_info *ei = EI(inode);
  // A file of the next event first waits for its event to begin: the tokens in the semaphore
  // until then belong to files of the current event that have not written yet.
  auto begun = [&] { return !ei->gate_admitted || static_cast<s32>(sbi->gate_seq[g] - ei->gate_event) >= 0; };
  if (may_wait) {
    // The file waits for its event to begin and for a token of it. A file of the next event
    // whose current event only this thread, or only threads waiting themselves, hold open
    // joins the current event: nobody else would ever close those files.
    const pid_t me = creator();
    wait_note note;
    wait_begin(&note, WAIT_GATE, file);
    bool killed = false, listed = false, wrote = false, left = false;
    for (;;) {
      const u32 seen = sbi->gate_gen;
      if (mutex_lock_killable(&sbi->c_lock) != 0) {
        killed = true;
        break;
      }
      // The file left its event meanwhile (the urgent close ended it, or a close ioctl closed
      // it): it needs no token, and no event of its would ever give it one.
      if (!ei->gate_admitted) {
        mutex_unlock(&sbi->c_lock);
        left = true;
        break;
      }
      // The file's first unit went out meanwhile, without waiting (an fsync wrote a close's
      // unit left to the gate): nothing is left to wait for, and the close ends now.
      if (ei->gate_wrote) {
        mutex_unlock(&sbi->c_lock);
        wrote = true;
        break;
      }
      bool joined = false;
      if (ei->gate_admitted && !begun() && !held_elsewhere(sbi, g, inode, me)) {
        join_current(sbi, g, inode);
        joined = true;
      }
      const bool got = begun() && down_trylock(sem) == 0;
      if (got) ei->gate_took = 1;
      mutex_unlock(&sbi->c_lock);
      if (joined) gate_changed(sbi);
      if (got) break;
      if (!listed) {
        // Waits from now on: other waiters look at what it holds in that light.
        mutex_lock(&sbi->c_lock);
        {
          std::lock_guard<std::mutex> hold(g_hold_lock);
          g_gate_waiting.emplace(me, inode);
        }
        mutex_unlock(&sbi->c_lock);
        listed = true;
        gate_changed(sbi);
        continue;
      }
      if (wait_event_killable_timeout(sbi->gate_wq, sbi->gate_gen != seen, HZ) < 0) {
        killed = true;
        break;
      }
    }
    if (listed) {
      mutex_lock(&sbi->c_lock);
      {
        std::lock_guard<std::mutex> hold(g_hold_lock);
        auto [from, to] = g_gate_waiting.equal_range(me);
        for (auto it = from; it != to; ++it)
          if (it->second == inode) {
            g_gate_waiting.erase(it);
            break;
          }
      }
      mutex_unlock(&sbi->c_lock);
      gate_changed(sbi);
    }
    wait_end(&note);
    if (killed) {
      glue_err(SRC, TRFS_PICK("__trfs_sync_write", "__trfs2_sync_write"), "down_killable() failed.\n");
      return -EINTR;
    }
    // The file's writes answer -EBADF from now on; so does this one, before its unit would
    // reach a file the core has closed.
    if (left && stale_slot(sbi, file) >= 0) return -EBADF;
    if (mb && !wrote && !left) mb->gate_token = 1;
    return 0;
  }
  for (;;) {
    if (!begun() || down_trylock(sem) != 0) {
      return 0;  // never waited for under s_lock or in the write thread
    }
    // A create may have moved the file on to the next event meanwhile (admit): the token it
    // took is then the current event's. Not killable: its callers hold s_lock (a close's flush,
    // which a kill must not make drop the unit) or are the write thread, and c_lock is held
    // briefly.
    mutex_lock(&sbi->c_lock);
    const bool ours = begun();
    if (ours) ei->gate_took = 1;
    mutex_unlock(&sbi->c_lock);
    if (ours) break;
    up(sem);
    return 0;
  }
  if (mb) mb->gate_token = 1;
  return 0;
}

void gate_token_used(struct file *file) {
  if (mux_buf *mb = mux_of(file)) mb->gate_token = 0;
  EI(file_inode(file))->gate_wrote = 1;
}

int gate_first_of_event(struct file *file) {
  struct inode *inode = file_inode(file);
  trfs2_sb_info *sbi = SBI(inode->i_sb);
  const u32 g = gate_of(inode);
  if (mutex_lock_killable(&sbi->c_lock) != 0) {
    glue_killed(TRFS_PICK("__trfs_sync_write", "__trfs2_sync_write"));
    return 0;
  }
  int f = 0;
  if (sbi->gate_started[g]++ == 0) f = first_of_event_rule(fid_of(inode)->seg, fid_of(inode)->entry);
  mutex_unlock(&sbi->c_lock);
  return f;
}

void gate_account_create(struct inode *, struct inode *inode) { admit(inode); }

// The accounting of opens and closes takes c_lock whatever signal is pending: every holder of
// c_lock gives it up at once, and a count skipped would hold the event for good.
void gate_account_open(struct inode *inode, struct file *file, bool writing) {
  trfs2_sb_info *sbi = SBI(inode->i_sb);
  trfs2_inode_info *ei = EI(inode);
  if (!ei->gate_admitted && !rec_file(inode)) return;  // no recording: no gate
  mutex_lock(&sbi->c_lock);
  ei->gate_opens++;
  if (writing && ei->gate_admitted && !ei->gate_writer) ei->gate_writer = file;
  {
    std::lock_guard<std::mutex> hold(g_hold_lock);
    g_holders[file] = creator();
  }
  mutex_unlock(&sbi->c_lock);
  gate_changed(sbi);
}

// A file counted in is counted out at the close of the descriptor that writes it, whatever
// its access mode (a file opened for reading and writing would otherwise hold its event open
// for good), and at no other close: a reader of a recording being written, or a second
// writer, must not end its part in the event before its first write, which would then wait
// for the next event. A file that nobody opened for writing is counted out at its last close.
// A file that was never counted in (an existing recording opened again for writing) ends
// nobody's event: counted, it would let the next event start while files of this one write.
void gate_account_close(struct inode *inode, struct file *file) {
  trfs2_inode_info *ei = EI(inode);
  if (!ei->gate_admitted && !rec_file(inode)) return;
  trfs2_sb_info *sbi = SBI(inode->i_sb);
  const u32 g = gate_of(inode);
  mutex_lock(&sbi->c_lock);
  if (ei->gate_opens) ei->gate_opens--;
  {
    std::lock_guard<std::mutex> hold(g_hold_lock);
    g_holders.erase(file);
  }
  const bool writer = ei->gate_writer == file;
  if (writer) ei->gate_writer = nullptr;
  if (ei->gate_admitted && (writer || (!ei->gate_writer && ei->gate_opens == 0))) (void)count_out(sbi, g, inode);
  mutex_unlock(&sbi->c_lock);
  gate_changed(sbi);
}

// The urgent close ended the file in the core: its descriptor, which its program may keep open,
// holds nothing from then on. The file counts out of its event at once (the descriptor's later
// close finds it counted out), and its opener no longer holds it for the gate's waits. With
// s_lock held.
void gate_account_ended(struct inode *inode, struct file *file) {
  trfs2_inode_info *ei = EI(inode);
  if (!ei->gate_admitted && !rec_file(inode)) return;
  trfs2_sb_info *sbi = SBI(inode->i_sb);
  mutex_lock(&sbi->c_lock);
  {
    std::lock_guard<std::mutex> hold(g_hold_lock);
    g_holders.erase(file);
  }
  if (ei->gate_writer == file) ei->gate_writer = nullptr;
  if (ei->gate_admitted) (void)count_out(sbi, gate_of(inode), inode);
  mutex_unlock(&sbi->c_lock);
  gate_changed(sbi);
}

// An inode still counted in when it leaves memory (no open of it ever closed) leaves its event
// as a close would: its count and its channel's place would otherwise stay for good.
void gate_forget(struct inode *inode) {
  trfs2_inode_info *ei = EI(inode);
  if (!ei->gate_admitted) return;
  trfs2_sb_info *sbi = SBI(inode->i_sb);
  mutex_lock(&sbi->c_lock);
  if (ei->gate_admitted) (void)count_out(sbi, gate_of(inode), inode);
  mutex_unlock(&sbi->c_lock);
  gate_changed(sbi);
}

struct gate_closer {
  struct task_struct *task = nullptr;
  struct file *file = nullptr;
  struct inode *inode = nullptr;  // pinned by the file's dentry until done; compared after
  std::atomic<bool> done{false};
};

namespace {

thread_local bool in_closer = false;

int close_when_begun(void *data) {
  auto *c = static_cast<gate_closer *>(data);
  in_closer = true;
  struct file *file = c->file;
  struct inode *inode = file_inode(file);
  trfs2_sb_info *sbi = SBI(inode->i_sb);
  const int rc = file_release_from(inode, file, 0, nullptr);
  // -EBADF: the urgent close ended the file, and wrote its unit first (a failure of that write
  // was reported there).
  if (rc && rc != -EBADF)
    glue_err(SRC, GLUE_FN("file_release"), "name=%s err=%d (after its caller's close)\n", name_of(file), rc);
  struct dentry *d = file->f_dentry;
  delete file;
  dput(d);
  sbi->gate_closing--;
  c->done = true;
  gate_changed(sbi);
  return 0;
}

// Joins the closers that are done (all of them with `all`, which ends the waits of those that
// are not). Their list is taken under c_lock; the joins happen without it.
void reap_closers(trfs2_sb_info *sbi, bool all) {
  std::vector<gate_closer *> ended;
  mutex_lock(&sbi->c_lock);
  std::erase_if(sbi->gate_closers, [&](gate_closer *c) {
    if (!all && !c->done) return false;
    ended.push_back(c);
    return true;
  });
  mutex_unlock(&sbi->c_lock);
  for (gate_closer *c : ended) {
    (void)kthread_stop(c->task);
    delete c;
  }
}

}  // namespace

bool gate_in_closer() { return in_closer; }

bool gate_close_later(struct inode *inode, struct file *file) {
  mux_buf *mb = mux_of(file);
  if (in_closer || !mb || mb->owner != file || !gate_first_write(file) || mb->gate_token) return false;
  if (gate_take_token(file, false) != 0 || mb->gate_token) return false;
  trfs2_sb_info *sbi = SBI(inode->i_sb);
  reap_closers(sbi, false);
  mux_buf_park(mb, false);
  // The file goes on in a copy of its own: the caller's is freed when its close answers.
  auto *c = new gate_closer;
  auto *keep = new struct file(*file);
  c->file = keep;
  c->inode = inode;
  dget(keep->f_dentry);
  mutex_lock(&sbi->s_lock);
  // The unit moves out of the mux buffer, which later opens need (the caller is told the file
  // is closed); a close beyond the pending bound, or of a unit that could not be parked, writes
  // it at once.
  mux_buf *own = stale_slot(sbi, file) >= 0 ? nullptr : mux_buf_hand_over(mb, keep);
  if (!own) {
    mutex_unlock(&sbi->s_lock);
    dput(keep->f_dentry);
    delete keep;
    delete c;
    return false;
  }
  sbi->mux[fopn_slot_of(file)] = own;
  for (auto &slot : sbi->open_files)
    if (slot == file) slot = keep;
  mutex_lock(&sbi->c_lock);
  if (EI(inode)->gate_writer == file) EI(inode)->gate_writer = keep;
  {
    std::lock_guard<std::mutex> hold(g_hold_lock);
    g_holders.erase(file);
  }
  sbi->gate_closing++;
  mutex_unlock(&sbi->c_lock);
  mutex_unlock(&sbi->s_lock);
  struct task_struct *t = kthread_run(close_when_begun, c, "trfs2_close");
  if (IS_ERR(t)) {
    // No thread: the close waits for its event itself.
    in_closer = true;
    (void)close_when_begun(c);
    in_closer = false;
    delete c;
    return true;
  }
  c->task = t;
  mutex_lock(&sbi->c_lock);
  sbi->gate_closers.push_back(c);
  mutex_unlock(&sbi->c_lock);
  gate_changed(sbi);
  return true;
}

void gate_wrote_pending(struct inode *inode) { gate_changed(SBI(inode->i_sb)); }

void gate_closers_finish(struct super_block *sb) {
  trfs2_sb_info *sbi = SBI(sb);
  if (!sbi) return;
  // Every other file of the volume is closed by now, so each of them writes at once.
  for (int i = 0; i < 30 * HZ && sbi->gate_closing > 0; i++) msleep(10);
  reap_closers(sbi, true);
}

}  // namespace glue
}  // namespace TRFS_NS
