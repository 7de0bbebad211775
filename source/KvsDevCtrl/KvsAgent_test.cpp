// The cloud agent's requests and messages end to end: the agent peer (sim/peers/cloud_agent.py)
// writes request files and sends 218..227 on the box's queue 1000; a pump hands them to
// KvsDevCtrl_func as the hub's relay does, and keeps every other message for the checks.
#include <cjson/cJSON.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "KvsDevCtrl/KvsDataProtocol.h"
#include "KvsDevCtrl/KvsDevCtrl.h"
#include "KvsDevCtrl/KvsJson.h"
#include "KvsDevCtrl/kvs_test_util.h"
#include "Msg/msg_queue.h"
#include "Setting/BbxConfig.h"
#include "Status/status.h"
#include "boxlib.h"
#include "cloud/Cloud/cloud_link.h"
#include "cloud/Cloud/cloud_test_util.h"
#include "cloud/Cloud/cloud_threads.h"

namespace {

using kvs_test::agent;
using kvs_test::drain_cloud_queue;
using kvs_test::messages;
using kvs_test::num;
using kvs_test::Pump;
using kvs_test::shell_quote;
using kvs_test::str;

// Quotes the text for the shell, so JSON with quotes, spaces or a newline reaches the peer as one
// argument. The extra options are appended unquoted, so a caller can pass several words in them.
// The parsed answer belongs to the caller, who must delete it.
cJSON* request(const std::string& text, const std::string& more = "") {
  return agent("request " + shell_quote(text) + " " + more);
}

// Hands a request over without waiting, lets the pump handle it, then drains queue 1004:
// everything the request causes is on the queue once its handling has returned.
cJSON* request_then_drain(Pump& pump, const std::string& text, const std::string& more = "") {
  // The count is read before the request goes out. Read afterwards, it could already include a
  // quickly handled request, and the wait for one more would then wait for a request that is not
  // coming.
  const int before = pump.handled();
  // Count and timeouts of zero make the peer return without collecting messages, so whatever the
  // handling sends stays on the queue for the drain below.
  cJSON_Delete(agent("request " + shell_quote(text) + " --count 0 --timeout 0 --gone-wait 0 " + more));
  pump.wait_handled(before + 1);
  // Five is more than the largest case here needs: the empty keyword causes three messages, so a
  // surplus one would still be collected and fail the comparison.
  return agent("drain --count 5 --timeout 0.3");
}

// A missing field gives a null item, which cJSON_IsTrue reports as false, so an answer without the
// field counts as "not gone".
bool request_gone(const cJSON* answer) {
  return cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(answer, "request_gone"));
}

void expect_clean_reply(const cJSON* m) {
  const cJSON* problems = cJSON_GetObjectItemCaseSensitive(m, "problems");
  EXPECT_EQ(cJSON_GetArraySize(problems), 0) << cJSON_PrintUnformatted(problems);
}

// Initialises the module once for the whole suite and empties the cloud queue before each test,
// because messages on the queue outlive the test that caused them and would be counted by the next
// one.
class KvsAgent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { KvsDevCtrlInit(); }
  void SetUp() override { drain_cloud_queue(); }
};

TEST_F(KvsAgent, UnknownCommandGetsTheErrorReplyFile) {
  Pump pump;
  // The name "reboot" is known here only as a value inside a setcommand request. As a top-level
  // command it matches nothing, so no handler runs and the text comes back as an error.
  cJSON* a = request(R"({"command":"reboot","params":[{"a":1}]})");
  ASSERT_EQ(cJSON_GetArraySize(messages(a)), 1);
  const cJSON* m = cJSON_GetArrayItem(messages(a), 0);
  EXPECT_EQ(num(m, "msg_id"), 650);
  EXPECT_EQ(str(m, "path"), "/tmp/error_json.txt");
  // The length field counts the characters of the path, not of the reply: "/tmp/" has 5 and
  // "error_json.txt" has 14, which makes 19.
  EXPECT_EQ(num(m, "length"), 19);
  EXPECT_EQ(str(m, "reply"),
            R"({"respond":"reboot","return":"fail","error":"command does not match",)"
            R"("params":[{"a":1}]})");
  expect_clean_reply(m);
  EXPECT_TRUE(request_gone(a));
  cJSON_Delete(a);

  // Without a command item there is no name to answer under, so the reply uses "error" as its
  // respond value and still echoes the params.
  a = request(R"({"params":[{"x":"y"}]})");
  m = cJSON_GetArrayItem(messages(a), 0);
  EXPECT_EQ(str(m, "reply"), R"({"respond":"error","return":"fail",)"
                             R"("error":"Unable to check command item","params":[{"x":"y"}]})");
  cJSON_Delete(a);
}

TEST_F(KvsAgent, TextsThatAreNotJsonGetNoReply) {
  Pump pump;
  cJSON* a = request("hello", "--timeout 2");
  EXPECT_EQ(cJSON_GetArraySize(messages(a)), 0);
  // No reply does not mean the file is left behind: the request file is removed even when its text
  // is not understood.
  EXPECT_TRUE(request_gone(a));
  cJSON_Delete(a);
  // Nor a keyword: half-written JSON begins no keyword.
  for (const char* text : {"{\"command\":\"testvol", "lonely"}) {
    SCOPED_TRACE(text);
    // The second text begins with the keyword "lon" but is longer than it, so it must not switch
    // the live view on.
    a = request_then_drain(pump, text);
    EXPECT_EQ(cJSON_GetArraySize(messages(a)), 0);
    cJSON_Delete(a);
  }
}

TEST_F(KvsAgent, TestVolumeRepliesAndAsksTheHub) {
  Pump pump;
  cJSON* a = request(R"({"command":"testvolume","params":[{"volume":"3"}]})");
  const cJSON* m = cJSON_GetArrayItem(messages(a), 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(num(m, "msg_id"), 650);
  const std::string path = str(m, "path");
  // The number in the name varies from reply to reply, so the test checks its form, one to six
  // digits, instead of a value.
  EXPECT_TRUE(std::regex_match(path, std::regex(R"(^/tmp/testvolume_[0-9]{1,6}_json\.txt$)")))
      << path;
  EXPECT_EQ(num(m, "length"), int(path.size()));
  EXPECT_EQ(str(m, "session"), "agent-session");
  EXPECT_EQ(str(m, "reply"),
            R"({"respond":"testvolume","return":"success","error":"","params":[{"volume":"3"}]})");
  expect_clean_reply(m);
  cJSON_Delete(a);
  // The handler asks the hub for the test tone with message 36 and returns its reply text. The
  // pump keeps that message apart from the agent's replies, with the text "3" already turned into
  // the number 3.
  const auto others = pump.others();
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].msg_id, 36);
  EXPECT_EQ(others[0].param1, 3);
}

TEST_F(KvsAgent, KeywordsAskTheAgentForLiveViewAndCamera) {
  Pump pump;
  // A keyword matches when the text is the keyword or a beginning of it, so the empty text
  // matches the first of each pair; anything more than the keyword matches nothing.
  using Sent = std::vector<std::pair<int, int>>;
  // Each case lists the messages in the order they must arrive. "lo" begins both live-view
  // keywords and the first of the pair wins, giving option 1; "loff" fits only the second and
  // gives option 0. The empty text begins every keyword, so it yields one message from each of the
  // three pairs.
  struct Case {
    const char* text;
    Sent sent;  // message id and option, in order
  } cases[] = {{"lon", {{653, 1}}},
               {"lo", {{653, 1}}},
               {"loff", {{653, 0}}},
               {"rear", {{654, 1}}},
               {"fr", {{654, 0}}},
               {"aoff", {{652, 0}}},
               {"a", {{651, 0}}},
               {"", {{651, 0}, {653, 1}, {654, 0}}},
               {"loff\n", {}},
               {" front", {}},
               {"lonx", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    cJSON* a = request_then_drain(pump, c.text);
    Sent got;
    for (int i = 0; i < cJSON_GetArraySize(messages(a)); ++i) {
      const cJSON* m = cJSON_GetArrayItem(messages(a), i);
      got.emplace_back(num(m, "msg_id"), num(m, "option"));
      // These messages carry no reply file, so their path field stays empty.
      EXPECT_EQ(str(m, "path"), "");
    }
    // Comparing whole vectors checks ids, options, order and number at once; a keyword that should
    // match nothing must leave the vector empty.
    EXPECT_EQ(got, c.sent);
    cJSON_Delete(a);
  }
}

TEST_F(KvsAgent, OverlayKeywordIsCutToItsField) {
  Pump pump;
  // The clearing is done on the working copy, while the checks below read the stored
  // configuration, so they also show that the keyword's change was committed.
  std::memset(bbx_cfg_info_last.mOsdCustom, 0, sizeof bbx_cfg_info_last.mOsdCustom);
  cJSON_Delete(request_then_drain(pump, "co Hello"));
  EXPECT_STREQ(bbx_cfg_info.mOsdCustom, "Hello");
  // The same two characters are sent twice in this test with different length fields. With 4 the
  // overlay text stays as it was; with 3, further down, it is emptied.
  cJSON_Delete(request_then_drain(pump, "co", "--length 4"));
  EXPECT_STREQ(bbx_cfg_info.mOsdCustom, "Hello");  // two characters change nothing
  const std::string long_text = "co " + std::string(50, 'Z');
  cJSON_Delete(request_then_drain(pump, long_text));
  // Of the 50 letters 31 remain, which leaves one byte of the 32 for the terminator. The bounded
  // strnlen makes a missing terminator show up as 32 characters and a failed comparison, not as a
  // read past the field.
  EXPECT_EQ(std::string(bbx_cfg_info.mOsdCustom, strnlen(bbx_cfg_info.mOsdCustom, 32)),
            std::string(31, 'Z'));
  cJSON_Delete(request_then_drain(pump, "co", "--length 3"));
  EXPECT_STREQ(bbx_cfg_info.mOsdCustom, "");  // a short length field empties the text
}

TEST_F(KvsAgent, NewSessionReply) {
  Pump pump;
  // This message has no request file. The count travels in the option field and comes back as the
  // text "3" in sessioncount, under session "0".
  cJSON* a = agent("message 226 --option 3");
  const cJSON* m = cJSON_GetArrayItem(messages(a), 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(num(m, "msg_id"), 650);
  EXPECT_EQ(str(m, "session"), "0");
  EXPECT_EQ(str(m, "reply"), R"({"respond":"newsession","return":"success","error":"",)"
                             R"("params":[{"sessioncount":"3"}]})");
  EXPECT_TRUE(std::regex_match(str(m, "path"), std::regex(R"(^/tmp/newsession_[0-9]+_json\.txt$)")));
  expect_clean_reply(m);
  cJSON_Delete(a);
}

TEST_F(KvsAgent, RequestPathsOutsideTheAgentFolderAreRefused) {
  Pump pump;
  // The results are ignored because the folders may already exist from an earlier run.
  mkdir("/tmp/sub", 0700);
  mkdir("/mnt/extsd", 0700);
  const char* json = R"({"command":"reboot"})";
  // Each path breaks the rule in its own way: another folder, a subfolder of /tmp, a different
  // extension, and a detour through ".." that still ends in /tmp. The last one shows that the path
  // is judged as written, not by where it leads.
  for (const char* path : {"/mnt/extsd/req.json", "/tmp/sub/req.json", "/tmp/req.txt",
                           "/tmp/../tmp/req.json"}) {
    SCOPED_TRACE(path);
    cJSON* a = request_then_drain(pump, json, std::string("--path ") + path);
    EXPECT_EQ(cJSON_GetArraySize(messages(a)), 0);
    struct stat st{};
    EXPECT_EQ(stat(path, &st), 0);  // neither read nor removed
    cJSON_Delete(a);
    // The refused file is still there by design, so the test removes it itself.
    unlink(path);
  }
  // A link in the agent's folder is not followed, and neither it nor its target is removed.
  {
    // The temporary stream is closed at the end of this statement, so the target is complete
    // before the link to it is made.
    std::ofstream("/mnt/extsd/target.json") << json;
    ASSERT_EQ(symlink("/mnt/extsd/target.json", "/tmp/link.json"), 0);
    KVS_SESSION_BLOCK block{};
    std::strcpy(block.path, "/tmp/link.json");
    // Called directly instead of through the queue, so that the refusal can be seen in the return
    // value.
    EXPECT_EQ(KvsDevCtrl_func(218, &block), -1);
    struct stat st{};
    // lstat looks at the link itself and stat at the target; together they show that neither was
    // removed.
    EXPECT_EQ(lstat("/tmp/link.json", &st), 0);
    EXPECT_EQ(stat("/mnt/extsd/target.json", &st), 0);
    unlink("/tmp/link.json");
  }
  // Collects whatever the direct call might have sent: a refused request must not produce an error
  // reply either.
  cJSON* a = agent("drain --count 1 --timeout 0.5");
  EXPECT_EQ(cJSON_GetArraySize(messages(a)), 0);
  cJSON_Delete(a);
}

TEST_F(KvsAgent, ReplyFilesAreNeverWrittenThroughALink) {
  Pump pump;
  std::ofstream("/tmp/victim") << "keep";
  // The error reply has a fixed file name, so the link can be put in its place beforehand. symlink
  // fails if the name is taken, so a reply file left by an earlier test would stop this one here.
  ASSERT_EQ(symlink("/tmp/victim", "/tmp/error_json.txt"), 0);
  cJSON* a = request(R"({"command":"nope"})");
  const cJSON* m = cJSON_GetArrayItem(messages(a), 0);
  ASSERT_NE(m, nullptr);
  // The reply must still arrive in good order; leaving the link's target alone is not enough.
  expect_clean_reply(m);
  std::ifstream f("/tmp/victim");
  std::string kept;
  f >> kept;
  EXPECT_EQ(kept, "keep");
  cJSON_Delete(a);
}

TEST_F(KvsAgent, ConnectStartsHeartbeatAndPingMonitor) {
  cloud_test::loopback_up();
  // The endpoint is filled in before message 219 is sent, because handling that message starts the
  // heartbeat and the ping monitor that use it.
  cloudEndpoint = cloudEndpointDefaults();
  std::snprintf(cloudEndpoint.host, sizeof cloudEndpoint.host, "127.0.0.1");
  cloudEndpoint.port = 9;  // nothing listens: heartbeats fail fast
  std::snprintf(cloudEndpoint.ping_address, sizeof cloudEndpoint.ping_address, "127.0.0.1");
  cloudEndpoint.ping_timeout_ms = 200;
  Pump pump;
  cJSON_Delete(agent("message 219 --count 0 --timeout 0"));
  // The peer returns at once, so the test polls for up to 500 times 20 ms, 10 seconds, until the
  // monitor reports an answer.
  for (int i = 0; i < 500 && GetNetworkMonitorState() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(devicestatus.mCloudConnected, 1u);
  EXPECT_EQ(IsPingMonitoringRunning(), 1);
  EXPECT_EQ(GetNetworkMonitorState(), 1);  // the loopback answered
  EXPECT_TRUE(CloudHeartbeatRunning());
  devicestatus.mRecording = 1;
  cJSON_Delete(agent("message 220 --count 0 --timeout 0"));
  // Waits up to 5 seconds for the disconnect to be handled before the state is checked.
  for (int i = 0; i < 500 && devicestatus.mCloudConnected != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(devicestatus.mCloudConnected, 0u);
  StopPingMonitoringThread();
  // The heartbeat may be in the middle of an attempt when the link is dropped, so its end is
  // awaited for up to 10 seconds. Left running, it would reach into the tests that follow.
  for (int i = 0; i < 1000 && CloudHeartbeatRunning(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(CloudHeartbeatRunning());
}

TEST_F(KvsAgent, SessionMessagesAndRecordRestart) {
  Pump pump;
  devicestatus.mRecording = 0;
  // Starts from a state other than 0, so that the check at the end proves message 222 reset it.
  devicestatus.mAppLiveState = 2;
  cJSON_Delete(agent("message 221 --count 0 --timeout 0"));
  for (int i = 0; i < 500 && devicestatus.mCloudSession != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(devicestatus.mCloudSession, 1u);
  cJSON_Delete(agent("message 222 --count 0 --timeout 0"));
  // Message 222 gives no reply to the agent. The request to the hub is the sign that it was
  // handled, and the status fields are read right after that, so they must be cleared by then.
  for (int i = 0; i < 500 && pump.others().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto others = pump.others();
  ASSERT_EQ(others.size(), 1u);
  // This is the same message the recstart command sends, here marked with source 2.
  EXPECT_EQ(others[0].msg_id, 155);
  EXPECT_EQ(others[0].app.source, 2);
  EXPECT_EQ(devicestatus.mCloudSession, 0u);
  EXPECT_EQ(devicestatus.mAppLiveState, 0);
}

TEST_F(KvsAgent, LogsOfAFullRunHoldNoSecrets) {
  const char* secret = "hunter2-Secret";
  // Capturing starts before the pump exists and the text is read after the pump's scope has
  // closed, so what the pump logs while working or ending is included.
  kvs_test::LogCapture capture;
  {
    Pump pump;
    cJSON_Delete(agent("message 221 --count 0 --timeout 0"));
    // The handler does not know a "password" item and reports it as unknown, so this also checks
    // that such a report leaves out the value.
    cJSON* a = request(std::string(R"({"command":"testvolume","params":[{"volume":"2",)") +
                       R"("password":")" + secret + R"("}]})");
    // The agent's reply echoes what it sent; only the log must not.
    EXPECT_NE(str(cJSON_GetArrayItem(messages(a), 0), "reply").find(secret), std::string::npos);
    cJSON_Delete(a);
    cJSON_Delete(request(std::string(R"({"command":"setnetwork","params":[{"password":")") +
                         secret + R"("}]})", "--count 0 --timeout 0.5"));
    cJSON_Delete(request(std::string("not json ") + secret, "--count 0 --timeout 0.5"));
    cJSON_Delete(agent("message 226 --option 1"));
    cJSON_Delete(agent("message 227 --count 0 --timeout 0.5"));
  }
  const std::string log = capture.text();
  // Without this check an empty capture would pass the two searches below.
  EXPECT_NE(log.find("MSG_ID_CONNECT_KVS_SESSION"), std::string::npos);  // the log was caught
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  EXPECT_EQ(log.find("\"command\""), std::string::npos);  // no request body
}

}  // namespace

namespace {

// With queue 1004 full, a live-view message is dropped, but a reply waits for the agent to
// make room; only a queue that stays full past the bound loses it, and then its file too.
TEST_F(KvsAgent, RepliesWaitForRoomInAFullQueue) {
  const int q = msg_queue_open(MSG_KEY_CLOUD, "test");
  KVS_SESSION_BLOCK filler{};
  int queued = 0;
  while (KvsDataSend(651, &filler) == 0) ++queued;
  ASSERT_GT(queued, 0);
  EXPECT_EQ(KvsDataSend(653, &filler), -1);
  std::vector<int> ids;
  std::string path;
  std::thread agent_side([&] {
    // The delay lets the reply meet a full queue and start waiting before the first message is
    // taken out.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The limit makes the thread end even if the reply does not come, so the join below cannot
    // hang.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    CLOUD_MSG m;
    while (std::chrono::steady_clock::now() < end) {
      if (msg_queue_receive(q, &m, sizeof m.usrData, MSG_TYPE_CLOUD) <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      ids.push_back(m.usrData.msg_id);
      if (m.usrData.msg_id == 650) {
        path.assign(m.usrData.kvs.path, strnlen(m.usrData.kvs.path, sizeof m.usrData.kvs.path));
        break;
      }
    }
  });
  EXPECT_EQ(KvsJsonSend(KVS_CMD_SETCOMMAND, "s-full", R"({"respond":"setcommand"})"), 0);
  agent_side.join();
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.back(), 650);
  // If 10 fillers fitted, 11 messages must come out: the fillers and the reply, without the
  // dropped 653. The ids and the path are written by the other thread, so they are read after the
  // join.
  EXPECT_EQ(int(ids.size()), queued + 1);
  EXPECT_TRUE(std::regex_match(path, std::regex(R"(^/tmp/setcommand_[0-9]+_json\.txt$)"))) << path;
  // The peer, which normally takes the reply file, is not involved here, so the test deletes it.
  unlink(path.c_str());

  // Nobody takes anything: the reply gives up after its bound and leaves no file behind.
  auto reply_files = [] {
    int n = 0;
    if (DIR* d = opendir("/tmp")) {
      while (const dirent* e = readdir(d)) n += std::strncmp(e->d_name, "setcommand_", 11) == 0;
      closedir(d);
    }
    return n;
  };
  // Counted beforehand and compared as a difference, so files from elsewhere do not matter.
  const int files = reply_files();
  while (KvsDataSend(651, &filler) == 0) {
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(KvsJsonSend(KVS_CMD_SETCOMMAND, "s-gone", R"({"respond":"setcommand"})"), -1);
  // The elapsed time shows that the send waited its full bound and did not fail at the first
  // refusal.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(KVS_SURE_SEND_MS));
  EXPECT_EQ(reply_files(), files);
  drain_cloud_queue();
}

TEST_F(KvsAgent, PendingReplyIsSentOnceAndANewerOneReplacesIt) {
  EXPECT_EQ(KvsSendPendingReply(), -1);
  // Both texts are heap copies and the test does not free them: the pending slot takes them over,
  // including the one that is replaced.
  KvsSetPendingReply(KVS_CMD_SETCOMMAND, "s-old", strdup(R"({"respond":"old"})"));
  KvsSetPendingReply(KVS_CMD_SETCOMMAND, "s-new", strdup(R"({"respond":"setcommand"})"));
  EXPECT_EQ(KvsSendPendingReply(), 0);
  // Sending empties the slot, so a second call has nothing left and returns -1 as at the start.
  EXPECT_EQ(KvsSendPendingReply(), -1);
  // Asks for two messages although one is expected, so that the replaced reply would be noticed if
  // it were sent as well.
  cJSON* a = agent("drain --count 2 --timeout 0.5");
  ASSERT_EQ(cJSON_GetArraySize(messages(a)), 1);
  const cJSON* m = cJSON_GetArrayItem(messages(a), 0);
  EXPECT_EQ(str(m, "session"), "s-new");
  EXPECT_EQ(str(m, "reply"), R"({"respond":"setcommand"})");
  EXPECT_TRUE(std::regex_match(str(m, "path"), std::regex(R"(^/tmp/setcommand_[0-9]+_json\.txt$)")));
  expect_clean_reply(m);
  cJSON_Delete(a);
}

}  // namespace

namespace {

// The suffix is the last three octets with the colons dropped, 6 characters and a terminator. When
// ifconfig prints nothing, the call returns -1, sets the address to zeros and leaves the suffix as
// the caller had it.
TEST(KvsMacId, FirstInterfaceOfIfconfigGivesAddressAndSuffix) {
  char mac[18], suffix[7] = "keep";
  ASSERT_EQ(GetMacID(mac, suffix), 0);  // the box lists the Wi-Fi module
  EXPECT_STREQ(mac, "00:E0:4C:B8:21:7F");
  EXPECT_STREQ(suffix, "B8217F");
  struct stat st{};
  EXPECT_NE(stat("/tmp/mac_address.txt", &st), 0);  // the scratch file is removed
  ASSERT_EQ(box_answer_set("ifconfig", "", 0), 0);
  std::strcpy(suffix, "keep");
  EXPECT_EQ(GetMacID(mac, suffix), -1);
  EXPECT_STREQ(mac, "00:00:00:00:00:00");
  EXPECT_STREQ(suffix, "keep");
  // Takes the prepared answer back, so that later calls of ifconfig are not answered with the
  // empty text.
  box_answer_clear("ifconfig");
}

}  // namespace
