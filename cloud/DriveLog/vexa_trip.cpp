// Trips and parking trips: GPS values, the trip logger and its statistics, TRIP and
// PARKINGTRIP rows, the CSV export and the recording counters of a drive.
#include "cloud/DriveLog/vexa_trip.h"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>

#include "cloud/DriveLog/drivelog_link.h"
#include "cloud/DriveLog/vexa_drive_state.h"
#include "cloud/DriveLog/vexasqlite3.h"
#include "dashcam/log.h"

// Turns the GPS values stored by SetGpsData into one trip row a minute, and counts, exports and
// deletes the saved trips. A logger thread gathers a minute of seconds in the gTrip globals,
// writes the row to the temporary trip database, and after a stop merges the rows into trip.db and
// may start the upload. trip_insert_thread_flag asks it to run or stop, while trip_lock guards its
// handle. Within a minute the order matters: statistics, then the second counter, then the
// averages, the insert and last the reset. The parking-trip, counter and distance functions work
// without the logger.
std::atomic<uint8_t> g_gpsStatus{0};
std::atomic<int> g_gpsLatitude{0};
std::atomic<int> g_gpsLongitude{0};
std::atomic<int> g_gpsSpeed{0};
std::atomic<int> g_gpsHdop{0};

int gTripStartTime = 0, gTripMinSpeed = 260, gTripMaxSpeed = 0, gTripDriveDistance = 0;
int gTripAvrSpeed = 0, gTripAcc = 0, gTripAccMax = 0, gTripAccMin = 0, gTripAccAvr = 0;
int gTripCurrentAcc = 0, gTripPrevAcc = 200, gTripPrevSpeed = 0;
// Start of the leg measured next, not of the whole trip: it moves to the newest position every
// second and is carried over from minute to minute.
int gTripStartgpsLatitude = 0, gTripStartgpsLongitude = 0;
int gTripEndgpsLatitude = 0, gTripEndgpsLongitude = 0, gTripHDOP = 0;
int gTripRoadType = 0, gTripAvgFuel = 0, gTripFuelCutTime = 0, gMiroTripCount = 0;
// One slot per second of the minute, indexed by gMiroTripCount. Slots are not cleared at a reset;
// the average reads only those filled since.
int gAvgAccSpeed[60];

std::atomic<int> trip_insert_thread_flag{0};
std::atomic<int> gEventNum{0};
std::atomic<int> gMotionNum{0};

namespace {

constexpr int TRIP_NO_SPEED = 260;  // gTripMinSpeed before the first sample of a minute
constexpr int TRIP_ACC_RESET = 200;  // gTripPrevAcc in the first second after a reset
constexpr int TRIP_NO_FIX_HDOP = 9999;
constexpr int TRIP_UPLOAD_RUN = 4;    // seconds at speed after which the uploads are checked
constexpr int TRIP_UPLOAD_SPEED = 30;  // km/h

// The logger's handle. running is true from its start until it has decided, under the lock,
// to end; a start that finds it false joins the ended thread and creates a new one, so a start
// can never fall between the logger's last look at the flag and its end.
std::mutex trip_lock;
bool trip_running = false;
// True while a created thread has not been joined. It stays true after trip_running turns false,
// so the ended thread is still collected by the next start or by WaitTripInsertThreadEnd.
bool trip_joinable = false;
pthread_t g_p_trip_thread;

// One second of the logger: the statistics, then the upload check.
void trip_second(int* run) {
  if (g_gpsStatus == 2) {
    if (gDriveType != 1 || g_gpsSpeed < TRIP_UPLOAD_SPEED)
      *run = 0;
    else
      ++*run;
    // The check comes on the fifth second in a row at 30 km/h or more and the run then restarts,
    // so ten such seconds check twice. A slower second, a lost fix or another gDriveType starts
    // the count again.
    if (*run > TRIP_UPLOAD_RUN) {
      if (vexa_trip_last_data_count() > 0) driveLogLink.tripUploadStart();
      if (vexa_park_trip_last_data_count() > 0) driveLogLink.parkingTripUploadStart();
      *run = 0;
    }
    vexa_trip_make_OneSecond_Data(g_gpsSpeed, 0);
  } else {
    // Without a fix the previous speed is held, so the gap neither lowers the minimum speed nor
    // looks like hard braking.
    vexa_trip_make_OneSecond_Data(gTripPrevSpeed, 1);
    *run = 0;
  }
  // Counted after the statistics, so the 60 samples use slots 0 to 59. A minute cut short by a
  // stop never gets here and leaves no row.
  if (++gMiroTripCount >= 60) {
    vexa_trip_make_OneMinute_Data();
    vexa_trip_data_table_insert();
    gMiroTripCount = 0;
    vexa_trip_data_init();
  }
}

// The opening row of a trip: zeros, the start position, STARTTIME = TIME.
void trip_open() {
  // Zero makes the next insert take its own time as STARTTIME, which the later rows of the trip
  // then share.
  gTripStartTime = 0;
  vexa_trip_data_init();
  vexa_trip_make_OneMinute_Data();
  vexa_trip_data_table_insert();
  gMiroTripCount = 0;
  // A second reset is needed because the opening row turned the minimum speed from 260 into 0;
  // left at 0, it would be the minimum of the first minute too.
  vexa_trip_data_init();
}

// Keeps the low 16 bits, going through the unsigned type: 40000 becomes -25536.
int16_t to_i16(int v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }

// Runs a statement that binds nothing on the file at path; "SQL error: %s" on failure.
void exec_on(const char* path, const char* sql) {
  sqlite3* db = vexa_database_open(path);
  if (db == nullptr) return;
  vexa_exec(db, sql);
  vexa_database_close(db);
}

// One count from path, logged with its table.
int count_on(const char* path, const char* sql, const char* table) {
  const int count = vexa_query_int(path, sql);
  // A negative count is returned without a log line. Callers in this code test for more than 0, so
  // a failure starts no upload, just like an empty table.
  if (count >= 0) BBX_FPRINTF("success! TableName : %s, RecordCount:%d \n", table, count);
  return count;
}

int csv_row(void* arg, int argc, char** argv, char**) {
  FILE* out = static_cast<FILE*>(arg);
  for (int i = 0; i < argc; ++i) {
    if (i > 0) std::fputc(',', out);
    // A NULL column leaves an empty field but keeps its comma, so the later columns stay in place.
    if (argv[i] != nullptr) std::fputs(argv[i], out);
  }
  std::fputc('\n', out);
  // Any other result would make sqlite3_exec stop with an error after this row.
  return 0;
}

}  // namespace

int SetGpsData(uint8_t status, int latitude, int longitude, int speed, int hdop) {
  g_gpsStatus = status;
  if (status == 2) {
    g_gpsLatitude = latitude;
    g_gpsLongitude = longitude;
    g_gpsSpeed = speed;
  }
  // Stored without a fix as well, but the statistics take it over only when the status is 2;
  // otherwise a reset writes 9999.
  g_gpsHdop = hdop;
  return 0;
}

// --- The logger --------------------------------------------------------------------------------

void* vexa_trip_insert_proc(void*) {
  BBX_FPRINTF("start\n");
  for (;;) {
    trip_open();
    int run = 0;
    // Tested before the first sleep, so a start followed at once by a stop still leaves the
    // opening row.
    while (trip_insert_thread_flag != 0) {
      driveLogLink.sleepSecond();
      trip_second(&run);
    }
    // Runs without trip_lock: a start must not wait for the merge, and the upload hook may itself
    // call StartTripInsertThread, which would block forever on a lock this thread already held.
    vexa_temp_trip_table_origin_all();
    std::lock_guard lock(trip_lock);
    if (trip_insert_thread_flag == 0) {
      trip_running = false;
      BBX_FPRINTF("end\n");
      return nullptr;
    }
    // Started again while the ended trip was merged: the new drive gets a trip of its own.
  }
}

void StartTripInsertThread() {
  BBX_FPRINTF("StartTripInsertThread start\n");
  std::lock_guard lock(trip_lock);
  trip_insert_thread_flag = 1;
  if (trip_running) return;
  if (trip_joinable) {
    // Joining with the lock held cannot deadlock: the old logger cleared trip_running under this
    // lock and needs it no more.
    pthread_join(g_p_trip_thread, nullptr);
    trip_joinable = false;
  }
  const int err = pthread_create(&g_p_trip_thread, nullptr, vexa_trip_insert_proc, nullptr);
  // After a failed create both handle flags are still false, so the next start simply tries again.
  if (err != 0) {
    BBX_FERR("StartTripInsertThread exit! ret[%d]\n", err);
    return;
  }
  // Linux allows 15 characters plus the terminator, and this name uses all 15; a longer one would
  // be refused.
  pthread_setname_np(g_p_trip_thread, "CLD_TripInseert");
  // Set after the create, yet in time: the new thread needs trip_lock before it can clear it, and
  // the lock is still held here.
  trip_running = true;
  trip_joinable = true;
}

void StopTripInsertThread() {
  BBX_FPRINTF("StopTripInsertThread start\n");
  // Only asks for the end and does not wait. The logger sees it after its current sleep, and that
  // second is still counted.
  trip_insert_thread_flag = 0;
  BBX_FPRINTF("StopTripInsertThread end\n");
}

void WaitTripInsertThreadEnd() {
  pthread_t thread;
  {
    std::lock_guard lock(trip_lock);
    if (!trip_joinable) return;
    // The handle is taken over under the lock so that it is joined only once. The join itself must
    // come after the unlock, because the logger needs the lock to end.
    thread = g_p_trip_thread;
    trip_joinable = false;
  }
  pthread_join(thread, nullptr);
}

// --- Statistics --------------------------------------------------------------------------------

void vexa_trip_data_init() {
  gTripMinSpeed = TRIP_NO_SPEED;
  gTripMaxSpeed = gTripRoadType = gTripDriveDistance = gTripAccMax = gTripAccMin = 0;
  gTripAvrSpeed = gTripAccAvr = gTripAvgFuel = gTripFuelCutTime = 0;
  if (g_gpsStatus == 2) {
    // Filled only while still 0. Otherwise the last position of the previous minute stays, so the
    // distance across the minute boundary is counted.
    if (gTripStartgpsLatitude == 0) gTripStartgpsLatitude = g_gpsLatitude;
    if (gTripStartgpsLongitude == 0) gTripStartgpsLongitude = g_gpsLongitude;
    gTripHDOP = g_gpsHdop;
  } else {
    gTripHDOP = TRIP_NO_FIX_HDOP;
  }
  // A minute that gets no fix therefore writes the last known position and no distance.
  gTripEndgpsLatitude = gTripStartgpsLatitude;
  gTripEndgpsLongitude = gTripStartgpsLongitude;
  // Real values stay within -100 to 100, so 200 can only mean that no second has been sampled
  // since the reset.
  gTripPrevAcc = TRIP_ACC_RESET;
  gTripCurrentAcc = gTripAcc = gTripPrevSpeed = gMiroTripCount = 0;
}

int vexa_trip_make_OneSecond_Data(int speed, int no_fix) {
  if (no_fix == 0) {
    if (gTripStartgpsLatitude == 0) gTripStartgpsLatitude = g_gpsLatitude;
    if (gTripStartgpsLongitude == 0) gTripStartgpsLongitude = g_gpsLongitude;
    gTripEndgpsLatitude = g_gpsLatitude;
    gTripEndgpsLongitude = g_gpsLongitude;
    gTripHDOP = g_gpsHdop;
  }
  gTripMinSpeed = std::min(gTripMinSpeed, speed);
  gTripMaxSpeed = std::max(gTripMaxSpeed, speed);
  // Until the minute has a speed above 0, position drift of a standing car adds nothing. The sum
  // is cut to whole metres each second: 13.9 m adds 13.
  if (gTripMaxSpeed != 0)
    gTripDriveDistance = vexa_to_int(
        gTripDriveDistance + vexa_gps_distance_meter(gTripStartgpsLatitude, gTripStartgpsLongitude,
                                                     gTripEndgpsLatitude, gTripEndgpsLongitude));
  // Moves on even when no distance was added, so earlier drift is not caught up once the car
  // starts.
  gTripStartgpsLatitude = gTripEndgpsLatitude;
  gTripStartgpsLongitude = gTripEndgpsLongitude;
  if (no_fix != 0) {
    gTripCurrentAcc = 0;
    gTripPrevSpeed = speed;
  }
  // The first second has nothing to compare with, so its change is forced to 0.
  if (gTripPrevAcc == TRIP_ACC_RESET) gTripPrevSpeed = speed;
  gTripPrevAcc = gTripCurrentAcc;
  gTripCurrentAcc = std::clamp<int>(to_i16(speed - gTripPrevSpeed), -100, 100);
  gTripPrevSpeed = speed;
  // Averages this second's change with the one before. Speeds 0, 150, 0, 0 give changes 0, 100
  // (limited), -100, 0 and so the values 0, 50, 0, -50.
  gTripAcc = (gTripPrevAcc + gTripCurrentAcc) / 2;
  if (gTripAcc >= gTripAccMax) gTripAccMax = gTripAcc;
  // Stored without sign so that braking does not cancel speeding up: 0, 50, 0, -50 averages to 25,
  // not 0.
  if (gMiroTripCount >= 0 && gMiroTripCount < 60) gAvgAccSpeed[gMiroTripCount] = std::abs(gTripAcc);
  if (gTripAcc <= gTripAccMin) gTripAccMin = gTripAcc;
  return 0;
}

// Completes the minute's values before the insert. Metres in a minute x 60 / 1000 is km/h: 833 m
// gives 49.
void vexa_trip_make_OneMinute_Data() {
  gTripRoadType = 0;
  // 64-bit: a receiver that jumps across the globe makes the distance too large for int x 60.
  gTripAvrSpeed = gTripMaxSpeed == 0
                      ? 0
                      : static_cast<int16_t>(static_cast<uint16_t>(
                            static_cast<int64_t>(gTripDriveDistance) * 60 / 1000));
  if (gTripMinSpeed == TRIP_NO_SPEED) gTripMinSpeed = 0;
  int sum = 0;
  // Zero for the opening row, which is written before any sample; the division below is then
  // skipped.
  const int n = std::clamp(gMiroTripCount, 0, 60);
  for (int i = 0; i < n; ++i) sum += gAvgAccSpeed[i];
  gTripAccAvr = n == 0 ? 0 : sum / n;
  gTripAvgFuel = 0;
}

void vexa_trip_data_table_insert() {
  sqlite3* db = vexa_database_open(VEXA_TEMP_TRIP_DB);
  if (db == nullptr) return;
  char lat[48], lon[48];
  // Six decimals of a degree, put into the SQL unquoted as a number: 3756650 becomes 37.566500.
  std::snprintf(lat, sizeof lat, "%f", gTripEndgpsLatitude / 100000.0);
  std::snprintf(lon, sizeof lon, "%f", gTripEndgpsLongitude / 100000.0);
  const int now = static_cast<int>(driveLogLink.now());
  if (gTripStartTime == 0) gTripStartTime = now;
  char sql[512];
  std::snprintf(sql, sizeof sql,
                "INSERT INTO 'TRIP' \t\t('STARTTIME','TIME','SPEEDMIN','SPEEDMAX','ROADTYPE',"
                "'DISTANCE','ACCMAX','ACCMIN','SPEEDAVG','ACCAVR','LATITUDE','LONGITUDE','FUELAVG',"
                "'FUELCUTTIME','HDOP')\t\tVALUES (%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%s,%s,%d,%d,%d);",
                gTripStartTime, now, gTripMinSpeed, gTripMaxSpeed, gTripRoadType,
                gTripDriveDistance, gTripAccMax, gTripAccMin, gTripAvrSpeed, gTripAccAvr, lat, lon,
                gTripAvgFuel, gTripFuelCutTime, gTripHDOP);
  BBX_FPRINTF("SQL String : %s\n", sql);
  vexa_exec(db, sql);
  vexa_database_close(db);
}

void vexa_temp_trip_table_origin_all() {
  const int count = vexa_table_row_count(VEXA_TEMP_TRIP_DB, "TRIP");
  // Covers both an empty table and a failed count; neither merges nor starts an upload.
  if (count <= 0) return;
  vexa_temp_trip_table_merge();
  // Counted in trip.db after the merge, so the rows just moved are included.
  if (vexa_trip_last_data_count() > 0) driveLogLink.tripUploadStart();
}

// --- Counts, reads, deletes --------------------------------------------------------------------

int vexa_trip_last_data_count() {
  return count_on(VEXA_TRIP_DB,
                  "SELECT COUNT(*) FROM TRIP WHERE STARTTIME = (SELECT STARTTIME FROM TRIP ORDER BY "
                  "STARTTIME DESC LIMIT 1);",
                  "TRIP");
}

// COUNT(*) without grouping yields a single row, so the ORDER BY and LIMIT do not narrow it to the
// newest parking trip.
int vexa_park_trip_last_data_count() {
  return count_on(VEXA_PARKTRIP_DB,
                  "SELECT COUNT(*) FROM PARKINGTRIP ORDER BY STARTTIME DESC LIMIT 1;",
                  "PARKINGTRIP");
}

int vexa_trip_csv_write(const char* db_path, FILE* out) {
  sqlite3* db = nullptr;
  // Opened without creating: a missing trip file is not to be made by an export.
  if (sqlite3_open_v2(db_path, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    BBX_FERR("Can't open database: %s\n", sqlite3_errmsg(db));
    // SQLite hands out a handle even when opening fails; it supplies the message above and must
    // still be closed.
    sqlite3_close(db);
    return -1;
  }
  sqlite3_busy_timeout(db, vexa_busy_timeout_ms);
  char* err = nullptr;
  const int rc = sqlite3_exec(
      db,
      "SELECT TIME,SPEEDMIN,SPEEDMAX,ROADTYPE,DISTANCE,ACCMAX,ACCMIN,SPEEDAVG,ACCAVR,LATITUDE,"
      "LONGITUDE,FUELAVG,FUELCUTTIME,HDOP FROM TRIP WHERE STARTTIME = (SELECT STARTTIME FROM TRIP "
      "ORDER BY STARTTIME DESC LIMIT 1);",
      csv_row, out, &err);
  // The error text is allocated apart from the connection, so it can still be read after the close
  // and has to be freed separately.
  sqlite3_close(db);
  if (rc != SQLITE_OK) {
    BBX_FERR("SQL error: %s\n", err ? err : "");
    sqlite3_free(err);
    return -1;
  }
  return 0;
}

int vexa_trip_last_data_export_csv(const char* name) {
  // The name is the upload's "<MAC>_<time>_trip.csv": it must stay a file of "/tmp".
  if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr ||
      std::strlen(name) > 200)
    return -1;
  char path[256];
  std::snprintf(path, sizeof path, "/tmp/%s", name);
  BBX_FPRINTF("Export File Path: %s\n", path);
  FILE* out = std::fopen(path, "w");
  if (out == nullptr) return -1;
  const int rc = vexa_trip_csv_write(VEXA_TRIP_DB, out);
  // Buffered lines may reach the disk only here, so a full disk can first show up as a failed
  // close.
  if (std::fclose(out) != 0) return -1;
  return rc;
}

// Removes all rows of the newest trip, and the next older one becomes the newest. Count, export
// and delete each look up the newest STARTTIME anew, so they mean the same trip only while no
// newer one is merged in between.
void vexa_trip_last_data_delete() {
  exec_on(VEXA_TRIP_DB,
          "DELETE FROM TRIP WHERE STARTTIME = (SELECT STARTTIME FROM TRIP ORDER BY STARTTIME DESC "
          "LIMIT 1);");
}

// Writes to the temporary parking database. Coordinates go in as the integers passed, unlike the
// decimal degrees of the TRIP rows.
void vexa_parking_trip_data_table_insert(int start, int end, int latitude, int longitude) {
  sqlite3* db = vexa_database_open(VEXA_TEMP_PARKTRIP_DB);
  if (db == nullptr) return;
  BBX_FPRINTF("start %d end %d lat %d long %d\n", start, end, latitude, longitude);
  char sql[256];
  std::snprintf(sql, sizeof sql,
                "INSERT INTO 'PARKINGTRIP' \t\t('STARTTIME','ENDTIME','LATITUDE','LONGITUDE')\t\t"
                "VALUES (%d,%d,%d,%d);",
                start, end, latitude, longitude);
  vexa_exec(db, sql);
  vexa_database_close(db);
}

int vexa_parking_trip_last_read(const char* db_path, int* start, int* end, int* latitude,
                                int* longitude) {
  sqlite3* db = vexa_database_open(db_path);
  if (db == nullptr) {
    BBX_FERR("database open error\n");
    return -1;
  }
  sqlite3_stmt* st = nullptr;
  int rc = -1;
  if (sqlite3_prepare_v2(db,
                         "SELECT STARTTIME, ENDTIME, LATITUDE, LONGITUDE FROM PARKINGTRIP ORDER BY "
                         "STARTTIME DESC LIMIT 1;",
                         -1, &st, nullptr) != SQLITE_OK) {
    BBX_FERR("Cannot prepare statement: %s\n", sqlite3_errmsg(db));
  } else if (sqlite3_step(st) == SQLITE_ROW) {
    *start = sqlite3_column_int(st, 0);
    *end = sqlite3_column_int(st, 1);
    *latitude = sqlite3_column_int(st, 2);
    *longitude = sqlite3_column_int(st, 3);
    BBX_FPRINTF("Start ParkTIme : %d, End Park Time : %d, Lati: %d, Long: %d\n", *start, *end,
                *latitude, *longitude);
    rc = 0;
  }
  // Must precede the close, since SQLite refuses to close a connection with an open statement.
  // After a failed prepare the pointer is null and this does nothing.
  sqlite3_finalize(st);
  vexa_database_close(db);
  return rc;
}

int vexa_parking_trip_table_last_data(int* start, int* end, int* latitude, int* longitude) {
  return vexa_parking_trip_last_read(VEXA_PARKTRIP_DB, start, end, latitude, longitude);
}

// Removes every row with the newest STARTTIME: of starts 100, 300 and 300, only 100 remains.
void vexa_parking_trip_last_data_delete() {
  exec_on(VEXA_PARKTRIP_DB,
          "DELETE FROM PARKINGTRIP WHERE STARTTIME = (SELECT STARTTIME FROM PARKINGTRIP ORDER BY "
          "STARTTIME DESC LIMIT 1);");
}

// --- Distance and counters ---------------------------------------------------------------------

namespace {

// The central angle between two positions (haversine). Rounding can carry a above 1 between
// near-antipodal points, and sqrt(1 - a) would then make the whole drive's distance NaN.
double central_angle(int lat1, int lon1, int lat2, int lon2) {
  constexpr double RAD = 0.0174532925199433;
  const double p1 = lat1 / 100000.0 * RAD, p2 = lat2 / 100000.0 * RAD;
  // Subtracted as doubles, so that extreme coordinates cannot overflow an int.
  const double dp = p2 - p1, dl = (static_cast<double>(lon2) - lon1) / 100000.0 * RAD;
  const double a = std::clamp(std::sin(dp / 2) * std::sin(dp / 2) +
                                  std::cos(p1) * std::cos(p2) * std::sin(dl / 2) * std::sin(dl / 2),
                              0.0, 1.0);
  return 2 * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

}  // namespace

double vexa_gps_distance_meter(int lat1, int lon1, int lat2, int lon2) {
  // A coordinate of exactly 0 stands for no position yet, so the time before the first fix adds no
  // distance.
  if (lat1 == 0 || lon1 == 0 || lat2 == 0 || lon2 == 0) return 0;
  // Angle times an earth radius of 6367 km: one degree of latitude is 0.0174533 rad, or about
  // 111125 m.
  return central_angle(lat1, lon1, lat2, lon2) * 6367 * 1000;
}

double vexa_gps_distance_mile(int lat1, int lon1, int lat2, int lon2) {
  if (lat1 == 0 || lon1 == 0 || lat2 == 0 || lon2 == 0) return 0;
  return central_angle(lat1, lon1, lat2, lon2) * 3956;
}

int vexa_to_int(double v) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it and for
  // values beyond int's range.
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

// Other types leave both counters as they are but are still logged.
int vexa_event_add(int type) {
  if (type == 1 || type == 3)
    ++gEventNum;
  else if (type == 2)
    ++gMotionNum;
  BBX_FPRINTF("[event_add] event_type = %d / EventNum = %d / MotionNum = %d \n", type,
              gEventNum.load(), gMotionNum.load());
  return 0;
}

void vexa_gps_prev_data_delete(int count) {
  // SQLite takes a negative LIMIT as no limit, which would empty the table.
  if (count <= 0) return;
  char sql[128];
  // Matches by TIME, so rows sharing a selected time go together, even if that is more than count.
  std::snprintf(sql, sizeof sql,
                "DELETE FROM GPS WHERE TIME IN (SELECT TIME FROM GPS ORDER BY TIME ASC LIMIT %d);",
                count);
  exec_on(VEXA_GPS_DB, sql);
}
