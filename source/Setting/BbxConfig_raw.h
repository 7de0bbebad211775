// The settings record BBX_CONFIG_INFO as it lies in flash, in the card file and in memory:
// 992 bytes, byte-packed, little-endian. Every unit reads and writes its fields in place, so
// the integers are native; the build refuses a big-endian target instead of swapping.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// On a big-endian CPU a stored version number 1, bytes 01 00 00 00, would be read as 16777216
// without any error at run time, so the mismatch is stopped at compile time.
static_assert(std::endian::native == std::endian::little,
              "BBX_CONFIG_INFO is used in place and is little-endian on flash and card");

// An int32_t that may sit at any byte offset: the type of out-pointers into the record
// (a plain int32_t* to a packed member would be misaligned).
typedef int32_t bbx_unaligned_i32 __attribute__((aligned(1)));

// Equals the end of the last field: mCloudText864 starts at 864 and is 128 bytes long, 864 + 128 =
// 992.
constexpr std::size_t BBX_CONFIG_INFO_SIZE = 992;

// Volume, LEDs, time zone, access point and voice set; record offsets 150..365.
// Field comments give the offset within the whole record.
struct __attribute__((packed)) BBX_ENVIRONMENT_CFG {
  uint8_t m_Volume;            // 150
  // Its default is 1, but the range check puts 0 in place of a bad value such as 2, so default and
  // reset value differ here.
  uint8_t m_MicMute;           // 151
  uint8_t mByte152[2];         // 152 untouched
  // When this value is out of range, for example 2, the reset to 0 also clears the 12 bytes of
  // mBootText278.
  int32_t mBootOption154;      // 154
  int32_t mOption158;          // 158
  int32_t mSecurityLed;        // 162
  int32_t mStatusLed;          // 166
  int32_t mSummerTime;         // 170
  int32_t mSetHour;            // 174
  int32_t mSetMinute;          // 178
  int32_t mGmtHour;            // 182: -12..14
  // The code is not a number of minutes: hour 9 with code 1 and no summer time gives 9 x 3600 + 30
  // x 60 = 34200 seconds in cfg_tz_offset. A code outside -2..2 is reset to 0.
  int32_t mGmtMinute;          // 186: 0, 1 (+30), 2 (+45), -1 (-30), -2 (-45)
  int32_t mSetOption190;       // 190
  int32_t mSetYear;            // 194
  int32_t mSetMonth;           // 198
  int32_t mSetDay;             // 202
  uint8_t mByte206[4];         // 206 untouched
  int32_t mTimeAlarm;          // 210
  uint8_t mOption214;          // 214
  uint8_t mWifiSpeed;          // 215: 1 2.4 GHz, 2 5 GHz
  // Room for 9 characters and a NUL. A name of 5 characters is rejected by the range check, one of
  // 6 is accepted.
  char mApName[10];            // 216
  char mApPassword[16];        // 226
  int32_t mRecValue242;        // 242
  int32_t mRecValue246;        // 246
  int32_t mDriveResumeTime;    // 250: Unix time
  int32_t mParkingEnterTime;   // 254: Unix time
  int32_t mRecValue258;        // 258
  int32_t mRecValue262;        // 262
  int32_t mRecValue266;        // 266
  uint8_t mByte270[4];         // 270 untouched
  uint8_t mOption274;          // 274
  uint8_t mByte275[3];         // 275 untouched
  char mBootText278[12];       // 278
  // A bad value here, for example 2, is reset to 0 and takes mOption294 to 0 with it; together
  // they count as one correction.
  int32_t mBootOption290;      // 290
  int32_t mOption294;          // 294
  // Kept from the committed record rather than defaulted, yet a value outside the range, such as
  // 39 or -1, becomes 7.
  int32_t mTimeZoneIndex;      // 298: 0..38
  uint8_t mByte302[4];         // 302 untouched
  uint8_t mOverWriteVideo;     // 306: bits 1..4 lock event, parking, motion, camcorder
  uint8_t mByte307[3];         // 307 untouched
  // Copied byte for byte when defaults are loaded, so a text that fills all 44 bytes has no NUL;
  // read it with a length limit.
  char mVoiceLanguage[44];     // 310
  char mVoiceVersion[12];      // 354
};
// 150 + 216 = 366, the offset where mVoiceWifiOff must begin; a byte more here would shift the
// whole rest of the record.
static_assert(sizeof(BBX_ENVIRONMENT_CFG) == 216);

// Packing removes the padding that would otherwise go before int32_t fields at unaligned places,
// such as mCamMode at 391. Do not bind a plain reference or int32_t pointer to such a field; copy
// it, or use bbx_unaligned_i32.
struct __attribute__((packed)) BBX_CONFIG_INFO {
  // --- header and options, 0..149 ---
  char mModelName[12];           // 0
  int32_t mVersionMajor;         // 12
  int32_t mVersionMinor;         // 16
  int32_t mVersionPatch;         // 20
  int32_t mSafeDriveDbVersion;   // 24
  uint8_t mFormatFlag;           // 28: 1 last format failed
  uint8_t mMemAssign;            // 29: 3 no parking recording
  uint8_t mOption30;             // 30
  uint8_t mOption31;             // 31
  uint8_t mAdasSpeaker;          // 32: 0 off, 1 voice, 2 tone
  uint8_t mSpeedCamAlert;        // 33
  uint8_t mFvmaSel;              // 34
  uint8_t m_LDWS_sel;            // 35
  uint8_t m_Select_Adas;         // 36
  uint8_t mAdasOption37;         // 37
  uint8_t mAdasOption38;         // 38
  uint8_t mByte39;               // 39 untouched
  int32_t mLdwsLineX;            // 40: x in a 2560 x 1440 frame
  int32_t mLdwsLineY;            // 44
  int32_t mDawAlert;             // 48
  uint8_t mSpeedUnit;            // 52: 0 km/h, 1 mph
  uint8_t mMobileCam;            // 53
  uint8_t mByte54[2];            // 54 untouched
  uint8_t mCamOption56;          // 56
  uint8_t mOption57;             // 57
  uint8_t mOption58;             // 58
  uint8_t mBrightMode;           // 59
  uint8_t mByte60;               // 60 untouched
  uint8_t mLcdOffMode;           // 61
  uint8_t mCamOption62;          // 62
  uint8_t mOption63;             // 63
  uint8_t mRearDirection;        // 64
  uint8_t mByte65[3];            // 65 untouched
  int32_t mOption68;             // 68
  uint8_t mOption72;             // 72
  uint8_t mByte73[3];            // 73 untouched
  uint8_t mDrivingFps;           // 76: 0 30 fps, 1 time-lapse, 2 15 fps
  uint8_t mParkingMode;          // 77: as above, 3 low-power parking
  uint8_t mDrivingImpactSense;   // 78
  uint8_t mParkingImpactSense;   // 79
  // Each of the 4 bytes is checked on its own, so a bad value for one camera leaves the other
  // three alone and counts as one correction.
  uint8_t mParkingMotionSense[4];  // 80: per camera
  uint8_t mOption84;             // 84
  uint8_t mOption85;             // 85
  uint8_t mOption86;             // 86
  uint8_t mCamLevel[4];          // 87: per camera
  uint8_t mHdr;                  // 91
  uint8_t mNightBright[4];       // 92: per camera
  int32_t mParkingOff;           // 96: 1 parking recording off
  int32_t mVideoBitrate;         // 100: 1 high
  int32_t mFps27Mode;            // 104
  uint8_t mOsdSpeed;             // 108
  // A text that fills all 32 bytes without a NUL is invalid and is cleared; an empty text is
  // valid.
  char mOsdCustom[32];           // 109
  uint8_t mOsdFormat;            // 141
  uint8_t mByte142[2];           // 142 untouched
  // Must be checked before mLowVoltage, whose reset value depends on it: 0 gives 2, 1 gives 8, 2
  // gives 11.
  uint8_t mMotorType;            // 144
  uint8_t mLowVoltage;           // 145: index 0..17, 5 no parking recording
  uint8_t mWinterSetting;        // 146
  uint8_t mCutOffTime;           // 147: index 0..6
  uint8_t mSupplyClass;          // 148: 1 car, 2 truck, 0 unknown
  uint8_t mOption149;            // 149

  // Starts at 150, which is not a multiple of 4, so the int32_t fields inside are misaligned
  // within the record although they sit at multiples of 4 within their own structure:
  // mBootOption154 is at 4 there and at 154 here.
  BBX_ENVIRONMENT_CFG Environment_cfg;  // 150..365

  // --- voice groups, cameras and cloud, 366..991 ---
  int32_t mVoiceWifiOff;         // 366
  int32_t mVoiceAngleOff;        // 370
  int32_t mVoiceOption374Off;    // 374
  int32_t mVoiceRecordOff;       // 378
  int32_t mVoiceEventOff;        // 382
  uint8_t mRecordMode;           // 386: bits 0..1 not both 0
  uint8_t mByte387[4];           // 387 untouched
  // Resetting element i to 1 also zeroes mCamValueA[i] and mCamValueB[i]; for i = 1 these are the
  // int32_t at 395, 411 and 427.
  int32_t mCamMode[4];           // 391: 1..3
  int32_t mCamValueA[4];         // 407
  int32_t mCamValueB[4];         // 423
  uint8_t mOption439;            // 439
  uint8_t mByte440[3];           // 440 untouched
  // Not limited alone: mOffset447 + mOffset451 and then mOffset443 + mOffset451 must each lie in
  // -150..150. A sum out of range zeroes both of its terms, so 100, 100, 60 becomes 100, 0, 0.
  int32_t mOffset443;            // 443
  int32_t mOffset447;            // 447
  int32_t mOffset451;            // 451
  int32_t mRecValue455;          // 455
  // Resetting this to 1 also zeroes mRecValue463 and mRecValue467, 8 bytes in a row.
  int32_t mRecMode459;           // 459: 1..3
  int32_t mRecValue463;          // 463
  int32_t mRecValue467;          // 467
  int32_t mTimeMark471;          // 471: Unix time
  uint8_t mMcuVersion[3];        // 475: major, minor, patch
  uint8_t mLcdOffAtBoot;         // 478
  int32_t mOption479;            // 479
  int32_t mCarType;              // 483: 0 default, 2 truck
  int32_t mOption487;            // 487
  int32_t mOption491;            // 491
  int32_t mCamOptionOff;         // 495
  uint8_t mGpsOption499;         // 499
  char mStationSsid[32];         // 500: "-" means none
  char mStationPassword[32];     // 532
  char mStationSecurity[32];     // 564
  char mCloudChannelName[32];    // 596
  uint8_t mByte628[36];          // 628 untouched
  // Unlike mCloudUpload right after it, this byte is neither defaulted nor kept: SetDefaultSetting
  // leaves it as found in the destination.
  uint8_t mWifiOnAtBoot;         // 664
  uint8_t mCloudUpload[7];       // 665
  char mCloudRegion[64];         // 672
  char mCloudText736[128];       // 736
  char mCloudText864[128];       // 864
};

// Offsets of the record tables; a field that moves breaks every stored settings file.
#define BBX_CFG_AT(field, off) static_assert(offsetof(BBX_CONFIG_INFO, field) == (off), #field)
// A size check alone would miss two changes that cancel out, such as one field growing by a byte
// and a gap shrinking by one; the offset checks below catch those.
static_assert(sizeof(BBX_CONFIG_INFO) == BBX_CONFIG_INFO_SIZE);
BBX_CFG_AT(mModelName, 0);
BBX_CFG_AT(mVersionMajor, 12);
BBX_CFG_AT(mVersionMinor, 16);
BBX_CFG_AT(mVersionPatch, 20);
BBX_CFG_AT(mSafeDriveDbVersion, 24);
BBX_CFG_AT(mFormatFlag, 28);
BBX_CFG_AT(mMemAssign, 29);
BBX_CFG_AT(mOption30, 30);
BBX_CFG_AT(mOption31, 31);
BBX_CFG_AT(mAdasSpeaker, 32);
BBX_CFG_AT(mSpeedCamAlert, 33);
BBX_CFG_AT(mFvmaSel, 34);
BBX_CFG_AT(m_LDWS_sel, 35);
BBX_CFG_AT(m_Select_Adas, 36);
BBX_CFG_AT(mAdasOption37, 37);
BBX_CFG_AT(mAdasOption38, 38);
BBX_CFG_AT(mLdwsLineX, 40);
BBX_CFG_AT(mLdwsLineY, 44);
BBX_CFG_AT(mDawAlert, 48);
BBX_CFG_AT(mSpeedUnit, 52);
BBX_CFG_AT(mMobileCam, 53);
BBX_CFG_AT(mCamOption56, 56);
BBX_CFG_AT(mOption57, 57);
BBX_CFG_AT(mOption58, 58);
BBX_CFG_AT(mBrightMode, 59);
BBX_CFG_AT(mLcdOffMode, 61);
BBX_CFG_AT(mCamOption62, 62);
BBX_CFG_AT(mOption63, 63);
BBX_CFG_AT(mRearDirection, 64);
BBX_CFG_AT(mOption68, 68);
BBX_CFG_AT(mOption72, 72);
BBX_CFG_AT(mDrivingFps, 76);
BBX_CFG_AT(mParkingMode, 77);
BBX_CFG_AT(mDrivingImpactSense, 78);
BBX_CFG_AT(mParkingImpactSense, 79);
// Only the start of an array is pinned; its length follows from the next field: 80 + 4 = 84 for
// mOption84.
BBX_CFG_AT(mParkingMotionSense, 80);
BBX_CFG_AT(mOption84, 84);
BBX_CFG_AT(mOption85, 85);
BBX_CFG_AT(mOption86, 86);
BBX_CFG_AT(mCamLevel, 87);
BBX_CFG_AT(mHdr, 91);
BBX_CFG_AT(mNightBright, 92);
BBX_CFG_AT(mParkingOff, 96);
BBX_CFG_AT(mVideoBitrate, 100);
BBX_CFG_AT(mFps27Mode, 104);
BBX_CFG_AT(mOsdSpeed, 108);
BBX_CFG_AT(mOsdCustom, 109);
BBX_CFG_AT(mOsdFormat, 141);
BBX_CFG_AT(mMotorType, 144);
BBX_CFG_AT(mLowVoltage, 145);
BBX_CFG_AT(mWinterSetting, 146);
BBX_CFG_AT(mCutOffTime, 147);
BBX_CFG_AT(mSupplyClass, 148);
BBX_CFG_AT(mOption149, 149);
BBX_CFG_AT(Environment_cfg, 150);
// offsetof takes the nested name, so this is measured from the start of the whole record, 150 + 0,
// and not from the start of Environment_cfg.
BBX_CFG_AT(Environment_cfg.m_Volume, 150);
BBX_CFG_AT(Environment_cfg.m_MicMute, 151);
BBX_CFG_AT(Environment_cfg.mBootOption154, 154);
BBX_CFG_AT(Environment_cfg.mOption158, 158);
BBX_CFG_AT(Environment_cfg.mSecurityLed, 162);
BBX_CFG_AT(Environment_cfg.mStatusLed, 166);
BBX_CFG_AT(Environment_cfg.mSummerTime, 170);
BBX_CFG_AT(Environment_cfg.mSetHour, 174);
BBX_CFG_AT(Environment_cfg.mSetMinute, 178);
BBX_CFG_AT(Environment_cfg.mGmtHour, 182);
BBX_CFG_AT(Environment_cfg.mGmtMinute, 186);
BBX_CFG_AT(Environment_cfg.mSetOption190, 190);
BBX_CFG_AT(Environment_cfg.mSetYear, 194);
BBX_CFG_AT(Environment_cfg.mSetMonth, 198);
BBX_CFG_AT(Environment_cfg.mSetDay, 202);
BBX_CFG_AT(Environment_cfg.mTimeAlarm, 210);
BBX_CFG_AT(Environment_cfg.mOption214, 214);
BBX_CFG_AT(Environment_cfg.mWifiSpeed, 215);
BBX_CFG_AT(Environment_cfg.mApName, 216);
BBX_CFG_AT(Environment_cfg.mApPassword, 226);
BBX_CFG_AT(Environment_cfg.mRecValue242, 242);
BBX_CFG_AT(Environment_cfg.mRecValue246, 246);
BBX_CFG_AT(Environment_cfg.mDriveResumeTime, 250);
BBX_CFG_AT(Environment_cfg.mParkingEnterTime, 254);
BBX_CFG_AT(Environment_cfg.mRecValue258, 258);
BBX_CFG_AT(Environment_cfg.mRecValue262, 262);
BBX_CFG_AT(Environment_cfg.mRecValue266, 266);
BBX_CFG_AT(Environment_cfg.mOption274, 274);
BBX_CFG_AT(Environment_cfg.mBootText278, 278);
BBX_CFG_AT(Environment_cfg.mBootOption290, 290);
BBX_CFG_AT(Environment_cfg.mOption294, 294);
BBX_CFG_AT(Environment_cfg.mTimeZoneIndex, 298);
BBX_CFG_AT(Environment_cfg.mOverWriteVideo, 306);
BBX_CFG_AT(Environment_cfg.mVoiceLanguage, 310);
BBX_CFG_AT(Environment_cfg.mVoiceVersion, 354);
BBX_CFG_AT(mVoiceWifiOff, 366);
BBX_CFG_AT(mVoiceAngleOff, 370);
BBX_CFG_AT(mVoiceOption374Off, 374);
BBX_CFG_AT(mVoiceRecordOff, 378);
BBX_CFG_AT(mVoiceEventOff, 382);
BBX_CFG_AT(mRecordMode, 386);
BBX_CFG_AT(mCamMode, 391);
BBX_CFG_AT(mCamValueA, 407);
BBX_CFG_AT(mCamValueB, 423);
BBX_CFG_AT(mOption439, 439);
BBX_CFG_AT(mOffset443, 443);
BBX_CFG_AT(mOffset447, 447);
BBX_CFG_AT(mOffset451, 451);
BBX_CFG_AT(mRecValue455, 455);
BBX_CFG_AT(mRecMode459, 459);
BBX_CFG_AT(mRecValue463, 463);
BBX_CFG_AT(mRecValue467, 467);
BBX_CFG_AT(mTimeMark471, 471);
BBX_CFG_AT(mMcuVersion, 475);
BBX_CFG_AT(mLcdOffAtBoot, 478);
BBX_CFG_AT(mOption479, 479);
BBX_CFG_AT(mCarType, 483);
BBX_CFG_AT(mOption487, 487);
BBX_CFG_AT(mOption491, 491);
BBX_CFG_AT(mCamOptionOff, 495);
BBX_CFG_AT(mGpsOption499, 499);
BBX_CFG_AT(mStationSsid, 500);
BBX_CFG_AT(mStationPassword, 532);
BBX_CFG_AT(mStationSecurity, 564);
BBX_CFG_AT(mCloudChannelName, 596);
BBX_CFG_AT(mWifiOnAtBoot, 664);
BBX_CFG_AT(mCloudUpload, 665);
BBX_CFG_AT(mCloudRegion, 672);
BBX_CFG_AT(mCloudText736, 736);
// Together with the size check this pins the length of the final text too: 992 - 864 = 128.
BBX_CFG_AT(mCloudText864, 864);
#undef BBX_CFG_AT
