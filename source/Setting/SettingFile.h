// The settings store: the settings file in flash and on the card, the commit of the working
// record, the reload at start-up, and the time-zone file of the card.
#pragma once

#include "Setting/BbxConfig.h"
#include "Setting/SettingFile_raw.h"

constexpr char SETTING_FLASH_PATH[] = "/dev/nandg";             // master copy, raw partition
constexpr char SETTING_CARD_PATH[] = "/mnt/extsd/sys_config.cfg";
constexpr char SETTING_GMT_PATH[] = "/mnt/extsd/gmt.txt";

// Error codes of _LoadSetting.
constexpr int SETTING_ERR_OPEN_OR_MAGIC = -1;
constexpr int SETTING_ERR_DIGEST_SIZE_SHORT = -2;
constexpr int SETTING_ERR_DIGEST_SIZE = -3;
constexpr int SETTING_ERR_DIGEST_SHORT = -4;
constexpr int SETTING_ERR_RECORD_SHORT = -5;
constexpr int SETTING_ERR_RECORD_SIZE = -6;
constexpr int SETTING_ERR_DIGEST = -7;
constexpr int SETTING_ERR_TOO_BIG = -8;

// Writes the settings file of *cfg to path. A path on the flash partition ("/dev/nand...")
// is overwritten in place; any other path is written to "<path>.tmp" in the same folder and
// renamed over path, so a power cut leaves the old or the new file. Every write is checked
// and synced. Returns 1 when the file is stored, -1 for a null argument, a failed open, or a
// short or failed write, sync or rename (the card file then keeps its old contents).
// Saves are serialised with CommitSetting.
int SaveSetting(const char* path, const BBX_CONFIG_INFO* cfg);

// Reads the settings file at path into *dest. Returns the record length read (992 for a
// current file; a shorter record fills only the start of *dest) or a SETTING_ERR_* code, with
// its console line; on an error *dest may hold nothing useful.
int _LoadSetting(const char* path, BBX_CONFIG_INFO* dest);

// As _LoadSetting, but *dest changes only when the result is positive. Returns 0 for a null
// argument or a path that does not exist.
int LoadSetting(const char* path, BBX_CONFIG_INFO* dest);

// Copies bbx_cfg_info_last over bbx_cfg_info and stores it in flash (an empty model name is
// stored as "ZR50NET" without changing the records). Returns SaveSetting's result. Commits
// from different threads are serialised.
int CommitSetting();

// Loads path into both records, forces the version to 1.0.9 in both, and commits when
// ValidateSetting corrects anything. Returns 0, or -1 for a null path or a failed load (the
// records are then unchanged).
int ReloadSetting(const char* path);

// Reads the time zone "[+-]H:MM" from the text file at path into env's mGmtHour and
// mGmtMinute (minute code 1 for any non-zero minutes, 0 for none). Returns the bytes read, 0
// (or less) when nothing could be read, -1 without a usable ':'; env changes only on success.
int LoadGmtFile(const char* path, BBX_ENVIRONMENT_CFG* env);
