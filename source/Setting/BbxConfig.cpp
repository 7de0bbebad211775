// Defaults, range check and reset of the settings record, and the app index conversions.
#include "Setting/BbxConfig.h"

#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

#include "dashcam/log.h"

BBX_CONFIG_INFO bbx_cfg_info;
BBX_CONFIG_INFO bbx_cfg_info_last;

namespace {

// ---------------------------------------------------------------------------------------------
// Numeric fields: one row gives the default and the range check of a u8 or i32 field (or of
// each element of an array of them). Text fields and the rules that tie fields together are
// handled by hand below the table.

struct FieldRule {
  uint16_t offset;
  uint8_t width;  // 1: u8, 4: i32
  uint8_t count;  // array elements
  bool has_default;
  int32_t def;
  bool checked;
  int32_t lo, hi, reset;
  uint16_t clear_offset;  // bytes also zeroed when the field is reset
  uint16_t clear_len;
};

template <typename T>
constexpr uint8_t elem_width() {
  if constexpr (std::is_array_v<T>) return sizeof(std::remove_extent_t<T>);
  return sizeof(T);
}
template <typename T>
constexpr uint8_t elem_count() {
  if constexpr (std::is_array_v<T>) return std::extent_v<T>;
  return 1;
}

#define FIELD_T(f) std::remove_reference_t<decltype(std::declval<BBX_CONFIG_INFO&>().f)>
#define FIELD(f) offsetof(BBX_CONFIG_INFO, f), elem_width<FIELD_T(f)>(), elem_count<FIELD_T(f)>()
// Default and range: a value outside lo..hi is put back to reset.
#define RANGE(f, def, lo, hi, reset) {FIELD(f), true, def, true, lo, hi, reset, 0, 0}
// Range with further bytes cleared on reset.
#define RANGE_CLEAR(f, def, lo, hi, reset, clear_f, clear_len) \
  {FIELD(f), true, def, true, lo, hi, reset, offsetof(BBX_CONFIG_INFO, clear_f), clear_len}
// Default only, no check.
#define DEFAULT(f, def) {FIELD(f), true, def, false, 0, 0, 0, 0, 0}
// Check only: the value is kept from the committed record by SetDefaultSetting.
#define CHECK(f, lo, hi, reset) {FIELD(f), false, 0, true, lo, hi, reset, 0, 0}

constexpr FieldRule kFieldRules[] = {
    DEFAULT(mMemAssign, 0),
    RANGE(mOption30, 0, 0, 1, 0),
    RANGE(mOption31, 0, 0, 1, 0),
    RANGE(mAdasSpeaker, 1, 0, 2, 1),
    RANGE(mSpeedCamAlert, 1, 0, 1, 1),
    RANGE(mFvmaSel, 1, 0, 1, 1),
    RANGE(m_LDWS_sel, 1, 0, 3, 1),
    RANGE(m_Select_Adas, 0, 0, 2, 0),
    RANGE(mAdasOption37, 0, 0, 3, 0),
    RANGE(mAdasOption38, 1, 0, 1, 1),
    RANGE(mLdwsLineX, 1280, 0, 2560, 1280),
    RANGE(mLdwsLineY, 720, 0, 1440, 720),
    RANGE(mDawAlert, 1, 0, 1, 1),
    RANGE(mSpeedUnit, 0, 0, 1, 0),
    RANGE(mMobileCam, 1, 0, 1, 1),
    RANGE(mCamOption56, 1, 0, 4, 1),
    RANGE(mOption57, 1, 0, 1, 1),
    RANGE(mOption58, 0, 0, 5, 0),
    RANGE(mBrightMode, 1, 0, 3, 1),
    RANGE(mLcdOffMode, 0, 0, 2, 0),
    RANGE(mCamOption62, 0, 0, 3, 0),
    RANGE(mOption63, 2, 0, 3, 2),
    RANGE(mRearDirection, 0, 0, 1, 0),
    RANGE(mOption68, 0, 0, 1, 0),
    RANGE(mOption72, 2, 1, 3, 2),
    RANGE(mDrivingFps, 0, 0, 2, 0),
    RANGE(mParkingMode, 0, 0, 3, 0),
    RANGE(mDrivingImpactSense, 2, 0, 3, 2),
    RANGE(mParkingImpactSense, 2, 0, 3, 2),
    RANGE(mParkingMotionSense, 2, 0, 3, 2),
    RANGE(mOption84, 0, 0, 3, 0),
    RANGE(mOption85, 2, 0, 3, 2),
    RANGE(mOption86, 2, 1, 3, 2),
    RANGE(mCamLevel, 2, 0, 3, 2),
    DEFAULT(mHdr, 0),
    DEFAULT(mNightBright, 1),
    RANGE(mParkingOff, 0, 0, 1, 0),
    RANGE(mVideoBitrate, 1, 0, 1, 1),
    RANGE(mFps27Mode, 0, 0, 1, 0),
    RANGE(mOsdSpeed, 1, 0, 1, 1),
    RANGE(mOsdFormat, 0, 0, 2, 0),
    RANGE(mMotorType, 0, 0, 2, 0),
    DEFAULT(mLowVoltage, 2),  // its reset value depends on mMotorType
    RANGE(mWinterSetting, 0, 0, 1, 0),
    RANGE(mCutOffTime, 4, 0, 6, 4),
    RANGE(mSupplyClass, 0, 0, 2, 0),
    RANGE(mOption149, 1, 0, 1, 1),

    RANGE(Environment_cfg.m_Volume, 3, 0, 4, 3),
    RANGE(Environment_cfg.m_MicMute, 1, 0, 1, 0),
    RANGE_CLEAR(Environment_cfg.mBootOption154, 0, 0, 1, 0, Environment_cfg.mBootText278, 12),
    DEFAULT(Environment_cfg.mOption158, 0),
    RANGE(Environment_cfg.mSecurityLed, 0, 0, 2, 0),
    RANGE(Environment_cfg.mStatusLed, 4, 0, 4, 4),
    RANGE(Environment_cfg.mSummerTime, 0, 0, 1, 0),
    CHECK(Environment_cfg.mGmtMinute, -2, 2, 0),
    RANGE(Environment_cfg.mTimeAlarm, 1, 0, 1, 1),
    RANGE(Environment_cfg.mOption214, 1, 0, 1, 1),
    RANGE(Environment_cfg.mWifiSpeed, 1, 1, 2, 1),
    RANGE(Environment_cfg.mOption274, 1, 0, 2, 1),
    RANGE_CLEAR(Environment_cfg.mBootOption290, 0, 0, 1, 0, Environment_cfg.mOption294, 4),
    DEFAULT(Environment_cfg.mOption294, 0),
    CHECK(Environment_cfg.mTimeZoneIndex, 0, 38, 7),
    DEFAULT(Environment_cfg.mOverWriteVideo, 0),

    RANGE(mVoiceWifiOff, 0, 0, 1, 0),
    RANGE(mVoiceAngleOff, 0, 0, 1, 0),
    RANGE(mVoiceOption374Off, 0, 0, 1, 0),
    RANGE(mVoiceRecordOff, 0, 0, 1, 0),
    RANGE(mVoiceEventOff, 0, 0, 1, 0),
    DEFAULT(mRecordMode, 1),   // checked by its low two bits
    DEFAULT(mCamMode, 1),      // checked per camera with mCamValueA and mCamValueB
    DEFAULT(mCamValueA, 0),
    DEFAULT(mCamValueB, 0),
    RANGE(mOption439, 1, 0, 1, 1),
    DEFAULT(mOffset443, 0),    // checked as sums with mOffset451
    DEFAULT(mOffset447, 0),
    DEFAULT(mOffset451, 0),
    DEFAULT(mRecValue455, 0),
    RANGE_CLEAR(mRecMode459, 1, 1, 3, 1, mRecValue463, 8),
    DEFAULT(mRecValue463, 0),
    DEFAULT(mRecValue467, 0),
    RANGE(mLcdOffAtBoot, 0, 0, 1, 0),
    RANGE(mOption479, 0, 0, 1, 0),
    RANGE(mCarType, 0, 0, 2, 0),
    RANGE(mOption487, 0, 0, 1, 0),
    RANGE(mOption491, 0, 0, 1, 0),
    RANGE(mCamOptionOff, 0, 0, 1, 0),
    RANGE(mGpsOption499, 1, 0, 1, 1),
};

#undef CHECK
#undef DEFAULT
#undef RANGE_CLEAR
#undef RANGE
#undef FIELD
#undef FIELD_T

uint8_t* bytes_of(BBX_CONFIG_INFO* cfg) { return reinterpret_cast<uint8_t*>(cfg); }

// u8 fields read as 0..255, i32 fields as signed.
int32_t field_get(const uint8_t* p, uint8_t width) {
  if (width == 1) return *p;
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void field_set(uint8_t* p, uint8_t width, int32_t v) {
  if (width == 1) {
    *p = static_cast<uint8_t>(v);
    return;
  }
  std::memcpy(p, &v, sizeof v);
}

// Characters of a text field up to its first NUL. A text that fills its field runs on into
// the following bytes, as every reader of the field would see it; the count stops at the end
// of the record.
std::size_t text_len(const BBX_CONFIG_INFO& cfg, const char* field) {
  const char* end = reinterpret_cast<const char*>(&cfg) + sizeof cfg;
  return strnlen(field, static_cast<std::size_t>(end - field));
}

// Writes text into a cleared field; a text longer than the field is cut at its width.
template <std::size_t N>
void text_set(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  std::memcpy(field, text, strnlen(text, N));
}

// Copies the kept fields of the committed record; a same-record call leaves them as they are.
void copy_kept_fields(BBX_CONFIG_INFO* cfg, const BBX_CONFIG_INFO& from) {
  if (cfg == &from) return;
  cfg->mSafeDriveDbVersion = from.mSafeDriveDbVersion;
  cfg->mFormatFlag = from.mFormatFlag;
  cfg->Environment_cfg.mGmtHour = from.Environment_cfg.mGmtHour;
  cfg->Environment_cfg.mGmtMinute = from.Environment_cfg.mGmtMinute;
  cfg->Environment_cfg.mTimeZoneIndex = from.Environment_cfg.mTimeZoneIndex;
  std::memcpy(cfg->Environment_cfg.mVoiceLanguage, from.Environment_cfg.mVoiceLanguage,
              sizeof cfg->Environment_cfg.mVoiceLanguage);
  std::memcpy(cfg->Environment_cfg.mVoiceVersion, from.Environment_cfg.mVoiceVersion,
              sizeof cfg->Environment_cfg.mVoiceVersion);
  // Station name, pass phrase, security and cloud channel: 500..627 in one piece.
  std::memcpy(cfg->mStationSsid, from.mStationSsid,
              offsetof(BBX_CONFIG_INFO, mByte628) - offsetof(BBX_CONFIG_INFO, mStationSsid));
  std::memcpy(cfg->mCloudUpload, from.mCloudUpload, sizeof cfg->mCloudUpload);
  std::memcpy(cfg->mCloudRegion, from.mCloudRegion, sizeof cfg->mCloudRegion);
  std::memcpy(cfg->mCloudText736, from.mCloudText736, sizeof cfg->mCloudText736);
  std::memcpy(cfg->mCloudText864, from.mCloudText864, sizeof cfg->mCloudText864);
}

// --- checks that are not a plain range ------------------------------------------------------

int check_model_name(BBX_CONFIG_INFO* cfg) {
  if (std::strncmp(cfg->mModelName, BBX_CFG_MODEL_NAME, sizeof cfg->mModelName) == 0) return 0;
  text_set(cfg->mModelName, BBX_CFG_MODEL_NAME);
  return 1;
}

int check_ranges(BBX_CONFIG_INFO* cfg) {
  uint8_t* base = bytes_of(cfg);
  int fixed = 0;
  for (const FieldRule& r : kFieldRules) {
    if (!r.checked) continue;
    for (unsigned i = 0; i < r.count; ++i) {
      uint8_t* p = base + r.offset + i * r.width;
      int32_t v = field_get(p, r.width);
      if (v >= r.lo && v <= r.hi) continue;
      field_set(p, r.width, r.reset);
      if (r.clear_len) std::memset(base + r.clear_offset, 0, r.clear_len);
      ++fixed;
    }
  }
  return fixed;
}

// The safe cut-off voltage differs by vehicle, so the reset value follows the (checked) kind.
int check_low_voltage(BBX_CONFIG_INFO* cfg) {
  if (cfg->mLowVoltage <= 17) return 0;
  cfg->mLowVoltage = cfg->mMotorType == 0 ? 2 : cfg->mMotorType == 1 ? 8 : 11;
  return 1;
}

int check_texts(BBX_CONFIG_INFO* cfg) {
  int fixed = 0;
  BBX_ENVIRONMENT_CFG& env = cfg->Environment_cfg;
  if (text_len(*cfg, cfg->mOsdCustom) > sizeof cfg->mOsdCustom) {
    std::memset(cfg->mOsdCustom, 0, sizeof cfg->mOsdCustom);
    ++fixed;
  }
  if (text_len(*cfg, env.mApName) < 6) {
    text_set(env.mApName, "ABCDEF");
    ++fixed;
  }
  if (text_len(*cfg, env.mApPassword) < 8) {
    text_set(env.mApPassword, BBX_CFG_AP_PASSWORD_DEFAULT);
    ++fixed;
  }
  return fixed;
}

int check_record_mode(BBX_CONFIG_INFO* cfg) {
  if (cfg->mRecordMode & 0x3) return 0;
  cfg->mRecordMode = 1;
  return 1;
}

int check_cam_modes(BBX_CONFIG_INFO* cfg) {
  int fixed = 0;
  for (int i = 0; i < 4; ++i) {
    if (cfg->mCamMode[i] >= 1 && cfg->mCamMode[i] <= 3) continue;
    cfg->mCamMode[i] = 1;
    cfg->mCamValueA[i] = 0;
    cfg->mCamValueB[i] = 0;
    ++fixed;
  }
  return fixed;
}

// Both sums share mOffset451; the second sum sees 451 as the first check left it.
int check_offsets(BBX_CONFIG_INFO* cfg) {
  auto out_of_range = [](int32_t a, int32_t b) {
    int64_t sum = int64_t{a} + b;
    return sum < -150 || sum > 150;
  };
  int fixed = 0;
  if (out_of_range(cfg->mOffset447, cfg->mOffset451)) {
    cfg->mOffset447 = 0;
    cfg->mOffset451 = 0;
    ++fixed;
  }
  if (out_of_range(cfg->mOffset443, cfg->mOffset451)) {
    cfg->mOffset443 = 0;
    cfg->mOffset451 = 0;
    ++fixed;
  }
  return fixed;
}

// mLowVoltage value -> app index; -1 where the app has no index.
constexpr std::array<int8_t, 18> kLowVoltageToApp = {4,  3,  2,  1,  5,  -1, 9,  8,  7,
                                                     6,  11, 12, 13, 14, 15, 16, 17, 18};

}  // namespace

// ---------------------------------------------------------------------------------------------

void SetDefaultSetting(BBX_CONFIG_INFO* cfg) {
  if (cfg == nullptr) return;
  text_set(cfg->mModelName, BBX_CFG_MODEL_NAME);
  cfg->mVersionMajor = BBX_CFG_VERSION_MAJOR;
  cfg->mVersionMinor = BBX_CFG_VERSION_MINOR;
  cfg->mVersionPatch = BBX_CFG_VERSION_PATCH;

  uint8_t* base = bytes_of(cfg);
  for (const FieldRule& r : kFieldRules) {
    if (!r.has_default) continue;
    for (unsigned i = 0; i < r.count; ++i) field_set(base + r.offset + i * r.width, r.width, r.def);
  }

  BBX_ENVIRONMENT_CFG& env = cfg->Environment_cfg;
  std::memset(cfg->mOsdCustom, 0, sizeof cfg->mOsdCustom);
  std::strcpy(env.mApName, "ABCDEF");  // bytes after the NUL stay as they were
  text_set(env.mApPassword, BBX_CFG_AP_PASSWORD_DEFAULT);  // cleared first: no old pass phrase tail survives
  std::memset(env.mBootText278, 0, sizeof env.mBootText278);

  copy_kept_fields(cfg, bbx_cfg_info);
}

void ResetSetting() {
  BBX_CONFIG_INFO fresh{};
  SetDefaultSetting(&fresh);
  bbx_cfg_info_last = fresh;
  bbx_cfg_info = fresh;
}

bool BbxApPassPhraseValid(std::string_view text) {
  if (text.empty()) return true;
  if (text.size() < 8 || text.size() >= sizeof bbx_cfg_info.Environment_cfg.mApPassword)
    return false;
  for (const unsigned char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

int ValidateSetting() {
  BBX_CONFIG_INFO* cfg = &bbx_cfg_info_last;
  int fixed = check_model_name(cfg);
  fixed += check_ranges(cfg);
  fixed += check_low_voltage(cfg);  // after mMotorType's own check
  fixed += check_texts(cfg);
  fixed += check_record_mode(cfg);
  fixed += check_cam_modes(cfg);
  fixed += check_offsets(cfg);
  return fixed;
}

int bbx_cfg_version_force(BBX_CONFIG_INFO* cfg) {
  if (cfg->mVersionMajor == BBX_CFG_VERSION_MAJOR && cfg->mVersionMinor == BBX_CFG_VERSION_MINOR &&
      cfg->mVersionPatch == BBX_CFG_VERSION_PATCH)
    return 0;
  cfg->mVersionMajor = BBX_CFG_VERSION_MAJOR;
  cfg->mVersionMinor = BBX_CFG_VERSION_MINOR;
  cfg->mVersionPatch = BBX_CFG_VERSION_PATCH;
  return 1;
}

int ChangeVoltageValue_to_app(int low_voltage) {
  if (bbx_cfg_info.mParkingOff == 1) return 0;
  if (low_voltage >= 0 && low_voltage < static_cast<int>(kLowVoltageToApp.size()) &&
      kLowVoltageToApp[low_voltage] >= 0)
    return kLowVoltageToApp[low_voltage];
  BBX_PRINTF("mLowVoltage = %d \n", low_voltage);
  return -1;
}

void ChangeVoltageValue(int app_index, uint8_t* low_voltage, bbx_unaligned_i32* parking_off) {
  if (low_voltage == nullptr || parking_off == nullptr) return;
  if (app_index < 0 || app_index > 18) {
    BBX_PRINTF("SetVal->low_battery = %d \n", app_index);
    return;
  }
  if (app_index == 0) {
    *parking_off = 1;
    return;
  }
  *parking_off = 0;
  if (app_index == 10) return;
  for (std::size_t v = 0; v < kLowVoltageToApp.size(); ++v) {
    if (kLowVoltageToApp[v] == app_index) {
      *low_voltage = static_cast<uint8_t>(v);
      return;
    }
  }
}

int ChangeCutOffTimeValue_to_app(int cut_off) {
  if (cut_off >= 0 && cut_off <= 6) return cut_off;
  BBX_PRINTF("\n mCutOffTime = [%d]\n", cut_off);
  return -1;
}

void ChangeCutOffTimeValue(int app_index, uint8_t* cut_off) {
  if (cut_off == nullptr) return;
  if (app_index >= 0 && app_index <= 6) {
    *cut_off = static_cast<uint8_t>(app_index);
    return;
  }
  BBX_PRINTF("\n SetVal->cut_off = [%d]\n", app_index);
}

int cfg_gmt_minutes(int minute_code) {
  switch (minute_code) {
    case 1: return 30;
    case -1: return -30;
    case 2: return 45;
    case -2: return -45;
    default: return 0;
  }
}

int32_t cfg_tz_offset(int gmt_hour, int summer_time, int minute_code) {
  return (gmt_hour + summer_time) * 3600 + cfg_gmt_minutes(minute_code) * 60;
}
