// The drive-log databases: connections, schema, start-up validation and pruning, and the
// temp-to-main merges. Log lines carry this file's name, "vexasqlite3".
#include "cloud/DriveLog/vexasqlite3.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>

#include "dashcam/log.h"

std::atomic<int> vexa_busy_timeout_ms{3000};

namespace {

// --- Schema: each table is created by exactly this text. -------------------------------------
constexpr char SQL_CREATE_DRIVE[] =
    "CREATE TABLE 'DRIVE'\t\t('TYPE' INTEGER NOT NULL,\t\t'START' INTEGER NOT NULL,\t\t'END' "
    "INTEGER,\t\t'DISTANCE' INTEGER,\t\t'SPEEDMAX' INTEGER,\t\t'SPEEDAVG' INTEGER,\t\t'EVTNUM' "
    "INTEGER,\t\t'MOTNUM' INTEGER,\t\t'OFFTYPE' INTEGER,\t\t'RESERVED' INTEGER);";
constexpr char SQL_CREATE_GPS[] =
    "CREATE TABLE 'GPS' (\t'TIME'\tINTEGER NOT NULL,\t'LATITUDE'\tINTEGER,\t'LONGITUDE'\tINTEGER);";
constexpr char SQL_CREATE_TRIP[] =
    "CREATE TABLE IF NOT EXISTS 'TRIP' (\t'STARTTIME'\tINTEGER NOT NULL,\t'TIME'\tINTEGER NOT "
    "NULL,\t'SPEEDMIN'\tINTEGER,\t'SPEEDMAX'\tINTEGER,\t'ROADTYPE'\tINTEGER,\t'DISTANCE'\tINTEGER,"
    "\t'ACCMAX'\tINTEGER,\t'ACCMIN'\tINTEGER,\t'SPEEDAVG'\tINTEGER,\t'ACCAVR'\tINTEGER,\t'LATITUDE'"
    "\tTEXT,\t'LONGITUDE'\tTEXT,\t'FUELAVG'\tINTEGER,\t'FUELCUTTIME'\tINTEGER,\t'HDOP'\tINTEGER);";
constexpr char SQL_CREATE_PARKINGTRIP[] =
    "CREATE TABLE IF NOT EXISTS 'PARKINGTRIP' (\t'STARTTIME'\tINTEGER NOT NULL,\t'ENDTIME'\t"
    "INTEGER NOT NULL,\t'LATITUDE'\tINTEGER,\t'LONGITUDE'\tINTEGER);";
constexpr char SQL_CREATE_AIEVENT[] =
    "CREATE TABLE 'AIEVENT'\t\t('TIME'\tINTEGER NOT NULL,\t\t'FILENAME' TEXT,\t\t'TYPE' "
    "INTEGER,\t\t'DIRECTION' INTEGER,\t\t'STRENGTH' INTEGER,\t\t'LATITUDE'\tINTEGER,\t\t"
    "'LONGITUDE'\tINTEGER);";
constexpr char SQL_CREATE_THUMBNAIL[] =
    "CREATE TABLE 'THUMBNAIL'\t\t('NAME' TEXT NOT NULL,\t\t'CH' INTEGER,\t\t'FLAG' INTEGER,\t\t"
    "'DATA' BLOB);";
constexpr char SQL_CREATE_DELETE_THUMBNAIL[] =
    "CREATE TABLE 'DELETE_THUMBNAIL'\t\t('NAME' TEXT NOT NULL);";

// Table names that may reach a statement text: the schema's own, nothing from outside.
constexpr std::array<std::string_view, 7> VEXA_TABLES = {
    "DRIVE", "GPS", "TRIP", "PARKINGTRIP", "AIEVENT", "THUMBNAIL", "DELETE_THUMBNAIL"};

bool table_known(const char* name) {
  for (auto t : VEXA_TABLES)
    if (std::strlen(name) == t.size() && strncasecmp(name, t.data(), t.size()) == 0) return true;
  return false;
}

// The rollback journal is kept on the card, beside its database, and every commit is synced
// to it: a writer killed or a power cut half-way through a commit leaves a journal from which
// the next connection rolls the file back. A journal held in memory (what these files once
// used) dies with the writer and leaves the half-written file damaged, and the start-up then
// deletes it with every row in it. A merge's commit over two files goes through a super-journal,
// so the rows land in the main file and leave the temp twin together or not at all. The
// schema names the attached file when there is one; the journal mode covers every file of
// the connection.
int journal_on_card(sqlite3* db, const char* schema) {
  char sync[64];
  std::snprintf(sync, sizeof sync, "pragma %s%ssynchronous = FULL;", schema ? schema : "",
                schema ? "." : "");
  char* err = nullptr;
  if (sqlite3_exec(db, "pragma journal_mode = DELETE;", nullptr, nullptr, &err) != SQLITE_OK ||
      sqlite3_exec(db, sync, nullptr, nullptr, &err) != SQLITE_OK) {
    BBX_FERR("SQL error: %s\n", err ? err : sqlite3_errmsg(db));
    sqlite3_free(err);
    BBX_FERR("pragma journal_mode = DELETE fail!\n");
    return -1;
  }
  BBX_FPRINTF("pragma journal_mode = DELETE success!\n");
  return 0;
}

using Creator = int (*)(sqlite3*);

int create_table(sqlite3* db, const char* table, const char* sql, const char* err_prefix) {
  if (db == nullptr) {
    BBX_FERR("%s : database not open\n", table);
    return -1;
  }
  const int exists = check_table(db, table);
  if (exists == 1) {
    BBX_FPRINTF("%s table already exists\n", table);
    return 0;
  }
  if (exists < 0) {
    BBX_FERR("Database Error!\n");
    return -1;
  }
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    BBX_FERR("%sSQL error: %s\n", err_prefix, err ? err : sqlite3_errmsg(db));
    sqlite3_free(err);
    return -1;
  }
  BBX_FPRINTF("%s success!\n", table);
  return 0;
}

// Open, integrity check (unless check_log is null), creators, close: 0 only when every step
// succeeded.
int validate_file(const char* path, const char* check_log, Creator first, Creator second) {
  if (path == nullptr) {
    BBX_FERR("database filename is NULL\n");
    return -1;
  }
  sqlite3* db = vexa_database_open(path);
  if (db == nullptr) return -1;
  int rc = 0;
  if (check_log != nullptr && Check_Integrity(db) != 0) {
    BBX_FERR("%s\n", check_log);
    rc = -1;
  } else {
    if (first(db) != 0) rc = -1;
    if (rc == 0 && second != nullptr && second(db) != 0) rc = -1;
  }
  if (vexa_database_close(db) != 0) rc = -1;
  return rc;
}

// The main GPS table's row count as the prune follows it (see gps_prune).
struct GpsTally {
  long long rows = -1;  // -1: unknown
  long long min = 0, max = 0;
};
std::mutex gps_tally_lock;
GpsTally gps_tally;

// A card put in anew, or a file removed: the next prune counts in full.
void gps_tally_forget() {
  std::lock_guard lock(gps_tally_lock);
  gps_tally = GpsTally{};
}

void remove_logged(const char* path) {
  gps_tally_forget();
  BBX_FPRINTF("Database File Delete : %s\n", path);
  std::remove(path);
}

// Validate; on failure remove the file and validate once more (the result is not handled
// further).
void validate_or_recreate(const char* path, int (*validator)(const char*)) {
  if (validator(path) == 0) return;
  remove_logged(path);
  validator(path);
}

// The drive file and its GPS file go together: a damaged one takes the other with it.
void validate_drive_pair(const char* drive, const char* gps) {
  if (vexa_dirve_db_create(drive) != 0) {
    remove_logged(drive);
    remove_logged(gps);
    vexa_dirve_db_create(drive);
  }
  if (vexa_gps_db_create(gps) != 0) {
    remove_logged(drive);
    remove_logged(gps);
    vexa_dirve_db_create(drive);
    vexa_gps_db_create(gps);
  }
}

// --- The merge procedure -----------------------------------------------------------------------
struct Merge {
  const char* temp_path;
  const char* main_path;
  const char* table;  // counted in the temp twin
  int min_rows;
  const char* insert;
  const char* remove;
};

constexpr Merge MERGE_DRIVE_BUT_NEWEST{
    VEXA_TEMP_DRIVE_DB, VEXA_DRIVE_DB, "DRIVE", 2,
    "INSERT INTO DRIVE SELECT * FROM TEMPDB.DRIVE WHERE NOT START IN (SELECT START FROM "
    "TEMPDB.DRIVE ORDER BY START DESC LIMIT 1);",
    "DELETE FROM TEMPDB.DRIVE WHERE NOT START IN (SELECT START FROM TEMPDB.DRIVE ORDER BY START "
    "DESC LIMIT 1);"};
constexpr Merge MERGE_DRIVE_ALL{VEXA_TEMP_DRIVE_DB, VEXA_DRIVE_DB, "DRIVE", 1,
                                "INSERT INTO DRIVE SELECT * FROM TEMPDB.DRIVE;",
                                "DELETE FROM TEMPDB.DRIVE;"};
constexpr Merge MERGE_GPS{VEXA_TEMP_GPS_DB, VEXA_GPS_DB, "GPS", 1,
                          "INSERT INTO GPS SELECT * FROM TEMPDB.GPS", "DELETE FROM TEMPDB.GPS;"};
constexpr Merge MERGE_AI_EVENT{VEXA_TEMP_AI_EVENT_DB, VEXA_AI_EVENT_DB, "AIEVENT", 1,
                               "INSERT INTO AIEVENT SELECT * FROM TEMPDB.AIEVENT",
                               "DELETE FROM TEMPDB.AIEVENT;"};
constexpr Merge MERGE_PARKING_TRIP{VEXA_TEMP_PARKTRIP_DB, VEXA_PARKTRIP_DB, "PARKINGTRIP", 1,
                                   "INSERT INTO PARKINGTRIP SELECT * FROM TEMPDB.PARKINGTRIP",
                                   "DELETE FROM TEMPDB.PARKINGTRIP;"};
constexpr Merge MERGE_THUMBNAIL{VEXA_TEMP_THUMBNAIL_DB, VEXA_THUMBNAIL_DB, "THUMBNAIL", 1,
                                "INSERT INTO THUMBNAIL SELECT * FROM TEMPDB.THUMBNAIL",
                                "DELETE FROM TEMPDB.THUMBNAIL;"};
constexpr Merge MERGE_THUMBNAIL_DELETE{
    VEXA_TEMP_THUMBNAIL_DB, VEXA_THUMBNAIL_DB, "DELETE_THUMBNAIL", 1,
    "DELETE FROM THUMBNAIL WHERE NAME In ( SELECT NAME FROM TEMPDB.DELETE_THUMBNAIL )",
    "DELETE FROM TEMPDB.DELETE_THUMBNAIL;"};
constexpr Merge MERGE_TRIP{VEXA_TEMP_TRIP_DB, VEXA_TRIP_DB, "TRIP", 1,
                           "INSERT INTO TRIP SELECT * FROM TEMPDB.TRIP;",
                           "DELETE FROM TEMPDB.TRIP;"};

// Moves the rows in one transaction over both files. The transaction takes its write locks on
// both files at its start (IMMEDIATE): a plain BEGIN reads the temp twin first and must upgrade
// to write it, which SQLite refuses at once, without the busy wait, when the GpsInsert thread
// writes that file meanwhile; the copied rows would then be committed without being deleted
// and come back at the next merge. For the same reason a failed DELETE rolls the copy back.
// found is set when the temp twin held enough rows to try.
int merge_run(const Merge& m, bool* found) {
  const double start = vexa_wall_seconds();
  if (found) *found = false;
  const int count = vexa_table_row_count(m.temp_path, m.table);
  BBX_FPRINTF("DB File :%s, Table Name : %s, Row Count :%d\n", m.temp_path, m.table, count);
  if (count < m.min_rows) return count < 0 ? -1 : 0;
  if (found) *found = true;
  sqlite3* db = vexa_database_open(m.main_path);
  if (db == nullptr) return -1;
  int rc = -1;
  char attach[160];
  std::snprintf(attach, sizeof attach, "ATTACH '%s' AS TEMPDB;", m.temp_path);
  if (vexa_exec(db, attach) == 0) {
    journal_on_card(db, "TEMPDB");
    if (vexa_exec(db, "BEGIN IMMEDIATE;") == 0) {
      if (vexa_exec(db, m.insert) == 0 && vexa_exec(db, m.remove) == 0)
        rc = vexa_exec(db, "COMMIT;");
      if (rc != 0) vexa_exec(db, "ROLLBACK;");
    }
  }
  vexa_database_close(db);
  BBX_FPRINTF("%s end_time :%f seconds\n", m.table, vexa_wall_seconds() - start);
  return rc;
}

// The main GPS table keeps its newest 1,000,000 rows, by count: the row ids need not be one
// run (a file written by another build, rows removed by hand, a row id taken past the
// largest), so their span is no count. A full COUNT(*) of a million rows at every merge would
// hold the calling thread (the hub, at a drive change) for a tenth of a second and more, so
// the count is taken in full once and then followed: rows are only appended above the largest
// row id and removed from the low end by this prune, so the rows above the largest id seen
// last time, counted by a range of the row-id tree, are the only change. A smallest row id
// other than the one the prune left (the file replaced, rows removed from the low end by
// another program) or a failed step starts again from a full count. The start-up's own count
// of the table is the first one; rows another program removes from the middle while dashctl
// runs are seen after the next start-up.
bool gps_ends(sqlite3* db, long long* min, long long* max) {
  sqlite3_stmt* st = nullptr;
  // Two sub-selects: each is one look-up at an end of the row-id tree, where min and max in
  // one select would scan the table.
  bool ok = sqlite3_prepare_v2(db,
                               "SELECT (SELECT min(rowid) FROM GPS), (SELECT max(rowid) FROM GPS);",
                               -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL;
  if (ok) {
    *min = sqlite3_column_int64(st, 0);
    *max = sqlite3_column_int64(st, 1);
  }
  sqlite3_finalize(st);
  return ok;
}

// Rows with from <= rowid <= upto: bounded above as well, so that rows a concurrent merge
// appends after the ends were read are left for the next prune, counted once.
long long gps_count(sqlite3* db, long long from, long long upto) {
  sqlite3_stmt* st = nullptr;
  long long n = -1;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM GPS WHERE rowid >= ? AND rowid <= ?;", -1, &st,
                         nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(st, 1, from);
    sqlite3_bind_int64(st, 2, upto);
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  }
  sqlite3_finalize(st);
  return n;
}

// The count a start-up took (-1: none), with the ends of the table as they are now.
void gps_tally_seed(int rows) {
  std::lock_guard lock(gps_tally_lock);
  gps_tally = GpsTally{};
  if (rows < 0) return;
  sqlite3* db = vexa_database_open(VEXA_GPS_DB);
  long long min = 0, max = 0;
  if (db != nullptr && gps_ends(db, &min, &max)) gps_tally = GpsTally{rows, min, max};
  vexa_database_close(db);
}

void gps_prune() {
  std::lock_guard lock(gps_tally_lock);
  GpsTally& t = gps_tally;
  sqlite3* db = vexa_database_open(VEXA_GPS_DB);
  if (db == nullptr) {
    t.rows = -1;
    return;
  }
  long long min = 0, max = 0, rows = 0;
  if (!gps_ends(db, &min, &max)) {  // empty, or unreadable: nothing to prune either way
    vexa_database_close(db);
    t = GpsTally{};
    return;
  }
  if (t.rows >= 0 && min == t.min && max >= t.max) {
    // Equal ends: nothing was added (and t.max + 1 might not fit).
    const long long added = max == t.max ? 0 : gps_count(db, t.max + 1, max);
    rows = added < 0 ? -1 : t.rows + added;
  } else {
    rows = gps_count(db, min, max);
  }
  vexa_database_close(db);
  BBX_FPRINTF("success! TableName : GPS, RecordCount:%lld\n", rows);
  t = rows < 0 ? GpsTally{} : GpsTally{rows, min, max};
  if (rows <= VEXA_GPS_MAX_ROWS) return;
  if (vexa_DeleteGpsDB(static_cast<int>(std::min<long long>(rows - VEXA_GPS_MAX_ROWS, INT_MAX))) !=
      0) {
    t.rows = -1;
    return;
  }
  // The new smallest row id, for the next prune's check.
  sqlite3* after = vexa_database_open(VEXA_GPS_DB);
  if (after != nullptr && gps_ends(after, &min, &max))
    t = GpsTally{VEXA_GPS_MAX_ROWS, min, t.max};
  else
    t.rows = -1;
  vexa_database_close(after);
}

// The drive-log files, flushed by SyncDBFiles.
constexpr const char* VEXA_FILES[] = {
    VEXA_DRIVE_DB,     VEXA_TEMP_DRIVE_DB,    VEXA_GPS_DB,       VEXA_TEMP_GPS_DB,
    VEXA_TRIP_DB,      VEXA_TEMP_TRIP_DB,     VEXA_PARKTRIP_DB,  VEXA_TEMP_PARKTRIP_DB,
    VEXA_AI_EVENT_DB,  VEXA_TEMP_AI_EVENT_DB, VEXA_THUMBNAIL_DB, VEXA_TEMP_THUMBNAIL_DB,
    VEXA_DB_DIR};

}  // namespace

// --- Connections -------------------------------------------------------------------------------

sqlite3* vexa_database_open(const char* path) {
  if (path == nullptr) {
    BBX_FERR("Cannot open database! filename is NULL\n");
    return nullptr;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    BBX_FERR("Cannot open database! filename:%s, ret_value : %s\n", path, sqlite3_errmsg(db));
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, vexa_busy_timeout_ms);
  journal_on_card(db, nullptr);
  BBX_FPRINTF("Autocommit: %d\n", sqlite3_get_autocommit(db));
  BBX_FPRINTF("database open success! : %s\n", path);
  return db;
}

int vexa_database_close(sqlite3* db) {
  if (db == nullptr) return 0;
  const int ret = sqlite3_close(db);
  if (ret != SQLITE_OK) {
    BBX_FERR("database close fail!\tret_value : %d\n", ret);
    return -1;
  }
  return 0;
}

int Check_Integrity(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return -1;
  }
  int rc = -1;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(st, 0);
    if (text == nullptr) continue;
    BBX_FPRINTF("Check_Integrity result: %s\n", text);
    if (std::strcmp(reinterpret_cast<const char*>(text), "ok") == 0) {
      rc = 0;
      break;
    }
  }
  sqlite3_finalize(st);
  return rc;
}

int check_table(sqlite3* db, const char* name) {
  BBX_FPRINTF("check_table checking for: %s start\n", name);
  if (db == nullptr) {
    BBX_FERR("check_table database not open\n");
    return -1;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' AND name=?",
                         -1, &st, nullptr) != SQLITE_OK) {
    BBX_FERR("check_table Cannot prepare statement: %s\n", sqlite3_errmsg(db));
    sqlite3_finalize(st);
    return -1;
  }
  sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT);
  const int step = sqlite3_step(st);
  sqlite3_finalize(st);
  if (step == SQLITE_ROW) {
    BBX_FPRINTF("check_table checking for: %s end \n", name);
    return 1;
  }
  BBX_FPRINTF("check_table not SQLITE_ROW : %d\n", step);
  return 0;
}

int vexa_table_row_count(const char* path, const char* table) {
  if (table == nullptr || !table_known(table)) return -1;
  char sql[64];
  std::snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM %s;", table);
  const int count = vexa_query_int(path, sql);
  BBX_FPRINTF("success! TableName : %s, RecordCount:%d\n", table, count);
  return count;
}

int vexa_query_int(const char* path, const char* sql, const char* text) {
  sqlite3* db = vexa_database_open(path);
  if (db == nullptr) return -1;
  sqlite3_stmt* st = nullptr;
  int value = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    BBX_FERR("Cannot prepare statement: %s\n", sqlite3_errmsg(db));
  } else {
    if (text != nullptr) sqlite3_bind_text(st, 1, text, -1, SQLITE_TRANSIENT);
    const int step = sqlite3_step(st);
    if (step == SQLITE_ROW)
      value = sqlite3_column_int(st, 0);
    else if (step == SQLITE_DONE)
      value = 0;
    else  // a busy or damaged file is not an empty one
      BBX_FERR("SQL error: %s\n", sqlite3_errmsg(db));
  }
  sqlite3_finalize(st);
  vexa_database_close(db);
  return value;
}

double vexa_wall_seconds() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

int vexa_exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    BBX_FERR("SQL error: %s\n", err ? err : sqlite3_errmsg(db));
    sqlite3_free(err);
    return -1;
  }
  return 0;
}

// --- Table creators ----------------------------------------------------------------------------

int vexa_drive_table_create(sqlite3* db) {
  return create_table(db, "DRIVE", SQL_CREATE_DRIVE, "");
}
int vexa_gps_table_create(sqlite3* db) { return create_table(db, "GPS", SQL_CREATE_GPS, ""); }
int vexa_trip_table_create(sqlite3* db) { return create_table(db, "TRIP", SQL_CREATE_TRIP, ""); }
int vexa_parking_trip_table_create(sqlite3* db) {
  return create_table(db, "PARKINGTRIP", SQL_CREATE_PARKINGTRIP, "");
}
int vexa_ai_event_table_create(sqlite3* db) {
  return create_table(db, "AIEVENT", SQL_CREATE_AIEVENT, "");
}
int vexa_thumbnail_table_create(sqlite3* db) {
  return create_table(db, "THUMBNAIL", SQL_CREATE_THUMBNAIL, "vexa_thumbnail_table_create ");
}
int vexa_thumbnail_delete_table_create(sqlite3* db) {
  return create_table(db, "DELETE_THUMBNAIL", SQL_CREATE_DELETE_THUMBNAIL,
                      "vexa_thumbnail_table_create ");
}

// --- File validators ---------------------------------------------------------------------------

int vexa_dirve_db_create(const char* path) {
  return validate_file(path, "vexa_dirve_db_create : Check_Integrity fail ",
                       vexa_drive_table_create, nullptr);
}
int vexa_gps_db_create(const char* path) {
  return validate_file(path, nullptr, vexa_gps_table_create, nullptr);
}
int vexa_trip_db_create(const char* path) {
  return validate_file(path, "vexa_trip_db_create : Check_Integrity fail ", vexa_trip_table_create,
                       nullptr);
}
int vexa_parking_trip_db_create(const char* path) {
  return validate_file(path, "vexa_trip_db_create : Check_Integrity fail ",
                       vexa_parking_trip_table_create, nullptr);
}
int vexa_ai_event_db_create(const char* path) {
  return validate_file(path, "vexa_ai_db_create : Check_Integrity fail ",
                       vexa_ai_event_table_create, nullptr);
}
int vexa_thumbnail_db_create(const char* path) {
  return validate_file(path, "vexa_thumbnail_db_create : Check_Integrity fail ",
                       vexa_thumbnail_table_create, nullptr);
}
int vexa_temp_thumbnail_db_create(const char* path) {
  return validate_file(path, "vexa_thumbnail_db_create : Check_Integrity fail ",
                       vexa_thumbnail_table_create, vexa_thumbnail_delete_table_create);
}

// --- Start-up ----------------------------------------------------------------------------------

void vexa_Delete_DBfile() {
  const int rows = vexa_table_row_count(VEXA_GPS_DB, "GPS");
  // The start-up's count is the prune's first: the hub's first merge need not count again.
  gps_tally_seed(rows);
  if (rows <= VEXA_GPS_MAX_ROWS) return;
  for (const char* path : {VEXA_TEMP_DRIVE_DB, VEXA_TEMP_GPS_DB, VEXA_DRIVE_DB, VEXA_GPS_DB})
    remove_logged(path);
}

int vexa_db_create() {
  const clock_t cpu_start = std::clock();
  const double wall_start = vexa_wall_seconds();
  BBX_FPRINTF("sqlite3_libversion : %s\n", sqlite3_libversion());
  BBX_FPRINTF("DB_FILE_PATH = %s, %s, %s ,%s \n", VEXA_TEMP_DRIVE_DB, VEXA_TEMP_GPS_DB,
              VEXA_TEMP_THUMBNAIL_DB, VEXA_TEMP_AI_EVENT_DB);
  validate_drive_pair(VEXA_TEMP_DRIVE_DB, VEXA_TEMP_GPS_DB);
  validate_or_recreate(VEXA_TEMP_AI_EVENT_DB, vexa_ai_event_db_create);
  validate_or_recreate(VEXA_TEMP_TRIP_DB, vexa_trip_db_create);
  validate_or_recreate(VEXA_TEMP_PARKTRIP_DB, vexa_parking_trip_db_create);
  validate_drive_pair(VEXA_DRIVE_DB, VEXA_GPS_DB);
  validate_or_recreate(VEXA_AI_EVENT_DB, vexa_ai_event_db_create);
  validate_or_recreate(VEXA_TRIP_DB, vexa_trip_db_create);
  if (vexa_table_row_count(VEXA_PARKTRIP_DB, "parkingtrip") > VEXA_PARKTRIP_MAX_ROWS)
    std::remove(VEXA_PARKTRIP_DB);
  validate_or_recreate(VEXA_PARKTRIP_DB, vexa_parking_trip_db_create);
  BBX_FPRINTF("end :%f seconds (clock) , %f seconds (gettimeofday)\n",
              static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC,
              vexa_wall_seconds() - wall_start);
  return 0;
}

// --- Merges ------------------------------------------------------------------------------------

int vexa_temp_drive_table_origin_insert() { return merge_run(MERGE_DRIVE_BUT_NEWEST, nullptr); }
int vexa_temp_drive_table_origin_all() { return merge_run(MERGE_DRIVE_ALL, nullptr); }
int vexa_temp_gps_table_origin_insert() {
  bool found = false;
  const int rc = merge_run(MERGE_GPS, &found);
  if (found) gps_prune();
  return rc;
}
int vexa_temp_parking_trip_table_origin_insert() { return merge_run(MERGE_PARKING_TRIP, nullptr); }
int vexa_temp_ai_event_table_origin_insert() { return merge_run(MERGE_AI_EVENT, nullptr); }
int vexa_temp_thumbnail_table_origin_insert() { return merge_run(MERGE_THUMBNAIL, nullptr); }
int vexa_thumbnail_origin_delete() { return merge_run(MERGE_THUMBNAIL_DELETE, nullptr); }
int vexa_temp_trip_table_merge() { return merge_run(MERGE_TRIP, nullptr); }

int vexa_temp_db_to_origin_db_insert() {
  const double start = vexa_wall_seconds();
  int rc = vexa_temp_drive_table_origin_insert();
  if (vexa_temp_gps_table_origin_insert() != 0) rc = -1;
  BBX_FPRINTF("end_time :%f seconds\n", vexa_wall_seconds() - start);
  return rc;
}

int vexa_temp_db_to_origin_db_all() {
  const double start = vexa_wall_seconds();
  int rc = vexa_temp_drive_table_origin_all();
  if (vexa_temp_gps_table_origin_insert() != 0) rc = -1;
  if (vexa_temp_ai_event_table_origin_insert() != 0) rc = -1;
  BBX_FPRINTF("end_time :%f seconds\n", vexa_wall_seconds() - start);
  return rc;
}

int vexa_DeleteGpsDB(int n) {
  const double start = vexa_wall_seconds();
  sqlite3* db = vexa_database_open(VEXA_GPS_DB);
  if (db == nullptr) return -1;
  char sql[128];
  std::snprintf(sql, sizeof sql, "DELETE FROM GPS WHERE ROWID IN (SELECT ROWID FROM GPS LIMIT %d);",
                n);
  sqlite3_stmt* st = nullptr;
  int rc = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
    const int step = sqlite3_step(st);
    if (step == SQLITE_DONE) {
      rc = 0;
      sqlite3_reset(st);
    } else {
      BBX_FERR("SQL error: %s\n", sqlite3_errmsg(db));
    }
  } else {
    BBX_FERR("Cannot prepare statement: %s\n", sqlite3_errmsg(db));
  }
  sqlite3_finalize(st);
  BBX_FPRINTF("DELETE end_time :%f seconds\n", vexa_wall_seconds() - start);
  vexa_database_close(db);
  return rc;
}

// Only the drive-log files and their folder: a sync() of every file system waits for whatever
// else is dirty (the recordings being written), which holds the hub for seconds.
int SyncDBFiles() {
  for (const char* path : VEXA_FILES) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    fsync(fd);
    close(fd);
  }
  return 0;
}

// Copied with stdio rather than through a shell: the paths never reach a command line.
int vexa_db_copy(const char* source, const char* target) {
  if (source == nullptr || target == nullptr || access(source, R_OK | W_OK) != 0) {
    BBX_FERR("vexa_db_copy : not exist the source file.[%s]\n", source ? source : "");
    return -1;
  }
  FILE* in = std::fopen(source, "rb");
  if (in == nullptr) return -1;
  FILE* out = std::fopen(target, "wb");
  if (out == nullptr) {
    std::fclose(in);
    return -1;
  }
  char buf[16384];
  bool ok = true;
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
    if (std::fwrite(buf, 1, n, out) != n) ok = false;
  if (std::ferror(in)) ok = false;
  std::fclose(in);
  if (std::fclose(out) != 0) ok = false;
  sync();
  if (!ok) {
    BBX_FERR("vexa_db_copy : [%s->%s] copy failed\n", source, target);
    return -1;
  }
  BBX_FPRINTF("vexa_db_copy : [%s->%s]copy completed !!!\n", source, target);
  return 0;
}
