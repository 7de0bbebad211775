// Debug log of the raw receiver output: written under "/tmp" while "/mnt/extsd/GPS_DEBUG"
// existed at start, steered by the live view through gpsLog_Stop, moved to the card at its end.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "Gps/gps_internal.h"
#include "dashcam/log.h"

namespace {

// Captures received bytes in a file and later copies that file to the card. gpsLogStart opens it
// and remembers its path, gpsLogAppend adds data while gpsLog_Stop is 0, and gpsLogControl turns
// the flag values 3, 1 and 2 into restart, finish with an end stamp, and plain move. Both ways of
// ending go through gps_log_close_and_move, which leaves gpsLogFile null and the path empty.
constexpr char GPS_LOG_DIR[] = "/tmp/";
constexpr char GPS_LOG_NAME[] = "gpsLog";
constexpr char GPS_LOG_EXT[] = ".txt";
constexpr char GPS_LOG_CARD_DIR[] = "/mnt/extsd/";
constexpr size_t GPS_LOG_PATH_MAX = 255;
constexpr size_t GPS_LOG_COPY_CHUNK = 64 * 1024;

FILE* gpsLogFile;
std::string gpsLogFilePath;

tm gps_log_now() {
  const time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  return t;
}

// fmt must take six ints in the order year, month, day, hour, minute, second, and gpsLogFile must
// be open.
void gps_log_stamp(const char* fmt) {
  const tm t = gps_log_now();
  std::fprintf(gpsLogFile, fmt, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
               t.tm_sec);
}

// Closes the log and moves it to the card under its base name.
void gps_log_close_and_move() {
  std::fclose(gpsLogFile);
  gpsLogFile = nullptr;
  // With no open file the value 2 makes gpsLogControl do nothing until the flag becomes 3.
  gpsLog_Stop = 2;
  const std::string base = gpsLogFilePath.substr(gpsLogFilePath.rfind('/') + 1);
  const std::string dest = std::string(GPS_LOG_CARD_DIR) + base;
  const int result = gpsLogMove(dest.c_str());
  std::printf("move(%d) %s -> %s\n", result, gpsLogFilePath.c_str(), dest.c_str());
  // The source is deleted only after a copy that returned 0; otherwise it stays in its directory.
  if (result == 0) unlink(gpsLogFilePath.c_str());
  gpsLogFilePath.clear();
}

}  // namespace

void gpsLogStart() {
  tm t = gps_log_now();
  char stamp[64];
  char path[GPS_LOG_PATH_MAX + 1];
  for (;;) {
    std::snprintf(stamp, sizeof(stamp), "%04d%02d%02d-%02dh%02dm%02ds", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::snprintf(path, sizeof(path), "%s%s_%s%s", GPS_LOG_DIR, GPS_LOG_NAME, stamp, GPS_LOG_EXT);
    if (access(path, F_OK) != 0) break;
    ++t.tm_sec;  // a name in use: next second, without carrying into the minutes
  }
  gpsLogFile = std::fopen(path, "wb");
  if (gpsLogFile == nullptr) {
    BBX_ERR("gps log create fail %s\n", path);
    return;
  }
  gpsLogFilePath = path;
  gps_log_stamp("START TIME %d/%02d/%02d %02d:%02d:%02d\n\n");
  std::fflush(gpsLogFile);
}

void gpsLogControl() {
  if (gpsDebugMode != 1) return;
  // Read once, so that all three branches judge the same value.
  const uint8_t control = gpsLog_Stop;
  if (control == 3) {
    gpsLogStart();
    gpsLog_Stop = 0;
  } else if (control == 1 && gpsLogFile != nullptr) {
    gpsLogFinish();
  } else if (control == 2 && gpsLogFile != nullptr) {
    gps_log_close_and_move();
  }
}

void gpsLogAppend(const char* data, size_t size) {
  if (gpsLogFile == nullptr || gpsLog_Stop != 0) return;
  if (std::fwrite(data, 1, size, gpsLogFile) != size || std::fputc('\n', gpsLogFile) == EOF ||
      std::fflush(gpsLogFile) != 0) {
    // After a short write or failed flush, appending stops and the next gpsLogControl call moves
    // what was written.
    gpsLog_Stop = 2;
  }
}

void gpsLogFinish() {
  if (gpsLogFile == nullptr) return;
  gps_log_stamp("\n\nEND TIME %d/%02d/%02d %02d:%02d:%02d\n");
  gps_log_close_and_move();
}

const char* gpsLogPath() { return gpsLogFilePath.c_str(); }

// Copies the log without removing it. Returns 0 when copied, 1 without a readable source, 2 when
// dest cannot be created, 3 on a failed write, 4 when dest is the log itself, 10 without memory.
int gpsLogMove(const char* dest) {
  if (gpsLogFilePath.empty()) return 1;
  // Opening the same path for writing would empty the log before it was read.
  if (gpsLogFilePath == dest) return 4;
  std::unique_ptr<char[]> chunk(new (std::nothrow) char[GPS_LOG_COPY_CHUNK]);
  if (!chunk) return 10;
  FILE* in = std::fopen(gpsLogFilePath.c_str(), "rb");
  if (in == nullptr) return 1;
  FILE* out = std::fopen(dest, "wb");
  if (out == nullptr) {
    std::fclose(in);
    return 2;
  }
  int result = 0;
  while (result == 0) {
    const size_t n = std::fread(chunk.get(), 1, GPS_LOG_COPY_CHUNK, in);
    if (n == 0) break;
    if (std::fwrite(chunk.get(), 1, n, out) != n) result = 3;
  }
  std::fclose(in);
  // fclose writes out what is still buffered, so a full card may show up only here.
  if (std::fclose(out) != 0 && result == 0) result = 3;
  if (result == 3) unlink(dest);
  return result;
}
