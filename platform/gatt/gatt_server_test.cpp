// The GATT server layer over the test transport: discovery, writes and reads with the Python
// ATT client, the command API under load and when a waiter gives up, and the advertising
// commands recorded in place of hci0.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gatt/bt_gatt_server.h"

namespace {

const char kSock[] = "/tmp/gatt_test.sock";

struct Seen {
  std::mutex m;
  int service = 0;
  std::vector<std::pair<std::string, int>> chars;
  std::vector<int> descs;
  std::vector<int> conn;
  std::vector<GattWriteRequest> writes;
  std::vector<GattReadRequest> reads;
  // A write to handle 3 that starts with 'B' blocks the main loop until released.
  bool blocked = false, release = false;
  std::condition_variable cv;
} seen;

uint8_t readValue = 0x41;

BtGattCallbacks callbacks = {
    [](int h) { seen.service = h; },
    [](const char* uuid, int h) { seen.chars.emplace_back(uuid, h); },
    [](int h) { seen.descs.push_back(h); },
    [](int ev) {
      std::lock_guard<std::mutex> lk(seen.m);
      seen.conn.push_back(ev);
    },
    nullptr,
    [](const GattReadRequest* r) {
      {
        std::lock_guard<std::mutex> lk(seen.m);
        seen.reads.push_back(*r);
      }
      // Answered from inside the callback: the command runs directly on the main loop.
      CSM_sendResponse(r->trans_id, 0, r->handle, &readValue, 1, 0);
    },
    [](const GattWriteRequest* w) {
      std::unique_lock<std::mutex> lk(seen.m);
      seen.writes.push_back(*w);
      if (w->length > 0 && w->data[0] == 'B') {
        seen.blocked = true;
        seen.cv.notify_all();
        seen.cv.wait(lk, [] { return seen.release; });
      }
    },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The Python client's results for a script of operations.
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

int num(const cJSON* o, const char* k) { return cJSON_GetObjectItem(o, k)->valueint; }
std::string str(const cJSON* o, const char* k) { return cJSON_GetObjectItem(o, k)->valuestring; }

class GattServer : public testing::Test {
 protected:
  void SetUp() override {
    gatt_shell = [](const char*) { return 0; };
    gatt_set_command_wait_ms(2000);
    gatt_use_local_transport(kSock);
    seen.chars.clear();
    seen.descs.clear();
    seen.writes.clear();
    seen.reads.clear();
    seen.conn.clear();
    seen.blocked = seen.release = false;
    ASSERT_EQ(bt_gatt_server_init(&callbacks), 0);
    ASSERT_EQ(CSM_addService("1112", true, 8), 1);
    svc = seen.service;
    ASSERT_EQ(CSM_addChar(svc, "2223", 0x0A, 3), 1);
    ASSERT_EQ(CSM_addChar(svc, "3334", 0x3A, 3), 1);
    ASSERT_EQ(CSM_addDesc(svc, "00006666-0000-1000-8000-00805F9B34FB", 3), 1);
    ASSERT_EQ(CSM_startService(svc), 1);
  }
  void TearDown() override { bt_gatt_server_deinit(); }
  int svc = 0;
};

TEST_F(GattServer, DiscoveryShowsTheServiceItsCharacteristicsAndDescriptor) {
  cJSON* r = client(R"([{"op":"mtu","mtu":517},{"op":"discover"}])");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(cJSON_GetArrayItem(r, 0)->valueint, 517);
  const cJSON* d = cJSON_GetArrayItem(r, 1);
  const cJSON* svcs = cJSON_GetObjectItem(d, "services");
  ASSERT_EQ(cJSON_GetArraySize(svcs), 1);
  const cJSON* s = cJSON_GetArrayItem(svcs, 0);
  EXPECT_EQ(num(s, "start"), 1);
  EXPECT_EQ(num(s, "end"), 8);
  EXPECT_EQ(str(s, "uuid"), "00001112-0000-1000-8000-00805F9B34FB");
  const cJSON* chars = cJSON_GetObjectItem(d, "chars");
  ASSERT_EQ(cJSON_GetArraySize(chars), 2);
  struct { int props, value; const char* uuid; } want[] = {
      {0x0A, 3, "00002223-0000-1000-8000-00805F9B34FB"},
      {0x3A, 5, "00003334-0000-1000-8000-00805F9B34FB"}};
  for (int i = 0; i < 2; ++i) {
    const cJSON* c = cJSON_GetArrayItem(chars, i);
    EXPECT_EQ(num(c, "props"), want[i].props);
    EXPECT_EQ(num(c, "value_handle"), want[i].value);
    EXPECT_EQ(str(c, "uuid"), want[i].uuid);
  }
  const cJSON* descs = cJSON_GetObjectItem(d, "descs");
  ASSERT_EQ(cJSON_GetArraySize(descs), 1);
  EXPECT_EQ(num(cJSON_GetArrayItem(descs, 0), "handle"), 6);
  EXPECT_EQ(str(cJSON_GetArrayItem(descs, 0), "uuid"), "00006666-0000-1000-8000-00805F9B34FB");
  // The slots saw the same handles.
  EXPECT_EQ(svc, 1);
  ASSERT_EQ(seen.chars.size(), 2u);
  EXPECT_EQ(seen.chars[0], (std::pair<std::string, int>{"2223", 3}));
  EXPECT_EQ(seen.chars[1], (std::pair<std::string, int>{"3334", 5}));
  EXPECT_EQ(seen.descs, std::vector<int>{6});
  cJSON_Delete(r);
}

TEST_F(GattServer, WritesReachSlotSixWholeAndOldResponsesAreRefused) {
  const std::string big(514 * 2, 'a');  // 514 bytes 0xAA: the most an MTU of 517 carries
  cJSON* r = client(R"([{"op":"mtu","mtu":517},{"op":"write","handle":3,"hex":")" + big +
                    R"("},{"op":"write","handle":5,"hex":"0102","cmd":true},)"
                    R"({"op":"read","handle":3},{"op":"write","handle":2,"hex":"00"},)"
                    R"({"op":"write","handle":40,"hex":"00"}])");
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(cJSON_GetArrayItem(r, 1)->valuestring, "ok");
  EXPECT_STREQ(cJSON_GetArrayItem(r, 3)->valuestring, "41");
  EXPECT_EQ(num(cJSON_GetArrayItem(r, 4), "error"), 0x03);  // a declaration is read-only
  EXPECT_EQ(num(cJSON_GetArrayItem(r, 5), "error"), 0x01);
  cJSON_Delete(r);
  std::lock_guard<std::mutex> lk(seen.m);
  ASSERT_EQ(seen.writes.size(), 2u);
  EXPECT_EQ(seen.writes[0].handle, 3);
  EXPECT_EQ(seen.writes[0].length, 514);
  EXPECT_TRUE(seen.writes[0].need_rsp);
  EXPECT_EQ(seen.writes[0].data[513], 0xAA);
  EXPECT_EQ(seen.writes[1].handle, 5);
  EXPECT_EQ(seen.writes[1].length, 2);
  EXPECT_FALSE(seen.writes[1].need_rsp);
  ASSERT_EQ(seen.reads.size(), 1u);
  EXPECT_EQ(seen.reads[0].trans_id, seen.writes[1].trans_id + 1);
  EXPECT_EQ(seen.conn, (std::vector<int>{0, 1}));

  testing::internal::CaptureStdout();
  const int old = CSM_sendResponse(seen.writes[0].trans_id, 0, 3, nullptr, 0, 0);
  std::fflush(stdout);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(old, 0);
  EXPECT_NE(log.find("Wrong trans id"), std::string::npos) << log;
}

TEST_F(GattServer, FourThreadsOfCommandsEachGetTheirOwnResult) {
  testing::internal::CaptureStdout();
  std::atomic<int> ones{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        // Stop and start alternate per thread, so that a result handed to the wrong waiter
        // would show as a failed command of the other kind (an unknown handle gives 0).
        const int r = (i + t) % 3 == 0 ? CSM_deleteService(999) : CSM_startService(svc);
        ones += (i + t) % 3 == 0 ? (r == 0) : (r == 1);
      }
    });
  for (auto& t : ts) t.join();
  std::fflush(stdout);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ones, 4000);
  EXPECT_EQ(log.find("Poll timeout"), std::string::npos);
}

TEST_F(GattServer, AWaiterThatGivesUpLeavesItsCommandToTheMainLoop) {
  gatt_set_command_wait_ms(50);
  // Block the main loop inside a write callback; the client's write stays open meanwhile.
  std::thread cli([] { cJSON_Delete(client(R"([{"op":"write","handle":3,"hex":"42"}])")); });
  {
    std::unique_lock<std::mutex> lk(seen.m);
    seen.cv.wait(lk, [] { return seen.blocked; });
  }
  testing::internal::CaptureStdout();
  // Queued behind the blocked loop: withdrawn after its wait; the second is the same once
  // the loop takes the first's wake-up byte.
  const uint8_t payload[4] = {1, 2, 3, 4};
  EXPECT_EQ(CSM_sendIndication(5, false, payload, 4), 0);
  EXPECT_EQ(CSM_startService(svc), 0);
  std::fflush(stdout);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Poll timeout"), std::string::npos);
  {
    std::lock_guard<std::mutex> lk(seen.m);
    seen.release = true;
    seen.cv.notify_all();
  }
  cli.join();
  gatt_set_command_wait_ms(2000);
  // The loop goes on serving; nothing of the withdrawn commands ran late into freed memory
  // (AddressSanitizer watches this run).
  EXPECT_EQ(CSM_stopService(svc), 1);
  EXPECT_EQ(CSM_startService(svc), 1);
}

// A handler that holds the main loop inside a command until released.
std::atomic<bool> holdInHandler{false}, inHandler{false};
int holding_handler(uint16_t opcode, int argc, const intptr_t* argv) {
  if (opcode == GATT_CMD_START_SERVICE && holdInHandler) {
    inHandler = true;
    while (holdInHandler) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return gatt_cmd_handler(opcode, argc, argv);
}

TEST_F(GattServer, ACommandTheMainLoopTookGivesItsWaiterItsResult) {
  gatt_bta_register_handler(holding_handler);
  gatt_set_command_wait_ms(50);
  holdInHandler = true;
  inHandler = false;
  // The loop is held inside the command well past the caller's wait, then let go.
  std::thread releaser([] {
    while (!inHandler) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holdInHandler = false;
  });
  testing::internal::CaptureStdout();
  // A busy machine may leave the command queued past the wait: then it is withdrawn, never
  // runs, and the call fails. Try again until the loop has taken one: that call waits for the
  // result rather than report a command that ran as failed (its caller would send it twice).
  int r = 0;
  for (int i = 0; i < 100 && !inHandler; ++i) r = CSM_startService(svc);
  std::fflush(stdout);
  const std::string log = testing::internal::GetCapturedStdout();
  releaser.join();
  ASSERT_TRUE(inHandler);
  EXPECT_EQ(r, 1);
  EXPECT_NE(log.find("Poll timeout, 0003"), std::string::npos);
  gatt_set_command_wait_ms(2000);
  EXPECT_EQ(CSM_stopService(svc), 1);
  gatt_bta_register_handler(gatt_cmd_handler);
}

TEST(GattServerInit, ACreatorLearnsThatTheMainLoopNeverCameUp) {
  gatt_shell = [](const char*) { return 0; };
  gatt_use_local_transport("/nonexistent/dir/att.sock");
  EXPECT_EQ(bt_gatt_server_init(&callbacks), -1);
  // Nothing is left running: a good transport starts again.
  gatt_use_local_transport(kSock);
  EXPECT_EQ(bt_gatt_server_init(&callbacks), 0);
  bt_gatt_server_deinit();
  EXPECT_EQ(CSM_startService(1), 0);  // no main loop any more: refused, not hung
}

// --- advertising ----------------------------------------------------------------------------

struct HciCall {
  uint16_t ogf, ocf;
  std::vector<uint8_t> param;
};
std::vector<HciCall> hciCalls;
uint8_t enableStatus = 0;

HciOps sink() {
  HciOps o{};
  o.open = [](int dev) { return dev == 0 ? 7 : -1; };
  o.close = [](int) {};
  o.request = [](int, uint16_t ogf, uint16_t ocf, const void* p, int n, uint8_t* status, int) {
    auto b = static_cast<const uint8_t*>(p);
    hciCalls.push_back({ogf, ocf, {b, b + n}});
    *status = ocf == 0x000A ? enableStatus : 0;
    return 0;
  };
  o.send = [](int, uint16_t ogf, uint16_t ocf, const void* p, int n) {
    auto b = static_cast<const uint8_t*>(p);
    hciCalls.push_back({ogf, ocf, {b, b + n}});
    return 0;
  };
  o.sleepMs = [](int) {};
  return o;
}

TEST(Advertising, ParametersAndDataGoOutAsTheHciCommands) {
  hciOps = sink();
  hciCalls.clear();
  testing::internal::CaptureStdout();
  EXPECT_EQ(enableAdv(1), 0);
  enableStatus = 0x0C;
  EXPECT_EQ(enableAdv(1), 0);
  enableStatus = 0;
  EXPECT_EQ(setAdvData(0x06, "VexaCam_ZR50NET_B8217F", 0, 0), 0);
  EXPECT_EQ(setAdvData(0x06, "VexaCam_ZR50NET_B8217F", 0, 1), 0);
  std::fflush(stdout);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("likely already advertising"), std::string::npos);
  ASSERT_EQ(hciCalls.size(), 6u);
  const std::vector<uint8_t> params = {0x20, 0x00, 0x20, 0x00, 0, 0, 0, 0, 0, 0,
                                       0,    0,    0,    0x07, 0};
  EXPECT_EQ(hciCalls[0].ogf, 0x08);
  EXPECT_EQ(hciCalls[0].ocf, 0x0006);
  EXPECT_EQ(hciCalls[0].param, params);
  EXPECT_EQ(hciCalls[1].ocf, 0x000A);
  EXPECT_EQ(hciCalls[1].param, std::vector<uint8_t>{1});
  std::vector<uint8_t> data = {28, 0x02, 0x01, 0x06, 23, 0x09};
  const char name[] = "VexaCam_ZR50NET_B8217F";
  data.insert(data.end(), name, name + 22);
  data.resize(32, 0);
  EXPECT_EQ(hciCalls[4].ocf, 0x0008);
  EXPECT_EQ(hciCalls[4].param, data);
  EXPECT_EQ(hciCalls[5].ocf, 0x0009);
  EXPECT_EQ(hciCalls[5].param, data);
  hciOps = hciOpsDefaults();
}

TEST(Advertising, NamesAreCutToFitThe32Bytes) {
  struct { const char* name; uint8_t len; size_t last; } cases[] = {
      {"ABCDEFGHIJKLMNOPQRSTU", 27, 26},                      // 21 characters
      {"ABCDEFGHIJKLMNOPQRSTUVWXY", 31, 30},                  // 25: the most that fits
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 31, 30},       // cut to 25
      {"", 6, 5},
  };
  for (const auto& c : cases) {
    uint8_t buf[40];
    std::memset(buf, 0xEE, sizeof buf);
    BleAdvDataBuild(0x06, c.name, reinterpret_cast<BleAdvData*>(buf));
    EXPECT_EQ(buf[0], c.len) << c.name;
    EXPECT_EQ(buf[4], c.len - 5) << c.name;
    if (c.last > 5) {
      EXPECT_NE(buf[c.last], 0) << c.name;
    }
    for (size_t i = c.last + 1; i < 32; ++i) EXPECT_EQ(buf[i], 0) << c.name << " byte " << i;
    EXPECT_EQ(buf[32], 0xEE) << c.name;  // nothing written past the parameter
  }
}

TEST(Advertising, NoDeviceIsReportedAsFailure) {
  HciOps o = sink();
  o.open = [](int) { return -1; };
  hciOps = o;
  EXPECT_EQ(enableAdv(1), -1);
  EXPECT_EQ(setAdvData(0x06, "x", 0, 0), -1);
  o = sink();
  o.send = [](int, uint16_t, uint16_t, const void*, int) { return -1; };
  hciOps = o;
  EXPECT_EQ(setAdvData(0x06, "x", 0, 0), -2);
  hciOps = hciOpsDefaults();
}

}  // namespace
