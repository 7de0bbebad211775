// Records the core and the VFS glue exchange besides the stat record (trfs2_file.h): the lock
// record of a recording folder, and the record of the deleted-file query.
#pragma once

#include "trfs2_file.h"
#include "trfs2_os.h"

namespace TRFS_NS {

inline constexpr u32 LOCK_REC_FILES = 5;
struct trfs_lock_rec {
  u32 dir_locked;
  u32 count;
  char name[LOCK_REC_FILES][60];
  u8 cam[LOCK_REC_FILES];
  u16 ctime[LOCK_REC_FILES];
  u16 cdate[LOCK_REC_FILES];
  u16 wtime[LOCK_REC_FILES];
  u16 wdate[LOCK_REC_FILES];
};

// One answer of the deleted-file query: a name the core removed, and whether more follow.
struct trfs_del_rec {
  u32 has;
  u8 more;
  char *name;  // the caller's buffer of 64 bytes
};

}  // namespace TRFS_NS
