// Drives and the GPS track: the hub's drive changes called in the order its messages would
// call them, the GpsInsert thread on a fake clock, and the two writers side by side.
#include "cloud/DriveLog/vexa_drive.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "cloud/DriveLog/drivelog_test_util.h"
#include "cloud/DriveLog/vexa_ai.h"
#include "cloud/DriveLog/vexa_trip.h"
#include "cloud/DriveLog/vexasqlite3.h"

namespace {

using dl_test::count;
using dl_test::sql;

const std::string TEMP_DRIVE = VEXA_TEMP_DRIVE_DB, DRIVE = VEXA_DRIVE_DB;
const std::string TEMP_GPS = VEXA_TEMP_GPS_DB, GPS = VEXA_GPS_DB;

// A drive change as the hub's handlers make it (messages 83, 84, 85, 86).
void drive_change(int off_type, int next_type) {
  vexa_drive_table_off_type_set(off_type);
  vexa_drive_table_update();
  SyncDBFiles();
  if (next_type != 0) vexa_drive_table_insert(next_type);
}

// A position moving north at speed km/h, as the GPS thread would feed it each second.
void feed_moving(int speed) {
  dl_test::fake_clock().on_second = [speed](time_t t) {
    const int lat = 3756650 + static_cast<int>((t % 100000) * speed / 8);
    SetGpsData(2, lat, 12697800, speed, 90);
  };
  SetGpsData(2, 3756650, 12697800, speed, 90);
}

class Drives : public testing::Test {
 protected:
  void SetUp() override {
    vexa_gps_data_table_insert();  // the track buffer lives as long as the process
    dl_test::fresh_db_dir();
    dl_test::install_fakes();
    dl_test::start_up();
    SetGpsData(0, 0, 0, 0, 0);
    gTripStartgpsLatitude = gTripStartgpsLongitude = 0;
  }
  void TearDown() override {
    trip_insert_thread_flag = 0;
    gps_insert_thread_flag = 0;
    dl_test::set_free_run(true);
    StopGpsInsertThread();
    WaitTripInsertThreadEnd();
    vexa_busy_timeout_ms = 3000;
  }
};

TEST_F(Drives, BootThenParkingThenDrivingWritesBothDrivesAndTheParkingTrip) {
  // Message 1.
  StartGpsInsertThread();
  vexa_drive_table_insert(1);
  dl_test::advance(50);
  // Message 84: to parking.
  drive_change(1, 2);
  const int park_start = gStartTime;
  dl_test::advance(70);
  // Message 83: back to driving.
  drive_change(2, 1);
  EXPECT_EQ(sql(DRIVE, "SELECT TYPE, OFFTYPE FROM DRIVE ORDER BY START"), "1|1\n2|2");
  EXPECT_EQ(sql(DRIVE, "SELECT END - START FROM DRIVE ORDER BY START"), "50\n70");
  EXPECT_EQ(count(TEMP_DRIVE, "DRIVE"), 0);
  EXPECT_EQ(sql(VEXA_PARKTRIP_DB, "SELECT STARTTIME, ENDTIME FROM PARKINGTRIP"),
            std::to_string(park_start) + "|" + std::to_string(park_start + 70));
  EXPECT_EQ(count(VEXA_TEMP_PARKTRIP_DB, "PARKINGTRIP"), 0);
  EXPECT_EQ(dl_test::cloud().pushes, (std::vector<int>{101, 111, 101}));
  EXPECT_EQ(dl_test::cloud().parking_uploads, 1);
}

TEST_F(Drives, EachOffTypeStoresItsRowMarkerAndPush) {
  const struct {
    int off, push;
    const char* rows;  // OFFTYPE of the drive row, then of the marker row
  } cases[] = {{0, 301, "0"}, {1, 0, "1"},      {2, 0, "2"},      {3, 302, "0\n3"},
               {4, 303, "0\n4"}, {5, 304, "0\n5"}, {6, 0, "6"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.off);
    dl_test::fresh_db_dir();
    dl_test::start_up();
    dl_test::cloud().pushes.clear();
    vexa_drive_table_insert(1);
    const int start = gStartTime;
    dl_test::advance(130);
    ASSERT_EQ(vexa_temp_drive_table_update(), 0);  // the row exists: the final write updates it
    dl_test::advance(10);
    drive_change(c.off, 0);
    EXPECT_EQ(sql(DRIVE, "SELECT OFFTYPE FROM DRIVE ORDER BY rowid"), c.rows);
    EXPECT_EQ(sql(DRIVE, "SELECT START, END FROM DRIVE ORDER BY rowid LIMIT 1"),
              std::to_string(start) + "|" + std::to_string(start + 140));
    if (c.off >= 3 && c.off <= 5) {
      EXPECT_EQ(sql(DRIVE, "SELECT START, END, DISTANCE FROM DRIVE WHERE rowid = 2"),
                std::to_string(start + 140) + "|" + std::to_string(start + 140) + "|0");
    }
    std::vector<int> want{101};
    if (c.push) want.push_back(c.push);
    EXPECT_EQ(dl_test::cloud().pushes, want);
  }
}

TEST_F(Drives, DistanceAndSpeedsAreWholeMilesCutTowardZero) {
  const struct {
    double metres, avg;
    int max;
    const char* row;  // DISTANCE|SPEEDMAX|SPEEDAVG
  } cases[] = {{1609, 0, 0, "0|0|0"}, {1610, 0, 0, "1|0|0"}, {0, 49.9, 50, "0|31|31"},
               {16093.5, 100, 161, "10|100|62"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metres);
    dl_test::fresh_db_dir();
    dl_test::start_up();
    vexa_drive_table_insert(2);
    gGpsDistance = c.metres;
    gGpsMaxSpeed = c.max;
    gGpsAvgSpeed = c.avg;
    vexa_event_add(3);
    vexa_event_add(1);
    vexa_event_add(2);
    vexa_event_add(4);
    drive_change(1, 0);
    EXPECT_EQ(sql(DRIVE, "SELECT DISTANCE, SPEEDMAX, SPEEDAVG FROM DRIVE"), c.row);
    EXPECT_EQ(sql(DRIVE, "SELECT TYPE, EVTNUM, MOTNUM, RESERVED FROM DRIVE"), "2|2|1|0");
  }
}

TEST_F(Drives, LowPowerParkingIsStoredAsParkingAndLeavesTheTripLogger) {
  vexa_drive_table_insert(1);
  EXPECT_EQ(trip_insert_thread_flag, 1);
  vexa_drive_table_insert(3);
  EXPECT_EQ(gDriveType, 2);
  EXPECT_EQ(trip_insert_thread_flag, 1);
  EXPECT_EQ(gParkTripStartTime, gStartTime);
  EXPECT_EQ(dl_test::cloud().pushes, (std::vector<int>{101, 121}));
  vexa_drive_table_insert(2);
  EXPECT_EQ(trip_insert_thread_flag, 0);
}

TEST_F(Drives, FourMinutesWithAFixWriteTwoBatchesOfSixtyPointsTwoSecondsApart) {
  feed_moving(20);  // below 30 km/h: nothing is merged
  vexa_drive_table_insert(3);
  StartGpsInsertThread();
  testing::internal::CaptureStdout();
  dl_test::run_gps(240);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(sql(TEMP_GPS, "SELECT COUNT(*), MAX(TIME) - MIN(TIME) FROM GPS"), "120|238");
  EXPECT_EQ(sql(TEMP_GPS, "SELECT COUNT(*) FROM GPS a JOIN GPS b ON b.rowid = a.rowid + 1 "
                          "WHERE b.TIME - a.TIME != 2"),
            "0");
  size_t batches = 0;
  for (size_t p = 0; (p = log.find("GPS insert Count : 60\n", p)) != std::string::npos; ++p)
    ++batches;
  EXPECT_EQ(batches, 2u);
  EXPECT_EQ(count(GPS, "GPS"), 0);
  // The running drive's row, written at each 120th pass.
  EXPECT_EQ(sql(TEMP_DRIVE, "SELECT TYPE, END - START, OFFTYPE FROM DRIVE"), "2|240|0");
}

TEST_F(Drives, AtSpeedThePeriodicMergeMovesTrackAndFinishedRows) {
  feed_moving(30);
  vexa_drive_table_insert(2);
  StartGpsInsertThread();
  dl_test::run_gps(120);
  EXPECT_EQ(count(GPS, "GPS"), 60);
  EXPECT_EQ(count(TEMP_GPS, "GPS"), 0);
  EXPECT_EQ(count(TEMP_DRIVE, "DRIVE"), 1);  // the running drive stays in the temp file
  EXPECT_EQ(count(DRIVE, "DRIVE"), 0);
  // 29 km/h resets the run: the next merge does not come.
  feed_moving(29);
  dl_test::run_gps(120);
  EXPECT_EQ(count(GPS, "GPS"), 60);
  EXPECT_EQ(count(TEMP_GPS, "GPS"), 60);
}

// The run of passes at 30 km/h or more reaches 30 on the 30th such pass: 89 passes at 29
// then 30 passes at 30 make the 120th pass's merge; one more slow pass leaves only 29 and no
// merge. The merged rows hold each point's own time, latitude and longitude.
TEST_F(Drives, TheMovingRunOnItsBoundAndTheRowsOfTheTrack) {
  for (int slow : {89, 90}) {
    SCOPED_TRACE(slow);
    SetUp();
    int pass = 0;
    dl_test::fake_clock().on_second = [&pass, slow](time_t) {
      ++pass;
      SetGpsData(2, 3756650 + pass, 12697800 - pass, pass <= slow ? 29 : 30, 90);
    };
    vexa_drive_table_insert(2);
    const time_t t0 = dl_test::fake_now();
    StartGpsInsertThread();
    dl_test::run_gps(120);
    if (slow == 89) {
      EXPECT_EQ(count(GPS, "GPS"), 60);
      // Points are taken on the odd passes.
      EXPECT_EQ(sql(GPS, "SELECT TIME - " + std::to_string(t0) +
                             ", LATITUDE, LONGITUDE FROM GPS ORDER BY rowid LIMIT 2"),
                "1|3756651|12697799\n3|3756653|12697797");
    } else {
      EXPECT_EQ(count(GPS, "GPS"), 0);
      EXPECT_EQ(count(TEMP_GPS, "GPS"), 60);
    }
    TearDown();
    std::lock_guard l(dl_test::fake_clock().m);
    dl_test::fake_clock().on_second = nullptr;  // `pass` ends with this round
  }
}

TEST_F(Drives, StatisticsFollowTheFixedSamples) {
  vexa_drive_table_insert(2);
  StartGpsInsertThread();
  SetGpsData(2, 3756650, 12697800, 0, 90);
  dl_test::run_gps(3);
  EXPECT_EQ(gGpsCount, 3);
  EXPECT_EQ(gGpsAvgSpeed, 0);
  EXPECT_EQ(gGpsDistance, 0);  // the first point adds nothing, standing still neither
  SetGpsData(2, 3756750, 12697800, 40, 90);
  dl_test::run_gps(1);
  EXPECT_EQ(gGpsMaxSpeed, 40);
  EXPECT_DOUBLE_EQ(gGpsAvgSpeed, 10);
  EXPECT_NEAR(gGpsDistance, 111.1, 0.2);
  SetGpsData(1, 0, 0, 0, 90);  // no fix: no sample
  dl_test::run_gps(2);
  EXPECT_EQ(gGpsCount, 4);
  EXPECT_EQ(vexa_gps_track_count(), 2);
}

// A fix and then its antipode (a receiver's jump): half the globe, about 12,400 miles, where
// the rounding of the haversine used to make the distance NaN and the row's column INT_MIN.
TEST_F(Drives, AJumpToTheAntipodeIsHalfTheGlobe) {
  vexa_drive_table_insert(1);
  StartGpsInsertThread();
  SetGpsData(2, 3685695, 12049738, 50, 90);
  dl_test::run_gps(1);
  SetGpsData(2, -3685695, -5950262, 50, 90);
  dl_test::run_gps(1);
  EXPECT_NEAR(gGpsDistance, 3.14159265 * 6367000, 1.0);
  drive_change(1, 0);
  EXPECT_EQ(sql(DRIVE, "SELECT DISTANCE FROM DRIVE"), "12428");
}

TEST_F(Drives, AnEndOfDriveWritesTheBufferedTrackAtOnce) {
  feed_moving(50);
  vexa_drive_table_insert(1);
  StartGpsInsertThread();
  dl_test::run_gps(10);
  EXPECT_EQ(vexa_gps_track_count(), 5);
  vexa_drive_table_off_type_set(0);
  EXPECT_EQ(vexa_gps_track_count(), 0);
  EXPECT_EQ(count(TEMP_GPS, "GPS"), 5);
}

TEST_F(Drives, NoPeriodicRowForADriveThatHasEnded) {
  vexa_drive_table_insert(1);
  StartGpsInsertThread();
  dl_test::run_gps(100);
  drive_change(1, 0);  // ended and merged; the next drive is not started yet
  dl_test::run_gps(40);  // the 120th pass comes in between
  EXPECT_EQ(count(TEMP_DRIVE, "DRIVE"), 0);
  vexa_drive_table_insert(2);
  drive_change(1, 0);
  EXPECT_EQ(sql(DRIVE, "SELECT COUNT(*), COUNT(DISTINCT START) FROM DRIVE"), "2|2");
}

TEST_F(Drives, AFinalWriteThatMeetsALockedFileIsTriedAgain) {
  vexa_busy_timeout_ms = 100;
  vexa_drive_table_insert(1);
  dl_test::advance(5);
  vexa_drive_table_off_type_set(1);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(VEXA_TEMP_DRIVE_DB, &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread holder([other] {
    usleep(250 * 1000);
    sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(vexa_drive_table_update(), 0);
  holder.join();
  sqlite3_close(other);
  EXPECT_EQ(sql(DRIVE, "SELECT TYPE, OFFTYPE, END - START FROM DRIVE"), "1|1|5");
}

TEST_F(Drives, LastParkingDriveTimes) {
  int start = -7, end = -7;
  EXPECT_EQ(vexa_drive_table_last_time(&start, &end), -1);
  EXPECT_EQ(start, -7);
  sql(DRIVE, "INSERT INTO DRIVE VALUES (2,100,200,0,0,0,0,0,1,0);"
             "INSERT INTO DRIVE VALUES (2,300,400,0,0,0,0,0,1,0);"
             "INSERT INTO DRIVE VALUES (1,500,600,0,0,0,0,0,1,0);");
  EXPECT_EQ(vexa_drive_table_last_time(&start, &end), 0);
  EXPECT_EQ(start, 300);
  EXPECT_EQ(end, 400);
}

// GpsInsert runs free while the hub ends and starts 100 drives: every track point lands once,
// every drive has one row, and no statement gives up on a locked file.
TEST_F(Drives, HubAndGpsInsertWriteSideBySide) {
  feed_moving(40);
  std::atomic<int> passes{0};
  dl_test::fake_clock().on_second = [&passes](time_t t) {
    if (dl_test::on_gps_thread()) ++passes;
    SetGpsData(2, 3756650 + static_cast<int>(t % 100000) * 5, 12697800, 40, 90);
  };
  vexa_drive_table_insert(1);
  StartGpsInsertThread();
  testing::internal::CaptureStdout();
  dl_test::set_free_run(true);
  for (int i = 0; i < 100; ++i) {
    const time_t t = dl_test::fake_now();
    while (dl_test::fake_now() < t + 3) usleep(100);
    drive_change(i % 2 == 0 ? 1 : 2, i % 2 == 0 ? 2 : 1);
  }
  gps_insert_thread_flag = 0;
  StopGpsInsertThread();
  StopTripInsertThread();
  WaitTripInsertThreadEnd();
  const std::string log = testing::internal::GetCapturedStdout();
  vexa_gps_data_table_insert();
  const int points = (passes + 1) / 2;
  const int stored = count(GPS, "GPS") + count(TEMP_GPS, "GPS");
  EXPECT_EQ(stored, points);
  EXPECT_EQ(sql(GPS, "ATTACH '" + TEMP_GPS +
                         "' AS t; SELECT COUNT(DISTINCT TIME) FROM (SELECT TIME FROM GPS UNION ALL "
                         "SELECT TIME FROM t.GPS);"),
            std::to_string(points));
  EXPECT_EQ(sql(DRIVE, "SELECT COUNT(*), COUNT(DISTINCT START) FROM DRIVE"), "100|100");
  EXPECT_EQ(log.find("database is locked"), std::string::npos);
  EXPECT_GT(passes, 300);
}

}  // namespace
