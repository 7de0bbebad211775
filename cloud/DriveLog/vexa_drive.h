// Drive records and the GPS track: the DRIVE row of each drive (started and ended by
// DeviceCtrl_Thread), the "GpsInsert" thread that samples the GPS values once a second, keeps
// the drive statistics, buffers track points and writes them in batches of 60.
#pragma once

#include <atomic>

#include "cloud/DriveLog/vexa_drive_state.h"

// Drive types (argument of vexa_drive_table_insert).
inline constexpr int DRIVE_TABLE_DRIVE_TYPE_NORMAL = 1;
inline constexpr int DRIVE_TABLE_DRIVE_TYPE_PARKING = 2;
inline constexpr int DRIVE_TABLE_DRIVE_TYPE_PARKING_LOW_POWER = 3;  // stored as parking
// Off types (argument of vexa_drive_table_off_type_set, stored in DRIVE.OFFTYPE).
inline constexpr int DRIVE_TABLE_OFF_TYPE_POWER_OFF = 0;
inline constexpr int DRIVE_TABLE_OFF_TYPE_ACC_OFF = 1;
inline constexpr int DRIVE_TABLE_OFF_TYPE_ACC_ON = 2;
inline constexpr int DRIVE_TABLE_OFF_TYPE_LOW_VOLT = 3;
inline constexpr int DRIVE_TABLE_OFF_TYPE_HIGH_TEMP = 4;
inline constexpr int DRIVE_TABLE_OFF_TYPE_SYSTEM_RESET = 5;
inline constexpr int DRIVE_TABLE_OFF_TYPE_ETC = 6;

// One track point, degrees x 100000.
struct GpsPoint {
  int time;
  int latitude;
  int longitude;
};
inline constexpr int GPS_TRACK_BATCH = 60;

// --- Drive state (process-wide) ----------------------------------------------------------------
extern std::atomic<int> gStartTime;     // START of the current drive's row
extern std::atomic<int> g_off_type;     // 0 while a drive runs; 2 at process start
extern std::atomic<double> gGpsDistance;  // metres since the drive started
extern std::atomic<int> gGpsMaxSpeed;     // km/h
extern std::atomic<double> gGpsAvgSpeed;  // km/h
extern std::atomic<int> gGpsCount;
extern std::atomic<int> gPrevLatitude, gPrevLongitude;  // 0 = none
extern std::atomic<int> gParkTripStartTime;               // 0 during a normal drive
extern std::atomic<int> gps_insert_thread_flag;

// Starts a drive (1 normal, 2 parking, 3 parking in low power): resets the statistics, starts
// or stops the trip logger, queues the push event. Writes no row. Returns 0.
int vexa_drive_table_insert(int type);
// Records how the drive ends and what that requires (trip logger stop and track write for 0
// and 1, the parking trip for an ended parking drive, the push event for 0, 3, 4 and 5).
void vexa_drive_table_off_type_set(int off_type);
// Final write of the drive's row, then the full merge. A failed write is tried again twice.
// 0, or -1 when it could not be written.
int vexa_drive_table_update();
// Periodic write of the running drive's row (GpsInsert thread). 0 or -1; nothing is written
// for a drive that has already ended.
int vexa_temp_drive_table_update();
// DRIVE rows with START = start in temp-history-drive.db, or -1.
int vexa_temp_drive_count(int start);
// START and END of the newest parking drive in history-drive.db. 0, or -1 (outputs kept).
int vexa_drive_table_last_time(int* start, int* end);
int vexa_drive_last_time_read(const char* db_path, int* start, int* end);

// The GpsInsert thread: started once (message 1), joinable.
void StartGpsInsertThread();
void StopGpsInsertThread();
void* vexa_gps_insert_proc(void* arg);
// Writes the buffered track points into temp-history-gps.db in one transaction and empties
// the buffer (the points are dropped when the file cannot be opened).
void vexa_gps_data_table_insert();
// Points in the track buffer.
int vexa_gps_track_count();
void vexa_test_gps_data_table_insert();
