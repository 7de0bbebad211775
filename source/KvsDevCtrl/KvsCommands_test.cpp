// The cloud agent's command set end to end: the agent peer hands requests over on queue 1000,
// a pump plays the hub's relay, and the checks read the replies (queue 1004 and the reply
// files), the messages to the hub and the settings file in flash (read with Python).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "KvsDevCtrl/KvsCommands.h"
#include "KvsDevCtrl/KvsDataProtocol.h"
#include "KvsDevCtrl/kvs_test_util.h"
#include "Power/BatteryLine.h"
#include "Setting/BbxConfig.h"
#include "Setting/SettingFile.h"
#include "Status/status.h"

using namespace kvs_test;

namespace {

// Path of the script with which InformationReportsTheReloadedSettings writes fields straight into
// flash, past the records in memory, so that the reply shows whether the handler reloaded them.
const char* const SETTINGS_PY = DASHCAM_SOURCE_DIR "/source/Setting/settings_file.py";

// Signed 32-bit integers (or one byte, width 1) of the flash settings file at these offsets.
std::vector<int> flash_values(const std::vector<std::pair<int, int>>& at) {
  // Builds a one-line Python program that prints every asked value, and then parses its output.
  // For {{326, 4}, {178, 1}} the tuple becomes (struct.unpack_from('<i',d,326)[0],d[178],), so
  // four-byte values are signed and single bytes come back as 0..255, in the order asked.
  std::string py = "import struct;d=open('/dev/nandg','rb').read();print(' '.join(str(";
  std::string args;
  for (const auto& [off, width] : at)
    args += (args.empty() ? "" : ",") + std::string(width == 1 ? "d[" : "struct.unpack_from('<i',d,") +
            std::to_string(off) + (width == 1 ? "]" : ")[0]");
  // The comma before the closing bracket keeps a single value a tuple: (d[57],) can be iterated,
  // while (d[57]) would be a plain integer and the Python program would fail.
  py += "v) for v in (" + args + ",)))";
  const std::string out = run("/usr/bin/python3 -c " + shell_quote(py));
  std::vector<int> values;
  size_t pos = 0;
  while (pos < out.size()) {
    // stoi reports how many characters it took, which moves pos to the separator. The loop below
    // must also skip a final newline, because stoi throws on a text without digits.
    size_t used = 0;
    values.push_back(std::stoi(out.substr(pos), &used));
    pos += used;
    while (pos < out.size() && (out[pos] == ' ' || out[pos] == '\n')) ++pos;
  }
  return values;
}

// The checks add this to record offsets, the same ones the settings key table uses: time_zone at
// 298 is read from file offset 326.
constexpr int kFileHeader = 28;  // the settings file's header before the record

// Both records equal, known values, committed to flash.
void reset_settings() {
  // The edits go to bbx_cfg_info_last, and CommitSetting must come after them so that flash and
  // bbx_cfg_info hold them too.
  ResetSetting();
  BBX_CONFIG_INFO& c = bbx_cfg_info_last;
  // No request in this file asks for zone 24, so a zone stored by a test can be told from this
  // starting value.
  c.Environment_cfg.mTimeZoneIndex = 24;
  c.Environment_cfg.mSummerTime = 0;
  c.Environment_cfg.mGmtHour = 0;
  c.Environment_cfg.mGmtMinute = 0;
  // The pass phrase that the refused cases of the network test expect to find unchanged.
  std::snprintf(c.Environment_cfg.mApPassword, sizeof c.Environment_cfg.mApPassword, "%s",
                "29517036");
  CommitSetting();
}

// The fixture sets up the agent once for the suite, while the settings records, the flash file and
// devicestatus are shared by the whole process and outlive a test. SetUp therefore puts back what
// the tests change and rely on, so that they can run in any order.
class KvsCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { KvsDevCtrlInit(); }
  void SetUp() override {
    drain_cloud_queue();
    VirtualPause::install();
    reset_settings();
    // With the recorder already running, a recstart request is answered at once, as the command
    // table expects. RecordStartReplyWaitsForTheRecorder sets the stopped state itself to get the
    // late reply.
    devicestatus.mRecording = DEVICE_REC_RECORDING;
    devicestatus.mParking = 0;
  }
};

// Picks how a reply is checked. DATA wants one object in params, ECHO wants the request's own
// params back, SELF is held only to its command name and result, and NONE must bring no reply at
// all.
enum Kind { DATA, ECHO, SELF, NONE };

// Runs the requests one after another through a single pump. Settings are reset only in SetUp, so
// a row sees what earlier rows stored; the expectations here cover replies and messages, not
// stored values.
TEST_F(KvsCommands, EveryCommandGivesItsReplyKindAndMessages) {
  struct Case {
    const char* request;
    Kind kind;
    const char* ret;               // "return" of the one reply
    std::vector<int> hub;          // queue 1000, in order
    std::vector<std::pair<int, int>> agent;  // queue 1004 besides 650: id, option
  } cases[] = {
      {R"({"command":"getinformation"})", DATA, "success", {}, {}},
      {R"({"command":"getconfiguration"})", DATA, "success", {}, {}},
      {R"({"command":"setconfiguration","params":[{"speakervolume":"4"}]})", SELF, "success", {161}, {}},
      {R"({"command":"setconfiguration"})", SELF, "fail", {}, {}},
      {R"({"command":"getfilelist","params":[{"type":"0"}]})", DATA, "success", {}, {}},
      {R"({"command":"filedownload","params":[{"a":"1"}]})", NONE, "", {}, {}},
      {R"({"command":"startliveview","params":[{"video":"1","audio":"0"}]})", ECHO, "success", {}, {{653, 1}}},
      {R"({"command":"changeliveview","params":[{"video":"2"}]})", ECHO, "success", {}, {{654, 1}}},
      {R"({"command":"changeliveview","params":[{"video":"1"}]})", ECHO, "success", {}, {{654, 0}}},
      {R"({"command":"stopliveview"})", ECHO, "success", {}, {{654, 0}, {653, 0}}},
      {R"({"command":"startrecordvod","params":[{"a":"1"}]})", NONE, "", {}, {}},
      {R"({"command":"stoprecordvod"})", NONE, "", {}, {}},
      {R"({"command":"changevtrack"})", NONE, "", {}, {}},
      {R"({"command":"newfirmware"})", SELF, "fail", {}, {}},
      {R"({"command":"newbinaryfile","params":[{"url":"http://cloud.test/x","filename":"speedcam.bin"}]})", SELF, "fail", {}, {}},
      {R"({"command":"newvoicefile","params":[{}]})", SELF, "fail", {}, {}},
      {R"({"command":"setcommand","params":[{"command":"reboot","param":"0"}]})", SELF, "success", {85}, {}},
      {R"({"command":"setcommand","params":[{"command":"format"}]})", SELF, "success", {160}, {}},
      {R"({"command":"setcommand","params":[{"command":"confreset","param":"5"}]})", SELF, "success", {59}, {}},
      {R"({"command":"setcommand","params":[{"command":"recstart"}]})", SELF, "success", {155}, {}},
      {R"({"command":"setcommand","params":[{"command":"selfdestruct"}]})", NONE, "", {}, {}},
      {R"({"command":"getstatus"})", DATA, "success", {}, {}},
      {R"({"command":"testvolume","params":[{"volume":"5"}]})", ECHO, "success", {36}, {}},
      {R"({"command":"ldwslineget"})", DATA, "success", {}, {}},
      {R"({"command":"ldwslineset","params":[{"bonnet-y":"700","center-x":"1200"}]})", ECHO, "success", {175}, {}},
      {R"({"command":"sendsignal","params":[{"signal":"2"}]})", ECHO, "success", {}, {}},
      {R"({"command":"setvodspeed"})", NONE, "", {}, {}},
      {R"({"command":"setvodcrop"})", NONE, "", {}, {}},
      {R"({"command":"setcloudconfiguration","params":[{"eventupload":"1"}]})", ECHO, "success", {}, {}},
      {R"({"command":"getcloudconfiguration"})", DATA, "success", {}, {}},
      {R"({"command":"setcallcommand"})", NONE, "", {}, {}},
      {R"({"command":"startemergencyrecord"})", ECHO, "success", {70}, {}},
      {R"({"command":"setnetwork","params":[{"id":"cam","password":"abcdefgh"}]})", SELF, "success", {85}, {}},
      {R"({"command":"getnetwork"})", DATA, "success", {}, {}},
      {R"({"command":"newsession","params":[{"a":"1"}]})", NONE, "", {}, {}},
      {R"({"command":"keepalive"})", NONE, "", {}, {}},
  };
  Pump pump;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Forgets the messages of the row before, so that the hub list below belongs to this request
    // alone.
    pump.clear();
    // Where no reply may come the bound is the wait itself: short, longer when the agent must
    // first see its own messages.
    cJSON* a = handled_request(pump, c.request, c.kind != NONE ? 15 : c.agent.empty() ? 0.3 : 3);
    pump.settle();
    std::vector<cJSON*> got = replies(a);
    // An exact count, so a second reply fails as well as a missing one. It is an ASSERT because
    // got[0] is used below.
    ASSERT_EQ(got.size(), c.kind == NONE ? 0u : 1u);
    if (c.kind != NONE) {
      cJSON* req = cJSON_Parse(c.request);
      EXPECT_EQ(str(got[0], "respond"), str(req, "command"));
      EXPECT_EQ(str(got[0], "return"), c.ret);
      const cJSON* params = cJSON_GetObjectItemCaseSensitive(got[0], "params");
      if (c.kind == DATA) {
        EXPECT_EQ(cJSON_GetArraySize(params), 1);
        EXPECT_TRUE(cJSON_IsObject(reply_object(got[0])));
      } else if (c.kind == ECHO) {
        // A request without params, such as stopliveview, must still be answered with an empty
        // array, not with a missing member. cJSON_Compare takes names case-sensitively here and
        // does not mind the order of an object's members.
        const cJSON* sent = cJSON_GetObjectItemCaseSensitive(req, "params");
        cJSON* empty = cJSON_CreateArray();
        EXPECT_TRUE(cJSON_Compare(params, sent != nullptr ? sent : empty, true));
        cJSON_Delete(empty);
      }
      cJSON_Delete(req);
    }
    free_all(got);
    // The rows list the agent's messages without id 650, so it is filtered out before the
    // comparison.
    std::vector<std::pair<int, int>> agent_msgs;
    const cJSON* m = nullptr;
    cJSON_ArrayForEach(m, messages(a)) {
      if (num(m, "msg_id") != 650) agent_msgs.emplace_back(num(m, "msg_id"), num(m, "option"));
    }
    // Order matters: stopliveview must send 654 before 653, both with option 0. For changeliveview
    // the option is one below the video value, so "2" arrives as 1 and "1" as 0.
    EXPECT_EQ(agent_msgs, c.agent);
    cJSON_Delete(a);
    // Also compared in order, and an empty list means that the hub must get nothing, as for a
    // setconfiguration without params.
    EXPECT_EQ(pump.other_ids(), c.hub);
    // Messages to the hub carry source 1, except id 70 of the emergency recording, which must
    // carry 0.
    for (const auto& msg : pump.others()) EXPECT_EQ(msg.app.source, msg.msg_id == 70 ? 0 : 1);
  }
}

// Each case names the messages to the hub in order and the zone, hour and minute code that must be
// stored. The first message depends on the other keys: audiorec brings 37 in place of 161, and
// mem_assign adds 160 after the clock message 176.
TEST_F(KvsCommands, TimeZoneChangesStoreGmtAndSetTheClock) {
  struct Case {
    const char* params;
    std::vector<int> hub;
    int zone, hour, minute;
  } cases[] = {
      {R"({"time_zone":"28"})", {161, 176}, 28, -3, -1},
      {R"({"summer_time":"1","time_zone":"2"})", {161, 176}, 2, 12, 2},
      // Together with an earlier case the zone still moves the clock.
      {R"({"audiorec":"0","time_zone":"35"})", {37, 176}, 35, -9, -1},
      {R"({"mem_assign":"2","time_zone":"10"})", {161, 176, 160}, 10, 8, 2},
  };
  Pump pump;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // Back to zone 24 with offset 0 for each case, so that the values checked below can only come
    // from this request.
    reset_settings();
    pump.clear();
    cJSON* a = handled_request(pump, std::string(R"({"command":"setconfiguration","params":[)") +
                                         c.params + "]}");
    pump.settle();
    std::vector<cJSON*> got = replies(a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(str(got[0], "return"), "success");
    free_all(got);
    cJSON_Delete(a);
    EXPECT_EQ(pump.other_ids(), c.hub);
    const BBX_ENVIRONMENT_CFG& env = bbx_cfg_info_last.Environment_cfg;
    EXPECT_EQ(int(env.mTimeZoneIndex), c.zone);
    EXPECT_EQ(int(env.mGmtHour), c.hour);
    EXPECT_EQ(int(env.mGmtMinute), c.minute);
    if (c.hub[0] == 161) {  // committed here (the sound-recording case leaves it to the hub)
      // Reads the zone, the hour and the minute code from file offsets 326, 210 and 214. All three
      // must reach flash together, since the offset is derived from the zone.
      EXPECT_EQ(flash_values({{kFileHeader + 298, 4}, {kFileHeader + 182, 4}, {kFileHeader + 186, 4}}),
                (std::vector<int>{c.zone, c.hour, c.minute}));
    }
    for (const auto& m : pump.others()) {
      if (m.msg_id == 161) {
        // Only the card assignment case ends with 160, and its 161 must carry action 4; in the
        // other cases 161 carries 0.
        EXPECT_EQ(m.app.action, c.hub.back() == 160 ? 4 : 0);
      }
    }
  }
}

// A zone the table does not hold is refused whole: the stored zone, its clock offset and every
// other key stay; a later write of another key changes only that key.
TEST_F(KvsCommands, RefusedTimeZoneChangesNothing) {
  Pump pump;
  // Sends one setconfiguration request and gives back its result. With no reply or several it
  // returns a text that is neither "success" nor "fail", so either comparison below fails.
  auto set = [&](const std::string& params) {
    pump.clear();
    cJSON* a = handled_request(
        pump, R"({"command":"setconfiguration","params":[)" + params + "]}");
    pump.settle();
    std::vector<cJSON*> got = replies(a);
    const std::string ret = got.size() == 1 ? str(got[0], "return") : "no single reply";
    free_all(got);
    cJSON_Delete(a);
    return ret;
  };
  // Takes the whole flash file as hexadecimal text, so that a change to any byte shows up, not
  // only one to the keys under test.
  auto flash_record = [] {
    return run("/usr/bin/python3 -c " +
               shell_quote("import sys;sys.stdout.write(open('/dev/nandg','rb').read().hex())"));
  };
  // A valid zone first, so that the refusals have a stored zone and offset to leave alone.
  ASSERT_EQ(set(R"({"time_zone":"9"})"), "success");
  const std::string before = flash_record();
  // The values lie on both sides of the range 0..38, with 39 as the first one above it. The
  // longest does not fit 32 bits: kvs_text_int wraps it to 1215752191, which is still refused.
  for (const char* bad : {"99999999999", "-1", "99", "39", "300"}) {
    SCOPED_TRACE(bad);
    // The valid speakervolume stands before the bad zone on purpose: a handler that wrote key by
    // key would have stored the volume before it met the zone.
    EXPECT_EQ(set(std::string(R"({"speakervolume":"1","time_zone":")") + bad + "\"}"), "fail");
    EXPECT_TRUE(pump.other_ids().empty());
    EXPECT_EQ(flash_record(), before);
    EXPECT_EQ(int(bbx_cfg_info_last.Environment_cfg.mTimeZoneIndex), 9);
  }
  // summer_time takes only 0 and 1, so 2 is the first value above its range.
  EXPECT_EQ(set(R"({"summer_time":"2"})"), "fail");
  EXPECT_EQ(flash_record(), before);
  ASSERT_EQ(set(R"({"speakervolume":"1"})"), "success");
  EXPECT_EQ(pump.other_ids(), (std::vector<int>{161}));
  // This commit would carry into flash anything that the refused requests had left in
  // bbx_cfg_info_last. Zone 9 must still be there with hour 9 and minute code 0, and only the
  // volume byte at record offset 150 is new.
  EXPECT_EQ(flash_values({{kFileHeader + 298, 4}, {kFileHeader + 182, 4}, {kFileHeader + 186, 4},
                          {kFileHeader + 150, 1}}),
            (std::vector<int>{9, 9, 0, 1}));
}

// Starts at -1 so that a hook that never ran differs from one that found no reply file. Atomic
// because the hook runs on the thread that pauses, while the test reads the result on its own.
std::atomic<int> replyFilesAtPause{-1};

// Proves the order reply, 161, pause, 160 for a mem_assign change. The hook looks into /tmp at the
// moment of the pause, when the reply file must already exist.
TEST_F(KvsCommands, CardAssignmentRepliesBeforeTheFormat) {
  Pump pump;
  VirtualPause::hook = [](int ms) {
    // Only the 300 ms wait before message 160 is of interest; a pause of another length must not
    // overwrite the count.
    if (ms != 300) return;
    // Nothing but this handler writes setconfiguration replies in this test.
    int found = 0;
    if (DIR* d = opendir("/tmp")) {
      while (const dirent* e = readdir(d))
        found += std::strncmp(e->d_name, "setconfiguration_", 17) == 0 ? 1 : 0;
      closedir(d);
    }
    replyFilesAtPause = found;
  };
  // The agent takes the reply only afterwards, so the file is still there at the pause.
  cJSON_Delete(agent("request " +
                     shell_quote(R"({"command":"setconfiguration","params":[{"mem_assign":"3"}]})") +
                     " --count 0 --timeout 0 --gone-wait 0"));
  // The request was sent without waiting for a reply, so the test has to wait here for the handler
  // before it drains the queue.
  pump.wait_handled(1);
  pump.settle();
  cJSON* a = agent("drain --count 5 --timeout 1 --idle 0.1");
  EXPECT_EQ(replyFilesAtPause.load(), 1);  // the reply file came before the wait for 160
  std::vector<cJSON*> got = replies(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(str(got[0], "return"), "success");
  free_all(got);
  cJSON_Delete(a);
  const auto others = pump.others();
  ASSERT_EQ(pump.other_ids(), (std::vector<int>{161, 160}));
  EXPECT_EQ(others[0].app.action, 4);
  {
    std::lock_guard l(VirtualPause::m);
    // Exactly one pause, of 300 ms. The list is read under VirtualPause's own lock because other
    // threads may pause too.
    EXPECT_EQ(VirtualPause::pauses, (std::vector<int>{300}));  // between 161 and 160
  }
  // Record offset 29 is the mem_assign byte.
  EXPECT_EQ(flash_values({{kFileHeader + 29, 1}}), (std::vector<int>{3}));
}

// hdr_f and hdr_r have the same offset, 91, in the key table. Writing only hdr_r must therefore
// make both keys read "1", and the 161 message must carry action 2.
TEST_F(KvsCommands, HdrKeysShareOneFieldAndAskForARestart) {
  Pump pump;
  cJSON* a = handled_request(pump, R"({"command":"setconfiguration","params":[{"hdr_r":"1"}]})");
  pump.settle();
  cJSON_Delete(a);
  const auto others = pump.others();
  ASSERT_EQ(pump.other_ids(), (std::vector<int>{161}));
  EXPECT_EQ(others[0].app.action, 2);
  a = handled_request(pump, R"({"command":"getconfiguration","params":[{"ts":"T1"}]})");
  std::vector<cJSON*> got = replies(a);
  ASSERT_EQ(got.size(), 1u);
  const cJSON* o = reply_object(got[0]);
  EXPECT_EQ(str(o, "hdr_f"), "1");
  EXPECT_EQ(str(o, "hdr_r"), "1");
  const std::vector<std::string> k = keys(o);
  // The request's ts comes first, then the 42 rows of the key table in table order, which makes 43
  // keys. A row added to the table changes this number and perhaps the last index.
  ASSERT_EQ(k.size(), 43u);
  EXPECT_EQ(k[0], "ts");
  EXPECT_EQ(k[1], "speakervolume");
  EXPECT_EQ(k[42], "osd_custom");
  free_all(got);
  cJSON_Delete(a);
  EXPECT_EQ(flash_values({{kFileHeader + 91, 1}}), (std::vector<int>{1}));
}

// With the recorder stopped, the reply to recstart is held back until message 60 arrives with
// option 1. The test checks that nothing comes before it, that option 2 does not release it, and
// that one report releases just one reply.
TEST_F(KvsCommands, RecordStartReplyWaitsForTheRecorder) {
  devicestatus.mRecording = DEVICE_REC_STOPPED;
  Pump pump;
  // No reply is expected yet, so the wait is kept short; the request must still reach the hub as
  // message 155.
  cJSON* a = handled_request(pump, R"({"command":"setcommand","params":[{"command":"recstart"}]})", 0.3);
  EXPECT_EQ(cJSON_GetArraySize(messages(a)), 0);
  cJSON_Delete(a);
  pump.settle();
  EXPECT_EQ(pump.other_ids(), (std::vector<int>{155}));
  post(60, 2);  // a start that the agent's own event asked for: not this reply's
  pump.settle();
  a = agent("drain --count 2 --timeout 0.3");
  EXPECT_EQ(cJSON_GetArraySize(messages(a)), 0);
  cJSON_Delete(a);
  post(60, 1);  // the recorder's report for the relayed request
  a = agent("drain --count 1 --timeout 30");  // ends at the reply
  std::vector<cJSON*> got = replies(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(str(got[0], "respond"), "setcommand");
  EXPECT_EQ(str(got[0], "return"), "success");
  free_all(got);
  cJSON_Delete(a);
  // A second report with nothing left waiting must bring no further reply.
  post(60, 1);
  a = agent("drain --count 2 --timeout 0.3");
  EXPECT_EQ(cJSON_GetArraySize(messages(a)), 0);  // exactly one
  cJSON_Delete(a);
}

// The counterpart for stopping: with the recorder already stopped, the reply does not wait for a
// report, yet 156 still goes to the hub with the request's param in voice_flag.
TEST_F(KvsCommands, RecordStopCarriesTheReasonAndRepliesAtOnceWhenStopped) {
  devicestatus.mRecording = DEVICE_REC_STOPPED;
  Pump pump;
  cJSON* a = handled_request(pump, R"({"command":"setcommand","params":[{"command":"recstop","param":"3"}]})");
  std::vector<cJSON*> got = replies(a);
  EXPECT_EQ(got.size(), 1u);
  free_all(got);
  cJSON_Delete(a);
  pump.settle();
  const auto others = pump.others();
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].msg_id, 156);
  EXPECT_EQ(others[0].app.voice_flag, 3);
  // The stop request with param 3 also leaves the keep-alive monitoring active. It is stopped by
  // hand because it would otherwise go on into the tests that follow.
  EXPECT_EQ(appKeepAliveMonitoring.active.load(), 1);
  StopAppKeepAliveMonitoring();
}

TEST_F(KvsCommands, NetworkPassPhrasesAreCheckedBeforeTheyAreStored) {
  struct Case {
    const char* password;  // JSON text of the value
    bool stored;
    const char* field;
  } cases[] = {
      {R"("abcdefgh")", true, "abcdefgh"},
      {R"("")", true, ""},  // empty: the access point's default
      {R"("abc")", false, "29517036"},
      {R"("abcdefgh\u0007")", false, "29517036"},
      {R"("0123456789abcde")", true, "0123456789abcde"},  // 15: the most the field holds
      {R"("0123456789abcdef")", false, "29517036"},  // 16: does not fit the field
  };
  Pump pump;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    reset_settings();
    pump.clear();
    cJSON* a = handled_request(pump, std::string(R"({"command":"setnetwork","params":[{"id":"x","password":)") +
                                         c.password + "}]}");
    pump.settle();
    std::vector<cJSON*> got = replies(a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(str(got[0], "return"), c.stored ? "success" : "fail");
    // No reply, whether a success or a fail, may repeat the pass phrase.
    EXPECT_EQ(printed(got[0]).find("abcdefgh"), std::string::npos);
    free_all(got);
    cJSON_Delete(a);
    // The reboot message 85 may go out only when the new pass phrase was stored.
    EXPECT_EQ(pump.other_ids(), c.stored ? std::vector<int>{85} : std::vector<int>{});
    // Reads bbx_cfg_info, not bbx_cfg_info_last, so a stored phrase counts only once committed.
    // The length is bounded by 16 so that a field without a NUL is not read past its end.
    EXPECT_EQ(std::string(bbx_cfg_info.Environment_cfg.mApPassword,
                          strnlen(bbx_cfg_info.Environment_cfg.mApPassword, 16)),
              c.field);
  }
}

TEST_F(KvsCommands, CloudUploadAndLaneCalibrationAreCommittedAndReadBack) {
  Pump pump;
  // Two param objects in one request must both take effect, and the unknown key must not spoil the
  // rest. 257 has to read back as 1, the value of its low byte.
  cJSON_Delete(handled_request(pump, R"({"command":"setcloudconfiguration","params":[{"eventupload":"1","uploadrear":"257"},{"uploadinside":"1","bogus":"x"}]})"));
  // width is sent along but cannot be set: the read below must still give 2560, while bonnet-y and
  // center-x take the new values.
  cJSON_Delete(handled_request(pump, R"({"command":"ldwslineset","params":[{"width":"9","bonnet-y":"700","center-x":"1200"}]})"));
  cJSON* a = handled_request(pump, R"({"command":"getcloudconfiguration"})");
  std::vector<cJSON*> got = replies(a);
  ASSERT_EQ(got.size(), 1u);
  // Compared as printed text, so the order of the keys counts here as well as their values.
  EXPECT_EQ(printed(reply_object(got[0])),
            R"({"eventupload":"1","driveeventupload":"0","parkeventupload":"0",)"
            R"("usereventupload":"0","uploadfront":"0","uploadrear":"1","uploadinside":"1"})");
  free_all(got);
  cJSON_Delete(a);
  a = handled_request(pump, R"({"command":"ldwslineget","params":[{"ts":"abc"}]})");
  got = replies(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(printed(reply_object(got[0])),
            R"({"ts":"abc","width":"2560","height":"1440","horizon-y":"0","bonnet-y":"700",)"
            R"("center-x":"1200"})");
  free_all(got);
  cJSON_Delete(a);
}

// Flash is changed behind the agent's back, so the expected values can appear only if the handler
// reloads the settings before it answers.
TEST_F(KvsCommands, InformationReportsTheReloadedSettings) {
  // The arguments are offset, type and value. The offsets are record offsets without kFileHeader:
  // 483 is the car_type row of the key table, reported below as "2".
  run("/usr/bin/python3 " + std::string(SETTINGS_PY) +
      " write /dev/nandg 226:s:secretpw 483:i32:2 310:s:ENG 314:s:KOR 334:i32:77 354:s:V1.2");
  // Two of the three cameras are present, which must give vchannels "2".
  devicestatus.mCamPresent[0] = 1;
  devicestatus.mCamPresent[1] = 1;
  devicestatus.mCamPresent[2] = 0;
  Pump pump;
  cJSON* a = handled_request(pump, R"({"command":"getinformation","params":[{"ts":"t9"}]})");
  std::vector<cJSON*> got = replies(a);
  ASSERT_EQ(got.size(), 1u);
  const cJSON* o = reply_object(got[0]);
  EXPECT_EQ(keys(o), (std::vector<std::string>{
                         "ts", "name", "company", "model", "version", "language", "osversion",
                         "vchannels", "protocol", "macaddress", "speedcamver", "ssid", "netpasswd",
                         "startparktime", "endparktime", "aievtval", "speedcaminfo", "voicever",
                         "car_type"}));
  EXPECT_EQ(str(o, "version"), "1.00.009");
  EXPECT_EQ(str(o, "name"), "zariv");
  EXPECT_EQ(str(o, "osversion"), "Linux 4.9.118");
  EXPECT_EQ(str(o, "language"), "ENG");
  EXPECT_EQ(str(o, "vchannels"), "2");
  EXPECT_EQ(str(o, "netpasswd"), "secretpw");
  EXPECT_EQ(str(o, "speedcamver"), "77");
  EXPECT_EQ(str(o, "voicever"), "V1.2");
  EXPECT_EQ(str(o, "car_type"), "2");
  EXPECT_EQ(str(o, "macaddress"), "00:E0:4C:B8:21:7F");
  EXPECT_EQ(str(o, "ssid"), "VexaCam_ZR50NET_B8217F");
  EXPECT_EQ(str(o, "startparktime"), "0");  // no parking drive on the card
  const cJSON* slot0 = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(o, "speedcaminfo"), 0);
  EXPECT_EQ(str(slot0, "countrycode"), "KOR");
  // The number written at 334 is reported twice, as speedcamver and as the version of the first
  // speedcaminfo slot.
  EXPECT_EQ(str(slot0, "version"), "77");
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(o, "aievtval")), 9);
  free_all(got);
  cJSON_Delete(a);
}

// getinformation reloads the settings from flash, which would wipe out an edit not yet committed.
// The test holds kvsSettingMutex as another writer would and checks that the reply waits for it.
TEST_F(KvsCommands, InformationWaitsForAnotherWritersEdit) {
  Pump pump;
  std::unique_lock edit(kvsSettingMutex);
  bbx_cfg_info_last.Environment_cfg.m_Volume = 1;  // another writer's edit, not yet committed
  // Sent without waiting for a reply, since none can come while this thread holds the lock.
  cJSON_Delete(agent(std::string("request ") + shell_quote(R"({"command":"getinformation"})") +
                     " --count 0 --timeout 0 --gone-wait 0"));
  cJSON* a = agent("drain --count 1 --timeout 0.3");
  EXPECT_EQ(cJSON_GetArraySize(messages(a)), 0);  // the reload waits for the commit
  cJSON_Delete(a);
  // The commit must come before the unlock: the reload then finds volume 1 in flash, which the
  // last check confirms.
  CommitSetting();
  edit.unlock();
  a = agent("drain --count 1 --timeout 30");  // ends at the message
  EXPECT_EQ(cJSON_GetArraySize(messages(a)), 1);
  cJSON_Delete(a);
  EXPECT_EQ(bbx_cfg_info_last.Environment_cfg.m_Volume, 1);
}

// The type value acts as a set of bits: 5 is 1 + 4 and gives folders 0 and 2, normal and motion,
// while 2 gives folder 1, event. The index is also the number in the path and list keys.
TEST_F(KvsCommands, FileListNamesTheChosenFoldersEntries) {
  // The parent comes first because mkdir makes one level at a time. Folders that already exist
  // make it fail harmlessly, so its result is not looked at.
  for (const char* d : {"/mnt/extsd", "/mnt/extsd/normal", "/mnt/extsd/event", "/mnt/extsd/motion"})
    mkdir(d, 0755);
  std::ofstream("/mnt/extsd/normal/a.mp4") << "x";
  std::ofstream("/mnt/extsd/motion/b.mp4") << "x";
  std::ofstream("/mnt/extsd/event/c.mp4") << "x";
  Pump pump;
  cJSON* a = handled_request(pump, R"({"command":"getfilelist","params":[{"type":"5","thumb":"0"}]})");
  std::vector<cJSON*> got = replies(a);
  ASSERT_EQ(got.size(), 1u);
  const cJSON* o = reply_object(got[0]);
  EXPECT_EQ(keys(o), (std::vector<std::string>{"path0", "list0", "path2", "list2"}));
  EXPECT_EQ(str(o, "path2"), "/mnt/extsd/motion/");
  // With thumb "0" each entry carries the thumbnail members, here with size 0 and no data. With
  // thumb "1" in the next request the entry is the file name alone.
  EXPECT_EQ(printed(cJSON_GetObjectItemCaseSensitive(o, "list0")),
            R"([{"filename":"a.mp4","thumbsize":"0","thumbdata":""}])");
  EXPECT_EQ(printed(cJSON_GetObjectItemCaseSensitive(o, "list2")),
            R"([{"filename":"b.mp4","thumbsize":"0","thumbdata":""}])");
  free_all(got);
  cJSON_Delete(a);

  a = handled_request(pump, R"({"command":"getfilelist","params":[{"type":"2","thumb":"1","ts":"z"}]})");
  got = replies(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(printed(reply_object(got[0])),
            R"({"ts":"z","path1":"/mnt/extsd/event/","list1":[{"filename":"c.mp4"}]})");
  free_all(got);
  cJSON_Delete(a);

  // Without params there is no type to choose folders by, and the reply must say so in its error
  // text.
  a = handled_request(pump, R"({"command":"getfilelist"})");
  got = replies(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(str(got[0], "return"), "fail");
  EXPECT_EQ(str(got[0], "error"), "Unable to check params item");
  free_all(got);
  cJSON_Delete(a);
}

// Level 130 shows that full days are carried over: "01D 00H", not 24 hours. Status is "1" at 100
// and 130, "2" at 10, and "0" without a battery, where level and duration are zero too.
TEST_F(KvsCommands, StatusReportsTheAuxiliaryBattery) {
  struct Case {
    bool battery;
    int level;
    const char *status, *duration;
  } cases[] = {
      {true, 100, "1", "00D 18H"}, {true, 130, "1", "01D 00H"},
      {true, 10, "2", "00D 02H"},  {false, 0, "0", "00D 00H"},
  };
  Pump pump;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    BatteryRecord r{};
    // A battery counts as present here with both refreshing and valid set; the last case clears
    // both.
    r.refreshing = c.battery ? 1 : 0;
    r.valid = r.refreshing;
    r.charge = uint8_t(c.level);
    SetAuxGuiInfo(r);
    cJSON* a = handled_request(pump, R"({"command":"getstatus","params":[{"ts":"1"}]})");
    std::vector<cJSON*> got = replies(a);
    ASSERT_EQ(got.size(), 1u);
    const cJSON* o = reply_object(got[0]);
    EXPECT_EQ(str(o, "auxbatt_status"), c.status);
    EXPECT_EQ(str(o, "auxbatt_level"), std::to_string(c.battery ? c.level : 0));
    EXPECT_EQ(str(o, "auxbatt_duration"), c.duration);
    EXPECT_EQ(str(o, "degree"), "99");
    EXPECT_EQ(keys(o).size(), 23u);
    free_all(got);
    cJSON_Delete(a);
  }
  // Leaves an empty battery record behind, because this state is global and SetUp does not reset
  // it.
  SetAuxGuiInfo(BatteryRecord{});
}

}  // namespace
