// The drive-log files on the box's card path: schema as created, start-up validation and
// pruning, the merges and their failures. The sqlite3 program is the independent reader.
#include "cloud/DriveLog/vexasqlite3.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "cloud/DriveLog/drivelog_test_util.h"

namespace {

using dl_test::count;
using dl_test::sql;

// The CREATE statements as the table list gives them; SQLite keeps each without its ";" and
// without "IF NOT EXISTS".
std::string stored(std::string statement) {
  const std::string ine = "IF NOT EXISTS ";
  // Only the first occurrence is cut, so "CREATE TABLE IF NOT EXISTS 'TRIP' (" becomes "CREATE
  // TABLE 'TRIP' (" and a statement without the phrase passes through unchanged.
  if (auto p = statement.find(ine); p != std::string::npos) statement.erase(p, ine.size());
  // back() needs a non-empty string, so an empty statement must not be passed in.
  if (statement.back() == ';') statement.pop_back();
  return statement;
}

// SQLite keeps the text after "CREATE TABLE " as it was written, and the schema test compares it
// byte for byte. Every tab, quote and space in these constants therefore counts.
const std::string DRIVE =
    "CREATE TABLE 'DRIVE'\t\t('TYPE' INTEGER NOT NULL,\t\t'START' INTEGER NOT NULL,\t\t'END' "
    "INTEGER,\t\t'DISTANCE' INTEGER,\t\t'SPEEDMAX' INTEGER,\t\t'SPEEDAVG' INTEGER,\t\t'EVTNUM' "
    "INTEGER,\t\t'MOTNUM' INTEGER,\t\t'OFFTYPE' INTEGER,\t\t'RESERVED' INTEGER);";
const std::string GPS =
    "CREATE TABLE 'GPS' (\t'TIME'\tINTEGER NOT NULL,\t'LATITUDE'\tINTEGER,\t'LONGITUDE'\tINTEGER);";
// The coordinates are TEXT here but INTEGER in GPS, PARKINGTRIP and AIEVENT.
const std::string TRIP =
    "CREATE TABLE IF NOT EXISTS 'TRIP' (\t'STARTTIME'\tINTEGER NOT NULL,\t'TIME'\tINTEGER NOT "
    "NULL,\t'SPEEDMIN'\tINTEGER,\t'SPEEDMAX'\tINTEGER,\t'ROADTYPE'\tINTEGER,\t'DISTANCE'\tINTEGER,"
    "\t'ACCMAX'\tINTEGER,\t'ACCMIN'\tINTEGER,\t'SPEEDAVG'\tINTEGER,\t'ACCAVR'\tINTEGER,\t'LATITUDE'"
    "\tTEXT,\t'LONGITUDE'\tTEXT,\t'FUELAVG'\tINTEGER,\t'FUELCUTTIME'\tINTEGER,\t'HDOP'\tINTEGER);";
const std::string PARKINGTRIP =
    "CREATE TABLE IF NOT EXISTS 'PARKINGTRIP' (\t'STARTTIME'\tINTEGER NOT NULL,\t'ENDTIME'\t"
    "INTEGER NOT NULL,\t'LATITUDE'\tINTEGER,\t'LONGITUDE'\tINTEGER);";
const std::string AIEVENT =
    "CREATE TABLE 'AIEVENT'\t\t('TIME'\tINTEGER NOT NULL,\t\t'FILENAME' TEXT,\t\t'TYPE' "
    "INTEGER,\t\t'DIRECTION' INTEGER,\t\t'STRENGTH' INTEGER,\t\t'LATITUDE'\tINTEGER,\t\t"
    "'LONGITUDE'\tINTEGER);";
const std::string THUMBNAIL =
    "CREATE TABLE 'THUMBNAIL'\t\t('NAME' TEXT NOT NULL,\t\t'CH' INTEGER,\t\t'FLAG' INTEGER,\t\t"
    "'DATA' BLOB);";
const std::string DELETE_THUMBNAIL = "CREATE TABLE 'DELETE_THUMBNAIL'\t\t('NAME' TEXT NOT NULL);";

// Ends in a slash so that a bare file name can be appended directly.
const std::string D = "/mnt/extsd/vexaDB/";

// n GPS rows (TIME 1..n) in one statement.
void fill_gps(const std::string& path, int n) {
  // The GPS table must exist already. No row id is given, so in an empty table row id and TIME are
  // equal, which the min(rowid) checks below rely on. The first row comes before the bound is
  // tested, so n = 0 would still insert one row.
  sql(path, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<" +
                std::to_string(n) + ") INSERT INTO GPS SELECT x, 100, 200 FROM c;");
}

class DriveLogDb : public testing::Test {
 protected:
  void SetUp() override {
    // All tests work on the same fixed path, so rows left by one test would otherwise show up in
    // the counts of the next.
    dl_test::fresh_db_dir();
    dl_test::install_fakes();
  }
};

TEST_F(DriveLogDb, StartUpCreatesEveryTableByItsExactStatement) {
  dl_test::start_up();
  // Start-up leaves the two thumbnail files alone, so they are made here; without them the last
  // two cases and the count of twelve would fail.
  ASSERT_EQ(vexa_thumbnail_db_create(VEXA_THUMBNAIL_DB), 0);
  ASSERT_EQ(vexa_temp_thumbnail_db_create(VEXA_TEMP_THUMBNAIL_DB), 0);
  const struct {
    const char* file;
    std::string schema;
  } cases[] = {
      {"history-drive.db", stored(DRIVE)},
      {"temp-history-drive.db", stored(DRIVE)},
      {"history-gps.db", stored(GPS)},
      {"temp-history-gps.db", stored(GPS)},
      {"trip.db", stored(TRIP)},
      {"temp-trip.db", stored(TRIP)},
      {"parktrip.db", stored(PARKINGTRIP)},
      {"temp-parktrip.db", stored(PARKINGTRIP)},
      {"ai-event.db", stored(AIEVENT)},
      {"temp-ai-event.db", stored(AIEVENT)},
      {"thumbnail.db", stored(THUMBNAIL)},
      {"temp-thumbnail.db", stored(THUMBNAIL) + "\n" + stored(DELETE_THUMBNAIL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // sqlite_master gives one row per table in creation order, so the temp thumbnail file has to
    // list THUMBNAIL before DELETE_THUMBNAIL.
    EXPECT_EQ(sql(D + c.file, "select sql from sqlite_master"), c.schema);
    EXPECT_EQ(sql(D + c.file, "PRAGMA integrity_check"), "ok");
  }
  // The journal stays in memory: nothing but the twelve files.
  FILE* ls = popen("ls /mnt/extsd/vexaDB | wc -l", "r");
  int files = 0;
  ASSERT_EQ(fscanf(ls, "%d", &files), 1);
  pclose(ls);
  // A journal file left behind in the folder would make this 13.
  EXPECT_EQ(files, 12);
}

TEST_F(DriveLogDb, StartUpCreatesNoThumbnailFilesAndKeepsGoodFiles) {
  dl_test::start_up();
  sql(D + "history-drive.db", "INSERT INTO DRIVE VALUES (1,10,20,0,0,0,0,0,1,0);");
  // The second start-up meets files that already hold their tables; recreating one would lose the
  // row just inserted.
  dl_test::start_up();
  EXPECT_EQ(count(D + "history-drive.db", "DRIVE"), 1);
  EXPECT_NE(access(VEXA_THUMBNAIL_DB, F_OK), 0);
  EXPECT_NE(access(VEXA_TEMP_THUMBNAIL_DB, F_OK), 0);
}

TEST_F(DriveLogDb, DamagedTempDriveFileTakesItsGpsFileWithIt) {
  dl_test::start_up();
  sql(D + "temp-history-gps.db", "INSERT INTO GPS VALUES (1,2,3);");
  sql(D + "trip.db", "INSERT INTO TRIP (STARTTIME, TIME) VALUES (1,1);");
  // The redirection replaces the whole file, header included, so SQLite no longer recognises it as
  // a database.
  ASSERT_EQ(std::system("head -c 8192 /dev/urandom > /mnt/extsd/vexaDB/temp-history-drive.db"), 0);
  dl_test::start_up();
  EXPECT_EQ(sql(D + "temp-history-drive.db", "select sql from sqlite_master"), stored(DRIVE));
  EXPECT_EQ(sql(D + "temp-history-drive.db", "PRAGMA integrity_check"), "ok");
  // This file was sound and held one row. Zero shows that it was dropped along with the drive file
  // and that its table exists again.
  EXPECT_EQ(count(D + "temp-history-gps.db", "GPS"), 0);
  // The trip row is the control: damage to the drive file must not cost the other files their
  // rows.
  EXPECT_EQ(count(D + "trip.db", "TRIP"), 1);
}

TEST_F(DriveLogDb, DamagedFileOfEachKindIsRecreated) {
  dl_test::start_up();
  // One file is damaged per pass and repaired by the start-up in that pass, so the other files are
  // sound each time.
  for (const char* f : {"temp-ai-event.db", "trip.db", "parktrip.db", "history-gps.db"}) {
    SCOPED_TRACE(f);
    std::string cmd = "head -c 4096 /dev/urandom > " + D + f;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    dl_test::start_up();
    EXPECT_EQ(sql(D + f, "PRAGMA integrity_check"), "ok");
    // An empty database file also answers "ok" to the integrity check, so this separate count
    // proves that the tables were created again.
    EXPECT_NE(sql(D + f, "select count(*) from sqlite_master"), "0");
  }
}

TEST_F(DriveLogDb, GpsHistoryAboveAMillionRowsDropsTheDriveAndGpsFiles) {
  // The two sides of the limit: exactly 1,000,000 rows are kept, one more drops the files.
  for (int rows : {1000000, 1000001}) {
    SCOPED_TRACE(rows);
    dl_test::fresh_db_dir();
    dl_test::start_up();
    fill_gps(D + "history-gps.db", rows);
    for (const char* f : {"history-drive.db", "temp-history-drive.db"})
      sql(D + f, "INSERT INTO DRIVE VALUES (1,10,20,0,0,0,0,0,1,0);");
    sql(D + "temp-history-gps.db", "INSERT INTO GPS VALUES (1,2,3);");
    sql(D + "trip.db", "INSERT INTO TRIP (STARTTIME, TIME) VALUES (1,1);");
    dl_test::start_up();
    const bool dropped = rows > VEXA_GPS_MAX_ROWS;
    EXPECT_EQ(count(D + "history-gps.db", "GPS"), dropped ? 0 : rows);
    EXPECT_EQ(count(D + "temp-history-gps.db", "GPS"), dropped ? 0 : 1);
    EXPECT_EQ(count(D + "history-drive.db", "DRIVE"), dropped ? 0 : 1);
    EXPECT_EQ(count(D + "temp-history-drive.db", "DRIVE"), dropped ? 0 : 1);
    // trip.db is not among the four dropped files, so its row survives in both passes.
    EXPECT_EQ(count(D + "trip.db", "TRIP"), 1);
    if (dropped) continue;
    // The merge after that start-up follows its count: the one row merged pushes out the
    // oldest.
    ASSERT_EQ(vexa_temp_gps_table_origin_insert(), 0);
    // 1,000,000 rows plus the merged one is one over the limit, so row id 1 goes and the lowest
    // left is 2.
    EXPECT_EQ(sql(D + "history-gps.db", "select min(rowid), count(*) from GPS"), "2|1000000");
  }
}

TEST_F(DriveLogDb, ParkTripFileAboveTenThousandRowsIsDropped) {
  for (int rows : {10000, 10001}) {
    SCOPED_TRACE(rows);
    dl_test::fresh_db_dir();
    dl_test::start_up();
    sql(D + "parktrip.db",
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<" +
            std::to_string(rows) + ") INSERT INTO PARKINGTRIP SELECT x, x, 0, 0 FROM c;");
    dl_test::start_up();
    // The limit itself is allowed: 10,000 rows stay, 10,001 empty the table.
    EXPECT_EQ(count(D + "parktrip.db", "PARKINGTRIP"), rows > 10000 ? 0 : rows);
    EXPECT_EQ(sql(D + "parktrip.db", "select sql from sqlite_master"), stored(PARKINGTRIP));
  }
}

TEST_F(DriveLogDb, GpsMergePastAMillionDropsTheOldestRows) {
  dl_test::start_up();
  fill_gps(D + "history-gps.db", 1000000);
  // These TIME values lie far above the 1 to 1,000,000 already in the main table, so the TIME
  // range tells merged rows from old ones.
  sql(D + "temp-history-gps.db",
      "WITH RECURSIVE c(x) AS (SELECT 2000001 UNION ALL SELECT x+1 FROM c WHERE x<2000060) "
      "INSERT INTO GPS SELECT x, 1, 2 FROM c;");
  ASSERT_EQ(vexa_temp_gps_table_origin_insert(), 0);
  // 1,000,000 + 60 is 60 over the limit, so row ids 1 to 60 are pruned and 61 becomes the lowest.
  EXPECT_EQ(sql(D + "history-gps.db", "select min(rowid), count(*) from GPS"), "61|1000000");
  EXPECT_EQ(sql(D + "history-gps.db", "select min(TIME), max(TIME) from GPS"), "61|2000060");
  EXPECT_EQ(count(D + "temp-history-gps.db", "GPS"), 0);
  // The next merge follows the count from the last one: again exactly the oldest go.
  sql(D + "temp-history-gps.db",
      "WITH RECURSIVE c(x) AS (SELECT 2000061 UNION ALL SELECT x+1 FROM c WHERE x<2000100) "
      "INSERT INTO GPS SELECT x, 1, 2 FROM c;");
  ASSERT_EQ(vexa_temp_gps_table_origin_insert(), 0);
  // Forty more rows came in, so the lowest row id moves from 61 to 101.
  EXPECT_EQ(sql(D + "history-gps.db", "select min(rowid), count(*) from GPS"), "101|1000000");
  // Rows removed from the low end by someone else: counted anew, and below the limit nothing
  // is pruned.
  sql(D + "temp-history-gps.db", "INSERT INTO GPS VALUES (3000000, 1, 2);");
  // The lowest row id is 101 by now, so this removes 101 to 139, which is 39 rows.
  sql(D + "history-gps.db", "DELETE FROM GPS WHERE rowid < 140;");
  ASSERT_EQ(vexa_temp_gps_table_origin_insert(), 0);
  // 999,961 rows were left and one is merged, giving 999,962. A count carried over from the last
  // merge would reach 1,000,001 and prune a row too many.
  EXPECT_EQ(count(D + "history-gps.db", "GPS"), 1000000 - 39 + 1);
}

// Twenty rows whose row ids lie two million apart are twenty rows: a merge keeps them all.
TEST_F(DriveLogDb, GpsPruneCountsRowsNotTheRowIdSpan) {
  dl_test::start_up();
  // Ten rows get ids 1 to 10 and ten get 2,000,001 to 2,000,010, so the id span exceeds the limit
  // while the row count is 20.
  sql(D + "history-gps.db",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<10) "
      "INSERT INTO GPS (rowid, TIME, LATITUDE, LONGITUDE) SELECT x, x, 1, 2 FROM c "
      "UNION ALL SELECT x + 2000000, x + 2000000, 1, 2 FROM c;");
  sql(D + "temp-history-gps.db", "INSERT INTO GPS VALUES (3000000, 1, 2);");
  ASSERT_EQ(vexa_temp_gps_table_origin_insert(), 0);
  // 20 + 1 rows, with TIME 1 still present. A prune based on highest minus lowest id would have
  // removed the early rows.
  EXPECT_EQ(sql(D + "history-gps.db", "select count(*), min(TIME), max(TIME) from GPS"),
            "21|1|3000000");
}

TEST_F(DriveLogDb, DriveMergesKeepOrMoveTheNewestRow) {
  dl_test::start_up();
  const std::string temp = D + "temp-history-drive.db", main = D + "history-drive.db";
  sql(temp, "INSERT INTO DRIVE VALUES (1,100,150,0,0,0,0,0,0,0);");
  ASSERT_EQ(vexa_temp_drive_table_origin_insert(), 0);
  // A single row is also the newest one, so it stays and the merge still reports success.
  EXPECT_EQ(count(temp, "DRIVE"), 1);
  EXPECT_EQ(count(main, "DRIVE"), 0);
  // START 300 goes in before START 200 on purpose, so the newest row is not the last one inserted.
  sql(temp, "INSERT INTO DRIVE VALUES (2,300,350,0,0,0,0,0,0,0);"
            "INSERT INTO DRIVE VALUES (1,200,250,0,0,0,0,0,0,0);");
  ASSERT_EQ(vexa_temp_drive_table_origin_insert(), 0);
  EXPECT_EQ(sql(temp, "SELECT START FROM DRIVE"), "300");
  EXPECT_EQ(sql(main, "SELECT START FROM DRIVE ORDER BY START"), "100\n200");
  // This merge takes the newest row too. The temp GPS and AI event tables are empty, and having
  // nothing to move counts as success.
  ASSERT_EQ(vexa_temp_db_to_origin_db_all(), 0);
  EXPECT_EQ(count(temp, "DRIVE"), 0);
  EXPECT_EQ(sql(main, "SELECT START FROM DRIVE ORDER BY START"), "100\n200\n300");
}

TEST_F(DriveLogDb, FailedMergeLeavesTheTempRowsForTheNextOne) {
  dl_test::start_up();
  const std::string temp = D + "temp-ai-event.db", main = D + "ai-event.db";
  sql(temp, "INSERT INTO AIEVENT (TIME, TYPE) VALUES (5, 2);");
  // A main table of another shape refuses "SELECT *" rows.
  sql(main, "DROP TABLE AIEVENT; CREATE TABLE AIEVENT (TIME INTEGER);");
  EXPECT_EQ(vexa_temp_ai_event_table_origin_insert(), -1);
  // The temp rows may be deleted only once the copy has succeeded; otherwise the event would be
  // lost from both files.
  EXPECT_EQ(count(temp, "AIEVENT"), 1);
  // The misshapen table has to go first, because the creator leaves an existing table of that name
  // as it is.
  sql(main, "DROP TABLE AIEVENT;");
  ASSERT_EQ(vexa_ai_event_db_create(VEXA_AI_EVENT_DB), 0);
  EXPECT_EQ(vexa_temp_ai_event_table_origin_insert(), 0);
  EXPECT_EQ(count(temp, "AIEVENT"), 0);
  // Exactly one row: the failed attempt left nothing behind and the retry copied the event once.
  EXPECT_EQ(count(main, "AIEVENT"), 1);
}

// The track thread may be in the middle of a batch (holding the temp file's write lock) when
// a merge starts: the merge waits for it, then moves every row once.
TEST_F(DriveLogDb, AMergeWaitsForATrackBatchInsteadOfCopyingTwice) {
  dl_test::start_up();
  sql(D + "temp-history-gps.db",
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<60) "
      "INSERT INTO GPS SELECT x, 1, 2 FROM c;");
  // The merge waits as long as the batch takes, however slow the machine (the device's 3 s
  // is for a batch of a few rows, not for a thread the scheduler leaves aside).
  const int busy_ms = vexa_busy_timeout_ms.exchange(60000);
  sqlite3* batch = nullptr;
  ASSERT_EQ(sqlite3_open(VEXA_TEMP_GPS_DB, &batch), SQLITE_OK);
  // The track thread's connection waits for locks as every drive-log connection does: its
  // COMMIT may meet the merge's brief read of the temp file (its row count, its ATTACH).
  sqlite3_busy_timeout(batch, 60000);
  // BEGIN IMMEDIATE takes the write lock at once. Other connections can still read the 60
  // committed rows, but none can write to the file until the COMMIT.
  ASSERT_EQ(sqlite3_exec(batch, "BEGIN IMMEDIATE; INSERT INTO GPS VALUES (61, 1, 2);", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  // -1 is not a SQLite result code, so it would show that the COMMIT never ran. The writer sets it
  // and this thread reads it only after the join.
  int committed = -1;
  std::thread writer([batch, &committed] {
    // Gives the merge time to start and run into the lock before the batch commits.
    usleep(300 * 1000);
    committed = sqlite3_exec(batch, "COMMIT;", nullptr, nullptr, nullptr);
  });
  const int rc = vexa_temp_gps_table_origin_insert();
  // The join must come before the close, since the writer still uses the handle until its COMMIT
  // returns.
  writer.join();
  sqlite3_close(batch);
  // The timeout is shared by the whole process, so later tests would otherwise wait up to a minute
  // on a lock.
  vexa_busy_timeout_ms = busy_ms;
  EXPECT_EQ(committed, SQLITE_OK);
  EXPECT_EQ(rc, 0);
  vexa_temp_gps_table_origin_insert();  // a second merge finds nothing to copy again
  // 60 rows plus the batch's one. Had the first 60 been copied, left in the temp file and copied
  // again, this would read 121|61.
  EXPECT_EQ(sql(D + "history-gps.db", "SELECT COUNT(*), COUNT(DISTINCT TIME) FROM GPS"), "61|61");
  EXPECT_EQ(count(D + "temp-history-gps.db", "GPS"), 0);
}

TEST_F(DriveLogDb, TableNamesOutsideTheSchemaAreRefused) {
  dl_test::start_up();
  EXPECT_EQ(vexa_table_row_count(VEXA_GPS_DB, "GPS"), 0);
  // SQLite compares table names without regard to case, and the check against the schema does too.
  EXPECT_EQ(vexa_table_row_count(VEXA_PARKTRIP_DB, "parkingtrip"), 0);
  EXPECT_EQ(vexa_table_row_count(VEXA_GPS_DB, "GPS; DROP TABLE GPS"), -1);
  // Every SQLite database has this table, so -1 here comes from the check of the name and not from
  // a missing table.
  EXPECT_EQ(vexa_table_row_count(VEXA_GPS_DB, "sqlite_master"), -1);
  EXPECT_EQ(vexa_table_row_count(VEXA_GPS_DB, "TRIP"), -1);  // known name, not in this file
  // The GPS table is still there, and asking for TRIP did not create it.
  EXPECT_EQ(sql(D + "history-gps.db", "select count(*) from sqlite_master"), "1");
}

TEST_F(DriveLogDb, WithoutTheFolderNothingIsCreatedAndCallsFail) {
  // SQLite creates a missing file but not a missing folder, so every open below this path fails.
  std::system("rm -rf /mnt/extsd/vexaDB");
  dl_test::start_up();
  EXPECT_NE(access(VEXA_DB_DIR, F_OK), 0);
  EXPECT_EQ(vexa_table_row_count(VEXA_GPS_DB, "GPS"), -1);
  EXPECT_EQ(vexa_temp_db_to_origin_db_all(), -1);
  EXPECT_EQ(vexa_DeleteGpsDB(5), -1);
  // Flushing reports 0 even with no files to flush, unlike the merges and the row removal above.
  EXPECT_EQ(SyncDBFiles(), 0);
}

TEST_F(DriveLogDb, CopyTakesAnyPathWithoutAShell) {
  dl_test::start_up();
  sql(D + "trip.db", "INSERT INTO TRIP (STARTTIME, TIME) VALUES (7,8);");
  // Passed unquoted through a shell, the space, the quote and the semicolon would break this name
  // apart, and "touch x.db" could run as a command.
  const std::string target = D + "copy of a'b; touch x.db";
  ASSERT_EQ(vexa_db_copy(VEXA_TRIP_DB, target.c_str()), 0);
  // The comparison itself does use a shell, so the double quotes keep the name in one piece; 0
  // means that the files are identical.
  EXPECT_EQ(std::system(("cmp /mnt/extsd/vexaDB/trip.db \"" + target + "\"").c_str()), 0);
  // A relative path, because a stray touch would leave its file in the working directory.
  EXPECT_NE(access("x.db", F_OK), 0);
  // The target exists from the first copy, so the failure comes from the missing source.
  EXPECT_EQ(vexa_db_copy("/mnt/extsd/vexaDB/none.db", target.c_str()), -1);
}

}  // namespace
