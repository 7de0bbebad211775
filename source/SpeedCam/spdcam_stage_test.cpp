// Staging of the installed databases into "/tmp": the single file, the archive unpacked
// in-process, and the archives that must be refused (other names, shell characters, "..",
// absolute paths, links, folders). Archives come from tests/speedcam/spdcam_gen.py.
#include "SpeedCam/spdcam_stage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SpeedCam/spdcam.h"

namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) { return std::string(SPDCAM_FIXTURES) + "/" + name; }

// These tests share fixed paths in "/tmp" and the safety folder, so two of them must not run at
// once in one box. SetUp clears the paths before a test, so leftovers of a failed one do not reach
// the next.
class StageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fatal assertion returns from SetUp, so outside the box nothing below deletes real
    // folders, and gtest then skips the test body.
    ASSERT_NE(std::getenv("BOX_DIR"), nullptr) << "runs inside the device box";
    fs::remove_all("/tmp/speedcam");
    fs::remove("/tmp/speedcam.bin");
    fs::remove("/tmp/x");
    fs::remove_all(SPDCAM_SAFETY_DIR);
    fs::create_directories(SPDCAM_SAFETY_DIR);
  }
  void install_archive(const std::string& name) {
    // Some tests install several archives in turn; without overwrite_existing the second copy
    // would throw.
    fs::copy_file(fixture("archives/" + name + ".tar.gz"), SPDCAM_INSTALLED_ARCHIVE,
                  fs::copy_options::overwrite_existing);
  }
  // A missing folder and an empty one both give an empty list. Directory order is unspecified,
  // hence the sort before names are compared.
  static std::vector<std::string> staged() {
    std::vector<std::string> names;
    if (fs::exists("/tmp/speedcam"))
      for (const auto& e : fs::directory_iterator("/tmp/speedcam"))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(StageTest, WithoutAnArchiveTheSingleDatabaseIsCopied) {
  fs::copy_file(fixture("straight_approach.bin"), SPDCAM_INSTALLED_BIN);
  EXPECT_EQ(CopySpdcamFilesRomToRam(), 0);
  EXPECT_EQ(fs::file_size(SPDCAM_TMP_BIN), fs::file_size(fixture("straight_approach.bin")));
  EXPECT_EQ(checkSpeedCamMagic(SPDCAM_TMP_BIN), 0);
}

TEST_F(StageTest, WithNothingInstalledStagingStillSucceeds) {
  EXPECT_EQ(CopySpdcamFilesRomToRam(), 0);
  EXPECT_FALSE(fs::exists(SPDCAM_TMP_BIN));
}

TEST_F(StageTest, AnArchiveIsUnpackedIntoAPrivateFolderAndListed) {
  install_archive("two_zones");
  ASSERT_EQ(CopySpdcamFilesRomToRam(), 0);
  EXPECT_EQ(staged(), (std::vector<std::string>{"speedcam_GB.bin", "speedcam_US.bin"}));
  struct stat st {};
  ASSERT_EQ(lstat("/tmp/speedcam", &st), 0);
  // The mask drops the file type bits that st_mode also carries. lstat reports on the entry
  // itself, so a link to a 0700 folder would not pass.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(stCamDBFileList.folder, "/tmp/speedcam/");
  // Fatal on a wrong count, because files[0] is read next.
  ASSERT_EQ(stCamDBFileList.files.size(), 2u);
  // The folder already ends in a slash and the listing adds its own, hence two; "/tmp/list" in a
  // later test gets just one.
  EXPECT_EQ(stCamDBFileList.files[0], "/tmp/speedcam//speedcam_GB.bin");
  EXPECT_EQ(fs::file_size("/tmp/speedcam/speedcam_US.bin"),
            fs::file_size(fixture("straight_approach.bin")));
  // Each staged database opens as a zone.
  SpeedCamZoneInfo info{};
  // Both zones are opened, as 0 and 1, before either is closed. They share one info record, so
  // just the return codes are checked.
  for (size_t i = 0; i < stCamDBFileList.files.size(); ++i)
    EXPECT_EQ(SPDCAM_OpenZone(stCamDBFileList.files[i].c_str(), "/tmp", &info, int(i)), 0);
  EXPECT_EQ(SPDCAM_CloseZones(2), 0);

  install_archive("dot_prefix");  // "./speedcam_US.bin" over the earlier staging
  // The folder of the first staging is still there: an existing real folder is accepted, unlike a
  // link in its place.
  EXPECT_EQ(CopySpdcamFilesRomToRam(), 0);
}

// Archives that must be refused as a whole, with nothing written anywhere.
TEST_F(StageTest, RefusedArchivesWriteNothing) {
  for (const char* name :
       {"with_notes", "shell_name", "parent", "absolute", "symlink", "hardlink", "subfolder"}) {
    SCOPED_TRACE(name);
    // SetUp runs once for the whole loop, so a file left by one archive would be counted against
    // the next.
    fs::remove_all("/tmp/speedcam");
    install_archive(name);
    EXPECT_EQ(CopySpdcamFilesRomToRam(), -1);
    EXPECT_EQ(staged(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists("/tmp/x"));
    // The relative name looks in the working directory, where a "touch PWNED" taken from a member
    // name and run by a shell would leave its file.
    EXPECT_FALSE(fs::exists("PWNED"));
    EXPECT_FALSE(fs::exists("/tmp/PWNED"));
    EXPECT_FALSE(fs::exists("/tmp/speedcam/PWNED"));
  }
}

TEST_F(StageTest, ALinkPlantedAsTheStagingFolderIsNotFollowed) {
  fs::create_directories("/tmp/elsewhere");
  // The target exists and is empty, so a staging that followed the link would have somewhere to
  // write and the emptiness check below would show it.
  fs::create_directory_symlink("/tmp/elsewhere", "/tmp/speedcam");
  install_archive("two_zones");
  EXPECT_EQ(CopySpdcamFilesRomToRam(), -1);
  EXPECT_TRUE(fs::is_empty("/tmp/elsewhere"));
  // Removes the link itself, not its target. SetUp does not clear "/tmp/elsewhere", so it is
  // deleted here.
  fs::remove("/tmp/speedcam");
  fs::remove_all("/tmp/elsewhere");
}

TEST_F(StageTest, ADamagedArchiveFails) {
  // The temporary stream is closed at the end of the statement, so the text is on file before
  // staging reads it.
  std::ofstream(SPDCAM_INSTALLED_ARCHIVE) << "not a gzip stream";
  EXPECT_EQ(CopySpdcamFilesRomToRam(), -1);
  auto gz = fixture("archives/two_zones.tar.gz");
  std::ifstream in(gz, std::ios::binary);
  std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The first half keeps a valid gzip header, so this failure has to come from the data ending
  // early, not from the format check.
  std::ofstream(SPDCAM_INSTALLED_ARCHIVE, std::ios::binary)
      .write(data.data(), std::streamsize(data.size() / 2));
  EXPECT_EQ(CopySpdcamFilesRomToRam(), -1);
}

TEST_F(StageTest, FileListRefusesNamesWithoutBin) {
  fs::create_directories("/tmp/list");
  // B is created before A while the list is expected with A first, which shows that the result is
  // sorted.
  std::ofstream("/tmp/list/speedcam_B.bin") << "x";
  std::ofstream("/tmp/list/speedcam_A.bin") << "x";
  EXPECT_EQ(getSpeedCamFileList("/tmp/list"), 0);
  EXPECT_EQ(stCamDBFileList.files,
            (std::vector<std::string>{"/tmp/list/speedcam_A.bin", "/tmp/list/speedcam_B.bin"}));
  std::ofstream("/tmp/list/notes.txt") << "x";
  // One wrong name refuses the folder although two good files are in it; -2 tells this from the -1
  // of a folder that is absent.
  EXPECT_EQ(getSpeedCamFileList("/tmp/list"), -2);
  EXPECT_EQ(getSpeedCamFileList("/tmp/no-such-folder"), -1);
  fs::remove_all("/tmp/list");
}

TEST(StageNames, AcceptedMemberNames) {
  // The refused names include an empty id, an id of 17 characters (one over the limit), a space,
  // shell characters, a folder prefix and text after ".bin".
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"speedcam_US.bin", true},     {"speedcam_01.bin", true},
      {"speedcam_a-b_c.bin", true},  {"speedcam_.bin", false},
      {"speedcam_US.bin.sh", false}, {"speedcam_U S.bin", false},
      {"a;touch PWNED;bin", false},  {"../speedcam_US.bin", false},
      {"speedcam_$(id).bin", false}, {"speedcam_12345678901234567.bin", false},
      {"notes.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spdcam_member_name_ok(c.name), c.ok);
  }
}

}  // namespace
