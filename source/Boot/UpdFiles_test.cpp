// The update-file readers: version files, the checksum result, audio archive names, and the
// tar reader with its refusals (archives made by the independent Python writer).
#include "Boot/UpdFiles.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// Checks the update-file readers against literal texts and paths, and the tar reader and folder
// helpers against real files under /tmp. The parser tests run tables of cases, with the input
// added to the failure trace. The tar tests need archives that the suite set-up generates in
// /tmp/arch. Extraction results are read back by walk into a map from relative path to content and
// compared whole, so an extra file fails a case just as a missing one does.
struct VersionCase {
  const char* text;
  int found;
  int v[3];
};

TEST(UpdVersion, FirmwareVersionInfo) {
  // The cases fit a number held in a line's last three characters, blanks allowed: "PATCH= 10"
  // ends in " 10" and gives 10, while a bare "1" is too short and fails the whole text.
  const VersionCase cases[] = {
      {"ZR50NET\nMAJOR=  1\nMINOR=000\nPATCH= 10\n", 1, {1, 0, 10}},
      // The model's own section wins over an earlier "else" section.
      {"else\n009\n009\n009\nZR50NET\n001\n002\n003\n", 1, {1, 2, 3}},
      {"OTHER\nelse\n  2\n  0\n  1\n", 1, {2, 0, 1}},
      {"ZR50NET\r\n001\r\n000\r\n009\r\n", 1, {1, 0, 9}},
      {"ZR50NET\n001\n000\n", 0, {0, 0, 0}},        // a number line missing
      {"ZR50NET\n001\n0x0\n009\n", 0, {0, 0, 0}},   // not a number
      {"ZR50NET\n1\n0\n9\n", 0, {0, 0, 0}},         // lines shorter than three characters
      {"OTHER\n001\n000\n009\n", 0, {0, 0, 0}},     // another model, no "else"
      {"", 0, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const UpdVersion v = upd_version_parse(c.text, "ZR50NET");
    EXPECT_EQ(v.found, c.found);
    EXPECT_EQ(v.v[0], c.v[0]);
    EXPECT_EQ(v.v[1], c.v[1]);
    EXPECT_EQ(v.v[2], c.v[2]);
  }
}

TEST(UpdVersion, McuVersionAndOrder) {
  // Exactly three number lines count: two or four give found 0, while a missing line break after
  // the last one does no harm.
  const VersionCase cases[] = {
      {"  1\n002\n003\n", 1, {1, 2, 3}},
      {"V=001\nV=002\nV=003", 1, {1, 2, 3}},
      {"001\n002\n", 0, {0, 0, 0}},
      {"001\n002\n003\n004\n", 0, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const UpdVersion v = upd_mcu_version_parse(c.text);
    EXPECT_EQ(v.found, c.found);
    EXPECT_EQ(v.v[2], c.v[2]);
  }
  EXPECT_EQ(upd_mcu_version_parse(std::string(300, '1')).found, 0);  // 256 bytes or more

  const int own[3] = {1, 0, 9};
  // The numbers weigh from left to right: {0, 9, 99} is older than {1, 0, 9} although its later
  // numbers are larger. Equal versions count as "at least".
  const int same[3] = {1, 0, 9}, newer[3] = {1, 0, 10}, older[3] = {0, 9, 99}, major[3] = {2, 0, 0};
  EXPECT_EQ(upd_version_at_least(same, own), 1);
  EXPECT_EQ(upd_version_at_least(newer, own), 1);
  EXPECT_EQ(upd_version_at_least(major, own), 1);
  EXPECT_EQ(upd_version_at_least(older, own), 0);
}

TEST(UpdChecksum, FailedNamesOfTheResult) {
  EXPECT_TRUE(upd_md5_failed_names("OK\n").empty());
  // "FAILED open or read" counts as a failure like plain "FAILED". The last line has nothing
  // before its colon and must add no empty name, so four lines give two names.
  const auto names = upd_md5_failed_names(
      "FIRMWARE.bin: FAILED\nversion.info: OK\nmd5sum.txt: FAILED open or read\n: FAILED\n");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "FIRMWARE.bin");
  EXPECT_EQ(names[1], "md5sum.txt");
}

TEST(UpdVoiceName, CodeAndVersion) {
  // The version ends at the first dot or after nine characters: "1.2" gives "1". Other characters
  // in it pass through as plain text, and an empty code, as in "Voice__003", is refused.
  struct Case {
    const char* path;
    int rc;
    const char* code;
    const char* version;
  } cases[] = {
      {"/mnt/extsd/Voice_KR_003.tar", 0, "KR", "003"},
      {"/tmp/Voice_ENGL_1.2.tar", 0, "ENGL", "1"},
      {"/mnt/extsd/Voice_LONGER_0123456789.tar", 0, "LONG", "012345678"},  // cut to 4 and 9
      {"/mnt/extsd/Voice_KR_003$(touch /tmp/p).tar", 0, "KR", "003$(touc"},
      {"/mnt/extsd/Voice.tar", -1, "", ""},
      {"/mnt/extsd/Voice__003.tar", -1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string code, version;
    EXPECT_EQ(upd_voice_name_parse(c.path, &code, &version), c.rc);
    // After a refusal the two outputs are not compared, so the test leaves their content open.
    if (c.rc == 0) {
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(version, c.version);
    }
  }
}

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Every regular file below dir as relative path -> content.
void walk(const std::string& dir, const std::string& rel, std::map<std::string, std::string>* out) {
  DIR* d = opendir(dir.c_str());
  // A folder that cannot be opened adds nothing. Folders get no entry of their own either, so an
  // empty one does not show in the map.
  if (!d) return;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    const std::string p = dir + "/" + n;
    // lstat looks at the link itself, so a symbolic link is recorded as "<link>" and its target is
    // neither read nor entered.
    lstat(p.c_str(), &st);
    if (S_ISDIR(st.st_mode))
      walk(p, rel + n + "/", out);
    else
      (*out)[rel + n] = S_ISLNK(st.st_mode) ? "<link>" : slurp(p);
  }
  closedir(d);
}

class UpdTar : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, not before each one; the tests only read the
  // archives, so they can share them.
  static void SetUpTestSuite() {
    const std::string cmd = std::string("/usr/bin/python3 ") + BOOT_FWIMG_BUILD + " archives /tmp/arch";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
};

// Only files and folders below the target folder are written; refused members are left out
// and nothing lands outside.
TEST_F(UpdTar, ExtractsOnlyWhatStaysInside) {
  // rc is the number of files written, or -1 for a damaged archive, which must leave the folder
  // empty. In links.tar the link member is refused, so "voice/evil/x" lands in an ordinary folder
  // named evil.
  struct Case {
    const char* archive;
    int rc;
    std::map<std::string, std::string> files;
  } cases[] = {
      {"Voice_KR_003.tar", 2, {{"voice/001.wav", "RIFF-voice-001"}, {"beep/006.wav", "RIFF-beep-006"}}},
      {"dotdot.tar", 1, {{"voice/001.wav", "RIFF-ok"}}},
      {"absolute.tar", 1, {{"voice/001.wav", "RIFF-ok"}}},
      {"links.tar", 2, {{"voice/001.wav", "RIFF-ok"}, {"voice/evil/x", "through the link"}}},
      {"pax_long.tar", 1, {{"voice/" + std::string(120, 'n') + ".wav", "long"}}},
      {"gnu_long.tar", 1, {{"beep/" + std::string(130, 'g') + ".wav", "gnu"}}},
      {"truncated.tar", -1, {}},
      {"bad_checksum.tar", -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    mkdir("/tmp/work", 0700);
    const std::string dir = upd_private_dir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(upd_tar_extract((std::string("/tmp/arch/") + c.archive).c_str(), dir.c_str()), c.rc);
    std::map<std::string, std::string> got;
    walk(dir, "", &got);
    EXPECT_EQ(got, c.files);
    // The map covers only the target folder, so these paths outside it are checked one by one.
    for (const char* outside : {"/tmp/x", "/tmp/y", "/tmp/abs_x", "/tmp/outside"})
      EXPECT_FALSE(upd_exists(outside)) << outside;
    upd_remove_tree(dir);
    EXPECT_FALSE(upd_exists(dir));
  }
}

TEST_F(UpdTar, ListRefusesNothingGoodAndStopsAtDamage) {
  std::vector<UpdTarMember> members;
  const std::string tar = slurp("/tmp/arch/links.tar");
  auto read_at = [](void* ctx, void* buf, size_t len, uint64_t off) {
    const auto* s = static_cast<const std::string*>(ctx);
    // Testing off first keeps size - off from wrapping below zero, and comparing len with the rest
    // avoids an overflow in off + len. With 10 bytes, off 8 and len 4 are refused because 4 > 2.
    if (off > s->size() || len > s->size() - off) return false;
    std::memcpy(buf, s->data() + off, len);
    return true;
  };
  ASSERT_EQ(upd_tar_list(read_at, const_cast<std::string*>(&tar), tar.size(), &members), 0);
  std::vector<std::string> names;
  // The type is the tar header's character, '5' for a folder and '0' for a file. Comparing vectors
  // also fixes the order of the members.
  for (const auto& m : members) names.push_back(m.name + ":" + m.type);
  // The link and the hard link are left out; the folder and files stay.
  EXPECT_EQ(names, (std::vector<std::string>{"voice:5", "voice/evil/x:0", "voice/001.wav:0"}));
}

// "rm -fr dir/*.*" and "cp src/*.* dst/": names with a dot that do not start with one.
TEST(UpdDirs, DottedNamesOnly) {
  mkdir("/tmp/src", 0755);
  mkdir("/tmp/dst", 0755);
  mkdir("/tmp/dst/old.d", 0755);
  // Each file holds its own path as content, so the final map shows which folder a file came from.
  for (const char* p : {"/tmp/src/a.wav", "/tmp/src/noext", "/tmp/src/.hidden.wav",
                        "/tmp/dst/old.wav", "/tmp/dst/keep", "/tmp/dst/old.d/in.wav"})
    std::ofstream(p) << p;
  // Clearing must come before copying, or the new a.wav would be removed again. The folder old.d
  // matches too and goes with its content.
  upd_dir_clear_dotted("/tmp/dst");
  upd_dir_copy_dotted("/tmp/src", "/tmp/dst");
  std::map<std::string, std::string> got;
  walk("/tmp/dst", "", &got);
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"a.wav", "/tmp/src/a.wav"},
                                                     {"keep", "/tmp/dst/keep"}}));
}

}  // namespace
