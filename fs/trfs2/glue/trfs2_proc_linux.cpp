// The glue's /proc entries: "debug", "fsck", "fsck_status", "file_activity" and "waits".
// Every open file keeps its own read state (toggle, rendered status line), so concurrent
// readers each get a whole answer of their own.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "trfs2_glue.h"

namespace TRFS_NS {
namespace glue {

u32 debug_enable = 1;

namespace {

constexpr const char *SRC_PROC = TRFS_SRC_GLUE_PROC;
constexpr u32 MAX_EVENTS = 1000;
constexpr u32 PATH_ROOM = 66;
// A check that stops advancing while its record stays valid ends the status wait after this
// long with the rate measured so far (the wait can also be killed).
constexpr u32 STATUS_WAIT_LIMIT_MS = 30000;

struct file_activity_event {
  u8 kind;
  char path[PATH_ROOM + 1];
  file_activity_event *next;
};
// 72 bytes on the device (32-bit pointers); the failure message names that size.

struct proc_dir_entry *g_dir = nullptr;
std::atomic<struct task_struct *> g_listener{nullptr};
struct mutex activity_mutex;
file_activity_event *g_head = nullptr, *g_tail = nullptr;
u32 g_count = 0;

// The read state of one open file.
struct open_state {
  int toggle = 0;
  char text[32] = {};
  int len = 0;  // rendered length with its NUL; 0: nothing rendered
};

int state_open(struct inode *, struct file *f) {
  void *room = kzalloc(sizeof(open_state), GFP_KERNEL);
  if (!room) return -ENOMEM;
  f->private_data = new (room) open_state();
  return 0;
}

int state_release(struct inode *, struct file *f) {
  kfree(f->private_data);
  f->private_data = nullptr;
  return 0;
}

// One character per read, then end of file, alternating.
ssize_t toggle_read(struct file *f, char *buf, u32 value) {
  auto *st = static_cast<open_state *>(f->private_data);
  st->toggle ^= 1;
  if (!st->toggle) return 0;
  const char c = value ? '1' : '0';
  (void)copy_to_user(buf, &c, 1);  // a bad buffer only loses the copy
  return 1;
}

// The first byte decides: "0" clears, anything else (nothing too) sets.
u32 switch_value(const char *buf, size_t count) {
  char tmp[4] = {0, 0, 0, 0};
  const size_t n = count < 4 ? count : 4;
  if (n && copy_from_user(tmp, buf, n)) return 1;
  return tmp[0] == '0' ? 0 : 1;
}

ssize_t debug_read(struct file *f, char *buf, size_t, loff_t *) { return toggle_read(f, buf, debug_enable); }
ssize_t debug_write(struct file *, const char *buf, size_t count, loff_t *) {
  debug_enable = switch_value(buf, count);
  return static_cast<ssize_t>(count);
}
ssize_t fsck_read(struct file *f, char *buf, size_t, loff_t *) { return toggle_read(f, buf, trfs2_fsck_enable); }
ssize_t fsck_write(struct file *, const char *buf, size_t count, loff_t *) {
  trfs2_fsck_enable = static_cast<u8>(switch_value(buf, count));
  return static_cast<ssize_t>(count);
}

// Renders the progress line: "0 0" idle, "100 0" done, else percent and milliseconds left
// measured over an advance of two percent. -EINTR when the reader is killed.
int render_status(open_state *st) {
  volatile u32 *info = trfs2_fsck_info;
  u32 p = 0, left = 0;
  if (info[0] != TRFS_FSCK_DONE_STATE) {
    p = 0;
  } else {
    const u32 t0 = info[2], c0 = info[3];
    if (t0 == 0 || c0 >= t0) {
      p = 100;
    } else {
      const u32 p0 = static_cast<u32>(u64{c0} * 100 / t0);
      u32 e = 0, c = c0, t = t0;
      for (;;) {
        if (msleep_interruptible(200)) return -EINTR;
        e += 200;
        if (info[0] != TRFS_FSCK_DONE_STATE) break;  // the record no longer describes the check
        c = info[3];
        t = info[2];
        p = t ? static_cast<u32>(u64{c} * 100 / t) : 100;
        if (p >= 100 || p >= p0 + 2 || e >= STATUS_WAIT_LIMIT_MS) break;
      }
      const u32 first = c > c0 ? static_cast<u32>(u64{e} * (t - c) / (c - c0)) : 0;
      left = first + (info[1] / 2) * 1000 / 10240;
      if (p >= 100) left = 0, p = 100;
    }
  }
  const int n = std::snprintf(st->text, sizeof st->text, "%d %d\n", static_cast<int>(p), static_cast<int>(left));
  st->len = n + 1;
  return 0;
}

ssize_t status_read(struct file *f, char *buf, size_t count, loff_t *ppos) {
  auto *st = static_cast<open_state *>(f->private_data);
  if (st->len == 0) {
    const int rc = render_status(st);
    if (rc) return rc;
  }
  if (*ppos >= st->len) {
    st->len = 0;
    return 0;
  }
  const size_t n = std::min<size_t>(count, static_cast<size_t>(st->len - *ppos));
  if (copy_to_user(buf, st->text + *ppos, n)) return -EFAULT;
  *ppos += static_cast<loff_t>(n);
  return static_cast<ssize_t>(n);
}

ssize_t status_write(struct file *, const char *, size_t count, loff_t *) { return static_cast<ssize_t>(count); }

ssize_t activity_write(struct file *, const char *buf, size_t count, loff_t *) {
  char tmp[32] = {};
  const size_t n = count < 31 ? count : 31;
  if (copy_from_user(tmp, buf, n)) return -EFAULT;
  int pid = 0;
  struct task_struct *task = std::sscanf(tmp, "%d", &pid) == 1 ? find_task_by_vpid(pid) : nullptr;
  if (task && task->mm.load()) {
    g_listener = task;
  } else {
    printk("Write a valid 'task_pid' to /proc/fs/trfs/file_activity, to enable file activity signalling.\n");
  }
  return static_cast<ssize_t>(count);
}

ssize_t activity_read(struct file *, char *buf, size_t count, loff_t *ppos) {
  if (count == 0 || *ppos != 0 || kstub_current() != g_listener.load()) return 0;
  if (mutex_lock_killable(&activity_mutex) != 0) {
    glue_err(SRC_PROC, GLUE_FN("activity_read"), "mutex_lock_killable() failed.\n");
    return 0;
  }
  file_activity_event *ev = g_head;
  if (!ev) {
    mutex_unlock(&activity_mutex);
    return 0;
  }
  char text[80];
  static const char letters[] = {'O', 'C', 'R'};
  const int len = std::snprintf(text, sizeof text, "%d%c%s", ev->next ? 1 : 0, letters[ev->kind % 3], ev->path);
  const size_t whole = static_cast<size_t>(len) + 1;
  // The event stays queued unless the reader takes it whole.
  if (count < whole) {
    mutex_unlock(&activity_mutex);
    return -EINVAL;
  }
  if (copy_to_user(buf, text, whole)) {
    mutex_unlock(&activity_mutex);
    return -EFAULT;
  }
  g_head = ev->next;
  if (!g_head) g_tail = nullptr;
  g_count--;
  mutex_unlock(&activity_mutex);
  kfree(ev);
  *ppos = static_cast<loff_t>(whole);
  return static_cast<ssize_t>(whole);
}

const struct file_operations debug_fops = {
    .read = debug_read, .write = debug_write, .open = state_open, .release = state_release};
const struct file_operations fsck_fops = {
    .read = fsck_read, .write = fsck_write, .open = state_open, .release = state_release};
const struct file_operations status_fops = {
    .read = status_read, .write = status_write, .open = state_open, .release = state_release};
const struct file_operations activity_fops = {.read = activity_read, .write = activity_write};

void drop_queue() {
  while (g_head) {
    file_activity_event *next = g_head->next;
    kfree(g_head);
    g_head = next;
  }
  g_tail = nullptr;
  g_count = 0;
}

}  // namespace

// "waits": one line per call waiting for another program's file or call (trfs2_gate.cpp),
// rendered at the open: "<thread> <ms> <what> <folder>/<file>", for a gate wait followed by
// the event's files it waits for.
constexpr int WAITS_ROOM = 16384;
struct waits_state {
  int len;
  char text[WAITS_ROOM];
};

int waits_open(struct inode *, struct file *f) {
  auto *st = static_cast<waits_state *>(kzalloc(sizeof(waits_state), GFP_KERNEL));
  if (!st) return -ENOMEM;
  st->len = waits_render(st->text, WAITS_ROOM);
  f->private_data = st;
  return 0;
}

ssize_t waits_read(struct file *f, char *buf, size_t count, loff_t *ppos) {
  const auto *st = static_cast<waits_state *>(f->private_data);
  if (*ppos >= st->len) return 0;
  const size_t n = std::min<size_t>(count, static_cast<size_t>(st->len - *ppos));
  if (copy_to_user(buf, st->text + *ppos, n)) return -EFAULT;
  *ppos += static_cast<loff_t>(n);
  return static_cast<ssize_t>(n);
}

const struct file_operations waits_fops = {
    .read = waits_read,
    .open = waits_open,
    .release = state_release,
};

int proc_init() {
  g_dir = proc_mkdir(TRFS_PROC_DIR, nullptr);
  if (!g_dir) return -ENOMEM;
  proc_create("debug", 0644, g_dir, &debug_fops);
  proc_create("fsck", 0644, g_dir, &fsck_fops);
  proc_create("fsck_status", 0644, g_dir, &status_fops);
  proc_create("file_activity", 0644, g_dir, &activity_fops);
  proc_create("waits", 0444, g_dir, &waits_fops);
  mutex_init(&activity_mutex);
  drop_queue();
  g_listener = nullptr;
  return 0;
}

void proc_shutdown() {
  if (!g_dir) return;
  remove_proc_entry("debug", g_dir);
  remove_proc_entry("fsck", g_dir);
  remove_proc_entry("fsck_status", g_dir);
  remove_proc_entry("file_activity", g_dir);
  remove_proc_entry("waits", g_dir);
  remove_proc_entry(TRFS_PROC_DIR, nullptr);
  g_dir = nullptr;
  mutex_lock(&activity_mutex);
  drop_queue();
  mutex_unlock(&activity_mutex);
  g_listener = nullptr;
}

void proc_inform_file_activity(u8 kind, const char *folder, const char *name) {
  struct task_struct *listener = g_listener.load();
  if (!listener) return;
  if (!listener->mm.load()) {
    g_listener = nullptr;
    return;
  }
  if (g_count >= MAX_EVENTS) return;
  auto *ev = static_cast<file_activity_event *>(kmalloc(sizeof(file_activity_event), GFP_KERNEL));
  if (!ev) {
    glue_err(SRC_PROC, GLUE_FN("proc_inform_file_activity"), "%s : MALLOC(%d) failed.\n",
             GLUE_FN("proc_inform_file_activity"), 72);
    return;
  }
  ev->kind = kind;
  std::snprintf(ev->path, sizeof ev->path, "/%s/%s", folder, name);
  ev->next = nullptr;
  if (mutex_lock_killable(&activity_mutex) != 0) {
    glue_err(SRC_PROC, GLUE_FN("proc_inform_file_activity"), "mutex_lock_killable() failed.\n");
    kfree(ev);
    return;
  }
  const bool was_empty = g_head == nullptr;
  if (g_tail) g_tail->next = ev;
  else g_head = ev;
  g_tail = ev;
  g_count++;
  mutex_unlock(&activity_mutex);
  if (was_empty) send_sig(SIGUSR1, listener, 0);
}

}  // namespace glue
}  // namespace TRFS_NS
