// The REST client against the simulated service: bodies as the service takes them, answers and
// registration, certificate checks, time-outs, multipart uploads and downloads.
#include "cloud/Cloud/uploadmanager.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "cloud/Cloud/cloud_test_util.h"

namespace {

using cloud_test::Peer;

class Rest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud_test::loopback_up();
    cloud_test::make_certs();
  }
  void SetUp() override {
    cloudEndpoint = cloudEndpointDefaults();
    cloudEndpoint.stall_timeout_s = 2;
    cloudEndpoint.connect_timeout_s = 5;
    cloud_test::set_ids();
    char id[CLOUD_ID_SIZE];
    CloudDeviceIdRead(id);
    id_ = id;
    g_bRegisterDevice = 0;
    g_bResetRegisterDevice = 0;
  }
  static CloudPushData record(int code) {
    CloudPushData r{};
    r.code = code;
    r.time = 1700000123;
    r.latitude = 3756789;
    r.longitude = -12697800;
    std::snprintf(r.file_name_front, sizeof r.file_name_front, "EVT_F_20231114.mp4");
    return r;
  }
  std::string id_;
};

TEST_F(Rest, PushRegistersTheDeviceAndThenTheHeartbeatGoesOut) {
  Peer peer;
  // Before any push has been answered with 200, the heartbeat is refused without traffic.
  EXPECT_EQ(Cloud_Heartbeat_Data_By_Post(1700000200, 37.5, 127.25), 0);
  const CloudPushData r = record(101);
  EXPECT_EQ(Cloud_Push_Json_Data_By_Post(1700000300, &r), 0);
  EXPECT_EQ(g_bRegisterDevice, 1);
  EXPECT_EQ(Cloud_Heartbeat_Data_By_Post(1700000200, 37.56789, 0.0), 1);

  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/v1/events/" + id_);
  EXPECT_EQ(seen[0].check, "ok");
  EXPECT_EQ(seen[0].body,
            "{\"st_time\":1700000300,\"body\":{\"code\":101,\"data\":[{\"gps_latitude\":3756789,"
            "\"gps_longitude\":-12697800,\"file_name_front\":\"EVT_F_20231114.mp4\","
            "\"file_name_rear\":\"\",\"file_name_inside\":\"\"}],\"time\":1700000123}}");
  EXPECT_EQ(seen[1].path, "/api/v1/events/" + id_ + "/heartbeat");
  EXPECT_EQ(seen[1].check, "ok");
  EXPECT_EQ(seen[1].body, "{\"latitude\":37.56789,\"longitude\":0,\"time\":1700000200}");
}

TEST_F(Rest, PushAnswersDecideWhetherTheRecordStaysQueued) {
  struct Case {
    const char* mode;
    int result;      // 0: settled, else the record stays
    int registered;  // g_bRegisterDevice afterwards (starting from 1)
    int reset;
  };
  const Case cases[] = {
      {"200", 0, 1, 0},   {"201", 0, 1, 0}, {"503", 503, 1, 0}, {"500", 500, 1, 0},
      {"500nr", 0, 0, 1}, {"404", 0, 1, 0}, {"400", 0, 1, 0},   {"abort", CURLE_RECV_ERROR, 1, 0},
  };
  Peer peer;
  for (const Case& c : cases) {
    g_bRegisterDevice = 1;
    g_bResetRegisterDevice = 0;
    peer.script(std::string("{\"default\":\"") + c.mode + "\"}");
    const CloudPushData r = record(301);
    const int rc = Cloud_Push_Json_Data_By_Post(1700000300, &r);
    if (std::string(c.mode) == "abort")
      EXPECT_NE(rc, 0) << c.mode;
    else
      EXPECT_EQ(rc, c.result) << c.mode;
    EXPECT_EQ(g_bRegisterDevice, c.registered) << c.mode;
    EXPECT_EQ(g_bResetRegisterDevice, c.reset) << c.mode;
  }
}

TEST_F(Rest, NotRegisteredStopsTheHeartbeatWithoutTraffic) {
  Peer peer;
  peer.script(R"({"default":"500nr"})");
  g_bRegisterDevice = 1;
  const CloudPushData r = record(101);
  EXPECT_EQ(Cloud_Push_Json_Data_By_Post(1700000300, &r), 0);
  EXPECT_EQ(g_bRegisterDevice, 0);
  EXPECT_EQ(g_bResetRegisterDevice, 1);
  EXPECT_EQ(Cloud_Heartbeat_Data_By_Post(1700000200, 37.5, 127.25), 0);
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(Rest, ShortCloudIdRefusesTheRequests) {
  Peer peer;
  g_bRegisterDevice = 1;
  const CloudPushData r = record(101);
  SetCloudDeviceID("dev", "0123456789");  // 10 characters: missing
  EXPECT_EQ(Cloud_Push_Json_Data_By_Post(1, &r), -1);
  EXPECT_EQ(Cloud_Heartbeat_Data_By_Post(1, 1, 1), 0);
  EXPECT_EQ(Cloud_Parking_Trip_Data_By_Post(1, 2, 3, 4), 0);
  EXPECT_EQ(peer.requests().size(), 0u);
  SetCloudDeviceID("dev", "01234567890");  // 11: accepted
  EXPECT_EQ(Cloud_Push_Json_Data_By_Post(1, &r), 0);
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(Rest, ParkingTripCoordinatesAreDegreeTexts) {
  Peer peer;
  g_bRegisterDevice = 1;
  EXPECT_EQ(Cloud_Parking_Trip_Data_By_Post(1700000000, 1700003600, 3756789, 0), 1);
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1/park-data/" + id_);
  EXPECT_EQ(seen[0].check, "ok");
  EXPECT_EQ(seen[0].body,
            "{\"st_time\":1700000000,\"ed_time\":1700003600,\"latitude\":\"37.567890\","
            "\"longitude\":\"0.000000\"}");
}

// A service that cannot prove it is the one configured gets nothing, and the record stays.
TEST_F(Rest, OnlyAVerifiedServiceOverHttpsIsSpokenTo) {
  struct Case {
    const char* cert;
    int result;
  };
  const CloudPushData r = record(101);
  for (const Case c : {Case{"otherca", CURLE_PEER_FAILED_VERIFICATION},
                       Case{"wrongname", CURLE_PEER_FAILED_VERIFICATION}, Case{"plain", -2}}) {
    Peer peer(c.cert);
    const int rc = Cloud_Push_Json_Data_By_Post(1, &r);
    if (c.result == -2)
      EXPECT_GT(rc, 0) << c.cert;
    else
      EXPECT_EQ(rc, c.result) << c.cert;
    EXPECT_EQ(peer.requests().size(), 0u) << c.cert;
  }
  // A redirect to plain HTTP is not followed.
  Peer peer;
  peer.script(R"({"default":"redirect-http"})");
  EXPECT_EQ(Cloud_Push_Json_Data_By_Post(1, &r), CURLE_UNSUPPORTED_PROTOCOL);
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1/events/" + id_);
}

TEST_F(Rest, ASilentServiceReleasesTheCallerAfterTheStallTimeOut) {
  Peer peer;
  peer.script(R"({"default":"hang"})");
  // The stall ends the call, not the set-up: a loaded machine may take seconds for the TLS
  // handshake, and a connect time-out then ends the call before the request is sent.
  cloudEndpoint.connect_timeout_s = 60;
  const CloudPushData r = record(101);
  EXPECT_EQ(Cloud_Push_Json_Data_By_Post(1, &r), CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(Rest, EventVideoIsOneFilePartNamedAfterTheVideo) {
  Peer peer;
  // Over 1 MiB: libcurl would ask "Expect: 100-continue" unless told not to.
  { std::ofstream("/tmp/EVT_20231114_101010_F.mp4") << std::string(1100000, 'v'); }
  EXPECT_EQ(Cloud_Event_File_Upload_By_Post("/tmp/EVT_20231114_101010_F.mp4"), 0);  // unregistered
  EXPECT_EQ(peer.requests().size(), 0u);
  g_bRegisterDevice = 1;
  EXPECT_EQ(Cloud_Event_File_Upload_By_Post(""), 0);
  EXPECT_EQ(Cloud_Event_File_Upload_By_Post("/tmp/EVT_20231114_101010_F.mp4"), 1);
  peer.script(R"({"default":"abort"})");
  EXPECT_EQ(Cloud_Event_File_Upload_By_Post("/tmp/EVT_20231114_101010_F.mp4"), 0);
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/v1/multipart/contents/" + id_ + "/temporary");
  EXPECT_EQ(seen[0].check, "ok");
  ASSERT_EQ(seen[0].parts.size(), 1u);
  EXPECT_EQ(seen[0].parts[0].filename, "CLD_EVT_20231114_101010_F.mp4");
  EXPECT_EQ(seen[0].headers.count("Expect"), 0u);
  EXPECT_TRUE(cloud_test::exists("/tmp/EVT_20231114_101010_F.mp4"));  // the caller's file stays
}

TEST_F(Rest, TripCsvGoesAsFivePartsAndTheFileIsRemovedWhateverTheOutcome) {
  Peer peer;
  const std::string name = "021122334455_1700000000_trip.csv";
  const std::string path = "/tmp/" + name;
  const std::string csv = "1700000001,10,80,0,1200,3,-2,45,1,3756789,12697800,0,0,90\n";
  struct Case {
    const char* mode;
    int registered;
    int result;
    size_t requests;  // logged so far
  };
  for (const Case c : {Case{"200", 0, 0, 0}, Case{"200", 1, 1, 1}, Case{"500", 1, 0, 2}}) {
    std::ofstream(path) << csv;
    g_bRegisterDevice = c.registered;
    peer.script(std::string("{\"default\":\"") + c.mode + "\"}");
    EXPECT_EQ(Cloud_CSV_File_Upload_By_Post(name.c_str()), c.result) << c.mode;
    EXPECT_FALSE(cloud_test::exists(path)) << c.mode << " registered " << c.registered;
    EXPECT_EQ(peer.requests().size(), c.requests);
  }
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/v1/trip-data/" + id_);
  EXPECT_EQ(seen[0].check, "ok");
  EXPECT_EQ(seen[0].headers.count("Expect"), 0u);
  ASSERT_EQ(seen[0].parts.size(), 5u);
  EXPECT_EQ(seen[0].parts[0].text, csv);
  EXPECT_EQ(seen[0].parts[4].text, name);
  // A name that would leave "/tmp" is refused, and removes nothing elsewhere.
  std::ofstream("/tmp/keep.csv") << csv;
  EXPECT_EQ(Cloud_CSV_File_Upload_By_Post("../tmp/keep.csv"), 0);
  EXPECT_TRUE(cloud_test::exists("/tmp/keep.csv"));
}

// Each kind of request keeps its own refusals and its own reading of the answer: what it logs
// when the device is not registered or the cloud id is missing, whether a "not registered"
// answer withdraws the registration, whether it reports its upload's progress.
TEST_F(Rest, EachKindRefusesAndReadsItsAnswerAsItsOwn) {
  std::ofstream("/tmp/EVT_kind.mp4") << "video";
  struct Case {
    const char* kind;
    int (*send)();
    bool registered_only;
    bool logs_unregistered;  // "Device is Not Register." when refused for that
    const char* short_id;    // a cloud id the kind refuses ...
    const char* no_id;       // ... logging this
    int refused;
    bool registers;  // a "not registered device" answer withdraws the registration
    bool progress;
  };
  const Case cases[] = {
      {"push",
       [] {
         const CloudPushData r = record(101);
         return Cloud_Push_Json_Data_By_Post(1, &r);
       },
       false, false, "0123456789", "Error: g_CloudDeviceID is NULL.", -1, true, false},
      {"heartbeat", [] { return Cloud_Heartbeat_Data_By_Post(1, 37.5, 127.25); }, true, true,
       "0123456789", "Error: g_CloudDeviceID is null.", 0, true, false},
      {"parking", [] { return Cloud_Parking_Trip_Data_By_Post(1, 2, 3756789, 12697800); }, true,
       true, "0123456789", "Error: g_CloudDeviceID is NULL.", 0, false, true},
      {"trip",
       [] {
         std::ofstream("/tmp/kind_trip.csv") << "1700000001,10\n";
         return Cloud_CSV_File_Upload_By_Post("kind_trip.csv");
       },
       true, true, "0123456789", "Error: g_CloudDeviceID is NULL.", 0, false, true},
      {"event", [] { return Cloud_Event_File_Upload_By_Post("/tmp/EVT_kind.mp4"); }, true, false,
       "", "filepath or deviceid is null", 0, false, true},
  };
  Peer peer;
  peer.script(R"({"default":"500nr"})");
  size_t requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    if (c.registered_only) {
      g_bRegisterDevice = 0;
      testing::internal::CaptureStdout();
      EXPECT_EQ(c.send(), 0);
      const std::string log = testing::internal::GetCapturedStdout();
      EXPECT_EQ(log.find("Device is Not Register.") != std::string::npos, c.logs_unregistered)
          << log;
    }
    g_bRegisterDevice = 1;
    SetCloudDeviceID("dev", c.short_id);
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.send(), c.refused);
    const std::string refused = testing::internal::GetCapturedStdout();
    EXPECT_NE(refused.find(c.no_id), std::string::npos) << refused;
    cloud_test::set_ids();
    EXPECT_EQ(peer.requests().size(), requests);

    testing::internal::CaptureStdout();
    c.send();
    const std::string sent = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_bRegisterDevice, c.registers ? 0 : 1);
    EXPECT_EQ(sent.find("upload progress:") != std::string::npos, c.progress) << sent;
    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), ++requests);
    EXPECT_EQ(seen.back().check, "ok");
  }
}

std::vector<int> g_percents;
void record_percent(int p) { g_percents.push_back(p); }

TEST_F(Rest, DownloadReportsProgressAndKeepsWhatArrived) {
  Peer peer;
  { std::ofstream("/tmp/firmware.src") << std::string(300000, 'f'); }
  const std::string url = "https://cloud.test:" + std::to_string(peer.port()) + "/files/fw.bin";
  struct Case {
    const char* mode;
    int result;
    bool percents;  // the length is known, so shares are reported (none without one)
  };
  for (const Case c : {Case{"file:/tmp/firmware.src", 1, true},
                       Case{"chunked:/tmp/firmware.src", 1, false}, Case{"404", 0, false}}) {
    g_percents.clear();
    peer.script(std::string("{\"default\":\"") + c.mode + "\"}");
    EXPECT_EQ(Cloud_File_Download(url.c_str(), "/tmp/fw.bin", record_percent), c.result) << c.mode;
    ASSERT_TRUE(cloud_test::exists("/tmp/fw.bin")) << c.mode;
    if (c.result == 1) {
      EXPECT_EQ(cloud_test::read_text("/tmp/fw.bin").size(), 300000u) << c.mode;
    }
    if (c.percents) {
      ASSERT_FALSE(g_percents.empty());
      EXPECT_EQ(g_percents.back(), 100);
      EXPECT_TRUE(std::is_sorted(g_percents.begin(), g_percents.end()));
    } else if (c.result == 1) {
      EXPECT_TRUE(g_percents.empty()) << c.mode;
    }
  }
  EXPECT_EQ(Cloud_File_Download("", "/tmp/fw.bin", nullptr), 0);
  // Plain HTTP is refused before any byte goes out.
  const std::string plain = "http://cloud.test:" + std::to_string(peer.port()) + "/files/fw.bin";
  EXPECT_EQ(Cloud_File_Download(plain.c_str(), "/tmp/fw.bin", nullptr), 0);
  EXPECT_EQ(peer.requests().size(), 3u);
}

// One download in a thread of its own, waited for at most 20 s: a bound or a rule that fails
// to end it fails the test here, not at ctest's time-out, and the service is then stopped so
// that the transfer returns. -1 when it had to be stopped.
int download_within_20s(Peer& peer, const std::string& url, int64_t max_bytes) {
  auto done = std::async(std::launch::async, [&] {
    return Cloud_File_Download_With(url.c_str(), "/tmp/x.bin", nullptr, nullptr, max_bytes);
  });
  if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return done.get();
  ADD_FAILURE() << "the download still ran after 20 s";
  peer.stop();
  done.get();
  return -1;
}

// A download ends at its bound, its deadline or its floor, whatever the service does: an
// answer without end, a length above the bound, a trickle just above the stall limit with its
// length, and one without (the deadline would then be the bound's, hours away).
TEST_F(Rest, DownloadsEndAtTheirBoundDeadlineAndFloor) {
  Peer peer;
  { std::ofstream("/tmp/dl-big.src") << std::string(100000, 'b'); }
  { std::ofstream("/tmp/dl-small.src") << std::string(100, 's'); }
  cloudEndpoint.download_base_s = 1;
  cloudEndpoint.download_min_rate = 50;  // 100 bytes: 3 s in all
  cloudEndpoint.download_floor_window_s = 8;
  const std::string url = "https://cloud.test:" + std::to_string(peer.port()) + "/files/x.bin";
  struct Case {
    const char* mode;
    int64_t max_bytes;
    int result;
    int min_s, max_s;  // when it ends
  };
  for (const Case c : {Case{"endless", 65536, 0, 0, 10}, Case{"file:/tmp/dl-big.src", 65536, 0, 0, 10},
                       Case{"file:/tmp/dl-big.src", 100000, 1, 0, 10},
                       Case{"trickle:/tmp/dl-small.src", 1 << 20, 0, 3, 8},
                       Case{"drip:/tmp/dl-small.src", 1 << 20, 0, 8, 16}}) {
    SCOPED_TRACE(c.mode);
    peer.script(std::string("{\"default\":\"") + c.mode + "\"}");
    const auto t0 = std::chrono::steady_clock::now();
    const int result = download_within_20s(peer, url, c.max_bytes);
    if (result < 0) return;  // the service is gone
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(result, c.result);
    EXPECT_GE(took, std::chrono::seconds(c.min_s));
    EXPECT_LT(took, std::chrono::seconds(c.max_s));
    EXPECT_LE(cloud_test::read_text("/tmp/x.bin").size(), size_t(c.max_bytes));
  }
}

// The service's answer to a post is read only as far as the client needs it.
TEST_F(Rest, AnEndlessAnswerIsReadUpToItsCap) {
  Peer peer;
  peer.script(R"({"default":"endless"})");
  const CloudPushData r = record(101);
  EXPECT_EQ(Cloud_Push_Json_Data_By_Post(1700000300, &r), 0);
  EXPECT_EQ(g_bRegisterDevice, 1);
  EXPECT_EQ(Cloud_Heartbeat_Data_By_Post(1700000200, 37.5, 127.25), 1);
}

// A running device finds its service through the environment its board sets; values that are
// not well formed leave the built-in ones.
TEST_F(Rest, TheBoardNamesTheServiceInTheEnvironment) {
  Peer peer;  // also points cloudEndpoint at itself: start again from the built-in values
  struct Var {
    const char* name;
    std::string value;
  };
  const Var bad[] = {{"DASHCTL_CLOUD_HOST", "evil.test/x"}, {"DASHCTL_CLOUD_PORT", "65536"},
                     {"DASHCTL_CLOUD_CA", "relative/ca.pem"}, {"DASHCTL_CLOUD_ADDRESS", "127.1"},
                     {"DASHCTL_CLOUD_PING", "localhost"}};
  for (const Var& v : bad) setenv(v.name, v.value.c_str(), 1);
  CloudEndpoint e = cloudEndpointDefaults();
  EXPECT_EQ(cloudEndpointFromEnvironment(&e), 0);
  const CloudEndpoint d = cloudEndpointDefaults();
  EXPECT_STREQ(e.host, d.host);
  EXPECT_EQ(e.port, d.port);
  EXPECT_STREQ(e.ca_file, d.ca_file);
  EXPECT_STREQ(e.resolve, d.resolve);
  EXPECT_STREQ(e.ping_address, d.ping_address);

  const Var good[] = {{"DASHCTL_CLOUD_HOST", "cloud.test"},
                      {"DASHCTL_CLOUD_PORT", std::to_string(peer.port())},
                      {"DASHCTL_CLOUD_CA", std::string(cloud_test::CERTS) + "/ca.pem"},
                      {"DASHCTL_CLOUD_ADDRESS", "127.0.0.1"},
                      {"DASHCTL_CLOUD_PING", "127.0.0.1"}};
  for (const Var& v : good) setenv(v.name, v.value.c_str(), 1);
  cloudEndpoint = cloudEndpointDefaults();
  EXPECT_EQ(cloudEndpointFromEnvironment(&cloudEndpoint), 5);
  for (const Var& v : good) unsetenv(v.name);
  EXPECT_STREQ(cloudEndpoint.ping_address, "127.0.0.1");
  const CloudPushData r = record(101);
  EXPECT_EQ(Cloud_Push_Json_Data_By_Post(1700000300, &r), 0);
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].check, "ok");
}

// The requests nothing calls, in their safe form: no password in the log, no plain HTTP.
TEST_F(Rest, UncalledRequestsKeepSecretsAndRefusePlainHttp) {
  std::ofstream("/tmp/upload.bin") << "payload";
  testing::internal::CaptureStdout();
  EXPECT_NE(Ftp_File_Upload("127.0.0.1:1", "dashcam", "s3cr3t-pw", "/tmp/upload.bin"), 0);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.find("s3cr3t-pw"), std::string::npos) << log;
  EXPECT_NE(log.find("Ftp_File_Upload CMD : curl --user dashcam:**** -T /tmp/upload.bin"),
            std::string::npos)
      << log;

  Peer peer;
  peer.script(R"({"default":"file:/tmp/upload.bin"})");
  const std::string base = "://cloud.test:" + std::to_string(peer.port()) + "/f";
  EXPECT_EQ(Http_File_Download(("http" + base).c_str(), "/tmp/plain.bin"), 0);
  EXPECT_EQ(peer.requests().size(), 0u);
  EXPECT_EQ(Http_File_Download(("https" + base).c_str(), "/tmp/plain.bin"), 0);
  char* text = cloud_read_file_text("/tmp/plain.bin");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "payload");
  std::free(text);
  EXPECT_EQ(cloud_read_file_text("/tmp/none"), nullptr);

  EXPECT_EQ(Load_Lib(), 0);
  testing::internal::CaptureStdout();
  show_other_rate_units(1048576);
  const std::string rates = testing::internal::GetCapturedStdout();
  EXPECT_NE(rates.find("                  1.00 MiB/s"), std::string::npos) << rates;
  EXPECT_NE(rates.find("               8388.61 kbps"), std::string::npos) << rates;
}

// The service and its certificates start whatever the test's caller has in its environment:
// here a broken python3 and openssl first on PATH and a Python home that does not exist.
TEST(Helpers, StartWhateverTheCallersEnvironment) {
  cloud_test::loopback_up();
  std::system("rm -rf /tmp/fakebin /tmp/cloud-certs-env && mkdir -p /tmp/fakebin");
  for (const char* tool : {"python3", "openssl"}) {
    const std::string path = std::string("/tmp/fakebin/") + tool;
    std::ofstream(path) << "#!/bin/sh\nexit 1\n";
    chmod(path.c_str(), 0755);
  }
  const std::string saved_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", ("/tmp/fakebin:" + saved_path).c_str(), 1);
  setenv("PYTHONHOME", "/nonexistent", 1);
  cloud_test::make_certs("/tmp/cloud-certs-env");
  EXPECT_TRUE(cloud_test::exists("/tmp/cloud-certs-env/ca.pem"));
  cloud_test::make_certs();
  {
    Peer peer;
    EXPECT_GT(peer.port(), 0);
  }
  setenv("PATH", saved_path.c_str(), 1);
  unsetenv("PYTHONHOME");
  cloudEndpoint = cloudEndpointDefaults();
}

TEST(CloudAnswer, KeepsAtMostItsCap) {
  CloudResponse r{nullptr, 0};
  const std::string head = "HTTP/1.1 500 Internal\r\n\r\nnot registered device ";
  EXPECT_EQ(Write_Memory_Callback(const_cast<char*>(head.data()), 1, head.size(), &r),
            head.size());
  const std::string piece(4096, 'z');
  size_t taken = head.size();
  for (int i = 0; i < 256 && !r.cut; ++i)
    taken += Write_Memory_Callback(const_cast<char*>(piece.data()), 1, piece.size(), &r);
  EXPECT_TRUE(r.cut);
  EXPECT_EQ(r.size, CLOUD_ANSWER_KEEP);
  EXPECT_LE(taken, CLOUD_ANSWER_KEEP);
  EXPECT_EQ(r.text[r.size], '\0');
  const CloudAnswer a = cloud_answer_parse(r.text, r.size);
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(a.not_registered);
  std::free(r.text);
}

// An answer in one-byte pieces is not copied over again for each piece: the buffer doubles.
TEST(CloudAnswer, GrowsGeometrically) {
  CloudResponse r{nullptr, 0};
  int grown = 0;
  size_t last = 0;
  const std::string text = "HTTP/1.1 200 OK\r\n\r\n" + std::string(4096, 'b');
  for (char c : text) {
    ASSERT_EQ(Write_Memory_Callback(&c, 1, 1, &r), 1u);
    if (r.capacity != last) ++grown, last = r.capacity;
    ASSERT_GT(r.capacity, r.size);
  }
  EXPECT_LE(grown, 8);
  EXPECT_EQ(std::string(r.text, r.size), text);
  EXPECT_EQ(cloud_answer_parse(r.text, r.size).status, 200);
  std::free(r.text);
}

TEST(CloudAnswer, ReadsTheFinalStatusAndTheRefusal) {
  struct Case {
    std::string text;
    int status;
    bool not_registered;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, false},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 500 Internal\r\n\r\n{\"m\":\"not registered "
       "device\"}",
       500, true},
      {"HTTP/1.1 302 Found\r\nLocation: x\r\n\r\nHTTP/2 404\r\n\r\n", 404, false},
      // A body that looks like a status line is not one.
      {"HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 500 no", 200, false},
      {"", 0, false},
      {"HTTP/1.1 2x0 OK\r\n\r\n", 0, false},
  };
  for (const Case& c : cases) {
    const CloudAnswer a = cloud_answer_parse(c.text.c_str(), c.text.size());
    EXPECT_EQ(a.status, c.status) << c.text;
    EXPECT_EQ(a.not_registered, c.not_registered) << c.text;
  }
}

// The fuzz seeds, written by Python's HTTP server, are answers the client reads in full.
TEST(CloudAnswer, FuzzSeedsFromTheServiceAreRead) {
  const std::map<std::string, int> want = {{"200", 200},    {"404", 404},           {"500nr", 500},
                                           {"503", 503},    {"redirect-http", 302}, {"file", 200},
                                           {"chunked", 200}};
  for (const auto& [name, status] : want) {
    const std::string seed =
        cloud_test::read_text(DASHCAM_SOURCE_DIR "/fuzz/cloud_answer/seeds/" + name).substr(1);
    const CloudAnswer a = cloud_answer_parse(seed.c_str(), seed.size());
    EXPECT_EQ(a.status, status) << name;
    EXPECT_EQ(a.not_registered, name == "500nr") << name;
  }
}

TEST(Progress, NeverDividesByNothing) {
  DownloadProgress d{0, 0, 0, record_percent};
  g_percents.clear();
  timeval tv{};
  gettimeofday(&tv, nullptr);
  d.start_sec = tv.tv_sec + 10;  // no time has passed yet (a clock step back)
  d.start_usec = tv.tv_usec;
  EXPECT_EQ(download_progress_callback(&d, 0, 500, 0, 0), 0);  // no length given
  EXPECT_EQ(download_progress_callback(&d, 1000, 0, 0, 0), 0);
  EXPECT_EQ(download_progress_callback(&d, 1000, 500, 0, 0), 0);
  EXPECT_EQ(g_percents, std::vector<int>{50});
  UploadProgress u{0};
  EXPECT_EQ(upload_progress_callback(&u, 0, 0, 0, 100), 0);
  EXPECT_EQ(upload_progress_callback(&u, 0, 0, 1000, 456), 0);
  EXPECT_EQ(u.last_percent, 40);
}

TEST(Json, CoordinatesOfZeroAndLongNames) {
  CloudPushData r{};
  r.code = 204;
  std::memset(r.file_name_rear, 'r', sizeof r.file_name_rear);  // no terminator in the record
  char* text = Create_Json_Data_By_Push_Data(5, &r);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(text).find("\"gps_latitude\":0,\"gps_longitude\":0"), std::string::npos);
  EXPECT_NE(std::string(text).find("\"file_name_rear\":\"" + std::string(256, 'r') + "\""),
            std::string::npos);
  std::free(text);
  EXPECT_EQ(Create_Json_Data_By_Push_Data(5, nullptr), nullptr);
}

}  // namespace
