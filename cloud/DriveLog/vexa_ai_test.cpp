// AI events and thumbnails: the pending records through messages 153 and 66, the detector
// stages with the rename, the counts read back from the card, and the thumbnail store.
#include "cloud/DriveLog/vexa_ai.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

#include "cloud/DriveLog/drivelog_test_util.h"
#include "cloud/DriveLog/vexa_trip.h"
#include "cloud/DriveLog/vexasqlite3.h"

namespace {

using dl_test::count;
using dl_test::sql;

// ASSERT_NE returns from this helper only, so a failed open marks the test as failed but the
// caller goes on. An existing file is overwritten.
void touch(const std::string& path, const std::string& content = "x") {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

// The pending records in g_ai_event_data are process-wide, so SetUp zeroes them; otherwise a name
// or flag left by one test would decide which slot the next one fills.
class AiEvents : public testing::Test {
 protected:
  void SetUp() override {
    dl_test::fresh_db_dir();
    dl_test::install_fakes();
    dl_test::start_up();
    std::memset(g_ai_event_data, 0, sizeof g_ai_event_data);
    // Recordings left in EVENT by an earlier test would satisfy or break the access checks on the
    // renamed files, so the directory is made anew.
    std::system("rm -rf /mnt/extsd/EVENT");
    mkdir("/mnt/extsd/EVENT", 0777);
  }
};

TEST_F(AiEvents, ThreeNamesThenARecordingEndWithoutDetection) {
  vexa_ai_set_recording_file_name("/mnt/extsd/EVENT/E_1P.mp4");
  EXPECT_STREQ(g_ai_event_data[0].name, "/mnt/extsd/EVENT/E_1P.mp4");
  EXPECT_STREQ(g_ai_event_data[1].name, "");
  vexa_ai_set_recording_file_name("/mnt/extsd/EVENT/E_2P.mp4");
  // Slot 0 is already taken, so the third name goes over the second one in slot 1 and E_2P is
  // lost.
  vexa_ai_set_recording_file_name("/mnt/extsd/EVENT/E_3P.mp4");
  EXPECT_STREQ(g_ai_event_data[0].name, "/mnt/extsd/EVENT/E_1P.mp4");
  EXPECT_STREQ(g_ai_event_data[1].name, "/mnt/extsd/EVENT/E_3P.mp4");
  testing::internal::CaptureStdout();
  vexa_ai_set_recording_complete();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Not AI Detect AI Data Clear"),
            std::string::npos);
  EXPECT_STREQ(g_ai_event_data[0].name, "/mnt/extsd/EVENT/E_3P.mp4");
  // The shift copies slot 1 down without clearing it, so both slots hold E_3P afterwards.
  EXPECT_EQ(std::memcmp(&g_ai_event_data[0], &g_ai_event_data[1], sizeof(AiEventData)), 0);
  EXPECT_EQ(g_ai_event_data[0].nAIFlag, 0);
}

TEST_F(AiEvents, NamesThatDoNotFitAreRefused) {
  // The bound is tested from both sides: 127 characters is accepted, 128 is refused whole instead
  // of being cut.
  const std::string fits(127, 'a'), too_long(128, 'b');
  vexa_ai_set_recording_file_name(too_long.c_str());
  EXPECT_STREQ(g_ai_event_data[0].name, "");
  vexa_ai_set_recording_file_name(fits.c_str());
  EXPECT_EQ(g_ai_event_data[0].name, fits);
  // Slot 0 is in use by now, so a null name that was wrongly taken would show up in slot 1.
  vexa_ai_set_recording_file_name(nullptr);
  EXPECT_STREQ(g_ai_event_data[1].name, "");
}

TEST_F(AiEvents, NewPathTurnsTheFirstCapitalPIntoI) {
  // Only the first capital P of the file name changes (PP becomes IP), and a name without one
  // stays as it is. Repeated slashes collapse. The fourth path component counts as the file, so in
  // A/fP/extra the fifth one moves in front of it; a path with only three components is refused.
  const struct {
    const char* from;
    const char* to;  // nullptr: refused
  } cases[] = {
      {"/mnt/extsd/EVENT/20240101_PP_F.mp4", "/mnt/extsd/EVENT/20240101_IP_F.mp4"},
      {"/mnt/extsd/EVENT/abc.mp4", "/mnt/extsd/EVENT/abc.mp4"},
      {"//mnt//extsd/EVENT/x_P.mp4", "/mnt/extsd/EVENT/x_I.mp4"},
      {"/mnt/extsd/A/fP/extra", "/mnt/extsd/A/extra/fI"},
      {"/mnt/extsd/b.mp4", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    char to[256] = "", file[128] = "";
    const bool ok = vexa_ai_new_path(c.from, to, sizeof to, file, sizeof file);
    EXPECT_EQ(ok, c.to != nullptr);
    if (c.to) {
      EXPECT_STREQ(to, c.to);
    }
  }
  // The whole path has 17 + 130 = 147 characters and fits the 256 bytes of `to`, but the
  // 130-character name does not fit the 128 bytes of `file`.
  const std::string long_name = "/mnt/extsd/EVENT/" + std::string(130, 'P');
  char to[256], file[128];
  EXPECT_FALSE(vexa_ai_new_path(long_name.c_str(), to, sizeof to, file, sizeof file));
}

TEST_F(AiEvents, ConfirmedEventIsWrittenAndItsRecordingRenamedWhicheverComesLast) {
  for (bool recording_first : {false, true}) {
    SCOPED_TRACE(recording_first);
    std::memset(g_ai_event_data, 0, sizeof g_ai_event_data);
    // Both rounds leave their row in the same temp file, so each needs its own TIME for the SELECT
    // below to find exactly one.
    dl_test::advance(10);
    touch("/mnt/extsd/EVENT/E_PP.mp4", "video");
    SetGpsData(2, 3756650, 12697800, 40, 90);
    vexa_ai_event_first_set();
    // The time is kept now because the record is shifted out of slot 0 once the event is finished.
    const int time = g_ai_event_data[0].time;
    vexa_ai_set_recording_file_name("/mnt/extsd/EVENT/E_PP.mp4");
    // With a detection already noted, the end of the recording must not clear the record: the
    // second stage still needs its name and time.
    if (recording_first) vexa_ai_set_recording_complete();
    EXPECT_EQ(vexa_ai_event_second_set(1, 4, 8, 3, 0), 1);
    if (!recording_first) {
      // Flag 2 marks an event that is confirmed while its recording still runs; the file keeps its
      // old name until the recording is complete.
      EXPECT_EQ(g_ai_event_data[0].nAIFlag, 2);
      EXPECT_EQ(access("/mnt/extsd/EVENT/E_PP.mp4", F_OK), 0);
      vexa_ai_set_recording_complete();
    }
    EXPECT_NE(access("/mnt/extsd/EVENT/E_PP.mp4", F_OK), 0);
    EXPECT_EQ(access("/mnt/extsd/EVENT/E_IP.mp4", F_OK), 0);
    EXPECT_EQ(g_ai_event_data[0].nAIFlag, 0);  // shifted
    EXPECT_EQ(sql(VEXA_TEMP_AI_EVENT_DB,
                  "SELECT FILENAME, TYPE, DIRECTION, STRENGTH, LATITUDE, LONGITUDE FROM AIEVENT "
                  "WHERE TIME = " + std::to_string(time)),
              "E_IP.mp4|4|8|3|3756650|12697800");
    // Without this the second round's check for E_IP.mp4 would pass on the first round's file.
    std::remove("/mnt/extsd/EVENT/E_IP.mp4");
  }
  ASSERT_EQ(vexa_temp_ai_event_table_origin_insert(), 0);
  // The result is the TYPE given to the second stage, 4; a name without a row gives 5.
  EXPECT_EQ(vexa_ai_event_data_table_filename_search("E_IP.mp4"), 4);
  EXPECT_EQ(vexa_ai_event_data_table_filename_search("none.mp4"), 5);
}

TEST_F(AiEvents, SecondStageRejectionsWriteNoRow) {
  const struct {
    int status, type;
    uint8_t mode;
  } cases[] = {{4, 2, 0}, {5, 1, 0}, {1, 3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status * 100 + c.type * 10 + c.mode);
    vexa_ai_event_first_set();
    // The recording has a name here, so a missing name cannot be what makes the second stage
    // return 0.
    vexa_ai_set_recording_file_name("/mnt/extsd/EVENT/E_P.mp4");
    EXPECT_EQ(vexa_ai_event_second_set(c.status, c.type, 0, 0, c.mode), 0);
    EXPECT_EQ(g_ai_event_data[0].nAIFlag, 0);
  }
  // No detection, or no recording name yet.
  std::memset(g_ai_event_data, 0, sizeof g_ai_event_data);
  EXPECT_EQ(vexa_ai_event_second_set(1, 2, 0, 0, 0), 0);
  vexa_ai_event_first_set();
  EXPECT_EQ(vexa_ai_event_second_set(1, 2, 0, 0, 0), 0);
  // One count at the end covers all five second-stage calls above.
  EXPECT_EQ(count(VEXA_TEMP_AI_EVENT_DB, "AIEVENT"), 0);
}

TEST_F(AiEvents, CountsPerDirectionAndTypeSkipWhatTheArrayHasNoByteFor) {
  // The two bytes expected to change fit index = direction * 3 + type - 2: direction 8 with type 4
  // gives 26, direction 0 with type 2 gives 0. Direction 12 would give 38 and direction -1 would
  // give -3, both outside the array. Type 5 in direction 0 would give 3, a byte belonging to
  // direction 1, so it has to be skipped by its type. TIME 300 lies outside the queried range.
  sql(VEXA_AI_EVENT_DB,
      "INSERT INTO AIEVENT (TIME, DIRECTION, TYPE) VALUES (100, 8, 4), (101, 8, 4), (102, 8, 4),"
      "(103, 12, 4), (104, -1, 2), (105, 0, 5), (106, 0, 2), (300, 1, 3);");
  auto counts = std::make_unique<AiEventCounts>();  // exactly 27 bytes on the heap for ASan
  // The 0xEE fill shows that only pairs with rows are written; a caller that wants zeros for the
  // others has to clear the array first.
  std::memset(counts.get(), 0xEE, sizeof *counts);
  ASSERT_EQ(vexa_last_ai_event_data(100, 200, counts.get()), 0);
  for (int i = 0; i < 27; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(counts->count[i], i == 26 ? 3 : i == 0 ? 1 : 0xEE);
  }
  std::memset(counts.get(), 0xEE, sizeof *counts);
  EXPECT_EQ(vexa_last_ai_event_data(400, 500, counts.get()), -1);
  EXPECT_EQ(counts->count[0], 0xEE);
}

// Texts from outside reach SQL only as bound values: a quote is stored as it came.
TEST_F(AiEvents, QuotedRecordingAndThumbnailNamesComeBackUnchanged) {
  testing::internal::CaptureStdout();
  vexa_ai_event_first_set();
  const int time = g_ai_event_data[0].time;
  vexa_ai_set_recording_file_name("/mnt/extsd/EVENT/a'b");
  EXPECT_EQ(vexa_ai_event_second_set(1, 3, 2, 1, 0), 1);
  ASSERT_EQ(vexa_temp_thumbnail_db_create(VEXA_TEMP_THUMBNAIL_DB), 0);
  // Random bytes would reveal an image handled as text, which could end at a zero byte. The copy
  // is needed for the comparison because a successful insert removes the source image.
  ASSERT_EQ(std::system("head -c 3000 /dev/urandom > /mnt/extsd/img.jpg && "
                        "cp /mnt/extsd/img.jpg /mnt/extsd/img.orig"),
            0);
  vexa_thumbnail_insert("a'b", "/mnt/extsd/img.jpg", 1, 0);
  ASSERT_EQ(vexa_thumbnail_read("a'b", "/mnt/extsd/img.out"), 0);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(sql(VEXA_TEMP_AI_EVENT_DB,
                "SELECT FILENAME FROM AIEVENT WHERE TIME = " + std::to_string(time)),
            "a'b");
  EXPECT_EQ(std::system("cmp /mnt/extsd/img.orig /mnt/extsd/img.out"), 0);
  EXPECT_EQ(vexa_thumbnail_count("a'b"), 1);
  EXPECT_EQ(log.find("SQL error"), std::string::npos);
  EXPECT_EQ(log.find("ERROR!"), std::string::npos);
}

TEST_F(AiEvents, ThumbnailImageStaysWhenItsInsertFails) {
  touch("/mnt/extsd/img.jpg", "jpeg");
  vexa_thumbnail_insert("t1", "/mnt/extsd/img.jpg", 0, 0);  // no thumbnail file yet
  EXPECT_EQ(access("/mnt/extsd/img.jpg", F_OK), 0);
  ASSERT_EQ(vexa_temp_thumbnail_db_create(VEXA_TEMP_THUMBNAIL_DB), 0);
  const std::string too_long(128, 't');  // would be cut to another name
  vexa_thumbnail_insert(too_long.c_str(), "/mnt/extsd/img.jpg", 0, 0);
  EXPECT_EQ(access("/mnt/extsd/img.jpg", F_OK), 0);
  EXPECT_EQ(count(VEXA_TEMP_THUMBNAIL_DB, "THUMBNAIL"), 0);
  // The same image now goes in, since the table exists and the name fits; only then is the source
  // file removed.
  vexa_thumbnail_insert("t1", "/mnt/extsd/img.jpg", 0, 0);
  EXPECT_NE(access("/mnt/extsd/img.jpg", F_OK), 0);
  EXPECT_EQ(vexa_temp_thumbnail_count("t1"), 1);
}

TEST_F(AiEvents, ThumbnailsMergeAndDeleteInEitherFile) {
  ASSERT_EQ(vexa_temp_thumbnail_db_create(VEXA_TEMP_THUMBNAIL_DB), 0);
  ASSERT_EQ(vexa_thumbnail_db_create(VEXA_THUMBNAIL_DB), 0);
  for (const char* name : {"t1", "t2"}) {
    // Each image holds its own name as content, so the read below can tell whose bytes came back.
    // It is written anew each round because the insert removes it.
    touch("/mnt/extsd/img.jpg", name);
    vexa_thumbnail_insert(name, "/mnt/extsd/img.jpg", 0, 0);
  }
  // Deleted while still in the temp file: gone at once.
  EXPECT_EQ(vexa_thumbnail_delete("t1"), 0);
  EXPECT_EQ(vexa_thumbnail_count("t1"), 0);
  // The merge moves the row: t2 is counted in the main file afterwards and no longer in the temp
  // file.
  ASSERT_EQ(vexa_temp_thumbnail_table_origin_insert(), 0);
  EXPECT_EQ(vexa_origin_thumbnail_count("t2"), 1);
  EXPECT_EQ(vexa_temp_thumbnail_count("t2"), 0);
  ASSERT_EQ(vexa_thumbnail_read("t2", "/mnt/extsd/t2.out"), 0);
  EXPECT_EQ(std::system("printf t2 | cmp - /mnt/extsd/t2.out"), 0);
  // Deleted after the merge: recorded for the main file, removed at the next delete merge.
  EXPECT_EQ(vexa_thumbnail_delete("t2"), 0);
  EXPECT_EQ(sql(VEXA_TEMP_THUMBNAIL_DB, "SELECT NAME FROM DELETE_THUMBNAIL"), "t2");
  // The delete merge applies the recorded names to the main file and then empties the list, so no
  // name is left for the next one.
  ASSERT_EQ(vexa_thumbnail_origin_delete(), 0);
  EXPECT_EQ(vexa_thumbnail_count("t2"), 0);
  EXPECT_EQ(count(VEXA_TEMP_THUMBNAIL_DB, "DELETE_THUMBNAIL"), 0);
  // A name that is nowhere reads as an empty file.
  ASSERT_EQ(vexa_thumbnail_read("none", "/mnt/extsd/none.out"), 0);
  struct stat st {};
  ASSERT_EQ(stat("/mnt/extsd/none.out", &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

}  // namespace
