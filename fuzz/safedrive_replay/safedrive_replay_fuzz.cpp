// A replay file: cut into lines as the thread reads them (at most 79 characters a read), each
// line parsed, and each accepted query looked up in two generated zones. The drive starts
// afresh for each input.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SafeDrive/SafeDrive.h"
#include "SpeedCam/spdcam.h"
#include "SpeedCam/spdcam_lookup.h"
#include "fuzz_accept.h"

namespace {

void load(const char* name, int zone) {
  std::ifstream f(std::string(SPDCAM_FIXTURES) + "/" + name, std::ios::binary);
  std::vector<uint8_t> c{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  if (c.size() <= sizeof(SpeedCamContainer)) return;
  if (spdcam_db_decode(std::span<const uint8_t>(c).subspan(sizeof(SpeedCamContainer)),
                       &g_spdcamZones[zone]) == 0)
    g_openZones[zone] = 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loaded = [] {
    load("approach_kmh.bin", 0);
    load("approach_south.bin", 1);
    return true;
  }();
  (void)loaded;
  spdcam_lookup_reset();
  spdcam_memory_clear(0);
  spdcam_memory_clear(1);
  spdcam_motion_reset();
  size_t at = 0;
  while (at < size) {
    // fgets: up to 79 characters, through the first line feed.
    size_t n = 0;
    while (at + n < size && n < SAFEDRIVE_REPLAY_LINE_MAX && data[at + n] != '\n') ++n;
    if (at + n < size && n < SAFEDRIVE_REPLAY_LINE_MAX) ++n;  // the line feed
    std::string line(reinterpret_cast<const char*>(data + at), n);
    line = line.c_str();  // fgets stops reading text at a zero byte too
    at += n;
    SpeedCamQuery q{};
    if (safedrive_replay_parse(line.c_str(), &q) != 0) continue;
    fuzz_accepted();
    SpeedCamReport r;
    SPDCAM_Lookup(&q, &r, 2);
  }
  return 0;
}
