// The module's locked entry points and its export table. Every wrapper checks its pointer
// arguments before it touches the core mutex, waits for the mutex killably, and answers the
// core routine's code unchanged.
#include "trfs2_core.h"

namespace TRFS_NS {

// Folders are fixed by the format.
int trfs2_core_create_dir(struct super_block *, const char *, void *) { return TRFS_E_NOT_SUPPORTED; }
// The wrapper's own test still comes first: an empty path answers TRFS_E_INVAL, while "/normal"
// gets as far as this routine and answers TRFS_E_NOT_SUPPORTED.
int trfs2_core_remove_dir(struct super_block *, const char *) { return TRFS_E_NOT_SUPPORTED; }

// ==== locked wrappers =============================================================================

namespace {

// An empty string counts as missing, for file names, folder names and paths alike. The null test
// must stay on the left, as it keeps s[0] from being read through a null pointer.
bool no_name(const char *s) { return s == nullptr || s[0] == '\0'; }

// Runs a core routine under the core mutex; 7 with the wrapper's message when the wait is
// interrupted.
template <typename Routine>
int locked(const char *wrapper, Routine routine) {
  // A nonzero answer means the mutex was not taken, so this path must return without unlocking it.
  // The core routine has not run, and the caller's output arguments keep their old values.
  if (os_mutex_lock_killable(&fs_mutex) != 0) {
    // The text names the exported function, which TRFS_LOCKED passes in as a string, so that one
    // shared helper still tells which call was interrupted.
    trfs_msg(TRFS_SRC_API, TRFS_MSG_ERR, "%s : mutex_lock_killable() failed.\n", wrapper);
    return TRFS_E_INTR;
  }
  // The mutex is held for the whole core routine. A core routine must therefore call other
  // trfs2_core_ routines directly: going through an exported wrapper would make it wait for the
  // mutex its own thread holds.
  const int rc = routine();
  // The routine is a lambda, so an early return inside the core call comes back here and the mutex
  // is released on success and on error alike.
  os_mutex_unlock(&fs_mutex);
  return rc;
}

}  // namespace

// One wrapper: its exported name, its parameters, the refusal test, the core call.
#define TRFS_LOCKED(name, params, refuse, call)                            \
  extern "C" int name params {                                             \
    if (refuse) return TRFS_E_INVAL;                                       \
    return locked(TRFS_STR(name), [&] { return call; });                   \
  }

// The parameter list is in parentheses so that its commas stay within one macro argument; a
// refusal test must likewise have no bare comma. The refusal test runs before locked(), so a
// refused call never waits. The lambda captures the parameters by reference, which holds because
// locked() runs it before the wrapper returns. Arguments that the test does not name, and all of
// them where it is the word false, reach the core routine as given.
TRFS_LOCKED(trfs2_mount_2_vol, (struct super_block *sb, int slot), sb == nullptr,
            trfs2_core_mount_2_vol(sb, slot))
#if !defined(TRFS_USERSPACE)
TRFS_LOCKED(trfs2_umount_vol, (struct super_block *sb), sb == nullptr, trfs2_core_umount_vol(sb))
#endif
TRFS_LOCKED(trfs2_sync_vol, (struct super_block *sb), sb == nullptr, trfs2_core_sync_vol(sb))
TRFS_LOCKED(trfs2_get_vol_info, (struct super_block *sb, u8 *info), sb == nullptr || info == nullptr,
            trfs2_core_get_vol_info(sb, info))
TRFS_LOCKED(trfs2_get_seg_info, (struct super_block *sb, const char *folder, u8 *info),
            no_name(folder) || info == nullptr, trfs2_core_get_seg_info(sb, folder, info))
TRFS_LOCKED(trfs2_get_seg_range, (struct super_block *sb, const char *folder, u32 *range),
            no_name(folder) || range == nullptr, trfs2_core_get_seg_range(sb, folder, range))
TRFS_LOCKED(trfs2_get_file_info, (struct super_block *sb, const char *folder, u32 *sizes),
            no_name(folder) || sizes == nullptr, trfs2_core_get_file_info(sb, folder, sizes))
TRFS_LOCKED(trfs2_get_file_status, (struct inode *dir, const char *name, s32 *status),
            no_name(name) || status == nullptr, trfs2_core_get_file_status(dir, name, status))
TRFS_LOCKED(trfs2_set_cam_status, (struct super_block *sb, const u32 *flags), flags == nullptr,
            trfs2_core_set_cam_status(sb, flags))
TRFS_LOCKED(trfs2_get_lock_info, (struct super_block *sb, const char *folder, void *info),
            no_name(folder) || info == nullptr, trfs2_core_get_lock_info(sb, folder, info))
TRFS_LOCKED(trfs2_set_dir_lock, (struct super_block *sb, const char *folder, u32 lock), no_name(folder),
            trfs2_core_set_dir_lock(sb, folder, lock))
TRFS_LOCKED(trfs2_request_urgent_close, (struct super_block *sb, int cut), false,
            trfs2_core_request_urgent_close(sb, cut))
TRFS_LOCKED(trfs2_get_del_file_list, (struct inode *dir, void *record), record == nullptr,
            trfs2_core_get_del_file_list(dir, record))
TRFS_LOCKED(trfs2_get_last_rec_file_info, (struct super_block *sb, char *path), path == nullptr,
            trfs2_core_get_last_rec_file_info(sb, path))
TRFS_LOCKED(trfs2_lookup_file, (struct inode *dir, const char *name, trfs_fid *fid),
            no_name(name) || fid == nullptr, trfs2_core_lookup_file(dir, name, fid))
TRFS_LOCKED(trfs2_create_file, (struct inode *dir, const char *name, int flags, trfs_fid *fid),
            no_name(name) || fid == nullptr, trfs2_core_create_file(dir, name, flags, fid))
TRFS_LOCKED(trfs2_remove_file, (struct inode *dir, const char *name), no_name(name),
            trfs2_core_remove_file(dir, name))
TRFS_LOCKED(trfs2_open_file, (struct inode *inode, struct file *f, int mode), false,
            trfs2_core_open_file(inode, f, mode))
TRFS_LOCKED(trfs2_close_file, (struct file *f, s32 *status), false, trfs2_core_close_file(f, status))
TRFS_LOCKED(trfs2_settle_file, (struct file *f), false, trfs2_core_settle_file(f))
TRFS_LOCKED(trfs2_truncate_file, (struct inode *inode, u32 size), false, trfs2_core_truncate_file(inode, size))
TRFS_LOCKED(trfs2_expand_file, (struct inode *inode, u32 size), false, trfs2_core_expand_file(inode, size))
TRFS_LOCKED(trfs2_move_file,
            (struct inode *src_dir, const char *src, struct inode *dst_dir, const char *dst, trfs_fid *fid),
            no_name(src) || no_name(dst) || fid == nullptr,
            trfs2_core_move_file(src_dir, src, dst_dir, dst, fid))
TRFS_LOCKED(trfs2_copy_file,
            (struct inode *src_dir, const char *src, struct inode *dst_dir, const char *dst, trfs_fid *fid),
            no_name(src) || no_name(dst) || fid == nullptr,
            trfs2_core_copy_file(src_dir, src, dst_dir, dst, fid))
TRFS_LOCKED(trfs2_set_attr, (struct inode *inode, u8 attr), false, trfs2_core_set_attr(inode, attr))
TRFS_LOCKED(trfs2_read_stat, (struct inode *inode, trfs_stat *stat), stat == nullptr,
            trfs2_core_read_stat(inode, stat))
TRFS_LOCKED(trfs2_write_stat, (struct inode *inode, const trfs_stat *stat), stat == nullptr,
            trfs2_core_write_stat(inode, stat))
// The granted count is written whatever happens: a null one would be written through.
TRFS_LOCKED(trfs2_alloc_clusters, (struct file *f, int first_of_event, u32 len, u32 *granted),
            granted == nullptr, trfs2_core_alloc_clusters(f, first_of_event, len, granted))
TRFS_LOCKED(trfs2_commit_alloc_clusters, (struct file *f, u32 granted, u32 written), false,
            trfs2_core_commit_alloc_clusters(f, granted, written))
TRFS_LOCKED(trfs2_undo_alloc_clusters, (struct inode *inode, u32 size), false,
            trfs2_core_undo_alloc_clusters(inode, size))
TRFS_LOCKED(trfs2_map_cluster, (struct inode *inode, u32 index, u32 *clu), clu == nullptr,
            trfs2_core_map_cluster(inode, index, clu))
TRFS_LOCKED(trfs2_create_dir, (struct super_block *sb, const char *path, void *out),
            no_name(path) || out == nullptr, trfs2_core_create_dir(sb, path, out))
TRFS_LOCKED(trfs2_remove_dir, (struct super_block *sb, const char *path), no_name(path),
            trfs2_core_remove_dir(sb, path))
TRFS_LOCKED(trfs2_open_dir, (struct inode *dir, struct file *f), false, trfs2_core_open_dir(dir, f))
TRFS_LOCKED(trfs2_close_dir, (struct file *f), false, trfs2_core_close_dir(f))
TRFS_LOCKED(trfs2_read_dir, (struct file *f, trfs_stat *stat), stat == nullptr, trfs2_core_read_dir(f, stat))
TRFS_LOCKED(trfs2_dump, (const void *data, int len), data == nullptr, trfs2_core_dump(data, len))

// ==== export table ================================================================================

EXPORT_SYMBOL(trfs2_mount_2_vol);
#if !defined(TRFS_USERSPACE)
// The condition must match the one around the wrapper above: with TRFS_USERSPACE defined, this
// file neither defines nor exports the function.
EXPORT_SYMBOL(trfs2_umount_vol);
#endif
// A new wrapper needs its own line here, since defining it does not make it visible to other
// modules. The export test expects 73 names for the whole module and no duplicates, so its count
// changes along with this table.
EXPORT_SYMBOL(trfs2_sync_vol);
EXPORT_SYMBOL(trfs2_get_vol_info);
EXPORT_SYMBOL(trfs2_get_seg_info);
EXPORT_SYMBOL(trfs2_get_seg_range);
EXPORT_SYMBOL(trfs2_get_file_info);
EXPORT_SYMBOL(trfs2_get_file_status);
EXPORT_SYMBOL(trfs2_set_cam_status);
EXPORT_SYMBOL(trfs2_get_lock_info);
EXPORT_SYMBOL(trfs2_set_dir_lock);
// Takes the same mutex as the other wrappers, so an urgent request starts only after the call in
// progress has finished.
EXPORT_SYMBOL(trfs2_request_urgent_close);
EXPORT_SYMBOL(trfs2_get_del_file_list);
EXPORT_SYMBOL(trfs2_get_last_rec_file_info);
EXPORT_SYMBOL(trfs2_lookup_file);
EXPORT_SYMBOL(trfs2_create_file);
EXPORT_SYMBOL(trfs2_remove_file);
EXPORT_SYMBOL(trfs2_open_file);
EXPORT_SYMBOL(trfs2_close_file);
EXPORT_SYMBOL(trfs2_settle_file);
EXPORT_SYMBOL(trfs2_truncate_file);
EXPORT_SYMBOL(trfs2_expand_file);
// Both names and fid are tested before the wait, so a move from "A" to an empty name answers
// TRFS_E_INVAL even while another caller holds the mutex. The two folder inodes are not tested
// here.
EXPORT_SYMBOL(trfs2_move_file);
EXPORT_SYMBOL(trfs2_copy_file);
EXPORT_SYMBOL(trfs2_set_attr);
EXPORT_SYMBOL(trfs2_read_stat);
EXPORT_SYMBOL(trfs2_write_stat);
// After TRFS_E_INTR the granted count is still the caller's own earlier value, not zero: a count
// of 5 stays 5. Callers must look at the return code before they use it.
EXPORT_SYMBOL(trfs2_alloc_clusters);
EXPORT_SYMBOL(trfs2_commit_alloc_clusters);
EXPORT_SYMBOL(trfs2_undo_alloc_clusters);
EXPORT_SYMBOL(trfs2_map_cluster);
// Exported although folders cannot be created: callers get TRFS_E_NOT_SUPPORTED once path and out
// have passed the wrapper's test.
EXPORT_SYMBOL(trfs2_create_dir);
EXPORT_SYMBOL(trfs2_remove_dir);
EXPORT_SYMBOL(trfs2_open_dir);
EXPORT_SYMBOL(trfs2_close_dir);
EXPORT_SYMBOL(trfs2_read_dir);
// TRFS_OK does not show that anything was written: the core routine drops errlog_dump's outcome,
// which has no return value, and a length of zero or less is ignored there. The mutex matters
// because the dump keeps its file position in one static state.
EXPORT_SYMBOL(trfs2_dump);
// The six trfs2_filelist_ names have no TRFS_LOCKED line. Calls to them do not pass through
// locked(), so neither the argument tests nor the mutex wait of this file applies to them.
EXPORT_SYMBOL(trfs2_filelist_init);
EXPORT_SYMBOL(trfs2_filelist_shutdown);
EXPORT_SYMBOL(trfs2_filelist_scan);
EXPORT_SYMBOL(trfs2_filelist_insert);
EXPORT_SYMBOL(trfs2_filelist_delete);
EXPORT_SYMBOL(trfs2_filelist_get_size);

}  // namespace TRFS_NS
