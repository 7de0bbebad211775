// Parsing of the three sentence kinds the system uses into gpsInfo and gMonitorData.
// Every field is read within its own terminated text; nothing is copied past a buffer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "Gps/gps_internal.h"

namespace {

// Turns one framed sentence into receiver state. gpsParseSentence cuts the body into terminated
// fields and hands them to the RMC, GSA or GSV parser by the last three letters of the type. The
// order of sentences matters: the speed of an RMC depends on the fix mode that the latest GSA left
// behind. GSV messages add up their SNRs in shared totals, which are published and cleared at the
// last message of a cycle.
constexpr double GPS_KNOTS_TO_KMH = 1.852;
constexpr double GPS_SPEED_FLOOR = 5.0;  // km/h; slower reads as standing
constexpr int GPS_SNR_COUNTED = 10;      // SNRs above this enter the mean

// Field n (counted from 1 after the type), "" when missing.
const char* gps_field(const char* const fields[GPS_FIELDS_MAX], int n) {
  return n >= 1 && n <= GPS_FIELDS_MAX ? fields[n - 1] : "";
}

int gps_read_int(const char* text) { return gpsToInt(gpsReadNumber(text)); }

// The number written by up to count characters of text from pos (0 when there are none).
double gps_read_part(const char* text, size_t pos, size_t count) {
  const size_t len = std::strlen(text);
  if (pos >= len) return 0;
  char part[16] = {};
  // At most 15 characters are copied, so the zeroed array stays terminated. For "123519.000" with
  // pos 2 and count 2 the part is "35".
  const size_t n = std::min({count, len - pos, sizeof(part) - 1});
  std::memcpy(part, text + pos, n);
  return gpsReadNumber(part);
}

// ddmm.mmmm (degree digits given) to signed degrees.
double gps_degrees(const char* text, size_t degreeDigits, bool negative) {
  const double deg = gps_read_part(text, 0, degreeDigits);
  // The text must be at least degreeDigits long, which the callers check. "4807.038" with two
  // digits gives 48 + 7.038 / 60 = 48.1173.
  const double minutes = gpsReadNumber(text + degreeDigits);
  const double value = deg + minutes / 60.0;
  return negative ? -value : value;
}

void gps_store_rmc_text(const char* type, const char* const fields[GPS_FIELDS_MAX], int count) {
  char text[GPS_RMC_TEXT_MAX];
  size_t len = 0;
  auto put = [&](const char* s) {
    for (; *s != '\0' && len < sizeof(text); ++s) text[len++] = *s;
  };
  // The sentence is put together again from its fields, because splitting overwrote the commas
  // with terminators.
  put("$");
  put(type);
  put(",");
  for (int i = 0; i < count; ++i) {
    if (i > 0) put(",");
    put(fields[i]);
  }
  std::memcpy(gpsInfo.rmcText, text, len);
  // A text that fills all of the buffer stays unterminated, so readers have to go by rmcLen.
  if (len < sizeof(text)) gpsInfo.rmcText[len] = '\0';
  gpsInfo.rmcLen = static_cast<int32_t>(len);
}

void gps_parse_rmc(const char* type, const char* const fields[GPS_FIELDS_MAX], int count) {
  // Stored before the status is judged, so a void sentence also replaces the text.
  gps_store_rmc_text(type, fields, count);
  const char* status = gps_field(fields, 2);
  gpsInfo.status = status[0] != '\0' ? status[0] : 'V';
  const bool valid = gpsInfo.status == 'A';
  // A void sentence leaves time, position, speed and date as they were. In test mode time, course
  // and date are still taken, but position and speed are not.
  if (!valid && gpsTestMode == 0) return;

  const char* time = gps_field(fields, 1);
  gpsInfo.hour = gpsToInt(gps_read_part(time, 0, 2));
  gpsInfo.minute = gpsToInt(gps_read_part(time, 2, 2));
  gpsInfo.second = gpsToInt(gps_read_part(time, 4, 2));
  if (valid) {
    const char* lat = gps_field(fields, 3);
    // Requiring more than the degree digits keeps the minutes pointer inside the text; a shorter
    // field keeps the old position.
    if (std::strlen(lat) > 2) {
      gpsInfo.latitude = gps_degrees(lat, 2, std::strcmp(gps_field(fields, 4), "S") == 0);
    }
    const char* lon = gps_field(fields, 5);
    if (std::strlen(lon) > 3) {
      gpsInfo.longitude = gps_degrees(lon, 3, std::strcmp(gps_field(fields, 6), "W") == 0);
    }
    const double kmh = gpsReadNumber(gps_field(fields, 7)) * GPS_KNOTS_TO_KMH;
    gpsInfo.rawSpeed = kmh;
    // 22.4 knots are 41.5 km/h and are shown only with fix mode 3; rawSpeed keeps the value in
    // either case.
    gpsInfo.speed = (kmh < GPS_SPEED_FLOOR || gpsInfo.fixMode != 3) ? 0 : kmh;
  }
  gpsInfo.course = gpsReadNumber(gps_field(fields, 8));
  const char* date = gps_field(fields, 9);
  gpsInfo.day = gpsToInt(gps_read_part(date, 0, 2));
  gpsInfo.month = gpsToInt(gps_read_part(date, 2, 2));
  gpsInfo.year = 2000 + gpsToInt(gps_read_part(date, 4, 2));
  (void)gps_field(fields, 10);  // magnetic variation: read by the module's format, unused
  if (valid) gpsNewRmc = 1;
}

void gps_parse_gsa(const char* const fields[GPS_FIELDS_MAX]) {
  int used = 0;
  // Fields 3 to 14 are the twelve satellite id slots; an empty slot reads as 0 and is not counted.
  for (int n = 3; n <= 14; ++n) {
    if (gps_read_int(gps_field(fields, n)) != 0) ++used;
  }
  gpsInfo.satsUsed = used;
  gpsInfo.fixMode = gps_read_int(gps_field(fields, 2));
  gMonitorData.fixMode = gpsInfo.fixMode;
  gpsInfo.hdop = gpsReadNumber(gps_field(fields, 16));
}

void gps_parse_gsv(const char* const fields[GPS_FIELDS_MAX]) {
  gsv_num = gps_read_int(gps_field(fields, 1));
  msg_num = gps_read_int(gps_field(fields, 2));
  gMonitorData.satsInView = gps_read_int(gps_field(fields, 3));
  if (msg_num == 1) gpsInfo.firstSnr = gps_read_int(gps_field(fields, 7));
  for (int j = 0; j < 4; ++j) {
    // Each satellite takes four fields, id first and SNR last: j = 1 reads the id from field 8 and
    // the SNR from field 11. Missing satellites read as 0.
    const int s = gps_read_int(gps_field(fields, 7 + 4 * j));
    const int id = gps_read_int(gps_field(fields, 4 + 4 * j));
    snr[j] = s;
    if (s > GPS_SNR_COUNTED) {
      snr_avr += static_cast<float>(s);
      ++snr_cnt;
    }
    // A message number of 0 or above 9 would index outside the table (and a huge one would
    // overflow the index itself).
    if (msg_num >= 1 && msg_num <= GPS_MONITOR_SATS / 4) {
      // Message 3 with j = 2 lands at index 10; message 9 with j = 3 at 35, the last one.
      gMonitorData.sats[(msg_num - 1) * 4 + j] = {id, s};
    }
    if (s > snr_max) snr_max = s;
  }
  if (msg_num == gsv_num) {
    // A cycle without any SNR above the limit gives 0 instead of dividing by zero.
    gpsInfo.snrMean = snr_cnt > 0 ? gpsToInt(snr_avr / static_cast<float>(snr_cnt)) : 0;
    gpsInfo.snrMax = snr_max;
    snr_avr = 0;
    snr_cnt = 0;
    snr_max = 0;
  }
}

}  // namespace

// Reads as far as the text looks like a plain decimal and ignores the rest, so an exponent is not
// applied and text without digits gives 0.
double gpsReadNumber(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  double value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + (*p - '0');
  if (*p == '.') {
    double scale = 0.1;
    for (++p; *p >= '0' && *p <= '9'; ++p, scale /= 10) value += (*p - '0') * scale;
  }
  return negative ? -value : value;
}

// Writes terminators over the commas of body, and the returned pointers point into it, so body
// must outlive fields. When all slots are used, the last field still ends at its comma and the
// remainder is dropped.
int gpsSplitFields(char* body, const char* fields[GPS_FIELDS_MAX]) {
  int count = 0;
  char* p = body;
  while (count < GPS_FIELDS_MAX) {
    fields[count++] = p;
    char* comma = std::strchr(p, ',');
    if (comma == nullptr) break;
    *comma = '\0';
    p = comma + 1;
  }
  for (int i = count; i < GPS_FIELDS_MAX; ++i) fields[i] = "";
  return count;
}

bool gpsIsTalker(std::string_view talker) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  return talker.size() == 2 && upper(talker[0]) && upper(talker[1]) && talker[0] != 'P';
}

// For "GNRMC" the talker is "GN" and the kind "RMC". The result is 0 for ignored types too, so it
// does not tell whether anything was stored.
int gpsParseSentence(const char* type, char* body) {
  const char* fields[GPS_FIELDS_MAX];
  const int count = gpsSplitFields(body, fields);
  // The sentence counts by its kind, whatever talker sent it.
  const std::string_view t(type);
  if (t.size() != 5 || !gpsIsTalker(t.substr(0, 2))) return 0;
  const std::string_view kind = t.substr(2);
  if (kind == "RMC") {
    gps_parse_rmc(type, fields, count);
  } else if (kind == "GSA") {
    gps_parse_gsa(fields);
  } else if (kind == "GSV") {
    gps_parse_gsv(fields);
  }
  return 0;
}
