// Lines of the replay file "/mnt/extsd/gps-log.nmea" (a test drive on the card) as queries of
// the speed-camera lookups. Outside input: any bytes may come.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SafeDrive/SafeDrive.h"

// --- replay lines --------------------------------------------------------------------------------

namespace {

double nmea_degrees(const char* text) {
  const double v = std::strtod(text, nullptr);
  if (!std::isfinite(v)) return 0;
  const double whole = std::trunc(v / 100);
  return whole + (v - whole * 100) / 60;
}

long whole_number(const char* text, long max) {
  const long v = std::strtol(text, nullptr, 10);
  return std::clamp(v, 0L, max);
}

}  // namespace

int safedrive_replay_parse(const char* line, SpeedCamQuery* q) {
  char buf[SAFEDRIVE_REPLAY_LINE_MAX + 1];
  std::snprintf(buf, sizeof buf, "%s", line);
  const char* tok[9];
  int n = 0;
  char* save = nullptr;
  for (char* t = strtok_r(buf, ",\r\n", &save); t != nullptr && n < 9;
       t = strtok_r(nullptr, ",\r\n", &save))
    tok[n++] = t;
  if (n < 1 || std::strcmp(tok[0], "$GPRMC") != 0 || n < 9) return -1;
  // tok[1] is the time.
  q->valid = std::strcmp(tok[2], "A") == 0 ? 1 : 0;
  double lat = nmea_degrees(tok[3]);
  if (tok[4][0] == 'S') lat = -lat;
  double lon = nmea_degrees(tok[5]);
  if (tok[6][0] == 'W') lon = -lon;
  q->latitude = lat;
  q->longitude = lon;
  q->speed = uint8_t(whole_number(tok[7], 255));
  q->course = uint16_t(whole_number(tok[8], 0xFFFF));
  return 0;
}

