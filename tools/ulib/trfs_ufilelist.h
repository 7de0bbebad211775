// The user-space core's own per-folder file lists: the files of the root and of the six
// default folders in name order (the root and "/myfolder" also in time order), from a fixed
// pool of nodes, with the files removed since they were listed kept apart until fetched.
//
// Every path here carries its drive: "D:/normal/20240523_100001_01_F_N.mp4", "D:/notes.txt"
// (C or D, either case; stored upper-case). The drive names the current volume of the
// file-access calls. Results are 0 or -1 unless said.
#pragma once

#include "trfs_uapi.h"

namespace TRFS_NS::uapi {

inline constexpr u32 FILELIST_POOL = 8192;
inline constexpr u32 FILELIST_PATH = 128;  // a path of at most 127 characters
inline constexpr u32 FILELIST_LIST_COUNT = 7;

// One path of a listing: the text, where its folder part starts and where its name starts.
struct filelist_path {
  char path[FILELIST_PATH];
  u32 folder;
  u32 name;
};
// A listing request: at most max paths into paths; count and more (matches remain) come back.
struct filelist_request {
  u32 max;
  u32 count;
  u32 more;
  filelist_path *paths;
};

int trfs_filelist_init();
int trfs_filelist_insert(const char *path);
int trfs_filelist_delete(const char *path);
// 1 when exactly one listed path matches, else 0.
int trfs_filelist_exist(const char *path);
// Paths matching the pattern ("D:/normal/*_F_N.mp4": "*" any run, "?" any one character,
// "/" and "\" alike) in name order, or in time order over the lists that keep it.
int trfs_filelist_get(const char *pattern, filelist_request *req, int restart);
int trfs_filelist_get_by_time(const char *pattern, filelist_request *req, int restart);
int trfs_filelist_scan(char drive);
// Removes the oldest matching files outside the root until at least the 64-bit count of
// bytes (high, low halves) is free. 0 when enough was freed.
int trfs_filelist_purge(const char *pattern, int reserved, u32 bytes_low, u32 bytes_high);
// Fetches up to max paths of files removed since they were listed, oldest first.
int trfs_filelist_get_auto_removed(char drive, filelist_request *req);

// Test view: nodes in list k (name ring), on the free ring and on the removed ring.
u32 filelist_count(u32 list);
u32 filelist_free_nodes();
u32 filelist_removed_nodes();

}  // namespace TRFS_NS::uapi
