// The settings file format, its reader's error codes, the writer, and the time-zone file, on
// files in a scratch folder. settings_file.py writes and checks files independently (Python's
// hashlib); crafted files take their digests from libcrypto.
#include "Setting/setting_test_util.h"
#include "Setting/SettingFile.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

// The card's file system refuses a rename onto an existing name (EEXIST); while set, this
// process's renames do the same.
std::atomic<bool> g_rename_keeps_existing{false};

// Defined in the test program itself, this takes the place of the C library's rename for the whole
// process, so SaveSetting's ::rename lands here without any change to the writer.
extern "C" int rename(const char* from, const char* to) noexcept {
  if (g_rename_keeps_existing && ::access(to, F_OK) == 0) {
    errno = EEXIST;
    return -1;
  }
  // renameat with AT_FDCWD on both sides means the same as rename. Calling rename here would only
  // call this function again.
  return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}

namespace {

using setting_test::read_file;
using setting_test::run_py;
using setting_test::write_file;

// Returns the 16 raw digest bytes, not hex text, because that is what the header holds. The length
// is passed to the string so that a zero byte in the digest does not end it.
std::string md5(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(d), n);
}

// Builds the header's little-endian integer independently of store_le32: 992 is 0x3E0 and gives E0
// 03 00 00. The string is sized first, so its zero bytes are kept.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// A record of n bytes with a recognisable pattern.
std::string record_bytes(std::size_t n) {
  std::string r(n, '\0');
  // 13 is odd, so the values repeat only after 256 bytes (1, 14, 27, ...). A record read from a
  // shifted position would therefore not compare equal.
  for (std::size_t i = 0; i < n; ++i) r[i] = static_cast<char>(i * 13 + 1);
  return r;
}

// Header and record, the size field and the digest computed over `record` unless given.
std::string setting_file(const std::string& record, uint32_t size_field) {
  // The magic and the 16 are spelled out instead of taken from the header's constants, so changing
  // a constant makes these tests fail. The parts add up to 4 + 4 + 16 + 4 = 28 bytes before the
  // record. size_field is separate from record.size() so that the two can disagree.
  return "VEXA" + le32(16) + md5(record) + le32(size_field) + record;
}

int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Gives each test its own empty folder and zeroed global records, so neither files nor settings
// carry over from one test to the next.
class SettingFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable array and dir_ is
    // taken from it only after the call succeeds.
    char tmpl[] = "/tmp/setting_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::memset(&bbx_cfg_info, 0, sizeof bbx_cfg_info);
    std::memset(&bbx_cfg_info_last, 0, sizeof bbx_cfg_info_last);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// --- reader ---------------------------------------------------------------------------------

TEST_F(SettingFileTest, FileWrittenByAnIndependentScriptLoads) {
  // Each row names a value twice: as a numeric offset for the script and as a struct member for
  // the check. A member that moves within BBX_CONFIG_INFO then reads the wrong bytes and fails its
  // row.
  const struct {
    const char* def;   // offset:type:value for settings_file.py
    std::function<bool(const BBX_CONFIG_INFO&)> holds;
  } fields[] = {
      {"32:u8:2", [](auto& c) { return c.mAdasSpeaker == 2; }},
      {"40:i32:2000", [](auto& c) { return c.mLdwsLineX == 2000; }},
      {"80:u8:3", [](auto& c) { return c.mParkingMotionSense[0] == 3; }},
      {"109:s:MY OSD", [](auto& c) { return std::string(c.mOsdCustom) == "MY OSD"; }},
      {"145:u8:9", [](auto& c) { return c.mLowVoltage == 9; }},
      {"154:i32:1", [](auto& c) { return c.Environment_cfg.mBootOption154 == 1; }},
      {"182:i32:-5", [](auto& c) { return c.Environment_cfg.mGmtHour == -5; }},
      {"186:i32:-1", [](auto& c) { return c.Environment_cfg.mGmtMinute == -1; }},
      {"216:s:MYCAM01", [](auto& c) { return std::string(c.Environment_cfg.mApName) == "MYCAM01"; }},
      {"254:i32:1700000000", [](auto& c) { return c.Environment_cfg.mParkingEnterTime == 1700000000; }},
      {"298:i32:12", [](auto& c) { return c.Environment_cfg.mTimeZoneIndex == 12; }},
      {"306:u8:26", [](auto& c) { return c.Environment_cfg.mOverWriteVideo == 0x1A; }},
      {"310:s:english", [](auto& c) { return std::string(c.Environment_cfg.mVoiceLanguage) == "english"; }},
      {"395:i32:3", [](auto& c) { return c.mCamMode[1] == 3; }},
      {"443:i32:-20", [](auto& c) { return c.mOffset443 == -20; }},
      {"471:i32:1699999999", [](auto& c) { return c.mTimeMark471 == 1699999999; }},
      {"476:u8:7", [](auto& c) { return c.mMcuVersion[1] == 7; }},
      {"499:u8:1", [](auto& c) { return c.mGpsOption499 == 1; }},
      {"500:s:home-net", [](auto& c) { return std::string(c.mStationSsid) == "home-net"; }},
      {"664:u8:1", [](auto& c) { return c.mWifiOnAtBoot == 1; }},
      {"864:s:agent", [](auto& c) { return std::string(c.mCloudText864) == "agent"; }},
  };
  std::string args = "write " + (dir_ / "py.cfg").string();
  // The quotes keep a definition with a blank in it, such as the one for MY OSD, together as one
  // argument.
  for (const auto& f : fields) args += std::string(" '") + f.def + "'";
  ASSERT_EQ(run_py(args), 0);

  BBX_CONFIG_INFO got{};
  // A good load still prints its MD5 line; capturing keeps that out of the test output.
  testing::internal::CaptureStdout();
  EXPECT_EQ(LoadSetting((dir_ / "py.cfg").c_str(), &got), 992);
  testing::internal::GetCapturedStdout();
  // No row sets the model name or the version, and LoadSetting fills in neither, so both must come
  // from the file the script wrote.
  EXPECT_STREQ(got.mModelName, "ZR50NET");
  EXPECT_EQ(got.mVersionPatch, 9);
  for (const auto& f : fields) EXPECT_TRUE(f.holds(got)) << f.def;
}

TEST_F(SettingFileTest, EachReaderErrorComesFromItsDamage) {
  const std::string rec = record_bytes(992);
  const std::string hdr_magic = "VEXA";
  // The valid first 24 bytes of a file. Cases that damage the size field or the record append
  // their own version of the rest.
  const std::string hdr_digest = hdr_magic + le32(16) + md5(rec);
  std::string flipped = setting_file(rec, 992);
  // Flips one bit of record byte 500, behind the 28-byte header. The stored digest still belongs
  // to the undamaged record, so only the digest comparison can notice.
  flipped[28 + 500] ^= 0x01;
  // 1000 lies between the 992 bytes of the record and the 4096 limit. The reader therefore reads
  // it all, accepts its digest and only then answers -8, whereas 5000 is refused before any record
  // byte is read.
  const std::string big = record_bytes(1000);

  const struct {
    const char* name;
    // A std::string because the files contain zero bytes. The cut digest size passes its length,
    // 2, explicitly; as a plain literal it would end before its zero byte.
    std::string bytes;
    int want;
    // The two leading blanks come from BBX_ERR, as the reader's own format strings have none.
    const char* line;  // the error line's text
  } cases[] = {
      {"empty file", "", -1, "  NANDG Setting HEADER ERR\n"},
      {"bare record, no header", rec, -1, "  NANDG Setting HEADER ERR\n"},
      {"three magic bytes", "VEX", -1, "  NANDG Setting HEADER ERR\n"},
      {"other magic", "VEXB" + le32(16) + md5(rec) + le32(992) + rec, -1,
       "  NANDG Setting HEADER ERR\n"},
      {"digest size cut", hdr_magic + std::string("\x10\x00", 2), -2, "  Failed to read size 2\n"},
      {"digest size 20", hdr_magic + le32(20) + md5(rec) + le32(992) + rec, -3,
       "  Invalid MD5 Size 20 / 16\n"},
      {"digest cut", hdr_magic + le32(16) + md5(rec).substr(0, 10), -4, "  md5 read failed\n"},
      {"record size cut", hdr_digest + "\xe0\x03", -5, "  BBX size err\n"},
      {"record size 0", hdr_digest + le32(0) + rec, -6, "  settingFileSize wrong 0\n"},
      {"record size negative", hdr_digest + le32(0xFFFFFFFF) + rec, -6,
       "  settingFileSize wrong -1\n"},
      {"record cut", hdr_digest + le32(992) + rec.substr(0, 991), -5, "  BBX size err\n"},
      {"size 1000, 992 bytes follow", hdr_digest + le32(1000) + rec, -5, "  BBX size err\n"},
      {"digest mismatch", flipped, -7, "  Invalid md5\n"},
      {"size 1000 with its digest", setting_file(big, 1000), -8,
       "  BBXCONFIG SIZE is too BIG!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n"},
      // Stops at the size: with nothing after the header a read would have answered -5.
      {"size 5000", hdr_digest + le32(5000), -8,
       "  BBXCONFIG SIZE is too BIG!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n"},
      {"current file", setting_file(rec, 992), 992, "MD5 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir_ / "crafted.cfg";
    write_file(p, c.bytes);
    BBX_CONFIG_INFO dest{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(_LoadSetting(p.c_str(), &dest), c.want);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    if (c.want < 0) {
      // The match stops before the line number, so edits to the reader that move its lines do not
      // break the test.
      EXPECT_NE(out.find("\e[0;32;31m ERROR! [FUN]_LoadSetting [LINE]"), std::string::npos);
    }
  }

  testing::internal::CaptureStdout();
  BBX_CONFIG_INFO dest{};
  // A file that cannot be opened shares -1 with a bad magic, so only the console line tells them
  // apart. LoadSetting would answer 0 for the same path.
  EXPECT_EQ(_LoadSetting((dir_ / "missing.cfg").c_str(), &dest), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("  open fail " + (dir_ / "missing.cfg").string() + "\n\e[0m"),
            std::string::npos);
}

TEST_F(SettingFileTest, DigestMismatchListsStoredAndComputedBytes) {
  std::string file = setting_file(record_bytes(992), 992);
  // Byte 28 is the first record byte. The digest in bytes 8 to 23 stays as it was and no longer
  // fits.
  file[28] ^= 0x40;
  write_file(dir_ / "bad.cfg", file);
  BBX_CONFIG_INFO dest{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(_LoadSetting((dir_ / "bad.cfg").c_str(), &dest), -7);
  std::string out = testing::internal::GetCapturedStdout();
  // Each of the 16 digest bytes gets one line with a tab between its stored and computed value, so
  // counting the tabs counts the lines.
  EXPECT_EQ(count(out, "\t0x"), 16) << out;
  char first[64];
  // file[8] is the first stored digest byte. Without the cast a char such as 0x9A could be
  // sign-extended and print as FFFFFF9A.
  std::snprintf(first, sizeof first, "  [0] 0x%X\t0x", static_cast<uint8_t>(file[8]));
  EXPECT_NE(out.find(first), std::string::npos) << out;
  EXPECT_NE(out.find("  [15] 0x"), std::string::npos);
}

TEST_F(SettingFileTest, ShortRecordFillsOnlyTheStart) {
  write_file(dir_ / "short.cfg", setting_file(record_bytes(500), 500));
  // Filled with 0xEE so that untouched bytes can be told from copied ones. LoadSetting reads into
  // a zeroed record of its own; if it copied all of that, bytes 500 to 991 would turn to zero
  // here.
  BBX_CONFIG_INFO dest;
  std::memset(&dest, 0xEE, sizeof dest);
  testing::internal::CaptureStdout();
  EXPECT_EQ(LoadSetting((dir_ / "short.cfg").c_str(), &dest), 500);
  std::string out = testing::internal::GetCapturedStdout();
  // 0x1F4 is the announced 500 and 0x3E0 the expected 992. A differing size is reported, but a
  // shorter record is still accepted.
  EXPECT_NE(out.find("0x1F4 : 0x3E0"), std::string::npos) << out;  // the size warning
  const auto* d = reinterpret_cast<const uint8_t*>(&dest);
  EXPECT_EQ(std::memcmp(d, record_bytes(500).data(), 500), 0);
  for (int i = 500; i < 992; ++i) ASSERT_EQ(d[i], 0xEE) << i;
}

TEST_F(SettingFileTest, FailedLoadLeavesTheDestinationAlone) {
  std::string file = setting_file(record_bytes(992), 992);
  // File byte 100 is record byte 72, so the header stays valid and the load gets as far as the
  // digest check.
  file[100] ^= 1;
  write_file(dir_ / "bad.cfg", file);
  BBX_CONFIG_INFO dest;
  std::memset(&dest, 0x77, sizeof dest);
  const BBX_CONFIG_INFO before = dest;

  testing::internal::CaptureStdout();
  EXPECT_EQ(LoadSetting((dir_ / "bad.cfg").c_str(), &dest), -7);
  // LoadSetting tests for the file before it calls _LoadSetting, so a missing path gives 0 and not
  // -1. The null arguments below return 0 before that test and print nothing.
  EXPECT_EQ(LoadSetting((dir_ / "none.cfg").c_str(), &dest), 0);
  EXPECT_EQ(LoadSetting(nullptr, &dest), 0);
  EXPECT_EQ(LoadSetting((dir_ / "bad.cfg").c_str(), nullptr), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::memcmp(&dest, &before, sizeof dest), 0);
  EXPECT_NE(out.find("\e[0;32;31m ERROR! [FUN]LoadSetting [LINE]"), std::string::npos);
  // This message repeats the function name in its own text, after the name that BBX_ERR already
  // puts in front.
  EXPECT_NE(out.find("  [LoadSetting "), std::string::npos) << out;
  EXPECT_NE(out.find("] file not exsist " + (dir_ / "none.cfg").string() + "\n\e[0m"),
            std::string::npos)
      << out;
}

// --- writer ---------------------------------------------------------------------------------

TEST_F(SettingFileTest, SavedFileVerifiesIndependentlyAndLoadsBack) {
  BBX_CONFIG_INFO cfg{};
  SetDefaultSetting(&cfg);
  cfg.mOffset447 = -77;
  std::strcpy(cfg.mCloudRegion, "ap-northeast-2");
  const fs::path p = dir_ / "sys_config.cfg";
  // Longer than the 1,020 bytes to be saved: if the writer overwrote the file without truncating
  // or replacing it, the old tail would remain and the size check below would fail.
  write_file(p, "an older, longer file than the settings file will be, " + std::string(2000, 'z'));

  EXPECT_EQ(SaveSetting(p.c_str(), &cfg), 1);
  EXPECT_EQ(run_py("verify " + p.string()), 0);
  const std::string bytes = read_file(p);
  ASSERT_EQ(bytes.size(), 1020u);
  EXPECT_EQ(std::memcmp(bytes.data() + 28, &cfg, 992), 0);
  EXPECT_FALSE(fs::exists(dir_ / "sys_config.cfg.tmp"));
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // The writer asks for 0664 and the process umask takes bits away; 022, for example, leaves 0644.
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old value straight
  // back.
  EXPECT_EQ(st.st_mode & 0777, 0664 & ~[] { mode_t m = umask(0); umask(m); return m; }());

  BBX_CONFIG_INFO back{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(LoadSetting(p.c_str(), &back), 992);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::memcmp(&back, &cfg, sizeof cfg), 0);
}

// As on the card: every save after the first lands, and no temporary file stays.
TEST_F(SettingFileTest, SaveReplacesTheFileWhereRenameKeepsAnExistingName) {
  BBX_CONFIG_INFO a{}, b{};
  SetDefaultSetting(&a);
  SetDefaultSetting(&b);
  a.mLdwsLineX = 100;
  b.mLdwsLineX = 200;
  const fs::path p = dir_ / "sys_config.cfg";
  g_rename_keeps_existing = true;
  // The first save finds no file and renames at once. The second gets EEXIST, removes the old file
  // and renames again. The flag is cleared before any check, so a failing ASSERT cannot leave it
  // set for later tests.
  const int first = SaveSetting(p.c_str(), &a), second = SaveSetting(p.c_str(), &b);
  g_rename_keeps_existing = false;
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  const std::string bytes = read_file(p);
  ASSERT_EQ(bytes.size(), 1020u);
  EXPECT_EQ(std::memcmp(bytes.data() + 28, &b, 992), 0);
  EXPECT_FALSE(fs::exists(dir_ / "sys_config.cfg.tmp"));
}

TEST_F(SettingFileTest, SaveFailsWithoutAFolderOrArguments) {
  BBX_CONFIG_INFO cfg{};
  testing::internal::CaptureStdout();
  // SaveSetting creates no folders, so opening the temporary file fails. The message still names
  // the requested path, without ".tmp".
  EXPECT_EQ(SaveSetting((dir_ / "no" / "such.cfg").c_str(), &cfg), -1);
  EXPECT_EQ(SaveSetting(nullptr, &cfg), -1);
  EXPECT_EQ(SaveSetting((dir_ / "x.cfg").c_str(), nullptr), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\e[0;32;31m ERROR! [FUN]SaveSetting [LINE]"), std::string::npos);
  EXPECT_NE(out.find("  open fail " + (dir_ / "no" / "such.cfg").string() + "\n\e[0m"),
            std::string::npos)
      << out;
  // The null record is refused before anything is opened, so no file appears.
  EXPECT_FALSE(fs::exists(dir_ / "x.cfg"));
}

// Saves of the same file from two threads: each one stores a whole file, none fails on the
// other's temporary file, and the file ends as one of the two records.
TEST_F(SettingFileTest, ConcurrentSavesOfOneFileStayWhole) {
  BBX_CONFIG_INFO a{}, b{};
  SetDefaultSetting(&a);
  SetDefaultSetting(&b);
  a.mLdwsLineX = 100;
  b.mLdwsLineX = 200;
  const fs::path p = dir_ / "sys_config.cfg";
  int failures = 0;
  std::mutex m;
  // Both threads use the same temporary name. Without the store mutex, one could rename the file
  // away while the other is still writing it, and the other's rename would then fail.
  auto saver = [&](const BBX_CONFIG_INFO* cfg) {
    for (int i = 0; i < 200; ++i)
      if (SaveSetting(p.c_str(), cfg) != 1) {
        std::lock_guard<std::mutex> g(m);
        ++failures;
      }
  };
  std::thread t1(saver, &a), t2(saver, &b);
  t1.join();
  t2.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(run_py("verify " + p.string()), 0);
  std::string bytes = read_file(p);
  ASSERT_EQ(bytes.size(), 1020u);
  // Either record may be the last one stored, as the order of the threads is not fixed; a mixture
  // of the two would match neither.
  EXPECT_TRUE(std::memcmp(bytes.data() + 28, &a, 992) == 0 ||
              std::memcmp(bytes.data() + 28, &b, 992) == 0);
}

// --- time-zone file -------------------------------------------------------------------------

TEST_F(SettingFileTest, GmtFileGivesHourAndMinuteCode) {
  // The long rows probe the 512-byte buffer. With 508 blanks the colon is byte 510 and one minute
  // digit, 3, still fits, giving code 1. With 509 the colon is byte 511, no digit follows and the
  // code is 0. With 600 only blanks are read, so no colon is found.
  const struct {
    std::string text;
    // -2 is free to use as a marker because LoadGmtFile returns a byte count, 0 or -1.
    int want_rc;  // -2: the byte count of the text
    int32_t hour, minute;
  } cases[] = {
      {"-5:00", -2, -5, 0},
      {"+9:30", -2, 9, 1},
      {"09:30", -2, 9, 1},
      {"05:45\n", -2, 5, 1},
      {"-3:30", -2, -3, 1},
      {"-12:00\n", -2, -12, 0},
      {"+14:00", -2, 14, 0},
      {"9:30", -2, 9, 1},          // one byte before the colon, at the start of the buffer
      {"9 :30", -2, 9, 1},         // a blank between the hour and the colon
      {"-9\t:00", -2, -9, 0},
      {"+12 :00", -2, 12, 0},
      {" :30", -2, 0, 1},          // no hour at all
      {"GMT+5:45", -2, 5, 1},
      {"7:", -2, 7, 0},            // nothing after the colon
      {":30", -1, 111, 222},       // colon first
      {"0900", -1, 111, 222},      // no colon
      {"", 0, 111, 222},
      {std::string(600, ' ') + "+9:30", -1, 111, 222},  // colon beyond the 512 bytes read
      {std::string(508, ' ') + "+9:30", 512, 9, 1},     // minutes cut at the buffer's end
      {std::string(509, ' ') + "+9:30", 512, 9, 0},     // colon is the last byte read
  };
  for (const auto& c : cases) {
    // Shows only the last 12 characters, because the padded rows start with hundreds of blanks.
    SCOPED_TRACE("\"" + c.text.substr(c.text.size() > 12 ? c.text.size() - 12 : 0) + "\"");
    write_file(dir_ / "gmt.txt", c.text);
    BBX_ENVIRONMENT_CFG env{};
    // 111 and 222 are not the result of any row that parses, so finding them afterwards shows that
    // a failed read left env alone.
    env.mGmtHour = 111;
    env.mGmtMinute = 222;
    int want = c.want_rc == -2 ? static_cast<int>(c.text.size()) : c.want_rc;
    EXPECT_EQ(LoadGmtFile((dir_ / "gmt.txt").c_str(), &env), want);
    EXPECT_EQ(env.mGmtHour, c.hour);
    EXPECT_EQ(env.mGmtMinute, c.minute);
  }
  BBX_ENVIRONMENT_CFG env{};
  // A missing file gives 0, the same answer as an empty one.
  EXPECT_EQ(LoadGmtFile((dir_ / "none.txt").c_str(), &env), 0);
}

}  // namespace
