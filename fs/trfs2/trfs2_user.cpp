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
}  // namespace TRFS_NS

using namespace TRFS_NS;

extern "C" int trfs_init(void) {
  if (pthread_mutex_init(&api_mutex, nullptr) != 0) {
    trfs_msg(TRFS_SRC_CORE, TRFS_MSG_ERR, "%s : pthread_mutex_init() failed.\n", "trfs_init");
    return TRFS_E_INTR;
  }
  for (auto &m : mounts) m = {};
  return trfs2_core_init();
}

extern "C" int trfs_shutdown(int mode) {
  (void)trfs2_core_shutdown(mode);
  for (auto &m : mounts) {
    if (m.used) oal_put_volume(m.sb);
    m = {};
  }
  pthread_mutex_destroy(&api_mutex);
  return TRFS_OK;
}

extern "C" int trfs_mount_vol(int drive, int partition) {
  if (partition < 0 || partition > 3) return TRFS_E_INVAL;
  if (pthread_mutex_lock(&api_mutex) != 0) return TRFS_E_INTR;
  const int rc = mount_locked(drive, partition);
  pthread_mutex_unlock(&api_mutex);
  return rc;
}

extern "C" int trfs_umount_vol(int drive, int partition) {
  if (partition < 0 || partition > 3) return TRFS_E_INVAL;
  if (pthread_mutex_lock(&api_mutex) != 0) return TRFS_E_INTR;
  int rc = TRFS_E_NOT_MOUNTED;
  if (user_mount *m = find(drive, partition); m != nullptr) {
    rc = trfs2_core_umount_vol(m->sb);
    oal_put_volume(m->sb);
    *m = {};
  }
  pthread_mutex_unlock(&api_mutex);
  return rc;
}

#endif  // TRFS_USERSPACE
