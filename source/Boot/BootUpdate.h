// The card updates of the boot scenario's normal branch, exposed for the tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The result of the last "Voice*.tar" search.
struct AudioTarFileList {
  char folder[256];
  std::vector<std::string> files;
};
extern AudioTarFileList stAudioTarFileList;

struct AUDIO_SOUND;
// Plays one of the exit sounds (AudioCtrl_PlaySound); tests record them instead.
extern int (*boot_update_play_sound)(const AUDIO_SOUND* sound, int audible);

// 1 firmware package of the settings' model, 2 "firmware.bin", 3 "package.tar", 4 a
// "Voice*.tar" (first in glob order), 0 none; the chosen name goes into name.
int check_update_mode(char* name, size_t size);
// 1 when "/tmp/version.info" names the model and its version is at least this firmware's.
int CheckFirmwareUpdateVersion();
// 1 when the MCU package's version is at least mMcuVersion (written into the working
// settings then).
int getMCUFirmwareUpdateVersion();
// Runs the checksum script: 1 intact, 0 damaged (the card files that failed are removed and
// "FILECRASHED.bin" is written).
int CheckUpdateFileMd5();
void Decompress_UpdateFile();
void Decompress_MCU_UpdateFile(const char* path);
// 1 copied completely, else 0 or -1.
int CopyFirmwareFileToSD();
// 0 found (first path into name), -1 the search failed, -2 a found name lacks "tar", -3 none.
int getAudioTarFileList(const char* folder, char* name, size_t size);
void updateConfig_AudioResLanguage();
void Decompress_AudioResFile(const char* path);
void Update_AudioResFile(const char* path);
void Decompress_PackageFile(const char* name);
void Update_PackageFile(const char* name);
void Update_SettingFile();
