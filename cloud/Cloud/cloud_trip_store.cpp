// Trip rows by STARTTIME, with the value bound rather than written into the statement.
#include "cloud/Cloud/cloud_trip_store.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>

#include "cloud/DriveLog/vexasqlite3.h"
#include "dashcam/log.h"

namespace {

// Runs sql with start bound to its one parameter; each row's columns go to row_fn. 0 or -1.
int run_bound(const char* path, const char* sql, int start, void (*row_fn)(sqlite3_stmt*, void*),
              void* arg) {
  sqlite3* db = nullptr;
  // Opened without creating: a missing file is not to be made by an upload.
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // SQLite normally hands back a handle even when opening fails; it holds the message and still
    // has to be closed.
    BBX_FERR("Can't open database: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return -1;
  }
  // Lets a statement wait for another connection's lock instead of failing at once.
  sqlite3_busy_timeout(db, vexa_busy_timeout_ms);
  sqlite3_stmt* st = nullptr;
  int rc = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    BBX_FERR("Cannot prepare statement: %s\n", sqlite3_errmsg(db));
  } else {
    // The query for the newest trip has no parameter, so its start is ignored.
    if (sqlite3_bind_parameter_count(st) > 0) sqlite3_bind_int(st, 1, start);
    int step;
    // Rows are handed over as they come, so a later error returns -1 after row_fn has already seen
    // some.
    while ((step = sqlite3_step(st)) == SQLITE_ROW)
      if (row_fn != nullptr) row_fn(st, arg);
    if (step == SQLITE_DONE)
      rc = 0;
    else
      BBX_FERR("SQL error: %s\n", sqlite3_errmsg(db));
  }
  // The statement goes first, since sqlite3_close refuses a connection with an open one;
  // finalizing a null statement does nothing.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rc;
}

}  // namespace

int cloud_trip_newest_start(int* start) {
  // The flag tells an empty table from a trip whose STARTTIME is 0.
  struct Found {
    bool any = false;
    int value = 0;
  } found;
  const int rc = run_bound(
      VEXA_TRIP_DB, "SELECT STARTTIME FROM TRIP ORDER BY STARTTIME DESC LIMIT 1;", 0,
      [](sqlite3_stmt* st, void* arg) {
        auto* f = static_cast<Found*>(arg);
        f->any = true;
        f->value = sqlite3_column_int(st, 0);
      },
      &found);
  if (rc != 0 || !found.any) return -1;
  *start = found.value;
  return 0;
}

int cloud_trip_export_csv(int start, const char* name) {
  // Refusing a slash keeps the file directly in /tmp, and 200 characters plus "/tmp/" fit the
  // 256-byte path.
  if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr ||
      std::strlen(name) > 200)
    return -1;
  char path[256];
  std::snprintf(path, sizeof path, "/tmp/%s", name);
  BBX_FPRINTF("Export File Path: %s\n", path);
  // The file is left behind if the query fails. A start without rows gives an empty file and 0.
  FILE* out = std::fopen(path, "w");
  if (out == nullptr) return -1;
  const int rc = run_bound(
      VEXA_TRIP_DB,
      "SELECT TIME,SPEEDMIN,SPEEDMAX,ROADTYPE,DISTANCE,ACCMAX,ACCMIN,SPEEDAVG,ACCAVR,LATITUDE,"
      "LONGITUDE,FUELAVG,FUELCUTTIME,HDOP FROM TRIP WHERE STARTTIME = ?1;",
      start,
      [](sqlite3_stmt* st, void* arg) {
        FILE* f = static_cast<FILE*>(arg);
        const int n = sqlite3_column_count(st);
        for (int i = 0; i < n; ++i) {
          if (i > 0) std::fputc(',', f);
          const auto* text = sqlite3_column_text(st, i);
          // A NULL column becomes an empty field, so the later columns keep their places.
          if (text != nullptr) std::fputs(reinterpret_cast<const char*>(text), f);
        }
        std::fputc('\n', f);
      },
      out);
  // Buffered rows may reach the disk only here, so a full disk can first show as a failed close.
  if (std::fclose(out) != 0) return -1;
  return rc;
}

// Returns 0 even when no row matched.
int cloud_trip_delete(int start) {
  return run_bound(VEXA_TRIP_DB, "DELETE FROM TRIP WHERE STARTTIME = ?1;", start, nullptr, nullptr);
}

int cloud_parking_trip_delete(int start) {
  return run_bound(VEXA_PARKTRIP_DB, "DELETE FROM PARKINGTRIP WHERE STARTTIME = ?1;", start,
                   nullptr, nullptr);
}
