// Trips and parking trips: the GPS values of the drive-log side, the trip logger
// "CLD_TripInseert" with its per-second and per-minute statistics, the TRIP and PARKINGTRIP
// rows, the trip CSV export and the drive's recording counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

// --- GPS values of the drive-log side (written only by SetGpsData) -----------------------------
extern std::atomic<uint8_t> g_gpsStatus;  // 2 = valid fix
extern std::atomic<int> g_gpsLatitude;    // degrees x 100000, kept while there is no fix
extern std::atomic<int> g_gpsLongitude;
extern std::atomic<int> g_gpsSpeed;  // whole km/h, kept while there is no fix
extern std::atomic<int> g_gpsHdop;   // HDOP x 100, as the GPS thread passes it

// --- Trip statistics (written only by the trip logger) ----------------------------------------
extern int gTripStartTime, gTripMinSpeed, gTripMaxSpeed, gTripDriveDistance, gTripAvrSpeed;
extern int gTripAcc, gTripAccMax, gTripAccMin, gTripAccAvr, gTripCurrentAcc, gTripPrevAcc;
extern int gTripPrevSpeed, gTripStartgpsLatitude, gTripStartgpsLongitude, gTripEndgpsLatitude;
extern int gTripEndgpsLongitude, gTripHDOP, gTripRoadType, gTripAvgFuel, gTripFuelCutTime;
extern int gMiroTripCount;
extern int gAvgAccSpeed[60];

extern std::atomic<int> trip_insert_thread_flag;
// Recording counters of the current drive (written by DeviceCtrl_Thread).
extern std::atomic<int> gEventNum;
extern std::atomic<int> gMotionNum;

// Stores the GPS sample: the status and HDOP always, position and speed only with a fix.
// Returns 0. Called by the GPS thread once per pass while the card is present.
int SetGpsData(uint8_t status, int latitude, int longitude, int speed, int hdop);

// Sets the run flag and starts the logger when none runs (a stopped logger that has not yet
// ended keeps running instead). A logger that has ended is joined first.
void StartTripInsertThread();
// Clears the run flag; the logger writes its merge and ends within a second.
void StopTripInsertThread();
// Waits until a stopped logger has ended (tests, benchmark). Call only after
// StopTripInsertThread with no start in between.
void WaitTripInsertThreadEnd();
void* vexa_trip_insert_proc(void* arg);

void vexa_trip_data_init();
int vexa_trip_make_OneSecond_Data(int speed, int no_fix);
void vexa_trip_make_OneMinute_Data();
void vexa_trip_data_table_insert();
// Moves TRIP rows from temp-trip.db into trip.db, then starts the trip upload when a trip waits.
void vexa_temp_trip_table_origin_all();

// Rows of the newest trip in trip.db, or -1.
int vexa_trip_last_data_count();
// All rows of parktrip.db, or -1.
int vexa_park_trip_last_data_count();
// Writes the newest trip of trip.db as "/tmp/<name>": 14 columns, no header. 0 or -1.
int vexa_trip_last_data_export_csv(const char* name);
void vexa_trip_last_data_delete();
void vexa_parking_trip_data_table_insert(int start, int end, int latitude, int longitude);
// The newest row of parktrip.db into the four outputs: 0, or -1 (none, failure; outputs kept).
int vexa_parking_trip_table_last_data(int* start, int* end, int* latitude, int* longitude);
void vexa_parking_trip_last_data_delete();
// Great-circle distance in metres between two positions (degrees x 100000); 0 when any
// coordinate is 0.
double vexa_gps_distance_meter(int lat1, int lon1, int lat2, int lon2);
double vexa_gps_distance_mile(int lat1, int lon1, int lat2, int lon2);
// A double as an int, cut toward zero; NaN gives 0 and values beyond int's range stop at its
// ends. Every statistic goes through it before it becomes a column.
int vexa_to_int(double v);
// Counts a finished recording: 1 and 3 events, 2 motion. Returns 0.
int vexa_event_add(int type);
void vexa_gps_prev_data_delete(int count);

// --- Readers over a named file (the exported calls use the card's paths) -----------------------
// The CSV lines of the newest trip in the TRIP table of db_path, written to out. 0 or -1.
int vexa_trip_csv_write(const char* db_path, FILE* out);
int vexa_parking_trip_last_read(const char* db_path, int* start, int* end, int* latitude,
                                int* longitude);
