// The cloud agent's messages and the event push and upload.
#include "KvsDevCtrl/KvsDevCtrl.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "AudioCtrl/AudioCtrl.h"
#include "DeviceCtrl/hub_cloud_link.h"
#include "KvsDevCtrl/KvsCommands.h"
#include "KvsDevCtrl/KvsDataProtocol.h"
#include "KvsDevCtrl/KvsJson.h"
#include "Msg/msg_queue.h"
#include "Power/PowerManager.h"
#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"
#include "Status/status.h"
#include "cloud/Cloud/cloud_threads.h"
#include "cloud/Cloud/uploadmanager.h"
#include "cloud/DriveLog/vexa_ai.h"
#include "cloud/DriveLog/vexa_drive.h"
#include "dashcam/log.h"

namespace {

// Turns agent messages into status changes, thread starts and stops, voice prompts and replies.
// KvsDevCtrlInit registers the commands and hands KvsDevCtrl_func to the hub, which then passes
// messages in by number. Message 218 names a request file: data_recv reads and deletes it, then
// gives the text to the command handler and after that to the keyword checks. Messages 224 and 225
// carry an event file's path, the first for the push record, the second for the upload.
// pushDataMutex guards the push record, kvsSettingMutex the overlay text.
int64_t mono_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

// Only the microsecond part of the wall clock, 0 to 999999; it starts again every second and
// cannot order two events.
long usec_now() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return long(tv.tv_usec);
}

void sleep_ms(int ms) { usleep(useconds_t(ms) * 1000); }

constexpr int kPromptConnect = 1818;
constexpr int kPromptDisconnect = 1819;
constexpr int kMsgRecordStart = 155;
constexpr int kSourceCloudAgent = 2;

// Not recursive: event_occur, KvsPushDataInit and KvsPushDataSend each take it themselves, so none
// of them may be called with it held.
std::mutex pushDataMutex;

}  // namespace

KvsLink kvsLinkDefaults() {
  // Filled by position, so the values must stay in the order of KvsLink's members.
  return KvsLink{mono_now, usec_now, sleep_ms, "/tmp", ".json", ".mp4",
                 vexa_drive_table_last_time, vexa_last_ai_event_data, GetMacID};
}
KvsLink kvsLink = kvsLinkDefaults();

namespace {

// The block is zeroed first, so the session, path and length fields go out empty and only option
// carries a value.
void send_option(int msg_id, int option) {
  KVS_SESSION_BLOCK block{};
  block.option = option;
  KvsDataSend(msg_id, &block);
}

void request_record_start() {
  BBX_MSG msg{};
  msg.usrData.msg_id = kMsgRecordStart;
  msg.usrData.app.source = kSourceCloudAgent;
  KvsSendMsgToDeviceCtrl(&msg);
}

// The agent's keywords may come shortened: a text matches a keyword when it is the keyword or
// a beginning of it, so the empty text matches every one.
bool keyword_is(std::string_view text, std::string_view keyword) {
  // For example "fr" matches "front", but "front" followed by a newline does not, being longer
  // than the keyword.
  return text.size() <= keyword.size() && keyword.substr(0, text.size()) == text;
}

// Takes two lengths: block_length is the one stated in the message and decides between setting and
// clearing, n is that of the text really read and bounds the copy. With "co ABC" and a
// block_length of 6, n - 3 = 3 characters are stored, "ABC".
void set_osd_custom(const char* text, size_t n, int block_length) {
  std::lock_guard lock(kvsSettingMutex);
  char* osd = bbx_cfg_info_last.mOsdCustom;
  if (block_length > 3) {
    // Also keeps n - 3 from wrapping to a huge unsigned value; nothing is committed on this way
    // out.
    if (n <= 2) return;  // "co" alone leaves the text as it is
    // From the fourth character on, at most n - 3 characters and never past the field.
    size_t len = n - 3;
    if (len > sizeof bbx_cfg_info_last.mOsdCustom - 1) len = sizeof bbx_cfg_info_last.mOsdCustom - 1;
    // Zeroing the whole field removes the tail of a longer old text and supplies the closing NUL,
    // as len is at most the field's size less one.
    std::memset(osd, 0, sizeof bbx_cfg_info_last.mOsdCustom);
    std::memcpy(osd, text + 3, len);
  } else {
    std::memset(osd, 0, sizeof bbx_cfg_info_last.mOsdCustom);
  }
  CommitSetting();
}

// The groups are tested one after another, and within a group the first match wins, so "a" acts as
// "aon" and "l" as "lon". A JSON request begins with a brace and matches none of them.
void keyword_checks(const char* text, size_t n, int block_length) {
  const std::string_view word(text, n);
  if (keyword_is(word, "aon")) {
    // Local audio stops before the agent is told with 651. After "aoff" it is not restarted here
    // but when the agent answers with message 223.
    StopAudioCtrl();
    send_option(651, 0);
  } else if (keyword_is(word, "aoff")) {
    send_option(652, 0);
  }
  if (keyword_is(word, "lon")) send_option(653, 1);
  else if (keyword_is(word, "loff")) send_option(653, 0);
  if (keyword_is(word, "front")) send_option(654, 0);
  else if (keyword_is(word, "rear")) send_option(654, 1);
  if (n >= 2 && text[0] == 'c' && text[1] == 'o') set_osd_custom(text, n, block_length);
}

// Gives 0 once the text has been handed on, whatever the command made of it, and -1 when the file
// could not be taken.
int data_recv(const KVS_SESSION_BLOCK* block) {
  // block->path may fill its array without a NUL; the extra zero byte ends the copy in that case.
  char path[sizeof block->path + 1] = {};
  std::memcpy(path, block->path, strnlen(block->path, sizeof block->path));
  BBX_PRINTF("Receive SessionName[%.*s] Path[%s] MsgLen[%d]\n", int(sizeof block->session),
             block->session, path, block->length);
  struct stat st{};
  if (lstat(path, &st) != 0) {
    BBX_PRINTF("stat error\n");
    return -1;
  }
  // Comes before the first open or unlink, so a refused path is neither read nor deleted.
  if (!KvsAgentPathAllowed(path, kvsLink.requestSuffix)) {
    BBX_ERR("request path refused: %s\n", path);
    return -1;
  }
  // The name could be replaced after the check above; O_NOFOLLOW makes the open fail if it has
  // become a symbolic link.
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    BBX_PRINTF("File Open Error\n");
    unlink(path);
    return -1;
  }
  // Looks at the opened file itself, no longer at its name, and also supplies the size used below.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    BBX_ERR("request path refused: %s\n", path);
    close(fd);
    return -1;
  }
  const size_t size = size_t(st.st_size);
  char* text = static_cast<char*>(std::malloc(size + 1));
  if (text == nullptr) {
    BBX_PRINTF("Memory alloc Error\n");
    close(fd);
    unlink(path);
    return -1;
  }
  size_t got = 0;
  // read may return less than asked for. If the file ends early the loop stops with got below
  // size, and the request is dropped.
  while (got < size) {
    const ssize_t r = read(fd, text + got, size - got);
    if (r <= 0) break;
    got += size_t(r);
  }
  close(fd);
  // Deleted before the command runs, so the same request file is not there to be taken twice.
  unlink(path);
  if (got != size) {
    BBX_PRINTF("ile Reading Error\n");
    std::free(text);
    return -1;
  }
  text[size] = '\0';
  const size_t n = std::strlen(text);  // a NUL inside the file ends the text
  BBX_PRINTF("[%s] json msg received, msglen : %zu\n", __func__, n);
  handleKvsCommand(text, block, int(n));
  keyword_checks(text, n, block->length);
  std::free(text);
  return 0;
}

// Options 0 to 2 start a new record with code 202 to 204 and the front name; options 3 to 5 add
// the rear name and send it. So option 1 sets code 203, and a following option 4 completes that
// record. Other options are just logged.
void event_occur(const KVS_SESSION_BLOCK* block) {
  char path[sizeof block->path + 1] = {};
  std::memcpy(path, block->path, strnlen(block->path, sizeof block->path));
  BBX_PRINTF("[KVS] OPT[%d] FilePath:[%s]\n", block->option, path);
  const char* slash = std::strrchr(path, '/');
  char name[128] = {};
  // A longer name is cut to what the record keeps.
  std::snprintf(name, sizeof name, "%.*s", int(sizeof name) - 1,
                slash != nullptr ? slash + 1 : path);
  const int option = block->option;
  if (option >= 0 && option <= 2) {
    std::lock_guard lock(pushDataMutex);
    std::memset(&g_push_data, 0, sizeof g_push_data);
    g_push_data.code = 202 + option;
    g_push_data.time = int32_t(std::time(nullptr));
    std::snprintf(g_push_data.file_name_front, sizeof g_push_data.file_name_front, "%s", name);
    // With mCameraBits at 0 the record goes out at once with the front name alone; otherwise it
    // stays filled until a rear name arrives.
    if (devicestatus.mCameraBits == 0) {
      StartCloudPushDataThread(&g_push_data);
      std::memset(&g_push_data, 0, sizeof g_push_data);
    }
  } else if (option >= 3 && option <= 5) {
    std::lock_guard lock(pushDataMutex);
    // Code and time are not set here: they are those left by the front event or by
    // KvsPushDataInit.
    std::snprintf(g_push_data.file_name_rear, sizeof g_push_data.file_name_rear, "%s", name);
    StartCloudPushDataThread(&g_push_data);
    std::memset(&g_push_data, 0, sizeof g_push_data);
  }
}

void new_session(const KVS_SESSION_BLOCK* block) {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddItemToObject(root, "respond", cJSON_CreateString("newsession"));
  cJSON_AddItemToObject(root, "return", cJSON_CreateString("success"));
  cJSON_AddItemToObject(root, "error", cJSON_CreateString(""));
  cJSON* params = cJSON_CreateArray();
  cJSON* obj = cJSON_CreateObject();
  char count[16];
  std::snprintf(count, sizeof count, "%d", block->option);
  cJSON_AddItemToObject(obj, "sessioncount", cJSON_CreateString(count));
  cJSON_AddItemToArray(params, obj);
  cJSON_AddItemToObject(root, "params", params);
  char* reply = cJSON_PrintUnformatted(root);
  // root owns the items added to it, so this frees them all; the printed reply is a separate block
  // with its own cJSON_free.
  cJSON_Delete(root);
  if (reply == nullptr) return;
  BBX_PRINTF("reply:%s\n", reply);
  KvsJsonSend(KVS_CMD_NEWSESSION, "0", reply);
  cJSON_free(reply);
}

}  // namespace

void KvsPushDataInit(int code) {
  std::lock_guard lock(pushDataMutex);
  std::memset(&g_push_data, 0, sizeof g_push_data);
  g_push_data.code = code;
  g_push_data.time = int32_t(std::time(nullptr));
}

void KvsPushDataSend() {
  std::lock_guard lock(pushDataMutex);
  StartCloudPushDataThread(&g_push_data);
  std::memset(&g_push_data, 0, sizeof g_push_data);
}

bool KvsAgentPathAllowed(const char* path, const char* suffix) {
  const std::string_view dir = kvsLink.agentDir;
  const std::string_view p = path;
  // The path must be longer than the folder and its slash, and the slash test keeps out a sibling
  // such as "/tmpx/a.json".
  if (p.size() <= dir.size() + 1 || p.substr(0, dir.size()) != dir || p[dir.size()] != '/')
    return false;
  const std::string_view name = p.substr(dir.size() + 1);
  const std::string_view end = suffix;
  // Strictly longer than the suffix, so a file called just ".json" is refused.
  if (name.size() <= end.size() || name.substr(name.size() - end.size()) != end) return false;
  if (name.front() == '.') return false;
  // A slash is not among the allowed characters, which rules out subfolders and any way up through
  // "..".
  for (const char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
      return false;
  struct stat st{};
  // lstat looks at the name itself, so a symbolic link to a regular file is refused.
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

void UploadEventFileToCloud(const KVS_SESSION_BLOCK* block) {
  char path[sizeof block->path + 1] = {};
  std::memcpy(path, block->path, strnlen(block->path, sizeof block->path));
  const int option = block->option;
  BBX_PRINTF("file option : [%d], file path : [%s]\n", option, path);
  const uint8_t* up = bbx_cfg_info.mCloudUpload;  // event, drive, park, user, front, rear, inside
  // The first switch found off gives the logged reason. The option selects both kind and camera:
  // option 4, for instance, needs up[0], up[2] (park) and up[5] (rear) to be on.
  const char* refused = nullptr;
  if (up[0] == 0) refused = "eventupload config is zero";
  else if (up[1] == 0 && (option == 0 || option == 3)) refused = "driveeventupload config is zero";
  else if (up[2] == 0 && (option == 1 || option == 4)) refused = "parkeventupload config is zero";
  else if (up[3] == 0 && (option == 2 || option == 5)) refused = "usereventupload config is zero";
  else if (option >= 0 && option <= 2 && up[4] == 0) refused = "uploadfront config is zero";
  else if (option >= 3 && option <= 5 && up[5] == 0) refused = "uploadrear config is zero";
  if (refused != nullptr) {
    BBX_PRINTF("%s\n", refused);
    return;
  }
  if (!KvsAgentPathAllowed(path, kvsLink.uploadSuffix)) {
    BBX_ERR("upload path refused: %s\n", path);
    return;
  }
  EventFileUpload(path);
}

int KvsDevCtrl_func(int msg_id, const KVS_SESSION_BLOCK* block) {
  if (block == nullptr) return -1;
  switch (msg_id) {
    case 218:
      BBX_PRINTF("[KVS] MSG_ID_DATA_KVS_RECV\n");
      return data_recv(block);
    case 219:
      BBX_PRINTF("[KVS] MSG_ID_CONNECT_KVS_WEBRTC\n");
      devicestatus.mCloudConnected = 1;
      StartPingMonitoringThread();
      AudioCtrl_PlayVoice(kPromptConnect, 1);
      StartCloudHeartbeatThread();
      return 0;
    case 220:
      devicestatus.mCloudConnected = 0;
      // Recording is asked for only when the device is neither recording nor parked.
      if (devicestatus.mRecording == 0 && devicestatus.mParking == 0) request_record_start();
      if (bStopCloudeVoice != 1) AudioCtrl_PlayVoice(kPromptDisconnect, 1);
      StopCloudHeartbeatThread();
      return 0;
    case 221:
      BBX_PRINTF("[KVS] MSG_ID_FIRST_CONNECT_KVS_SESSION\n");
      devicestatus.mCloudSession = 1;
      return 0;
    case 222:
      BBX_PRINTF("[KVS] MSG_ID_LAST_DISCONNECT_KVS_SESSION\n");
      devicestatus.mAppLiveState = 0;
      devicestatus.mCloudSession = 0;
      // Unlike message 220, this one does not look at mParking.
      if (devicestatus.mRecording == 0) request_record_start();
      return 0;
    case 223:
      BBX_PRINTF("[KVS] MSG_ID_AUDIO_OFF_DONE\n");
      StartAudioCtrl();
      return 0;
    case 224:
      BBX_PRINTF("[KVS] MSG_ID_CLOUD_EVENT_OCCUR\n");
      event_occur(block);
      return 0;
    case 225:
      BBX_PRINTF("[KVS] MSG_ID_CLOUD_EVENT_DONE\n");
      BBX_PRINTF("[KVS] OPT[%d] FilePath:[%.*s]\n", block->option, int(sizeof block->path),
                 block->path);
      // The message still gives 0 when the upload is refused; the reason appears in the log alone.
      UploadEventFileToCloud(block);
      return 0;
    case 226:
      BBX_PRINTF("[KVS] MSG_ID_CONNECT_KVS_SESSION\n");
      new_session(block);
      return 0;
    case 227:
      BBX_PRINTF("[KVS] MSG_ID_DISCONNECT_KVS_SESSION\n");
      return 0;
    default:
      BBX_PRINTF("[KVS] Unknown message received\n");
      return -1;
  }
}

void KvsDevCtrlInit() {
  // Handlers are registered before the hub gets its entry point, so the first message already
  // finds them.
  KvsRegisterCommands();
  hubCloudLink.kvsDevCtrl = KvsDevCtrl_func;
  hubCloudLink.sendPendingReply = KvsSendPendingReply;
  hubCloudLink.stopAppKeepAlive = StopAppKeepAliveMonitoring;
}
