// Boot-time check of recorded files: the layout walk of one file, the recovery call, and the
// pass over the recording folders with the file system's debug switch off.
#include "media/filecheck/filecheck.h"

#include <dirent.h>
#include <glob.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dashcam/log.h"
#include "media/recorded_mp4_layout.h"
#include "trmx/trmx.h"

namespace L = RecordedMp4Layout;

// Recordings pass 2 GiB; every offset below is 64-bit.
static_assert(sizeof(off_t) == 8);

// Error lines carry the name of the check, whichever helper prints them.
#define FC_ERR(fmt, ...)                                                                 \
  std::printf(BBX_COLOR_ERR "[FUN]%s [LINE]%d  " fmt BBX_COLOR_END, "StartFileCheck", __LINE__ \
                  __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr const char* kCardRoot = "/mnt/extsd";
constexpr const char* kDebugSwitch = "/proc/fs/trfs/debug";
constexpr const char* kDumpLog = "/mnt/extsd/FILECHECK.txt";
constexpr int32_t kMinMoovSize = 116;
constexpr int64_t kHeader = L::HEADER_SIZE;
constexpr int32_t kProfileHigh = 100;

filecheck_cap_getters g_cap{};
void (*g_on_file)();  // progress, one call per recording taken

// Result codes of one file.
constexpr int FC_GOOD = 1;
constexpr int FC_EMPTY = 0;
constexpr int FC_BAD_BOX = -1;
constexpr int FC_BAD_MDAT = -2;
constexpr int FC_BAD_MOOV = -3;
constexpr int FC_NO_DURATION = -4;
constexpr int FC_SHORT = -5;

struct box_head {
  int32_t size;  // signed, as the recorder's readers take it
  char type[4];
};

// Reads the next 8-byte box head. Fewer than 8 bytes: false.
bool head_read(FILE* f, box_head* h) {
  uint8_t b[8];
  if (std::fread(b, 1, sizeof b, f) != sizeof b) return false;
  h->size = int32_t(L::load_be32(b));
  std::memcpy(h->type, b + 4, 4);
  return true;
}

bool head_is(const box_head& h, const char* type) { return std::memcmp(h.type, type, 4) == 0; }

bool be32_read(FILE* f, int32_t* v) {
  uint8_t b[4];
  if (std::fread(b, 1, sizeof b, f) != sizeof b) return false;
  *v = int32_t(L::load_be32(b));
  return true;
}

void box_skip(FILE* f, const box_head& h) { fseeko(f, off_t(h.size) - 8, SEEK_CUR); }

// Reads the head of `type`; a short read logs "<type> read failed 0", another type is
// silent. True when the head is the expected one.
bool descend(FILE* f, const char* type, box_head* h) {
  if (!head_read(f, h)) {
    FC_ERR("%s read failed %d\n", type, 0);
    return false;
  }
  return head_is(*h, type);
}

// The first track down to its "stts" entry count. Sets *code to 1 for a positive count.
void track_walk(FILE* f, int* code) {
  box_head h{};
  if (!descend(f, "trak", &h) || !descend(f, "tkhd", &h)) return;
  box_skip(f, h);
  if (!descend(f, "mdia", &h) || !descend(f, "mdhd", &h)) return;
  box_skip(f, h);
  if (!descend(f, "hdlr", &h)) return;
  box_skip(f, h);
  if (!descend(f, "minf", &h) || !descend(f, "vmhd", &h)) return;
  box_skip(f, h);
  if (!descend(f, "dinf", &h)) return;
  box_skip(f, h);
  if (!descend(f, "stbl", &h) || !descend(f, "stsd", &h)) return;
  box_skip(f, h);
  if (!descend(f, "stts", &h)) return;
  int32_t flags = 0, count = 0;
  if (!be32_read(f, &flags) || !be32_read(f, &count)) {
    FC_ERR("stts data read failed %d\n", 0);
    return;
  }
  if (count > 0)
    *code = FC_GOOD;
  else
    FC_ERR("invalid stts data count %d\n", count);
}

// The media data box at 0x100000: present, within the file, and followed by no more than
// the trailer's room; sets *code to -2 when not.
void mdat_check(FILE* f, const char* path, int64_t stat_size, int64_t file_size, int* code) {
  box_head h{};
  if (fseeko(f, off_t(kHeader), SEEK_SET) != 0 || !head_read(f, &h)) {
    FC_ERR("mdat read failed %d\n", 0);
    return;
  }
  if (h.size <= 8) {
    FC_ERR("invalid mdat size %d\n", h.size);
    *code = FC_BAD_MDAT;
    return;
  }
  if (!head_is(h, "mdat")) {
    FC_ERR("NO mdat\n");
    *code = FC_BAD_MDAT;
    return;
  }
  if (kHeader + h.size > stat_size) {
    FC_ERR("MDAT data missing %s\n", path);
    *code = FC_BAD_MDAT;
  }
  int64_t after = file_size - kHeader - h.size;
  if (after > kHeader) {
    std::printf("@@@@@@@@@@@@@@@@@@@ FILE SIZE ERROR : (filesize - 1048576 - tagLen) = %lld "
                "@@@@@@@@@@@@@@@@@@@\n",
                (long long)after);
    *code = FC_BAD_MDAT;
  }
}

// Walks the open file's layout. Returns the file's code.
int layout_walk(FILE* f, const char* path, int64_t stat_size, int64_t file_size) {
  box_head ftyp{}, moov{}, mvhd{};
  if (!head_read(f, &ftyp)) {
    FC_ERR("ftyp read failed %d\n", 0);
    return FC_BAD_BOX;
  }
  if (!head_is(ftyp, "ftyp")) {
    FC_ERR("NO ftyp %d\n", 0);
    return FC_BAD_BOX;
  }
  if (fseeko(f, off_t(ftyp.size), SEEK_SET) != 0 || !head_read(f, &moov)) {
    FC_ERR("moov read failed %d\n", 0);
    return FC_BAD_BOX;
  }
  if (!head_is(moov, "moov")) {
    FC_ERR("NO moov\n");
    return FC_BAD_BOX;
  }
  int code = FC_BAD_BOX;
  if (moov.size <= kMinMoovSize) {
    FC_ERR("Invalid moov size %d\n", moov.size);
    code = FC_BAD_MOOV;
  }
  off_t mvhd_at = ftello(f);
  if (!head_read(f, &mvhd)) {
    FC_ERR("mvhd read failed %d\n", 0);
    return code;
  }
  if (!head_is(mvhd, "mvhd")) return code;
  int32_t timescale = 0, duration = 0;
  fseeko(f, 12, SEEK_CUR);
  if (!be32_read(f, &timescale)) {
    FC_ERR("mvhd timescale read failed %d\n", 0);
    return code;
  }
  if (!be32_read(f, &duration)) {
    FC_ERR("mvhd duration read failed %d\n", 0);
    return code;
  }
  if (timescale == 0 || duration == 0) {
    FC_ERR("invalid duration\n");
    return FC_NO_DURATION;
  }
  // A recording shorter than a second is still whole when the rest of it is: the recovery
  // would find nothing to repair and the file would fail again at every start.
  const bool short_one = float(duration) / float(timescale) < 1.0f;
  fseeko(f, mvhd_at + off_t(mvhd.size), SEEK_SET);
  track_walk(f, &code);
  mdat_check(f, path, stat_size, file_size, &code);
  if (short_one && code != FC_GOOD) {
    FC_ERR("too short duration %d\n", duration);
    code = FC_SHORT;
  }
  return code;
}

// Character `back` places from the end of the path ('\0' for a shorter path).
char path_char_from_end(std::string_view path, size_t back) {
  return path.size() >= back ? path[path.size() - back] : '\0';
}

bool getters_ready() {
  return g_cap.video_height != nullptr && g_cap.normal_fps != nullptr &&
         g_cap.parking_fps != nullptr && g_cap.normal_gop != nullptr &&
         g_cap.parking_gop != nullptr;
}

// The recovery call's parameters from the file name and the recording settings.
trmx_recover_params recover_params(std::string_view path) {
  int cam = path_char_from_end(path, 7) == 'R' ? 1 : 0;
  trmx_recover_params p{};
  if (g_cap.video_height(cam) == 1440) {
    std::printf("### [MP4] : Front Video (QHD): MP4 Recover\n");
    p.width = 2560;
    p.height = 1440;
  } else {
    std::printf("### [MP4] : Rear Video (FHD) : MP4 Recover\n");
    p.width = 1920;
    p.height = 1080;
  }
  p.header_size = int32_t(kHeader);
  p.profile = kProfileHigh;
  char type = path_char_from_end(path, 5);
  if (type == 'N' || type == 'C' || type == 'E') {
    p.frame_rate = g_cap.normal_fps(cam);
    p.gop = g_cap.normal_gop(cam, type == 'N' ? 0 : 1);
    std::printf("### [MP4] : Normal(%c) Video (PFS) = %d, Gop = %d\n", type, p.frame_rate, p.gop);
  } else {
    p.frame_rate = g_cap.parking_fps(cam);
    p.gop = g_cap.parking_gop(cam, type == 'M' ? 0 : 1);
    std::printf("### [MP4] : Parking(%c) Video (PFS) = %d, Gop = %d\n", type, p.frame_rate, p.gop);
  }
  return p;
}

// Whether a file the recovery answered "not repairable" really is: it holds no media data
// region to rebuild from. A failure with media data present may be a read or write error
// of the moment, and such a recording is kept for the next start.
bool beyond_repair(const char* path) {
  FILE* f = std::fopen(path, "rbe");
  if (f == nullptr) return false;
  bool gone = false;
  box_head h{};
  if (fseeko(f, 0, SEEK_END) == 0) {
    off_t end = ftello(f);
    if (end >= 0 && end <= off_t(kHeader)) {
      gone = true;
    } else if (end > 0 && fseeko(f, off_t(kHeader), SEEK_SET) == 0 && head_read(f, &h)) {
      gone = !head_is(h, "mdat");
    }
  }
  if (std::ferror(f)) gone = false;
  std::fclose(f);
  return gone;
}

// Whether the path no longer names the file the check holds open (`held`): the folder's ring
// or another process removed it meanwhile. It is gone, not damaged.
bool gone(const char* path, const struct stat& held) {
  struct stat now{};
  if (stat(path, &now) != 0) return errno == ENOENT || errno == ENOTDIR;
  return now.st_dev != held.st_dev || now.st_ino != held.st_ino;
}

// The process other than this one that holds the file open, or 0. A recording is being
// written exactly while its recorder holds it open (the recorder never opens a recording that
// exists), so a recording cut by a power loss is held by nobody, however recent its time
// stamp. Only files that failed the walk are asked about.
pid_t holder_of(const char* path, const struct stat& st) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  const char* base = std::strrchr(path, '/');
  const std::string_view name = base != nullptr ? base : path;
  const pid_t self = getpid();
  pid_t holder = 0;
  while (holder == 0) {
    const dirent* p = readdir(proc);
    if (p == nullptr) break;
    char* end = nullptr;
    const long pid = std::strtol(p->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    char fds[64];
    std::snprintf(fds, sizeof fds, "/proc/%ld/fd", pid);
    DIR* d = opendir(fds);
    if (d == nullptr) continue;  // ended meanwhile, or a kernel thread
    while (const dirent* e = readdir(d)) {
      char target[PATH_MAX];
      const std::string link = std::string(fds) + "/" + e->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      // The name first (cheap, and no request to the file system for every descriptor),
      // then the file itself.
      const std::string_view text(target, size_t(n));
      if (text.size() < name.size() || text.substr(text.size() - name.size()) != name) continue;
      struct stat other{};
      if (stat(link.c_str(), &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino) {
        holder = pid_t(pid);
        break;
      }
    }
    closedir(d);
  }
  closedir(proc);
  return holder;
}

// Whether the recorder may be writing the file: some other process holds it open, or it is
// empty and new since start-up (between a recorder's creation of a file and its open of it,
// nobody holds it yet; an empty file loses nothing by waiting for the next start).
bool being_written(const char* path, const struct stat& st, time_t since) {
  if (st.st_size == 0 && st.st_mtime >= since) {
    BBX_PRINTF("%s empty and new since start-up, not checked\n", path);
    return true;
  }
  if (const pid_t pid = holder_of(path, st)) {
    // The holder's name tells a recorder from a process that should not be there.
    char comm[32] = "?";
    char at[48];
    std::snprintf(at, sizeof at, "/proc/%d/comm", int(pid));
    if (FILE* f = std::fopen(at, "r")) {
      if (std::fgets(comm, sizeof comm, f) != nullptr) comm[std::strcspn(comm, "\n")] = '\0';
      std::fclose(f);
    }
    BBX_PRINTF("%s open in process %d [%s] (being written), not checked\n", path, int(pid), comm);
    return true;
  }
  return false;
}

// Recovers a file that failed the walk; removes it only when it is beyond repair. `held` is
// the check's own descriptor of it, closed before a removal.
void recover(const char* path, int code, int64_t file_size, const struct stat& st, FILE*& held) {
  FC_ERR("ERR %d, Remove %s\n", code, path);
  if (!getters_ready()) {
    FC_ERR("no recording settings, %s kept\n", path);
    return;
  }
  trmx_recover_params params = recover_params(path);
  trmx_recover_result r = trmx_mp4_recover(path, &params);
  // A finished media data box under a header that failed the walk: the header is what is
  // broken. Left as it is, the file would fail the walk again at every start.
  if (r == TRMX_RECOVER_NORMAL && file_size != 0) {
    std::printf("### [MP4] : finished media data under a broken header => %s: rebuilding the "
                "header\n",
                path);
    r = trmx_mp4_rebuild(path, &params);
  }
  // A partial rebuild plays what could be indexed; what followed the last indexed sample is
  // cut off. It is kept, but not reported as a whole recovery.
  if (r == TRMX_RECOVER_PARTIAL && file_size != 0) {
    std::printf("### [MP4] : Recover partial => %s, RecoverReturnValue = %d (part of the media "
                "data is not indexed; the file ends after the last indexed sample)\n",
                path, r);
    return;
  }
  bool kept = r == TRMX_RECOVER_NORMAL || r == TRMX_RECOVER_OK;
  if (kept && file_size != 0) {
    std::printf("### [MP4] : Recover OK! => %s, RecoverReturnValue = %d\n", path, r);
    return;
  }
  if (gone(path, st)) {
    BBX_PRINTF("%s removed while it was checked (%d)\n", path, r);
    return;
  }
  // Missing, unreadable or refused parameters say nothing about the recording itself.
  if (r != TRMX_RECOVER_FAILED && file_size != 0) {
    FC_ERR("recover of %s not done (%d), file kept\n", path, r);
    return;
  }
  if (!beyond_repair(path)) {
    FC_ERR("recover of %s failed (%d) with media data present, file kept\n", path, r);
    return;
  }
  std::printf("### [MP4] : Recover failed. (Remove File)  => %s, RecoverReturnValue = %d, "
              "filesize = %lld\n",
              path, r, (long long)file_size);
  std::fclose(held);
  held = nullptr;
  std::remove(path);
}

void file_check(const char* path, time_t since) {
  // Open from the first read to the end of the recovery, so that a file the folder's ring
  // removes meanwhile is told from a damaged one (gone()): a recording open only for reading
  // does not keep its place in the ring, its reads then fail. The recovery's own open for
  // writing keeps it. Close-on-exec: a shell another thread of the program starts meanwhile
  // would inherit the descriptor, and holder_of would take that shell for the recorder.
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) {
    if (errno == ENOENT)
      BBX_PRINTF("%s removed since the listing\n", path);
    else
      FC_ERR("%s open failed\n", path);
    return;
  }
  struct stat st{};
  if (fstat(fileno(f), &st) != 0) {
    FC_ERR("%s open failed\n", path);
    std::fclose(f);
    return;
  }
  int code = FC_EMPTY;
  int64_t file_size = 0;
  if (st.st_size > 0) {
    if (fseeko(f, 0, SEEK_END) == 0) file_size = ftello(f);
    fseeko(f, 0, SEEK_SET);
    code = layout_walk(f, path, st.st_size, file_size);
  }
  if (code == FC_GOOD) {
    std::fclose(f);
    return;
  }
  // A walk that failed because the file went away meanwhile says nothing about a recording.
  if (gone(path, st)) {
    BBX_PRINTF("%s removed while it was checked\n", path);
  } else if (!being_written(path, st, since)) {
    recover(path, code, file_size, st, f);
  }
  if (f != nullptr) std::fclose(f);
}

// The order of the walk: the newest recordings of each folder first, then the rest, each in
// the listing's order (`newest_only`: the newest alone). A power cut leaves the recordings it
// cut at the end of their folders (the mount has given their unwritten reservations back);
// repaired before the recorder starts (RepairCutRecordings), they open and play before the
// first recording's folder might need their room. Two recordings of five channels: the cut
// one and the one before it.
constexpr size_t kNewestFirst = 10;

std::vector<size_t> check_order(const glob_t& list, bool newest_only) {
  std::vector<size_t> first, rest;
  auto folder = [&](size_t i) {
    const char* path = list.gl_pathv[i];
    const char* slash = std::strrchr(path, '/');
    return std::string_view(path, slash != nullptr ? size_t(slash - path) : 0);
  };
  // The listing is sorted, so each folder's files lie together.
  for (size_t begin = 0, end; begin < list.gl_pathc; begin = end) {
    for (end = begin + 1; end < list.gl_pathc && folder(end) == folder(begin); ++end) {
    }
    const size_t newest = end - std::min(end - begin, kNewestFirst);
    for (size_t i = begin; i < end; ++i) (i >= newest ? first : rest).push_back(i);
  }
  if (!newest_only) first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

// The debug switch as read at the start: 1 when it was on, 0 off, -1 unreadable.
int debug_switch_read() {
  FILE* f = std::fopen(kDebugSwitch, "r");
  if (f == nullptr) return -1;
  char buf[5] = {};
  size_t n = std::fread(buf, 1, 4, f);
  std::fclose(f);
  buf[n] = '\0';
  return std::atoi(buf);
}

}  // namespace

void filecheck_progress_set(void (*on_file)()) { g_on_file = on_file; }

void filecheck_cap_getters_set(const filecheck_cap_getters* getters) {
  g_cap = getters != nullptr ? *getters : filecheck_cap_getters{};
}

time_t filecheck_startup_time() {
  // Field 22 of /proc/self/stat: the start in clock ticks after boot.
  FILE* f = std::fopen("/proc/self/stat", "r");
  if (f == nullptr) return time(nullptr);
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  unsigned long long start_ticks = 0;
  if (p == nullptr || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u "
                                         "%*d %*d %*d %*d %*d %*d %llu",
                                  &start_ticks) != 1)
    return time(nullptr);
  timespec boot{}, now{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  clock_gettime(CLOCK_REALTIME, &now);
  long hz = sysconf(_SC_CLK_TCK);
  double up = double(boot.tv_sec) + boot.tv_nsec / 1e9;
  double started = double(start_ticks) / double(hz > 0 ? hz : 100);
  // A second earlier: the start tick is coarse, and a file the recorder touched in the same
  // second as the start must count as new.
  return now.tv_sec - time_t(up - started) - 1;
}

void set_trfs_debug(int on) {
  FILE* f = std::fopen(kDebugSwitch, "w");
  if (f == nullptr) return;
  const char value[4] = {on ? '1' : '0', 0, 0, 0};
  std::fwrite(value, 1, sizeof value, f);
  std::fclose(f);
}

namespace {

// Walks the recordings, the debug output off meanwhile; only the newest of each folder when
// `newest_only`.
void check_walk(bool newest_only) {
  int debug = debug_switch_read();
  if (debug == 1) set_trfs_debug(0);
  time_t since = filecheck_startup_time();

  char pattern[64];
  std::snprintf(pattern, sizeof pattern, "%s/**/*.mp4", kCardRoot);
  glob_t list{};
  if (glob(pattern, 0, nullptr, &list) == 0) {
    std::vector<size_t> order = check_order(list, newest_only);
    for (size_t i : order) {
      file_check(list.gl_pathv[i], since);
      if (g_on_file != nullptr) g_on_file();
    }
  }
  globfree(&list);

  if (debug == 1) set_trfs_debug(1);
}

}  // namespace

int RepairCutRecordings() {
  check_walk(true);
  return 0;
}

int StartFileCheck() {
  check_walk(false);
  return 0;
}

int dump_log(const char* data, int length) {
  FILE* f = std::fopen(kDumpLog, "a+");
  if (f == nullptr) return 0;
  time_t now = time(nullptr);
  tm local{};
  char stamp[32];
  if (localtime_r(&now, &local) != nullptr && std::strftime(stamp, sizeof stamp, "%y%m%d%H%M%S", &local) > 0)
    std::fprintf(f, "[%s] ", stamp);
  if (length > 0 && data != nullptr && std::fwrite(data, 1, size_t(length), f) == size_t(length))
    std::fputc('\n', f);
  else
    std::printf(BBX_COLOR_ERR "[FUN]%s [LINE]%d  can't write data to a local file\n" BBX_COLOR_END,
                "dump_log", __LINE__);
  return std::fclose(f);
}
