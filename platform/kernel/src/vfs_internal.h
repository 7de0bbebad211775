// What the stand-in's VFS sources share and tests do not see.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kstub/vfs_ops.h"
#include "reuse_internal.h"

namespace kstub {

std::recursive_mutex &vfs_lock();
// The cached child of that name with a reference (hashed, compared through the parent's
// dentry operations), or NULL.
dentry *d_lookup_cached(dentry *parent, const char *name, u32 len);
dentry *d_alloc_child(dentry *parent, const char *name, u32 len);
// The child of that name, from the cache (revalidated) or the file system's lookup; with a
// reference, maybe negative; or ERR_PTR. The caller holds the parent's inode lock.
dentry *lookup_child(dentry *parent, const char *name, u32 len, unsigned flags);
file_system_type *find_filesystem(const std::string &name);
void sb_get_active(super_block *sb);
int sb_put_active(super_block *sb);
std::vector<inode *> sb_inodes(super_block *sb);
// A quiescent state: queued RCU callbacks run.
void rcu_quiesce();
// Held by a write-back pass and by an unmount.
std::mutex &writeback_lock();
// The dirty pages of [start, end] in index order, each locked, held and marked clean (the
// caller writes them, then unlocks and releases them).
std::vector<page *> take_dirty_pages(address_space *mapping, loff_t start, loff_t end);
// A page's PAGE_SIZE bytes, zeroed (NULL when allocation is failing), and their release.
char *page_data_alloc();
void page_data_free(char *data);

}  // namespace kstub
