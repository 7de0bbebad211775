// The cloud agent's command set: settings, recording, reboot and format, live view, the status
// and information replies, and the file downloads. Every handler has the KvsCommandHandler
// form: parsed params (may be null) and the request's session block; data and echo handlers
// return the reply text (malloc'd), "self" handlers send their reply and return null.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "KvsDevCtrl/KvsJson.h"

// Indexes of KvsCommandNames used by the handlers.
enum : int {
  KVS_CMD_GETCONFIGURATION = 1,
  KVS_CMD_SETCONFIGURATION = 2,
  KVS_CMD_GETFILELIST = 3,
  KVS_CMD_STARTLIVEVIEW = 5,
  KVS_CMD_CHANGELIVEVIEW = 6,
  KVS_CMD_STOPLIVEVIEW = 7,
  KVS_CMD_NEWFIRMWARE = 11,
  KVS_CMD_NEWBINARYFILE = 12,
  KVS_CMD_NEWVOICEFILE = 13,
  KVS_CMD_GETSTATUS = 15,
  KVS_CMD_LDWSLINEGET = 17,
  KVS_CMD_LDWSLINESET = 18,
  KVS_CMD_SENDSIGNAL = 19,
  KVS_CMD_SETCLOUDCONFIGURATION = 22,
  KVS_CMD_GETCLOUDCONFIGURATION = 23,
  KVS_CMD_STARTEMERGENCYRECORD = 25,
  KVS_CMD_SETNETWORK = 26,
  KVS_CMD_GETNETWORK = 27,
};

// Fills kvsCommandHandlers.
void KvsRegisterCommands();

// --- settings and control -----------------------------------------------------------------------
char* proc_KvsCmdSetConfigration(const KvsParams* params, const KVS_SESSION_BLOCK* session);
char* proc_KvsCmdSetCloudConfigreation(const KvsParams* params, const KVS_SESSION_BLOCK* session);
char* proc_KvsCmdSetNetwork(const KvsParams* params, const KVS_SESSION_BLOCK* session);
char* proc_KvsCmdLDWSCalibreationSet(const KvsParams* params, const KVS_SESSION_BLOCK* session);
char* proc_KvsCmdSetCommand(const KvsParams* params, const KVS_SESSION_BLOCK* session);
char* proc_KvsCmdTestVolume(const KvsParams* params, const KVS_SESSION_BLOCK* session);
char* proc_KvsCmdStartEmergencyRecord(const KvsParams* params, const KVS_SESSION_BLOCK* session);
char* proc_KvsCmdSendSignal(const KvsParams* params, const KVS_SESSION_BLOCK* session);
char* proc_KvsCmdLiveViewStart(const KvsParams* params, const KVS_SESSION_BLOCK* session);
char* proc_KvsCmdLiveViewChange(const KvsParams* params, const KVS_SESSION_BLOCK* session);
char* proc_KvsCmdLiveViewStop(const KvsParams* params, const KVS_SESSION_BLOCK* session);

// GMT hour and minute code of a time-zone index 0..38; false (outputs untouched) above.
bool KvsTimeZoneGmt(int index, int32_t* hour, int32_t* minute);

// --- status and information replies -------------------------------------------------------------
char* proc_KvsGetInformation(const KvsParams* params, const KVS_SESSION_BLOCK* session);
char* proc_KvsCmdGetConfigration(const KvsParams* params, const KVS_SESSION_BLOCK* session);
char* proc_KvsCmdGetStatus(const KvsParams* params, const KVS_SESSION_BLOCK* session);
char* proc_KvsCmdGetFileList(const KvsParams* params, const KVS_SESSION_BLOCK* session);
char* proc_KvsCmdGetCloudConfigreation(const KvsParams* params, const KVS_SESSION_BLOCK* session);
char* proc_KvsCmdGetNetwork(const KvsParams* params, const KVS_SESSION_BLOCK* session);
char* proc_KvsCmdLDWSCalibreationGet(const KvsParams* params, const KVS_SESSION_BLOCK* session);

// "auxbatt_duration" of an auxiliary battery level: "00D 18H" for 100.
void KvsAuxBattDuration(int level, char out[16]);

// --- file download ------------------------------------------------------------------------------
struct __attribute__((packed)) KVS_FILE_DOWNLOAD_DATA {
  int32_t command;     // 11, 12 or 13
  char session[64];
  char url[256];
  char filename[256];
  char crc[20];        // decimal or hexadecimal text
  char ts[64];
};
static_assert(sizeof(KVS_FILE_DOWNLOAD_DATA) == 664);
static_assert(offsetof(KVS_FILE_DOWNLOAD_DATA, session) == 4 &&
              offsetof(KVS_FILE_DOWNLOAD_DATA, url) == 68 &&
              offsetof(KVS_FILE_DOWNLOAD_DATA, filename) == 324 &&
              offsetof(KVS_FILE_DOWNLOAD_DATA, crc) == 580 &&
              offsetof(KVS_FILE_DOWNLOAD_DATA, ts) == 600);

// The running download's request while its transfer runs, else null.
extern std::atomic<KVS_FILE_DOWNLOAD_DATA*> kvs_download_data;

char* proc_KvsCmdNewFirmware(const KvsParams* params, const KVS_SESSION_BLOCK* session);
char* proc_KvsCmdNewBinary(const KvsParams* params, const KVS_SESSION_BLOCK* session);
char* proc_KvsCmdNewVoice(const KvsParams* params, const KVS_SESSION_BLOCK* session);

// Starts the download thread on a heap copy. 0, or -1 when it could not start (the request is
// then answered "downloadend" / "fail" and released).
int StartFileDownlooadThread(KVS_FILE_DOWNLOAD_DATA data);
void* kvs_file_download_proc(void* arg);
// The progress callback of a transfer: user is the transfer's own request.
void file_download_progress(void* user, int percent);
// One status reply, then a 100 ms pause; nothing without a request or a text.
void SendFileDownloadStatus(const KVS_FILE_DOWNLOAD_DATA* req, const char* ret, const char* error,
                            const char* status, int progress);
// 0 when the file's IEEE CRC-32 equals the expected text read as decimal or as hexadecimal
// ("0x" optional); -1 when the file cannot be read, -2 on a mismatch.
int file_crc_check(const char* path, const char* expected);
uint32_t kvs_crc32(uint32_t crc, const uint8_t* data, size_t size);
// True when name is allowed for the download command (11, 12, 13): never a path.
bool KvsDownloadNameAllowed(int command, const char* name);
// True while a download runs.
bool KvsDownloadRunning();
// The most bytes a download of the command (11, 12, 13) may bring when the service announces no
// length (0 for other commands).
int64_t KvsDownloadMaxBytes(int command);
