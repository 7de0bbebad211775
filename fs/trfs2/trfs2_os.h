// The core's one seam to its platform: block device, clock, console, memory and locks. Only
// this header includes platform headers. The kernel form (trfs2_os_linux.cpp) works on the
// super block's block device through buffer heads; a user-space form for the tools offers the
// same calls on a file descriptor.
#pragma once

#if defined(TRFS_USERSPACE) && !defined(TRFS_USERSPACE_ON_KSTUB)
// The tools' build: the same records over POSIX calls (tools/ulib). The core's own test of
// the tools' locked calls keeps the kernel stand-in's records (TRFS_USERSPACE_ON_KSTUB), so
// that it runs on the crash-test device.
#include "trfs_os_user.h"
#else
#include "kstub/blkdev.h"
#include "kstub/buffer_head.h"
#include "kstub/fs.h"
#include "kstub/module.h"
#include "kstub/mutex.h"
#include "kstub/printk.h"
#include "kstub/slab.h"
#include "kstub/time.h"
#include "kstub/types.h"
#endif
#include "trfs2_api.h"

namespace TRFS_NS {

// A block buffer of the device: valid between the call that returned it and bd_release.
typedef struct buffer_head bd_buf;
inline u8 *bd_data(bd_buf *buf) { return reinterpret_cast<u8 *>(buf->b_data); }
inline void bd_release(bd_buf *buf) { brelse(buf); }

// --- block device -------------------------------------------------------------------------------
// Every call takes the volume's super block; blocks have the size the super block has in
// force. bd_get, bd_read, bd_drop, bd_write, bd_flush and bd_sync answer -1 at once while the
// device is closed or after an I/O failure; a failed get or read, and a flush that fails
// with -EIO, set the I/O-failed flag until the next bd_open.

// Prints the start line; 0.
int bd_init();
int bd_shutdown();
// Opens the volume's device (no-op when open): clears the failure flag and takes block size
// and count from the super block and its device. 0.
int bd_open(struct super_block *sb);
void bd_close(struct super_block *sb);
void bd_readahead(struct super_block *sb, u32 first, u32 count);
// A buffer for the block without reading it (the caller overwrites it whole). 0 or -1.
int bd_get(struct super_block *sb, u32 block, bd_buf **out);
// The block, read from the card unless cached. 0 or -1.
int bd_read(struct super_block *sb, u32 block, bd_buf **out);
// count blocks from first on into out, as bd_read would find each (a cached copy wins),
// without keeping them in the cache: a pass over a large region. 0 or -1.
int bd_read_blocks(struct super_block *sb, u32 first, u32 count, void *out);
// Marks a cached block stale so that the next read goes to the card; *out is the cached
// buffer (caller releases) or null. 0.
int bd_drop(struct super_block *sb, u32 block, bd_buf **out);
// Marks the buffer up to date and dirty; it reaches the card at the next bd_flush. 0.
int bd_write(struct super_block *sb, bd_buf *buf);
// Writes every dirty buffer of the volume and waits. 0 or -1.
int bd_flush(struct super_block *sb);
// Asks the device to empty its write cache. 0 (also without such a command) or -1.
int bd_sync(struct super_block *sb);
// Command 0: nothing. Command 2: the capacity class (int) into *out, printed. 0; -1 for
// another command, a null out, or a capacity outside the classes.
int bd_ioctl(struct super_block *sb, u32 cmd, void *out);
inline constexpr u32 BD_IOCTL_NOP = 0;
inline constexpr u32 BD_IOCTL_CAPA_INDEX = 2;

// --- clock ----------------------------------------------------------------------------------------
// Seconds of the wall clock in local time (the kernel clock moved by the time zone).
s64 os_local_seconds();
// Milliseconds of the wall clock, wrapping at 32 bits.
u32 tm_get_tick_count();
inline u32 tm_get_delta(u32 a, u32 b) { return b - a; }

// --- console ------------------------------------------------------------------------------------
// Prints text as it is (the caller adds tags and prefixes).
void os_console(const char *text);

// --- locks --------------------------------------------------------------------------------------
typedef struct mutex os_mutex;
inline void os_mutex_init(os_mutex *m) { mutex_init(m); }
inline void os_mutex_lock(os_mutex *m) { mutex_lock(m); }
inline void os_mutex_unlock(os_mutex *m) { mutex_unlock(m); }
// 0 with the lock held, nonzero when the wait was interrupted by a fatal signal.
inline int os_mutex_lock_killable(os_mutex *m) { return mutex_lock_killable(m); }

// --- memory ---------------------------------------------------------------------------------------
inline void *os_alloc(size_t bytes) { return kmalloc(bytes, GFP_KERNEL); }
inline void os_free(const void *p) { kfree(p); }
// Large tables (a check bitmap of 2 MiB): page by page, so that a fragmented heap cannot
// refuse them for lack of contiguous memory.
#if defined(TRFS_USERSPACE) && !defined(TRFS_USERSPACE_ON_KSTUB)
inline void *os_valloc(size_t bytes) { return kmalloc(bytes, GFP_KERNEL); }
inline void os_vfree(const void *p) { kfree(p); }
#else
inline void *os_valloc(size_t bytes) { return vmalloc(bytes); }
inline void os_vfree(const void *p) { vfree(p); }
#endif

}  // namespace TRFS_NS
