// The drive-log readers over a database file as it may come off the card: the AI-event
// counts, the newest parking drive, the newest parking trip, the trip CSV export, thumbnail
// counting and reading, the row count and the integrity check. The input is the whole file,
// held on a card in memory.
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
#include "mem_vfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every open logs a few lines; at fuzzing speed that is only noise.
  static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)quiet;
  // SQLite's memory comes from an arena (see mem_arena); lookaside slots and the page cache's
  // first block would only hide allocations from it. Set before SQLite's first use.
  static const bool configured =
      mem_arena::install() && sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0) == SQLITE_OK &&
      sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) == SQLITE_OK;
  (void)configured;
  mem_arena::reset();
  // The file lives on a card in memory, under the path the readers are given.
  mem_vfs::install();
  const char* db = "/mnt/extsd/vexaDB/fuzz.db";
  mem_vfs::files()[db].assign(data, data + size);
  const std::string out = "/tmp/drivelog_fuzz_" + std::to_string(getpid()) + ".out";

  AiEventCounts counts{};
  vexa_ai_counts_read(db, INT_MIN, INT_MAX, &counts);
  int a = 0, b = 0, c = 0, d = 0;
  vexa_drive_last_time_read(db, &a, &b);
  vexa_parking_trip_last_read(db, &a, &b, &c, &d);
  // One sink for every input's export: an open and close per input cost more than the export.
  static FILE* const csv = std::fopen("/dev/null", "w");
  if (csv != nullptr) vexa_trip_csv_write(db, csv);
  vexa_thumbnail_count_in(db, "a'b");
  vexa_thumbnail_read_from(db, "a'b", out.c_str());
  if (vexa_table_row_count(db, "GPS") >= 0) fuzz_accepted();
  if (sqlite3* h = vexa_database_open(db)) {
    Check_Integrity(h);
    vexa_database_close(h);
  }
  std::remove(out.c_str());
  return 0;
}
