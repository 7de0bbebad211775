// Drive records and the GPS track: drive start and end, the DRIVE row writes, and the
// GpsInsert thread with its track buffer.
#include "cloud/DriveLog/vexa_drive.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "cloud/DriveLog/drivelog_link.h"
#include "cloud/DriveLog/vexa_ai.h"
#include "cloud/DriveLog/vexa_trip.h"
#include "cloud/DriveLog/vexasqlite3.h"
#include "dashcam/log.h"

std::atomic<int> gStartTime{0};
std::atomic<int> g_off_type{2};
std::atomic<double> gGpsDistance{0};
std::atomic<int> gGpsMaxSpeed{0};
std::atomic<double> gGpsAvgSpeed{0};
std::atomic<int> gGpsCount{0};
std::atomic<int> gPrevLatitude{0}, gPrevLongitude{0};
std::atomic<int> gParkTripStartTime{0};
std::atomic<int> gps_insert_thread_flag{0};

namespace {

constexpr double KM_TO_MILE = 0.62137;
constexpr int DRIVE_WRITE_PERIOD = 120;  // seconds between periodic row writes
constexpr int MOVING_RUN = 30;           // passes at speed before the periodic merge runs
constexpr int MOVING_SPEED = 30;         // km/h
constexpr int FINAL_WRITE_TRIES = 3;
constexpr useconds_t FINAL_WRITE_PAUSE_US = 200 * 1000;

// The drive lock orders the hub's drive start, end and final write against the GpsInsert
// thread's statistics and periodic write: without it the periodic write could run between the
// final write's merge and the next drive's start and put the ended drive's row back into the
// emptied temp file, where the next full merge would copy it a second time.
std::mutex drive_lock;
bool drive_open = false;  // from vexa_drive_table_insert to vexa_drive_table_off_type_set

// The track buffer is appended by the GpsInsert thread and flushed by the hub at a drive end.
std::mutex track_lock;
GpsPoint* g_pGpsData = nullptr;  // 60 points, allocated at first use, never freed
int gGpsInsertCount = 0;

std::mutex thread_lock;
bool g_p_thread_set = false;
pthread_t g_p_thread;

const char* drive_type_name(int type) {
  switch (type) {
    case 1: return "DRIVE_TABLE_DRIVE_TYPE_NORMAL";
    case 2: return "DRIVE_TABLE_DRIVE_TYPE_PARKING";
    case 3: return "DRIVE_TABLE_DRIVE_TYPE_PARKING_LOW_POWER";
    default: return "unknown";
  }
}

const char* off_type_name(int type) {
  switch (type) {
    case 0: return "DRIVE_TABLE_OFF_TYPE_POWER_OFF";
    case 1: return "DRIVE_TABLE_OFF_TYPE_ACC_OFF";
    case 2: return "DRIVE_TABLE_OFF_TYPE_ACC_ON";
    case 3: return "DRIVE_TABLE_OFF_TYPE_LOW_VOLT";
    case 4: return "DRIVE_TABLE_OFF_TYPE_HIGH_TEMP";
    case 5: return "DRIVE_TABLE_OFF_TYPE_SYSTEM_RESET";
    default: return "DRIVE_TABLE_OFF_TYPE_ETC";
  }
}

int now_int() { return static_cast<int>(driveLogLink.now()); }

template <typename... Args>
std::string format(const char* fmt, Args... args) {
  const int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string s(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(s.data(), s.size(), fmt, args...);
  s.resize(static_cast<size_t>(n));
  return s;
}

constexpr char PERIODIC_INSERT[] =
    "INSERT INTO 'DRIVE' \t\t('TYPE','START','END','DISTANCE','SPEEDMAX','SPEEDAVG','EVTNUM',"
    "'MOTNUM','OFFTYPE','RESERVED')\t\tVALUES (%d,%d,%d,%d,%d,%d,%d,%d,%d,%d);";
constexpr char PERIODIC_UPDATE[] =
    "UPDATE 'DRIVE' \t\tSET 'END' = %d ,'DISTANCE' = %d,'SPEEDMAX' = %d,'SPEEDAVG' = %d,"
    "'EVTNUM' = %d,'MOTNUM' = %d,'OFFTYPE' = %d,'RESERVED' = %d\t\tWHERE START = %d;";
constexpr char FINAL_INSERT[] =
    "INSERT INTO 'DRIVE'             ('TYPE','START','END','DISTANCE','SPEEDMAX','SPEEDAVG',"
    "'EVTNUM','MOTNUM','OFFTYPE','RESERVED')            VALUES (%d,%d,%d,%d,%d,%d,%d,%d,%d,%d);";
constexpr char FINAL_UPDATE[] =
    "UPDATE 'DRIVE'             SET 'END' = %d ,'DISTANCE' = %d,'SPEEDMAX' = %d,'SPEEDAVG' = "
    "%d,'EVTNUM' = %d,'MOTNUM' = %d,'OFFTYPE' = %d,'RESERVED' = %d            WHERE START = %d;";
constexpr char MARKER_GAP[] = "             ";  // 13 blanks before the marker row's INSERT

// The row of the current drive, written by INSERT when it is not yet in the temp file, else by
// UPDATE; the final write of off types 3 to 5 adds the marker row.
int drive_row_write(bool final_write) {
  const int end = now_int();
  const int start = gStartTime;
  const int count = vexa_temp_drive_count(start);
  if (count < 0) {
    BBX_FERR("Record Count Error: %d\n", count);
    return -1;
  }
  sqlite3* db = vexa_database_open(VEXA_TEMP_DRIVE_DB);
  if (db == nullptr) {
    BBX_FERR("database open error\n");
    return -1;
  }
  const double distance = gGpsDistance;
  const int dist = distance == 0 ? 0 : vexa_to_int(distance * KM_TO_MILE / 1000);
  const int speed_max = vexa_to_int(gGpsMaxSpeed * KM_TO_MILE);
  const int speed_avg = vexa_to_int(gGpsAvgSpeed * KM_TO_MILE);
  const int off = g_off_type;
  const bool marker = final_write && off >= 3 && off <= 5;
  const int row_off = marker ? 0 : off;
  const char* insert = final_write ? FINAL_INSERT : PERIODIC_INSERT;
  const char* update = final_write ? FINAL_UPDATE : PERIODIC_UPDATE;
  std::string sql =
      count <= 0 ? format(insert, gDriveType.load(), start, end, dist, speed_max, speed_avg,
                          gEventNum.load(), gMotionNum.load(), row_off, 0)
                 : format(update, end, dist, speed_max, speed_avg, gEventNum.load(),
                          gMotionNum.load(), row_off, 0, start);
  if (marker)
    sql += MARKER_GAP + format(FINAL_INSERT, gDriveType.load(), end, end, 0, 0, 0, 0, 0, off, 0);
  if (final_write)
    BBX_FPRINTF("SQL String : %s\n", sql.c_str());
  else
    BBX_FPRINTF("SQL String %s\n", sql.c_str());
  // The row and its marker go in together or not at all.
  const int rc = vexa_exec(db, marker ? ("BEGIN;" + sql + "COMMIT;").c_str() : sql.c_str());
  if (rc != 0 && marker) vexa_exec(db, "ROLLBACK;");
  vexa_database_close(db);
  return rc;
}

void push(int code) {
  driveLogLink.pushEvent(code, now_int(), g_gpsLatitude, g_gpsLongitude);
}

// Opens a GPS file; a file that cannot be opened or fails its check is created anew.
void gps_file_check(const char* path) {
  sqlite3* db = vexa_database_open(path);
  bool bad = db == nullptr;
  if (!bad && Check_Integrity(db) != 0) {
    BBX_FERR("vexa_dirve_db_create : Check_Integrity fail \n");
    bad = true;
  }
  vexa_database_close(db);
  if (!bad) return;
  BBX_FPRINTF("Database File Delete : %s\n", path);
  std::remove(path);
  vexa_gps_db_create(path);
}

// One second of the GpsInsert thread with a fix: statistics and, on odd ticks, a track point.
void gps_sample(int tick) {
  const int speed = g_gpsSpeed;
  const int lat = g_gpsLatitude, lon = g_gpsLongitude;
  {
    std::lock_guard lock(track_lock);
    if (gGpsInsertCount >= GPS_TRACK_BATCH) {
      BBX_FERR("GPS Insert Count Over\n");
      return;
    }
    if (g_pGpsData == nullptr) g_pGpsData = new GpsPoint[GPS_TRACK_BATCH]{};
  }
  {
    std::lock_guard lock(drive_lock);
    if (gPrevLatitude != 0 && gPrevLongitude != 0)
      gGpsDistance = gGpsDistance + vexa_gps_distance_meter(gPrevLatitude, gPrevLongitude, lat, lon);
    gPrevLatitude = lat;
    gPrevLongitude = lon;
    if (speed >= gGpsMaxSpeed) gGpsMaxSpeed = speed;
    if (!(speed == 0 && gGpsAvgSpeed == 0))
      gGpsAvgSpeed = (speed + gGpsCount * gGpsAvgSpeed) / (gGpsCount + 1);
    ++gGpsCount;
  }
  if (tick % 2 == 0) return;
  bool full;
  {
    std::lock_guard lock(track_lock);
    g_pGpsData[gGpsInsertCount++] = GpsPoint{now_int(), lat, lon};
    full = gGpsInsertCount >= GPS_TRACK_BATCH;
  }
  if (full) vexa_gps_data_table_insert();
}

}  // namespace

// --- Drive start and end -----------------------------------------------------------------------

int vexa_drive_table_insert(int type) {
  int code = 0;
  {
    std::lock_guard lock(drive_lock);
    gStartTime = now_int();
    gDriveType = type == DRIVE_TABLE_DRIVE_TYPE_PARKING_LOW_POWER ? 2 : type;
    gGpsCount = 0;
    gGpsDistance = 0;
    gGpsMaxSpeed = 0;
    gGpsAvgSpeed = 0;
    gEventNum = 0;
    gMotionNum = 0;
    gPrevLatitude = 0;
    gPrevLongitude = 0;
    g_off_type = 0;
    drive_open = true;
    if (type == DRIVE_TABLE_DRIVE_TYPE_NORMAL) {
      code = 101;
      gParkTripStartTime = 0;
    } else if (type == DRIVE_TABLE_DRIVE_TYPE_PARKING) {
      code = 111;
      gParkTripStartTime = gStartTime.load();
    } else if (type == DRIVE_TABLE_DRIVE_TYPE_PARKING_LOW_POWER) {
      code = 121;
      gParkTripStartTime = gStartTime.load();
    }
  }
  BBX_FPRINTF("drive Type : %s\n", drive_type_name(type));
  if (type == DRIVE_TABLE_DRIVE_TYPE_NORMAL) StartTripInsertThread();
  if (type == DRIVE_TABLE_DRIVE_TYPE_PARKING) StopTripInsertThread();
  if (code != 0) push(code);
  return 0;
}

void vexa_drive_table_off_type_set(int off_type) {
  {
    std::lock_guard lock(drive_lock);
    g_off_type = off_type;
    drive_open = false;
  }
  BBX_FPRINTF("off Type : %s\n", off_type_name(off_type));
  if (static_cast<unsigned>(off_type) <= 1) {
    StopTripInsertThread();
    vexa_gps_data_table_insert();
  }
  if (off_type != DRIVE_TABLE_OFF_TYPE_ACC_OFF && gDriveType == 2) {
    vexa_parking_trip_data_table_insert(gParkTripStartTime, now_int(), g_gpsLatitude,
                                        g_gpsLongitude);
    vexa_temp_parking_trip_table_origin_insert();
    driveLogLink.parkingTripUploadStart();
  }
  static constexpr int OFF_PUSH[] = {301, 0, 0, 302, 303, 304};
  if (off_type >= 0 && off_type <= 5 && OFF_PUSH[off_type] != 0) push(OFF_PUSH[off_type]);
}

// --- Row writes --------------------------------------------------------------------------------

int vexa_drive_table_update() {
  std::lock_guard lock(drive_lock);
  int rc = drive_row_write(true);
  // A lock held past the wait would lose the drive's last row for good: try again. Without a
  // drive (no start yet) there is nothing to write.
  for (int attempt = 1; attempt < FINAL_WRITE_TRIES && rc != 0 && gStartTime != 0; ++attempt) {
    usleep(FINAL_WRITE_PAUSE_US);
    rc = drive_row_write(true);
  }
  if (rc != 0) return rc;  // the rows stay in the temp file for the next drive's merge
  BBX_FPRINTF("[drive_table_update] gEventNum = %d /  gMotionNum = %d \n", gEventNum.load(),
              gMotionNum.load());
  vexa_temp_db_to_origin_db_all();
  return 0;
}

int vexa_temp_drive_table_update() {
  std::lock_guard lock(drive_lock);
  if (!drive_open) return -1;
  return drive_row_write(false);
}

int vexa_temp_drive_count(int start) {
  if (start == 0) {
    BBX_FERR("start_time time is zero\n");
    return -1;
  }
  char sql[80];
  std::snprintf(sql, sizeof sql, "SELECT COUNT(*) FROM DRIVE WHERE START = %d;", start);
  return vexa_query_int(VEXA_TEMP_DRIVE_DB, sql);
}

int vexa_drive_last_time_read(const char* db_path, int* start, int* end) {
  sqlite3* db = vexa_database_open(db_path);
  if (db == nullptr) {
    BBX_FERR("database open error\n");
    return -1;
  }
  sqlite3_stmt* st = nullptr;
  int rc = -1;
  if (sqlite3_prepare_v2(db,
                         "SELECT START, END FROM DRIVE WHERE TYPE = 2 ORDER BY START DESC LIMIT 1;",
                         -1, &st, nullptr) != SQLITE_OK) {
    BBX_FERR("Cannot prepare statement: %s\n", sqlite3_errmsg(db));
  } else if (sqlite3_step(st) == SQLITE_ROW) {
    *start = sqlite3_column_int(st, 0);
    *end = sqlite3_column_int(st, 1);
    BBX_FPRINTF("Start ParkTIme : %d, End Park Time : %d\n", *start, *end);
    rc = 0;
  }
  sqlite3_finalize(st);
  vexa_database_close(db);
  return rc;
}

int vexa_drive_table_last_time(int* start, int* end) {
  return vexa_drive_last_time_read(VEXA_DRIVE_DB, start, end);
}

// --- The track ---------------------------------------------------------------------------------

void vexa_gps_data_table_insert() {
  std::lock_guard lock(track_lock);
  const double t0 = vexa_wall_seconds();
  BBX_FPRINTF("GPS insert Count : %d\n", gGpsInsertCount);
  if (gGpsInsertCount == 0) return;
  sqlite3* db = vexa_database_open(VEXA_TEMP_GPS_DB);
  if (db == nullptr) {
    gGpsInsertCount = 0;
    return;
  }
  // IMMEDIATE: the batch takes the write lock before its first row, waiting while a merge holds
  // the file, instead of failing half-way when the merge commits.
  vexa_exec(db, "BEGIN IMMEDIATE;");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO 'GPS' ('TIME', 'LATITUDE', 'LONGITUDE')\tVALUES (?,?,?);",
                         -1, &st, nullptr) == SQLITE_OK) {
    for (int i = 0; i < gGpsInsertCount; ++i) {
      sqlite3_bind_int(st, 1, g_pGpsData[i].time);
      sqlite3_bind_int(st, 2, g_pGpsData[i].latitude);
      sqlite3_bind_int(st, 3, g_pGpsData[i].longitude);
      if (sqlite3_step(st) != SQLITE_DONE)
        BBX_FERR("vexa_gps_data_insert insert fail : %d\n", i);
      sqlite3_reset(st);
    }
  } else {
    BBX_FERR("Cannot prepare statement: %s\n", sqlite3_errmsg(db));
  }
  sqlite3_finalize(st);
  vexa_exec(db, "COMMIT;");
  vexa_database_close(db);
  gGpsInsertCount = 0;
  BBX_FPRINTF("end_time :%f seconds\n", vexa_wall_seconds() - t0);
}

int vexa_gps_track_count() {
  std::lock_guard lock(track_lock);
  return gGpsInsertCount;
}

void vexa_test_gps_data_table_insert() {
  sqlite3* db = vexa_database_open(VEXA_GPS_DB);
  if (db == nullptr) return;
  vexa_exec(db, "BEGIN;");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO 'GPS' ('TIME', 'LATITUDE', 'LONGITUDE')\tVALUES (?,?,?);",
                         -1, &st, nullptr) == SQLITE_OK) {
    for (int i = 0; i < 300000; ++i) {
      sqlite3_bind_int(st, 1, i);
      sqlite3_bind_int(st, 2, g_gpsLatitude);
      sqlite3_bind_int(st, 3, g_gpsLongitude);
      if (sqlite3_step(st) != SQLITE_DONE) BBX_FERR("vexa_gps_data_insert insert fail : %d\n", i);
      sqlite3_reset(st);
    }
  }
  sqlite3_finalize(st);
  vexa_exec(db, "COMMIT;");
  vexa_database_close(db);
}

// --- The GpsInsert thread ----------------------------------------------------------------------

void* vexa_gps_insert_proc(void*) {
  BBX_FPRINTF("start vexa_gps_insert_proc\n");
  const double t0 = vexa_wall_seconds();
  gps_file_check(VEXA_TEMP_GPS_DB);
  gps_file_check(VEXA_GPS_DB);
  BBX_FPRINTF("DB integrity Check end_time :%f seconds\n", vexa_wall_seconds() - t0);
  int tick = 0, run = 0, moving = 0;
  while (gps_insert_thread_flag != 0) {
    driveLogLink.sleepSecond();
    ++tick;
    if (tick >= DRIVE_WRITE_PERIOD) {
      BBX_FPRINTF("DB Temp to Origin Start\n");
      {
        std::lock_guard lock(drive_lock);
        if (drive_open) drive_row_write(false);
        if (moving == 1) vexa_temp_db_to_origin_db_insert();
      }
      BBX_FPRINTF("DB Temp to Origin End\n");
      tick = 0;
    }
    if (g_gpsStatus != 2) {
      run = moving = 0;
      continue;
    }
    if (g_gpsSpeed < MOVING_SPEED) {
      run = moving = 0;
    } else if (++run >= MOVING_RUN) {
      moving = 1;
    }
    gps_sample(tick);
  }
  BBX_FPRINTF("end\n");
  return nullptr;
}

void StartGpsInsertThread() {
  std::lock_guard lock(thread_lock);
  if (g_p_thread_set) return;
  // The pending AI events start empty with the thread. Cleared here, on the hub's thread that
  // also fills them (message 153), rather than by the new thread while the hub may write them.
  std::memset(g_ai_event_data, 0, sizeof g_ai_event_data);
  gps_insert_thread_flag = 1;
  const int err = pthread_create(&g_p_thread, nullptr, vexa_gps_insert_proc, nullptr);
  if (err != 0) {
    BBX_FERR("StartGpsInsertThread exit! ret[%d]\n", err);
    return;
  }
  pthread_setname_np(g_p_thread, "GpsInsert");
  g_p_thread_set = true;
}

void StopGpsInsertThread() {
  std::lock_guard lock(thread_lock);
  gps_insert_thread_flag = 0;
  if (!g_p_thread_set) return;
  const int ret = pthread_join(g_p_thread, nullptr);
  BBX_FPRINTF("thread join : %d\n", ret);
  g_p_thread_set = false;
}
