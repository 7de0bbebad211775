// The one table of what differs between the two builds of the core. The build defines
// TRFS_VARIANT as 1 (trfs, the card's first partition) or 2 (trfs2, the second partition);
// every difference is one TRFS_PICK(v1 value, v2 value) below, and the code uses the v2
// names, which this header turns into the v1 names in a v1 build.
#pragma once

#if !defined(TRFS_VARIANT) || (TRFS_VARIANT != 1 && TRFS_VARIANT != 2)
#error "build the core with TRFS_VARIANT=1 (trfs_core) or TRFS_VARIANT=2 (trfs2_core)"
#endif

#if TRFS_VARIANT == 2
#define TRFS_PICK(v1, v2) v2
#else
#define TRFS_PICK(v1, v2) v1
#endif

// Internal functions of the core live in a namespace per build, so both builds link into
// one program without clashing; exported names differ by themselves (below).
#define TRFS_NS TRFS_PICK(trfs_v1, trfs_v2)

// The text of a (possibly variant-mapped) name: TRFS_STR(trfs2_mount_1_vol) is
// "trfs_mount_1_vol" in a v1 build.
#define TRFS_STR_(x) #x
#define TRFS_STR(x) TRFS_STR_(x)

// --- exported names -----------------------------------------------------------------------
// Core entry points and variables carry the prefix trfs2_ (v1 trfs_), helpers the suffix 2
// (v1 none). A name maps to itself in the v2 build.
#define TRFS2_SECTOR_BITS TRFS_PICK(TRFS_SECTOR_BITS, TRFS2_SECTOR_BITS)
#define trfs2_write_unit_size TRFS_PICK(trfs_write_unit_size, trfs2_write_unit_size)
#define trfs2_pre_alloc_enable TRFS_PICK(trfs_pre_alloc_enable, trfs2_pre_alloc_enable)
#define trfs2_fsck_enable TRFS_PICK(trfs_fsck_enable, trfs2_fsck_enable)
#define trfs2_fsck_silent TRFS_PICK(trfs_fsck_silent, trfs2_fsck_silent)
#define trfs2_fsck_info TRFS_PICK(trfs_fsck_info, trfs2_fsck_info)
#define trfs2_verify_enable TRFS_PICK(trfs_verify_enable, trfs2_verify_enable)
#define trfs2_verify_failed TRFS_PICK(trfs_verify_failed, trfs2_verify_failed)
#define trfs2_force_print_info TRFS_PICK(trfs_force_print_info, trfs2_force_print_info)
#define trfs2_errlog_enable TRFS_PICK(trfs_errlog_enable, trfs2_errlog_enable)
#define trfs2_dummy_vmap TRFS_PICK(trfs_dummy_vmap, trfs2_dummy_vmap)
#define trfs2_dummy_hmap TRFS_PICK(trfs_dummy_hmap, trfs2_dummy_hmap)
#define trfs2_tmp_buf TRFS_PICK(trfs_tmp_buf, trfs2_tmp_buf)
#define trfs2_build_date TRFS_PICK(trfs_build_date, trfs2_build_date)
#define trfs2_build_time TRFS_PICK(trfs_build_time, trfs2_build_time)

#define trfs2_init TRFS_PICK(trfs_init, trfs2_init)
#define trfs2_shutdown TRFS_PICK(trfs_shutdown, trfs2_shutdown)
#define trfs2_core_init TRFS_PICK(trfs_core_init, trfs2_core_init)
#define trfs2_core_shutdown TRFS_PICK(trfs_core_shutdown, trfs2_core_shutdown)
#define trfs2_core_mount_1_vol TRFS_PICK(trfs_core_mount_1_vol, trfs2_core_mount_1_vol)
#define trfs2_mount_1_vol TRFS_PICK(trfs_mount_1_vol, trfs2_mount_1_vol)
#define trfs2_print_error TRFS_PICK(trfs_print_error, trfs2_print_error)
#define trfs2_mount_2_vol TRFS_PICK(trfs_mount_2_vol, trfs2_mount_2_vol)
#define trfs2_umount_vol TRFS_PICK(trfs_umount_vol, trfs2_umount_vol)
#define trfs2_sync_vol TRFS_PICK(trfs_sync_vol, trfs2_sync_vol)
#define trfs2_get_vol_info TRFS_PICK(trfs_get_vol_info, trfs2_get_vol_info)
#define trfs2_get_seg_info TRFS_PICK(trfs_get_seg_info, trfs2_get_seg_info)
#define trfs2_get_seg_range TRFS_PICK(trfs_get_seg_range, trfs2_get_seg_range)
#define trfs2_get_file_info TRFS_PICK(trfs_get_file_info, trfs2_get_file_info)
#define trfs2_get_file_status TRFS_PICK(trfs_get_file_status, trfs2_get_file_status)
#define trfs2_set_cam_status TRFS_PICK(trfs_set_cam_status, trfs2_set_cam_status)
#define trfs2_get_lock_info TRFS_PICK(trfs_get_lock_info, trfs2_get_lock_info)
#define trfs2_set_dir_lock TRFS_PICK(trfs_set_dir_lock, trfs2_set_dir_lock)
#define trfs2_request_urgent_close TRFS_PICK(trfs_request_urgent_close, trfs2_request_urgent_close)
#define trfs2_get_del_file_list TRFS_PICK(trfs_get_del_file_list, trfs2_get_del_file_list)
#define trfs2_get_last_rec_file_info TRFS_PICK(trfs_get_last_rec_file_info, trfs2_get_last_rec_file_info)
#define trfs2_lookup_file TRFS_PICK(trfs_lookup_file, trfs2_lookup_file)
#define trfs2_create_file TRFS_PICK(trfs_create_file, trfs2_create_file)
#define trfs2_remove_file TRFS_PICK(trfs_remove_file, trfs2_remove_file)
#define trfs2_open_file TRFS_PICK(trfs_open_file, trfs2_open_file)
#define trfs2_close_file TRFS_PICK(trfs_close_file, trfs2_close_file)
#define trfs2_settle_file TRFS_PICK(trfs_settle_file, trfs2_settle_file)
#define trfs2_truncate_file TRFS_PICK(trfs_truncate_file, trfs2_truncate_file)
#define trfs2_expand_file TRFS_PICK(trfs_expand_file, trfs2_expand_file)
#define trfs2_move_file TRFS_PICK(trfs_move_file, trfs2_move_file)
#define trfs2_copy_file TRFS_PICK(trfs_copy_file, trfs2_copy_file)
#define trfs2_set_attr TRFS_PICK(trfs_set_attr, trfs2_set_attr)
#define trfs2_read_stat TRFS_PICK(trfs_read_stat, trfs2_read_stat)
#define trfs2_write_stat TRFS_PICK(trfs_write_stat, trfs2_write_stat)
#define trfs2_alloc_clusters TRFS_PICK(trfs_alloc_clusters, trfs2_alloc_clusters)
#define trfs2_commit_alloc_clusters TRFS_PICK(trfs_commit_alloc_clusters, trfs2_commit_alloc_clusters)
#define trfs2_undo_alloc_clusters TRFS_PICK(trfs_undo_alloc_clusters, trfs2_undo_alloc_clusters)
#define trfs2_map_cluster TRFS_PICK(trfs_map_cluster, trfs2_map_cluster)
#define trfs2_create_dir TRFS_PICK(trfs_create_dir, trfs2_create_dir)
#define trfs2_remove_dir TRFS_PICK(trfs_remove_dir, trfs2_remove_dir)
#define trfs2_open_dir TRFS_PICK(trfs_open_dir, trfs2_open_dir)
#define trfs2_close_dir TRFS_PICK(trfs_close_dir, trfs2_close_dir)
#define trfs2_read_dir TRFS_PICK(trfs_read_dir, trfs2_read_dir)
#define trfs2_dump TRFS_PICK(trfs_dump, trfs2_dump)
#define trfs2_filelist_init TRFS_PICK(trfs_filelist_init, trfs2_filelist_init)
#define trfs2_filelist_shutdown TRFS_PICK(trfs_filelist_shutdown, trfs2_filelist_shutdown)
#define trfs2_filelist_scan TRFS_PICK(trfs_filelist_scan, trfs2_filelist_scan)
#define trfs2_filelist_insert TRFS_PICK(trfs_filelist_insert, trfs2_filelist_insert)
#define trfs2_filelist_delete TRFS_PICK(trfs_filelist_delete, trfs2_filelist_delete)
#define trfs2_filelist_get_size TRFS_PICK(trfs_filelist_get_size, trfs2_filelist_get_size)

#define Bitmap_test2 TRFS_PICK(Bitmap_test, Bitmap_test2)
#define Bitmap_set2 TRFS_PICK(Bitmap_set, Bitmap_set2)
#define Bitmap_clear2 TRFS_PICK(Bitmap_clear, Bitmap_clear2)
#define Bitmap_nbits_set2 TRFS_PICK(Bitmap_nbits_set, Bitmap_nbits_set2)
#define Bitmap_nbits_clear2 TRFS_PICK(Bitmap_nbits_clear, Bitmap_nbits_clear2)
#define Bitmap_set_all2 TRFS_PICK(Bitmap_set_all, Bitmap_set_all2)
#define Bitmap_clear_all2 TRFS_PICK(Bitmap_clear_all, Bitmap_clear_all2)
#define pattern_match2 TRFS_PICK(pattern_match, pattern_match2)
#define pattern_match_n2 TRFS_PICK(pattern_match_n, pattern_match_n2)
#define pattern_match_nocase2 TRFS_PICK(pattern_match_nocase, pattern_match_nocase2)
#define pattern_match_nocase_n2 TRFS_PICK(pattern_match_nocase_n, pattern_match_nocase_n2)
#define should_be_printed2 TRFS_PICK(should_be_printed, should_be_printed2)
#define sys_print_err_backend2 TRFS_PICK(sys_print_err_backend, sys_print_err_backend2)
#define sys_print_info_backend2 TRFS_PICK(sys_print_info_backend, sys_print_info_backend2)
#define tm_current2 TRFS_PICK(tm_current, tm_current2)

// --- names and texts ----------------------------------------------------------------------
#define TRFS_MODULE_NAME TRFS_PICK("trfs_core", "trfs2_core")
#define TRFS_FS_TYPE_NAME TRFS_PICK("trfs", "trfs2")
#define TRFS_PROC_DIR TRFS_PICK("fs/trfs", "fs/trfs2")
#if defined(TRFS_USERSPACE)
#define TRFS_LOG_NAME "TRFS"  // the tools tag both builds' lines alike
#else
#define TRFS_LOG_NAME TRFS_PICK("TRFS", "TRFS2")  // the message tag
#endif
#define TRFS_MOUNT_POINT TRFS_PICK("/mnt/extsd", "/mnt/sdcard")
#define TRFS_MKFS_NAME TRFS_PICK("mkfs.trfs", "mkfs.trfs2")
#define TRFS_FSCK_NAME TRFS_PICK("fsck.trfs", "fsck.trfs2")
#define TRFS_FORMAT_CFG_FILE TRFS_PICK("/tmp/trfs-format.cfg", "/tmp/trfs2-format.cfg")
// Source tags handed to the error printer and the print budget.
#define TRFS_SRC_CORE TRFS_PICK("fs/trfs/trfs", "fs/trfs2/trfs2")
#define TRFS_SRC_API TRFS_PICK("fs/trfs/trfs_api", "fs/trfs2/trfs2_api")
#define TRFS_SRC_SEG TRFS_PICK("fs/trfs/trfs_seg", "fs/trfs2/trfs2_seg")
#define TRFS_SRC_FILELIST TRFS_PICK("fs/trfs/trfs_filelist_linux", "fs/trfs2/trfs2_filelist_linux")
// Glue sources whose messages are written outside the core mutex.
#define TRFS_SRC_GLUE_SUPER TRFS_PICK("*trfs_super", "*trfs2_super")
#define TRFS_SRC_GLUE_MUX TRFS_PICK("*trfs_mux_linux", "*trfs2_mux_linux")
#define TRFS_SRC_GLUE_PROC TRFS_PICK("*trfs_proc_linux", "*trfs2_proc_linux")

// --- values -------------------------------------------------------------------------------
#include <cstdint>

namespace TRFS_NS {

// MBR entry of this variant's partition, and its partition index (write-total slot owner).
inline constexpr uint32_t TRFS_MBR_ENTRY_START = TRFS_PICK(454, 470);
inline constexpr uint32_t TRFS_MBR_ENTRY_SIZE = TRFS_PICK(458, 474);
inline constexpr uint32_t TRFS_PART_INDEX = TRFS_PICK(0, 1);
// v2 also takes a sector 0 that starts with its record signature as a bare volume.
inline constexpr bool TRFS_BARE_BY_SIGNATURE = TRFS_PICK(false, true);
// End signature of the first sector and of the FSInfo sector.
inline constexpr uint16_t TRFS_END_SIGNATURE = TRFS_PICK(0xAA55, 0x4992);
inline constexpr uint32_t TRFS_LABEL_OFFSET = TRFS_PICK(71, 44);
// Geometry source: v1 derives it from the BIOS parameter block, v2 stores it.
inline constexpr bool TRFS_GEOMETRY_STORED = TRFS_PICK(false, true);
inline constexpr uint32_t TRFS_WRITE_TOTAL_SLOT = TRFS_PICK(432, 448);
// Allocation unit (also the copy unit and the run length of free-cluster lists and frees).
inline constexpr uint32_t TRFS_ALLOC_UNIT = TRFS_PICK(0x40000, 0x20000);
inline constexpr uint32_t TRFS_ALLOC_UNIT_BITS = TRFS_PICK(18, 17);
// FAT scan buffer used while the allocation bitmap is built: bytes, entries.
inline constexpr uint32_t TRFS_FAT_SCAN_BYTES = TRFS_PICK(0x40000, 0x20000);
inline constexpr uint32_t TRFS_FAT_SCAN_ENTRIES = TRFS_PICK(65536, 32768);
inline constexpr uint32_t TRFS_INITIAL_WRITE_UNIT_BITS = TRFS_PICK(19, 17);
// Check state in word 0 of the check progress record once the mount finished.
inline constexpr uint32_t TRFS_FSCK_DONE_STATE = TRFS_PICK(0x2020bab0, 0x2023bab0);
inline constexpr uint32_t TRFS_SUPER_MAGIC = TRFS_PICK(0x2020bab0, 0x2023bab0);
// Low byte of the first ioctl number (magic 'r'); the codes run over 11 numbers.
inline constexpr uint32_t TRFS_IOCTL_BASE = TRFS_PICK(0xA0, 0xB0);

}  // namespace TRFS_NS
