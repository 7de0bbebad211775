#include "Ble/BleDevCtrl.h"

#include <cjson/cJSON.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>

#include "AudioCtrl/AudioCtrl.h"
#include "Ble/BleKey.h"
#include "KvsDevCtrl/KvsDataProtocol.h"
#include "KvsDevCtrl/KvsDevCtrl.h"
#include "KvsDevCtrl/KvsJson.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_raw.h"
#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"
#include "Status/status.h"
#include "Wifi/WebDevCtrl.h"
#include "Wifi/WifiRequest.h"
#include "cloud/Cloud/cloud_identity.h"
#include "cloud/Cloud/cloud_threads.h"
#include "cloud/Cloud/uploadmanager.h"
#include "dashcam/log.h"
#include "device/platform_proc.h"

std::atomic<int> gBLEAuthKey{0};
std::atomic<int> gBTKeyGenEnable{0};
std::atomic<uint8_t> BleDevState{0};
char gWifiAPList[BLE_AP_SLOTS][BLE_AP_NAME_SIZE];
int gWifiAPListSig[BLE_AP_SLOTS];
std::atomic<int> gWiFiAPCount{0};
// Each backup starts as the mark for none: a failed registration before any connect then puts
// the unregistered station in, not an empty network name the station refuses to run with.
char strBackupName[32] = "-";
char strBackupPassword[32] = "-";
char strBackupSecurity[32] = "-";
char strBackupChannelName[68] = "-";

namespace {

constexpr int kPromptSetting = 1659;
constexpr int kPromptSaved = 1811;
constexpr int kPromptConnectFail = 1823;
constexpr int kWlan0Seen = 100;     // passes of "getnetwork" with wlan0 up before it answers
constexpr int kWlan0Bound = 600;    // 60 s: the bound of that wait
constexpr const char kDefaultRegion[] = "ap-northeast-2";

// Settings fields by their offsets in the record.
constexpr size_t kApPassword = 226, kApPasswordSize = 16;
constexpr size_t kStaSsid = 500, kStaPassword = 532, kStaSecurity = 564, kStaField = 32;
constexpr size_t kChannel = 596, kChannelSize = 68;
constexpr size_t kRegion = 672, kRegionSize = 64;

struct BleModule {
  std::atomic<uint16_t> serviceHandle{0};
  std::atomic<uint8_t> descReads{0}, charReads{0};
  std::atomic<uint8_t> scanDone{0};
  int fill = 0;
  char request[BLE_REQUEST_SIZE];
  std::atomic<uint8_t> scanRequest{0}, connectPending{0}, connectFailed{0}, running{0},
      stopRequest{0};
  // Set once the connection has had the access key (or the REC-key confirmation) accepted.
  std::atomic<bool> keyAccepted{false};
  // Wrong keys across connections; the key manager's thread ends them too.
  std::mutex keyMutex;
  BleKeyGuard keyGuard;
  // Replies waiting to be sent, each with the connection it was made for. One thread at a
  // time sends them (`sending`), whole and in order; a thread that adds one meanwhile leaves
  // it to that sender instead of putting its own pieces between the sender's.
  std::mutex outMutex;
  std::deque<std::pair<unsigned, std::string>> outbox;
  bool sending = false;
  std::atomic<unsigned> link{0};  // goes up at every connect and disconnect
  bool sigKnown[BLE_AP_SLOTS] = {};  // the scan found a number for the slot's signal level
  char deviceName[32];
  char macText[18];
} ble;

char* field(BBX_CONFIG_INFO& cfg, size_t off) { return reinterpret_cast<char*>(&cfg) + off; }

void put_text(BBX_CONFIG_INFO& cfg, size_t off, size_t size, const char* text) {
  std::memset(field(cfg, off), 0, size);
  std::snprintf(field(cfg, off), size, "%s", text);
}

std::string read_text(const BBX_CONFIG_INFO& cfg, size_t off, size_t size) {
  const char* p = reinterpret_cast<const char*>(&cfg) + off;
  return std::string(p, strnlen(p, size));
}

int default_shell(const char* cmd) { return std::system(cmd); }
void default_sleep(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }
bool default_exists(const char* path) { return access(platform_proc_path(path).c_str(), F_OK) == 0; }
bool default_iface_up(const char* ifname) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq r{};
  std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", ifname);
  const bool up = ioctl(fd, SIOCGIFFLAGS, &r) == 0 && (r.ifr_flags & IFF_UP);
  close(fd);
  return up;
}
uint64_t default_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}
int default_notify(int handle, const uint8_t* data, int len) {
  BtGattNotifyRec rec{handle, data, len};
  return bt_gatt_server_send_notification(&rec);
}

// A parameter's text: the first item of that name in any object (texts only).
const char* param_text(const KvsParams* p, const char* name) {
  if (p == nullptr) return nullptr;
  for (int o = 0; o < p->objectNum; ++o)
    for (int i = 0; i < p->objects[o].itemNum; ++i) {
      const KvsParamItem& it = p->objects[o].items[i];
      if (it.type == 0 && it.name && it.value && std::strcmp(it.name, name) == 0) return it.value;
    }
  return nullptr;
}

bool has_objects(const KvsParams* p) { return p != nullptr && p->objectNum > 0; }

// The text with every byte that is not part of a well-formed UTF-8 sequence taken as the
// Latin-1 character of that value (so "\377" becomes "ÿ"): network names and echoed values
// may hold any bytes, a JSON text may not.
std::string utf8_text(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    const auto b = static_cast<uint8_t>(in[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= in.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<uint8_t>(in[i + k]) & 0xC0) == 0x80;
    if (ok && n > 1) {
      // No overlong forms, surrogates or code points past U+10FFFF.
      uint32_t cp = b & (0x7F >> n);
      for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<uint8_t>(in[i + k]) & 0x3F);
      static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[n] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok) {
      out.append(in.substr(i, n));
      i += n;
    } else {
      out += static_cast<char>(0xC0 | b >> 6);
      out += static_cast<char>(0x80 | (b & 0x3F));
      ++i;
    }
  }
  return out;
}

void send_reply(char* text) {
  if (text == nullptr) return;
  const std::string t = utf8_text(text);
  BleSendNotify(t.c_str(), static_cast<int>(t.size()));
  std::free(text);
}

void reply(const char* cmd, const char* ret, const char* err, const KvsParams* params) {
  send_reply(createRespondfromParams(cmd, ret, err, params));
}

// {"respond","return","error","params":[obj]} with obj filled by the caller; null obj: [].
char* reply_with(const char* cmd, const char* ret, const char* err, cJSON* obj) {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddStringToObject(root, "respond", cmd);
  cJSON_AddStringToObject(root, "return", ret);
  cJSON_AddStringToObject(root, "error", err);
  cJSON* arr = cJSON_AddArrayToObject(root, "params");
  if (obj) cJSON_AddItemToArray(arr, obj);
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  return text;
}

void prompt(int id) { AudioCtrl_PlayVoice(static_cast<unsigned>(id), 1); }

bool agent_connected() { return devicestatus.mCloudConnected == 1; }

bool backups_set() {
  return std::strcmp(strBackupName, "-") != 0 && std::strcmp(strBackupPassword, "-") != 0;
}

void restore_backups(BBX_CONFIG_INFO& cfg) {
  put_text(cfg, kStaSsid, kStaField, strBackupName);
  put_text(cfg, kStaPassword, kStaField, strBackupPassword);
  put_text(cfg, kStaSecurity, kStaField, strBackupSecurity);
  put_text(cfg, kChannel, kChannelSize, strBackupChannelName);
}

void unregistered_station(BBX_CONFIG_INFO& cfg) {
  put_text(cfg, kStaSsid, kStaField, "-");
  put_text(cfg, kStaPassword, kStaField, "-");
  put_text(cfg, kStaSecurity, kStaField, "WPA/WPA2 PSK");
  put_text(cfg, kChannel, kChannelSize, "-");
}

// "VexaCam_<model>_<suffix>" of the committed model name and the address suffix.
std::string vexacam_id() {
  char mac[18] = "00:00:00:00:00:00", suffix[7] = {};
  GetMacID(mac, suffix);
  char model[12];
  std::snprintf(model, sizeof model, "%.11s", bbx_cfg_info.mModelName);
  return std::string("VexaCam_") + model + "_" + suffix;
}

// --- commands ---------------------------------------------------------------------------------

void cmd_connectap(const KvsParams* p) {
  char channel[kChannelSize] = {};
  WebRtcMac2ChannelName(channel, 64);
  std::unique_lock lock(kvsSettingMutex);
  auto& cfg = bbx_cfg_info_last;
  std::memset(field(cfg, kChannel), 0, kChannelSize);
  std::memcpy(field(cfg, kChannel), channel, kChannelSize);
  if (!has_objects(p)) {
    lock.unlock();
    reply("connectap", "fail", "Unable to check params item", p);
    return;
  }
  const char* ssid = param_text(p, "ssid");
  const char* pass = param_text(p, "password");
  // Stored as given, never through a shell; what does not fit its field is refused whole, and
  // so is a password the station could not use (the saved network would be lost for it). An
  // empty password is an open network.
  if ((ssid && (std::strlen(ssid) >= kStaField || !WifiSsidValid(ssid))) ||
      (pass && (std::strlen(pass) >= kStaField || (pass[0] != 0 && !WifiPassphraseValid(pass))))) {
    lock.unlock();
    reply("connectap", "fail", "invalid params", p);
    return;
  }
  ble.connectPending = 1;
  std::snprintf(strBackupName, sizeof strBackupName, "%s", read_text(cfg, kStaSsid, kStaField).c_str());
  std::snprintf(strBackupPassword, sizeof strBackupPassword, "%s",
                read_text(cfg, kStaPassword, kStaField).c_str());
  std::snprintf(strBackupSecurity, sizeof strBackupSecurity, "%s",
                read_text(cfg, kStaSecurity, kStaField).c_str());
  std::snprintf(strBackupChannelName, sizeof strBackupChannelName, "%s",
                read_text(cfg, kChannel, kChannelSize).c_str());
  std::memset(field(cfg, kRegion), 0, kRegionSize);
  if (ssid) put_text(cfg, kStaSsid, kStaField, ssid);
  if (pass) put_text(cfg, kStaPassword, kStaField, pass);
  if (const char* sec = param_text(p, "security")) put_text(cfg, kStaSecurity, kStaField, sec);
  if (const char* reg = param_text(p, "region")) put_text(cfg, kRegion, kRegionSize, reg);
  if (field(cfg, kRegion)[0] == 0) put_text(cfg, kRegion, kRegionSize, kDefaultRegion);
  CommitSetting();
  lock.unlock();
  SetStationRestartRequest(1);
}

void cmd_setnetwork(const KvsParams* p) {
  const char* pass = param_text(p, "password");
  const char* id = param_text(p, "id");
  // The pass phrase must fit the access-point field whole and be one the access point can
  // take, or the phone could not join with the phrase it was given.
  if (!has_objects(p) || (pass && !BbxApPassPhraseValid(pass)) ||
      (id && std::strlen(id) > BLE_PARAM_MAX)) {
    reply("setnetwork", "fail", "Unable to check params item", p);
    return;
  }
  {
    std::lock_guard lock(kvsSettingMutex);
    put_text(bbx_cfg_info_last, kApPassword, kApPasswordSize, pass ? pass : "");
    CommitSetting();
  }
  prompt(kPromptSetting);
  prompt(kPromptSaved);
  reply("setnetwork", "success", "", p);
  BBX_MSG msg{};
  msg.usrData.msg_id = MSG_ID_POWER_OFF_MODE;
  msg.usrData.app.source = 1;
  KvsSendMsgToDeviceCtrl(&msg);
}

void cmd_getnetwork(const KvsParams*) {
  SetApStartRequest(1);
  SetStationHold(1);
  int seen = 0, polls = 0;
  while (seen < kWlan0Seen && polls < kWlan0Bound) {
    if (bleLink.ifaceUp("wlan0")) ++seen;
    ++polls;
    bleLink.sleepMs(100);
  }
  if (seen < kWlan0Seen) {
    send_reply(reply_with("getnetwork", "fail", "access point is not up", nullptr));
    return;
  }
  cJSON* obj = cJSON_CreateObject();
  cJSON_AddStringToObject(obj, "id", vexacam_id().c_str());
  cJSON_AddStringToObject(obj, "password", read_text(bbx_cfg_info, kApPassword, kApPasswordSize).c_str());
  send_reply(reply_with("getnetwork", "success", "", obj));
}

void cmd_sendregisterresult(const KvsParams* p) {
  const char* result = param_text(p, "result");
  if (!has_objects(p) || (result && std::strlen(result) > BLE_PARAM_MAX)) {
    reply("sendregisterresult", "fail", "Unable to check params item", p);
    return;
  }
  const std::string r = result ? result : "";
  const bool failed = r.size() <= 4 && std::string_view("fail").substr(0, r.size()) == r;
  if (failed) {
    std::lock_guard lock(kvsSettingMutex);
    auto& cfg = bbx_cfg_info_last;
    if (backups_set()) {
      restore_backups(cfg);
      std::snprintf(strBackupName, sizeof strBackupName, "-");
      std::snprintf(strBackupPassword, sizeof strBackupPassword, "-");
      std::snprintf(strBackupSecurity, sizeof strBackupSecurity, "WPA/WPA2 PSK");
      std::snprintf(strBackupChannelName, sizeof strBackupChannelName, "-");
    } else {
      unregistered_station(cfg);
    }
    CommitSetting();
    SetStationRestartRequest(1);
  }
  reply("sendregisterresult", "success", "", p);
  if (failed) {
    SetCloudRegisterState(0);
  } else {
    KvsPushDataInit(1);
    KvsPushDataSend();
    SetCloudRegisterState(1);
  }
}

void cmd_checkkey(const KvsParams* p) {
  if (!has_objects(p)) {
    reply("checkkey", "fail", "Unable to check params item", p);
    return;
  }
  const char* key = param_text(p, "key");
  if (key == nullptr || key[0] == 0) {
    // The camera shows the key to the app itself once the REC key is released.
    gBTKeyGenEnable = 1;
    return;
  }
  const uint64_t now = bleLink.nowMs();
  std::unique_lock lock(ble.keyMutex);
  // After a few wrong keys the check shuts for a while: 65536 keys cannot be tried in turn.
  if (BleKeyLockedFor(ble.keyGuard, now) > 0) {
    lock.unlock();
    reply("checkkey", "fail", "too many wrong keys, try again later", p);
    return;
  }
  char want[8];
  std::snprintf(want, sizeof want, "%04X", unsigned(gBLEAuthKey.load()) & 0xFFFF);
  if (gBLEAuthKey.load() >= 0 && std::strlen(key) <= BLE_PARAM_MAX && std::strcmp(key, want) == 0) {
    BleKeyGood(ble.keyGuard);
    lock.unlock();
    ble.keyAccepted = true;
    reply("checkkey", "success", "", p);
    return;
  }
  BleKeyWrong(ble.keyGuard, now);
  lock.unlock();
  reply("checkkey", "fail", "key value is incorrect", p);
  WebDevCtrl_RequestApOff(nullptr);
}

void cmd_getconfigration(const KvsParams*) {
  cJSON* obj = cJSON_CreateObject();
  KvsReadAllBle(obj);
  send_reply(reply_with("getconfigration", "success", "", obj));
}

void cmd_setconfigration(const KvsParams* p) {
  int r;
  {
    std::lock_guard lock(kvsSettingMutex);
    r = set_WebValue_from_kvs(p);
    if (r == 0) CommitSetting();
  }
  if (r != 0) {
    BBX_PRINTF("<%s> set_WebValue_from_ble Fail!\n", "proc_BleCmdSetConfigration");
    reply("setconfigration", "fail", "Unable to check params item", p);
    return;
  }
  prompt(kPromptSetting);
  prompt(kPromptSaved);
  reply("setconfigration", "success", "", p);
}

void cmd_scanwifi(const KvsParams*) {
  SetStationHold(1);
  bleLink.sleepMs(100);
  if (!agent_connected()) {
    bleLink.shell("killall udhcpc");
    bleLink.shell("killall wpa_supplicant");
    bleLink.sleepMs(100);
  }
  BleSendScanResult(0);
}

constexpr const char* kCommandNames[BLE_CMD_COUNT] = {
    "connectap", "setnetwork", "getnetwork", "sendregisterresult",
    "checkkey",  "getconfigration", "setconfigration", "scanwifi"};

void run_command(int cmd, const KvsParams* p) {
  switch (cmd) {
    case BLE_CMD_CONNECTAP: return cmd_connectap(p);
    case BLE_CMD_SETNETWORK: return cmd_setnetwork(p);
    case BLE_CMD_GETNETWORK: return cmd_getnetwork(p);
    case BLE_CMD_SENDREGISTERRESULT: return cmd_sendregisterresult(p);
    case BLE_CMD_CHECKKEY: return cmd_checkkey(p);
    case BLE_CMD_GETCONFIGRATION: return cmd_getconfigration(p);
    case BLE_CMD_SETCONFIGRATION: return cmd_setconfigration(p);
    case BLE_CMD_SCANWIFI: return cmd_scanwifi(p);
    default: return;
  }
}

void empty_request() {
  ble.fill = 0;
  std::memset(ble.request, 0, sizeof ble.request);
}

// --- callbacks ---------------------------------------------------------------------------------

void BleOnServiceAdded(int handle) {
  ble.serviceHandle = static_cast<uint16_t>(handle);
  std::printf("service handle is %d\n", handle);
}
void BleOnCharAdded(const char* uuid, int handle) {
  std::printf("char uuid: %s,chr handle is %d\n", uuid, handle);
}
void BleOnDescAdded(int handle) { std::printf("service handle is %d\n", handle); }

void BleOnConnectionEvent(int event) {
  {
    // Replies made for the previous central never reach the next one.
    std::lock_guard lock(ble.outMutex);
    ble.link.fetch_add(1);
    ble.outbox.clear();
  }
  if (event == 0) {
    std::printf("gatt server connected.\n");
    devicestatus.mBleConnected = 1;
    ble.keyAccepted = false;
    empty_request();
  } else if (event == 1) {
    std::printf("gatt server disconnected.\n");
    bleLink.shell("hciconfig hci0 leadv");
    devicestatus.mBleConnected = 0;
    ble.keyAccepted = false;
    gBTKeyGenEnable = 0;
  } else {
    std::printf("gatt server event unkown.\n");
  }
}

void read_answer(const GattReadRequest* r, std::atomic<uint8_t>& counter) {
  const uint8_t v = counter.fetch_add(1);
  BtGattResponseRec rec{r->trans_id, 11, r->handle, &v, 1, 0};
  bt_gatt_server_send_response(&rec);
}
void BleOnCharRead(const GattReadRequest* r) { read_answer(r, ble.charReads); }
void BleOnDescRead(const GattReadRequest* r) { read_answer(r, ble.descReads); }

void BleOnCharWrite(const GattWriteRequest* w) {
  // The bytes are requests that carry passwords and keys: only their size is logged.
  std::printf("write of %d bytes to handle %d\n", w->length, w->handle);
  handleBleCommand(w->data, w->length);
}
void nothing() {}
void nothing_write(const GattWriteRequest*) {}
void nothing_conf(void*) {}

// --- manager ----------------------------------------------------------------------------------

int default_hwaddr(int wlan1, uint8_t out[6]) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  ifreq r{};
  std::snprintf(r.ifr_name, sizeof r.ifr_name, "%s", wlan1 ? "wlan1" : "eth0");
  const int ok = ioctl(fd, SIOCGIFHWADDR, &r);
  close(fd);
  if (ok != 0) return -1;
  std::memcpy(out, r.ifr_hwaddr.sa_data, 6);
  return 0;
}

void* manager_thread(void*) {
  BleManager_Begin();
  BleManagerLocals l;
  while (BleManager_Step(l)) bleLink.sleepMs(100);
  return nullptr;
}

void* scan_thread(void* arg) { return WifiScanThread(arg); }

// The decimal level at text ("-41 dBm"): false when it holds no number; a number past the
// range of int is taken as the nearest end of it, sign kept.
bool take_level(const char* text, int* out) {
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text) return false;
  *out = static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
  return true;
}

// Copies the text after "ESSID:\"" into a slot: up to the closing quote, the line's end or
// the slot's last byte, whichever comes first.
void take_essid(const char* at, char* slot) {
  const char* s = at + 6;
  if (*s == '"') ++s;
  size_t n = 0;
  while (s[n] && s[n] != '"' && s[n] != '\n' && s[n] != '\r' && n < BLE_AP_NAME_SIZE - 1) ++n;
  std::memcpy(slot, s, n);
  slot[n] = 0;
}

}  // namespace

BtGattCallbacks bt_gatt_callback = {
    BleOnServiceAdded, BleOnCharAdded, BleOnDescAdded, BleOnConnectionEvent, nullptr,
    BleOnCharRead,     BleOnCharWrite, nothing,        BleOnDescRead,        nothing_write,
    nothing_conf};

BleLink bleLinkDefaults() {
  return {default_shell, default_sleep, default_exists, default_hwaddr, default_iface_up,
          default_notify, default_now_ms};
}
BleLink bleLink = bleLinkDefaults();

int GetHwAddr(int wlan1, uint8_t out[6]) { return bleLink.hwAddr(wlan1, out); }

int BleKeyGen(const char* src, int length) {
  if (src == nullptr || length <= 0) {
    BBX_PRINTF("<%s> fail src is NULL or length is zero\n", __func__);
    return -1;
  }
  uint8_t secret[BLE_SECRET_SIZE];
  if (BleSecretLoad(BLE_SECRET_PATH, BLE_SECRET_OFFSET, secret) < 0) return -1;
  const int key = BleKeyDerive(secret, src, length);
  std::memset(secret, 0, sizeof secret);
  return key;
}

void BleManager_Begin() {
  ble.running = 1;
  uint8_t mac[6] = {};
  if (GetHwAddr(1, mac) == 0) {
    std::snprintf(ble.macText, sizeof ble.macText, "%2.2x:%2.2x:%2.2x:%2.2x:%2.2x:%2.2x", mac[0],
                  mac[1], mac[2], mac[3], mac[4], mac[5]);
    for (char* c = ble.macText; *c; ++c) *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    gBLEAuthKey = BleKeyGen(ble.macText, static_cast<int>(std::strlen(ble.macText)));
  } else {
    std::snprintf(ble.macText, sizeof ble.macText, "00:00:00:00:00:00");
    gBLEAuthKey = BleKeyGen(nullptr, 0);
  }
  // Never the key itself: anyone reading the log could provision the camera.
  BBX_PRINTF("<%s> BLE KEY ready\n", "BleKeyGen");
  const char* m = ble.macText;
  char suffix[7] = {m[9], m[10], m[12], m[13], m[15], m[16], 0};
  std::snprintf(ble.deviceName, sizeof ble.deviceName, "%s_%s_%s", "VexaCam", BBX_CFG_MODEL_NAME,
                suffix);
}

const char* BleDeviceName() { return ble.deviceName; }

int BleManager_Step(BleManagerLocals& l) {
  if (ble.stopRequest) {
    ble.stopRequest = 0;
    BleDevState = BLE_DEV_STOP;
  }
  const int agent = agent_connected() ? 1 : 0;
  switch (BleDevState.load()) {
    case BLE_DEV_SETUP: {
      bt_gatt_server_init(&bt_gatt_callback);
      BtGattServiceRec svc{"1112", true, 8};
      bt_gatt_server_add_service(&svc);
      const int h = ble.serviceHandle;
      BtGattCharRec write{"2223", 0x0A, 3, h};
      bt_gatt_server_add_char(&write);
      BtGattCharRec notify{"3334", 0x3A, 3, h};
      bt_gatt_server_add_char(&notify);
      BtGattDescRec desc{"00006666-0000-1000-8000-00805F9B34FB", 0, 3, h};
      bt_gatt_server_add_desc(&desc);
      bt_gatt_server_start_service(h);
      setAdvData(0x06, ble.deviceName, 0, 0);
      bleLink.sleepMs(500);
      setAdvData(0x06, ble.deviceName, 0, 1);
      bleLink.sleepMs(100);
      enableAdv(1);
      BleDevState = BLE_DEV_RUN;
      break;
    }
    case BLE_DEV_RUN:
      if (agent && !l.prevAgent && ble.connectPending) {
        ble.connectPending = 0;
        BleSendConnectApResult(1);
      } else if (ble.connectFailed) {
        ble.connectFailed = 0;
        if (ble.connectPending) {
          ble.connectPending = 0;
          BleSendConnectApResult(0);
          if (backups_set()) {
            {
              std::lock_guard lock(kvsSettingMutex);
              restore_backups(bbx_cfg_info_last);
              CommitSetting();
            }
            // The station thread may have ended on the refused network: join the old one again.
            SetStationRestartRequest(1);
          }
        }
        prompt(kPromptConnectFail);
      } else if (ble.scanRequest) {
        ble.scanRequest = 0;
        BleDevState = BLE_DEV_SCAN_START;
      }
      if (g_bResetRegisterDevice == 1) {
        if (agent) {
          if (!l.resetSent) Send_Request_To_CaptureService(nullptr, 684);
          l.resetSent = true;
        } else {
          ResetCloudRegisterInfo();
        }
      }
      break;
    case BLE_DEV_SCAN_START: {
      ble.scanDone = 0;
      pthread_t t;
      pthread_attr_t a;
      pthread_attr_init(&a);
      pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
      if (pthread_create(&t, &a, scan_thread, nullptr) != 0) {
        BBX_ERR("scan thread create failed\n");
        ble.scanDone = 1;
      }
      pthread_attr_destroy(&a);
      BleDevState = BLE_DEV_SCAN_WAIT;
      break;
    }
    case BLE_DEV_SCAN_WAIT:
      if (ble.scanDone) {
        ble.scanDone = 0;
        BleDevState = BLE_DEV_SCAN_RESULT;
      }
      break;
    case BLE_DEV_SCAN_RESULT:
      BleSendScanResult(1);
      BleDevState = BLE_DEV_RUN;
      break;
    case BLE_DEV_STOP:
    default: {
      const int h = ble.serviceHandle;
      bt_gatt_server_stop_service(h);
      bt_gatt_server_delete_service(h);
      enableAdv(0);
      bt_gatt_server_deinit();
      bleLink.shell("hciconfig hci0 down");
      ble.connectPending = 0;
      BleDevState = BLE_DEV_SETUP;
      ble.running = 0;
      l.left = true;
      return 0;
    }
  }
  l.prevAgent = agent;
  return 1;
}

int StartBleManagerThread() {
  if (ble.running) return 0;  // one manager at a time
  pthread_t t;
  pthread_attr_t a;
  pthread_attr_init(&a);
  pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
  ble.running = 1;
  const int r = pthread_create(&t, &a, manager_thread, nullptr);
  pthread_attr_destroy(&a);
  if (r != 0) {
    ble.running = 0;
    BBX_ERR("BleDevThread create failed\n");
    return 0;
  }
  pthread_setname_np(t, "BleDevThread");
  return 1;
}

int StartBle() {
  bleLink.shell("/usr/bin/bt_init.sh");
  for (int i = 0; i < 10; ++i) {
    if (bleLink.exists("/tmp/bt_mac")) return StartBleManagerThread();
    bleLink.sleepMs(500);
  }
  return 0;
}

int RequestBleStop(int value) {
  ble.stopRequest = static_cast<uint8_t>(value);
  return value;
}
int GetBleThreadRunning() { return ble.running; }
void SetBleDevState(uint8_t s) { BleDevState = s; }
int GetBleConnectPending() { return ble.connectPending; }
void SetBleConnectFail(uint8_t v) { ble.connectFailed = v; }
uint8_t GetBleConnectFail() { return ble.connectFailed; }
void SetBTKeyGenEnable(int v) { gBTKeyGenEnable = v; }

int BleSendAuthKey(int key) {
  cJSON* obj = cJSON_CreateObject();
  char text[8];
  std::snprintf(text, sizeof text, "%04X", unsigned(key) & 0xFFFF);
  cJSON_AddStringToObject(obj, "key", text);
  // The user confirmed on the camera itself: this connection may go on.
  ble.keyAccepted = true;
  {
    std::lock_guard lock(ble.keyMutex);
    BleKeyGood(ble.keyGuard);
  }
  send_reply(reply_with("checkkey", "success", "", obj));
  gBTKeyGenEnable = 0;
  return 0;
}

namespace {

constexpr int kPieceTries = 50;  // with the layer's 2-s wait, longer than "getnetwork" holds the loop

// Sends one reply piece by piece. A piece the main loop did not take in time (it runs a long
// command) is sent again, never skipped: a reply with a hole would leave the app out of step.
// Stops when the connection changes or the link stays dead.
void send_pieces(unsigned link, const std::string& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(r.data());
  const int length = static_cast<int>(r.size());
  for (int off = 0; off < length; off += BLE_NOTIFY_PIECE) {
    if (off) bleLink.sleepMs(20);
    const int n = length - off < BLE_NOTIFY_PIECE ? length - off : BLE_NOTIFY_PIECE;
    for (int tries = 1; bleLink.notify(BLE_NOTIFY_HANDLE, p + off, n) <= 0; ++tries) {
      if (ble.link != link || devicestatus.mBleConnected == 0 || tries >= kPieceTries) {
        BBX_ERR("reply of %d bytes stopped at byte %d\n", length, off);
        return;
      }
      bleLink.sleepMs(100);
    }
    if (ble.link != link) return;
  }
}

}  // namespace

int BleSendNotify(const char* text, int length) {
  if (devicestatus.mBleConnected == 0 || text == nullptr || length <= 0) return 0;
  {
    std::lock_guard lock(ble.outMutex);
    ble.outbox.emplace_back(ble.link.load(), std::string(text, static_cast<size_t>(length)));
    if (ble.sending) return 0;
    ble.sending = true;
  }
  for (;;) {
    std::pair<unsigned, std::string> r;
    {
      std::lock_guard lock(ble.outMutex);
      if (ble.outbox.empty()) {
        ble.sending = false;
        return 0;
      }
      r = std::move(ble.outbox.front());
      ble.outbox.pop_front();
    }
    if (r.first == ble.link) send_pieces(r.first, r.second);
  }
}

int BleSendConnectApResult(int success) {
  cJSON* obj = cJSON_CreateObject();
  const auto& cfg = bbx_cfg_info;
  cJSON_AddStringToObject(obj, "ssid", read_text(cfg, kStaSsid, kStaField).c_str());
  cJSON_AddStringToObject(obj, "password", read_text(cfg, kStaPassword, kStaField).c_str());
  cJSON_AddStringToObject(obj, "security", read_text(cfg, kStaSecurity, kStaField).c_str());
  cJSON_AddStringToObject(obj, "channelname", read_text(cfg, kChannel, kChannelSize).c_str());
  const std::string id = vexacam_id();
  char* b64 = nullptr;
  base64_encode(reinterpret_cast<const unsigned char*>(id.data()), static_cast<int>(id.size()), &b64);
  if (b64 == nullptr) {
    cJSON_Delete(obj);
    return -1;
  }
  cJSON_AddStringToObject(obj, "deviceid", b64);
  std::free(b64);
  send_reply(reply_with("connectap", success ? "success" : "fail", "", obj));
  return 0;
}

int BleSendScanResult(int done) {
  if (!done) ble.scanRequest = 1;
  cJSON* obj = cJSON_CreateObject();
  cJSON_AddStringToObject(obj, "status", done ? "scanend" : "scanstart");
  cJSON* list = cJSON_AddArrayToObject(obj, "aplist");
  if (done) {
    const int n = gWiFiAPCount;
    for (int i = 0; i < n && i < BLE_AP_SLOTS; ++i) {
      cJSON* e = cJSON_CreateObject();
      cJSON_AddStringToObject(e, "ssid", gWifiAPList[i]);
      // A level that was no number is no level: an empty text, never a made-up 0 dBm.
      cJSON_AddStringToObject(e, "rssi",
                              ble.sigKnown[i] ? std::to_string(gWifiAPListSig[i]).c_str() : "");
      cJSON_AddItemToArray(list, e);
    }
  }
  send_reply(reply_with("scanwifi", "success", "", obj));
  return 0;
}

int parseBleCommand(const char* text) {
  cJSON* root = cJSON_Parse(text);
  if (root == nullptr) return -3;
  const cJSON* c = cJSON_GetObjectItem(root, "command");
  int r = -2;
  if (cJSON_IsString(c)) {
    r = -1;
    for (int i = 0; i < BLE_CMD_COUNT; ++i)
      if (std::strcmp(c->valuestring, kCommandNames[i]) == 0) r = i;
  }
  cJSON_Delete(root);
  return r;
}

int handleBleCommand(const uint8_t* data, int length) {
  if (data == nullptr || length <= 0) return -1;
  // A NUL can never be part of a request and would hide what follows it from the parser,
  // leaving the buffer stuck until it overflows: it ends whatever came before it.
  if (const void* nul = memrchr(data, 0, static_cast<size_t>(length))) {
    empty_request();
    const int cut = static_cast<int>(static_cast<const uint8_t*>(nul) - data) + 1;
    data += cut;
    length -= cut;
    if (length == 0) return -1;
  }
  if (ble.fill == 0 && data[0] != '{') return -1;
  if (length >= BLE_REQUEST_SIZE - ble.fill) {
    empty_request();
    return -1;
  }
  std::memcpy(ble.request + ble.fill, data, static_cast<size_t>(length));
  ble.fill += length;
  ble.request[ble.fill] = 0;
  const int cmd = parseBleCommand(ble.request);
  if (cmd == -3) return -1;
  if (cmd < 0) {
    KvsParams* p = parseParams(ble.request);
    if (cmd == -2) {
      reply("error", "fail", "Unable to check command item", p);
    } else {
      cJSON* root = cJSON_Parse(ble.request);
      const cJSON* c = cJSON_GetObjectItem(root, "command");
      reply(c && c->valuestring ? c->valuestring : "", "fail", "command does not match", p);
      cJSON_Delete(root);
    }
    freeParams(p);
    empty_request();
    return -1;
  }
  KvsParams* p = parseParams(ble.request);
  printParmas(p);
  empty_request();
  if (cmd != BLE_CMD_CHECKKEY && !ble.keyAccepted) {
    // Nothing but the key check until the app proved it is next to the camera.
    reply(kCommandNames[cmd], "fail", "access key not checked", nullptr);
  } else {
    run_command(cmd, p);
  }
  freeParams(p);
  return 0;
}

void* WifiScanThread(void*) {
  if (!agent_connected()) {
    bleLink.shell("killall iw");
    bleLink.sleepMs(1000);
    bleLink.shell("ifconfig wlan1 up");
    bleLink.sleepMs(500);
    ResetStationSetup();
  }
  unlink("/tmp/ssid.txt");
  bleLink.shell("iwlist wlan1 scan > /tmp/ssid.txt");
  bleLink.sleepMs(100);
  std::memset(gWifiAPList, 0, sizeof gWifiAPList);
  std::memset(gWifiAPListSig, 0, sizeof gWifiAPListSig);
  for (auto& k : ble.sigKnown) k = false;
  gWiFiAPCount = 0;
  int stored = 0;
  if (FILE* f = std::fopen("/tmp/ssid.txt", "r")) {
    char* line = nullptr;
    size_t cap = 0;
    while (stored < BLE_AP_SLOTS && getline(&line, &cap, f) > 0) {
      if (const char* e = std::strstr(line, "ESSID:")) {
        take_essid(e, gWifiAPList[stored++]);
      } else if (const char* s = std::strstr(line, "Signal level=")) {
        // The level belongs to the entry being filled: the next name closes it.
        const int slot = stored < BLE_AP_SLOTS ? stored : BLE_AP_SLOTS - 1;
        ble.sigKnown[slot] = take_level(s + 13, &gWifiAPListSig[slot]);
      }
    }
    std::free(line);
    std::fclose(f);
  }
  // Every stored network is reported: leaving out the last one would hide a network the
  // user may be looking for.
  gWiFiAPCount = stored;
  ble.scanDone = 1;
  return nullptr;
}

int WebRtcMac2ChannelName(char* out, int length) {
  if (out == nullptr) return -1;
  std::memset(out, 0, static_cast<size_t>(length));
  uint8_t mac[6] = {};
  GetHwAddr(1, mac);
  Sha256Context c;
  sha256_init(&c);
  sha256_update(&c, mac, sizeof mac);
  uint8_t d[32];
  sha256_final(&c, d);
  for (int i = 0; i < length / 2 && i < 32; ++i) std::snprintf(out + 2 * i, 3, "%02X", d[i]);
  return 0;
}

void ResetCloudRegisterInfo() {
  BBX_PRINTF("***** Reset Cloud Regiter Info *****\n");
  {
    std::lock_guard lock(kvsSettingMutex);
    unregistered_station(bbx_cfg_info_last);
    CommitSetting();
  }
  SetStationRestartRequest(1);
  g_bResetRegisterDevice = 0;
}

void BleDevCtrl_ResetForTest() {
  ble.serviceHandle = 0;
  ble.descReads = ble.charReads = 0;
  ble.scanDone = ble.scanRequest = ble.connectPending = ble.connectFailed = 0;
  ble.running = ble.stopRequest = 0;
  ble.keyAccepted = false;
  ble.keyGuard = {};
  {
    std::lock_guard lock(ble.outMutex);
    ble.outbox.clear();
  }
  empty_request();
  BleDevState = BLE_DEV_SETUP;
  gBTKeyGenEnable = 0;
  gWiFiAPCount = 0;
  std::memset(gWifiAPList, 0, sizeof gWifiAPList);
  for (char* b : {strBackupName, strBackupPassword, strBackupSecurity, strBackupChannelName}) std::strcpy(b, "-");
}

void BleKeyGateOpenForTest() { ble.keyAccepted = true; }
