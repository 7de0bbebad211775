// The format configuration file of mkfs.trfs and mkfs.trfs2: one "key = value" directive a
// line. Parsing fills the core's format-default tables (trfs2_fmtdef.h) and the tables
// below, which are the format engine's input.
#pragma once

#include <cstdint>

#include "trfs2_fmtdef.h"

namespace TRFS_NS {

inline constexpr u32 CFG_LINE_BUF = 127;  // a line holds at most 126 characters
inline constexpr u32 CFG_MAX_LIST = 15;   // names of each of the two file lists
inline constexpr u32 CFG_MAX_VALUE = 20480;

struct fmt_config_tables {
  char volume_label[12];
  u32 cluster_size;
  u32 cam_seg_size;  // MiB
  u32 myf_seg_size;  // MiB
  u32 files_in_camcorder;
  char errlog_name[60];
  char fw_files[SEG_MAX_NAMES][256];
  char sys_files[SEG_MAX_NAMES][256];
  u32 usr_seg_override[FMT_CAPA_CLASSES];
  u32 files_override[FMT_CAPA_CLASSES];
};
extern fmt_config_tables fmt_cfg;

// Every table back to its default (the core's format-default tables included).
void fmt_config_reset();
// Reads the file. 0, or -1 after one message (none when the file cannot be opened).
[[nodiscard]] int parse_format_config(const char *path);
// Parses text as the lines of a file (the fuzz target and the tests use it). 0 or -1.
[[nodiscard]] int parse_format_config_text(const char *text, u32 length);
// The checks after the last line. 0 or -1 after one message.
[[nodiscard]] int check_format_config();
// Index of the first folder row with that key, or of the terminating empty row.
int find_dir_row(u8 key);
// Rows of the folder table.
u32 fmt_dir_rows();

}  // namespace TRFS_NS
