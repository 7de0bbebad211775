// Framing of NMEA sentences: choice of the sentence to parse, the '$'..'*' state machine with
// its XOR checksum, and the bounds on type and field lengths.
#include <cstring>
#include <string_view>

#include "Gps/gps_internal.h"

namespace {

// Offset of the next "$xxKIND" at or after from, whatever the talker xx: receivers name the
// same sentence GP, GN, GL, GA, GB or BD depending on the constellations they track.
size_t gps_find_kind(std::string_view data, std::string_view kind, size_t from = 0) {
  for (size_t at = data.find('$', from); at != std::string_view::npos;
       at = data.find('$', at + 1)) {
    if (data.size() - at >= 6 && gpsIsTalker(data.substr(at + 1, 2)) &&
        data.substr(at + 3, 3) == kind) {
      return at;
    }
  }
  return std::string_view::npos;
}

// Offset of the sentence to parse: the next-to-last RMC (the last may still be arriving),
// else the first GSA, else the first GSV; npos when there is none.
size_t gps_frame_start(std::string_view data) {
  constexpr auto npos = std::string_view::npos;
  size_t last = npos, before = npos;
  for (size_t at = gps_find_kind(data, "RMC"); at != npos;
       at = gps_find_kind(data, "RMC", at + 1)) {
    before = last;
    last = at;
  }
  if (last != npos) return before != npos ? before : last;
  const size_t gsa = gps_find_kind(data, "GSA");
  if (gsa != npos) return gsa;
  return gps_find_kind(data, "GSV");
}

int gps_hex_digit(char c) { return c <= '9' ? c - '0' : c - 55; }

struct Frame {
  char type[GPS_TYPE_MAX + 1];
  size_t typeLen;
  char body[GPS_BODY_MAX + 1];
  size_t bodyLen;
  uint8_t checksum;
  int digits[2];
  int digitCount;
};

int gps_frame_parse(Frame& f) {
  f.type[f.typeLen] = '\0';
  f.body[f.bodyLen] = '\0';
  gpsParseSentence(f.type, f.body);
  gpsFrameState = 0;
  return 0;
}

}  // namespace

int gpsFrameSentence(char* buf, size_t size, int mode, int lineMode) {
  (void)mode;
  gpsLogControl();
  gpsLogAppend(buf, size);

  const std::string_view data(buf, size);
  const size_t start = gps_frame_start(data);
  if (start == std::string_view::npos) return -1;
  if (lineMode == 1 && data.find('\n', start + 6) == std::string_view::npos) return -1;

  Frame f{};
  for (size_t i = start; i < size; ++i) {
    const char c = buf[i];
    switch (gpsFrameState) {
      case 0:
        if (c != '$') break;
        if (gpsBaudSwitchPending) gpsFinishSpeedSwitch();
        f = Frame{};
        gpsFrameState = 1;
        break;
      case 1:
        if (c == ',' || c == '*') {
          if (c == ',') f.checksum ^= static_cast<uint8_t>(c);
          gpsFrameState = c == ',' ? 2 : 3;
        } else if (f.typeLen == GPS_TYPE_MAX) {
          gpsFrameState = 0;  // over-long type
        } else {
          f.checksum ^= static_cast<uint8_t>(c);
          f.type[f.typeLen++] = c;
        }
        break;
      case 2:
        if (c == '*') {
          gpsFrameState = 3;
        } else if (c == '\r') {
          return gps_frame_parse(f);  // a sentence without checksum
        } else if (f.bodyLen == GPS_BODY_MAX) {
          gpsFrameState = 0;  // over-long fields
        } else {
          f.checksum ^= static_cast<uint8_t>(c);
          f.body[f.bodyLen++] = c;
        }
        break;
      case 3:
        f.digits[f.digitCount++] = gps_hex_digit(c);
        if (f.digitCount < 2) break;
        if (f.digits[0] * 16 + f.digits[1] == f.checksum) return gps_frame_parse(f);
        gpsFrameState = 0;
        break;
      default:
        gpsFrameState = 0;
        break;
    }
  }
  return -1;
}
