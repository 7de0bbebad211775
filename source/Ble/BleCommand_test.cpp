// The provisioning commands as the GATT writes bring them: request assembly, the key gate,
// the settings and network commands, the scan over the box's iwlist, and the manager's
// connection results with the station backups. Notifications are caught at the link.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Ble/BleDevCtrl.h"
#include "Ble/BleKey.h"
#include "KvsDevCtrl/KvsDataProtocol.h"
#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"
#include "Status/status.h"
#include "Wifi/WebDevCtrl.h"
#include "boxlib.h"
#include "cloud/Cloud/cloud_identity.h"
#include "cloud/Cloud/uploadmanager.h"

namespace {

std::vector<std::string> pieces;
std::vector<int> pieceHandles;

int record_notify(int handle, const uint8_t* data, int len) {
  pieces.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  pieceHandles.push_back(handle);
  return 1;
}

// Every JSON reply the pieces carry, in order.
std::vector<std::string> replies() {
  std::string all;
  for (const auto& p : pieces) all += p;
  std::vector<std::string> out;
  const char* at = all.c_str();
  while (*at) {
    const char* end = nullptr;
    cJSON* j = cJSON_ParseWithOpts(at, &end, false);
    if (j == nullptr) break;
    out.emplace_back(at, static_cast<size_t>(end - at));
    cJSON_Delete(j);
    at = end;
  }
  pieces.clear();
  pieceHandles.clear();
  return out;
}

int send(const std::string& text) {
  return handleBleCommand(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
}

// As the app writes: 20-byte pieces.
void send_split(const std::string& text) {
  for (size_t i = 0; i < text.size(); i += 20) send(text.substr(i, 20));
}

std::string field(const BBX_CONFIG_INFO& cfg, size_t off, size_t size) {
  const char* p = reinterpret_cast<const char*>(&cfg) + off;
  return std::string(p, strnlen(p, size));
}

std::string key_text() {
  char k[8];
  std::snprintf(k, sizeof k, "%04X", unsigned(gBLEAuthKey.load()));
  return k;
}

class BleCommands : public testing::Test {
 protected:
  void SetUp() override {
    BleLink l = bleLinkDefaults();
    l.sleepMs = [](int) {};
    l.hwAddr = [](int, uint8_t out[6]) {
      const uint8_t mac[6] = {0x00, 0xE0, 0x4C, 0xA1, 0xB2, 0xC3};
      std::memcpy(out, mac, 6);
      return 0;
    };
    l.ifaceUp = [](const char*) { return true; };
    l.notify = record_notify;
    bleLink = l;
    BleManager_Begin();
    BleDevCtrl_ResetForTest();
    SetDefaultSetting(&bbx_cfg_info_last);
    CommitSetting();
    devicestatus.mBleConnected = 1;
    devicestatus.mCloudConnected = 0;
    devicestatus.mWiFiStatus = WIFI_STATUS_BLE_STARTED;
    pieces.clear();
    pieceHandles.clear();
    box_calls_clear();
  }
  void checked() {
    send(R"({"command":"checkkey","params":[{"key":")" + key_text() + R"("}]})");
    ASSERT_EQ(replies().size(), 1u);
  }
};

TEST_F(BleCommands, AWrongKeyIsAnsweredAndClosesTheAccessPoint) {
  EXPECT_EQ(key_text().size(), 4u);
  ASSERT_NE(key_text(), "0000");
  send_split(R"({"command":"checkkey","params":[{"key":"0000"}]})");
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieceHandles[i], BLE_NOTIFY_HANDLE);
    EXPECT_LE(pieces[i].size(), 18u);
  }
  const auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], R"({"respond":"checkkey","return":"fail","error":"key value is incorrect",)"
                  R"("params":[{"key":"0000"}]})");
  EXPECT_EQ(devicestatus.mWiFiStatus, WIFI_STATUS_AP_OFF_REQUEST);
  // The key's first character alone is no key either.
  devicestatus.mWiFiStatus = WIFI_STATUS_BLE_STARTED;
  send(R"({"command":"checkkey","params":[{"key":")" + key_text().substr(0, 1) + R"("}]})");
  EXPECT_NE(replies().at(0).find("key value is incorrect"), std::string::npos);
}

TEST_F(BleCommands, NothingButTheKeyCheckIsServedBeforeTheKey) {
  const uint8_t before = bbx_cfg_info.Environment_cfg.m_Volume;
  const char* requests[] = {
      R"({"command":"setconfigration","params":[{"speakervolume":"9"}]})",
      R"({"command":"getconfigration"})",
      R"({"command":"connectap","params":[{"ssid":"x","password":"12345678"}]})",
      R"({"command":"setnetwork","params":[{"id":"a","password":"p"}]})",
      R"({"command":"getnetwork"})",
      R"({"command":"sendregisterresult","params":[{"result":"fail"}]})",
      R"({"command":"scanwifi"})",
  };
  for (const char* req : requests) {
    send(req);
    const auto r = replies();
    ASSERT_EQ(r.size(), 1u) << req;
    EXPECT_NE(r[0].find(R"("return":"fail","error":"access key not checked")"), std::string::npos)
        << r[0];
  }
  EXPECT_EQ(bbx_cfg_info.Environment_cfg.m_Volume, before);
  EXPECT_EQ(GetBleConnectPending(), 0);
  // The key opens the gate for this connection only.
  checked();
  send(R"({"command":"setconfigration","params":[{"speakervolume":"4"}]})");
  EXPECT_EQ(bbx_cfg_info.Environment_cfg.m_Volume, 4);
  replies();
  bt_gatt_callback.connection_cb(1);
  bt_gatt_callback.connection_cb(0);
  send(R"({"command":"getconfigration"})");
  EXPECT_NE(replies().at(0).find("access key not checked"), std::string::npos);
}

TEST_F(BleCommands, AnEmptyKeyWaitsForTheRecKeyWhichOpensTheGate) {
  send(R"({"command":"checkkey","params":[{"key":""}]})");
  EXPECT_TRUE(replies().empty());
  EXPECT_EQ(gBTKeyGenEnable, 1);
  BleSendAuthKey(gBLEAuthKey);
  const auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], R"({"respond":"checkkey","return":"success","error":"","params":[{"key":")" +
                      key_text() + R"("}]})");
  EXPECT_EQ(gBTKeyGenEnable, 0);
  send(R"({"command":"getconfigration"})");
  EXPECT_NE(replies().at(0).find(R"("return":"success")"), std::string::npos);
}

TEST_F(BleCommands, SettingsAreReadInTableOrderAndWrittenAsStored) {
  checked();
  send_split(R"({"command":"setconfigration","params":[{"sense_parking_impact":"2"}]})");
  EXPECT_EQ(replies().at(0),
            R"({"respond":"setconfigration","return":"success","error":"",)"
            R"("params":[{"sense_parking_impact":"2"}]})");
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&bbx_cfg_info)[79], 3);
  send(R"({"command":"getconfigration"})");
  const auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  cJSON* j = cJSON_Parse(r[0].c_str());
  const cJSON* obj = cJSON_GetArrayItem(cJSON_GetObjectItem(j, "params"), 0);
  const char* keys[] = {
      "speakervolume", "audiorec", "videobitrate_f", "videobitrate_r", "adas_ldws", "adas_fvma",
      "speedcam", "time_alarm", "daw_alert", "adas_spk", "speed_unit", "mem_assign",
      "fps_driving", "fps_parking", "sense_driving_impact", "sense_parking_impact",
      "sense_parking_motion_f", "sense_parking_motion_r", "low_battery", "cut_off",
      "security_led", "time_zone", "summer_time", "hdr_f", "hdr_r", "winter_setting",
      "wifi_speed", "overwrite_video", "osd_speed", "car_type", "drive_safety", "status_led",
      "mobilecam", "direction_r", "voice_connect_wifi", "voice_angle", "voice_record_status",
      "voice_event_p", "motor_type", "osd_format", "night_bright_r", "osd_custom"};
  ASSERT_EQ(cJSON_GetArraySize(obj), 42);
  int i = 0;
  for (const cJSON* it = obj->child; it; it = it->next, ++i) {
    EXPECT_STREQ(it->string, keys[i]);
    EXPECT_TRUE(cJSON_IsString(it));
  }
  EXPECT_STREQ(cJSON_GetObjectItem(obj, "sense_parking_impact")->valuestring, "3");
  cJSON_Delete(j);
}

TEST_F(BleCommands, RequestsAreAssembledOrDropped) {
  checked();
  struct Case {
    const char* what;
    std::vector<std::string> writes;
    int replies;
    const char* reply;  // a part of the one reply
  } cases[] = {
      {"split in pieces", {R"({"command":"getconf)", R"(igration"})"}, 1, R"("success")"},
      {"no opening brace", {R"(x{"command":"getconfigration"})"}, 0, ""},
      {"too long", {"{\"command\":\"getconfigration\",\"x\":\"" + std::string(250, 'a') + "\"}"}, 0,
       ""},
      {"no command", {R"({"params":[{"a":"b"}]})"}, 1,
       R"({"respond":"error","return":"fail","error":"Unable to check command item","params":[{"a":"b"}]})"},
      {"unknown command", {R"({"command":"reboot"})"}, 1,
       R"({"respond":"reboot","return":"fail","error":"command does not match","params":[]})"},
      // A NUL ends what came before it; what follows it in the same write stands alone.
      {"NUL after a start", {R"({"command":"getconf)", std::string("x\0", 2)}, 0, ""},
      {"NUL alone", {std::string(1, '\0')}, 0, ""},
      {"NUL before a request", {std::string("\0{\"command\":\"getconfigration\"}", 30)}, 1,
       R"("success")"},
  };
  for (const auto& c : cases) {
    for (const auto& w : c.writes) send(w);
    const auto r = replies();
    ASSERT_EQ(static_cast<int>(r.size()), c.replies) << c.what;
    if (c.replies) {
      EXPECT_NE(r[0].find(c.reply), std::string::npos) << c.what << ": " << r[0];
    }
    // The buffer is empty again: the next request stands alone.
    send(R"({"command":"getconfigration"})");
    EXPECT_EQ(replies().size(), 1u) << c.what;
  }
}

TEST_F(BleCommands, AWriteThatWouldFillTheBufferIsRefused) {
  checked();
  const std::string valid = R"({"command":"getconfigration"})";
  for (const int fill : {0, 1, 100, 255}) {
    SCOPED_TRACE(fill);
    if (fill > 0) {
      // Not JSON yet: kept in the buffer.
      EXPECT_EQ(send("{" + std::string(static_cast<size_t>(fill - 1), 'a')), -1);
    }
    // Exactly what is left of the 256 bytes: refused, the buffer emptied, nothing written past
    // it, so the next request stands alone and is answered.
    const std::string rest(static_cast<size_t>(256 - fill), fill == 0 ? '{' : 'a');
    EXPECT_EQ(send(rest), -1);
    EXPECT_TRUE(replies().empty());
    send(valid);
    EXPECT_EQ(replies().size(), 1u);
    // One byte less is kept; then the buffer is full and the next write refused with it.
    if (fill > 0) {
      send("{" + std::string(static_cast<size_t>(fill - 1), 'a'));
      EXPECT_EQ(send(std::string(static_cast<size_t>(255 - fill), 'a')), -1);
      EXPECT_EQ(send("}"), -1);
      send(valid);
      EXPECT_EQ(replies().size(), 1u);
    }
  }
}

TEST_F(BleCommands, RepliesGoOutIn18BytePiecesOnlyWhileConnected) {
  const std::string r36(36, 'x');
  BleSendNotify(r36.c_str(), 36);
  EXPECT_EQ(pieces, (std::vector<std::string>{std::string(18, 'x'), std::string(18, 'x')}));
  pieces.clear();
  BleSendNotify("abc", 3);
  EXPECT_EQ(pieces, std::vector<std::string>{"abc"});
  pieces.clear();
  devicestatus.mBleConnected = 0;
  BleSendNotify("abc", 3);
  EXPECT_TRUE(pieces.empty());
}

std::string standin(const char* name);

// The GATT layer as a busy main loop shows it: a piece not taken in time fails (0), and a
// caller on the manager's thread waits inside the layer until the loop is free.
std::atomic<int> refuseNext{0};
std::mutex gateMutex;
std::condition_variable gateCv;
bool gateClosed = false, gateWaiting = false;
std::thread::id gateThread;

int busy_notify(int handle, const uint8_t* data, int len) {
  {
    std::unique_lock lk(gateMutex);
    if (gateClosed && std::this_thread::get_id() == gateThread) {
      gateWaiting = true;
      gateCv.notify_all();
      gateCv.wait(lk, [] { return !gateClosed; });
    }
  }
  if (refuseNext > 0) {
    --refuseNext;
    return 0;
  }
  std::lock_guard lk(gateMutex);
  return record_notify(handle, data, len);
}

TEST_F(BleCommands, RepliesReachTheAppWholeAndInOrderWhileTheMainLoopIsBusy) {
  bleLink.notify = busy_notify;
  // Pieces the loop could not take are sent again, not skipped.
  ASSERT_EQ(box_answer_script_set("iwlist", standin("iwlist_cells.sh")), 0);
  WifiScanThread(nullptr);
  box_answer_clear("iwlist");
  refuseNext = 3;
  BleSendScanResult(1);
  EXPECT_EQ(replies(), std::vector<std::string>{
                           R"({"respond":"scanwifi","return":"success","error":"","params":[)"
                           R"({"status":"scanend","aplist":[{"ssid":"home","rssi":"-41"},)"
                           R"({"ssid":"cafe net","rssi":"-67"},{"ssid":"","rssi":"-80"}]}]})"});

  // The manager's reply waits in the layer; a reply made on the main loop meanwhile goes after
  // it, not between its pieces.
  const std::string a = R"({"respond":"scanwifi","return":"success","error":"","params":[]})";
  const std::string b = R"({"respond":"getnetwork","return":"success","error":"","params":[]})";
  auto run = [&](bool disconnect) {
    gateClosed = true;
    gateWaiting = false;
    std::thread manager([&] {
      gateThread = std::this_thread::get_id();
      BleSendNotify(a.c_str(), static_cast<int>(a.size()));
    });
    {
      std::unique_lock lk(gateMutex);
      gateCv.wait(lk, [] { return gateWaiting; });
    }
    BleSendNotify(b.c_str(), static_cast<int>(b.size()));
    if (disconnect) bt_gatt_callback.connection_cb(1);
    {
      std::lock_guard lk(gateMutex);
      gateClosed = false;
    }
    gateCv.notify_all();
    manager.join();
  };
  run(false);
  EXPECT_EQ(replies(), (std::vector<std::string>{a, b}));
  // The central leaves meanwhile: what waited for it is not sent to anyone.
  run(true);
  std::string all;
  for (const auto& p : pieces) all += p;
  EXPECT_EQ(all.find("getnetwork"), std::string::npos) << all;
  EXPECT_LE(all.size(), 18u);
  pieces.clear();
  devicestatus.mBleConnected = 1;
}

TEST_F(BleCommands, ConnectApStoresTheNetworkAndReportsBothRoads) {
  checked();
  // The previous network, kept as backup.
  std::snprintf(bbx_cfg_info_last.mStationSsid, 32, "home");
  std::snprintf(bbx_cfg_info_last.mStationPassword, 32, "oldpass1");
  CommitSetting();
  const std::string ssid = R"(a\";reboot;\"`id`$(halt))";
  send_split(R"({"command":"connectap","params":[{"ssid":")" + ssid +
             R"(","password":"p'w;poweroff","security":"WPA2"}]})");
  EXPECT_TRUE(replies().empty());  // the result comes from the manager
  EXPECT_EQ(GetBleConnectPending(), 1);
  EXPECT_EQ(field(bbx_cfg_info, 500, 32), R"(a";reboot;"`id`$(halt))");
  EXPECT_EQ(field(bbx_cfg_info, 532, 32), "p'w;poweroff");
  EXPECT_EQ(field(bbx_cfg_info, 672, 64), "ap-northeast-2");
  EXPECT_EQ(field(bbx_cfg_info, 596, 68).size(), 64u);
  EXPECT_STREQ(strBackupName, "home");
  for (const auto& call : box_call_lines_read("reboot")) ADD_FAILURE() << call;
  for (const auto& call : box_call_lines_read("halt")) ADD_FAILURE() << call;
  for (const auto& call : box_call_lines_read("poweroff")) ADD_FAILURE() << call;

  // Failure road: the station thread reports it; the old network comes back.
  BleManagerLocals l;
  BleDevState = BLE_DEV_RUN;
  SetBleConnectFail(1);
  BleManager_Step(l);
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].find(R"({"respond":"connectap","return":"fail")"), std::string::npos);
  EXPECT_EQ(field(bbx_cfg_info, 500, 32), "home");
  EXPECT_EQ(field(bbx_cfg_info, 532, 32), "oldpass1");
  EXPECT_EQ(GetBleConnectPending(), 0);

  // Success road: the agent connects; the new network stays and is reported.
  send(R"({"command":"connectap","params":[{"ssid":"cafe","password":"latte123","region":"eu-west-1"}]})");
  l.prevAgent = 0;
  devicestatus.mCloudConnected = 1;
  BleManager_Step(l);
  r = replies();
  ASSERT_EQ(r.size(), 1u);
  cJSON* j = cJSON_Parse(r[0].c_str());
  const cJSON* o = cJSON_GetArrayItem(cJSON_GetObjectItem(j, "params"), 0);
  EXPECT_STREQ(cJSON_GetObjectItem(j, "return")->valuestring, "success");
  EXPECT_STREQ(cJSON_GetObjectItem(o, "ssid")->valuestring, "cafe");
  EXPECT_STREQ(cJSON_GetObjectItem(o, "password")->valuestring, "latte123");
  // "VexaCam_ZR50NET_B8217F" (the box's ifconfig address) in Base64.
  EXPECT_STREQ(cJSON_GetObjectItem(o, "deviceid")->valuestring, "VmV4YUNhbV9aUjUwTkVUX0I4MjE3Rg==");
  cJSON_Delete(j);
  EXPECT_EQ(field(bbx_cfg_info, 672, 64), "eu-west-1");
  EXPECT_STREQ(strBackupName, "home");

  // The registration fails after all: the backups come back and are spent.
  send(R"({"command":"sendregisterresult","params":[{"result":"fa"}]})");
  EXPECT_NE(replies().at(0).find(R"("return":"success")"), std::string::npos);
  EXPECT_EQ(field(bbx_cfg_info, 500, 32), "home");
  EXPECT_STREQ(strBackupName, "-");
  EXPECT_STREQ(strBackupSecurity, "WPA/WPA2 PSK");
}

// The backups as the process starts, read before any test or reset touches them.
struct Backups {
  std::string name, password, security, channel;
};
const Backups kBackupsAtStart{strBackupName, strBackupPassword, strBackupSecurity, strBackupChannelName};

// A failed registration before any connect: there is no saved network to bring back, so the
// unregistered station goes in, never an empty network name the station refuses to run with.
TEST_F(BleCommands, AFailedRegistrationBeforeAnyConnectRestoresNoEmptyNetwork) {
  checked();
  std::snprintf(strBackupName, sizeof strBackupName, "%s", kBackupsAtStart.name.c_str());
  std::snprintf(strBackupPassword, sizeof strBackupPassword, "%s", kBackupsAtStart.password.c_str());
  std::snprintf(strBackupSecurity, sizeof strBackupSecurity, "%s", kBackupsAtStart.security.c_str());
  std::snprintf(strBackupChannelName, sizeof strBackupChannelName, "%s", kBackupsAtStart.channel.c_str());
  std::snprintf(bbx_cfg_info_last.mStationSsid, 32, "home");
  CommitSetting();
  SetStationRestartRequest(0);
  send(R"({"command":"sendregisterresult","params":[{"result":"fa"}]})");
  EXPECT_NE(replies().at(0).find(R"("return":"success")"), std::string::npos);
  EXPECT_EQ(field(bbx_cfg_info, 500, 32), "-");
  EXPECT_EQ(field(bbx_cfg_info, 532, 32), "-");
  EXPECT_EQ(field(bbx_cfg_info, 564, 32), "WPA/WPA2 PSK");
  EXPECT_EQ(field(bbx_cfg_info, 596, 68), "-");
  EXPECT_EQ(GetStationRestartRequest(), 1);
}

TEST_F(BleCommands, AConnectTheStationCannotMakeLosesNoNetwork) {
  checked();
  std::snprintf(bbx_cfg_info_last.mStationSsid, 32, "home");
  std::snprintf(bbx_cfg_info_last.mStationPassword, 32, "oldpass1");
  CommitSetting();
  // No WPA pass phrase: answered at once, the saved network stays.
  for (const char* pw : {"1234567", "x", "abcdefgh\u0007"}) {
    send(std::string(R"({"command":"connectap","params":[{"ssid":"cafe","password":")") + pw +
         R"("}]})");
    const auto r = replies();
    ASSERT_EQ(r.size(), 1u) << pw;
    EXPECT_NE(r[0].find(R"({"respond":"connectap","return":"fail")"), std::string::npos) << r[0];
    EXPECT_EQ(field(bbx_cfg_info, 500, 32), "home") << pw;
    EXPECT_EQ(GetBleConnectPending(), 0) << pw;
  }
  // An empty password is an open network: taken, the result comes later.
  send(R"({"command":"connectap","params":[{"ssid":"cafe","password":""}]})");
  EXPECT_TRUE(replies().empty());
  EXPECT_EQ(GetBleConnectPending(), 1);
  EXPECT_EQ(field(bbx_cfg_info, 500, 32), "cafe");
  EXPECT_EQ(field(bbx_cfg_info, 532, 32), "");
  // The station gives up on it: "fail", the old network back, and the station joins it again.
  SetStationRestartRequest(0);
  BleManagerLocals l;
  BleDevState = BLE_DEV_RUN;
  SetBleConnectFail(1);
  BleManager_Step(l);
  const auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].find(R"({"respond":"connectap","return":"fail")"), std::string::npos);
  EXPECT_EQ(field(bbx_cfg_info, 500, 32), "home");
  EXPECT_EQ(field(bbx_cfg_info, 532, 32), "oldpass1");
  EXPECT_EQ(GetStationRestartRequest(), 1);
}

TEST_F(BleCommands, ValuesThatDoNotFitAreRefused) {
  checked();
  const std::string longSsid(32, 's');
  struct { std::string req; const char* respond; } cases[] = {
      {R"({"command":"connectap","params":[{"ssid":")" + longSsid + R"("}]})", "connectap"},
      {R"({"command":"connectap","params":[{"ssid":"a\nb"}]})", "connectap"},
      {R"({"command":"connectap"})", "connectap"},
      {R"({"command":"setnetwork","params":[{"password":"0123456789abcdef"}]})", "setnetwork"},
      // No WPA pass phrase: the access point could not start with it.
      {R"({"command":"setnetwork","params":[{"password":"short12"}]})", "setnetwork"},
      {R"({"command":"setnetwork","params":[{"password":"abcdefgh\u0007"}]})", "setnetwork"},
      {R"({"command":"sendregisterresult"})", "sendregisterresult"},
  };
  const std::string ssidBefore = field(bbx_cfg_info, 500, 32);
  const std::string apPassBefore = field(bbx_cfg_info, 226, 16);
  for (const auto& c : cases) {
    send(c.req);
    const auto r = replies();
    ASSERT_EQ(r.size(), 1u) << c.req;
    EXPECT_NE(r[0].find(std::string(R"({"respond":")") + c.respond + R"(","return":"fail")"),
              std::string::npos) << r[0];
  }
  EXPECT_EQ(field(bbx_cfg_info, 500, 32), ssidBefore);
  EXPECT_EQ(field(bbx_cfg_info, 226, 16), apPassBefore);
  EXPECT_EQ(GetBleConnectPending(), 0);
}

TEST_F(BleCommands, NetworkCommandsAnswerTheAccessPoint) {
  checked();
  send(R"({"command":"setnetwork","params":[{"id":"x","password":"secret12"}]})");
  EXPECT_NE(replies().at(0).find(R"("return":"success")"), std::string::npos);
  EXPECT_EQ(field(bbx_cfg_info, 226, 16), "secret12");
  send(R"({"command":"getnetwork"})");
  EXPECT_EQ(replies().at(0), R"({"respond":"getnetwork","return":"success","error":"",)"
                             R"("params":[{"id":"VexaCam_ZR50NET_B8217F","password":"secret12"}]})");
  EXPECT_EQ(GetApStartRequest(), 1);
  // wlan0 never comes up: the wait ends and says so.
  bleLink.ifaceUp = [](const char*) { return false; };
  send(R"({"command":"getnetwork"})");
  EXPECT_NE(replies().at(0).find(R"("return":"fail")"), std::string::npos);
}

// A stand-in script of sim/peers/ble.
std::string standin(const char* name) {
  std::ifstream f(std::string(DASHCAM_SOURCE_DIR "/sim/peers/ble/") + name);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST_F(BleCommands, AScanReportsItsCellsAfterTheStart) {
  ASSERT_EQ(box_answer_script_set("iwlist", standin("iwlist_cells.sh")), 0);
  checked();
  send(R"({"command":"scanwifi"})");
  EXPECT_EQ(replies().at(0), R"({"respond":"scanwifi","return":"success","error":"",)"
                             R"("params":[{"status":"scanstart","aplist":[]}]})");
  // The manager runs the scan: start, wait for the thread, report. The scan runs the box's
  // iwlist: seconds on a busy machine, so the bound is generous.
  BleManagerLocals l;
  BleDevState = BLE_DEV_RUN;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (BleDevState != BLE_DEV_SCAN_RESULT && std::chrono::steady_clock::now() < end) {
    BleManager_Step(l);
    usleep(1000);
  }
  ASSERT_EQ(BleDevState, BLE_DEV_SCAN_RESULT) << "the scan did not end within 120 s";
  BleManager_Step(l);
  const auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0],
            R"({"respond":"scanwifi","return":"success","error":"","params":[{"status":"scanend",)"
            R"("aplist":[{"ssid":"home","rssi":"-41"},{"ssid":"cafe net","rssi":"-67"},)"
            R"({"ssid":"","rssi":"-80"}]}]})");
  EXPECT_EQ(box_call_lines_read("killall").size(), 3u);  // udhcpc, wpa_supplicant, iw
  box_answer_clear("iwlist");
}

TEST_F(BleCommands, HostileScanNamesAreCutWithinTheirSlot) {
  ASSERT_EQ(box_answer_script_set("iwlist", standin("iwlist_hostile.sh")), 0);
  WifiScanThread(nullptr);
  EXPECT_EQ(gWiFiAPCount, 32);
  EXPECT_EQ(std::string(gWifiAPList[0]), std::string(31, 'L'));
  EXPECT_EQ(gWifiAPListSig[0], -50);
  EXPECT_EQ(std::string(gWifiAPList[1]), "unterminated");
  EXPECT_EQ(gWifiAPListSig[1], -51);
  EXPECT_EQ(std::string(gWifiAPList[2]), std::string(31, 'Q'));
  EXPECT_EQ(std::string(gWifiAPList[31]), "n28");
  box_answer_clear("iwlist");
}

TEST_F(BleCommands, ScanRepliesAreJsonWhateverTheCellsHold) {
  ASSERT_EQ(box_answer_script_set("iwlist", standin("iwlist_bytes.sh")), 0);
  WifiScanThread(nullptr);
  ASSERT_EQ(gWiFiAPCount, 3);
  BleSendScanResult(1);
  const auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  // Bytes that are no UTF-8 become the characters of those values; UTF-8 stays as it is; a
  // level that is no number is an empty text; one past int's range its nearest end.
  EXPECT_EQ(r[0], "{\"respond\":\"scanwifi\",\"return\":\"success\",\"error\":\"\",\"params\":[{"
                  "\"status\":\"scanend\",\"aplist\":[{\"ssid\":\"\xC3\xBF\xC3\x80\",\"rssi\":\"\"},"
                  "{\"ssid\":\"caf\xC3\xA9\",\"rssi\":\"-2147483648\"},"
                  "{\"ssid\":\"far\",\"rssi\":\"2147483647\"}]}]}");
  box_answer_clear("iwlist");
}

TEST_F(BleCommands, AResetRegistrationWithoutTheAgentClearsTheStation) {
  std::snprintf(bbx_cfg_info_last.mStationSsid, 32, "home");
  CommitSetting();
  g_bResetRegisterDevice = 1;
  BleManagerLocals l;
  BleDevState = BLE_DEV_RUN;
  BleManager_Step(l);
  EXPECT_EQ(g_bResetRegisterDevice, 0);
  EXPECT_EQ(field(bbx_cfg_info, 500, 32), "-");
  EXPECT_EQ(field(bbx_cfg_info, 564, 32), "WPA/WPA2 PSK");
  EXPECT_EQ(GetStationRestartRequest(), 1);
}

TEST_F(BleCommands, SettingsWritesWaitForTheSettingsLock) {
  checked();
  struct Case {
    const char* req;
    size_t off;
    const char* value;  // the field's text once the command ran
  } cases[] = {
      // No backups: a failed registration puts the unregistered station in.
      {R"({"command":"sendregisterresult","params":[{"result":"fail"}]})", 564, "WPA/WPA2 PSK"},
      {R"({"command":"setconfigration","params":[{"osd_custom":"locked"}]})", 109, "locked"},
      {R"({"command":"connectap","params":[{"ssid":"lockednet"}]})", 500, "lockednet"},
      {R"({"command":"setnetwork","params":[{"password":"lockedpw"}]})", 226, "lockedpw"},
  };
  std::snprintf(strBackupName, sizeof strBackupName, "-");
  std::snprintf(strBackupPassword, sizeof strBackupPassword, "-");
  std::snprintf(bbx_cfg_info_last.mStationSecurity, 32, "WEP");
  CommitSetting();
  for (const auto& c : cases) {
    std::unique_lock<std::mutex> held(kvsSettingMutex);
    std::atomic<bool> done{false};
    std::thread t([&] {
      send(c.req);
      done = true;
    });
    usleep(20000);
    // Whatever the timing, nothing of the request lands while another writer holds the lock.
    EXPECT_FALSE(done) << c.req;
    EXPECT_NE(field(bbx_cfg_info_last, c.off, 32), c.value) << c.req;
    held.unlock();
    t.join();
    EXPECT_EQ(field(bbx_cfg_info, c.off, 32), c.value) << c.req;
    replies();
  }
}

// The secret record in flash, as a device made it.
void put_secret(uint8_t first) {
  BleSecretRaw raw{};
  std::memcpy(raw.magic, "BKS1", 4);
  for (size_t i = 0; i < BLE_SECRET_SIZE; ++i) raw.secret[i] = static_cast<uint8_t>(first + i);
  Sha256Context c;
  sha256_init(&c);
  sha256_update(&c, raw.secret, sizeof raw.secret);
  uint8_t d[32];
  sha256_final(&c, d);
  std::memcpy(raw.check, d, 4);
  const int fd = open(BLE_SECRET_PATH, O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, &raw, sizeof raw, BLE_SECRET_OFFSET), static_cast<ssize_t>(sizeof raw));
  close(fd);
}

void erase_secret() {
  const std::string ff(sizeof(BleSecretRaw), '\xff');
  const int fd = open(BLE_SECRET_PATH, O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, ff.data(), ff.size(), BLE_SECRET_OFFSET), static_cast<ssize_t>(ff.size()));
  close(fd);
}

BleSecretRaw stored_secret() {
  BleSecretRaw raw{};
  const int fd = open(BLE_SECRET_PATH, O_RDONLY);
  EXPECT_EQ(pread(fd, &raw, sizeof raw, BLE_SECRET_OFFSET), static_cast<ssize_t>(sizeof raw));
  close(fd);
  return raw;
}

int key_after_begin() {
  BleManager_Begin();
  return gBLEAuthKey.load();
}

TEST_F(BleCommands, TheKeyNeedsTheDevicesSecretAndSurvivesASettingsReset) {
  // What anyone can compute from the advertised name: the digest of the address alone.
  const char addr[] = "00:E0:4C:A1:B2:C3";
  Sha256Context c;
  sha256_init(&c);
  sha256_update(&c, addr, sizeof addr - 1);
  uint8_t d[32];
  sha256_final(&c, d);
  const int public_key = d[0] << 8 | d[1];

  put_secret(0x01);
  const int a = key_after_begin();
  put_secret(0x41);
  const int b = key_after_begin();
  EXPECT_NE(a, b) << "two devices with the same address share the key";
  EXPECT_NE(a, public_key);
  EXPECT_NE(b, public_key);
  EXPECT_GE(a, 0);
  EXPECT_LE(a, 0xFFFF);

  // Erased flash: a secret is made once, stored, and kept by every later start and by a
  // settings reset, which rewrites the same partition.
  erase_secret();
  testing::internal::CaptureStdout();
  const int made = key_after_begin();
  const std::string log = testing::internal::GetCapturedStdout();
  const BleSecretRaw raw = stored_secret();
  EXPECT_EQ(std::string(raw.magic, 4), "BKS1");
  EXPECT_NE(std::string(reinterpret_cast<const char*>(raw.secret), 16), std::string(16, '\xff'));
  SetDefaultSetting(&bbx_cfg_info_last);
  CommitSetting();
  EXPECT_EQ(key_after_begin(), made);
  const BleSecretRaw again = stored_secret();
  EXPECT_EQ(std::memcmp(&again, &raw, sizeof raw), 0);
  // Neither the key nor the secret reaches the log.
  EXPECT_EQ(log.find(key_text()), std::string::npos) << log;
  char hex[40] = {};
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02X", raw.secret[i]);
  EXPECT_EQ(log.find(hex), std::string::npos) << log;
}

uint64_t fakeNow = 0;

TEST_F(BleCommands, WrongKeysShutTheKeyCheckForAGrowingTime) {
  fakeNow = 1'000'000;
  bleLink.nowMs = [] { return fakeNow; };
  const std::string right = key_text();
  const std::string wrong = right == "0000" ? "0001" : "0000";
  auto check = [](const std::string& key) {
    send(R"({"command":"checkkey","params":[{"key":")" + key + R"("}]})");
    const auto r = replies();
    return r.empty() ? std::string() : r[0];
  };
  const std::string incorrect = "key value is incorrect", shut = "too many wrong keys";
  for (int i = 0; i < BLE_KEY_FREE_TRIES; ++i)
    EXPECT_NE(check(wrong).find(incorrect), std::string::npos) << i;
  // Shut for 10 s: not even the right key is looked at, and the gate stays closed.
  EXPECT_NE(check(right).find(shut), std::string::npos);
  send(R"({"command":"getconfigration"})");
  EXPECT_NE(replies().at(0).find("access key not checked"), std::string::npos);
  fakeNow += BLE_KEY_LOCK_BASE_MS - 1;
  EXPECT_NE(check(wrong).find(shut), std::string::npos);
  fakeNow += 1;
  EXPECT_NE(check(wrong).find(incorrect), std::string::npos);
  // The fourth wrong key doubles the time; a new connection buys no new tries.
  bt_gatt_callback.connection_cb(1);
  bt_gatt_callback.connection_cb(0);
  fakeNow += 2 * BLE_KEY_LOCK_BASE_MS - 1;
  EXPECT_NE(check(right).find(shut), std::string::npos);
  // The REC key on the camera still works meanwhile.
  send(R"({"command":"checkkey","params":[{"key":""}]})");
  EXPECT_EQ(gBTKeyGenEnable, 1);
  fakeNow += 1;
  EXPECT_NE(check(right).find(R"("return":"success")"), std::string::npos);
  // A good key starts the count again.
  EXPECT_NE(check(wrong).find(incorrect), std::string::npos);

  // The time grows with each wrong key, up to an hour.
  struct { int wrong; uint64_t lockMs; } table[] = {
      {1, 0}, {2, 0}, {3, 10'000}, {4, 20'000}, {5, 40'000}, {11, 2'560'000}, {12, 3'600'000},
      {40, 3'600'000}};
  for (const auto& t : table) {
    BleKeyGuard g;
    for (int i = 0; i < t.wrong; ++i) BleKeyWrong(g, 0);
    EXPECT_EQ(BleKeyLockedFor(g, 0), t.lockMs) << t.wrong;
  }
}

TEST(BleChannelName, IsTheUpperCaseDigestOfTheAddress) {
  bleLink = bleLinkDefaults();
  bleLink.hwAddr = [](int, uint8_t out[6]) {
    std::memset(out, 0, 6);
    return 0;
  };
  char out[68];
  ASSERT_EQ(WebRtcMac2ChannelName(out, 64), 0);
  // SHA-256 of six zero bytes.
  EXPECT_STREQ(out, "B0F66ADC83641586656866813FD9DD0B8EBB63796075661BA45D1AA8089E1D44");
  EXPECT_EQ(WebRtcMac2ChannelName(nullptr, 64), -1);
}

}  // namespace
