// The in-process VFS driver of the stand-in: system calls as a process makes them, turned
// into the operation calls of the file system in the order Linux 4.9 makes them. Tests use it
// to run scripted sequences against a mounted volume, and the FUSE host uses it to serve one.
// Paths are absolute: "/proc/..." reaches the procfs entries; a path under a mount point
// reaches that volume. Every call answers 0 or a count, or the negative errno.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "kstub/blkdev.h"
#include "kstub/vfs_ops.h"

namespace kstub {

// Makes store reachable as the block device dev_name (for mount_bdev) with the device number
// dev; the store must outlive every mount of it. 0, -EEXIST.
int register_block_device(const std::string &dev_name, BlockStore *store, dev_t dev);
void unregister_block_device(const std::string &dev_name);

struct DirEntry {
  std::string name;
  u64 ino;
  unsigned type;
  loff_t off;
};

int vfs_mount(const std::string &dev_name, const std::string &dir, const std::string &type,
              unsigned long flags, const char *options);
int vfs_umount(const std::string &dir);
int vfs_remount(const std::string &dir, unsigned long flags, const char *options);
// The /proc/mounts text of the mount: its show_options output.
std::string vfs_mount_options(const std::string &dir);
int vfs_statfs(const std::string &path, struct kstatfs *out);

int vfs_open(const std::string &path, int flags, umode_t mode = 0644);
int vfs_close(int fd);
ssize_t vfs_read(int fd, void *buf, size_t count);
ssize_t vfs_write(int fd, const void *buf, size_t count);
ssize_t vfs_pread(int fd, void *buf, size_t count, loff_t pos);
ssize_t vfs_pwrite(int fd, const void *buf, size_t count, loff_t pos);
loff_t vfs_lseek(int fd, loff_t off, int whence);
long vfs_ioctl(int fd, unsigned int cmd, unsigned long arg);
// Entries from the fd's position on, as getdents gives them with a buffer of max_entries.
int vfs_getdents(int fd, std::vector<DirEntry> *out, size_t max_entries = 1024);
int vfs_fsync(int fd);
// What a close(2) of one descriptor of the file asks of the file system: its flush, or its
// fsync where it has none.
int vfs_flush(int fd);
int vfs_stat(const std::string &path, struct kstat *out);
int vfs_fstat(int fd, struct kstat *out);
int vfs_unlink(const std::string &path);
int vfs_rename(const std::string &from, const std::string &to, unsigned int flags = 0);
int vfs_mkdir(const std::string &path, umode_t mode = 0755);
int vfs_rmdir(const std::string &path);
int vfs_truncate(const std::string &path, loff_t size);
int vfs_ftruncate(int fd, loff_t size);
int vfs_chmod(const std::string &path, umode_t mode);
int vfs_chown(const std::string &path, uid_t uid, gid_t gid);
int vfs_utimes(const std::string &path, time_t atime, time_t mtime);
// The file's open inode, for tests that look behind the VFS.
struct file *vfs_file(int fd);
// The dentry the path resolves to now (cached, without a lookup), or NULL.
struct dentry *vfs_cached_dentry(const std::string &path);

// Called by d_delete with the dentry that loses its inode, before it does (the FUSE host
// tells the running kernel about names the file system dropped by itself). One hook; NULL
// removes it. The hook runs under the caller's inode locks: it must not block on them.
void set_dentry_delete_hook(void (*hook)(struct dentry *));

// Test hook: called by inode_lock before the task waits for the lock, so that a test can pause
// a task there as a preemption would. One hook; NULL removes it.
void set_inode_lock_hook(void (*hook)(struct inode *));
// Test hook: called by lock_page before the task waits for a page another task holds locked.
// One hook; NULL removes it.
void set_page_lock_hook(void (*hook)(struct page *));
// Test hook: called by a write-back of the mapping once it has chosen its dirty pages and before
// it locks them, so that a test can let a write land there. One hook; NULL removes it.
void set_writeback_hook(void (*hook)(struct address_space *));

// --- registries, for tests that check nothing is left behind --------------------------------
size_t live_inodes();
size_t live_dentries();
size_t live_super_blocks();
size_t open_files();
// Closes every open descriptor (a test that stopped early); how many there were.
size_t close_all_files();
// Closes the descriptors of the volume's files (what keeps its unmount from going); how many.
size_t close_files_of(struct super_block *sb);
// Registered file-system types by name.
bool filesystem_registered(const std::string &name);

// Periodic write-back, as the kernel's flusher: every writeback interval the file data of
// mappings dirty for at least the expiry is written. Only data pages: metadata buffers stay
// the file system's to write in its journal's order. Times in centiseconds, as the kernel's
// vm.dirty_writeback_centisecs and vm.dirty_expire_centisecs (0 interval: no write-back).
extern std::atomic<unsigned> dirty_writeback_centisecs;
extern std::atomic<unsigned> dirty_expire_centisecs;
// One flusher pass at `now` (jiffies): mappings dirtied at or before now - expire are written.
// Returns how many mappings were written.
int writeback_expired(unsigned long now, unsigned long expire);
// Starts the flusher thread once (mounting does); it runs to the end of the process.
void start_flusher();
}  // namespace kstub
