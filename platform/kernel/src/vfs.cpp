// The VFS layer of the stand-in: file-system types, mount_bdev and the super-block life, the
// inode cache (eviction at the last reference), the dentry cache (names hashed and compared
// through the file system's dentry operations, negative entries kept), generic file
// operations, setattr helpers, the page cache behind the address-space operations, memory
// caches, RCU callbacks and seq_file.
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "kstub/buffer_head.h"
#include "kstub/kthread.h"
#include "kstub/printk.h"
#include "kstub/time.h"
#include "kstub/uaccess.h"
#include "kstub/vfs.h"
#include "kstub/vfs_ops.h"
#include "vfs_internal.h"

namespace kstub {

struct PageMap {
  std::recursive_mutex lock;  // the map and the pages' reference counts
  std::map<pgoff_t, page *> pages;
};

struct DentryKids {
  std::vector<dentry *> kids;
};

namespace {

std::recursive_mutex &big_lock() {
  static std::recursive_mutex lock;
  return lock;
}

struct SbState {
  std::set<inode *> inodes;
  int active = 0;  // mounts of the super block
  std::string dev_name;
};

std::map<std::string, file_system_type *> g_types;
std::map<super_block *, SbState> g_sbs;
std::set<dentry *> g_dentries;
// RCU callbacks queued, and the batches of them that barriers took and run (by number, in
// the order taken), under g_rcu_lock.
std::mutex g_rcu_lock;
std::condition_variable g_rcu_done;
std::vector<rcu_head *> g_rcu;
uint64_t g_rcu_taken = 0;
std::set<uint64_t> g_rcu_running;
thread_local bool t_in_rcu_callback = false;

struct BlockDevEntry {
  BlockStore *store;
  dev_t dev;
};
std::map<std::string, BlockDevEntry> g_bdevs;

bool alloc_allowed() {
  void *p = kmalloc(1, GFP_KERNEL);  // the shared failure switch decides
  if (!p) return false;
  kfree(p);
  return true;
}

void free_pages(address_space *mapping) {
  if (!mapping->pages) return;
  for (auto &[i, pg] : mapping->pages->pages) {
    page_data_free(pg->data);
    delete pg;
  }
  delete mapping->pages;
  mapping->pages = nullptr;
  mapping->nrpages = 0;
}

void evict(inode *in) {
  in->i_state |= I_FREEING;
  super_block *sb = in->i_sb;
  if (sb && sb->s_op && sb->s_op->evict_inode) {
    sb->s_op->evict_inode(in);
  } else {
    truncate_inode_pages_final(&in->i_data);
    clear_inode(in);
  }
  {
    std::lock_guard<std::recursive_mutex> hold(big_lock());
    in->i_hashed = false;
    auto it = g_sbs.find(sb);
    if (it != g_sbs.end()) it->second.inodes.erase(in);
  }
  // Only once the flusher cannot find the inode any more: it takes a listed inode's page map
  // lock under the big lock, and a map freed before would leave it waiting on freed memory with
  // the big lock held (every lookup, eviction and statfs of the host then waits for good).
  free_pages(&in->i_data);
  if (sb && sb->s_op && sb->s_op->destroy_inode)
    sb->s_op->destroy_inode(in);
  else
    delete in;
}

u32 name_hash(const dentry *parent, const char *name, u32 len) {
  if (parent && parent->d_op && parent->d_op->d_hash) {
    qstr q;
    q.name = reinterpret_cast<const unsigned char *>(name);
    q.len = len;
    if (parent->d_op->d_hash(parent, &q) == 0) return q.hash;
  }
  return full_name_hash(parent, name, len);
}

bool names_equal(const dentry *parent, const dentry *d, const char *name, u32 len) {
  qstr q;
  q.name = reinterpret_cast<const unsigned char *>(name);
  q.len = len;
  if (parent->d_op && parent->d_op->d_compare)
    return parent->d_op->d_compare(d, d->d_name.len, reinterpret_cast<const char *>(d->d_name.name), &q) == 0;
  return d->d_name.len == len && std::memcmp(d->d_name.name, name, len) == 0;
}

dentry *alloc_dentry(dentry *parent, super_block *sb, const char *name, u32 len) {
  if (len >= sizeof(dentry::d_iname) || !alloc_allowed()) return nullptr;
  auto *d = new dentry;
  std::memcpy(d->d_iname, name, len);
  d->d_name.name = d->d_iname;
  d->d_name.len = len;
  d->d_sb = sb;
  d->d_op = sb ? sb->s_d_op : nullptr;
  d->d_count = 1;
  d->d_kids = new DentryKids;
  std::lock_guard<std::recursive_mutex> hold(big_lock());
  g_dentries.insert(d);
  if (parent) {
    d->d_parent = parent;
    d->d_name.hash = name_hash(parent, name, len);
    parent->d_count++;  // a child pins its parent
    parent->d_kids->kids.push_back(d);
    d->d_hashed = true;
  } else {
    d->d_parent = d;
  }
  return d;
}

void unlink_from_parent(dentry *d) {
  if (d->d_parent == d) return;
  auto &kids = d->d_parent->d_kids->kids;
  for (auto it = kids.begin(); it != kids.end(); ++it)
    if (*it == d) {
      kids.erase(it);
      break;
    }
}

// Frees a dentry that nobody references and that has no children; drops its parent's pin.
void kill_dentry(dentry *d) {
  inode *in = nullptr;
  dentry *parent = nullptr;
  {
    std::lock_guard<std::recursive_mutex> hold(big_lock());
    unlink_from_parent(d);
    if (d->d_parent != d) parent = d->d_parent;
    in = d->d_inode;
    if (in && in->i_alias == d) in->i_alias = nullptr;
    d->d_inode = nullptr;
    g_dentries.erase(d);
  }
  delete d->d_kids;
  delete d;
  if (in) iput(in);
  if (parent) dput(parent);
}

// Drops every unreferenced dentry below d (children first), for unmount.
void shrink_below(dentry *d) {
  std::vector<dentry *> kids;
  {
    std::lock_guard<std::recursive_mutex> hold(big_lock());
    kids = d->d_kids->kids;
  }
  for (dentry *k : kids) {
    shrink_below(k);
    bool dead;
    {
      std::lock_guard<std::recursive_mutex> hold(big_lock());
      dead = k->d_count == 0 && k->d_kids->kids.empty();
    }
    if (dead) kill_dentry(k);
  }
}

}  // namespace

// --- helpers the driver shares (vfs_internal.h) ----------------------------------------------------
std::recursive_mutex &vfs_lock() { return big_lock(); }

dentry *d_lookup_cached(dentry *parent, const char *name, u32 len) {
  const u32 hash = name_hash(parent, name, len);
  std::lock_guard<std::recursive_mutex> hold(big_lock());
  for (dentry *d : parent->d_kids->kids)
    if (d->d_hashed && d->d_name.hash == hash && names_equal(parent, d, name, len)) {
      d->d_count++;
      return d;
    }
  return nullptr;
}

dentry *d_alloc_child(dentry *parent, const char *name, u32 len) {
  return alloc_dentry(parent, parent->d_sb, name, len);
}

int register_block_device(const std::string &dev_name, BlockStore *store, dev_t dev) {
  std::lock_guard<std::recursive_mutex> hold(big_lock());
  if (g_bdevs.count(dev_name)) return -EEXIST;
  g_bdevs[dev_name] = {store, dev};
  return 0;
}

void unregister_block_device(const std::string &dev_name) {
  std::lock_guard<std::recursive_mutex> hold(big_lock());
  g_bdevs.erase(dev_name);
}

file_system_type *find_filesystem(const std::string &name) {
  std::lock_guard<std::recursive_mutex> hold(big_lock());
  auto it = g_types.find(name);
  return it == g_types.end() ? nullptr : it->second;
}

bool filesystem_registered(const std::string &name) { return find_filesystem(name) != nullptr; }

void sb_get_active(super_block *sb) {
  std::lock_guard<std::recursive_mutex> hold(big_lock());
  g_sbs[sb].active++;
}

int sb_put_active(super_block *sb) {
  std::lock_guard<std::recursive_mutex> hold(big_lock());
  return --g_sbs[sb].active;
}

std::vector<inode *> sb_inodes(super_block *sb) {
  std::lock_guard<std::recursive_mutex> hold(big_lock());
  auto it = g_sbs.find(sb);
  if (it == g_sbs.end()) return {};
  return {it->second.inodes.begin(), it->second.inodes.end()};
}

void rcu_quiesce() { rcu_barrier(); }

size_t live_inodes() {
  std::lock_guard<std::recursive_mutex> hold(big_lock());
  size_t n = 0;
  for (auto &[sb, st] : g_sbs) n += st.inodes.size();
  return n;
}
size_t live_dentries() {
  std::lock_guard<std::recursive_mutex> hold(big_lock());
  return g_dentries.size();
}
size_t live_super_blocks() {
  std::lock_guard<std::recursive_mutex> hold(big_lock());
  return g_sbs.size();
}

}  // namespace kstub

using kstub::big_lock;

unsigned int full_name_hash(const void *salt, const char *name, unsigned int len) {
  unsigned long hash = init_name_hash(salt);
  for (unsigned i = 0; i < len; i++) hash = partial_name_hash(static_cast<unsigned char>(name[i]), hash);
  return end_name_hash(hash);
}

// --- types and mounting ------------------------------------------------------------------------------
int register_filesystem(struct file_system_type *fs) {
  std::lock_guard<std::recursive_mutex> hold(big_lock());
  if (kstub::g_types.count(fs->name)) return -EBUSY;
  kstub::g_types[fs->name] = fs;
  return 0;
}

int unregister_filesystem(struct file_system_type *fs) {
  std::lock_guard<std::recursive_mutex> hold(big_lock());
  auto it = kstub::g_types.find(fs->name);
  if (it == kstub::g_types.end() || it->second != fs) return -EINVAL;
  kstub::g_types.erase(it);
  return 0;
}

struct dentry *mount_bdev(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
                          int (*fill_super)(struct super_block *, void *, int)) {
  kstub::BlockDevEntry entry;
  {
    std::lock_guard<std::recursive_mutex> hold(big_lock());
    auto it = kstub::g_bdevs.find(dev_name ? dev_name : "");
    if (it == kstub::g_bdevs.end()) return static_cast<dentry *>(ERR_PTR(-ENOENT));
    entry = it->second;
    // A device that is mounted already gives its super block again (with the first options).
    for (auto &[sb, st] : kstub::g_sbs)
      if (st.dev_name == dev_name && sb->s_root) {
        if (sb->s_type != fs_type) return static_cast<dentry *>(ERR_PTR(-EBUSY));
        st.active++;
        return dget(sb->s_root);
      }
  }
  auto *sb = new super_block;
  sb->s_bdev = kstub_bdev_open(entry.store);
  sb->s_bdev->bd_dev = entry.dev;
  sb->s_dev = entry.dev;
  sb->s_type = fs_type;
  sb->s_flags = static_cast<unsigned long>(flags);
  std::snprintf(sb->s_id, sizeof sb->s_id, "%s", std::strrchr(dev_name, '/') ? std::strrchr(dev_name, '/') + 1 : dev_name);
  sb_set_blocksize(sb, 512);
  {
    std::lock_guard<std::recursive_mutex> hold(big_lock());
    kstub::g_sbs[sb].dev_name = dev_name;
  }
  const int rc = fill_super(sb, data, (flags & MS_SILENT) ? 1 : 0);
  if (rc != 0) {
    fs_type->kill_sb(sb);
    return static_cast<dentry *>(ERR_PTR(rc));
  }
  kstub::sb_get_active(sb);
  kstub::start_flusher();
  return dget(sb->s_root);
}

void kill_block_super(struct super_block *sb) {
  // No flusher pass holds an inode of the volume while it goes.
  std::lock_guard<std::mutex> no_flusher(kstub::writeback_lock());
  if (sb->s_root) {
    dentry *root = sb->s_root;
    // Dirty pages reach the card before their inodes go (eviction drops the page cache).
    sync_filesystem(sb);
    kstub::shrink_below(root);
    sync_filesystem(sb);
    sb->s_root = nullptr;
    dput(root);  // the super block's own reference
    if (sb->s_op && sb->s_op->put_super) sb->s_op->put_super(sb);
    kstub::rcu_quiesce();
    const size_t busy = kstub::sb_inodes(sb).size();
    if (busy) printk(KERN_ERR "VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a nice day...\n", sb->s_id);
  }
  kstub::rcu_quiesce();
  const int leaked = kstub_bdev_close(sb->s_bdev);
  if (leaked) printk(KERN_ERR "kstub: %d buffer heads still referenced at unmount of %s\n", leaked, sb->s_id);
  {
    std::lock_guard<std::recursive_mutex> hold(big_lock());
    if (kstub::sb_inodes(sb).empty()) kstub::g_sbs.erase(sb);
  }
  delete sb;
}

int sync_filesystem(struct super_block *sb) {
  int first = 0;
  for (inode *in : kstub::sb_inodes(sb)) {
    const int rc = filemap_write_and_wait(&in->i_data);
    if (rc && !first) first = rc;
  }
  const int rc = sync_blockdev(sb->s_bdev);
  return first ? first : rc;
}

// --- inodes --------------------------------------------------------------------------------------
void inode_init_once(struct inode *inode) { new (inode) struct inode(); }

struct inode *new_inode(struct super_block *sb) {
  inode *in;
  if (sb->s_op && sb->s_op->alloc_inode) {
    in = sb->s_op->alloc_inode(sb);
    if (!in) return nullptr;
  } else {
    if (!kstub::alloc_allowed()) return nullptr;
    in = new inode;
  }
  in->i_sb = sb;
  in->i_count = 1;
  in->i_nlink = 1;
  in->i_state = 0;
  in->i_blkbits = sb->s_blocksize_bits ? sb->s_blocksize_bits : 12;
  in->i_data.host = in;
  in->i_mapping = &in->i_data;
  std::lock_guard<std::recursive_mutex> hold(big_lock());
  kstub::g_sbs[sb].inodes.insert(in);
  return in;
}

void iput(struct inode *inode) {
  if (!inode) return;
  {
    std::lock_guard<std::recursive_mutex> hold(big_lock());
    if (--inode->i_count > 0) return;
  }
  kstub::evict(inode);
}

struct inode *igrab(struct inode *inode) {
  std::lock_guard<std::recursive_mutex> hold(big_lock());
  if (inode->i_state & (I_FREEING | I_CLEAR) || inode->i_count <= 0) return nullptr;
  inode->i_count++;
  return inode;
}

struct inode *ihold_ret(struct inode *inode) {
  std::lock_guard<std::recursive_mutex> hold(big_lock());
  inode->i_count++;
  return inode;
}

unsigned long iunique(struct super_block *sb, unsigned long max_reserved) {
  static unsigned long counter = 0;
  std::lock_guard<std::recursive_mutex> hold(big_lock());
  if (counter <= max_reserved) counter = max_reserved + 1;
  for (;;) {
    const unsigned long ino = counter++;
    if (counter == 0) counter = max_reserved + 1;
    bool used = false;
    for (inode *in : kstub::g_sbs[sb].inodes)
      if (in->i_hashed && in->i_ino == ino) used = true;
    if (!used) return ino;
  }
}

void insert_inode_hash(struct inode *inode) { inode->i_hashed = true; }
void remove_inode_hash(struct inode *inode) { inode->i_hashed = false; }

struct inode *ilookup(struct super_block *sb, unsigned long ino) {
  std::lock_guard<std::recursive_mutex> hold(big_lock());
  for (inode *in : kstub::g_sbs[sb].inodes)
    if (in->i_hashed && in->i_ino == ino) return igrab(in);
  return nullptr;
}

void clear_inode(struct inode *inode) { inode->i_state = I_FREEING | I_CLEAR; }
void clear_nlink(struct inode *inode) { inode->i_nlink = 0; }
void drop_nlink(struct inode *inode) {
  if (inode->i_nlink) inode->i_nlink--;
}
void set_nlink(struct inode *inode, unsigned int nlink) { inode->i_nlink = nlink; }
namespace kstub {
namespace {
std::atomic<void (*)(struct inode *)> g_inode_lock_hook{nullptr};
}
void set_inode_lock_hook(void (*hook)(struct inode *)) { g_inode_lock_hook = hook; }
}  // namespace kstub

void inode_lock(struct inode *inode) {
  if (auto hook = kstub::g_inode_lock_hook.load()) hook(inode);
  mutex_lock(&inode->i_rwsem);
}
void inode_unlock(struct inode *inode) { mutex_unlock(&inode->i_rwsem); }
void inode_inc_iversion(struct inode *inode) { inode->i_version++; }
void mark_inode_dirty(struct inode *) {}
int write_inode_now(struct inode *inode, int) {
  if (inode->i_sb->s_op && inode->i_sb->s_op->write_inode) {
    writeback_control wbc;
    wbc.sync_mode = WB_SYNC_ALL;
    return inode->i_sb->s_op->write_inode(inode, &wbc);
  }
  return 0;
}
void inode_dio_wait(struct inode *) {}
int is_bad_inode(struct inode *) { return 0; }

struct timespec current_time(struct inode *) {
  const timespec64 now = current_kernel_time64();
  return {static_cast<time_t>(now.tv_sec), 0};
}

void generic_fillattr(struct inode *inode, struct kstat *stat) {
  stat->dev = inode->i_sb->s_dev;
  stat->ino = inode->i_ino;
  stat->mode = inode->i_mode;
  stat->nlink = inode->i_nlink;
  stat->uid = inode->i_uid;
  stat->gid = inode->i_gid;
  stat->size = inode->i_size;
  stat->atime = inode->i_atime;
  stat->mtime = inode->i_mtime;
  stat->ctime = inode->i_ctime;
  stat->blksize = 1ul << inode->i_blkbits;
  stat->blocks = inode->i_blocks;
}

int setattr_prepare(struct dentry *dentry, struct iattr *attr) {
  if ((attr->ia_valid & ATTR_SIZE) && attr->ia_size > dentry->d_sb->s_maxbytes) return -EFBIG;
  return 0;
}

void setattr_copy(struct inode *inode, const struct iattr *attr) {
  const unsigned v = attr->ia_valid;
  if (v & ATTR_UID) inode->i_uid = attr->ia_uid;
  if (v & ATTR_GID) inode->i_gid = attr->ia_gid;
  if (v & ATTR_ATIME) inode->i_atime = attr->ia_atime;
  if (v & ATTR_MTIME) inode->i_mtime = attr->ia_mtime;
  if (v & ATTR_CTIME) inode->i_ctime = attr->ia_ctime;
  if (v & ATTR_MODE) inode->i_mode = attr->ia_mode;
}

// --- dentries ----------------------------------------------------------------------------------
struct dentry *d_make_root(struct inode *root_inode) {
  if (!root_inode) return nullptr;
  dentry *d = kstub::alloc_dentry(nullptr, root_inode->i_sb, "/", 1);
  if (!d) {
    iput(root_inode);
    return nullptr;
  }
  d->d_inode = root_inode;
  root_inode->i_alias = d;
  return d;
}

void d_instantiate(struct dentry *dentry, struct inode *inode) {
  std::lock_guard<std::recursive_mutex> hold(big_lock());
  dentry->d_inode = inode;
  if (inode && !inode->i_alias) inode->i_alias = dentry;
}

struct dentry *d_find_alias(struct inode *inode) {
  std::lock_guard<std::recursive_mutex> hold(big_lock());
  if (!inode->i_alias) return nullptr;
  inode->i_alias->d_count++;
  return inode->i_alias;
}

struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry) {
  if (IS_ERR(inode)) return static_cast<struct dentry *>(static_cast<void *>(inode));
  if (inode && S_ISDIR(inode->i_mode)) {
    struct dentry *alias = d_find_alias(inode);
    if (alias) {
      // Directories keep one dentry: the old one moves to the new name.
      d_move(alias, dentry);
      iput(inode);
      return alias;
    }
  }
  d_instantiate(dentry, inode);
  return nullptr;
}

namespace kstub {
namespace {
std::atomic<void (*)(struct dentry *)> g_delete_hook{nullptr};
}
void set_dentry_delete_hook(void (*hook)(struct dentry *)) { g_delete_hook = hook; }
}  // namespace kstub

void d_delete(struct dentry *dentry) {
  if (auto hook = kstub::g_delete_hook.load(); hook && dentry->d_inode) hook(dentry);
  inode *in = nullptr;
  {
    std::lock_guard<std::recursive_mutex> hold(big_lock());
    // Held elsewhere too (an open file): as in the kernel only the name goes; the inode stays
    // with the dentry until its last reference is dropped.
    if (dentry->d_count > 1) {
      dentry->d_hashed = false;
      return;
    }
    in = dentry->d_inode;
    if (in && in->i_alias == dentry) in->i_alias = nullptr;
    dentry->d_inode = nullptr;
  }
  if (in) iput(in);
}

void d_drop(struct dentry *dentry) {
  std::lock_guard<std::recursive_mutex> hold(big_lock());
  dentry->d_hashed = false;
}

void d_move(struct dentry *moved, struct dentry *target) {
  std::lock_guard<std::recursive_mutex> hold(big_lock());
  // moved takes target's name and parent; target is unhashed (it stands for a replaced name).
  struct dentry *dentry = moved;
  kstub::unlink_from_parent(dentry);
  struct dentry *old_parent = dentry->d_parent;
  std::memcpy(dentry->d_iname, target->d_iname, sizeof dentry->d_iname);
  dentry->d_name.len = target->d_name.len;
  dentry->d_name.hash = target->d_name.hash;
  dentry->d_name.name = dentry->d_iname;
  dentry->d_parent = target->d_parent;
  dentry->d_parent->d_count++;
  dentry->d_parent->d_kids->kids.push_back(dentry);
  dentry->d_hashed = true;
  target->d_hashed = false;
  if (old_parent != dentry) dput(old_parent);
}

struct dentry *dget(struct dentry *dentry) {
  std::lock_guard<std::recursive_mutex> hold(big_lock());
  dentry->d_count++;
  return dentry;
}

void dput(struct dentry *dentry) {
  if (!dentry) return;
  bool kill = false;
  {
    std::lock_guard<std::recursive_mutex> hold(big_lock());
    if (--dentry->d_count > 0) return;
    // Unreferenced dentries stay cached while hashed and their volume is mounted.
    kill = !dentry->d_hashed || !dentry->d_sb || !dentry->d_sb->s_root || dentry->d_parent == dentry;
    if (kill && !dentry->d_kids->kids.empty()) {
      // Children keep their parent pinned; an unhashed parent with children cannot happen.
      kill = false;
    }
  }
  if (kill) kstub::kill_dentry(dentry);
}

void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op) { dentry->d_op = op; }

struct dentry *lookup_one_len(const char *name, struct dentry *base, int len) {
  if (len <= 0) return static_cast<dentry *>(ERR_PTR(-EACCES));
  return kstub::lookup_child(base, name, static_cast<u32>(len), 0);
}

void dont_mount(struct dentry *dentry) { dentry->d_flags |= DCACHE_CANT_MOUNT; }
void fsnotify_link_count(struct inode *) {}

// --- generic file operations --------------------------------------------------------------------
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence) {
  loff_t base = 0;
  if (whence == SEEK_CUR) base = file->f_pos;
  if (whence == SEEK_END) base = i_size_read(file->f_inode);
  const loff_t pos = base + offset;
  if (pos < 0) return -EINVAL;
  file->f_pos = pos;
  return pos;
}

ssize_t generic_read_dir(struct file *, char *, size_t, loff_t *) { return -EISDIR; }
int generic_file_mmap(struct file *, void *) { return -ENODEV; }
ssize_t generic_file_splice_read(struct file *, loff_t *, void *, size_t, unsigned int) { return -EINVAL; }

int generic_file_fsync(struct file *file, loff_t start, loff_t end, int) {
  inode *in = file->f_inode;
  int rc = filemap_write_and_wait_range(in->i_mapping, start, end);
  if (rc) return rc;
  inode_lock(in);
  rc = sync_mapping_buffers(in->i_mapping);
  inode_unlock(in);
  return rc;
}

// --- page cache ---------------------------------------------------------------------------------
namespace {
// Made on first use; looked up without the lock once made (several times per page written).
kstub::PageMap *pages_of(address_space *mapping) {
  if (kstub::PageMap *p = __atomic_load_n(&mapping->pages, __ATOMIC_ACQUIRE)) return p;
  static std::mutex made;
  std::lock_guard<std::mutex> hold(made);
  if (!mapping->pages) __atomic_store_n(&mapping->pages, new kstub::PageMap, __ATOMIC_RELEASE);
  return mapping->pages;
}
}  // namespace

int set_page_dirty(struct page *page) {
  __atomic_fetch_or(&page->flags, 1ul << PG_dirty, __ATOMIC_RELAXED);
  address_space *m = page->mapping;
  if (m) {
    std::lock_guard<std::recursive_mutex> hold(pages_of(m)->lock);
    if (!m->dirty_timed) {
      m->dirty_timed = true;
      m->dirtied_when = jiffies;
    }
  }
  return 1;
}
namespace kstub {
namespace {
std::atomic<void (*)(struct page *)> g_page_lock_hook{nullptr};

// The tasks waiting for a page lock, whichever page (the kernel hashes pages to a few queues).
struct PageWaits {
  std::mutex lock;
  std::condition_variable cv;
  std::atomic<int> waiters{0};
};
PageWaits &page_waits() {
  static PageWaits *w = new PageWaits;  // never destroyed: pages may be unlocked at exit
  return *w;
}

bool trylock_page(page *pg) {
  return !(__atomic_fetch_or(&pg->flags, 1ul << PG_locked, __ATOMIC_SEQ_CST) & (1ul << PG_locked));
}

void free_page(page *pg) {
  page_data_free(pg->data);
  delete pg;
}
}  // namespace

void set_page_lock_hook(void (*hook)(struct page *)) { g_page_lock_hook = hook; }
}  // namespace kstub

void lock_page(struct page *page) {
  if (kstub::trylock_page(page)) return;
  if (auto hook = kstub::g_page_lock_hook.load()) hook(page);
  kstub::PageWaits &w = kstub::page_waits();
  std::unique_lock<std::mutex> hold(w.lock);
  // Counted before the lock is tried again: an unlock either lets this try succeed or sees the
  // waiter and wakes it.
  w.waiters++;
  while (!kstub::trylock_page(page)) w.cv.wait(hold);
  w.waiters--;
}

void unlock_page(struct page *page) {
  __atomic_fetch_and(&page->flags, ~(1ul << PG_locked), __ATOMIC_SEQ_CST);
  kstub::PageWaits &w = kstub::page_waits();
  if (w.waiters.load() > 0) {
    std::lock_guard<std::mutex> hold(w.lock);
    w.cv.notify_all();
  }
}

void put_page(struct page *page) {
  std::lock_guard<std::recursive_mutex> hold(pages_of(page->mapping)->lock);
  if (--page->count == 0 && !page->cached) kstub::free_page(page);
}

struct page *find_get_page(struct address_space *mapping, pgoff_t index) {
  std::lock_guard<std::recursive_mutex> hold(pages_of(mapping)->lock);
  auto &pages = pages_of(mapping)->pages;
  auto it = pages.find(index);
  if (it == pages.end()) return nullptr;
  it->second->count++;
  return it->second;
}

struct page *grab_cache_page_write_begin(struct address_space *mapping, pgoff_t index, unsigned) {
  for (;;) {
    page *pg = nullptr;
    {
      std::lock_guard<std::recursive_mutex> hold(pages_of(mapping)->lock);
      pg = find_get_page(mapping, index);
      if (!pg) {
        char *data = kstub::page_data_alloc();
        if (!data) return nullptr;
        pg = new page;
        pg->index = index;
        pg->mapping = mapping;
        pg->data = data;
        pg->count = 1;
        pg->flags = 1ul << PG_locked;
        pg->cached = true;
        pages_of(mapping)->pages[index] = pg;
        mapping->nrpages++;
        return pg;
      }
    }
    lock_page(pg);
    // A truncation takes the page lock to drop a page: one still cached now stays so.
    if (pg->cached) return pg;
    unlock_page(pg);
    put_page(pg);
  }
}

ssize_t generic_perform_write(struct file *file, const char *ubuf, size_t count, loff_t pos) {
  address_space *mapping = file->f_mapping;
  const address_space_operations *a = mapping->a_ops;
  size_t done = 0;
  while (done < count) {
    const unsigned offset = static_cast<unsigned>(pos & (PAGE_SIZE - 1));
    const unsigned bytes = static_cast<unsigned>(std::min<size_t>(PAGE_SIZE - offset, count - done));
    page *pg = nullptr;
    void *fsdata = nullptr;
    int rc = a->write_begin(file, mapping, pos, bytes, 0, &pg, &fsdata);
    if (rc) return done ? static_cast<ssize_t>(done) : rc;
    const unsigned long left = copy_from_user(pg->data + offset, ubuf + done, bytes);
    const unsigned copied = bytes - static_cast<unsigned>(left);
    rc = a->write_end(file, mapping, pos, bytes, copied, pg, fsdata);
    if (rc < 0) return done ? static_cast<ssize_t>(done) : rc;
    done += static_cast<size_t>(rc);
    pos += rc;
    if (left) return done ? static_cast<ssize_t>(done) : -EFAULT;
  }
  return static_cast<ssize_t>(done);
}

ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter) {
  file *f = iocb->ki_filp;
  inode *in = f->f_inode;
  address_space *mapping = f->f_mapping;
  size_t done = 0;
  while (iter->count > 0 && iocb->ki_pos < i_size_read(in)) {
    const pgoff_t index = static_cast<pgoff_t>(iocb->ki_pos >> PAGE_SHIFT);
    const unsigned offset = static_cast<unsigned>(iocb->ki_pos & (PAGE_SIZE - 1));
    page *pg = find_get_page(mapping, index);
    if (!pg || !PageUptodate(pg)) {
      if (!pg) {
        pg = grab_cache_page_write_begin(mapping, index, 0);
        if (!pg) return done ? static_cast<ssize_t>(done) : -ENOMEM;
      } else {
        lock_page(pg);
        if (!pg->cached) {  // cut off by a truncation meanwhile: look again
          unlock_page(pg);
          put_page(pg);
          continue;
        }
      }
      if (PageUptodate(pg)) {
        unlock_page(pg);  // filled by another reader meanwhile
      } else {
        // readpage unlocks the page, whether it filled it or failed.
        int rc = -EIO;
        if (mapping->a_ops && mapping->a_ops->readpage)
          rc = mapping->a_ops->readpage(f, pg);
        else
          unlock_page(pg);
        if (rc || !PageUptodate(pg)) {
          put_page(pg);
          return done ? static_cast<ssize_t>(done) : (rc ? rc : -EIO);
        }
      }
    }
    // The size again: a truncation may have cut the file while the page was read. The page
    // itself stays while it is held.
    const loff_t size = i_size_read(in);
    if (iocb->ki_pos >= size) {
      put_page(pg);
      break;
    }
    size_t n = std::min<size_t>(PAGE_SIZE - offset, iter->count);
    n = std::min<size_t>(n, static_cast<size_t>(size - iocb->ki_pos));
    const unsigned long left = copy_to_user(iter->ubuf + done, pg->data + offset, n);
    put_page(pg);
    done += n - left;
    iter->count -= n - left;
    iocb->ki_pos += static_cast<loff_t>(n - left);
    if (left) return done ? static_cast<ssize_t>(done) : -EFAULT;
  }
  return static_cast<ssize_t>(done);
}

namespace kstub {
namespace {
// Dropped pages' memory, for every mapping (the kernel's free pages): a file written through
// the cache and dropped again (recordings) recycles a few pages instead of faulting in fresh
// ones for every write.
constexpr size_t kFreePagesKeep = kReuseFreed ? 1024 : 0;
struct FreePages {
  std::mutex lock;
  std::vector<char *> list;
};
FreePages &free_pages_list() {
  static FreePages *f = new FreePages;  // never destroyed: pages may be freed at exit
  return *f;
}
}  // namespace

char *page_data_alloc() {
  if (!alloc_allowed()) return nullptr;
  char *data = nullptr;
  if (kFreePagesKeep) {
    FreePages &f = free_pages_list();
    std::lock_guard<std::mutex> hold(f.lock);
    if (!f.list.empty()) {
      data = f.list.back();
      f.list.pop_back();
    }
  }
  if (!data) return new char[PAGE_SIZE]();
  std::memset(data, 0, PAGE_SIZE);
  return data;
}

void page_data_free(char *data) {
  if (kFreePagesKeep) {
    FreePages &f = free_pages_list();
    std::lock_guard<std::mutex> hold(f.lock);
    if (f.list.size() < kFreePagesKeep) {
      f.list.push_back(data);
      return;
    }
  }
  delete[] data;
}

namespace {
std::atomic<void (*)(struct address_space *)> g_writeback_hook{nullptr};
}  // namespace
void set_writeback_hook(void (*hook)(struct address_space *)) { g_writeback_hook = hook; }

std::vector<page *> take_dirty_pages(address_space *mapping, loff_t start, loff_t end) {
  std::vector<page *> dirty;
  if (!mapping->pages) return dirty;
  {
    std::lock_guard<std::recursive_mutex> hold(mapping->pages->lock);
    for (auto &[i, pg] : mapping->pages->pages) {
      const loff_t at = static_cast<loff_t>(i) << PAGE_SHIFT;
      if (PageDirty(pg) && at <= end && at + static_cast<loff_t>(PAGE_SIZE) > start) {
        pg->count++;  // kept while it is written
        dirty.push_back(pg);
      }
    }
  }
  if (auto hook = g_writeback_hook.load()) hook(mapping);
  // Locked in index order, as every holder of several pages does. A page that a truncation
  // dropped or another write-back wrote meanwhile is left out.
  size_t kept = 0;
  for (page *pg : dirty) {
    lock_page(pg);
    if (pg->cached && (__atomic_fetch_and(&pg->flags, ~(1ul << PG_dirty), __ATOMIC_RELAXED) & (1ul << PG_dirty))) {
      dirty[kept++] = pg;
    } else {
      unlock_page(pg);
      put_page(pg);
    }
  }
  dirty.resize(kept);
  return dirty;
}
}  // namespace kstub

int filemap_write_and_wait_range(struct address_space *mapping, loff_t start, loff_t end) {
  if (!mapping->pages) return 0;
  if (mapping->a_ops && mapping->a_ops->writepages) {
    writeback_control wbc;
    wbc.sync_mode = WB_SYNC_ALL;
    wbc.range_start = start;
    wbc.range_end = end;
    return mapping->a_ops->writepages(mapping, &wbc);
  }
  int first = 0;
  std::vector<page *> dirty = kstub::take_dirty_pages(mapping, start, end);
  for (page *pg : dirty) {
    writeback_control wbc;
    wbc.nr_to_write = 1;
    wbc.sync_mode = WB_SYNC_ALL;
    const int rc = mapping->a_ops && mapping->a_ops->writepage ? mapping->a_ops->writepage(pg, &wbc) : 0;
    unlock_page(pg);
    put_page(pg);
    if (rc && !first) first = rc;
  }
  return first;
}

int filemap_write_and_wait(struct address_space *mapping) {
  if (mapping->pages) {
    // Pages dirtied while these are written time themselves afresh.
    std::lock_guard<std::recursive_mutex> hold(mapping->pages->lock);
    mapping->dirty_timed = false;
  }
  return filemap_write_and_wait_range(mapping, 0, MAX_LFS_FILESIZE);
}

namespace kstub {
std::atomic<unsigned> dirty_writeback_centisecs{500};
std::atomic<unsigned> dirty_expire_centisecs{3000};

std::mutex &writeback_lock() {
  static std::mutex *m = new std::mutex;  // never destroyed: the flusher outlives statics
  return *m;
}

namespace {
// Set when the process's statics go: the flusher then stops touching the VFS.
std::atomic<bool> g_exiting{false};
struct ExitGuard {
  ~ExitGuard() {
    std::lock_guard<std::mutex> pass(writeback_lock());
    g_exiting = true;
  }
} g_exit_guard;  // after g_sbs: destroyed before it

}  // namespace

int writeback_expired(unsigned long now, unsigned long expire) {
  std::lock_guard<std::mutex> pass(writeback_lock());
  if (g_exiting) return 0;
  std::vector<inode *> due;
  {
    std::lock_guard<std::recursive_mutex> hold(big_lock());
    for (auto &[sb, state] : g_sbs) {
      if (!sb->s_root || state.active <= 0) continue;
      for (inode *in : state.inodes) {
        address_space *m = &in->i_data;
        if (!m->pages) continue;
        std::lock_guard<std::recursive_mutex> pages(m->pages->lock);
        if (!m->dirty_timed || static_cast<long>(now - m->dirtied_when) < static_cast<long>(expire)) continue;
        if (inode *held = igrab(in)) due.push_back(held);
      }
    }
  }
  int written = 0;
  for (inode *in : due) {
    // A writer or truncate holding the inode keeps it for the next pass, as the kernel's
    // flusher skips an inode under I_SYNC.
    if (mutex_trylock(&in->i_rwsem)) {
      const int rc = filemap_write_and_wait(&in->i_data);
      if (rc) printk(KERN_ERR "kstub: write-back of inode %lu failed (%d)\n", in->i_ino, rc);
      mutex_unlock(&in->i_rwsem);
      written++;
    }
    iput(in);
  }
  return written;
}

namespace {
// A plain thread, not a kernel thread of the stand-in's registry: it lives as long as the
// process, as the kernel's flusher does.
void flusher() {
  for (;;) {
    const unsigned every = dirty_writeback_centisecs.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(every ? every * 10u : 1000u));
    if (g_exiting) return;
    if (every) writeback_expired(jiffies, msecs_to_jiffies(dirty_expire_centisecs.load() * 10));
  }
}
}  // namespace

void start_flusher() {
  static std::once_flag once;
  std::call_once(once, [] { std::thread(flusher).detach(); });
}
}  // namespace kstub

unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end) {
  if (!mapping->pages) return 0;
  std::lock_guard<std::recursive_mutex> hold(mapping->pages->lock);
  auto &pages = mapping->pages->pages;
  unsigned long dropped = 0;
  for (auto it = pages.lower_bound(start); it != pages.end() && it->first <= end;) {
    page *pg = it->second;
    if (pg->count > 0 || PageDirty(pg) || PageLocked(pg)) {
      ++it;
      continue;
    }
    kstub::free_page(pg);
    it = pages.erase(it);
    mapping->nrpages--;
    dropped++;
  }
  return dropped;
}

int invalidate_inode_pages2_range(struct address_space *mapping, pgoff_t start, pgoff_t end) {
  if (!mapping->pages) return 0;
  kstub::PageMap *pm = mapping->pages;
  std::vector<page *> held;
  {
    std::lock_guard<std::recursive_mutex> hold(pm->lock);
    for (auto it = pm->pages.lower_bound(start); it != pm->pages.end() && it->first <= end; ++it) {
      it->second->count++;
      held.push_back(it->second);
    }
  }
  int rc = 0;
  for (page *pg : held) {
    // A reader filling the page finishes first; its holders keep it after it leaves the cache.
    lock_page(pg);
    if (pg->cached && PageDirty(pg)) {
      rc = -EBUSY;
    } else if (pg->cached) {
      std::lock_guard<std::recursive_mutex> hold(pm->lock);
      pm->pages.erase(pg->index);
      mapping->nrpages--;
      pg->cached = false;
    }
    unlock_page(pg);
    put_page(pg);
  }
  return rc;
}

void truncate_inode_pages(struct address_space *mapping, loff_t lstart) {
  if (!mapping->pages) return;
  kstub::PageMap *pm = mapping->pages;
  const pgoff_t first_whole = static_cast<pgoff_t>((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
  const size_t off = static_cast<size_t>(lstart & (PAGE_SIZE - 1));
  const pgoff_t first = off ? first_whole - 1 : first_whole;  // the partial page, if any
  // Unreferenced pages go at once: nobody can hold their lock. A held one is taken with a
  // reference of the truncation's own and dropped under its lock below.
  std::vector<page *> held;
  {
    std::lock_guard<std::recursive_mutex> hold(pm->lock);
    for (auto it = pm->pages.lower_bound(first); it != pm->pages.end();) {
      page *pg = it->second;
      if (pg->index >= first_whole && pg->count == 0) {
        kstub::free_page(pg);
        it = pm->pages.erase(it);
        mapping->nrpages--;
        continue;
      }
      pg->count++;
      held.push_back(pg);
      ++it;
    }
  }
  for (page *pg : held) {
    // A reader filling the page or a write-back writing it finishes first, as in the kernel.
    lock_page(pg);
    if (pg->index < first_whole) {
      std::memset(pg->data + off, 0, PAGE_SIZE - off);
    } else if (pg->cached) {
      std::lock_guard<std::recursive_mutex> hold(pm->lock);
      pm->pages.erase(pg->index);
      mapping->nrpages--;
      pg->cached = false;
    }
    unlock_page(pg);
    put_page(pg);  // frees it unless its holder still has it
  }
}

void truncate_inode_pages_final(struct address_space *mapping) { truncate_inode_pages(mapping, 0); }
void truncate_pagecache(struct inode *inode, loff_t newsize) { truncate_inode_pages(inode->i_mapping, newsize); }
void truncate_setsize(struct inode *inode, loff_t newsize) {
  i_size_write(inode, newsize);
  truncate_pagecache(inode, newsize);
}
// A write of no bytes at the new end: the file system's write_begin (cont_write_begin) turns
// the gap from the old end into zeros in the page cache, whatever its blocks held before.
int generic_cont_expand_simple(struct inode *inode, loff_t size) {
  address_space *mapping = inode->i_mapping;
  const address_space_operations *a = mapping ? mapping->a_ops : nullptr;
  if (!a || !a->write_begin || !a->write_end) {
    if (size > inode->i_size) i_size_write(inode, size);
    return 0;
  }
  page *pg = nullptr;
  void *fsdata = nullptr;
  int rc = a->write_begin(nullptr, mapping, size, 0, 0, &pg, &fsdata);
  if (rc) return rc;
  rc = a->write_end(nullptr, mapping, size, 0, 0, pg, fsdata);
  return rc < 0 ? rc : 0;
}
void invalidate_inode_buffers(struct inode *) {}
int sync_mapping_buffers(struct address_space *mapping) {
  inode *in = mapping->host;
  return in && in->i_sb && in->i_sb->s_bdev ? sync_blockdev(in->i_sb->s_bdev) : 0;
}
void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *) { mark_buffer_dirty(bh); }

// --- memory caches --------------------------------------------------------------------------------
struct kmem_cache {
  std::string name;
  size_t size;
  void (*ctor)(void *);
  long live;
};

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t, unsigned long, void (*ctor)(void *)) {
  if (!kstub::alloc_allowed()) return nullptr;
  return new kmem_cache{name, size, ctor, 0};
}

void kmem_cache_destroy(struct kmem_cache *cache) {
  if (!cache) return;
  if (cache->live) printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects\n", cache->name.c_str());
  delete cache;
}

void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags) {
  void *p = kmalloc(cache->size, flags);
  if (!p) return nullptr;
  if (cache->ctor) cache->ctor(p);
  std::lock_guard<std::recursive_mutex> hold(big_lock());
  cache->live++;
  return p;
}

void kmem_cache_free(struct kmem_cache *cache, void *obj) {
  if (!obj) return;
  kfree(obj);
  std::lock_guard<std::recursive_mutex> hold(big_lock());
  cache->live--;
}

// --- RCU -------------------------------------------------------------------------------------------
void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *)) {
  head->func = func;
  std::lock_guard<std::mutex> hold(kstub::g_rcu_lock);
  kstub::g_rcu.push_back(head);
}

// Callbacks run off the lock (they free, and take other locks). A barrier returns once every
// callback queued before it has run: its own batches, and those another barrier took earlier
// and still runs.
void rcu_barrier() {
  using namespace kstub;
  std::unique_lock<std::mutex> hold(g_rcu_lock);
  const uint64_t before = g_rcu_taken;
  while (!g_rcu.empty()) {
    std::vector<rcu_head *> run;
    run.swap(g_rcu);
    const uint64_t batch = ++g_rcu_taken;
    g_rcu_running.insert(batch);
    hold.unlock();
    const bool nested = t_in_rcu_callback;
    t_in_rcu_callback = true;
    for (rcu_head *h : run) h->func(h);
    t_in_rcu_callback = nested;
    hold.lock();
    g_rcu_running.erase(batch);
    g_rcu_done.notify_all();
  }
  // A barrier inside a callback would wait for its own batch.
  if (t_in_rcu_callback) return;
  // Waits under the RCU lock only (and whatever its caller holds); each earlier batch's barrier
  // ends it when that batch's callbacks have returned.
  g_rcu_done.wait(hold, [before] { return g_rcu_running.empty() || *g_rcu_running.begin() > before; });
}

void synchronize_rcu() { rcu_barrier(); }

// --- seq_file ---------------------------------------------------------------------------------------
int seq_printf(struct seq_file *m, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(m->buf + m->count, sizeof m->buf - m->count, fmt, ap);
  va_end(ap);
  if (n > 0) m->count = std::min(sizeof m->buf - 1, m->count + static_cast<size_t>(n));
  return 0;
}

int seq_puts(struct seq_file *m, const char *s) { return seq_printf(m, "%s", s); }
