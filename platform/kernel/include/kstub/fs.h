// The VFS records the file-system code reads and fills, in their Linux 4.9 forms. First
// layer: the super-block members of the volume handle and the size of a block device's inode.
// Second layer (kstub/vfs_ops.h and src/vfs*.cpp): the operation tables, the inode cache, the
// dentry cache, the page cache and mounting. Members keep the kernel's names; every record
// stays standard-layout (plain members, no owners), so file systems may embed the inode.
#pragma once

#include <ctime>

#include "kstub/mutex.h"
#include "kstub/types.h"

struct block_device;
struct super_block;
struct dentry;
struct page;
struct inode_operations;
struct file_operations;
struct address_space_operations;
struct super_operations;
struct dentry_operations;
struct file_system_type;

typedef unsigned short umode_t;
typedef unsigned long pgoff_t;

namespace kstub {
struct PageMap;     // the pages of one address space
struct DentryKids;  // the children of one dentry
}  // namespace kstub

struct address_space {
  struct inode *host = nullptr;
  const struct address_space_operations *a_ops = nullptr;
  unsigned long nrpages = 0;
  kstub::PageMap *pages = nullptr;  // made on first use
  // When its oldest dirty page was dirtied (jiffies), for the periodic write-back.
  bool dirty_timed = false;
  unsigned long dirtied_when = 0;
};

struct inode {
  loff_t i_size = 0;
  struct super_block *i_sb = nullptr;
  // --- second layer ---
  umode_t i_mode = 0;
  uid_t i_uid = 0;
  gid_t i_gid = 0;
  unsigned int i_nlink = 0;
  unsigned long i_ino = 0;
  u64 i_version = 0;
  u32 i_generation = 0;
  u64 i_blocks = 0;  // 512-byte units
  unsigned char i_blkbits = 12;
  unsigned long i_state = 0;  // I_NEW, I_FREEING, I_CLEAR
  unsigned int i_flags = 0;
  struct timespec i_atime = {};
  struct timespec i_mtime = {};
  struct timespec i_ctime = {};
  const struct inode_operations *i_op = nullptr;
  const struct file_operations *i_fop = nullptr;
  struct address_space *i_mapping = nullptr;
  struct address_space i_data;
  int i_count = 0;               // references; guarded by the stand-in's inode lock
  struct mutex i_rwsem;          // inode_lock()
  bool i_hashed = false;         // in the inode hash by number
  struct dentry *i_alias = nullptr;  // its (one) dentry
  void *i_private = nullptr;
};

// An open file: its inode and the file system's private data.
struct file {
  struct inode *f_inode = nullptr;
  void *private_data = nullptr;
  // --- second layer ---
  struct dentry *f_dentry = nullptr;  // f_path.dentry
  const struct file_operations *f_op = nullptr;
  struct address_space *f_mapping = nullptr;
  unsigned int f_flags = 0;  // O_* of open
  unsigned int f_mode = 0;   // FMODE_READ, FMODE_WRITE
  loff_t f_pos = 0;
};

static inline loff_t i_size_read(const struct inode *inode) { return inode->i_size; }
static inline void i_size_write(struct inode *inode, loff_t size) { inode->i_size = size; }
static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }

struct super_block {
  unsigned long s_blocksize = 0;
  unsigned char s_blocksize_bits = 0;
  struct block_device *s_bdev = nullptr;
  void *s_fs_info = nullptr;  // the file system's per-volume record
  // --- second layer ---
  unsigned long s_flags = 0;  // MS_*
  unsigned long s_magic = 0;
  loff_t s_maxbytes = 0;
  const struct super_operations *s_op = nullptr;
  const struct dentry_operations *s_d_op = nullptr;
  struct dentry *s_root = nullptr;
  struct file_system_type *s_type = nullptr;
  dev_t s_dev = 0;
  char s_id[32] = {};
};

// Sets the block size of the super block and its device. The size, or 0 when the device
// refuses it.
int sb_set_blocksize(struct super_block *sb, int size);
// sb_set_blocksize with at least the device's logical block size.
int sb_min_blocksize(struct super_block *sb, int size);
