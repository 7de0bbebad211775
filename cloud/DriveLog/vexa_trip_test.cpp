// Trips: the logger on a fake clock, its per-second statistics, the upload trigger, the CSV
// export and the parking-trip rows.
#include "cloud/DriveLog/vexa_trip.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>

#include "cloud/DriveLog/drivelog_test_util.h"
#include "cloud/DriveLog/vexa_drive.h"
#include "cloud/DriveLog/vexasqlite3.h"

namespace {

using dl_test::count;
using dl_test::sql;

const std::string TRIP = VEXA_TRIP_DB, TEMP_TRIP = VEXA_TEMP_TRIP_DB;

class Trips : public testing::Test {
 protected:
  void SetUp() override {
    dl_test::fresh_db_dir();
    dl_test::install_fakes();
    dl_test::start_up();
    SetGpsData(0, 0, 0, 0, 0);
    gTripStartgpsLatitude = gTripStartgpsLongitude = 0;
    gDriveType = 1;
  }
  void TearDown() override {
    driveLogLink.tripUploadStart = driveLogLinkDefaults().tripUploadStart;
    StopTripInsertThread();
    dl_test::set_free_run(true);
    WaitTripInsertThreadEnd();
  }
  // The logger for n seconds, then stopped and ended: a stop comes while it sleeps, so the
  // second in progress still counts.
  static void trip_of(int seconds) {
    StartTripInsertThread();
    dl_test::run_trip(seconds - 1);
    StopTripInsertThread();
    dl_test::set_free_run(true);
    WaitTripInsertThreadEnd();
    dl_test::set_free_run(false);
  }
  // North at speed km/h: 12.5 units of 1e-5 degree per second at 50 km/h.
  static void feed(int speed, uint8_t status = 2) {
    const time_t t0 = dl_test::fake_now();
    dl_test::fake_clock().on_second = [=](time_t t) {
      SetGpsData(status, 3756650 + static_cast<int>((t - t0) * speed / 4), 12697800, speed, 90);
    };
    SetGpsData(status, 3756650, 12697800, speed, 90);
  }
};

TEST_F(Trips, AMinuteAtFiftyGivesTheOpeningRowAndOneMinuteRow) {
  feed(50);
  trip_of(61);
  EXPECT_EQ(count(TEMP_TRIP, "TRIP"), 0);
  EXPECT_EQ(sql(TRIP, "SELECT STARTTIME = TIME, SPEEDMIN, SPEEDMAX, DISTANCE, SPEEDAVG, ACCAVR, "
                      "ROADTYPE, FUELAVG, FUELCUTTIME FROM TRIP ORDER BY rowid LIMIT 1"),
            "1|0|0|0|0|0|0|0|0");
  const std::string row =
      sql(TRIP, "SELECT TIME - STARTTIME, SPEEDMIN, SPEEDMAX, DISTANCE, SPEEDAVG = DISTANCE * 60 / "
                "1000, LATITUDE FROM TRIP WHERE rowid = 2");
  int dt, smin, smax, dist, avg_ok;
  double lat;
  ASSERT_EQ(std::sscanf(row.c_str(), "%d|%d|%d|%d|%d|%lf", &dt, &smin, &smax, &dist, &avg_ok, &lat),
            6)
      << row;
  EXPECT_EQ(dt, 60);
  EXPECT_EQ(smin, 50);
  EXPECT_EQ(smax, 50);
  EXPECT_NEAR(dist, 833, 30);  // each second's sum is cut to whole metres
  EXPECT_EQ(avg_ok, 1);
  EXPECT_NEAR(lat, 37.5740, 0.0002);
  EXPECT_EQ(sql(TRIP, "SELECT COUNT(DISTINCT STARTTIME) FROM TRIP"), "1");
  EXPECT_EQ(dl_test::cloud().trip_uploads, 1);
}

TEST_F(Trips, UnfinishedMinutesAreNotWritten) {
  feed(50);
  trip_of(59);
  EXPECT_EQ(count(TRIP, "TRIP"), 1);
}

TEST_F(Trips, AMinuteWithoutAFixWritesZerosAndTheNoFixHdop) {
  feed(0, 1);
  trip_of(61);
  EXPECT_EQ(sql(TRIP, "SELECT SPEEDMIN, SPEEDMAX, DISTANCE, HDOP FROM TRIP WHERE rowid = 2"),
            "0|0|0|9999");
}

TEST_F(Trips, FiveSecondsAtThirtyStartTheUploadsThatHaveRows) {
  sql(TRIP, "INSERT INTO TRIP (STARTTIME, TIME) VALUES (1, 1);");
  sql(VEXA_PARKTRIP_DB, "INSERT INTO PARKINGTRIP VALUES (1, 2, 0, 0);");
  const struct {
    int drive_type, seconds_at_30, seconds_at_29, uploads;
  } cases[] = {{1, 5, 0, 1}, {1, 4, 1, 0}, {2, 10, 0, 0}, {1, 10, 0, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.drive_type << " " << c.seconds_at_30);
    dl_test::cloud().trip_uploads = dl_test::cloud().parking_uploads = 0;
    gDriveType = c.drive_type;
    feed(30);
    StartTripInsertThread();
    dl_test::run_trip(c.seconds_at_30);
    feed(29);
    dl_test::run_trip(c.seconds_at_29);
    EXPECT_EQ(dl_test::cloud().trip_uploads, c.uploads);
    EXPECT_EQ(dl_test::cloud().parking_uploads, c.uploads);
    StopTripInsertThread();
    dl_test::set_free_run(true);
    WaitTripInsertThreadEnd();
    dl_test::set_free_run(false);
  }
}

TEST_F(Trips, AStartWhileTheStoppedLoggerMergesGetsALoggerOfItsOwn) {
  StartTripInsertThread();
  dl_test::run_trip(1);
  // The next drive starts just while the ended trip is being moved into trip.db.
  driveLogLink.tripUploadStart = [] { StartTripInsertThread(); };
  StopTripInsertThread();
  dl_test::run_trip(1);
  driveLogLink.tripUploadStart = driveLogLinkDefaults().tripUploadStart;
  EXPECT_EQ(trip_insert_thread_flag, 1);
  EXPECT_EQ(count(TRIP, "TRIP"), 1);
  EXPECT_EQ(count(TEMP_TRIP, "TRIP"), 1);  // the new trip's opening row: a logger runs
  StopTripInsertThread();
  dl_test::set_free_run(true);
  WaitTripInsertThreadEnd();
  EXPECT_EQ(sql(TRIP, "SELECT COUNT(DISTINCT STARTTIME) FROM TRIP"), "2");
}

TEST_F(Trips, SecondStatistics) {
  SetGpsData(2, 3756650, 12697800, 0, 90);
  vexa_trip_data_init();
  // As the logger runs them: the statistics, then the second counted.
  auto second = [](int speed, int no_fix) {
    vexa_trip_make_OneSecond_Data(speed, no_fix);
    ++gMiroTripCount;
  };
  second(0, 0);
  second(150, 0);
  EXPECT_EQ(gTripCurrentAcc, 100);  // limited
  EXPECT_EQ(gTripAcc, 50);
  EXPECT_EQ(gTripAccMax, 50);
  second(0, 0);
  EXPECT_EQ(gTripCurrentAcc, -100);
  EXPECT_EQ(gTripAcc, 0);
  second(0, 0);
  EXPECT_EQ(gTripAccMin, -50);
  vexa_trip_make_OneMinute_Data();
  EXPECT_EQ(gTripMinSpeed, 0);
  EXPECT_EQ(gTripAccAvr, 25);  // (0 + 50 + 0 + 50) / 4
  // Without a fix the speed passed in holds and gives no acceleration.
  vexa_trip_data_init();
  second(70, 1);
  second(70, 1);
  EXPECT_EQ(gTripCurrentAcc, 0);
  EXPECT_EQ(gTripMaxSpeed, 70);
  EXPECT_EQ(gTripHDOP, 90);
}

// A receiver that jumps to the antipode and back adds about 20,000 km a second: the minute's
// average is cut to 16 bits, never computed in an int that overflows.
TEST_F(Trips, PositionJumpsKeepTheMinuteAverageDefined) {
  SetGpsData(2, 3756650, 12697800, 50, 90);
  vexa_trip_data_init();
  for (int i = 0; i < 5; ++i) {
    if (i % 2)
      SetGpsData(2, -3756650, -5302200, 50, 90);
    else
      SetGpsData(2, 3756650, 12697800, 50, 90);
    vexa_trip_make_OneSecond_Data(50, 0);
    ++gMiroTripCount;
  }
  ASSERT_GT(gTripDriveDistance, 70000000);
  vexa_trip_make_OneMinute_Data();
  EXPECT_EQ(gTripAvrSpeed, int16_t(uint16_t(int64_t(gTripDriveDistance) * 60 / 1000)));
}

// The pair of fixes whose haversine rounds past 1: half the globe, not NaN; and a run of such
// jumps stops the minute's distance at int's end instead of wrapping.
TEST_F(Trips, AntipodalJumpsGiveHalfTheGlobeAndSaturate) {
  SetGpsData(2, 3685695, 12049738, 50, 90);
  vexa_trip_data_init();
  SetGpsData(2, -3685695, -5950262, 50, 90);
  vexa_trip_make_OneSecond_Data(50, 0);
  EXPECT_EQ(gTripDriveDistance, 20002520);
  for (int i = 0; i < 120; ++i) {
    SetGpsData(2, i % 2 ? -3685695 : 3685695, i % 2 ? -5950262 : 12049738, 50, 90);
    vexa_trip_make_OneSecond_Data(50, 0);
  }
  EXPECT_EQ(gTripDriveDistance, INT_MAX);
}

TEST_F(Trips, DistanceIsZeroAtAZeroCoordinate) {
  EXPECT_NEAR(vexa_gps_distance_meter(3700000, 12700000, 3800000, 12700000), 111125.0, 1.0);
  EXPECT_EQ(vexa_gps_distance_meter(0, 12700000, 3800000, 12700000), 0);
  EXPECT_EQ(vexa_gps_distance_meter(3700000, 12700000, 3800000, 0), 0);
  EXPECT_NEAR(vexa_gps_distance_mile(3700000, 12700000, 3800000, 12700000), 69.04, 0.01);
}

TEST_F(Trips, GpsValuesKeepPositionAndSpeedWithoutAFix) {
  SetGpsData(2, 1, 2, 3, 4);
  SetGpsData(1, 10, 20, 30, 40);
  EXPECT_EQ(g_gpsStatus, 1);
  EXPECT_EQ(g_gpsLatitude, 1);
  EXPECT_EQ(g_gpsLongitude, 2);
  EXPECT_EQ(g_gpsSpeed, 3);
  EXPECT_EQ(g_gpsHdop, 40);
}

TEST_F(Trips, CsvOfTheNewestTripHasFourteenColumnsAndNoHeader) {
  gTripMinSpeed = 0;
  gTripMaxSpeed = 50;
  gTripDriveDistance = 833;
  gTripAccMax = 3;
  gTripAccMin = -2;
  gTripAvrSpeed = 49;
  gTripAccAvr = 1;
  gTripHDOP = 90;
  gTripEndgpsLatitude = 3756650;
  gTripEndgpsLongitude = -12241940;
  gTripStartTime = 100;
  vexa_trip_data_table_insert();  // an older trip
  gTripStartTime = 200;
  vexa_trip_data_table_insert();
  vexa_trip_data_table_insert();
  vexa_temp_trip_table_origin_all();
  EXPECT_EQ(vexa_trip_last_data_count(), 2);
  ASSERT_EQ(vexa_trip_last_data_export_csv("A0B1C2D3E4F5_1700000000_trip.csv"), 0);
  std::ifstream in("/tmp/A0B1C2D3E4F5_1700000000_trip.csv");
  std::stringstream text;
  text << in.rdbuf();
  const std::string line =
      std::to_string(dl_test::fake_now()) + ",0,50,0,833,3,-2,49,1,37.5665,-122.4194,0,0,90\n";
  EXPECT_EQ(text.str(), line + line);
  EXPECT_EQ(vexa_trip_last_data_export_csv("../mnt/x.csv"), -1);
  vexa_trip_last_data_delete();
  EXPECT_EQ(vexa_trip_last_data_count(), 1);
  // A trip file without rows gives an empty file.
  vexa_trip_last_data_delete();
  ASSERT_EQ(vexa_trip_last_data_export_csv("empty.csv"), 0);
  std::ifstream empty("/tmp/empty.csv");
  EXPECT_EQ(empty.peek(), EOF);
}

TEST_F(Trips, ParkingTripsAreCountedReadAndDeletedNewestFirst) {
  int s = -1, e = -1, la = -1, lo = -1;
  EXPECT_EQ(vexa_parking_trip_table_last_data(&s, &e, &la, &lo), -1);
  EXPECT_EQ(s, -1);
  vexa_parking_trip_data_table_insert(100, 200, 1, 2);
  vexa_parking_trip_data_table_insert(300, 400, 3, 4);
  vexa_parking_trip_data_table_insert(300, 500, 5, 6);
  EXPECT_EQ(vexa_temp_parking_trip_table_origin_insert(), 0);
  EXPECT_EQ(vexa_park_trip_last_data_count(), 3);  // every row, not only the newest trip's
  EXPECT_EQ(vexa_parking_trip_table_last_data(&s, &e, &la, &lo), 0);
  EXPECT_EQ(s, 300);
  vexa_parking_trip_last_data_delete();
  EXPECT_EQ(vexa_park_trip_last_data_count(), 1);
  EXPECT_EQ(vexa_parking_trip_table_last_data(&s, &e, &la, &lo), 0);
  EXPECT_EQ(s * 1000 + e + la + lo, 100203);
}

}  // namespace
