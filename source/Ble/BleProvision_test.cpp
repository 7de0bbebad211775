// A whole provisioning run as the phone app makes it: the manager thread sets the service up and
// advertises (HCI commands recorded), the Python ATT client discovers the service, proves the
// key and runs every command, then disconnects. The run's log must hold no secret.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "Ble/BleDevCtrl.h"
#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"
#include "Status/status.h"
#include "Wifi/WebDevCtrl.h"
#include "boxlib.h"
#include "gatt/bt_gatt_server.h"

namespace {

// Runs the BLE service against a separate client process over a local socket, with the HCI layer,
// link hooks and system scripts replaced. Each test installs its hooks, transport and settings,
// starts the service, waits until it runs, and passes the client a JSON list of operations. The
// client's answer is a JSON array with one result per operation, so the checks find a result by
// its position in the script. The first test also checks the recorded HCI commands and the
// captured log; the second checks replies that come from two sides at once.
const char kSock[] = "/tmp/ble_att.sock";
const char kStationPassword[] = "s3cretPW!x";
const char kApPassword[] = "apPass99";

struct HciCall {
  uint16_t ocf;
  std::vector<uint8_t> param;
};
// Global because the hooks are lambdas without captures. Entries pile up in call order and are not
// cleared between tests, so the checks on hci[0] to hci[3] mean the first commands of the process.
std::vector<HciCall> hci;

// Every hook succeeds without touching a Bluetooth device: open hands out a made-up descriptor,
// and request sets the status byte to 0 so that the caller sees the command accepted. Both request
// and send copy the parameters, as the caller's buffer need not outlive the call.
HciOps hci_sink() {
  HciOps o{};
  o.open = [](int) { return 3; };
  o.close = [](int) {};
  o.request = [](int, uint16_t, uint16_t ocf, const void* p, int n, uint8_t* st, int) {
    hci.push_back({ocf, {static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n}});
    *st = 0;
    return 0;
  };
  o.send = [](int, uint16_t, uint16_t ocf, const void* p, int n) {
    hci.push_back({ocf, {static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n}});
    return 0;
  };
  o.sleepMs = [](int) {};
  return o;
}

// Blocks until the client exits, then parses all it printed. The script goes to the shell in
// single quotes, so it must not contain one itself. The caller frees the result with cJSON_Delete.
cJSON* client(const std::string& script) {
  std::string cmd = "/usr/bin/python3 " DASHCAM_SOURCE_DIR "/sim/peers/att_client.py ";
  cmd += std::string(kSock) + " '" + script + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  cJSON* j = cJSON_Parse(out.c_str());
  EXPECT_NE(j, nullptr) << out;
  return j;
}

// A reply that never came prints as "(none)", so the expectations on it fail by name.
std::string print(const cJSON* j) {
  char* t = j != nullptr ? cJSON_PrintUnformatted(j) : nullptr;
  if (t == nullptr) return "(none)";
  std::string s = t;
  free(t);
  return s;
}

// Polls about once per millisecond for at least 5 s in all before it gives up. The condition is a
// plain function pointer, so a lambda passed here cannot capture and has to read globals.
bool wait_for(bool (*cond)()) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    usleep(1000);
  }
  return false;
}

std::string standin(const char* name) {
  std::ifstream f(std::string(DASHCAM_SOURCE_DIR "/sim/peers/ble/") + name);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(BleProvisioning, AWholeRunOverTheAirLeavesNoSecretInTheLog) {
  BleLink l = bleLinkDefaults();
  l.sleepMs = [](int ms) { usleep(static_cast<useconds_t>(ms) * 100); };  // a tenth of the time
  // A fixed address makes the run repeatable: its last three bytes reappear as A1B2C3 at the end
  // of the expected device name.
  l.hwAddr = [](int, uint8_t out[6]) {
    const uint8_t mac[6] = {0x00, 0xE0, 0x4C, 0xA1, 0xB2, 0xC3};
    std::memcpy(out, mac, 6);
    return 0;
  };
  l.ifaceUp = [](const char*) { return true; };
  bleLink = l;
  hciOps = hci_sink();
  gatt_use_local_transport(kSock);
  SetDefaultSetting(&bbx_cfg_info_last);
  CommitSetting();
  devicestatus.mWiFiStatus = WIFI_STATUS_BLE_STARTED;
  ASSERT_EQ(box_answer_script_set("bt_init.sh", standin("bt_init.sh")), 0);
  ASSERT_EQ(box_answer_script_set("iwlist", standin("iwlist_cells.sh")), 0);

  // The capture starts before the service does and ends after its thread has stopped, so the log
  // check covers setup, commands and shutdown.
  testing::internal::CaptureStdout();
  ASSERT_EQ(StartBle(), 1);
  ASSERT_TRUE(wait_for([] { return BleDevState == BLE_DEV_RUN; }));
  char key[8];
  // Four upper-case hex digits with leading zeros, so a key of 0xAF is sent as "00AF".
  std::snprintf(key, sizeof key, "%04X", unsigned(gBLEAuthKey.load()));
  const std::string k = key;
  // The command travels as a JSON string inside the operation, so cJSON does the escaping: {"a":1}
  // becomes "{\"a\":1}". replies tells the client how many answers belong to the operation.
  auto req = [](const std::string& json, int replies = 1) {
    cJSON* text = cJSON_CreateString(json.c_str());
    const std::string quoted = print(text);
    cJSON_Delete(text);
    return R"({"op":"request","replies":)" + std::to_string(replies) + R"(,"json":)" + quoted + "}";
  };
  // The position here is the index used in the checks below: 0 is the MTU, 1 the discovery, 2 the
  // wrong key, 3 a read before the key is proved, 4 the right key, and so on to 11, the scan with
  // its two replies. An operation put in between shifts all later indices.
  const std::string script =
      "[" + std::string(R"({"op":"mtu","mtu":517},{"op":"discover"},)") +
      req(R"({"command":"checkkey","params":[{"key":"0000"}]})") + "," +
      req(R"({"command":"getconfigration"})") + "," +
      req(R"({"command":"checkkey","params":[{"key":")" + k + R"("}]})") + "," +
      req(R"({"command":"getconfigration"})") + "," +
      req(R"({"command":"setconfigration","params":[{"sense_parking_impact":"2"}]})") + "," +
      req(R"({"command":"setnetwork","params":[{"id":"x","password":")" + std::string(kApPassword) + R"("}]})") + "," +
      req(R"({"command":"getnetwork"})") + "," +
      req(R"({"command":"connectap","params":[{"ssid":"home","password":")" + std::string(kStationPassword) + R"(","security":"WPA2"}]})", 0) + "," +
      req(R"({"command":"sendregisterresult","params":[{"result":"ok"}]})") + "," +
      req(R"({"command":"scanwifi"})", 2) + "]";
  cJSON* r = client(script);
  // The service must have seen the client leave before the stop is requested, because the checks
  // below expect the disconnect in the log.
  ASSERT_TRUE(wait_for([] { return devicestatus.mBleConnected == 0; }));
  RequestBleStop(1);
  ASSERT_TRUE(wait_for([] { return GetBleThreadRunning() == 0; }));
  std::fflush(stdout);
  const std::string log = testing::internal::GetCapturedStdout();
  // Checked only after the stop, so that a client without a usable answer still lets the service
  // shut down.
  ASSERT_NE(r, nullptr);

  // Discovery.
  EXPECT_EQ(cJSON_GetArrayItem(r, 0)->valueint, 517);
  const std::string disc = print(cJSON_GetArrayItem(r, 1));
  EXPECT_NE(disc.find(R"("services":[{"start":1,"end":8,"uuid":"00001112-0000-1000-8000-00805F9B34FB"}])"),
            std::string::npos) << disc;
  // props is the GATT property mask: 10 is read (2) plus write (8). The value handle follows its
  // declaration, 3 after 2.
  EXPECT_NE(disc.find(R"({"handle":2,"props":10,"value_handle":3,"uuid":"00002223-0000-1000-8000-00805F9B34FB"})"),
            std::string::npos) << disc;
  // 58 is 2 + 8 + 16 + 32: read, write, notify and indicate.
  EXPECT_NE(disc.find(R"({"handle":4,"props":58,"value_handle":5,"uuid":"00003334-0000-1000-8000-00805F9B34FB"})"),
            std::string::npos) << disc;
  EXPECT_NE(disc.find(R"("descs":[{"handle":6,"uuid":"00006666-0000-1000-8000-00805F9B34FB"}])"),
            std::string::npos) << disc;

  // i is the operation's position in the script and j the reply within it. A missing item at
  // either level prints as "(none)".
  auto reply = [&](int i, int j = 0) { return print(cJSON_GetArrayItem(cJSON_GetArrayItem(r, i), j)); };
  EXPECT_EQ(reply(2), R"({"respond":"checkkey","return":"fail","error":"key value is incorrect",)"
                      R"("params":[{"key":"0000"}]})");
  // Reads the live status after the whole run, not its state right after the wrong key.
  EXPECT_EQ(devicestatus.mWiFiStatus, WIFI_STATUS_AP_OFF_REQUEST);
  EXPECT_NE(reply(3).find("access key not checked"), std::string::npos);
  EXPECT_NE(reply(4).find(R"("return":"success")"), std::string::npos);
  EXPECT_NE(reply(5).find(R"("sense_parking_impact":")"), std::string::npos);
  // Read by raw byte offset, so a change to the settings layout moves it. The expected byte is 3,
  // not the "2" the command carried.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&bbx_cfg_info)[79], 3);
  // The password does go back to the client that proved the key; only the log must stay free of
  // it.
  EXPECT_NE(reply(8).find(std::string(R"("password":")") + kApPassword), std::string::npos);
  EXPECT_NE(reply(11, 0).find("scanstart"), std::string::npos);
  EXPECT_EQ(reply(11, 1), R"({"respond":"scanwifi","return":"success","error":"","params":[{"status":"scanend",)"
                          R"("aplist":[{"ssid":"home","rssi":"-41"},{"ssid":"cafe net","rssi":"-67"},)"
                          R"({"ssid":"","rssi":"-80"}]}]})");
  cJSON_Delete(r);

  // Advertising: parameters, then the data and the scan response for the device name.
  const std::string name = "VexaCam_ZR50NET_A1B2C3";
  EXPECT_EQ(BleDeviceName(), name);
  // The 23 counts the type byte 0x09 and the 22 characters of the name. The fill to 32 makes one
  // length byte plus the 31 data bytes of the HCI command.
  std::vector<uint8_t> adv = {28, 0x02, 0x01, 0x06, 23, 0x09};
  adv.insert(adv.end(), name.begin(), name.end());
  adv.resize(32, 0);
  // Intervals are little-endian in units of 0.625 ms, so 0x0020 is 20 ms for both minimum and
  // maximum. The 0x07 enables all three advertising channels.
  const std::vector<uint8_t> params = {0x20, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0};
  ASSERT_GE(hci.size(), 4u);
  // The order matters to these checks: advertising data, scan response, parameters, and the enable
  // command last.
  EXPECT_EQ(hci[0].ocf, 0x0008);
  EXPECT_EQ(hci[0].param, adv);
  EXPECT_EQ(hci[1].ocf, 0x0009);
  EXPECT_EQ(hci[1].param, adv);
  EXPECT_EQ(hci[2].ocf, 0x0006);
  EXPECT_EQ(hci[2].param, params);
  EXPECT_EQ(hci[3].ocf, 0x000A);
  EXPECT_EQ(hci[3].param, std::vector<uint8_t>{1});
  EXPECT_EQ(box_call_lines_read("hciconfig").size(), 2u);  // leadv after the disconnect, down

  // The log saw the whole run and none of its secrets.
  EXPECT_NE(log.find("gatt server disconnected."), std::string::npos);
  for (const std::string& secret : {k, std::string(kStationPassword), std::string(kApPassword)})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  box_answer_clear("iwlist");
}


// Two sides answer over one link: the scan result arrives while another command is still being
// worked on. The test holds that neither reply is lost, cut or mixed into the other.
TEST(BleProvisioning, RepliesStayWholeWhileACommandHoldsTheMainLoop) {
  BleLink l = bleLinkDefaults();
  l.sleepMs = [](int ms) { usleep(static_cast<useconds_t>(ms) * 100); };  // a tenth of the time
  l.hwAddr = [](int, uint8_t out[6]) {
    const uint8_t mac[6] = {0x00, 0xE0, 0x4C, 0xA1, 0xB2, 0xC3};
    std::memcpy(out, mac, 6);
    return 0;
  };
  l.ifaceUp = [](const char*) { return true; };
  bleLink = l;
  hciOps = hci_sink();
  gatt_use_local_transport(kSock);
  // The layer gives up on a command after 50 ms, far less than "getnetwork" holds the loop.
  gatt_set_command_wait_ms(50);
  SetDefaultSetting(&bbx_cfg_info_last);
  CommitSetting();
  devicestatus.mWiFiStatus = WIFI_STATUS_BLE_STARTED;
  ASSERT_EQ(box_answer_script_set("bt_init.sh", standin("bt_init.sh")), 0);
  ASSERT_EQ(box_answer_script_set("iwlist", standin("iwlist_cells.sh")), 0);
  ASSERT_EQ(StartBle(), 1);
  ASSERT_TRUE(wait_for([] { return BleDevState == BLE_DEV_RUN; }));
  char key[8];
  std::snprintf(key, sizeof key, "%04X", unsigned(gBLEAuthKey.load()));
  auto req = [](const std::string& json, int replies) {
    cJSON* text = cJSON_CreateString(json.c_str());
    const std::string quoted = print(text);
    cJSON_Delete(text);
    return R"({"op":"request","timeout":30,"replies":)" + std::to_string(replies) +
           R"(,"json":)" + quoted + "}";
  };
  // The scan's result comes from the manager while "getnetwork" waits on the main loop.
  const std::string script =
      "[" + req(std::string(R"({"command":"checkkey","params":[{"key":")") + key + R"("}]})", 1) +
      "," + req(R"({"command":"scanwifi"})", 1) + "," + req(R"({"command":"getnetwork"})", 2) + "]";
  cJSON* r = client(script);
  ASSERT_NE(r, nullptr);
  RequestBleStop(1);
  ASSERT_TRUE(wait_for([] { return GetBleThreadRunning() == 0; }));
  // Lifts the 50 ms wait again so that it does not carry over into a later test.
  gatt_set_command_wait_ms(2000);
  box_answer_clear("iwlist");
  // The scan operation collects only its first reply, so its end result falls to operation 2, next
  // to that command's own reply.
  const cJSON* last = cJSON_GetArrayItem(r, 2);
  ASSERT_EQ(cJSON_GetArraySize(last), 2) << print(r);
  // The scan's stand-in is a real process: on a busy machine its result may come after the
  // held command's reply. Either order is right; each reply must be whole.
  std::string scan = print(cJSON_GetArrayItem(last, 0)), held = print(cJSON_GetArrayItem(last, 1));
  if (scan.find(R"("respond":"getnetwork")") != std::string::npos) std::swap(scan, held);
  EXPECT_EQ(scan,
            R"({"respond":"scanwifi","return":"success","error":"","params":[{"status":"scanend",)"
            R"("aplist":[{"ssid":"home","rssi":"-41"},{"ssid":"cafe net","rssi":"-67"},)"
            R"({"ssid":"","rssi":"-80"}]}]})");
  EXPECT_NE(held.find(R"({"respond":"getnetwork","return":"success")"), std::string::npos);
  cJSON_Delete(r);
}

}  // namespace
