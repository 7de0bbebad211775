// Test tool: feeds an NMEA byte stream to the framer line by line, as the line reader hands
// it over (CR read as LF, empty lines skipped), and prints the parser's view after each line
// as one JSON object, for the corpus cross-check against an independent parser.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "Gps/gps_test_util.h"

namespace {

void gps_dump_line(int rc) {
  const GpsState& g = gpsInfo;
  std::printf(
      "{\"rc\": %d, \"status\": \"%c\", \"time\": [%d, %d, %d], \"date\": [%d, %d, %d], "
      "\"lat\": %.9f, \"lon\": %.9f, \"raw_speed\": %.6f, \"course\": %.6f, \"fix\": %d, "
      "\"used\": %d, \"hdop\": %.6f, \"in_view\": %d, \"snr_mean\": %d, \"snr_max\": %d, "
      "\"first_snr\": %d}\n",
      rc, g.status, g.hour, g.minute, g.second, g.day, g.month, g.year, g.latitude, g.longitude,
      g.rawSpeed, g.course, g.fixMode, g.satsUsed, g.hdop, gMonitorData.satsInView, g.snrMean,
      g.snrMax, g.firstSnr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gps_corpus_dump FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "gps_corpus_dump: cannot read %s\n", argv[1]);
    return 1;
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  gpsTestReset();
  std::string line;
  for (char c : data) {
    if (c == '\r') c = '\n';
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    if (line.empty()) continue;
    line.resize(std::min(line.size(), GPS_RX_BUF - 1));
    gps_dump_line(gpsTestFrame(line));
    line.clear();
  }
  return 0;
}
