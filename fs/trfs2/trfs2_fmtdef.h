// Format-default tables of the core: the folder table, the file-name sets and extensions, the
// per-type file table and the per-capacity-class sizes a format starts from (its
// configuration file replaces entries), and the derivation of the recording-type records
// from them. Of these a mounted volume reads only the folder table (the per-folder file
// lists) and suffix_pos.
#pragma once

#include "trfs2_os.h"
#include "trfs2_seg_raw.h"

namespace TRFS_NS {

inline constexpr u32 FMT_NAME_SETS = 3;
inline constexpr u32 FMT_NAME_EXTS = 2;
inline constexpr u32 FMT_CAPA_CLASSES = 8;    // capa_index 0-7
inline constexpr u32 FMT_NAME_PREFIX_LEN = 18;  // characters of a recording name before its suffix
inline constexpr u8 FMT_KEY_USER_DIR = 255;     // dir_struct key of a user-added plain folder

extern dir_struct_row dir_struct[SEG_MAX_FLDS];
// Suffix texts by set, recording type and channel slot; "" where the set has no file.
extern const char *const fname_set[FMT_NAME_SETS][SEG_REC_TYPES][SEG_CH_SLOTS];
extern const char *const fname_ext[FMT_NAME_EXTS];
extern u32 fname_ext_index;
extern u32 fname_set_index;
extern file_info_row file_info[SEG_REC_TYPES];  // all zero until the configuration fills it
// Per capacity class.
extern u32 files_per_folder[FMT_CAPA_CLASSES];
extern u32 def_usr_seg_size[FMT_CAPA_CLASSES];  // MiB
extern u32 def_cluster_size[FMT_CAPA_CLASSES];  // bytes
extern u32 default_myf_seg_size;  // MiB
extern u32 default_cam_seg_size;  // MiB

// Fills the name columns of the six rows from file-name set `set` and extension `ext`: for a
// slot with a suffix text E, name_len = 18 + len(E) + len(extension), suffix = E and the
// extension, tmp_suffix = E and ".tmp"; a slot without text gets 0 and empty names. The size
// column is left alone. 0, or TRFS_E_INVAL (rows untouched) for a set above 2 or an
// extension above 1.
[[nodiscard]] int fmtdef_fill_file_names(file_info_row rows[SEG_REC_TYPES], u32 set, u32 ext);

// Directory entries one file of the row's type takes, the same for all six slots: the long-name
// entries of the longest name (13 characters each) plus the 8.3 entry.
u32 fmtdef_ents_per_file(const file_info_row &row);

// Clusters of one file of the slot: max_size MiB in clusters of cluster_size bytes. 0, or
// TRFS_E_INVAL for a cluster size of 0 or a size that does not fit 32 bits of clusters.
[[nodiscard]] int fmtdef_file_clus(const file_info_row &row, u32 slot, u32 cluster_size, u32 *clus);

// The complete "$VXC_REC.FL$" record k (type k / 6, slot k % 6) from the type's row, checksum
// included. 0, or TRFS_E_INVAL (record untouched) for k above 35, a suffix or temporary suffix
// longer than 11 characters or of different lengths, or a size fmtdef_file_clus refuses.
[[nodiscard]] int fmtdef_make_rec_record(const file_info_row rows[SEG_REC_TYPES], u32 k,
                                         u32 cluster_size, rec_record *out);

}  // namespace TRFS_NS
