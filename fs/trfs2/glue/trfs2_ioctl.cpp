// The glue's ioctls: ten folder codes and the file-close code, with their records and error
// maps. Records are built whole in the kernel and copied out whole; a bad user pointer is
// -EFAULT and nothing is reported as done.
#include <cstring>

#include "trfs2_glue.h"

namespace TRFS_NS {
namespace glue {

namespace {
constexpr const char *SRC_SUPER = TRFS_SRC_GLUE_SUPER;
namespace io = trfs_ioctl;
constexpr u32 B = TRFS_IOCTL_BASE;

int map_query(int rc) { return rc == TRFS_E_INTR ? -EINTR : rc == TRFS_E_INVAL ? -EINVAL : -EIO; }

template <typename T>
int copy_in(T *rec, unsigned long arg) {
  if (!access_ok(VERIFY_READ, reinterpret_cast<void *>(arg), sizeof(T))) return -EFAULT;
  const unsigned long left = copy_from_user(rec, reinterpret_cast<void *>(arg), sizeof(T));
  if (left) {
    std::memset(reinterpret_cast<char *>(rec) + sizeof(T) - left, 0, left);
    return -EFAULT;
  }
  return 0;
}

template <typename T>
int copy_out(unsigned long arg, const T &rec) {
  return copy_to_user(reinterpret_cast<void *>(arg), &rec, sizeof(T)) ? -EFAULT : 0;
}

int fail(const char *fn, int err) {
  glue_err(SRC_SUPER, fn, "%s : err=%d\n", fn, err);
  return err;
}

int fail_named(const char *fn, const char *name, int err) {
  glue_err(SRC_SUPER, fn, "%s : name=%s err=%d\n", fn, name, err);
  return err;
}

u32 fat2unix(u16 time, u16 date, u8 hundredths) {
  struct timespec ts;
  time_fat2unix(&ts, time, date, hundredths);
  return static_cast<u32>(ts.tv_sec);
}

// The calls that change the volume's state (a folder's lock, the channels, the recordings'
// close) are the administrator's, as a file system guards its state-changing ioctls; the
// queries are anyone's.
bool admin_only(unsigned int cmd) {
  return cmd == io::SET_CAM_STATUS(B) || cmd == io::SET_DIR_LOCK(B) || cmd == io::REQUEST_URGENT_CLOSE(B);
}

// A volume mounted read-only keeps its state: a change that only lived in memory would tell
// its caller of a lock or a close the card never had.
bool read_only(const struct file *file) { return (file_inode(file)->i_sb->s_flags & MS_RDONLY) != 0; }

}  // namespace

long dir_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  if (admin_only(cmd) && read_only(file)) return -EROFS;
  if (admin_only(cmd) && !capable(CAP_SYS_ADMIN)) return -EPERM;
  struct inode *dir = file_inode(file);
  struct super_block *sb = dir->i_sb;
  trfs2_sb_info *sbi = SBI(sb);
  const char *folder = folder_name(file->f_dentry);
  int rc;
  if (cmd == io::GET_VOL_INFO(B)) {
    io::vol_info rec{};
    if ((rc = core.get_vol_info(sb, reinterpret_cast<u8 *>(&rec))) != 0)
      return fail(GLUE_FN("ioctl_get_vol_info"), map_query(rc));
    return copy_out(arg, rec);
  }
  if (cmd == io::GET_SEG_INFO(B)) {
    io::seg_info rec{};
    if ((rc = core.get_seg_info(sb, folder, reinterpret_cast<u8 *>(&rec))) != 0)
      return fail_named(GLUE_FN("ioctl_get_seg_info"), folder, map_query(rc));
    return copy_out(arg, rec);
  }
  if (cmd == io::GET_FILE_INFO(B)) {
    io::file_size_info rec{};
    if ((rc = core.get_file_info(sb, folder, rec.size_mib)) != 0)
      return fail_named(GLUE_FN("ioctl_get_file_info"), folder, map_query(rc));
    return copy_out(arg, rec);
  }
  if (cmd == io::GET_FILE_STATUS(B)) {
    const char *fn = GLUE_FN("ioctl_get_file_status");
    io::file_status_req rec{};
    if (copy_in(&rec, arg)) return -EFAULT;
    rec.name[sizeof rec.name - 1] = 0;
    if (lock_s(sbi, fn)) return -EINTR;
    s32 status = 0;
    rc = core.get_file_status(dir, rec.name, &status);
    mutex_unlock(&sbi->s_lock);
    if (rc != 0) {
      const int err = rc == 7 ? -EINTR : rc == 10 ? -EINVAL : rc == 5 ? -EPERM : rc == 12 ? -ENOENT : -EIO;
      return fail_named(fn, rec.name, err);
    }
    rec.status = status;
    return copy_out(arg, rec);
  }
  if (cmd == io::SET_CAM_STATUS(B)) {
    io::cam_status rec{};
    if (copy_in(&rec, arg)) return -EFAULT;
    if ((rc = core.set_cam_status(sb, reinterpret_cast<const u32 *>(&rec))) != 0)
      return fail(GLUE_FN("ioctl_set_cam_status"), map_query(rc));
    return 0;
  }
  if (cmd == io::GET_WRITE_TOTAL(B)) {
    const u32 mib = static_cast<u32>(vol_of(sb)->write_total >> 20);
    return copy_to_user(reinterpret_cast<void *>(arg), &mib, 4) ? -EFAULT : 0;
  }
  if (cmd == io::INFORM_TIME_LAPSE_MODE(B)) {
    s32 mode;
    return get_user_s32(&mode, reinterpret_cast<void *>(arg)) ? -EFAULT : 0;
  }
  if (cmd == io::GET_LCK_INFO(B)) {
    trfs_lock_rec core_rec{};
    if ((rc = core.get_lock_info(sb, folder, &core_rec)) != 0)
      return fail_named(GLUE_FN("ioctl_get_lock_info"), folder, map_query(rc));
    io::lock_info rec{};
    rec.DirLocked = core_rec.dir_locked;
    rec.count = core_rec.count;
    for (u32 i = 0; i < core_rec.count && i < LOCK_REC_FILES; i++) {
      std::strncpy(rec.name[i], core_rec.name[i], sizeof rec.name[i]);
      rec.name[i][sizeof rec.name[i] - 1] = 0;
      rec.ctime[i] = fat2unix(core_rec.ctime[i], core_rec.cdate[i], core_rec.cam[i]);
      rec.mtime[i] = fat2unix(core_rec.wtime[i], core_rec.wdate[i], 0);
    }
    return copy_out(arg, rec);
  }
  if (cmd == io::SET_DIR_LOCK(B)) {
    s32 lock;
    if (get_user_s32(&lock, reinterpret_cast<void *>(arg))) return -EFAULT;
    if ((rc = core.set_dir_lock(sb, folder, static_cast<u32>(lock))) != 0)
      return fail_named(GLUE_FN("ioctl_set_dir_lock"), folder, map_query(rc));
    return 0;
  }
  if (cmd == io::REQUEST_URGENT_CLOSE(B)) {
    const char *fn = GLUE_FN("ioctl_request_urgent_close");
    s32 ftrunc;
    if (get_user_s32(&ftrunc, reinterpret_cast<void *>(arg))) return -EFAULT;
    if (debug_enable) glue_info(" %s : ftrunc = %d\n", fn, ftrunc);
    if (lock_s(sbi, fn)) return -EINTR;
    // Buffered and queued recording data reach the card before the files are closed.
    (void)wl.buf_urgent_flush();
    rc = core.request_urgent_close(sb, ftrunc);
    if (rc == 0) {
      mark_stale_open_files(sb);
      if (debug_enable) glue_info(" %s : ftrunc = %d (OK)\n", fn, ftrunc);
    }
    mutex_unlock(&sbi->s_lock);
    if (rc != 0) return fail(fn, rc == TRFS_E_INTR ? -EINTR : -EIO);
    return 0;
  }
  return -ENOTTY;
}

long generic_ioctl(struct file *file, unsigned int cmd, unsigned long arg) {
  if (cmd != io::FIL_CLOSE(B)) return -ENOTTY;
  if (read_only(file)) return -EROFS;
  // A writer closes its own recording; closing one that another program writes is the
  // administrator's.
  if (!(file->f_mode & FMODE_WRITE) && !capable(CAP_SYS_ADMIN)) return -EPERM;
  if (!access_ok(VERIFY_WRITE, reinterpret_cast<void *>(arg), 4)) return -EFAULT;
  s32 status = 0;
  const int rc = file_release_from(file_inode(file), file, 1, &status);
  if (rc) return rc;
  return put_user_s32(status, reinterpret_cast<void *>(arg)) ? -EFAULT : 0;
}

}  // namespace glue
}  // namespace TRFS_NS
