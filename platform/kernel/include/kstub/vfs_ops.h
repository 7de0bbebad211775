// Second layer of the VFS records: names, dentries, attributes, statfs, directory contexts,
// the operation tables in their Linux 4.9 call forms, file-system types and mounting, the
// inode and dentry caches, and the page cache with the address-space paths.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "kstub/fs.h"
#include "kstub/slab.h"

struct seq_file;
struct kstatfs;
struct writeback_control;
struct kiocb;
struct iov_iter;
struct vfsmount;
struct buffer_head;

// --- flags ------------------------------------------------------------------------------------
#define MS_RDONLY 1ul
#define MS_SYNCHRONOUS 16ul
#define MS_NODIRATIME 2048ul
#define MS_SILENT 32768ul
#define MS_MGC_VAL 0xC0ED0000ul
#define FS_REQUIRES_DEV 1
#define FMODE_READ 0x1u
#define FMODE_WRITE 0x2u
#define I_NEW 8ul
#define I_FREEING 32ul
#define I_CLEAR 64ul
#define S_SYNC 1u
#ifndef RENAME_NOREPLACE  // the C library's stdio.h may have them, with the same values
#define RENAME_NOREPLACE (1 << 0)
#define RENAME_EXCHANGE (1 << 1)
#endif
#define LOOKUP_RCU 0x40u
#define DCACHE_CANT_MOUNT 0x100u
#define MAX_LFS_FILESIZE 0x7fffffffffffffffLL
#define DT_UNKNOWN 0
#define DT_DIR 4
#define DT_REG 8

#define ATTR_MODE (1u << 0)
#define ATTR_UID (1u << 1)
#define ATTR_GID (1u << 2)
#define ATTR_SIZE (1u << 3)
#define ATTR_ATIME (1u << 4)
#define ATTR_MTIME (1u << 5)
#define ATTR_CTIME (1u << 6)
#define ATTR_ATIME_SET (1u << 7)
#define ATTR_MTIME_SET (1u << 8)
#define ATTR_FORCE (1u << 9)
#define ATTR_TIMES_SET (1u << 16)

// --- names and dentries -------------------------------------------------------------------------
struct qstr {
  u32 hash = 0;
  u32 len = 0;
  const unsigned char *name = nullptr;
};

struct dentry {
  unsigned int d_flags = 0;
  struct dentry *d_parent = nullptr;  // itself for the root
  struct qstr d_name;
  struct inode *d_inode = nullptr;    // nullptr: a negative dentry
  // The name's bytes. The kernel's dentries hold names of any length (each file system says
  // which it takes); FUSE passes at most 1024 bytes.
  unsigned char d_iname[1024] = {};
  const struct dentry_operations *d_op = nullptr;
  struct super_block *d_sb = nullptr;
  void *d_fsdata = nullptr;
  int d_count = 0;                    // references; guarded by the dentry cache lock
  bool d_hashed = false;              // findable by name in its parent
  kstub::DentryKids *d_kids = nullptr;
};

static inline struct inode *d_inode(const struct dentry *d) { return d->d_inode; }
static inline bool d_really_is_negative(const struct dentry *d) { return d->d_inode == nullptr; }

struct dentry_operations {
  int (*d_revalidate)(struct dentry *, unsigned int) = nullptr;
  int (*d_hash)(const struct dentry *, struct qstr *) = nullptr;
  int (*d_compare)(const struct dentry *, unsigned int, const char *, const struct qstr *) = nullptr;
};

// The salted name hash of the kernel (salt: the parent dentry).
static inline unsigned long init_name_hash(const void *salt) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(salt) * 0x9E3779B97F4A7C15ull >> 32);
}
static inline unsigned long partial_name_hash(unsigned long c, unsigned long prevhash) {
  return (prevhash + (c << 4) + (c >> 4)) * 11;
}
static inline unsigned int end_name_hash(unsigned long hash) { return static_cast<unsigned int>(hash); }
unsigned int full_name_hash(const void *salt, const char *name, unsigned int len);

// --- attributes, statfs, listing ----------------------------------------------------------------
struct iattr {
  unsigned int ia_valid = 0;
  umode_t ia_mode = 0;
  uid_t ia_uid = 0;
  gid_t ia_gid = 0;
  loff_t ia_size = 0;
  struct timespec ia_atime = {};
  struct timespec ia_mtime = {};
  struct timespec ia_ctime = {};
  struct file *ia_file = nullptr;
};

struct kstat {
  u64 ino = 0;
  dev_t dev = 0;
  umode_t mode = 0;
  unsigned int nlink = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  loff_t size = 0;
  struct timespec atime = {}, mtime = {}, ctime = {};
  unsigned long blksize = 0;
  unsigned long long blocks = 0;
};

struct kstatfs {
  long f_type = 0;
  long f_bsize = 0;
  u64 f_blocks = 0, f_bfree = 0, f_bavail = 0, f_files = 0, f_ffree = 0;
  struct {
    int val[2];
  } f_fsid = {{0, 0}};
  long f_namelen = 0;
  long f_frsize = 0;
  long f_flags = 0;
};

struct dir_context;
typedef int (*filldir_t)(struct dir_context *, const char *, int, loff_t, u64, unsigned);
struct dir_context {
  filldir_t actor = nullptr;
  loff_t pos = 0;
};
// true while the caller's buffer takes more entries.
static inline bool dir_emit(struct dir_context *ctx, const char *name, int len, u64 ino, unsigned type) {
  return ctx->actor(ctx, name, len, ctx->pos, ino, type) == 0;
}

#define IOCB_APPEND (1 << 1)
#define IOCB_DIRECT (1 << 2)
#define IOCB_DSYNC (1 << 4)
#define IOCB_SYNC (1 << 5)
struct kiocb {
  struct file *ki_filp = nullptr;
  loff_t ki_pos = 0;
  int ki_flags = 0;  // IOCB_*
};
// One user buffer (the stand-in's reads need no vectors).
struct iov_iter {
  char *ubuf = nullptr;
  size_t count = 0;
  bool write = false;  // data flows from the buffer to the file
};
static inline size_t iov_iter_count(const struct iov_iter *i) { return i->count; }

// --- operation tables ---------------------------------------------------------------------------
struct super_operations {
  struct inode *(*alloc_inode)(struct super_block *) = nullptr;
  void (*destroy_inode)(struct inode *) = nullptr;
  int (*write_inode)(struct inode *, struct writeback_control *) = nullptr;
  void (*evict_inode)(struct inode *) = nullptr;
  void (*put_super)(struct super_block *) = nullptr;
  int (*statfs)(struct dentry *, struct kstatfs *) = nullptr;
  int (*remount_fs)(struct super_block *, int *, char *) = nullptr;
  int (*show_options)(struct seq_file *, struct dentry *) = nullptr;
};

struct inode_operations {
  struct dentry *(*lookup)(struct inode *, struct dentry *, unsigned int) = nullptr;
  int (*create)(struct inode *, struct dentry *, umode_t, bool) = nullptr;
  int (*unlink)(struct inode *, struct dentry *) = nullptr;
  int (*mkdir)(struct inode *, struct dentry *, umode_t) = nullptr;
  int (*rmdir)(struct inode *, struct dentry *) = nullptr;
  int (*rename)(struct inode *, struct dentry *, struct inode *, struct dentry *, unsigned int) = nullptr;
  int (*setattr)(struct dentry *, struct iattr *) = nullptr;
  int (*getattr)(struct vfsmount *, struct dentry *, struct kstat *) = nullptr;
};

struct file_operations {
  loff_t (*llseek)(struct file *, loff_t, int) = nullptr;
  ssize_t (*read)(struct file *, char *, size_t, loff_t *) = nullptr;
  ssize_t (*write)(struct file *, const char *, size_t, loff_t *) = nullptr;
  ssize_t (*read_iter)(struct kiocb *, struct iov_iter *) = nullptr;
  int (*iterate)(struct file *, struct dir_context *) = nullptr;
  long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long) = nullptr;
  int (*mmap)(struct file *, void *) = nullptr;
  int (*open)(struct inode *, struct file *) = nullptr;
  int (*flush)(struct file *, void *owner) = nullptr;  // each close of a descriptor
  int (*release)(struct inode *, struct file *) = nullptr;
  int (*fsync)(struct file *, loff_t, loff_t, int) = nullptr;
  ssize_t (*splice_read)(struct file *, loff_t *, void *, size_t, unsigned int) = nullptr;
};

struct address_space_operations {
  int (*writepage)(struct page *, struct writeback_control *) = nullptr;
  int (*readpage)(struct file *, struct page *) = nullptr;
  int (*write_begin)(struct file *, struct address_space *, loff_t, unsigned, unsigned, struct page **,
                     void **) = nullptr;
  int (*write_end)(struct file *, struct address_space *, loff_t, unsigned, unsigned, struct page *,
                   void *) = nullptr;
  sector_t (*bmap)(struct address_space *, sector_t) = nullptr;
  // The stand-in's vector of one buffer has no direction: writes come with iter->write set.
  ssize_t (*direct_IO)(struct kiocb *, struct iov_iter *) = nullptr;
  // Writes the dirty pages of wbc's range (writeback then prefers it to writepage).
  int (*writepages)(struct address_space *, struct writeback_control *) = nullptr;
};

// --- file-system types and mounting ---------------------------------------------------------------
struct module;
#define THIS_MODULE (static_cast<struct module *>(nullptr))
struct file_system_type {
  const char *name = nullptr;
  int fs_flags = 0;
  struct dentry *(*mount)(struct file_system_type *, int, const char *, void *) = nullptr;
  void (*kill_sb)(struct super_block *) = nullptr;
  struct module *owner = nullptr;
};

// 0, or -EBUSY when a type of that name is registered.
int register_filesystem(struct file_system_type *fs);
// 0, or -EINVAL when not registered.
int unregister_filesystem(struct file_system_type *fs);
// Opens the block device named dev_name (a device the test registered, see kstub/vfs.h), makes
// a super block and calls fill_super; the root dentry or ERR_PTR(errno).
struct dentry *mount_bdev(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
                          int (*fill_super)(struct super_block *, void *, int));
// Evicts every inode of the volume, calls put_super and frees the super block.
void kill_block_super(struct super_block *sb);
int sync_filesystem(struct super_block *sb);

// --- error pointers -------------------------------------------------------------------------------
#define MAX_ERRNO 4095
static inline void *ERR_PTR(long error) { return reinterpret_cast<void *>(error); }
static inline long PTR_ERR(const void *ptr) { return reinterpret_cast<long>(ptr); }
static inline bool IS_ERR(const void *ptr) {
  return reinterpret_cast<unsigned long>(ptr) >= static_cast<unsigned long>(-MAX_ERRNO);
}
static inline bool IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR(ptr); }

// --- inodes ---------------------------------------------------------------------------------------
// A new inode of the volume (alloc_inode of the volume or a plain one), one reference, on the
// volume's inode list; NULL when out of memory.
struct inode *new_inode(struct super_block *sb);
void inode_init_once(struct inode *inode);
// Drops a reference; at the last one of an inode without links, or at unmount, the inode is
// evicted (evict_inode, else the page cache is dropped) and destroyed (destroy_inode).
void iput(struct inode *inode);
// A new reference, or NULL while the inode is being freed.
struct inode *igrab(struct inode *inode);
struct inode *ihold_ret(struct inode *inode);
static inline void ihold(struct inode *inode) { (void)ihold_ret(inode); }
// A number above max_reserved that no hashed inode of the volume uses.
unsigned long iunique(struct super_block *sb, unsigned long max_reserved);
void insert_inode_hash(struct inode *inode);
void remove_inode_hash(struct inode *inode);
struct inode *ilookup(struct super_block *sb, unsigned long ino);
void clear_inode(struct inode *inode);
void clear_nlink(struct inode *inode);
void drop_nlink(struct inode *inode);
void set_nlink(struct inode *inode, unsigned int nlink);
void inode_lock(struct inode *inode);
void inode_unlock(struct inode *inode);
void inode_inc_iversion(struct inode *inode);
void mark_inode_dirty(struct inode *inode);
int write_inode_now(struct inode *inode, int sync);
void inode_dio_wait(struct inode *inode);
struct timespec current_time(struct inode *inode);
void generic_fillattr(struct inode *inode, struct kstat *stat);
// Checks a change the caller may make: 0, -EPERM for ownership or mode bits a non-owner
// asks for (the stand-in's caller is root: only a size beyond s_maxbytes is refused, -EFBIG).
int setattr_prepare(struct dentry *dentry, struct iattr *attr);
void setattr_copy(struct inode *inode, const struct iattr *attr);
int is_bad_inode(struct inode *inode);

// --- dentries -------------------------------------------------------------------------------------
struct dentry *d_make_root(struct inode *root_inode);
// Binds a negative dentry to an inode (takes over the caller's reference).
void d_instantiate(struct dentry *dentry, struct inode *inode);
// lookup's result: the inode's existing dentry (moved here, the reference dropped) or NULL
// after binding dentry to the inode.
struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry);
// The inode's dentry with a reference, or NULL.
struct dentry *d_find_alias(struct inode *inode);
// Turns the dentry negative (the file is gone).
void d_delete(struct dentry *dentry);
void d_drop(struct dentry *dentry);
void d_move(struct dentry *dentry, struct dentry *target);
struct dentry *dget(struct dentry *dentry);
void dput(struct dentry *dentry);
void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op);
// The name looked up in base, with its dentry from the cache or a lookup of the file system;
// the caller holds base's inode lock. The dentry with a reference (maybe negative) or ERR_PTR.
struct dentry *lookup_one_len(const char *name, struct dentry *base, int len);
void dont_mount(struct dentry *dentry);
void fsnotify_link_count(struct inode *inode);

// --- generic file operations -----------------------------------------------------------------------
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
ssize_t generic_read_dir(struct file *file, char *buf, size_t count, loff_t *ppos);
ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter);
int generic_file_mmap(struct file *file, void *vma);
ssize_t generic_file_splice_read(struct file *file, loff_t *ppos, void *pipe, size_t len, unsigned int flags);
// Writes the dirty pages of the file (writepage), then its volume's buffers. 0 or the first error.
int generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync);

// --- page cache ------------------------------------------------------------------------------------
#define PAGE_SHIFT 12
#define PAGE_SIZE (1ul << PAGE_SHIFT)
enum page_flag_bits { PG_locked, PG_uptodate, PG_dirty, PG_error };
struct page {
  pgoff_t index = 0;
  struct address_space *mapping = nullptr;
  unsigned long flags = 0;  // changed atomically: the lock bit by lock_page and unlock_page
  int count = 0;            // references (the cache's own is not counted)
  // In its mapping's cache. A page cut off by a truncation while held leaves the cache and is
  // freed at its last put_page.
  bool cached = false;
  char *data = nullptr;  // PAGE_SIZE bytes
};
struct writeback_control {
  long nr_to_write = 0;
  int sync_mode = 0;  // WB_SYNC_ALL 1
  loff_t range_start = 0;
  loff_t range_end = MAX_LFS_FILESIZE;
};
#define WB_SYNC_ALL 1
static inline void *page_address(struct page *p) { return p->data; }
static inline void *kmap(struct page *p) { return p->data; }
static inline void kunmap(struct page *) {}
// A page's bytes are filled before it is marked up to date, and seen filled by whoever sees it so.
static inline int PageUptodate(const struct page *p) {
  return (__atomic_load_n(&p->flags, __ATOMIC_ACQUIRE) >> PG_uptodate) & 1;
}
static inline void SetPageUptodate(struct page *p) {
  __atomic_fetch_or(&p->flags, 1ul << PG_uptodate, __ATOMIC_RELEASE);
}
static inline void ClearPageUptodate(struct page *p) {
  __atomic_fetch_and(&p->flags, ~(1ul << PG_uptodate), __ATOMIC_RELAXED);
}
static inline int PageDirty(const struct page *p) {
  return (__atomic_load_n(&p->flags, __ATOMIC_RELAXED) >> PG_dirty) & 1;
}
static inline int PageLocked(const struct page *p) {
  return (__atomic_load_n(&p->flags, __ATOMIC_RELAXED) >> PG_locked) & 1;
}
static inline void SetPageError(struct page *p) { __atomic_fetch_or(&p->flags, 1ul << PG_error, __ATOMIC_RELAXED); }
int set_page_dirty(struct page *page);
// The page lock: held while a page is filled (readpage unlocks it), written to or written
// back, and taken by a truncation before the page leaves the cache. lock_page waits for it.
void lock_page(struct page *page);
void unlock_page(struct page *page);
// Drops a reference; a page no longer cached goes with its last one.
void put_page(struct page *page);
// The locked page with a reference, made (not up to date) when absent; NULL when out of memory.
struct page *grab_cache_page_write_begin(struct address_space *mapping, pgoff_t index, unsigned flags);
// The cached page with a reference, or NULL.
struct page *find_get_page(struct address_space *mapping, pgoff_t index);
// The write path: write_begin, the copy from the user buffer, write_end, page by page.
// Bytes written, or -EFAULT / the first error when nothing was written.
ssize_t generic_perform_write(struct file *file, const char *ubuf, size_t count, loff_t pos);
// The write of a file through the page cache, as Linux 4.9 has it: under the file's inode
// lock the checks and the write, then, with the lock given up, the sync. Bytes written (ki_pos
// moved past them) or the error.
ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
// Its parts, for a file system that serialises its writers and truncation itself. The checks:
// IOCB_APPEND moves ki_pos to i_size; a write from s_maxbytes on is refused (-EFBIG), one
// across it is cut there; the bytes that may be written. The write, without the inode lock
// and without the sync: IOCB_DIRECT asks direct_IO first and writes what it declined through
// the cache, then writes that range to the device and drops its pages; bytes written (ki_pos
// moved past them) or the error when nothing was written. The sync of the count bytes before
// ki_pos: IOCB_DSYNC and IOCB_SYNC call the file's fsync of them; count or fsync's error.
ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from);
ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
ssize_t generic_write_sync(struct kiocb *iocb, ssize_t count);
// Drops the clean, unreferenced pages of indexes [start, end].
unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end);
// Drops the pages of indexes [start, end], held ones too: a page a reader is filling is waited
// for (its lock), and its holders keep it after it has left the cache. A dirty page stays
// (-EBUSY); 0 when all went.
int invalidate_inode_pages2_range(struct address_space *mapping, pgoff_t start, pgoff_t end);
// Writes the dirty pages of [start, end] with writepage and waits. 0 or the first error.
int filemap_write_and_wait_range(struct address_space *mapping, loff_t start, loff_t end);
int filemap_write_and_wait(struct address_space *mapping);
// Drops the pages from lstart on (a partial page is zeroed past lstart). A page that a reader
// is filling or a write-back is writing is waited for (its lock); one still held afterwards
// leaves the cache and lives until its holder puts it.
void truncate_inode_pages(struct address_space *mapping, loff_t lstart);
void truncate_inode_pages_final(struct address_space *mapping);
void truncate_pagecache(struct inode *inode, loff_t newsize);
void truncate_setsize(struct inode *inode, loff_t newsize);
int generic_cont_expand_simple(struct inode *inode, loff_t size);
void invalidate_inode_buffers(struct inode *inode);
int sync_mapping_buffers(struct address_space *mapping);
void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode);

// --- kernel memory caches ---------------------------------------------------------------------------
#define SLAB_RECLAIM_ACCOUNT 0x20000ul
#define SLAB_MEM_SPREAD 0x100000ul
struct kmem_cache;
struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
                                     void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *cache);
void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags);
void kmem_cache_free(struct kmem_cache *cache, void *obj);

// --- RCU: the stand-in has no readers, so a grace period ends at rcu_barrier or at once -------------
struct rcu_head {
  struct rcu_head *next = nullptr;
  void (*func)(struct rcu_head *) = nullptr;
};
// Queues func; it runs at the next rcu_barrier (or synchronize_rcu).
void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *));
void rcu_barrier();
void synchronize_rcu();

// --- seq_file (show_options) -------------------------------------------------------------------------
struct seq_file {
  char buf[1024] = {};
  size_t count = 0;
};
int seq_printf(struct seq_file *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int seq_puts(struct seq_file *m, const char *s);

#define container_of(ptr, type, member) \
  (reinterpret_cast<type *>(reinterpret_cast<char *>(ptr) - offsetof(type, member)))
#define likely(x) (x)
#define unlikely(x) (x)
#define overflowuid 65534u
#define overflowgid 65534u
