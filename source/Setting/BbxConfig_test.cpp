// Defaults, range check, reset and app conversions of the settings record. Fields are reached
// by their offsets in the tables here, not by the structure, so a field that moved shows up.
#include "Setting/BbxConfig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// Fields of packed records are compared as copies (+field): gtest binds its arguments to
// references, and a reference to a packed field may be misaligned.

namespace {

uint8_t* raw(BBX_CONFIG_INFO& cfg) { return reinterpret_cast<uint8_t*>(&cfg); }

// Width 1 reads an unsigned byte, so 255 comes back as 255 and not -1; any other width is treated
// as 4.
int32_t get(BBX_CONFIG_INFO& cfg, int offset, int width) {
  if (width == 1) return raw(cfg)[offset];
  int32_t v;
  // Copied rather than dereferenced because offsets such as 154 or 391 are not multiples of 4.
  std::memcpy(&v, raw(cfg) + offset, 4);
  return v;
}

// The counterpart of get. Width 1 keeps the low 8 bits only, so a test value for a byte field must
// lie in 0..255 to arrive as written.
void put(BBX_CONFIG_INFO& cfg, int offset, int width, int32_t v) {
  if (width == 1)
    raw(cfg)[offset] = static_cast<uint8_t>(v);
  else
    std::memcpy(raw(cfg) + offset, &v, 4);
}

// Stops at the first NUL or after width bytes, so a field without a terminator does not run into
// its neighbour.
std::string text_at(BBX_CONFIG_INFO& cfg, int offset, int width) {
  const char* p = reinterpret_cast<const char*>(raw(cfg) + offset);
  return std::string(p, strnlen(p, width));
}

class SettingRecord : public testing::Test {
 protected:
  // Both records are globals that outlive a single test, so each test starts from zeroed ones;
  // this also makes the kept fields 0 until a test sets them.
  void SetUp() override {
    std::memset(&bbx_cfg_info, 0, sizeof bbx_cfg_info);
    std::memset(&bbx_cfg_info_last, 0, sizeof bbx_cfg_info_last);
  }
  // The working record holds the defaults, which pass every check.
  static void load_defaults() {
    // Zeroed first because SetDefaultSetting skips some bytes. The kept fields come from
    // bbx_cfg_info, which SetUp zeroed, and zero passes their checks.
    BBX_CONFIG_INFO d{};
    SetDefaultSetting(&d);
    bbx_cfg_info_last = d;
  }
};

// --- defaults and the range table ---------------------------------------------------------

constexpr int32_t KEPT = INT32_MIN;  // default copied from the committed record

// One row gives both the expected default and one bad value with what it turns into. {145, 1, 2,
// 18, 2}: byte 145 defaults to 2, and 18 is put back to 2. The clear pairs name other bytes that
// are zeroed with it; a length of 0 means none.
struct FieldCase {
  int offset;
  int width;     // 1 u8, 4 i32
  int32_t def;   // KEPT: no default of its own
  int32_t bad;   // outside the range
  int32_t reset;
  int clear_offset = 0;  // bytes that the reset also clears
  int clear_len = 0;
  int clear2_offset = 0;
  int clear2_len = 0;
};

// An offset occurs twice where both ends of its range are tested, as 39 and -1 for the index at
// 298. Default and reset usually match; at 151 they do not, 1 against 0. Byte fields get a low bad
// value only where 0 is invalid, since they cannot be negative.
const FieldCase kFields[] = {
    {30, 1, 0, 2, 0},      {31, 1, 0, 2, 0},      {32, 1, 1, 3, 1},
    {33, 1, 1, 2, 1},      {34, 1, 1, 2, 1},      {35, 1, 1, 4, 1},
    {36, 1, 0, 3, 0},      {37, 1, 0, 4, 0},      {38, 1, 1, 2, 1},
    {40, 4, 1280, 2561, 1280}, {40, 4, 1280, -1, 1280}, {44, 4, 720, 1441, 720},
    {48, 4, 1, 2, 1},      {52, 1, 0, 2, 0},      {53, 1, 1, 2, 1},
    {56, 1, 1, 5, 1},      {57, 1, 1, 2, 1},      {58, 1, 0, 6, 0},
    {59, 1, 1, 4, 1},      {61, 1, 0, 3, 0},      {62, 1, 0, 4, 0},
    {63, 1, 2, 4, 2},      {64, 1, 0, 2, 0},      {68, 4, 0, 2, 0},
    {68, 4, 0, -1, 0},     {72, 1, 2, 0, 2},      {72, 1, 2, 4, 2},
    {76, 1, 0, 3, 0},      {77, 1, 0, 4, 0},      {78, 1, 2, 4, 2},
    {79, 1, 2, 4, 2},      {80, 1, 2, 4, 2},      {81, 1, 2, 4, 2},
    {82, 1, 2, 4, 2},      {83, 1, 2, 255, 2},    {84, 1, 0, 4, 0},
    {85, 1, 2, 4, 2},      {86, 1, 2, 0, 2},      {87, 1, 2, 4, 2},
    {88, 1, 2, 4, 2},      {89, 1, 2, 4, 2},      {90, 1, 2, 4, 2},
    {96, 4, 0, 2, 0},      {100, 4, 1, 2, 1},     {104, 4, 0, 2, 0},
    {108, 1, 1, 2, 1},     {141, 1, 0, 3, 0},     {144, 1, 0, 3, 0},
    {145, 1, 2, 18, 2},    {146, 1, 0, 2, 0},     {147, 1, 4, 7, 4},
    {148, 1, 0, 3, 0},     {149, 1, 1, 2, 1},
    // Environment_cfg
    {150, 1, 3, 5, 3},     {151, 1, 1, 2, 0},     {154, 4, 0, 2, 0, 278, 12},
    {162, 4, 0, 3, 0},     {166, 4, 4, 5, 4},     {170, 4, 0, 2, 0},
    {186, 4, KEPT, 3, 0},  {186, 4, KEPT, -3, 0}, {210, 4, 1, 2, 1},
    {214, 1, 1, 2, 1},     {215, 1, 1, 0, 1},     {215, 1, 1, 3, 1},
    {274, 1, 1, 3, 1},     {290, 4, 0, 2, 0, 294, 4},
    {298, 4, KEPT, 39, 7}, {298, 4, KEPT, -1, 7},
    // voice groups, cameras
    {366, 4, 0, 2, 0},     {370, 4, 0, 2, 0},     {374, 4, 0, 2, 0},
    {378, 4, 0, 2, 0},     {382, 4, 0, 2, 0},     {386, 1, 1, 0, 1},
    {386, 1, 1, 4, 1},
    // mCamMode[i] takes mCamValueA[i] and mCamValueB[i] with it
    {391, 4, 1, 0, 1, 407, 4, 423, 4},  {395, 4, 1, 4, 1, 411, 4, 427, 4},
    {399, 4, 1, -1, 1, 415, 4, 431, 4}, {403, 4, 1, 9, 1, 419, 4, 435, 4},
    {439, 1, 1, 2, 1},     {459, 4, 1, 0, 1, 463, 8}, {459, 4, 1, 4, 1, 463, 8},
    {478, 1, 0, 2, 0},     {479, 4, 0, 2, 0},     {483, 4, 0, 3, 0},
    {487, 4, 0, 2, 0},     {491, 4, 0, 2, 0},     {495, 4, 0, 2, 0},
    {499, 1, 1, 2, 1},
};

// Defaults without a range check.
const FieldCase kUncheckedDefaults[] = {
    {29, 1, 0}, {91, 1, 0}, {92, 1, 1}, {93, 1, 1}, {94, 1, 1}, {95, 1, 1},
    {158, 4, 0}, {294, 4, 0}, {306, 1, 0}, {407, 4, 0}, {419, 4, 0}, {423, 4, 0},
    {435, 4, 0}, {443, 4, 0}, {447, 4, 0}, {451, 4, 0}, {455, 4, 0}, {463, 4, 0},
    {467, 4, 0},
};

// The fill byte 0x5A is 90 in a byte field and 0x5A5A5A5A in a wide one, which no table row
// expects, so a default that is never written shows up.
TEST_F(SettingRecord, DefaultsFillTheTables) {
  BBX_CONFIG_INFO d;
  std::memset(&d, 0x5A, sizeof d);
  SetDefaultSetting(&d);
  EXPECT_EQ(text_at(d, 0, 12), "ZR50NET");
  EXPECT_EQ(get(d, 12, 4), 1);
  EXPECT_EQ(get(d, 16, 4), 0);
  EXPECT_EQ(get(d, 20, 4), 9);
  for (const auto& tables : {std::vector<FieldCase>(std::begin(kFields), std::end(kFields)),
                             std::vector<FieldCase>(std::begin(kUncheckedDefaults),
                                                    std::end(kUncheckedDefaults))}) {
    for (const FieldCase& f : tables) {
      // These fields copy the committed record, which is all zero here; the next test covers them.
      if (f.def == KEPT) continue;
      EXPECT_EQ(get(d, f.offset, f.width), f.def) << "offset " << f.offset;
    }
  }
  EXPECT_EQ(get(d, 145, 1), 2);  // mLowVoltage
  EXPECT_EQ(text_at(d, 216, 10), "ABCDEF");
  // All 16 bytes are compared, not just the text, so fill bytes left after the password would
  // fail. The explicit length is needed because std::string would otherwise stop at the first NUL.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw(d) + 226), 16),
            std::string("29517036\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw(d) + 109), 32), std::string(32, '\0'));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw(d) + 278), 12), std::string(12, '\0'));

  bbx_cfg_info_last = d;
  EXPECT_EQ(ValidateSetting(), 0);
}

TEST_F(SettingRecord, DefaultsLeaveUntouchedBytesAndCopyKeptFields) {
  // Kept fields come from the committed record.
  put(bbx_cfg_info, 24, 4, 77);     // mSafeDriveDbVersion
  put(bbx_cfg_info, 28, 1, 1);      // mFormatFlag
  put(bbx_cfg_info, 182, 4, -5);    // mGmtHour
  put(bbx_cfg_info, 186, 4, -1);    // mGmtMinute
  put(bbx_cfg_info, 298, 4, 21);    // mTimeZoneIndex
  std::memset(raw(bbx_cfg_info) + 310, 'L', 44);   // mVoiceLanguage, unterminated on purpose
  std::memcpy(raw(bbx_cfg_info) + 354, "v2.1", 4);
  std::memcpy(raw(bbx_cfg_info) + 500, "home\xff", 5);
  std::memcpy(raw(bbx_cfg_info) + 532, "secret", 6);
  std::memcpy(raw(bbx_cfg_info) + 564, "WPA2", 4);
  std::memcpy(raw(bbx_cfg_info) + 596, "chan", 4);
  std::memset(raw(bbx_cfg_info) + 665, 1, 7);
  std::memcpy(raw(bbx_cfg_info) + 672, "eu-west-1", 9);
  std::memset(raw(bbx_cfg_info) + 736, 'x', 128);
  std::memset(raw(bbx_cfg_info) + 864, 'y', 128);

  BBX_CONFIG_INFO d;
  // 0xAB occurs nowhere in the values set above, so each byte of the result tells whether it came
  // from the committed record or was left alone.
  std::memset(&d, 0xAB, sizeof d);
  SetDefaultSetting(&d);

  const struct {
    int from, to;  // inclusive
  } kept[] = {{24, 28}, {182, 189}, {298, 301}, {310, 365}, {500, 627}, {665, 991}};
  for (const auto& k : kept)
    for (int i = k.from; i <= k.to; ++i)
      EXPECT_EQ(raw(d)[i], raw(bbx_cfg_info)[i]) << "kept byte " << i;

  // Besides the gaps these ranges cover real fields, such as 174..181 for mSetHour and mSetMinute
  // or 471..477 for mTimeMark471 and mMcuVersion, which a load of defaults must not disturb.
  const struct {
    int from, to;
  } untouched[] = {{39, 39},   {54, 55},   {60, 60},   {65, 67},   {73, 75},   {142, 143},
                   {152, 153}, {174, 181}, {190, 209}, {242, 273}, {275, 277}, {302, 305},
                   {307, 309}, {387, 390}, {440, 442}, {471, 477}, {628, 664}};
  for (const auto& u : untouched)
    for (int i = u.from; i <= u.to; ++i) EXPECT_EQ(raw(d)[i], 0xAB) << "untouched byte " << i;

  SetDefaultSetting(nullptr);  // does nothing

  // Filling the committed record itself keeps its own kept fields.
  BBX_CONFIG_INFO committed = bbx_cfg_info;
  // Here source and destination are the same object, so clearing the record before the kept fields
  // are read would lose them.
  SetDefaultSetting(&bbx_cfg_info);
  for (const auto& k : kept)
    for (int i = k.from; i <= k.to; ++i)
      EXPECT_EQ(raw(bbx_cfg_info)[i], raw(committed)[i]) << "kept byte " << i;
  EXPECT_EQ(+bbx_cfg_info.m_LDWS_sel, 1);
}

// Each row is tried alone: defaults, one bad value, one check. For the row at 395 the value 4
// becomes 1, the int32_t at 411 and 427 become 0, all other bytes stay and the count is 1, not 3.
TEST_F(SettingRecord, EachOutOfRangeFieldIsResetAndCountedOnce) {
  for (const FieldCase& f : kFields) {
    SCOPED_TRACE("offset " + std::to_string(f.offset) + " value " + std::to_string(f.bad));
    load_defaults();
    put(bbx_cfg_info_last, f.offset, f.width, f.bad);
    // Half-open range, so a length of 0 matches nothing and rows without a clear pair need no
    // special case.
    auto in = [](int i, int from, int len) { return i >= from && i < from + len; };
    // Any 4 bytes in a row contain one offset divisible by 4, so the fill below makes each int32_t
    // to be cleared non-zero; at 407..410 byte 408 becomes 1 and the value 256.
    auto cleared = [&](int i) {
      return in(i, f.clear_offset, f.clear_len) || in(i, f.clear2_offset, f.clear2_len);
    };
    // Non-zero values in the bytes the reset must clear (all in range themselves).
    for (int i = 0; i < static_cast<int>(sizeof bbx_cfg_info_last); ++i)
      if (cleared(i)) raw(bbx_cfg_info_last)[i] = (i % 4 == 0) ? 1 : 0;
    BBX_CONFIG_INFO before = bbx_cfg_info_last;

    EXPECT_EQ(ValidateSetting(), 1);
    EXPECT_EQ(get(bbx_cfg_info_last, f.offset, f.width), f.reset);
    for (int i = 0; i < static_cast<int>(sizeof before); ++i) {
      if (cleared(i)) {
        EXPECT_EQ(raw(bbx_cfg_info_last)[i], 0) << "cleared byte " << i;
      } else if (!in(i, f.offset, f.width)) {
        EXPECT_EQ(raw(bbx_cfg_info_last)[i], raw(before)[i]) << "byte " << i;
      }
    }
    // The limits themselves are in range.
    EXPECT_EQ(ValidateSetting(), 0);
  }
}

TEST_F(SettingRecord, WrongModelNameIsRewrittenAlone) {
  load_defaults();
  // Exactly 12 bytes, so the NULs overwrite the rest of the longer default name.
  std::memcpy(raw(bbx_cfg_info_last), "ZR40\0\0\0\0\0\0\0\0", 12);
  BBX_CONFIG_INFO before = bbx_cfg_info_last;
  EXPECT_EQ(ValidateSetting(), 1);
  EXPECT_EQ(text_at(bbx_cfg_info_last, 0, 12), "ZR50NET");
  EXPECT_EQ(std::memcmp(raw(bbx_cfg_info_last) + 12, raw(before) + 12, sizeof before - 12), 0);
}

// The motor type must be checked first: an invalid 7 becomes 0, and only then does voltage 20
// become 2, the value for motor 0, which makes two corrections.
TEST_F(SettingRecord, LowVoltageResetFollowsTheCheckedMotorType) {
  const struct {
    uint8_t motor, want_motor, want_voltage;
    int corrections;
  } cases[] = {{0, 0, 2, 1}, {1, 1, 8, 1}, {2, 2, 11, 1}, {7, 0, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.motor);
    load_defaults();
    bbx_cfg_info_last.mMotorType = c.motor;
    bbx_cfg_info_last.mLowVoltage = 20;
    EXPECT_EQ(ValidateSetting(), c.corrections);
    EXPECT_EQ(+bbx_cfg_info_last.mMotorType, c.want_motor);
    EXPECT_EQ(+bbx_cfg_info_last.mLowVoltage, c.want_voltage);
  }
}

// The sum 447 + 451 is checked first. With 200, 100, 60 it is 160 and clears both, then 200 + 0 is
// still over 150 and clears 443: two corrections. In the other order 100, 100, 60 would keep 447
// instead of 443.
TEST_F(SettingRecord, OffsetsAreCheckedAsTwoSumsSharing451) {
  const struct {
    int32_t o443, o447, o451;
    int32_t w443, w447, w451;
    int corrections;
  } cases[] = {
      {100, 100, 60, 100, 0, 0, 1},      // 447+451 = 160 clears both; 443+0 then passes
      {100, 0, 60, 0, 0, 0, 1},          // 443+451 = 160
      {200, 100, 60, 0, 0, 0, 2},        // both sums out
      {-100, -100, -51, -100, 0, 0, 1},  // -151: 447, 451 cleared; -100 + 0 passes
      {150, -150, 0, 150, -150, 0, 0},   // limits are in range
      {0, 100, 51, 0, 0, 0, 1},          // 447+451 = 151: one past the limit
      {0, 100, 50, 0, 100, 50, 0},       // 150 on the limit: kept
      {100, 0, 51, 0, 0, 0, 1},          // 443+451 = 151
      {100, 0, 50, 100, 0, 50, 0},
      {INT32_MAX, 0, 1, 0, 0, 0, 1},     // no overflow in the sum
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.o443) + " " + std::to_string(c.o447) + " " +
                 std::to_string(c.o451));
    load_defaults();
    put(bbx_cfg_info_last, 443, 4, c.o443);
    put(bbx_cfg_info_last, 447, 4, c.o447);
    put(bbx_cfg_info_last, 451, 4, c.o451);
    EXPECT_EQ(ValidateSetting(), c.corrections);
    EXPECT_EQ(get(bbx_cfg_info_last, 443, 4), c.w443);
    EXPECT_EQ(get(bbx_cfg_info_last, 447, 4), c.w447);
    EXPECT_EQ(get(bbx_cfg_info_last, 451, 4), c.w451);
  }
}

TEST_F(SettingRecord, TextFieldsNeedTheirLength) {
  const struct {
    int offset, width;
    const char* value;
    const char* want;
    int corrections;
  } cases[] = {
      {216, 10, "ABCDE", "ABCDEF", 1},       // mApName
      {216, 10, "MYCAM0", "MYCAM0", 0},
      {226, 16, "1234567", "29517036", 1},   // mApPassword
      {226, 16, "12345678", "12345678", 0},
      {109, 32, "", "", 0},                  // mOsdCustom
      {109, 32, "DRIVER 42", "DRIVER 42", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    load_defaults();
    // The defaults are still in the field. Writing only 5 letters over the 6 of the default name
    // would leave its last one and give a valid length again.
    std::memset(raw(bbx_cfg_info_last) + c.offset, 0, c.width);
    std::memcpy(raw(bbx_cfg_info_last) + c.offset, c.value, std::strlen(c.value));
    EXPECT_EQ(ValidateSetting(), c.corrections);
    EXPECT_EQ(text_at(bbx_cfg_info_last, c.offset, c.width), c.want);
  }

  // An overlay text that runs on past its 32 bytes (mOsdFormat 1 follows) is cleared.
  load_defaults();
  std::memset(raw(bbx_cfg_info_last) + 109, 'A', 32);
  // A non-zero byte right after the field makes a search for the NUL without a limit run on past
  // offset 140.
  bbx_cfg_info_last.mOsdFormat = 1;
  EXPECT_EQ(ValidateSetting(), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw(bbx_cfg_info_last) + 109), 32),
            std::string(32, '\0'));
  // The clearing must end at byte 140; offset 141 already belongs to this field.
  EXPECT_EQ(+bbx_cfg_info_last.mOsdFormat, 1);
}

TEST_F(SettingRecord, ResetKeepsTimeZoneVoiceAndStationOfTheCommittedRecord) {
  bbx_cfg_info.Environment_cfg.mGmtHour = 9;
  bbx_cfg_info.Environment_cfg.mGmtMinute = 1;
  bbx_cfg_info.Environment_cfg.mTimeZoneIndex = 30;
  std::strcpy(bbx_cfg_info.Environment_cfg.mVoiceLanguage, "korean");
  std::strcpy(bbx_cfg_info.mStationSsid, "home");
  std::strcpy(bbx_cfg_info.mStationPassword, "pass1234");
  bbx_cfg_info.m_LDWS_sel = 3;
  bbx_cfg_info.Environment_cfg.mSetYear = 2024;  // untouched: the zeroed record's 0 wins
  // The two records start with different values, 3 and 0, and neither is the default 1, so the
  // checks below show that both were replaced.
  bbx_cfg_info_last.m_LDWS_sel = 0;

  ResetSetting();
  for (BBX_CONFIG_INFO* r : {&bbx_cfg_info, &bbx_cfg_info_last}) {
    EXPECT_EQ(+r->Environment_cfg.mGmtHour, 9);
    EXPECT_EQ(+r->Environment_cfg.mGmtMinute, 1);
    EXPECT_EQ(+r->Environment_cfg.mTimeZoneIndex, 30);
    EXPECT_STREQ(r->Environment_cfg.mVoiceLanguage, "korean");
    EXPECT_STREQ(r->mStationSsid, "home");
    EXPECT_STREQ(r->mStationPassword, "pass1234");
    EXPECT_EQ(+r->m_LDWS_sel, 1);
    EXPECT_EQ(+r->Environment_cfg.mSetYear, 0);
  }
  EXPECT_EQ(std::memcmp(&bbx_cfg_info, &bbx_cfg_info_last, sizeof bbx_cfg_info), 0);
}

TEST_F(SettingRecord, VersionIsForcedTo109) {
  BBX_CONFIG_INFO r{};
  r.mVersionMajor = 2;
  EXPECT_EQ(bbx_cfg_version_force(&r), 1);
  EXPECT_EQ(+r.mVersionMajor, 1);
  EXPECT_EQ(+r.mVersionMinor, 0);
  EXPECT_EQ(+r.mVersionPatch, 9);
  EXPECT_EQ(bbx_cfg_version_force(&r), 0);
}

// --- app conversions ------------------------------------------------------------------------

// mLowVoltage -> app index, from the table of the record's description.
const int kVoltageToApp[18] = {4, 3, 2, 1, 5, -1, 9, 8, 7, 6, 11, 12, 13, 14, 15, 16, 17, 18};

// Goes from value to app index and back for 0..17. Value 7 gives index 8, which must give 7 again
// with parking on. Value 5 has no index, so its way back is skipped after the log line is checked.
TEST_F(SettingRecord, LowVoltageConvertsBothWays) {
  for (int v = 0; v < 18; ++v) {
    SCOPED_TRACE(v);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ChangeVoltageValue_to_app(v), kVoltageToApp[v]);
    std::string out = testing::internal::GetCapturedStdout();
    if (kVoltageToApp[v] < 0) {
      EXPECT_NE(out.find("mLowVoltage = 5 \n"), std::string::npos) << out;
      continue;
    }
    // 99 here and 1 for parking off are start values that a correct call must overwrite, so a call
    // that does nothing fails.
    uint8_t voltage = 99;
    int32_t parking_off = 1;
    ChangeVoltageValue(kVoltageToApp[v], &voltage, &parking_off);
    EXPECT_EQ(voltage, v);
    EXPECT_EQ(parking_off, 0);
  }
  for (int v : {-1, 18, 255}) EXPECT_EQ(ChangeVoltageValue_to_app(v), -1) << v;

  // Set in the committed record, as the conversion to the app reads that one; without it value 3
  // would give index 1.
  bbx_cfg_info.mParkingOff = 1;
  EXPECT_EQ(ChangeVoltageValue_to_app(3), 0);
}

TEST_F(SettingRecord, AppVoltageIndexZeroAndTenOnlySwitchParking) {
  // Writes straight into the record, as the settings commands do.
  bbx_cfg_info_last.mLowVoltage = 7;
  bbx_cfg_info_last.mParkingOff = 0;
  ChangeVoltageValue(0, &bbx_cfg_info_last.mLowVoltage, &bbx_cfg_info_last.mParkingOff);
  EXPECT_EQ(+bbx_cfg_info_last.mParkingOff, 1);
  EXPECT_EQ(+bbx_cfg_info_last.mLowVoltage, 7);
  ChangeVoltageValue(10, &bbx_cfg_info_last.mLowVoltage, &bbx_cfg_info_last.mParkingOff);
  EXPECT_EQ(+bbx_cfg_info_last.mParkingOff, 0);
  EXPECT_EQ(+bbx_cfg_info_last.mLowVoltage, 7);

  // Set to 1 so that a rejected index which still switched parking on would be noticed; 19 is one
  // past the last index 18.
  bbx_cfg_info_last.mParkingOff = 1;
  testing::internal::CaptureStdout();
  ChangeVoltageValue(19, &bbx_cfg_info_last.mLowVoltage, &bbx_cfg_info_last.mParkingOff);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("SetVal->low_battery = 19 \n"), std::string::npos) << out;
  EXPECT_EQ(+bbx_cfg_info_last.mParkingOff, 1);
  EXPECT_EQ(+bbx_cfg_info_last.mLowVoltage, 7);
}

TEST_F(SettingRecord, CutOffTimeConvertsZeroToSix) {
  for (int v = 0; v <= 6; ++v) {
    EXPECT_EQ(ChangeCutOffTimeValue_to_app(v), v);
    uint8_t cut = 99;
    ChangeCutOffTimeValue(v, &cut);
    EXPECT_EQ(cut, v);
  }
  // One capture spans both failing calls, so the two log lines are searched for in the same
  // output.
  testing::internal::CaptureStdout();
  EXPECT_EQ(ChangeCutOffTimeValue_to_app(7), -1);
  // 4 is a valid value that must survive the rejected index -1.
  uint8_t cut = 4;
  ChangeCutOffTimeValue(-1, &cut);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(cut, 4);
  EXPECT_NE(out.find("  \n mCutOffTime = [7]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  \n SetVal->cut_off = [-1]\n"), std::string::npos) << out;
}

}  // namespace
