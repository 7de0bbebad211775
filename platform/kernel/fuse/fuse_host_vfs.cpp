// The volume's FUSE requests, each turned into the system calls of the stand-in's VFS driver
// on the path of its node, so that the file system sees the call sequence Linux makes.
// Nodes are the files and folders the kernel has looked up, one node a file under every name
// that reaches it (the volume ignores case); a node whose file the file system dropped (unlink,
// rename over it, removal to make room) is detached and answers ENOENT from then on. A
// recording removed while open keeps its name, and its node, until its last close; any other
// file's name is free once the removal returns.
#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fuse_host_internal.h"
#include "kstub/kthread.h"
#include "kstub/sched.h"
#include "kstub/vfs.h"

namespace fuse_host {

namespace {

constexpr double TIMEOUT_S = 1.0;  // how long the kernel may trust a name or an attribute

// A node is one file or folder, whatever name reaches it: the volume ignores case (c.txt, C.TXT
// and c.Txt are one file), and the kernel puts the writes, appends and cuts of one inode in a
// row and keeps one size, one page cache and one set of locks for it. Two names are one file
// when the stand-in answers both with one inode number in the same folder: its file system
// gives an entry one live inode (found by the entry's place, whatever the spelling), its
// dentries stay cached while the volume is mounted, and it numbers inodes from a counter that
// never goes back (iunique), so a number stands for one file for the life of the mount. A node
// leaves that index as soon as the host learns that its file went.
struct node {
  fuse_ino_t parent;
  std::string name;                // the name its path is made of
  std::vector<std::string> names;  // every name the kernel was given it under, in parent
  uint64_t lookups;                // the kernel's count, over every name
  bool attached;
  uint64_t st_ino = 0;  // the stand-in's inode number: the file's key, and what the kernel's inode shows
};

struct node_table {
  std::mutex lock;
  std::unordered_map<fuse_ino_t, node> nodes;
  // The attached nodes by (parent node, the stand-in's inode number).
  std::map<std::pair<fuse_ino_t, uint64_t>, fuse_ino_t> files;
  fuse_ino_t next = FUSE_ROOT_ID + 1;  // never reused, so no generation is needed
} g_nodes;

// Requests that drop a name themselves; the kernel already knows of it.
thread_local bool t_own_delete = false;

// An open file or folder: one open file of the kernel, which its descriptors in any process
// share (dup, fork, one passed over a socket) and its mappings. The stand-in file lives until
// RELEASE, the kernel's last reference; each close(2) of a descriptor sends a FLUSH, which makes
// what the file holds durable and answers its error (see op_flush). Calls on the file hold no
// lock of the host's while in the file system: it has its own, and a write waiting there (at its
// folder's gate) must not stop reads, ioctls, stats and syncs of the same file.
struct handle {
  int fd;
  fuse_ino_t ino;
  std::string path;  // at the open, for messages
  int flags;
  // What is durable: changes through the file that have ended (writes, cuts, ioctls of a file
  // open for writing; the open for writing is the first), and how many of them a completed sync
  // covers, and a completed flush (a close's: it also has a recording's final size written,
  // which an fsync leaves to the close). A sync covers the changes ended before it began; syncs
  // running and the most they cover.
  std::mutex sync_lock;
  std::condition_variable sync_cv;
  std::atomic<uint64_t> changes{0};
  std::atomic<uint64_t> synced{0};
  std::atomic<uint64_t> flushed{0};
  unsigned syncs_running = 0;
  uint64_t running_covers = 0;
  // Folders (under lock): entries read from the stand-in but not yet sent, entries sent, end reached.
  std::mutex lock;
  std::deque<kstub::DirEntry> pending;
  off_t sent = 0;
  bool at_end = false;
  ~handle();
};

handle *handle_of(fuse_file_info *fi) { return reinterpret_cast<handle *>(static_cast<uintptr_t>(fi->fh)); }

// The open handles of each node. A file removed while open has no name any more, and the kernel
// asks its attributes (fstat) by node alone: one of its handles answers.
std::mutex g_open_lock;
std::unordered_multimap<fuse_ino_t, handle *> g_open;

void handle_forget(handle *h) {
  std::lock_guard<std::mutex> hold(g_open_lock);
  for (auto [it, end] = g_open.equal_range(h->ino); it != end; ++it)
    if (it->second == h) {
      g_open.erase(it);
      return;
    }
}

handle::~handle() { handle_forget(this); }

// The attributes of a nameless node's file through one of its handles: 0, or -ENOENT when it
// has none. Under the registry's lock, which a release takes before it closes the handle's
// descriptor; not under the handle's own, which a write waiting at its folder's gate may hold.
int fstat_open(fuse_ino_t ino, struct kstat *k) {
  std::lock_guard<std::mutex> hold(g_open_lock);
  const auto it = g_open.find(ino);
  return it == g_open.end() ? -ENOENT : kstub::vfs_fstat(it->second->fd, k);
}

bool writable(const handle *h) { return (h->flags & O_ACCMODE) != O_RDONLY; }

// The absolute stand-in path of a node; false when it is detached.
bool path_of(fuse_ino_t ino, std::string *out) {
  std::lock_guard<std::mutex> hold(g_nodes.lock);
  std::vector<const std::string *> parts;
  while (ino != FUSE_ROOT_ID) {
    auto it = g_nodes.nodes.find(ino);
    if (it == g_nodes.nodes.end() || !it->second.attached) return false;
    parts.push_back(&it->second.name);
    ino = it->second.parent;
  }
  *out = g_host.opt.mountpoint;
  for (auto p = parts.rbegin(); p != parts.rend(); ++p) *out += "/" + **p;
  return true;
}

bool child_path(fuse_ino_t parent, const char *name, std::string *out) {
  if (!path_of(parent, out)) return false;
  *out += "/";
  *out += name;
  return true;
}

// The node of the file a name in parent reaches (the stand-in's inode number st_ino), made or
// counted once more: the same node for every name of one file.
fuse_ino_t node_get(fuse_ino_t parent, const std::string &name, uint64_t st_ino) {
  std::lock_guard<std::mutex> hold(g_nodes.lock);
  auto it = g_nodes.files.find({parent, st_ino});
  if (it != g_nodes.files.end()) {
    node &n = g_nodes.nodes[it->second];
    n.lookups++;
    if (std::find(n.names.begin(), n.names.end(), name) == n.names.end()) n.names.push_back(name);
    return it->second;
  }
  const fuse_ino_t ino = g_nodes.next++;
  g_nodes.nodes[ino] = node{parent, name, {name}, 1, true, st_ino};
  g_nodes.files[{parent, st_ino}] = ino;
  return ino;
}

// The attached node of the file (parent, st_ino), or 0.
fuse_ino_t node_of_locked(fuse_ino_t parent, uint64_t st_ino) {
  auto it = g_nodes.files.find({parent, st_ino});
  return it == g_nodes.files.end() ? 0 : it->second;
}

void unindex_locked(fuse_ino_t ino, const node &n) {
  auto it = g_nodes.files.find({n.parent, n.st_ino});
  if (it != g_nodes.files.end() && it->second == ino) g_nodes.files.erase(it);
}

// The node's file went: the kernel forgets every name it holds for it but `dropped`, the one
// the kernel's own call dropped ("" for none). Names it does not hold cost an answer ENOENT.
void node_detach_locked(fuse_ino_t ino, const std::string &dropped) {
  auto it = g_nodes.nodes.find(ino);
  if (it == g_nodes.nodes.end() || !it->second.attached) return;
  node &n = it->second;
  n.attached = false;
  unindex_locked(ino, n);
  for (const std::string &name : n.names)
    if (name != dropped) notifier_queue(n.parent, name);
}

void node_detach(fuse_ino_t parent, uint64_t st_ino, const std::string &dropped) {
  std::lock_guard<std::mutex> hold(g_nodes.lock);
  if (const fuse_ino_t ino = node_of_locked(parent, st_ino)) node_detach_locked(ino, dropped);
}

void stat_from(const struct kstat &k, struct stat *st) {
  *st = {};
  st->st_ino = k.ino;
  st->st_mode = k.mode;
  st->st_nlink = k.nlink;
  st->st_uid = k.uid;
  st->st_gid = k.gid;
  st->st_size = k.size;
  st->st_blksize = static_cast<blksize_t>(k.blksize);
  st->st_blocks = static_cast<blkcnt_t>(k.blocks);
  st->st_atim = k.atime;
  st->st_mtim = k.mtime;
  st->st_ctim = k.ctime;
}

// A killable wait ended by the requester's fatal signal answers EINTR (the kernel takes no
// restart code from the host).
int errno_of(long rc) {
  if (rc >= 0) return EIO;
  return rc == -ERESTARTSYS ? EINTR : static_cast<int>(-rc);
}

void reply_errno(fuse_req_t req, long rc) { fuse_reply_err(req, errno_of(rc)); }

// 0, or the error of a negative result.
void reply_status(fuse_req_t req, long rc) { fuse_reply_err(req, rc ? errno_of(rc) : 0); }

// The inode number the kernel's inode of a node now shows. The stand-in made the file a new
// inode (its cached name was dropped while the host held the node): the node keys it now,
// unless another node has it already.
void node_reported(fuse_ino_t ino, uint64_t st_ino) {
  std::lock_guard<std::mutex> hold(g_nodes.lock);
  auto it = g_nodes.nodes.find(ino);
  if (it == g_nodes.nodes.end() || it->second.st_ino == st_ino) return;
  node &n = it->second;
  if (n.attached) {
    unindex_locked(ino, n);
    g_nodes.files.emplace(std::make_pair(n.parent, st_ino), ino);
  }
  n.st_ino = st_ino;
}

// The last close of a file removed while open takes its name off the card, behind the kernel:
// the node that kept standing for the file (see op_unlink) goes, and the kernel forgets the name.
void forget_if_removed(fuse_ino_t ino) {
  std::string path;
  struct kstat k;
  if (!path_of(ino, &path) || kstub::vfs_stat(path, &k) != -ENOENT) return;
  std::lock_guard<std::mutex> hold(g_nodes.lock);
  node_detach_locked(ino, "");
}

// Closing a file writes out what its write buffer held, so its size grows behind the kernel,
// which would go on showing the size it knows for up to a second: it is told to ask again.
// Attributes only: no folder or page lock is taken, so it is safe inside a request.
void size_may_have_changed(fuse_ino_t ino) { (void)fuse_lowlevel_notify_inval_inode(g_host.se, ino, -1, 0); }

// --- names and attributes -------------------------------------------------------------------------

void reply_entry(fuse_req_t req, fuse_ino_t parent, const char *name, const struct kstat &k) {
  fuse_entry_param e{};
  e.ino = node_get(parent, name, k.ino);
  stat_from(k, &e.attr);
  e.attr_timeout = TIMEOUT_S;
  e.entry_timeout = TIMEOUT_S;
  fuse_reply_entry(req, &e);
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
  wait_for_earlier_closes();
  const request_scope scope(req);
  std::string path;
  if (!child_path(parent, name, &path)) return (void)fuse_reply_err(req, ENOENT);
  struct kstat k;
  const int rc = kstub::vfs_stat(path, &k);
  if (rc) return reply_errno(req, rc);
  reply_entry(req, parent, name, k);
}

void forget_one(fuse_ino_t ino, uint64_t n) {
  std::lock_guard<std::mutex> hold(g_nodes.lock);
  auto it = g_nodes.nodes.find(ino);
  if (ino == FUSE_ROOT_ID || it == g_nodes.nodes.end()) return;
  if (it->second.lookups > n) {
    it->second.lookups -= n;
    return;
  }
  if (it->second.attached) unindex_locked(ino, it->second);
  g_nodes.nodes.erase(it);
}

void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t n) {
  forget_one(ino, n);
  fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count, fuse_forget_data *list) {
  for (size_t i = 0; i < count; i++) forget_one(list[i].ino, list[i].nlookup);
  fuse_reply_none(req);
}

void reply_attr_of(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
  struct kstat k;
  int rc;
  handle *h = fi ? handle_of(fi) : nullptr;
  if (h) {
    rc = kstub::vfs_fstat(h->fd, &k);
  } else {
    std::string path;
    rc = path_of(ino, &path) ? kstub::vfs_stat(path, &k) : fstat_open(ino, &k);
  }
  if (rc) return reply_errno(req, rc);
  node_reported(ino, k.ino);
  struct stat st;
  stat_from(k, &st);
  fuse_reply_attr(req, &st, TIMEOUT_S);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
  wait_for_earlier_closes();
  const request_scope scope(req);
  reply_attr_of(req, ino, fi);
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set, fuse_file_info *fi) {
  wait_for_earlier_closes();
  const request_scope scope(req);
  std::string path;
  handle *h = fi ? handle_of(fi) : nullptr;
  // A file removed while open is reached through its descriptor only: a cut (whose times follow
  // by themselves) is done, any other change finds no file.
  const bool named = path_of(ino, &path);
  if (!named && !(h && (to_set & FUSE_SET_ATTR_SIZE))) return (void)fuse_reply_err(req, ENOENT);
  if (!named) to_set &= FUSE_SET_ATTR_SIZE;
  int rc = 0;
  if (to_set & FUSE_SET_ATTR_SIZE) {
    if (h) {
      rc = kstub::vfs_ftruncate(h->fd, attr->st_size);
      h->changes++;
    } else {
      rc = kstub::vfs_truncate(path, attr->st_size);
    }
  }
  if (!rc && (to_set & FUSE_SET_ATTR_MODE)) rc = kstub::vfs_chmod(path, static_cast<umode_t>(attr->st_mode));
  if (!rc && (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) {
    const uid_t uid = (to_set & FUSE_SET_ATTR_UID) ? attr->st_uid : static_cast<uid_t>(-1);
    const gid_t gid = (to_set & FUSE_SET_ATTR_GID) ? attr->st_gid : static_cast<gid_t>(-1);
    rc = kstub::vfs_chown(path, uid, gid);
  }
  if (!rc && (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW |
                        FUSE_SET_ATTR_MTIME_NOW))) {
    struct kstat k;
    rc = kstub::vfs_stat(path, &k);
    const time_t now = time(nullptr);
    time_t at = k.atime.tv_sec, mt = k.mtime.tv_sec;
    if (to_set & FUSE_SET_ATTR_ATIME) at = attr->st_atim.tv_sec;
    if (to_set & FUSE_SET_ATTR_ATIME_NOW) at = now;
    if (to_set & FUSE_SET_ATTR_MTIME) mt = attr->st_mtim.tv_sec;
    if (to_set & FUSE_SET_ATTR_MTIME_NOW) mt = now;
    if (!rc) rc = kstub::vfs_utimes(path, at, mt);
  }
  if (rc) {
    // A grow refused for room may have grown the file as far as the room went: the kernel keeps
    // the attributes it had unless told they are stale.
    if (to_set & FUSE_SET_ATTR_SIZE) size_may_have_changed(ino);
    return reply_errno(req, rc);
  }
  reply_attr_of(req, ino, fi);
}

void op_statfs(fuse_req_t req, fuse_ino_t ino) {
  wait_for_earlier_closes();
  const request_scope scope(req);
  // The file system answers for the path asked about (a folder with room of its own counts it).
  std::string path;
  if (!path_of(ino, &path)) path = g_host.opt.mountpoint;
  struct kstatfs k;
  int rc = kstub::vfs_statfs(path, &k);
  if (rc == -ENOENT && path != g_host.opt.mountpoint) rc = kstub::vfs_statfs(g_host.opt.mountpoint, &k);
  if (rc) return reply_errno(req, rc);
  struct statvfs st{};
  st.f_bsize = static_cast<unsigned long>(k.f_bsize);
  st.f_frsize = static_cast<unsigned long>(k.f_bsize);
  st.f_blocks = k.f_blocks;
  st.f_bfree = k.f_bfree;
  st.f_bavail = k.f_bavail;
  st.f_files = k.f_files;
  st.f_ffree = k.f_ffree;
  st.f_favail = k.f_ffree;
  // The volume counts a name's room in bytes of UTF-8 (three a character), but holds at most
  // 255 characters: programs take f_namemax for the bytes any name may have, and one of 256
  // plain bytes is refused, so they are told the longest name a create always takes.
  st.f_namemax = std::min(static_cast<unsigned long>(k.f_namelen), static_cast<unsigned long>(NAME_MAX));
  fuse_reply_statfs(req, &st);
}

// --- names changed -------------------------------------------------------------------------------

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char *name) {
  wait_for_earlier_closes();
  const request_scope scope(req);
  std::string path;
  if (!child_path(parent, name, &path)) return (void)fuse_reply_err(req, ENOENT);
  struct kstat before;
  const bool known = kstub::vfs_stat(path, &before) == 0;
  t_own_delete = true;
  const int rc = kstub::vfs_unlink(path);
  t_own_delete = false;
  // A file open elsewhere stays under its name until its last close removes it. Its node stays
  // too: a new lookup of the name then finds the kernel's inode of the holders, whose cached
  // size and pages a truncate or write by name keeps up to date, not a second inode of the same
  // file that goes stale as the holders write (or the first one as calls by name change it).
  // A file that went takes its other names (other spellings) from the kernel's cache with it.
  struct kstat after;
  if (!rc && known && !(kstub::vfs_stat(path, &after) == 0 && after.ino == before.ino))
    node_detach(parent, before.ino, name);
  reply_status(req, rc);
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char *name) {
  wait_for_earlier_closes();
  const request_scope scope(req);
  std::string path;
  if (!child_path(parent, name, &path)) return (void)fuse_reply_err(req, ENOENT);
  struct kstat before;
  const bool known = kstub::vfs_stat(path, &before) == 0;
  t_own_delete = true;
  const int rc = kstub::vfs_rmdir(path);
  t_own_delete = false;
  if (!rc && known) node_detach(parent, before.ino, name);
  reply_status(req, rc);
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode) {
  wait_for_earlier_closes();
  const request_scope scope(req);
  std::string path;
  if (!child_path(parent, name, &path)) return (void)fuse_reply_err(req, ENOENT);
  int rc = kstub::vfs_mkdir(path, static_cast<umode_t>(mode));
  struct kstat k;
  if (!rc) rc = kstub::vfs_stat(path, &k);
  if (rc) return reply_errno(req, rc);
  reply_entry(req, parent, name, k);
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newparent, const char *newname,
               unsigned int flags) {
  wait_for_earlier_closes();
  const request_scope scope(req);
  if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return (void)fuse_reply_err(req, EINVAL);
  std::string from, to;
  if (!child_path(parent, name, &from) || !child_path(newparent, newname, &to))
    return (void)fuse_reply_err(req, ENOENT);
  // The files both names reach before: the one that moves, and the one it replaces.
  struct kstat src, dst;
  const bool src_known = kstub::vfs_stat(from, &src) == 0;
  const bool dst_known = kstub::vfs_stat(to, &dst) == 0 && !(src_known && dst.ino == src.ino);
  t_own_delete = true;
  const int rc = kstub::vfs_rename(from, to, flags);
  t_own_delete = false;
  if (!rc) {
    std::lock_guard<std::mutex> hold(g_nodes.lock);
    if (dst_known)
      if (const fuse_ino_t replaced = node_of_locked(newparent, dst.ino)) node_detach_locked(replaced, newname);
    if (const fuse_ino_t moved = src_known ? node_of_locked(parent, src.ino) : 0) {
      // The kernel moved the name it renamed; the file's other names it holds are no longer
      // the file's.
      node &n = g_nodes.nodes[moved];
      unindex_locked(moved, n);
      for (const std::string &old : n.names)
        if (old != name) notifier_queue(parent, old);
      n.parent = newparent;
      n.name = newname;
      n.names = {newname};
      g_nodes.files[{newparent, n.st_ino}] = moved;
    }
  }
  reply_status(req, rc);
}

// --- files ---------------------------------------------------------------------------------------

// Every handle, so that those the kernel never released (the session ended first) are freed.
std::mutex g_handles_lock;
std::unordered_set<handle *> g_handles;

void handle_delete(handle *h) {
  {
    std::lock_guard<std::mutex> hold(g_handles_lock);
    g_handles.erase(h);
  }
  delete h;
}

handle *handle_new(fuse_ino_t ino, int fd, const std::string &path, int flags) {
  auto *h = new handle;
  {
    std::lock_guard<std::mutex> hold(g_handles_lock);
    g_handles.insert(h);
  }
  h->fd = fd;
  h->ino = ino;
  h->path = path;
  h->flags = flags;
  h->changes = writable(h) ? 1 : 0;  // an open for writing may have cut or made the file
  std::lock_guard<std::mutex> hold(g_open_lock);
  g_open.emplace(ino, h);
  return h;
}

// Makes every change through the file that ended before the call durable: a sync that began
// after them, this call's own or one already running (another descriptor's close, an fsync),
// has ended without error. A failed sync leaves them for the next call. A close's (not full)
// then needs a flush of the file system that began after them, its own when an fsync covered
// them: the flush writes a recording's final size. An fsync (full) always reaches the file
// system: it answers for every write of the file that returned, through any open of it (another
// program's, or a close's unit left to the write gate), which no count of this handle's own
// changes sees. 0 or -errno; *ran tells whether this call synced.
int sync_changes(handle *h, bool *ran, bool full) {
  const uint64_t need = h->changes;
  *ran = false;
  std::unique_lock<std::mutex> hold(h->sync_lock);
  for (bool told = false; !full; told = true) {
    if (h->flushed >= need) return 0;
    if (h->synced >= need) break;
    if (h->syncs_running == 0 || h->running_covers < need) break;
    if (auto *hook = g_sync_hook.load(); hook && !told) hook(false);
    // A sync that covers these changes runs: its end is this call's answer (when it fails,
    // this call syncs again). Only the caller's fatal signal ends the wait, as the file
    // system's own waits end.
    if (fatal_signal_pending(kstub_current())) return -EINTR;
    h->sync_cv.wait_for(hold, std::chrono::milliseconds(20));
  }
  const uint64_t covers = h->changes;
  h->syncs_running++;
  h->running_covers = std::max(h->running_covers, covers);
  hold.unlock();
  *ran = true;
  if (auto *hook = g_sync_hook.load()) hook(true);
  int rc = full ? kstub::vfs_fsync(h->fd) : kstub::vfs_flush(h->fd);
  if (!rc) rc = device_sync();
  hold.lock();
  if (!rc && covers > h->synced) h->synced = covers;
  if (!rc && !full && covers > h->flushed) h->flushed = covers;
  if (--h->syncs_running == 0) h->running_covers = 0;
  h->sync_cv.notify_all();
  return rc;
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
  wait_for_earlier_closes();
  const request_scope scope(req);
  std::string path;
  if (!path_of(ino, &path)) return (void)fuse_reply_err(req, ENOENT);
  const int fd = kstub::vfs_open(path, fi->flags & ~(O_CREAT | O_EXCL));
  if (fd < 0) return reply_errno(req, fd);
  handle *h = handle_new(ino, fd, path, fi->flags);
  fi->fh = reinterpret_cast<uintptr_t>(h);
  fi->keep_cache = 0;
  if (fuse_reply_open(req, fi) == -ENOENT) {  // the caller was interrupted
    handle_delete(h);
    kstub::vfs_close(fd);
  }
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, fuse_file_info *fi) {
  wait_for_earlier_closes();
  const request_scope scope(req);
  std::string path;
  if (!child_path(parent, name, &path)) return (void)fuse_reply_err(req, ENOENT);
  const int fd = kstub::vfs_open(path, fi->flags | O_CREAT, static_cast<umode_t>(mode));
  if (fd < 0) return reply_errno(req, fd);
  struct kstat k;
  const int rc = kstub::vfs_fstat(fd, &k);
  if (rc) {
    kstub::vfs_close(fd);
    return reply_errno(req, rc);
  }
  fuse_entry_param e{};
  e.ino = node_get(parent, name, k.ino);
  handle *h = handle_new(e.ino, fd, path, fi->flags);
  fi->fh = reinterpret_cast<uintptr_t>(h);
  stat_from(k, &e.attr);
  e.attr_timeout = TIMEOUT_S;
  e.entry_timeout = TIMEOUT_S;
  if (fuse_reply_create(req, &e, fi) == -ENOENT) {
    forget_one(e.ino, 1);
    handle_delete(h);
    kstub::vfs_close(fd);
  }
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *fi) {
  const request_scope scope(req);
  handle *h = handle_of(fi);
  std::vector<char> buf(size);
  size_t got = 0;
  ssize_t n;
  {
    n = 0;
    // The kernel takes a short answer for the file's end and fills the rest of its pages with
    // zeros. A read the file system stops part way (the ring removed the recording under its
    // reader) goes on until the end or its error, and the error is the answer.
    while (!n && got < size) {
      n = kstub::vfs_pread(h->fd, buf.data() + got, size - got, off + static_cast<off_t>(got));
      if (n == 0) break;  // the file's end
      if (n > 0) {
        got += static_cast<size_t>(n);
        n = 0;
      }
    }
  }
  if (n < 0) return reply_errno(req, n);
  fuse_reply_buf(req, buf.data(), got);
}

void op_write(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t off, fuse_file_info *fi) {
  const request_scope scope(req);
  handle *h = handle_of(fi);
  const ssize_t n = kstub::vfs_pwrite(h->fd, buf, size, off);
  h->changes++;
  if (n < 0) return reply_errno(req, n);
  fuse_reply_write(req, static_cast<size_t>(n));
}

// Each close(2) of a descriptor: what the open file holds is made durable, and its error is the
// answer, so a close answered 0 has put the bytes written through the file on the card (a host
// killed right after loses none of them), and a written recording's final size with them (the
// file system's flush cuts its unwritten pre-allocation). The file stays open: FLUSH cannot tell
// whether another descriptor of it remains (a dup, a forked child's, one passed over a socket, in
// any namespace), and only RELEASE, the kernel's last reference, ends it. A file not written
// since its last close's flush costs nothing here; one whose sync another call has begun waits
// for that sync to end (and after an fsync's, flushes).
void op_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
  const request_scope scope(req);
  bool ran;
  const int rc = sync_changes(handle_of(fi), &ran, false);
  // Writing out the file's write buffer grows its size behind the kernel.
  if (ran) size_may_have_changed(ino);
  reply_status(req, rc);
}

// The kernel's last reference to the open file: the file system's close. The kernel sent it
// before the close(2) that dropped the reference returned, and every request read after it
// waits until it is served (fuse_host_loop.cpp), so each later call sees the file closed. Its
// data was made durable at the FLUSH before it; what the close itself writes (the size cut to
// the data, the room given back) is made durable here.
// For tests: TRFS_FUSE_HOLD_RELEASE=PREFIX in the host's environment holds for a minute the
// release of each file open for writing whose name begins with PREFIX, before the file system's
// close, so that a test kills the host between a close(2) that answered and that close. Unset
// (the default), nothing is held.
bool release_held(const handle *h) {
  static const char *const prefix = [] {
    const char *env = std::getenv("TRFS_FUSE_HOLD_RELEASE");
    return env && *env ? env : nullptr;
  }();
  if (!prefix || !writable(h)) return false;
  const size_t slash = h->path.rfind('/');
  return h->path.compare(slash == std::string::npos ? 0 : slash + 1, std::strlen(prefix), prefix) == 0;
}

void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
  const request_scope scope(req, request_scope::signals::ignored);
  handle *h = handle_of(fi);
  if (release_held(h)) std::this_thread::sleep_for(std::chrono::minutes(1));
  handle_forget(h);
  int rc = kstub::vfs_close(h->fd);
  forget_if_removed(ino);
  if (writable(h)) {
    size_may_have_changed(ino);
    if (const int synced = device_sync(); !rc) rc = synced;
  }
  if (rc) std::fprintf(stderr, "trfs_fuse: close of %s failed (%d) after its last close(2)\n", h->path.c_str(), rc);
  handle_delete(h);
  fuse_reply_err(req, 0);
}

void op_fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info *fi) {
  const request_scope scope(req);
  bool ran;
  const int rc = sync_changes(handle_of(fi), &ran, true);
  if (ran) size_may_have_changed(ino);
  reply_status(req, rc);
}

// The kernel copies a record that only comes back (the file close's status) to the caller
// after the answer, so a bad buffer would fail the call after the command acted. The caller's
// buffer is tried first by writing back what it holds: a buffer it cannot read or write is
// refused before anything is done. (A caller the host cannot reach, in another pid namespace,
// is not tried.)
bool caller_buffer_bad(fuse_req_t req, unsigned int cmd, void *arg, size_t out_bufsz) {
  if (out_bufsz == 0 || _IOC_DIR(cmd) != _IOC_READ) return false;
  const pid_t pid = fuse_req_ctx(req)->pid;
  if (pid <= 0) return false;
  std::vector<char> held(out_bufsz);
  struct iovec local = {held.data(), out_bufsz}, remote = {arg, out_bufsz};
  ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  if (n == static_cast<ssize_t>(out_bufsz)) n = process_vm_writev(pid, &local, 1, &remote, 1, 0);
  if (n < 0) return errno == EFAULT;
  return n != static_cast<ssize_t>(out_bufsz);
}

// The records' sizes and directions are in the command codes, so the kernel copies them both
// ways; an argument without a record is passed on as a value.
void op_ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void *arg, fuse_file_info *fi, unsigned flags,
              const void *in_buf, size_t in_bufsz, size_t out_bufsz) {
  wait_for_earlier_closes();
  const request_scope scope(req);
  if (flags & FUSE_IOCTL_COMPAT) return (void)fuse_reply_err(req, ENOSYS);
  // Tests that count the requests a program sends name a log file in TRFS_FUSE_IOCTL_LOG.
  if (const char *log = std::getenv("TRFS_FUSE_IOCTL_LOG"); log && *log) {
    if (FILE *f = std::fopen(log, "ae")) {
      std::fprintf(f, "%08x\n", cmd);
      std::fclose(f);
    }
  }
  if (caller_buffer_bad(req, cmd, arg, out_bufsz)) return (void)fuse_reply_err(req, EFAULT);
  // The file system asks for the caller's rights (the calls that change the volume's state).
  requester_credentials(req);
  handle *h = handle_of(fi);
  std::vector<char> buf(std::max<size_t>(std::max(in_bufsz, out_bufsz), 1));
  if (in_bufsz) std::memcpy(buf.data(), in_buf, in_bufsz);
  const unsigned long a =
      in_bufsz || out_bufsz ? reinterpret_cast<unsigned long>(buf.data()) : reinterpret_cast<unsigned long>(arg);
  const long rc = kstub::vfs_ioctl(h->fd, cmd, a);
  if (writable(h)) h->changes++;
  if (rc < 0) return reply_errno(req, rc);
  fuse_reply_ioctl(req, static_cast<int>(rc), out_bufsz ? buf.data() : nullptr, out_bufsz);
}

// --- folders -------------------------------------------------------------------------------------

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
  wait_for_earlier_closes();
  const request_scope scope(req);
  std::string path;
  if (!path_of(ino, &path)) return (void)fuse_reply_err(req, ENOENT);
  const int fd = kstub::vfs_open(path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return reply_errno(req, fd);
  fi->fh = reinterpret_cast<uintptr_t>(handle_new(ino, fd, path, O_RDONLY | O_DIRECTORY));
  if (fuse_reply_open(req, fi) == -ENOENT) {
    handle_delete(handle_of(fi));
    kstub::vfs_close(fd);
  }
}

// The offsets handed to the kernel are entry counts from the folder's start: the stand-in's
// own positions are the file system's to interpret. Entries read but not yet sent wait in
// the handle; an offset other than where the handle stands reads the folder again from its
// start.
long readdir_locked(fuse_req_t req, handle *h, size_t size, off_t off, std::vector<char> *outp, size_t *usedp) {
  std::vector<char> &out = *outp;
  size_t &used = *usedp;
  std::lock_guard<std::mutex> hold(h->lock);
  off_t skip = 0;
  if (off != h->sent) {
    const loff_t at = kstub::vfs_lseek(h->fd, 0, SEEK_SET);
    if (at < 0) return at;
    h->pending.clear();
    h->sent = 0;
    h->at_end = false;
    skip = off;
  }
  while (used < size) {
    if (h->pending.empty()) {
      if (h->at_end) break;
      std::vector<kstub::DirEntry> batch;
      const int rc = kstub::vfs_getdents(h->fd, &batch, 64);
      if (rc < 0 && batch.empty()) {
        if (used) break;
        return rc;
      }
      if (batch.empty()) h->at_end = true;
      h->pending.insert(h->pending.end(), batch.begin(), batch.end());
      continue;
    }
    const kstub::DirEntry &e = h->pending.front();
    if (skip == 0) {
      struct stat st{};
      st.st_ino = e.ino;
      st.st_mode = static_cast<mode_t>(e.type << 12);  // DT_ values are the type bits of a mode
      const size_t n = fuse_add_direntry(req, out.data() + used, size - used, e.name.c_str(), &st, h->sent + 1);
      if (n > size - used) break;
      used += n;
    } else {
      skip--;
    }
    h->pending.pop_front();
    h->sent++;
  }
  return 0;
}

void op_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *fi) {
  wait_for_earlier_closes();
  const request_scope scope(req);
  handle *h = handle_of(fi);
  std::vector<char> out(size);
  size_t used = 0;
  // The reply goes out after the handle's lock is released: once the kernel has it, the
  // folder may be closed and the handle freed by RELEASEDIR on another thread.
  const long rc = readdir_locked(req, h, size, off, &out, &used);
  if (rc < 0) return reply_errno(req, rc);
  fuse_reply_buf(req, out.data(), used);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
  const request_scope scope(req, request_scope::signals::ignored);
  handle *h = handle_of(fi);
  kstub::vfs_close(h->fd);
  handle_delete(h);
  fuse_reply_err(req, 0);
}

void op_fsyncdir(fuse_req_t req, fuse_ino_t, int, fuse_file_info *fi) {
  const request_scope scope(req);
  int rc = kstub::vfs_fsync(handle_of(fi)->fd);
  if (!rc) rc = device_sync();
  reply_status(req, rc);
}

// --- the session ---------------------------------------------------------------------------------

void op_init(void *, fuse_conn_info *conn) {
  conn->max_write = 1u << 20;
  conn->max_readahead = 1u << 20;
  conn->want |= FUSE_CAP_IOCTL_DIR | FUSE_CAP_ATOMIC_O_TRUNC;
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  // The loop reads each request whole into memory, to see its opcode.
  conn->want &= ~FUSE_CAP_SPLICE_READ;
  // Background requests (a RELEASE among them) go to the device at once, not after others: a
  // RELEASE must be queued before the close(2) that sent it returns.
  conn->max_background = 1024;
  conn->congestion_threshold = 768;
}

// The kernel's unmount: the volume is written out before umount(2) returns (for a block
// device; an image's unmount does not wait).
void op_destroy(void *) {
  wait_for_every_close();
  notifier_stop();
  (void)volume_unmount();
}

// The stand-in drops a name the kernel may still hold: tell it, unless the request that
// dropped the name came from the kernel itself.
void dentry_deleted(struct dentry *d) {
  if (t_own_delete || !g_host.volume_mounted || d->d_sb != g_host.sb) return;
  // The file and the folders above it by their inodes: their dentries' spellings are the last
  // ones looked up, not necessarily those the kernel holds.
  std::vector<uint64_t> inos;
  for (struct dentry *p = d; p->d_parent != p; p = p->d_parent) {
    if (!p->d_inode) return;
    inos.push_back(p->d_inode->i_ino);
  }
  std::lock_guard<std::mutex> hold(g_nodes.lock);
  fuse_ino_t at = FUSE_ROOT_ID;
  for (size_t i = inos.size(); i-- > 0;) {
    at = node_of_locked(at, inos[i]);
    if (!at) return;  // the kernel never looked the file up
  }
  node_detach_locked(at, "");
}

}  // namespace

std::atomic<void (*)(bool begins)> g_sync_hook{nullptr};

bool request_waits_for_device(const struct fuse_in_header *in) {
  switch (in->opcode) {
    case FUSE_FSYNC:
    case FUSE_FSYNCDIR:
      return true;
    case FUSE_FLUSH: {
      // A close of a file not changed since its last close's flush answers at once.
      const auto *arg = reinterpret_cast<const fuse_flush_in *>(in + 1);
      const handle *h = reinterpret_cast<const handle *>(static_cast<uintptr_t>(arg->fh));
      return h->changes.load() > h->flushed.load();
    }
    case FUSE_RELEASE: {
      const auto *arg = reinterpret_cast<const fuse_release_in *>(in + 1);
      return writable(reinterpret_cast<const handle *>(static_cast<uintptr_t>(arg->fh)));
    }
    default:
      return false;
  }
}

const fuse_lowlevel_ops &volume_ops() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.init = op_init;
    o.destroy = op_destroy;
    o.lookup = op_lookup;
    o.forget = op_forget;
    o.forget_multi = op_forget_multi;
    o.getattr = op_getattr;
    o.setattr = op_setattr;
    o.mkdir = op_mkdir;
    o.unlink = op_unlink;
    o.rmdir = op_rmdir;
    o.rename = op_rename;
    o.open = op_open;
    o.create = op_create;
    o.read = op_read;
    o.write = op_write;
    o.flush = op_flush;
    o.release = op_release;
    o.fsync = op_fsync;
    o.opendir = op_opendir;
    o.readdir = op_readdir;
    o.releasedir = op_releasedir;
    o.fsyncdir = op_fsyncdir;
    o.statfs = op_statfs;
    o.ioctl = op_ioctl;
    return o;
  }();
  return ops;
}

void volume_nodes_reset() {
  std::lock_guard<std::mutex> hold(g_nodes.lock);
  g_nodes.nodes.clear();
  g_nodes.files.clear();
  g_nodes.nodes[FUSE_ROOT_ID] = node{FUSE_ROOT_ID, "", {}, 1, true};
  kstub::set_dentry_delete_hook(dentry_deleted);
}

int volume_unmount() {
  // The entries go with the volume (its put_super removes them): no reader may use them then.
  proc_unmount();
  {
    // No request is served any more: the kernel's files left open end with the volume.
    std::lock_guard<std::mutex> hold(g_handles_lock);
    for (handle *h : g_handles) delete h;
    g_handles.clear();
  }
  if (!g_host.volume_mounted.exchange(false)) return 0;
  kstub::set_dentry_delete_hook(nullptr);
  const size_t left = kstub::close_files_of(g_host.sb);
  if (left) std::fprintf(stderr, "trfs_fuse: %zu files still open at unmount closed\n", left);
  const int rc = kstub::vfs_umount(g_host.opt.mountpoint);
  g_host.sb = nullptr;
  const int synced = device_sync();
  return rc ? rc : synced;
}

}  // namespace fuse_host
