// Records the core and the VFS glue exchange about one entry: the stat record, the lock
// record of a recording folder, and the record of the deleted-file query.
#pragma once

#include "trfs2_os.h"

namespace TRFS_NS {

struct trfs_stat {
  char name[768];      // long name in UTF-8, or the 8.3 name as text
  char short_name[13];
  u8 attr;
  u8 cam;              // byte 13 of the entry: camera index, + 100 for an odd creation second
  u16 ctime;
  u16 cdate;
  u16 adate;
  u16 wtime;
  u16 wdate;
  u32 size;
  u32 alloc_size;      // clusters of the chain x cluster size
};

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
