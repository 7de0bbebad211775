// Readers and file helpers of the card updates: "version.info", the checksum script's result,
// audio archive names, and a tar reader that unpacks into a private folder. Card names never
// reach a shell: programs run with argument vectors and files are removed with unlink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// --- version files -----------------------------------------------------------------------
struct UpdVersion {
  int found = 0;  // 1 when the model's line (or "else") and three number lines were read
  int v[3] = {0, 0, 0};
};
// Firmware "version.info" text: the first line containing model (failing that, the word
// "else"), then three lines whose last three characters before the newline are major, minor
// and patch (blanks count as 0). At most 1024 bytes are looked at.
UpdVersion upd_version_parse(std::string_view text, std::string_view model);
// MCU "update/version.info": exactly three lines of at least three characters, each line's
// last three characters one number. Shorter than 256 bytes.
UpdVersion upd_mcu_version_parse(std::string_view text);
// Reads at most max bytes of a file; empty when it cannot be read.
std::string upd_file_read(const char* path, size_t max);
// 1 when a >= b, comparing major, minor, patch in turn.
int upd_version_at_least(const int a[3], const int b[3]);

// --- checksum result -----------------------------------------------------------------------
// Names of the files an md5sum-style result lists as failed ("<name>: FAILED...").
std::vector<std::string> upd_md5_failed_names(std::string_view result);

// --- audio archive names -------------------------------------------------------------------
// Country code and version from an archive path "<...>_<code>_<version>.<ext>", cut to 4 and
// 9 characters. 0, or -1 when the name does not have the three parts.
int upd_voice_name_parse(std::string_view path, std::string* code, std::string* version);

// --- tar -----------------------------------------------------------------------------------
struct UpdTarMember {
  std::string name;  // relative, without "./"
  char type;         // '0' file, '5' folder
  uint64_t offset;   // of the data in the archive
  uint64_t size;
};
// Lists the members of a tar archive read through read_at (ustar, GNU long names, pax path
// records). Members with an absolute path, a ".." component, a link, or another kind than
// file or folder are refused: logged and left out. 0, or -1 when a header is damaged, a
// member's data does not lie within the archive, or there are too many members.
using UpdReadAt = bool (*)(void* ctx, void* buf, size_t len, uint64_t off);
int upd_tar_list(UpdReadAt read_at, void* ctx, uint64_t size, std::vector<UpdTarMember>* out);
// Unpacks the archive at path into the existing folder dir (nothing follows a link). Returns
// the number of members written, or -1 when the archive cannot be read or listed.
int upd_tar_extract(const char* path, const char* dir);

// --- files -----------------------------------------------------------------------------------
// A fresh private folder below /tmp (0700); empty on failure.
std::string upd_private_dir();
// Removes path and, for a folder, everything below it; links are removed, never followed.
void upd_remove_tree(const std::string& path);
// Moves src to dst (replacing dst, folders too), copying across file systems.
int upd_move(const std::string& src, const std::string& dst);
// The entries "rm -fr dir/*.*" would remove: names with a dot that do not start with one.
void upd_dir_clear_dotted(const std::string& dir);
// Copies the regular files of src whose names have a dot (not leading) into dst.
void upd_dir_copy_dotted(const std::string& src, const std::string& dst);
// Runs a program with an argument vector (no shell) and waits: its exit status, or -1.
int upd_run(const std::vector<std::string>& argv);
// 1 when path names an existing file or folder.
int upd_exists(const std::string& path);
