// The in-process VFS driver: system calls turned into the file system's operations in the
// order Linux 4.9 calls them (path walk through the dentry cache with d_revalidate, lookup
// under the parent's inode lock, create then open, truncation after open, iterate under the
// inode lock, release at the last close, d_delete after unlink, d_move after rename).
#include <climits>
#include <cstring>
#include <map>
#include <mutex>

#include "kstub/kthread.h"
#include "kstub/proc_fs.h"
#include "kstub/uaccess.h"
#include "kstub/vfs.h"
#include "proc_internal.h"
#include "vfs_internal.h"

namespace kstub {

namespace {

// One mounted file system. `root` carries the reference that fs->mount returned, and vfs_umount
// gives it back with dput.
struct Mount {
  file_system_type *type;
  super_block *sb;
  dentry *root;
};

// One entry of the descriptor table. The entry owns `f`, which vfs_close deletes, and for a /proc
// file it also owns the reference to the node.
struct OpenFile {
  file *f;
  ProcNode *proc;  // a /proc file, else NULL
};

// Guards the two tables and the descriptor counter. It is not recursive and covers only table
// work: the file systems' operations run with it released, and code holding it must not call
// get_file, add_file or vfs_close.
std::mutex g_lock;
std::map<std::string, Mount> g_mounts;
std::map<int, OpenFile> g_files;
// Descriptors start after the three standard streams and only count up, so a closed number does
// not come back for another file.
int g_next_fd = 3;

// The mount that holds an absolute path and the rest of the path below its root.
bool find_mount(const std::string &path, Mount *m, std::string *rest) {
  std::lock_guard<std::mutex> hold(g_lock);
  size_t best = 0;
  bool found = false;
  for (auto &[dir, mnt] : g_mounts) {
    // The prefix must end at a slash or at the end of the path. With a mount on /mnt/a, the path
    // /mnt/a/x matches and leaves "/x", while /mnt/ab does not match because the character after
    // the prefix is 'b'.
    if (path == dir || (path.compare(0, dir.size(), dir) == 0 && path.size() > dir.size() && path[dir.size()] == '/')) {
      // The longest matching directory wins, so a nested mount hides the outer one. With mounts on
      // /mnt/a and /mnt/a/b, the path /mnt/a/b/c ends up in the second with the rest "/c".
      if (dir.size() >= best) {
        best = dir.size();
        *m = mnt;
        *rest = path.substr(dir.size());
        found = true;
      }
    }
  }
  return found;
}

// Splits on slashes and drops empty pieces, so leading, doubled and trailing slashes do not
// matter: "//a/./b/" gives "a", "." and "b". Dots are kept, and the callers decide what they mean.
std::vector<std::string> components(const std::string &rest) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string::npos) j = rest.size();
    if (j > i) out.push_back(rest.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Walks to the parent of the last component. The parent with a reference and the last name
// ("" for the mount root itself).
int walk_parent(const std::string &path, Mount *m, dentry **parent, std::string *last) {
  std::string rest;
  if (!find_mount(path, m, &rest)) return -ENOENT;
  auto parts = components(rest);
  dentry *d = dget(m->root);
  // Stops before the last component: for a/b/c it walks a and b and leaves c to the caller.
  // Writing i + 1 on the left keeps an empty list from wrapping the unsigned size around.
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    if (parts[i] == ".") continue;
    if (parts[i] == "..") {
      // At the mount's root ".." stays put, so a walk does not climb out into the file system
      // around it.
      if (d != m->root) {
        // The parent is pinned before the child is released, because after dput(d) the child may
        // no longer be there to read d_parent from.
        dentry *p = dget(d->d_parent);
        dput(d);
        d = p;
      }
      continue;
    }
    inode_lock(d->d_inode);
    dentry *next = lookup_child(d, parts[i].c_str(), static_cast<u32>(parts[i].size()), 0);
    inode_unlock(d->d_inode);
    // The old directory is released before the result is checked, so the error returns below have
    // at most `next` left to drop.
    dput(d);
    if (IS_ERR(next)) return static_cast<int>(PTR_ERR(next));
    if (!next->d_inode) {
      dput(next);
      return -ENOENT;
    }
    // A component that is not the last has to be a directory, otherwise the next turn would look a
    // name up in a plain file.
    if (!S_ISDIR(next->d_inode->i_mode)) {
      dput(next);
      return -ENOTDIR;
    }
    d = next;
  }
  *parent = d;
  *last = parts.empty() ? "" : parts.back();
  return 0;
}

// The dentry of a path with a reference (maybe negative), or an errno.
int walk(const std::string &path, Mount *m, dentry **out) {
  dentry *parent = nullptr;
  std::string last;
  int rc = walk_parent(path, m, &parent, &last);
  if (rc) return rc;
  // The path names the mount root, or ends in ".", so the parent is itself the answer and its
  // reference passes to the caller.
  if (last.empty() || last == ".") {
    *out = parent;
    return 0;
  }
  // Lookups in a directory run under its inode lock, which lookup_child expects its caller to
  // hold.
  inode_lock(parent->d_inode);
  dentry *d = lookup_child(parent, last.c_str(), static_cast<u32>(last.size()), 0);
  inode_unlock(parent->d_inode);
  dput(parent);
  if (IS_ERR(d)) return static_cast<int>(PTR_ERR(d));
  *out = d;
  return 0;
}

// Hands the file to the table and returns its new descriptor. From here on the file is disposed of
// through vfs_close, not by a plain delete.
int add_file(file *f, ProcNode *proc) {
  std::lock_guard<std::mutex> hold(g_lock);
  const int fd = g_next_fd++;
  g_files[fd] = {f, proc};
  return fd;
}

// Returns a pointer into the table, or NULL for an unknown descriptor. Map entries do not move
// when others are added or erased, so the pointer holds until this descriptor itself is closed.
OpenFile *get_file(int fd) {
  std::lock_guard<std::mutex> hold(g_lock);
  auto it = g_files.find(fd);
  return it == g_files.end() ? nullptr : &it->second;
}

// Applies an attribute change under the inode's lock, so the caller must not hold that lock. `d`
// must have an inode. The caller's attr is modified: a change time is always added, and the time
// fields may be filled in.
int notify_change(dentry *d, iattr *attr) {
  inode *in = d->d_inode;
  const timespec now = current_time(in);
  attr->ia_ctime = now;
  attr->ia_valid |= ATTR_CTIME;
  // A time flag without its _SET partner means "now". vfs_truncate passes ATTR_MTIME alone and
  // gets the current time, while vfs_utimes passes both flags and keeps the values it was given.
  if ((attr->ia_valid & ATTR_ATIME) && !(attr->ia_valid & ATTR_ATIME_SET)) attr->ia_atime = now;
  if ((attr->ia_valid & ATTR_MTIME) && !(attr->ia_valid & ATTR_MTIME_SET)) attr->ia_mtime = now;
  inode_lock(in);
  int rc;
  // A file system with its own setattr does the whole job, size included. The generic branch
  // checks the change first and touches the inode only if setattr_prepare accepts it.
  if (in->i_op && in->i_op->setattr) {
    rc = in->i_op->setattr(d, attr);
  } else {
    rc = setattr_prepare(d, attr);
    if (!rc && (attr->ia_valid & ATTR_SIZE)) truncate_setsize(in, attr->ia_size);
    if (!rc) setattr_copy(in, attr);
  }
  inode_unlock(in);
  return rc;
}

// Shared tail of the calls that change attributes by path. A name that resolves to a negative
// dentry answers -ENOENT before notify_change could use its missing inode.
int setattr_path(const std::string &path, iattr *attr) {
  Mount m;
  dentry *d = nullptr;
  int rc = walk(path, &m, &d);
  if (rc) return rc;
  if (!d->d_inode) rc = -ENOENT;
  else rc = notify_change(d, attr);
  dput(d);
  rcu_quiesce();
  return rc;
}

}  // namespace

// Finds one name in a directory, from the dentry cache or else from the file system. The caller
// holds the parent's inode lock and gets a reference, or an ERR_PTR. A name that does not exist is
// not an error here: it comes back as a dentry without an inode, so callers must test d_inode.
dentry *lookup_child(dentry *parent, const char *name, u32 len, unsigned flags) {
  inode *dir = parent->d_inode;
  dentry *d = d_lookup_cached(parent, name, len);
  if (d && d->d_op && d->d_op->d_revalidate) {
    const int valid = d->d_op->d_revalidate(d, flags);
    // Zero means the cached entry is stale: it is unhashed and the name is looked up afresh below.
    // A negative value is an error and ends the lookup. Only a positive value keeps the cached
    // dentry.
    if (valid <= 0) {
      d_drop(d);
      dput(d);
      if (valid < 0) return static_cast<dentry *>(ERR_PTR(valid));
      d = nullptr;
    }
  }
  if (d) return d;
  if (!dir->i_op || !dir->i_op->lookup) return static_cast<dentry *>(ERR_PTR(-ENOTDIR));
  // Longer than a dentry holds (and than FUSE passes): no file system takes it.
  if (len >= sizeof(dentry::d_iname)) return static_cast<dentry *>(ERR_PTR(-ENAMETOOLONG));
  // The new dentry goes to the file system's lookup, which either fills it in and returns NULL or
  // returns another dentry to use in its place.
  d = d_alloc_child(parent, name, len);
  if (!d) return static_cast<dentry *>(ERR_PTR(-ENOMEM));
  dentry *res = dir->i_op->lookup(dir, d, flags);
  if (IS_ERR(res)) {
    d_drop(d);
    dput(d);
    return res;
  }
  // The file system chose a different dentry, so the one allocated here is unhashed and released,
  // and the caller gets the returned one instead.
  if (res) {
    d_drop(d);
    dput(d);
    return res;
  }
  return d;
}

// Mounts a file system at `dir`, which serves as the key in the table and is not itself looked up
// as a path. An unknown type gives -ENODEV and a directory already in use gives -EBUSY.
int vfs_mount(const std::string &dev_name, const std::string &dir, const std::string &type, unsigned long flags,
              const char *options) {
  file_system_type *fs = find_filesystem(type);
  if (!fs) return -ENODEV;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_mounts.count(dir)) return -EBUSY;
  }
  // The kernel hands the options over in a page of their own, which the file system may change.
  char *page = nullptr;
  if (options) {
    // The page is zeroed and at most PAGE_SIZE - 1 bytes are copied, so the text always ends in a
    // NUL; longer options are cut off. The page lives only until mount returns.
    page = new char[PAGE_SIZE]();
    std::strncpy(page, options, PAGE_SIZE - 1);
  }
  dentry *root = fs->mount(fs, static_cast<int>(flags), dev_name.c_str(), page);
  delete[] page;
  rcu_quiesce();
  if (IS_ERR(root)) return static_cast<int>(PTR_ERR(root));
  std::lock_guard<std::mutex> hold(g_lock);
  g_mounts[dir] = {fs, root->d_sb, root};
  return 0;
}

int vfs_umount(const std::string &dir) {
  Mount m;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = g_mounts.find(dir);
    if (it == g_mounts.end()) return -EINVAL;
    // An open file of this superblock keeps the mount busy. /proc files have no inode and are
    // passed over. The check and the erase share one hold of the lock, so no descriptor can enter
    // the table between them.
    for (auto &[fd, of] : g_files)
      if (of.f->f_inode && of.f->f_inode->i_sb == it->second.sb) return -EBUSY;
    m = it->second;
    g_mounts.erase(it);
  }
  // The root's reference goes first, then the mount's active count on the superblock; kill_sb runs
  // only when that count reaches zero.
  dput(m.root);
  if (sb_put_active(m.sb) == 0) m.type->kill_sb(m.sb);
  rcu_quiesce();
  return 0;
}

int vfs_remount(const std::string &dir, unsigned long flags, const char *options) {
  Mount m;
  std::string rest;
  // The path must be the mount point itself; a path below it leaves a non-empty rest and is
  // refused.
  if (!find_mount(dir, &m, &rest) || !rest.empty()) return -EINVAL;
  std::string copy = options ? options : "";
  int f = static_cast<int>(flags);
  int rc = 0;
  // The file system gets the flags by pointer and may change them; what it leaves in `f` is stored
  // in the superblock, and only on success. The options are a private copy it may write to, or
  // NULL if none were given.
  if (m.sb->s_op->remount_fs) rc = m.sb->s_op->remount_fs(m.sb, &f, options ? copy.data() : nullptr);
  if (!rc) m.sb->s_flags = static_cast<unsigned long>(f);
  return rc;
}

// Returns the text the file system's show_options prints. It is empty when no mount holds the path
// or the operation is absent, so the two cases look alike to the caller.
std::string vfs_mount_options(const std::string &dir) {
  Mount m;
  std::string rest;
  if (!find_mount(dir, &m, &rest)) return "";
  seq_file seq;
  if (m.sb->s_op->show_options) m.sb->s_op->show_options(&seq, m.root);
  return std::string(seq.buf, seq.count);
}

// statfs(2) hands the file system the dentry of the path, as the kernel does.
int vfs_statfs(const std::string &path, struct kstatfs *out) {
  Mount m;
  dentry *d = nullptr;
  int rc = walk(path, &m, &d);
  if (rc) return rc;
  if (!d->d_inode) {
    dput(d);
    return -ENOENT;
  }
  *out = kstatfs{};
  rc = m.sb->s_op->statfs ? m.sb->s_op->statfs(d, out) : -ENOSYS;
  dput(d);
  rcu_quiesce();
  return rc;
}

// Returns a descriptor or a negative errno. Paths under /proc/ go to the proc table and never
// reach the mounts; other paths are walked, created if asked, opened, and truncated last.
int vfs_open(const std::string &path, int flags, umode_t mode) {
  if (path.compare(0, 6, "/proc/") == 0) {
    // proc_get is given the name without its first six characters, so "/proc/a/b" asks for "a/b".
    // The reference it returns passes to the table entry, or is put back on each failure.
    ProcNode *node = proc_get(path.substr(6));
    if (!node) return -ENOENT;
    if (!node->fops) {
      proc_put(node);
      return -ENOENT;
    }
    auto *f = new file;
    f->f_op = node->fops;
    f->f_flags = static_cast<unsigned>(flags);
    // The access mode becomes two independent bits: O_RDONLY gives read, O_WRONLY gives write and
    // O_RDWR gives both. The read and write calls test these bits, not f_flags.
    f->f_mode = ((flags & O_ACCMODE) != O_WRONLY ? FMODE_READ : 0) | ((flags & O_ACCMODE) != O_RDONLY ? FMODE_WRITE : 0);
    if (f->f_op->open) {
      const int rc = f->f_op->open(nullptr, f);
      if (rc) {
        proc_put(node);
        delete f;
        return rc;
      }
    }
    return add_file(f, node);
  }
  Mount m;
  dentry *parent = nullptr;
  std::string last;
  int rc = walk_parent(path, &m, &parent, &last);
  if (rc) return rc;
  dentry *d = nullptr;
  bool created = false;
  if (last.empty()) {
    // The path is the mount root, so the parent's reference becomes the file's and there is
    // nothing to look up or create.
    d = parent;
  } else {
    inode *dir = parent->d_inode;
    inode_lock(dir);
    d = lookup_child(parent, last.c_str(), static_cast<u32>(last.size()), 0);
    // Lookup and create share one hold of the directory's lock, so the name cannot appear in
    // between. The mode loses the umask's bits: 0666 under umask 022 is created as a regular file
    // with 0644.
    if (!IS_ERR(d) && !d->d_inode && (flags & O_CREAT)) {
      if (!dir->i_op->create) rc = -EACCES;
      else rc = dir->i_op->create(dir, d, static_cast<umode_t>(S_IFREG | (mode & ~current_umask() & 07777)), (flags & O_EXCL) != 0);
      created = rc == 0;
    } else if (!IS_ERR(d) && d->d_inode && (flags & O_CREAT) && (flags & O_EXCL)) {
      rc = -EEXIST;
    }
    inode_unlock(dir);
    dput(parent);
    if (IS_ERR(d)) {
      rcu_quiesce();
      return static_cast<int>(PTR_ERR(d));
    }
    // Covers a missing name opened without O_CREAT, and also a create that reported success but
    // left the dentry without an inode.
    if (!rc && !d->d_inode) rc = -ENOENT;
    if (rc) {
      dput(d);
      rcu_quiesce();
      return rc;
    }
  }
  inode *in = d->d_inode;
  if (S_ISDIR(in->i_mode) && (flags & O_ACCMODE) != O_RDONLY) {
    dput(d);
    return -EISDIR;
  }
  auto *f = new file;
  f->f_inode = in;
  f->f_dentry = d;
  f->f_op = in->i_fop;
  f->f_mapping = in->i_mapping;
  f->f_flags = static_cast<unsigned>(flags);
  f->f_mode = ((flags & O_ACCMODE) != O_WRONLY ? FMODE_READ : 0) | ((flags & O_ACCMODE) != O_RDONLY ? FMODE_WRITE : 0);
  if (f->f_op && f->f_op->open) {
    rc = f->f_op->open(in, f);
    // A file whose open failed was never opened as far as the file system is concerned, so release
    // is not called and the file is simply deleted.
    if (rc) {
      delete f;
      dput(d);
      rcu_quiesce();
      return rc;
    }
  }
  const int fd = add_file(f, nullptr);
  // The kernel truncates after the open, and not a file the open created.
  if ((flags & O_TRUNC) && !created && S_ISREG(in->i_mode)) {
    iattr attr;
    attr.ia_valid = ATTR_SIZE | ATTR_MTIME | ATTR_CTIME;
    attr.ia_size = 0;
    attr.ia_file = f;
    rc = notify_change(d, &attr);
    // The file is already in the table, so vfs_close undoes the open: it calls release, drops the
    // dentry and frees the file. The truncation's error is what the caller sees.
    if (rc) {
      vfs_close(fd);
      return rc;
    }
  }
  rcu_quiesce();
  return fd;
}

int vfs_close(int fd) {
  OpenFile of;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = g_files.find(fd);
    if (it == g_files.end()) return -EBADF;
    // The entry is copied out and erased under the lock, then release runs without it. A second
    // close of the same number finds nothing and gets -EBADF.
    of = it->second;
    g_files.erase(it);
  }
  // Linux drops release's result; the driver reports it so that tests can see it.
  int rc = 0;
  if (of.f->f_op && of.f->f_op->release) rc = of.f->f_op->release(of.f->f_inode, of.f);
  // The node is put back only after release has run, since the file's operations come from that
  // node.
  if (of.proc) proc_put(of.proc);
  dput(of.f->f_dentry);
  delete of.f;
  rcu_quiesce();
  return rc;
}

ssize_t vfs_read(int fd, void *buf, size_t count) {
  OpenFile *of = get_file(fd);
  if (!of) return -EBADF;
  file *f = of->f;
  if (!(f->f_mode & FMODE_READ)) return -EBADF;
  if (f->f_inode && S_ISDIR(f->f_inode->i_mode)) return -EISDIR;
  ssize_t rc;
  // A plain read operation is preferred and moves f_pos itself through the pointer. With read_iter
  // the position travels in the kiocb and is copied back only when bytes were read, so an error or
  // end of file leaves it alone.
  if (f->f_op->read) {
    rc = f->f_op->read(f, static_cast<char *>(buf), count, &f->f_pos);
  } else if (f->f_op->read_iter) {
    kiocb kio;
    kio.ki_filp = f;
    kio.ki_pos = f->f_pos;
    iov_iter iter;
    iter.ubuf = static_cast<char *>(buf);
    iter.count = count;
    rc = f->f_op->read_iter(&kio, &iter);
    if (rc > 0) f->f_pos = kio.ki_pos;
  } else {
    rc = -EINVAL;
  }
  rcu_quiesce();
  return rc;
}

// pread(2) and pwrite(2): the file's position stays where it is.
ssize_t vfs_pread(int fd, void *buf, size_t count, loff_t pos) {
  OpenFile *of = get_file(fd);
  if (!of) return -EBADF;
  file *f = of->f;
  if (!(f->f_mode & FMODE_READ)) return -EBADF;
  if (f->f_inode && S_ISDIR(f->f_inode->i_mode)) return -EISDIR;
  if (pos < 0) return -EINVAL;
  ssize_t rc;
  if (f->f_op->read) {
    // The operation advances the local copy of pos, which is thrown away, so f_pos is untouched.
    rc = f->f_op->read(f, static_cast<char *>(buf), count, &pos);
  } else if (f->f_op->read_iter) {
    kiocb kio;
    kio.ki_filp = f;
    kio.ki_pos = pos;
    iov_iter iter;
    iter.ubuf = static_cast<char *>(buf);
    iter.count = count;
    rc = f->f_op->read_iter(&kio, &iter);
  } else {
    rc = -EINVAL;
  }
  rcu_quiesce();
  return rc;
}

ssize_t vfs_pwrite(int fd, const void *buf, size_t count, loff_t pos) {
  OpenFile *of = get_file(fd);
  if (!of) return -EBADF;
  file *f = of->f;
  if (!(f->f_mode & FMODE_WRITE)) return -EBADF;
  if (!f->f_op->write) return -EINVAL;
  if (pos < 0) return -EINVAL;
  // Linux appends whatever position pwrite names when the file is open with O_APPEND.
  if ((f->f_flags & O_APPEND) && f->f_inode) pos = i_size_read(f->f_inode);
  const ssize_t rc = f->f_op->write(f, static_cast<const char *>(buf), count, &pos);
  rcu_quiesce();
  return rc;
}

ssize_t vfs_write(int fd, const void *buf, size_t count) {
  OpenFile *of = get_file(fd);
  if (!of) return -EBADF;
  file *f = of->f;
  if (!(f->f_mode & FMODE_WRITE)) return -EBADF;
  if (!f->f_op->write) return -EINVAL;
  // With O_APPEND each write starts at the current end of the file, whatever earlier reads or
  // seeks did to f_pos. The write operation then advances f_pos from there.
  if ((f->f_flags & O_APPEND) && f->f_inode) f->f_pos = i_size_read(f->f_inode);
  const ssize_t rc = f->f_op->write(f, static_cast<const char *>(buf), count, &f->f_pos);
  rcu_quiesce();
  return rc;
}

loff_t vfs_lseek(int fd, loff_t off, int whence) {
  OpenFile *of = get_file(fd);
  if (!of) return -EBADF;
  // A file system's own llseek decides everything. Without one, only an absolute, non-negative
  // position is accepted, and it is not compared with the file's size.
  if (of->f->f_op->llseek) return of->f->f_op->llseek(of->f, off, whence);
  if (whence != SEEK_SET || off < 0) return -EINVAL;
  of->f->f_pos = off;
  return off;
}

long vfs_ioctl(int fd, unsigned int cmd, unsigned long arg) {
  OpenFile *of = get_file(fd);
  if (!of) return -EBADF;
  if (!of->f->f_op->unlocked_ioctl) return -ENOTTY;
  const long rc = of->f->f_op->unlocked_ioctl(of->f, cmd, arg);
  rcu_quiesce();
  return rc;
}

namespace {
// The context handed to iterate, extended with the caller's list and the number of entries still
// allowed. fill_one casts back from the base, so it may only be the actor of a Getdents.
struct Getdents : dir_context {
  std::vector<DirEntry> *out;
  size_t room;
};
int fill_one(dir_context *ctx, const char *name, int len, loff_t off, u64 ino, unsigned type) {
  auto *g = static_cast<Getdents *>(ctx);
  // A non-zero result tells iterate to stop. The entry is not stored, so it has to come again on
  // the next call, from the position iterate leaves in the context.
  if (g->room == 0) return -EINVAL;  // the caller's buffer is full
  // The name is copied by its length, because the file system need not end it with a NUL.
  g->out->push_back({std::string(name, static_cast<size_t>(len)), ino, type, off});
  g->room--;
  return 0;
}
}  // namespace

int vfs_getdents(int fd, std::vector<DirEntry> *out, size_t max_entries) {
  OpenFile *of = get_file(fd);
  if (!of) return -EBADF;
  file *f = of->f;
  if (!f->f_op->iterate) return -ENOTDIR;
  Getdents ctx;
  ctx.actor = fill_one;
  ctx.pos = f->f_pos;
  ctx.out = out;
  ctx.room = max_entries;
  inode_lock(f->f_inode);
  const int rc = f->f_op->iterate(f, &ctx);
  inode_unlock(f->f_inode);
  // The position is saved whatever iterate returned, so the next call on this descriptor resumes
  // where this one stopped.
  f->f_pos = ctx.pos;
  rcu_quiesce();
  return rc;
}

int vfs_fsync(int fd) {
  OpenFile *of = get_file(fd);
  if (!of) return -EBADF;
  if (!of->f->f_op->fsync) return -EINVAL;
  // Asks for the whole file, from 0 to the largest offset, with datasync 0 so that metadata is
  // included.
  const int rc = of->f->f_op->fsync(of->f, 0, LLONG_MAX, 0);
  rcu_quiesce();
  return rc;
}

int vfs_flush(int fd) {
  OpenFile *of = get_file(fd);
  if (!of) return -EBADF;
  // A file without a flush operation is synced instead, and answers -EINVAL if it has no fsync
  // either.
  if (!of->f->f_op->flush) return vfs_fsync(fd);
  const int rc = of->f->f_op->flush(of->f, nullptr);
  rcu_quiesce();
  return rc;
}

int vfs_stat(const std::string &path, struct kstat *out) {
  Mount m;
  dentry *d = nullptr;
  int rc = walk(path, &m, &d);
  if (rc) return rc;
  if (!d->d_inode) {
    dput(d);
    return -ENOENT;
  }
  *out = kstat{};
  inode *in = d->d_inode;
  // The file system's getattr fills the result if it has one; otherwise the fields come straight
  // from the cached inode.
  if (in->i_op && in->i_op->getattr) rc = in->i_op->getattr(nullptr, d, out);
  else generic_fillattr(in, out);
  dput(d);
  rcu_quiesce();
  return rc;
}

int vfs_fstat(int fd, struct kstat *out) {
  OpenFile *of = get_file(fd);
  if (!of || !of->f->f_inode) return -EBADF;
  *out = kstat{};
  inode *in = of->f->f_inode;
  if (in->i_op && in->i_op->getattr) return in->i_op->getattr(nullptr, of->f->f_dentry, out);
  generic_fillattr(in, out);
  return 0;
}

namespace {
// The calls on one name of a folder (unlink, mkdir, rmdir): walks to the parent, locks it,
// looks the name up and hands the parent's inode and the (maybe negative) dentry to `act`
// under that lock. A path that names no child (a mount root) answers `if_root`, or is looked
// up like any other name when that is 0.
template <typename Act>
int at_child(const std::string &path, int if_root, Act act) {
  Mount m;
  dentry *parent = nullptr;
  std::string last;
  int rc = walk_parent(path, &m, &parent, &last);
  if (rc) return rc;
  if (if_root != 0 && last.empty()) {
    dput(parent);
    return if_root;
  }
  inode *dir = parent->d_inode;
  inode_lock(dir);
  dentry *d = lookup_child(parent, last.c_str(), static_cast<u32>(last.size()), 0);
  // A failed lookup becomes the result, but still passes through the unlock and the dput of the
  // parent below. On the other branch `act` only borrows the dentry, whose reference is dropped
  // here.
  if (IS_ERR(d)) {
    rc = static_cast<int>(PTR_ERR(d));
  } else {
    rc = act(dir, d);
    dput(d);
  }
  inode_unlock(dir);
  dput(parent);
  rcu_quiesce();
  return rc;
}
}  // namespace

int vfs_unlink(const std::string &path) {
  return at_child(path, 0, [](inode *dir, dentry *d) {
    if (!d->d_inode) return -ENOENT;
    if (S_ISDIR(d->d_inode->i_mode)) return -EISDIR;
    if (!dir->i_op->unlink) return -EPERM;
    // The inode is kept in a local, so that the lock and the unlock reach the same one whatever
    // unlink does to the dentry.
    inode *target = d->d_inode;
    inode_lock(target);
    const int rc = dir->i_op->unlink(dir, d);
    inode_unlock(target);
    // Only a successful unlink retires the cached name; after a failure the dentry stays as it
    // was.
    if (!rc) d_delete(d);
    return rc;
  });
}

int vfs_rename(const std::string &from, const std::string &to, unsigned int flags) {
  Mount m1, m2;
  dentry *p1 = nullptr, *p2 = nullptr;
  std::string n1, n2;
  int rc = walk_parent(from, &m1, &p1, &n1);
  if (rc) return rc;
  rc = walk_parent(to, &m2, &p2, &n2);
  if (rc) {
    dput(p1);
    return rc;
  }
  // Both names must lie in one superblock, otherwise -EXDEV. A path that is a mount root has no
  // name to move and gives -EBUSY.
  if (m1.sb != m2.sb) rc = -EXDEV;
  if (!rc && (n1.empty() || n2.empty())) rc = -EBUSY;
  inode *d1 = p1->d_inode, *d2 = p2->d_inode;
  if (!rc) {
    // lock_rename: both parents, in a fixed order.
    inode_lock(d1 < d2 ? d1 : d2);
    // Ordering by address means two renames between the same folders in opposite directions cannot
    // each hold the lock the other needs. When both names share a parent it is locked once, since
    // a second lock would wait for itself.
    if (d1 != d2) inode_lock(d1 < d2 ? d2 : d1);
    dentry *od = lookup_child(p1, n1.c_str(), static_cast<u32>(n1.size()), 0);
    // The target is looked up only if the source lookup worked, so `nd` can be NULL, an ERR_PTR or
    // a real dentry, and the cleanup has to tell the three apart.
    dentry *nd = IS_ERR(od) ? nullptr : lookup_child(p2, n2.c_str(), static_cast<u32>(n2.size()), 0);
    if (IS_ERR(od)) rc = static_cast<int>(PTR_ERR(od));
    else if (IS_ERR(nd)) rc = static_cast<int>(PTR_ERR(nd));
    else if (!od->d_inode) rc = -ENOENT;
    else if ((flags & RENAME_NOREPLACE) && nd->d_inode) rc = -EEXIST;
    else if (od == nd) rc = 0;
    else if (!d1->i_op->rename) rc = -EPERM;
    else {
      inode *src = od->d_inode, *victim = nd->d_inode;
      inode_lock(src);
      if (victim) inode_lock(victim);
      rc = d1->i_op->rename(d1, od, d2, nd, flags);
      if (victim) inode_unlock(victim);
      inode_unlock(src);
      if (!rc) {
        if (victim) d_delete(nd);
        // The cache follows the file system only after it succeeded: a replaced target is retired
        // first, then the source dentry takes over the new parent and name.
        d_move(od, nd);
      }
    }
    if (nd && !IS_ERR(nd)) dput(nd);
    if (!IS_ERR(od)) dput(od);
    if (d1 != d2) inode_unlock(d1 < d2 ? d2 : d1);
    inode_unlock(d1 < d2 ? d1 : d2);
  }
  dput(p1);
  dput(p2);
  rcu_quiesce();
  return rc;
}

int vfs_mkdir(const std::string &path, umode_t mode) {
  return at_child(path, -EEXIST, [mode](inode *dir, dentry *d) {
    if (d->d_inode) return -EEXIST;
    if (!dir->i_op->mkdir) return -EPERM;
    // The permission bits are filtered by the umask as for a new file, so 0777 under umask 022
    // asks for a directory with 0755.
    return dir->i_op->mkdir(dir, d, static_cast<umode_t>(S_IFDIR | (mode & ~current_umask() & 07777)));
  });
}

int vfs_rmdir(const std::string &path) {
  return at_child(path, -EBUSY, [](inode *dir, dentry *d) {
    if (!d->d_inode) return -ENOENT;
    if (!S_ISDIR(d->d_inode->i_mode)) return -ENOTDIR;
    if (!dir->i_op->rmdir) return -EPERM;
    return dir->i_op->rmdir(dir, d);
  });
}

int vfs_truncate(const std::string &path, loff_t size) {
  iattr attr;
  attr.ia_valid = ATTR_SIZE | ATTR_MTIME | ATTR_CTIME;
  attr.ia_size = size;
  return setattr_path(path, &attr);
}

// Like vfs_truncate but on an open file, using the dentry the file holds rather than a new walk.
// /proc files have no dentry and answer -EBADF.
int vfs_ftruncate(int fd, loff_t size) {
  OpenFile *of = get_file(fd);
  if (!of || !of->f->f_dentry) return -EBADF;
  iattr attr;
  attr.ia_valid = ATTR_SIZE | ATTR_MTIME | ATTR_CTIME;
  attr.ia_size = size;
  attr.ia_file = of->f;
  const int rc = notify_change(of->f->f_dentry, &attr);
  rcu_quiesce();
  return rc;
}

int vfs_chmod(const std::string &path, umode_t mode) {
  Mount m;
  dentry *d = nullptr;
  int rc = walk(path, &m, &d);
  if (rc) return rc;
  iattr attr;
  attr.ia_valid = ATTR_MODE;
  // Callers give only permission bits, so the file type is taken from the inode: 0644 on a regular
  // file becomes 0100644. A negative dentry contributes 0 here and is turned into -ENOENT on the
  // next line.
  attr.ia_mode = static_cast<umode_t>((mode & 07777) | (d->d_inode ? d->d_inode->i_mode & S_IFMT : 0));
  rc = d->d_inode ? notify_change(d, &attr) : -ENOENT;
  dput(d);
  rcu_quiesce();
  return rc;
}

int vfs_chown(const std::string &path, uid_t uid, gid_t gid) {
  iattr attr;
  attr.ia_valid = ATTR_UID | ATTR_GID;
  attr.ia_uid = uid;
  attr.ia_gid = gid;
  return setattr_path(path, &attr);
}

int vfs_utimes(const std::string &path, time_t atime, time_t mtime) {
  iattr attr;
  // The two _SET flags keep notify_change from replacing the given times with the current one. The
  // times are whole seconds, with zero nanoseconds.
  attr.ia_valid = ATTR_ATIME | ATTR_MTIME | ATTR_ATIME_SET | ATTR_MTIME_SET;
  attr.ia_atime = {atime, 0};
  attr.ia_mtime = {mtime, 0};
  return setattr_path(path, &attr);
}

// Lends out the open file without a reference; the pointer is good only until the descriptor is
// closed.
struct file *vfs_file(int fd) {
  OpenFile *of = get_file(fd);
  return of ? of->f : nullptr;
}

// Looks through the cache alone: it calls neither the file system's lookup nor d_revalidate, and
// returns NULL at the first name not cached. The result carries no reference, so the caller must
// not dput it.
struct dentry *vfs_cached_dentry(const std::string &path) {
  Mount m;
  std::string rest;
  if (!find_mount(path, &m, &rest)) return nullptr;
  dentry *d = m.root;
  for (auto &part : components(rest)) {
    dentry *next = d_lookup_cached(d, part.c_str(), static_cast<u32>(part.size()));
    if (!next) return nullptr;
    dput(next);  // still cached: the parent's list keeps it
    d = next;
  }
  return d;
}

size_t close_all_files() {
  std::vector<int> fds;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // The numbers are collected first, because vfs_close takes the same lock and erases from the
    // map being walked here.
    for (auto &[fd, of] : g_files) fds.push_back(fd);
  }
  for (int fd : fds) vfs_close(fd);
  return fds.size();
}

// Closes the files that would make vfs_umount answer -EBUSY for this superblock. Returns how many
// it found; the results of release are dropped.
size_t close_files_of(super_block *sb) {
  std::vector<int> fds;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    for (auto &[fd, of] : g_files)
      if (of.f->f_inode && of.f->f_inode->i_sb == sb) fds.push_back(fd);
  }
  for (int fd : fds) vfs_close(fd);
  return fds.size();
}

size_t open_files() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_files.size();
}

}  // namespace kstub
