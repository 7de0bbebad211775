// Downloads of the cloud agent's "newfirmware", "newbinaryfile" and "newvoicefile" end to end:
// the agent peer sends the request, the simulated cloud service (HTTPS with a test CA the
// device is told to trust) serves the file whole, without a length, slowly or broken, and the
// checks read the status replies in order, the card and the messages to the hub.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "KvsDevCtrl/KvsCommands.h"
#include "KvsDevCtrl/kvs_test_util.h"
#include "Status/status.h"
#include "Wifi/WebRequest.h"
#include "cloud/Cloud/cloud_test_util.h"

using namespace kvs_test;

namespace {

const char kFox[] = "The quick brown fox jumps over the lazy dog";

// status, return, error, progress of one status reply, and whether it named the request.
struct Status {
  std::string status, ret, error;
  int progress;
  bool request_fields;
};

std::atomic<int> speedCamInstalls{0};

std::string slurp(const std::string& path) { return cloud_test::read_text(path); }

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class KvsDownload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    KvsDevCtrlInit();
    cloud_test::loopback_up();
    cloud_test::make_certs();
  }
  void SetUp() override {
    drain_cloud_queue();
    VirtualPause::install();
    mkdir("/mnt/extsd", 0755);
    write_file("/tmp/fox.txt", kFox);
    devicestatus.mParking = 0;
    speedCamInstalls = 0;
    webLink.updateSpeedCamDb = [] { return ++speedCamInstalls, 0; };
  }

  std::string url(const std::string& path) const {
    return "https://cloud.test:" + std::to_string(peer_.port()) + path;
  }

  // Sends the request and collects its statuses until the download has ended (or, for a
  // refused request, its one answer), then briefly for anything after. The agent that hands the
  // request over reads queue 1004 until the end: a quick download's progress fills the queue
  // (21 messages) while nobody reads it, and the device gives its end status 2 s for room.
  std::vector<Status> download(Pump& pump, const std::string& command, const std::string& params,
                               const std::string& want_url = "", const std::string& want_name = "") {
    const std::string text = R"({"command":")" + command + R"(","params":[)" + params + "]}";
    const int before = pump.handled();
    cJSON* a = agent("request " + shell_quote(text) + " --count 1000 --timeout 60" + kUntilEnd +
                     " --gone-wait 0");
    pump.wait_handled(before + 1);
    std::vector<Status> out;
    take(a, out, want_url, want_name);
    cJSON_Delete(a);
    return collect(std::move(out), want_url, want_name);
  }

  static constexpr const char* kUntilEnd = " --until downloadend,reboot";

  // The statuses of an agent's answer, appended to out; whether it had any.
  static bool take(const cJSON* a, std::vector<Status>& out, const std::string& want_url,
                   const std::string& want_name) {
    std::vector<cJSON*> got = replies(a);
    for (cJSON* r : got) {
      const cJSON* o = reply_object(r);
      out.push_back({str(o, "status"), str(r, "return"), str(r, "error"),
                     std::atoi(str(o, "progress").c_str()),
                     (want_url.empty() || str(o, "url") == want_url) &&
                         (want_name.empty() || str(o, "filename") == want_name)});
    }
    const bool any = !got.empty();
    free_all(got);
    return any;
  }

  // Further statuses on queue 1004 until the download has ended (or its request was refused),
  // and whatever follows within a second (a restart's status).
  std::vector<Status> collect(std::vector<Status> out, const std::string& want_url = "",
                              const std::string& want_name = "") {
    auto ended = [&] {
      return !out.empty() && (out.back().status == "downloadend" || out.back().status == "reboot" ||
                              out.back().ret == "fail");
    };
    for (int round = 0; round < 10; ++round) {
      const bool done = ended();
      cJSON* a = agent(done ? "drain --count 1000 --timeout 0.5 --idle 0.5"
                            : std::string("drain --count 1000 --timeout 20") + kUntilEnd);
      const bool none = !take(a, out, want_url, want_name);
      cJSON_Delete(a);
      if (done || none) break;
    }
    return out;
  }

  cloud_test::Peer peer_;
};

std::string crc_of(const std::string& path) {
  return run("/usr/bin/python3 -c " +
             shell_quote("import zlib,sys;print(hex(zlib.crc32(open(sys.argv[1],'rb').read())))") +
             " " + path);
}

// The statuses without the progress steps after the first "downloading".
std::vector<std::tuple<std::string, std::string, std::string, int>> outline(
    const std::vector<Status>& s) {
  std::vector<std::tuple<std::string, std::string, std::string, int>> out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i].status == "downloading" && i > 0 && s[i - 1].status == "downloading") continue;
    out.emplace_back(s[i].status, s[i].ret, s[i].error, s[i].progress);
  }
  return out;
}

using Steps = std::vector<std::tuple<std::string, std::string, std::string, int>>;

TEST_F(KvsDownload, FirmwareIsFetchedCheckedInstalledAndRestarts) {
  unlink("/mnt/extsd/ZR50NET_FW.bin");
  peer_.script(R"({"routes":{"/fw/":["file:/tmp/fox.txt"]}})");
  Pump pump;
  const std::string u = url("/fw/fox-token-4711");
  LogCapture log;
  const auto s = download(pump, "newfirmware",
                          R"({"url":")" + u + R"(","filename":"ZR50NET_FW.bin","crc":"0x414FA339","ts":"T"})",
                          u, "ZR50NET_FW.bin");
  const std::string logged = log.text();
  EXPECT_NE(logged.find("File Download Success"), std::string::npos);  // the log was caught
  EXPECT_EQ(logged.find("fox-token-4711"), std::string::npos);  // URLs may carry tokens
  ASSERT_GE(s.size(), 4u);
  EXPECT_EQ(std::make_tuple(s[0].status, s[0].progress), std::make_tuple(std::string("downloadstart"), 0));
  EXPECT_EQ(std::make_tuple(s[1].status, s[1].progress), std::make_tuple(std::string("downloading"), 0));
  int last = 0;
  for (size_t i = 1; i + 2 < s.size(); ++i) {
    EXPECT_EQ(s[i].status, "downloading");
    EXPECT_GE(s[i].progress, last);
    last = s[i].progress;
  }
  EXPECT_EQ(last, 100);
  EXPECT_EQ(outline({s.end() - 2, s.end()}),
            (Steps{{"downloadend", "success", "", 100}, {"reboot", "success", "", 100}}));
  for (const Status& x : s) EXPECT_TRUE(x.request_fields) << x.status;
  pump.settle();
  const auto others = pump.others();
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].msg_id, 85);
  EXPECT_EQ(others[0].app.source, 1);
  EXPECT_EQ(crc_of("/mnt/extsd/ZR50NET_FW.bin"), "0x414fa339\n");
  EXPECT_FALSE(KvsDownloadRunning());
}

TEST_F(KvsDownload, TransfersWithAndWithoutLengthSlowAndBroken) {
  std::string data;
  for (int i = 0; i < 12; ++i) data += "speedcam record " + std::to_string(i) + "\n";
  write_file("/tmp/speedcam-src.bin", data);
  struct Case {
    const char* mode;
    bool ok;
  } cases[] = {{"file", true}, {"chunked", true}, {"slow", true}, {"trickle", false},
               {"broken", false}, {"file", true}};
  // The trickle (2 bytes/s) outlasts its deadline of 2 s plus a second per 100 bytes, and the
  // download after it is taken.
  const CloudEndpoint saved = cloudEndpoint;
  cloudEndpoint.download_base_s = 2;
  cloudEndpoint.download_min_rate = 100;
  Pump pump;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    write_file("/mnt/extsd/speedcam.bin", "old database");
    speedCamInstalls = 0;
    peer_.script(std::string(R"({"routes":{"/db":[")") + c.mode + R"(:/tmp/speedcam-src.bin"]}})");
    const auto s = download(pump, "newbinaryfile",
                            R"({"url":")" + url("/db") + R"(","filename":"speedcam.bin"})");
    const Steps want_ok{{"downloadstart", "success", "", 0}, {"downloading", "success", "", 0},
                        {"downloadend", "success", "", 100}};
    const Steps want_fail{{"downloadstart", "success", "", 0}, {"downloading", "success", "", 0},
                          {"downloadend", "fail", "download_error", 0}};
    EXPECT_EQ(outline(s), c.ok ? want_ok : want_fail);
    EXPECT_EQ(slurp("/mnt/extsd/speedcam.bin"), c.ok ? data : "old database");
    EXPECT_EQ(speedCamInstalls.load(), c.ok ? 1 : 0);  // installed without a restart
    pump.settle();
    EXPECT_EQ(pump.others().size(), 0u);
  }
  cloudEndpoint = saved;
}

// A chunked answer at 2 bytes/s has no length, so its deadline is the speed-camera cap's, over
// two hours away: the floor ends it within its window instead, as a failure, and the slot is
// free for the next download. The window is shortened here (libcurl measures it in real time).
TEST_F(KvsDownload, ATrickleWithoutALengthEndsAtTheFloorAndFreesTheSlot) {
  write_file("/tmp/drip-src.bin", std::string(400, 'd'));  // 200 s at the trickle's rate
  write_file("/mnt/extsd/speedcam.bin", "old database");
  speedCamInstalls = 0;
  peer_.script(R"({"routes":{"/drip":["drip:/tmp/drip-src.bin"],"/f":["file:/tmp/fox.txt"]}})");
  const CloudEndpoint saved = cloudEndpoint;
  cloudEndpoint.download_floor_window_s = 3;
  Pump pump;
  const auto t0 = std::chrono::steady_clock::now();
  const auto s = download(pump, "newbinaryfile", R"({"url":")" + url("/drip") + R"(","filename":"speedcam.bin"})");
  // Ended by the floor, long before the trickle's 200 s; a busy machine needs more than the
  // window (15.3 s at a load of 45).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(100));
  EXPECT_EQ(outline(s), (Steps{{"downloadstart", "success", "", 0},
                               {"downloading", "success", "", 0},
                               {"downloadend", "fail", "download_error", 0}}));
  EXPECT_EQ(slurp("/mnt/extsd/speedcam.bin"), "old database");
  EXPECT_FALSE(KvsDownloadRunning());
  // The next download is taken and arrives.
  const auto next = download(pump, "newbinaryfile", R"({"url":")" + url("/f") + R"(","filename":"speedcam.bin"})");
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(std::make_tuple(next[0].status, next[0].ret), std::make_tuple(std::string("downloadstart"), std::string("success")));
  EXPECT_EQ(std::make_tuple(next.back().status, next.back().ret),
            std::make_tuple(std::string("downloadend"), std::string("success")));
  EXPECT_EQ(slurp("/mnt/extsd/speedcam.bin"), kFox);
  EXPECT_EQ(speedCamInstalls.load(), 1);
  cloudEndpoint = saved;
}

// Each kind's own cap, as the device applies it to the request of that kind: a length at the
// cap is taken (its progress passes 1% before the service breaks off), a byte more is refused
// before any byte arrives.
TEST_F(KvsDownload, EachKindIsBoundByItsOwnCap) {
  struct Case {
    const char* command;
    const char* filename;
    int64_t cap;
  } cases[] = {{"newfirmware", "ZR50NET_FW.bin", int64_t(128) << 20},
               {"newbinaryfile", "speedcam.bin", int64_t(64) << 20},
               {"newvoicefile", "Voice_EN.tar", int64_t(32) << 20}};
  Pump pump;
  for (const Case& c : cases) {
    for (const int64_t length : {c.cap, c.cap + 1}) {
      SCOPED_TRACE(std::string(c.command) + " announcing " + std::to_string(length));
      // 2% of it, then the connection is closed.
      peer_.script(R"({"routes":{"/cap":["claim:)" + std::to_string(length) + ":" +
                   std::to_string(length / 50) + R"("]}})");
      const auto s = download(pump, c.command,
                              R"({"url":")" + url("/cap") + R"(","filename":")" + c.filename + R"(","crc":"0"})");
      ASSERT_FALSE(s.empty());
      int most = 0;
      for (const Status& x : s)
        if (x.status == "downloading") most = std::max(most, x.progress);
      if (length == c.cap) {
        EXPECT_GE(most, 1);
      } else {
        EXPECT_EQ(most, 0);
      }
      EXPECT_EQ(std::make_tuple(s.back().status, s.back().ret, s.back().error),
                std::make_tuple(std::string("downloadend"), std::string("fail"), std::string("download_error")));
    }
  }
  pump.settle();
  EXPECT_EQ(pump.others().size(), 0u);  // no restart
}

TEST_F(KvsDownload, BadChecksumsNamesAndUrlsLeaveTheCardAlone) {
  peer_.script(R"({"routes":{"/f":["file:/tmp/fox.txt"]}})");
  struct Case {
    const char* command;
    std::string params;
    const char* kept_file;  // a good file of that name stays as it was
    Steps want;
  } cases[] = {
      {"newfirmware", R"("filename":"ZR50NET_FW.bin","crc":"1234")", "/mnt/extsd/ZR50NET_FW.bin",
       {{"downloadstart", "success", "", 0}, {"downloading", "success", "", 0},
        {"downloadend", "fail", "crc_error", 0}}},
      {"newvoicefile", R"("filename":"Voice_EN.tar","crc":"")", "/mnt/extsd/Voice_EN.tar",
       {{"downloadstart", "success", "", 0}, {"downloading", "success", "", 0},
        {"downloadend", "fail", "crc_error", 0}}},
      {"newfirmware", R"("filename":"../../tmp/evil","crc":"0x414FA339")", nullptr,
       {{"downloadstart", "fail", "download_error", 0}}},
      {"newbinaryfile", R"("filename":"speedcam.sh")", nullptr,
       {{"downloadstart", "fail", "download_error", 0}}},
      {"newvoicefile", R"("filename":"/mnt/extsd/Voice.tar","crc":"0")", nullptr,
       {{"downloadstart", "fail", "download_error", 0}}},
  };
  Pump pump;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    if (c.kept_file != nullptr) write_file(c.kept_file, "the good one");
    const auto s = download(pump, c.command, R"({"url":")" + url("/f") + R"(",)" + c.params + "}");
    EXPECT_EQ(outline(s), c.want);
    if (c.kept_file != nullptr) {
      EXPECT_EQ(slurp(c.kept_file), "the good one");
    }
    pump.settle();
    EXPECT_EQ(pump.others().size(), 0u);  // no restart
  }
  EXPECT_FALSE(cloud_test::exists("/tmp/evil"));
  EXPECT_FALSE(cloud_test::exists("/mnt/extsd/speedcam.sh"));
  // Nothing but the files asked for, and no temporary file left behind.
  const std::string listing = run("ls -A /mnt/extsd");
  EXPECT_EQ(listing.find(".kvsdl"), std::string::npos) << listing;

  // Plain HTTP is refused before any transfer.
  const size_t seen = peer_.requests().size();
  const std::string plain = "http://cloud.test:" + std::to_string(peer_.port()) + "/f";
  EXPECT_EQ(outline(download(pump, "newfirmware",
                             R"({"url":")" + plain + R"(","filename":"ZR50NET_FW.bin","crc":"0"})")),
            (Steps{{"downloadstart", "fail", "download_error", 0}}));
  EXPECT_EQ(peer_.requests().size(), seen);
}

TEST_F(KvsDownload, ChecksumTextsAndParkingMode) {
  peer_.script(R"({"routes":{"/f":["file:/tmp/fox.txt"]}})");
  devicestatus.mParking = 1;  // the file stays on the card, no restart
  Pump pump;
  for (const char* crc : {"1095738169", "414fa339", "0x414FA339"}) {
    SCOPED_TRACE(crc);
    unlink("/mnt/extsd/Voice_EN.tar");
    const auto s = download(pump, "newvoicefile", R"({"url":")" + url("/f") +
                                                      R"(","filename":"Voice_EN.tar","crc":")" + crc + R"("})");
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(std::make_tuple(s.back().status, s.back().ret), std::make_tuple(std::string("downloadend"), std::string("success")));
    EXPECT_EQ(slurp("/mnt/extsd/Voice_EN.tar"), kFox);
  }
  pump.settle();
  EXPECT_EQ(pump.others().size(), 0u);
}

TEST_F(KvsDownload, ASecondRequestWhileOneRunsIsRefused) {
  // The service holds the first answer until the test releases it.
  unlink("/tmp/release-first");
  peer_.script(R"({"routes":{"/held":["stall:/tmp/release-first"],"/f":["file:/tmp/fox.txt"]}})");
  unlink("/mnt/extsd/speedcam.tar.gz");
  unlink("/mnt/extsd/ZR50NET_FW.bin");
  Pump pump;
  const std::string first_url = url("/held");
  const std::string first = R"({"command":"newbinaryfile","params":[{"url":")" + first_url +
                            R"(","filename":"speedcam.tar.gz"}]})";
  const std::string second = R"({"command":"newfirmware","params":[{"url":")" + url("/f") +
                             R"(","filename":"ZR50NET_FW.bin","crc":"0x414FA339"}]})";
  cJSON_Delete(agent("request " + shell_quote(first) + " --count 0 --timeout 0 --gone-wait 0"));
  ASSERT_TRUE(cloud_test::eventually([&] { return peer_.requests().size() == 1; }));
  cJSON_Delete(agent("request " + shell_quote(second) + " --count 0 --timeout 0 --gone-wait 0"));
  pump.wait_handled(2);
  std::vector<Status> s;
  std::string second_answer;
  auto take = [&](const char* how) {
    cJSON* a = agent(how);
    std::vector<cJSON*> got = replies(a);
    cJSON_Delete(a);
    for (cJSON* r : got) {
      const cJSON* o = reply_object(r);
      if (str(r, "respond") == "newfirmware") second_answer += str(o, "status") + "/" + str(r, "return");
      else s.push_back({str(o, "status"), str(r, "return"), str(r, "error"), 0, str(o, "url") == first_url});
    }
    free_all(got);
  };
  take("drain --count 3 --timeout 10 --idle 1");
  EXPECT_EQ(second_answer, "downloadstart/fail");
  std::ofstream("/tmp/release-first") << "go";
  for (int round = 0; round < 5 && (s.empty() || s.back().status != "downloadend"); ++round)
    take("drain --count 1000 --timeout 20 --idle 2");
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back().status + "/" + s.back().ret, "downloadend/success");
  for (const Status& x : s) EXPECT_TRUE(x.request_fields) << x.status;  // its own request's
  EXPECT_EQ(slurp("/mnt/extsd/speedcam.tar.gz"), R"({"result":"ok"})");
  EXPECT_FALSE(cloud_test::exists("/mnt/extsd/ZR50NET_FW.bin"));
  EXPECT_EQ(peer_.requests().size(), 1u);  // the refused one never reached the service
}

TEST(KvsCrc, StandardCrc32AndItsTexts) {
  EXPECT_EQ(kvs_crc32(0, reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
  write_file("/tmp/crc-fox.txt", kFox);
  struct Case {
    const char* text;
    int result;
  } cases[] = {{"0x414FA339", 0}, {"414fa339", 0}, {"1095738169", 0}, {"0X414fa339", 0},
               {"", -2},          {"1234", -2},    {"0x414FA338", -2}};
  for (const Case& c : cases) EXPECT_EQ(file_crc_check("/tmp/crc-fox.txt", c.text), c.result) << c.text;
  write_file("/tmp/crc-empty.txt", "");
  EXPECT_EQ(file_crc_check("/tmp/crc-empty.txt", ""), 0);  // CRC-32 of nothing is 0
  EXPECT_EQ(file_crc_check("/tmp/crc-missing.txt", "0"), -1);
}

TEST(KvsDownloadNames, PerCommandAllowList) {
  struct Case {
    int command;
    const char* name;
    bool ok;
  } cases[] = {
      {11, "ZR50NET_FW.bin", true},   {11, "firmware.bin", true},  {11, "_FW.bin", false},
      {11, "speedcam.bin", false},    {11, "../ZR50NET_FW.bin", false},
      {12, "speedcam.bin", true},     {12, "speedcam.tar.gz", true}, {12, "speedcam.tar", false},
      {13, "Voice_EN.tar", true},     {13, "package.tar", true},   {13, "Voice..tar", false},
      {13, "voice.tar", false},       {13, ".Voice.tar", false},   {13, "Voice/EN.tar", false},
      {4, "speedcam.bin", false},
  };
  for (const Case& c : cases) EXPECT_EQ(KvsDownloadNameAllowed(c.command, c.name), c.ok) << c.name;
}

}  // namespace
