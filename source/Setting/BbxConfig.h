// The two settings records of dashctl, their defaults, range check and reset, and the
// conversions between record values and the phone app's indices.
#pragma once

#include <string_view>

#include "Setting/BbxConfig_raw.h"

// Committed record: what was last stored in flash. Readers of the recording rates, the GMT
// minute code and the voice groups use it; everything else reads the working record.
extern BBX_CONFIG_INFO bbx_cfg_info;
// Working record: handlers change it; CommitSetting copies it over bbx_cfg_info and stores it.
// Neither record is locked: a reader may see a mix of old and new fields during a commit.
extern BBX_CONFIG_INFO bbx_cfg_info_last;

constexpr char BBX_CFG_MODEL_NAME[] = "ZR50NET";
// Default pass phrase of the access point: the settings' default and the Wi-Fi key's reset.
constexpr char BBX_CFG_AP_PASSWORD_DEFAULT[] = "29517036";
// True for a pass phrase the access-point field can hold as the phone will type it: empty (the
// default pass phrase) or 8..15 printable ASCII characters (the field is 16 bytes with its NUL;
// fewer than 8 is no WPA pass phrase). Every writer of the field from outside checks with it.
bool BbxApPassPhraseValid(std::string_view text);

constexpr int32_t BBX_CFG_VERSION_MAJOR = 1;
constexpr int32_t BBX_CFG_VERSION_MINOR = 0;
constexpr int32_t BBX_CFG_VERSION_PATCH = 9;

// Fills *cfg with the defaults; the kept fields (time zone, voice set, station and cloud
// strings, database version, format flag) are copied from bbx_cfg_info and the untouched
// fields keep what *cfg held. A null pointer does nothing.
void SetDefaultSetting(BBX_CONFIG_INFO* cfg);

// Replaces both records with the defaults (keeping the kept fields of bbx_cfg_info).
// Stores nothing: callers follow it with CommitSetting.
void ResetSetting();

// Checks bbx_cfg_info_last field by field, model name first, and puts every value outside its
// range back to its reset value. Returns the number of corrections, 0 when all was valid.
int ValidateSetting();

// Writes 1.0.9 into the version of *cfg when it holds another one. Returns 1 when it did.
int bbx_cfg_version_force(BBX_CONFIG_INFO* cfg);

// mLowVoltage value -> app index: 0 while the committed mParkingOff is 1, else the app index
// of the table, or -1 (logged) for a value without one (5 included).
int ChangeVoltageValue_to_app(int low_voltage);

// App index -> *low_voltage and *parking_off: 0 parking off, 10 parking on with the voltage
// unchanged, 1..18 the voltage of the table and parking on. Other indices are logged and
// change nothing, as do null pointers.
void ChangeVoltageValue(int app_index, uint8_t* low_voltage, bbx_unaligned_i32* parking_off);

// mCutOffTime value -> app index: 0..6 unchanged, anything else -1 (logged).
int ChangeCutOffTimeValue_to_app(int cut_off);

// App index 0..6 -> *cut_off; anything else is logged and changes nothing.
void ChangeCutOffTimeValue(int app_index, uint8_t* cut_off);

// --- Time zone ---------------------------------------------------------------------------------
// Minutes of the time-zone minute code: 1 -> 30, -1 -> -30, 2 -> 45, -2 -> -45, other -> 0.
int cfg_gmt_minutes(int minute_code);
// Seconds east of UTC: (hour + summer time) x 3600 + the minute code's minutes x 60.
int32_t cfg_tz_offset(int gmt_hour, int summer_time, int minute_code);
