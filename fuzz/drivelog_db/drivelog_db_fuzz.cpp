// The drive-log readers over a database file as it may come off the card: the AI-event
// counts, the newest parking drive, the newest parking trip, the trip CSV export, thumbnail
// counting and reading, the row count and the integrity check. The input is the whole file.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

#include "cloud/DriveLog/vexa_ai.h"
#include "cloud/DriveLog/vexa_drive.h"
#include "cloud/DriveLog/vexa_trip.h"
#include "cloud/DriveLog/vexasqlite3.h"
#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every open logs a few lines; at fuzzing speed that is only noise.
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  const std::string db = "/tmp/drivelog_fuzz_" + std::to_string(getpid()) + ".db";
  const std::string out = db + ".out";
  FILE* f = std::fopen(db.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  AiEventCounts counts{};
  vexa_ai_counts_read(db.c_str(), INT_MIN, INT_MAX, &counts);
  int a = 0, b = 0, c = 0, d = 0;
  vexa_drive_last_time_read(db.c_str(), &a, &b);
  vexa_parking_trip_last_read(db.c_str(), &a, &b, &c, &d);
  if (FILE* csv = std::fopen("/dev/null", "w")) {
    vexa_trip_csv_write(db.c_str(), csv);
    std::fclose(csv);
  }
  vexa_thumbnail_count_in(db.c_str(), "a'b");
  vexa_thumbnail_read_from(db.c_str(), "a'b", out.c_str());
  if (vexa_table_row_count(db.c_str(), "GPS") >= 0) fuzz_accepted();
  if (sqlite3* h = vexa_database_open(db.c_str())) {
    Check_Integrity(h);
    vexa_database_close(h);
  }
  std::remove(out.c_str());
  std::remove(db.c_str());
  return 0;
}
