// Parser of the format configuration file.
#include "fmt_config.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

// Gathers the directives while lines are read. The overrides and the two segment sizes reach the
// core's tables only in finish, after the checks have passed.
fmt_config_tables fmt_cfg;

namespace {

// The folder table holds the root and "system" besides its rows, and the folder system
// file has room for 16 folders in all.
constexpr u32 MAX_DIR_ROWS = SEG_MAX_FLDS - 2;

// The position is the capacity class and is shared with both default tables and both override
// arrays, so their order must stay the same: ".64G" is index 3, which means 4096 and 2000 by
// default.
const char *const CLASS_SUFFIX[FMT_CAPA_CLASSES] = {".8G",   ".16G",  ".32G",  ".64G",
                                                    ".128G", ".256G", ".512G", ".1024G"};

// Name, folder key and percent. The shares add up to 100 (50 + 20 + 20 + 10), as
// check_format_config demands, so a file that changes one share must balance it with another.
constexpr dir_struct_row DEFAULT_DIRS[] = {
    {"/normal", 0, 50},   {"/event", 1, 20},    {"/parking", 2, 20},
    {"/motion", 4, 10},   {"/camcorder", 5, 0}, {"/myfolder", 6, 0},
};
constexpr u32 DEFAULT_USR_SEG[FMT_CAPA_CLASSES] = {512, 1024, 2048, 4096, 8192, 16384, 32768, 65536};
constexpr u32 DEFAULT_FILES[FMT_CAPA_CLASSES] = {250, 500, 1000, 2000, 4000, 8000, 16000, 32000};

enum class split_result { ok, ignored, error };

// Cuts a line into key and value in place (see the file format).
split_result split_config_line(char *line, char **key, char **value) {
  line[std::strcspn(line, "\r\n")] = '\0';
  char *p = line;
  while (*p == ' ' || *p == '\t') p++;
  // A # starts a comment only as the first character after the blanks; further on it belongs to
  // the key or value.
  if (*p == '\0' || *p == '#') return split_result::ignored;
  *key = p;
  while (*p && *p != ' ' && *p != '\t' && *p != '=') p++;
  // The key is cut off only after the '=' has been tested, because in "a=b" key_end points at that
  // very '='.
  char *key_end = p;
  while (*p == ' ' || *p == '\t') p++;
  // Only blanks may stand between key and '=', so a key of two words is an error.
  if (*p != '=') return split_result::error;
  *key_end = '\0';
  p++;
  while (*p == ' ' || *p == '\t') p++;
  // Blanks are trimmed at the ends but kept inside: "VolumeLabel = MY CARD" gives "MY CARD". The
  // value may end up empty, which parse_line handles.
  char *end = p + std::strlen(p);
  while (end > p && (end[-1] == ' ' || end[-1] == '\t')) end--;
  *end = '\0';
  *value = p;
  return split_result::ok;
}

// atoi's number compared as unsigned: a negative number is always out of range.
bool in_range(const char *value, u32 low, u32 high, u32 *out) {
  // atoi stops at the first character that isn't a digit, so "64MB" counts as 64. *out is written
  // even when the result is false.
  const u32 v = static_cast<u32>(std::atoi(value));
  *out = v;
  return v >= low && v <= high;
}

// Longer text is cut to size - 1 characters, which is 11 for the volume label. strncpy fills the
// rest with zeros, so nothing of an earlier, longer text remains.
void copy_text(char *dst, size_t size, const char *src) {
  std::strncpy(dst, src, size - 1);
  dst[size - 1] = '\0';
}

void set_size(u32 type, u32 slot, u32 mib) { le32_store(file_info[type].max_size[slot], mib); }
u32 get_size(u32 type, u32 slot) { return le32_load(file_info[type].max_size[slot]); }

int fail(const char *fmt, int line) {
  std::printf(fmt, line);
  return -1;
}

// Keys of the form Prefix.SUFFIX: index of the class suffix, or -1.
int class_of(const char *key, const char *prefix) {
  // The suffix includes its dot: "SegmentSize.User.32G" leaves ".32G" and gives 2. The bare prefix
  // leaves an empty rest and gives -1, so apply handles it as a key of its own.
  const size_t n = std::strlen(prefix);
  if (strncasecmp(key, prefix, n) != 0) return -1;
  for (u32 k = 0; k < FMT_CAPA_CLASSES; k++)
    if (strcasecmp(key + n, CLASS_SUFFIX[k]) == 0) return static_cast<int>(k);
  return -1;
}

// "MaxSize.<slot>_<type>" or "MaxSize.<type>".
bool max_size_key(const char *key, u32 *type, u32 *slot) {
  if (strncasecmp(key, "MaxSize.", 8) != 0) return false;
  const char *rest = key + 8;
  static const char TYPES[] = "NEPMC";
  // Runs parallel to TYPES: N, E, P, M and C are rows 0, 1, 2, 4 and 5. Row 3 has no letter; apply
  // fills it from P.
  static const u32 TYPE_ROW[] = {0, 1, 2, 4, 5};
  const char *letter = rest;
  *slot = 5;
  // "MaxSize.F_N" is type 0, slot 0, while "MaxSize.N" has no slot letter and keeps slot 5, the
  // total. Clearing bit 0x20 makes an ASCII letter upper case.
  if (std::strlen(rest) == 3 && rest[1] == '_') {
    const char c = static_cast<char>(rest[0] & ~0x20);
    if (c == 'F') *slot = 0;
    else if (c == 'R') *slot = 1;
    else if (c == 'S') *slot = 4;
    else return false;
    letter = rest + 2;
  } else if (std::strlen(rest) != 1) {
    return false;
  }
  const char c = static_cast<char>(*letter & ~0x20);
  for (u32 k = 0; k < 5; k++) {
    if (TYPES[k] == c) {
      *type = TYPE_ROW[k];
      return true;
    }
  }
  return false;
}

// The first empty name ends the list, so values must not be empty; parse_line has already refused
// those.
bool list_append(char (&list)[SEG_MAX_NAMES][256], const char *value) {
  u32 n = 0;
  while (n < SEG_MAX_NAMES && list[n][0]) n++;
  if (n >= CFG_MAX_LIST) return false;
  copy_text(list[n], sizeof list[n], value);
  return true;
}

// One directive. 0, or -1 after its message.
int apply(const char *key, const char *value, int line) {
  u32 v, type, slot;
  if (strcasecmp(key, "ClusterSize") == 0) {
    // A power of two has a single bit set: 4096 & 4095 is 0, but 3 & 2 is 2. Zero would pass that
    // test, so the range must exclude it.
    if (!in_range(value, 1, 65536, &v) || (v & (v - 1)) != 0)
      return fail("Invalid cluster size (line %d).\n", line);
    fmt_cfg.cluster_size = v;
    return 0;
  }
  if (max_size_key(key, &type, &slot)) {
    if (!in_range(value, 1, 1024, &v)) return fail("Invalid max file size (line %d).\n", line);
    set_size(type, slot, v);
    if (type == 2) set_size(3, slot, v);  // the second parking type takes the P keys
    return 0;
  }
  static const struct {
    const char *key;
    u8 folder_key;
  } SHARES[] = {{"Proportion.N", 0}, {"Proportion.E", 1}, {"Proportion.P", 2},
                {"Proportion.M", 4}, {"Proportion.C", 5}};
  for (const auto &s : SHARES) {
    if (strcasecmp(key, s.key) != 0) continue;
    if (!in_range(value, 0, 100, &v)) return fail("Invalid proportion value (line %d).\n", line);
    const int row = find_dir_row(s.folder_key);
    // find_dir_row gives the row count when the key has no row, and that index can lie past the
    // table when it is full. A share for a folder that isn't there is dropped without a message.
    if (row < static_cast<int>(SEG_MAX_FLDS) && dir_struct[row].name[0])
      dir_struct[row].percent = static_cast<u8>(v);
    // The camcorder folder gets either a share or a fixed size. A share clears the size here, and
    // SegmentSize.Camcorder is ignored while a share is set, so the share wins in either order.
    if (s.folder_key == 5 && v != 0) fmt_cfg.cam_seg_size = 0;
    return 0;
  }
  if (strcasecmp(key, "SegmentSize.Camcorder") == 0) {
    if (!in_range(value, 0, CFG_MAX_VALUE, &v)) return fail("Invalid segment size (line %d).\n", line);
    const int row = find_dir_row(5);
    const bool shared = row < static_cast<int>(SEG_MAX_FLDS) && dir_struct[row].name[0] &&
                        dir_struct[row].percent != 0;
    if (!shared) fmt_cfg.cam_seg_size = v;
    return 0;
  }
  if (strcasecmp(key, "SegmentSize.Myfolder") == 0) {
    if (!in_range(value, 0, CFG_MAX_VALUE, &v)) return fail("Invalid segment size (line %d).\n", line);
    fmt_cfg.myf_seg_size = v;
    return 0;
  }
  if (strcasecmp(key, "SegmentSize.User") == 0) {
    if (!in_range(value, 0, CFG_MAX_VALUE, &v)) return fail("Invalid segment size (line %d).\n", line);
    // Fills only the classes still at 0, so a line for one class wins wherever it stands: with
    // ".32G" at 4096, a general 2048 goes to the other classes.
    for (u32 &o : fmt_cfg.usr_seg_override)
      if (o == 0) o = v;
    return 0;
  }
  if (int k = class_of(key, "SegmentSize.User"); k >= 0) {
    if (!in_range(value, 0, CFG_MAX_VALUE, &v)) return fail("Invalid segment size (line %d).\n", line);
    fmt_cfg.usr_seg_override[k] = v;
    return 0;
  }
  if (strcasecmp(key, "MaxFilesPerDir") == 0) {
    if (!in_range(value, 0, CFG_MAX_VALUE, &v)) return fail("Number of files too large (line %d).\n", line);
    for (u32 &o : fmt_cfg.files_override)
      if (o == 0) o = v;
    return 0;
  }
  if (int k = class_of(key, "MaxFilesPerDir"); k >= 0) {
    if (!in_range(value, 0, CFG_MAX_VALUE, &v)) return fail("Number of files too large (line %d).\n", line);
    fmt_cfg.files_override[k] = v;
    return 0;
  }
  if (strcasecmp(key, "MaxFilesInCamcorder") == 0) {
    // The limit is 255 because the layout code stores this count in a single byte.
    if (!in_range(value, 0, 255, &v)) return fail("Number of files too large (line %d).\n", line);
    fmt_cfg.files_in_camcorder = v;
    return 0;
  }
  if (strcasecmp(key, "ErrorLogFile") == 0) {
    copy_text(fmt_cfg.errlog_name, sizeof fmt_cfg.errlog_name, value);
    return 0;
  }
  if (strcasecmp(key, "Add.FW_File") == 0) {
    if (!list_append(fmt_cfg.fw_files, value))
      return fail("Too many \"Add.FW_File\" directives (line %d).\n", line);
    return 0;
  }
  if (strcasecmp(key, "Add.SysFile") == 0) {
    if (!list_append(fmt_cfg.sys_files, value))
      return fail("Too many \"Add.SysFile\" directives (line %d).\n", line);
    return 0;
  }
  if (strcasecmp(key, "Add.UserDir") == 0) {
    // The row count is also the index of the first empty row, so the new folder extends the table.
    // Its share is 0 and leaves the sum of 100 alone.
    const u32 rows = fmt_dir_rows();
    if (rows >= MAX_DIR_ROWS) return fail("Too many \"Add.UserDir\" directives (line %d).\n", line);
    dir_struct_row &row = dir_struct[rows];
    copy_text(row.name, sizeof row.name, value);
    row.key = FMT_KEY_USER_DIR;
    row.percent = 0;
    return 0;
  }
  if (strcasecmp(key, "Select.FileNameSet") == 0) {
    if (!in_range(value, 0, 2, &v)) return fail("Invalid filename set number (line %d).\n", line);
    fname_set_index = v;
    return 0;
  }
  if (strcasecmp(key, "Select.FileNameExt") == 0) {
    if (!in_range(value, 0, 1, &v)) return fail("Invalid filename extension number (line %d).\n", line);
    fname_ext_index = v;
    return 0;
  }
  return fail("An error found on line %d.\n", line);
}

int parse_line(char *buf, int line) {
  char *key, *value;
  switch (split_config_line(buf, &key, &value)) {
    case split_result::ignored:
      return 0;
    case split_result::error:
      return fail("An error found on line %d.\n", line);
    case split_result::ok:
      break;
  }
  // The label is taken before the test for empty values, so it is the one directive that may be
  // blank.
  if (strcasecmp(key, "VolumeLabel") == 0) {
    copy_text(fmt_cfg.volume_label, sizeof fmt_cfg.volume_label, value);
    return 0;
  }
  if (*value == '\0') return fail("An empty value on line %d.\n", line);
  return apply(key, value, line);
}

// After the last line: the checks, the per-class overrides and the file names.
int finish() {
  // Must come first: besides checking, it completes the sizes in file_info, which is passed on
  // below.
  if (check_format_config() != 0) return -1;
  for (u32 k = 0; k < FMT_CAPA_CLASSES; k++) {
    // An override of 0 means none was given, and the class keeps its default.
    if (fmt_cfg.usr_seg_override[k]) def_usr_seg_size[k] = fmt_cfg.usr_seg_override[k];
    if (fmt_cfg.files_override[k]) files_per_folder[k] = fmt_cfg.files_override[k];
  }
  default_cam_seg_size = fmt_cfg.cam_seg_size;
  default_myf_seg_size = fmt_cfg.myf_seg_size;
  return fmtdef_fill_file_names(file_info, fname_set_index, fname_ext_index) == 0 ? 0 : -1;
}

}  // namespace

// Parsing does not call this, so a caller must do so first; otherwise the directives add to
// whatever an earlier parse left.
void fmt_config_reset() {
  fmt_cfg = {};
  fmt_cfg.cluster_size = 65536;
  fmt_cfg.cam_seg_size = 1024;
  fmt_cfg.myf_seg_size = 1024;
  // Clearing the whole table first leaves an empty name after the default rows, which is how
  // fmt_dir_rows finds the end.
  std::memset(dir_struct, 0, sizeof dir_struct);
  std::memcpy(dir_struct, DEFAULT_DIRS, sizeof DEFAULT_DIRS);
  std::memset(file_info, 0, sizeof(file_info_row) * SEG_REC_TYPES);
  std::memcpy(def_usr_seg_size, DEFAULT_USR_SEG, sizeof DEFAULT_USR_SEG);
  std::memcpy(files_per_folder, DEFAULT_FILES, sizeof DEFAULT_FILES);
  default_cam_seg_size = 1024;
  default_myf_seg_size = 1024;
  fname_set_index = 0;
  fname_ext_index = 1;
}

u32 fmt_dir_rows() {
  u32 n = 0;
  while (n < SEG_MAX_FLDS && dir_struct[n].name[0]) n++;
  return n;
}

int find_dir_row(u8 key) {
  const u32 rows = fmt_dir_rows();
  for (u32 k = 0; k < rows; k++)
    if (dir_struct[k].key == key) return static_cast<int>(k);
  return static_cast<int>(rows);
}

int parse_format_config(const char *path) {
  FILE *f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  char buf[CFG_LINE_BUF];
  int line = 0;
  int rc = 0;
  // A line longer than 126 characters is read in pieces, and each piece is parsed and counted as a
  // line.
  while (std::fgets(buf, sizeof buf, f)) {
    rc = parse_line(buf, ++line);
    if (rc != 0) break;
  }
  std::fclose(f);
  return rc != 0 ? -1 : finish();
}

// length sets the end, so text needs no closing zero. As in parse_format_config, directives before
// a bad line stay applied when it returns -1.
int parse_format_config_text(const char *text, u32 length) {
  char buf[CFG_LINE_BUF];
  int line = 0;
  u32 pos = 0;
  while (pos < length) {
    // As fgets: up to 126 characters, ending after a newline.
    u32 n = 0;
    while (pos < length && n < CFG_LINE_BUF - 1) {
      const char c = text[pos++];
      buf[n++] = c;
      if (c == '\n') break;
    }
    buf[n] = '\0';
    if (parse_line(buf, ++line) != 0) return -1;
  }
  return finish();
}

int check_format_config() {
  u32 sum = 0;
  const u32 rows = fmt_dir_rows();
  for (u32 k = 0; k < rows; k++) sum += dir_struct[k].percent;
  if (sum != 100) {
    std::printf("The sum of disk proportions is %d now. It should be 100.\n", static_cast<int>(sum));
    return -1;
  }
  for (u32 t = 0; t < SEG_REC_TYPES; t++) {
    // Sums the sizes given in the slots before 5. With 100, 60 and 20 and no total, slot 5 becomes
    // 180.
    u32 running = 0;
    for (u32 s = 0; s < SEG_CH_SLOTS; s++) {
      const u32 size = get_size(t, s);
      if (size != 0) {
        running += size;
        continue;
      }
      if (s == 0) {
        if (get_size(t, 5) == 0) {
          std::printf("Some MaxSize.* configuration is missing.\n");
          return -1;
        }
        // Without a size in slot 0, a fifth of the total is used: 500 gives 100. The total is
        // nonzero here, so the branch for slot 5 won't replace it.
        set_size(t, 0, get_size(t, 5) / 5);
      } else if (s == 5) {
        set_size(t, 5, running);
      }
    }
    // Name set 0 drops the total, but only after the loop, which may have needed it to work out
    // slot 0.
    if (fname_set_index == 0) set_size(t, 5, 0);
  }
  return 0;
}

}  // namespace TRFS_NS
