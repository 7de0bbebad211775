// The drive-log databases on the card: the twelve SQLite files under "/mnt/extsd/vexaDB",
// their schema, how a connection is opened, the start-up validation and pruning, and the
// merges that move rows from each "temp-" twin into its main file.
//
// Every operation opens its own connection and closes it before it returns. Results are 0 for
// success and -1 for failure unless said otherwise.
#pragma once

#include <sqlite3.h>

#include <atomic>

inline constexpr char VEXA_DB_DIR[] = "/mnt/extsd/vexaDB";
inline constexpr char VEXA_DRIVE_DB[] = "/mnt/extsd/vexaDB/history-drive.db";
inline constexpr char VEXA_TEMP_DRIVE_DB[] = "/mnt/extsd/vexaDB/temp-history-drive.db";
inline constexpr char VEXA_GPS_DB[] = "/mnt/extsd/vexaDB/history-gps.db";
inline constexpr char VEXA_TEMP_GPS_DB[] = "/mnt/extsd/vexaDB/temp-history-gps.db";
inline constexpr char VEXA_TRIP_DB[] = "/mnt/extsd/vexaDB/trip.db";
inline constexpr char VEXA_TEMP_TRIP_DB[] = "/mnt/extsd/vexaDB/temp-trip.db";
inline constexpr char VEXA_PARKTRIP_DB[] = "/mnt/extsd/vexaDB/parktrip.db";
inline constexpr char VEXA_TEMP_PARKTRIP_DB[] = "/mnt/extsd/vexaDB/temp-parktrip.db";
inline constexpr char VEXA_AI_EVENT_DB[] = "/mnt/extsd/vexaDB/ai-event.db";
inline constexpr char VEXA_TEMP_AI_EVENT_DB[] = "/mnt/extsd/vexaDB/temp-ai-event.db";
inline constexpr char VEXA_THUMBNAIL_DB[] = "/mnt/extsd/vexaDB/thumbnail.db";
inline constexpr char VEXA_TEMP_THUMBNAIL_DB[] = "/mnt/extsd/vexaDB/temp-thumbnail.db";

// The main GPS table keeps at most this many rows; above it at start-up the drive and GPS
// files are dropped.
inline constexpr int VEXA_GPS_MAX_ROWS = 1000000;
// parktrip.db is dropped at start-up above this many rows.
inline constexpr int VEXA_PARKTRIP_MAX_ROWS = 10000;

// How long a statement waits for a file that another connection holds locked, in ms. The hub,
// the GpsInsert thread and the trip logger write the same files; without a wait a statement
// that meets the other's lock fails at once and its rows are lost.
extern std::atomic<int> vexa_busy_timeout_ms;

// --- Connections ---------------------------------------------------------------------------
// Opens (creating when missing) a database file with its rollback journal on the card, synced
// at every commit, and the busy wait.
// Returns the handle, or nullptr when the path is missing or the open fails.
sqlite3* vexa_database_open(const char* path);
// Closes a handle; nullptr counts as success. -1 when SQLite refuses the close.
int vexa_database_close(sqlite3* db);
// 0 when "PRAGMA integrity_check;" answers "ok", else -1.
int Check_Integrity(sqlite3* db);
// 1 the table exists, 0 it does not, -1 error (no handle, failed prepare).
int check_table(sqlite3* db, const char* name);
// Rows of table in the file at path, or -1 (open failure, table not of the drive-log schema,
// missing table). Creates an empty file when it is missing.
int vexa_table_row_count(const char* path, const char* table);

// Runs one statement that binds nothing; an error is logged as "SQL error: %s". 0 or -1.
int vexa_exec(sqlite3* db, const char* sql);
// Opens path and returns the first column of the first row of sql as an int (0 when no row
// comes), with text bound to its one parameter when given; -1 when the open, the prepare
// ("Cannot prepare statement: %s") or the step fails.
int vexa_query_int(const char* path, const char* sql, const char* text = nullptr);
// Wall time in seconds, for the elapsed-time log lines.
double vexa_wall_seconds();

// --- Table creators (open handle; 0 exists or created, -1 failure) ----------------------------
int vexa_drive_table_create(sqlite3* db);
int vexa_gps_table_create(sqlite3* db);
int vexa_trip_table_create(sqlite3* db);
int vexa_parking_trip_table_create(sqlite3* db);
int vexa_ai_event_table_create(sqlite3* db);
int vexa_thumbnail_table_create(sqlite3* db);
int vexa_thumbnail_delete_table_create(sqlite3* db);

// --- File validators (path; integrity check then creators; 0 or -1) ---------------------------
int vexa_dirve_db_create(const char* path);
// Creates the GPS table only, without an integrity check.
int vexa_gps_db_create(const char* path);
int vexa_trip_db_create(const char* path);
int vexa_parking_trip_db_create(const char* path);
int vexa_ai_event_db_create(const char* path);
int vexa_thumbnail_db_create(const char* path);
int vexa_temp_thumbnail_db_create(const char* path);

// --- Start-up (main, card present) ----------------------------------------------------------
// Drops the four drive and GPS files when history-gps.db holds more than 1,000,000 GPS rows.
void vexa_Delete_DBfile();
// Validates every drive-log file except the thumbnail files, recreating damaged ones; drops
// parktrip.db above 10,000 rows. Returns 0.
int vexa_db_create();

// --- Merges (temp twin into main file) --------------------------------------------------------
// Each returns 0 when the rows moved or there was nothing to move, -1 when a step failed (the
// temp rows then stay for the next merge).
int vexa_temp_drive_table_origin_insert();  // every drive row except the newest
int vexa_temp_drive_table_origin_all();
int vexa_temp_gps_table_origin_insert();  // then prunes the main table to 1,000,000 rows
int vexa_temp_parking_trip_table_origin_insert();
int vexa_temp_ai_event_table_origin_insert();
int vexa_temp_thumbnail_table_origin_insert();
int vexa_thumbnail_origin_delete();
// TRIP, for the trip logger.
int vexa_temp_trip_table_merge();
// Drive rows except the newest, then GPS.
int vexa_temp_db_to_origin_db_insert();
// All drive rows, then GPS, then AI events.
int vexa_temp_db_to_origin_db_all();

// Removes the first n GPS rows (row-id order) of history-gps.db.
int vexa_DeleteGpsDB(int n);
// Flushes the drive-log files to the card. Returns 0.
int SyncDBFiles();
// Copies a database file (source must be readable and writable). Nothing calls it.
int vexa_db_copy(const char* source, const char* target);
