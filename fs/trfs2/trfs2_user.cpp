// The tools' locked calls around the core: start, stop, mount and unmount of a drive's
// partition. Built only into the user-space form of the core.
#if defined(TRFS_USERSPACE)

#include <pthread.h>

#include "trfs2_core.h"
#include "trfs2_user.h"

namespace TRFS_NS {
namespace {

pthread_mutex_t api_mutex = PTHREAD_MUTEX_INITIALIZER;

// Which drive and partition each mount slot holds.
struct user_mount {
  u8 used;
  int drive;
  int partition;
  struct super_block *sb;
};
user_mount mounts[TRFS_MAX_MOUNT];
int current_slot = -1;

user_mount *find(int drive, int partition) {
  for (auto &m : mounts)
    if (m.used && m.drive == drive && m.partition == partition) return &m;
  return nullptr;
}

int mount_locked(int drive, int partition) {
  if (find(drive, partition) != nullptr) return TRFS_E_MOUNTED;
  struct super_block *sb = oal_get_volume(drive, partition);
  if (sb == nullptr) return TRFS_E_IO;
  int slot = -1;
  (void)sb_min_blocksize(sb, 512);
  int rc = trfs2_core_mount_1_vol(sb, &slot);
  if (rc == TRFS_OK) {
    // The second step reads the system files in 4096-byte blocks, as the kernel mount does.
    if (sb_set_blocksize(sb, 4096) != 4096) rc = TRFS_E_IO;
    if (rc == TRFS_OK) rc = trfs2_core_mount_2_vol(sb, slot);
  }
  if (rc != TRFS_OK) {
    oal_put_volume(sb);
    return rc;
  }
  mounts[slot] = {1, drive, partition, sb};
  return TRFS_OK;
}

}  // namespace

int user_api_lock(const char *caller) {
  if (pthread_mutex_lock(&api_mutex) != 0) {
    trfs_msg(TRFS_SRC_API, TRFS_MSG_ERR, "%s : pthread_mutex_lock() failed.\n", caller);
    return TRFS_E_INTR;
  }
  return TRFS_OK;
}

void user_api_unlock() { pthread_mutex_unlock(&api_mutex); }

struct super_block *user_volume(int drive, int partition) {
  user_mount *m = find(drive, partition);
  return m ? m->sb : nullptr;
}

int user_current_slot() { return current_slot; }
void user_set_current_slot(int slot) { current_slot = slot; }

int user_slot_of(int drive, int partition) {
  user_mount *m = find(drive, partition);
  return m ? static_cast<int>(m - mounts) : -1;
}

bool user_slot_info(int slot, int *drive, int *partition, struct super_block **sb) {
  if (slot < 0 || slot >= static_cast<int>(TRFS_MAX_MOUNT) || !mounts[slot].used) return false;
  if (drive) *drive = mounts[slot].drive;
  if (partition) *partition = mounts[slot].partition;
  if (sb) *sb = mounts[slot].sb;
  return true;
}

}  // namespace TRFS_NS

using namespace TRFS_NS;

extern "C" int trfs2_init(void) {
  if (pthread_mutex_init(&api_mutex, nullptr) != 0) {
    trfs_msg(TRFS_SRC_CORE, TRFS_MSG_ERR, "%s : pthread_mutex_init() failed.\n", TRFS_STR(trfs2_init));
    return TRFS_E_INTR;
  }
  for (auto &m : mounts) m = {};
  current_slot = -1;
  // The core's start without its banner: a tool's output is its own (volsize prints one line).
  os_mutex_init(&fs_mutex);
  const int rc = oal_init();
  if (rc != 0) return rc;
  fs_init();
  return TRFS_OK;
}

extern "C" int trfs2_shutdown(int mode) {
  fs_shutdown(mode);
  errlog_close();
  (void)oal_shutdown();
  for (auto &m : mounts) {
    if (m.used) oal_put_volume(m.sb);
    m = {};
  }
  current_slot = -1;
  pthread_mutex_destroy(&api_mutex);
  return TRFS_OK;
}

extern "C" int trfs2_mount_vol(int drive, int partition) {
  if (partition < 0 || partition > 3) return TRFS_E_INVAL;
  if (user_api_lock(TRFS_STR(trfs2_mount_vol)) != TRFS_OK) return TRFS_E_INTR;
  const int rc = mount_locked(drive, partition);
  user_api_unlock();
  return rc;
}

extern "C" int trfs2_umount_vol(int drive, int partition) {
  if (partition < 0 || partition > 3) return TRFS_E_INVAL;
  if (user_api_lock(TRFS_STR(trfs2_umount_vol)) != TRFS_OK) return TRFS_E_INTR;
  int rc = TRFS_E_NOT_MOUNTED;
  if (user_mount *m = find(drive, partition); m != nullptr) {
    if (current_slot == static_cast<int>(m - mounts)) current_slot = -1;
    rc = trfs2_core_umount_vol(m->sb);
    oal_put_volume(m->sb);
    *m = {};
  }
  user_api_unlock();
  return rc;
}

#endif  // TRFS_USERSPACE
