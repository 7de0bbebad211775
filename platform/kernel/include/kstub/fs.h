// The VFS records the file-system code reads. First layer: the super-block members of the
// volume handle and the size of a block device's inode; the VFS operation tables follow with
// the glue.
#pragma once

#include "kstub/types.h"

struct block_device;

struct super_block;

struct inode {
  loff_t i_size = 0;
  struct super_block *i_sb = nullptr;
};

// An open file: its inode and the file system's private data.
struct file {
  struct inode *f_inode = nullptr;
  void *private_data = nullptr;
};

static inline loff_t i_size_read(const struct inode *inode) { return inode->i_size; }

struct super_block {
  unsigned long s_blocksize = 0;
  unsigned char s_blocksize_bits = 0;
  struct block_device *s_bdev = nullptr;
  void *s_fs_info = nullptr;  // the file system's per-volume record
};

// Sets the block size of the super block and its device. The size, or 0 when the device
// refuses it.
int sb_set_blocksize(struct super_block *sb, int size);
// sb_set_blocksize with at least the device's logical block size.
int sb_min_blocksize(struct super_block *sb, int size);
