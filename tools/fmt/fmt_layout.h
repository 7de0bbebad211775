// The format engine: volume geometry and boot sectors (fmt_vol.cpp), and the layout of
// segments, folders and system files (fmt_layout.cpp) from the configuration tables.
#pragma once

#include "trfs2_core.h"

namespace TRFS_NS {

// Lays out the directory area, the segments, the folders and the system files of a volume
// whose geometry is set, metadata area cleared and caches started. label is the 11-byte
// volume name or null. 0, 23 for a table or size that does not fit, or the first folder or
// file creation error (5, 10, 13, 16).
[[nodiscard]] int format_layout(struct super_block *sb, int capa_index, const u8 *label);
// The checks of format_layout alone, on a volume of num_clusters (data clusters + 2): 0 when
// the tables fit it, else 23. Writes nothing, so a format can refuse before it clears a byte.
[[nodiscard]] int format_layout_check(u32 cluster_size, u32 num_clusters, int capa_index);
// Writes the journal block of the fresh volume (no operation, the fresh snapshot). 0 or 1.
[[nodiscard]] int format_init_journal(struct super_block *sb);
// The configured error-log file's empty entry in "system". 0, 10 or 16.
[[nodiscard]] int format_create_errlog_entry(struct super_block *sb);
// Prints the segment and folder lines of the layout.
void format_print_layout(struct super_block *sb);

}  // namespace TRFS_NS
