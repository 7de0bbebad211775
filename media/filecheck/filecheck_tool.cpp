// Test equipment: runs StartFileCheck once with the recording settings given on the command
// line, as main would after the recording configuration is made:
//   filecheck_tool <front height> <rear height> <normal fps> <parking fps>
// Each settings read prints "getter debug=<switch bytes>" so a test sees the debug switch
// as it stood while the check ran, and "getter open=<path>" for each recording this process
// holds open at that moment (the check's own hold on the file it repairs); each recording
// taken prints "file taken". With FILECHECK_TOOL_REMOVE=<path>, that file is removed at the
// first settings read, as a folder's ring would remove it in the middle of a repair. With
// FILECHECK_TOOL_CUT_ONLY set, RepairCutRecordings runs instead.
#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "media/filecheck/filecheck.h"

namespace {

int g_height[2] = {1080, 1080};
int g_normal_fps = 30;
int g_parking_fps = 15;

void debug_print() {
  unsigned char b[8] = {};
  size_t n = 0;
  if (FILE* f = std::fopen("/proc/fs/trfs/debug", "rb")) {
    n = std::fread(b, 1, sizeof b, f);
    std::fclose(f);
  }
  std::printf("getter debug=");
  for (size_t i = 0; i < n; ++i) std::printf("%02x", b[i]);
  std::printf("\n");
}

void open_print() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return;
  while (const dirent* e = readdir(d)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 4) continue;
    target[n] = '\0';
    if (std::strcmp(target + n - 4, ".mp4") == 0) std::printf("getter open=%s\n", target);
  }
  closedir(d);
}

// What a process the program starts meanwhile inherits: the recordings among its descriptors.
void child_print() {
  if (std::getenv("FILECHECK_TOOL_CHILD") == nullptr) return;
  FILE* p = popen("ls -l /proc/self/fd/ 2>/dev/null", "r");
  if (p == nullptr) return;
  char line[PATH_MAX + 128];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    const char* mp4 = std::strstr(line, ".mp4");
    const char* to = std::strstr(line, "-> ");
    if (mp4 != nullptr && to != nullptr) std::printf("child open=%s", to + 3);
  }
  pclose(p);
}

void remove_as_asked() {
  static bool done = false;
  const char* path = std::getenv("FILECHECK_TOOL_REMOVE");
  if (done || path == nullptr) return;
  done = true;
  std::printf("getter removed %s: %d\n", path, std::remove(path));
}

int height(int cam) {
  debug_print();
  open_print();
  child_print();
  remove_as_asked();
  return g_height[cam & 1];
}
int normal_fps(int) { return g_normal_fps; }
int parking_fps(int) { return g_parking_fps; }
int normal_gop(int, int mode) { return mode == 1 ? g_normal_fps / 3 : 2; }
int parking_gop(int, int mode) { return mode == 1 ? g_parking_fps / 3 : 2; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5) {
    g_height[0] = std::atoi(argv[1]);
    g_height[1] = std::atoi(argv[2]);
    g_normal_fps = std::atoi(argv[3]);
    g_parking_fps = std::atoi(argv[4]);
  }
  static const filecheck_cap_getters getters{height, normal_fps, parking_fps, normal_gop,
                                             parking_gop};
  filecheck_cap_getters_set(&getters);
  filecheck_progress_set([] { std::printf("file taken\n"); });
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // FILECHECK_TOOL_CUT_ONLY: the pass before the recorder starts, the cut recordings alone.
  return std::getenv("FILECHECK_TOOL_CUT_ONLY") != nullptr ? RepairCutRecordings() : StartFileCheck();
}
