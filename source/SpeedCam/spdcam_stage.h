// Unpacking of the installed "speedcam.tar.gz" in-process: gzip through zlib and a small tar
// reader that accepts only what the staging needs. Exposed for the tests and fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Most bytes an unpacked archive may hold: five zones of the largest database and then some.
constexpr size_t SPDCAM_ARCHIVE_MAX = 32u << 20;
constexpr size_t SPDCAM_ARCHIVE_MEMBERS_MAX = 64;

struct SpdcamTarMember {
  std::string name;  // "speedcam_<id>.bin", no folder
  size_t offset;     // of its data in the archive
  size_t size;
};

// gzip data -> *out (at most limit bytes). 0, or -1 when it is not gzip, is damaged, or
// unpacks to more than the limit.
int spdcam_gunzip(std::span<const uint8_t> gz, std::vector<uint8_t>* out,
                  size_t limit = SPDCAM_ARCHIVE_MAX);

// True for "speedcam_<id>.bin", <id> 1 to 16 letters, digits, '_' or '-'.
bool spdcam_member_name_ok(std::string_view name);

// Lists the members of a tar archive (ustar, with GNU long names and pax path records).
// 0 with every member in *out, or -1 when a header is damaged or any member is refused:
// anything but a regular file with an accepted name ("./" before it is allowed, a "." folder
// entry is skipped), or the same name twice. Nothing is written.
int spdcam_tar_list(std::span<const uint8_t> tar, std::vector<SpdcamTarMember>* out);

// Writes the listed members into folder `dir` (created 0700 when missing; a link there is
// refused). Existing files of the same name are replaced; nothing follows a link. 0 or -1.
int spdcam_tar_extract(std::span<const uint8_t> tar, const std::vector<SpdcamTarMember>& members,
                       const char* dir);
