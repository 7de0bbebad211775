// The cloud record threads with the simulated service and a fake clock: the push ring and its
// gates, the heartbeat's pacing and restarts, the event-video ring, the trip and parking-trip
// uploads racing a merge, and the ping monitor in network namespaces of its own.
#include "cloud/Cloud/cloud_threads.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cloud/Cloud/cloud_test_util.h"
#include "cloud/Cloud/uploadmanager.h"
#include "cloud/DriveLog/drivelog_test_util.h"
#include "cloud/DriveLog/vexa_drive.h"
#include "cloud/DriveLog/vexa_trip.h"

namespace {

using cloud_test::eventually;
using cloud_test::Peer;

// Each test starts registered but offline: the register state and g_bRegisterDevice are 1 and
// networkState is 0. Queued pushes and event videos therefore stay put until the test itself sets
// networkState to 1.
class Threads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud_test::loopback_up();
    cloud_test::make_certs();
  }
  void SetUp() override {
    cloudEndpoint = cloudEndpointDefaults();
    // libcurl takes this value for its low-speed abort and as a share of the whole request's
    // time-out, and it counts real seconds, not those of the fake clock.
    cloudEndpoint.stall_timeout_s = 5;
    cloud_test::install_fake_clock();
    cloud_test::set_ids();
    g_bRegisterDevice = 1;
    networkMonitorState.networkState = 0;
    SetCloudRegisterState(1);
    // Degrees times 100000: 3756789 stands for 37.56789, the latitude the heartbeat test expects
    // back.
    g_gpsLatitude = 3756789;
    g_gpsLongitude = 12697800;
  }
  // The gates open and the network comes up before the wait, since an event thread that is offline
  // keeps its paths and would not end. A Peer local to the test body is already destroyed here, so
  // a test should drain its rings itself: a failed event upload goes back into the ring and keeps
  // its thread alive.
  void TearDown() override {
    cloud_test::open_gates();
    networkMonitorState.networkState = 1;
    EXPECT_TRUE(eventually([] { return !CloudPushThreadRunning() && !EventFileUploadRunning(); }));
  }
  // Only code and time are set, and the time follows from the code: code 3 gives 1700000003. The
  // position stays zero here; the coordinates seen in a request are filled in when the record is
  // queued.
  static CloudPushData record(int code) {
    CloudPushData r{};
    r.code = code;
    r.time = 1700000000 + code;
    return r;
  }
};

// Returns a parsed tree that the caller must free with cJSON_Delete.
cJSON* body_of(const cloud_test::Seen& s) { return cloud_test::json_of(s); }

// Reads body.code of a push request and frees the tree before it returns, so callers get a plain
// number.
int push_code(const cloud_test::Seen& s) {
  cJSON* o = body_of(s);
  const cJSON* body = cJSON_GetObjectItemCaseSensitive(o, "body");
  const int code = int(cloud_test::num(body, "code"));
  cJSON_Delete(o);
  return code;
}

// Nine records can wait, so queueing the tenth drops record 1 and leaves codes 2 to 10.
TEST_F(Threads, TenRecordsWhileOfflineLeaveNineSentOldestFirstOneSecondApart) {
  Peer peer;
  for (int i = 1; i <= 10; ++i) {
    const CloudPushData r = record(i);
    StartCloudPushDataThread(&r);
  }
  g_gpsLatitude = 1;  // the position at queueing time goes out, not the one at sending time
  EXPECT_EQ(CloudPushWaiting(), 9);
  // Three sleeps show that the thread has come round its waiting loop several times, so the empty
  // request list below isn't merely a thread that has yet to start.
  EXPECT_TRUE(eventually([] { return cloud_test::clock().sleeps["CLD_PushData"] >= 3; }));
  EXPECT_TRUE(CloudPushThreadRunning());
  EXPECT_EQ(peer.requests().size(), 0u);

  networkMonitorState.networkState = 1;
  ASSERT_TRUE(eventually([] { return !CloudPushThreadRunning(); }));
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 9u);
  int prev_time = 0;
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(seen[i].check, "ok");
    // Index 0 carries code 2 and index 8 carries code 10.
    EXPECT_EQ(push_code(seen[i]), i + 2);
    cJSON* o = body_of(seen[i]);
    const int st_time = int(cloud_test::num(o, "st_time"));
    const cJSON* item = cJSON_GetArrayItem(
        cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(o, "body"), "data"), 0);
    EXPECT_EQ(cloud_test::num(item, "gps_latitude"), 3756789);
    if (i > 0) {
      // st_time is the time of sending, passed separately from the record's own time, so a step of
      // 1 is the pause between two sends.
      EXPECT_EQ(st_time - prev_time, 1);
    }
    prev_time = st_time;
    cJSON_Delete(o);
  }
  EXPECT_EQ(CloudPushWaiting(), 0);
}

// A 503 makes push_result return 503 instead of 0, which leaves the record queued. The same code
// therefore arrives three times, and the 200 ends it.
TEST_F(Threads, ServerFaultKeepsTheRecordUntilTheServiceTakesIt) {
  Peer peer;
  // The answers are used up in order, one per request to this route.
  peer.script(R"({"routes":{"/api/v1/events/":["503","503","200"]}})");
  networkMonitorState.networkState = 1;
  const CloudPushData r = record(301);
  StartCloudPushDataThread(&r);
  ASSERT_TRUE(eventually([] { return !CloudPushThreadRunning(); }));
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) EXPECT_EQ(push_code(s), 301);
  EXPECT_EQ(seen[2].mode, "200");
}

// The network is up but the cloud register state is 0, so that gate alone holds the record back.
// Opening it sends the record exactly once.
TEST_F(Threads, ClosedGateKeepsThePushThreadWaiting) {
  Peer peer;
  networkMonitorState.networkState = 1;
  SetCloudRegisterState(0);
  const CloudPushData r = record(111);
  StartCloudPushDataThread(&r);
  EXPECT_TRUE(eventually([] { return cloud_test::clock().sleeps["CLD_PushData"] >= 5; }));
  EXPECT_TRUE(CloudPushThreadRunning());
  EXPECT_EQ(peer.requests().size(), 0u);
  SetCloudRegisterState(1);
  ASSERT_TRUE(eventually([] { return !CloudPushThreadRunning(); }));
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(Threads, HeartbeatAfterOneSecondThenEveryMinuteAndARestartIsNotLost) {
  // networkState stays 0 throughout this test: the heartbeat goes out without waiting for the ping
  // monitor's verdict.
  Peer peer;
  cloud_test::gate("CLD_Heartbeat");
  const time_t start = cloud_test::fake_now();
  StartCloudHeartbeatThread();
  StartCloudHeartbeatThread();  // one runs already
  ASSERT_TRUE(cloud_test::wait_sleeping("CLD_Heartbeat"));
  EXPECT_EQ(peer.requests().size(), 0u);
  // The steps add up to the schedule: the first beat at 1 s, still one at 60 s, the second at 61
  // s. Stepping 59 and then 1 pins the interval to exactly a minute.
  ASSERT_TRUE(cloud_test::step("CLD_Heartbeat", 1));
  EXPECT_EQ(peer.requests().size(), 1u);
  ASSERT_TRUE(cloud_test::step("CLD_Heartbeat", 59));
  EXPECT_EQ(peer.requests().size(), 1u);
  ASSERT_TRUE(cloud_test::step("CLD_Heartbeat", 1));
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.path, "/api/v1/events/" + std::string(g_CloudDeviceID) + "/heartbeat");
    EXPECT_EQ(s.check, "ok");
    cJSON* o = cloud_test::json_of(s);
    // Both beats must carry the fake time read before the thread was started.
    EXPECT_EQ(cloud_test::num(o, "time"), double(start));
    EXPECT_EQ(cloud_test::num(o, "latitude"), 37.56789);
    cJSON_Delete(o);
  }
  // Stopped and started again before the thread saw the stop: the heartbeat goes on.
  StopCloudHeartbeatThread();
  StartCloudHeartbeatThread();
  cloud_test::open_gates();
  // At least three, not exactly three: with the gates open the thread no longer waits for step()
  // and may send more before this check looks.
  ASSERT_TRUE(eventually([&] { return peer.requests().size() >= 3; }));
  EXPECT_TRUE(CloudHeartbeatRunning());
  StopCloudHeartbeatThread();
  EXPECT_TRUE(eventually([] { return !CloudHeartbeatRunning(); }));
}

// Six paths go into a ring that holds five, so EVT_1 is dropped. The 500 puts EVT_2 back at the
// front, which gives six requests for five files, with EVT_2 sent twice before EVT_3.
TEST_F(Threads, EventVideoRingKeepsTheFiveNewestAndRetriesAFailure) {
  Peer peer;
  peer.script(R"({"routes":{"/api/v1/multipart/":["500","200"]}})");
  for (int i = 1; i <= 6; ++i) {
    const std::string path = "/tmp/EVT_" + std::to_string(i) + ".mp4";
    // The files must exist, because libcurl reads each one when its form is built and sent.
    std::ofstream(path) << std::string(1000, char('0' + i));
    EventFileUpload(path.c_str());
  }
  // The count is steady although the upload thread already runs: while offline it takes no path
  // out of the ring.
  EXPECT_EQ(EventFileUploadWaiting(), 5);
  // Offline: no upload, and the thread waits 10 s a pass.
  EXPECT_TRUE(eventually([] { return cloud_test::clock().sleeps["CLD_EvtFileUp"] >= 2; }));
  EXPECT_EQ(peer.requests().size(), 0u);
  networkMonitorState.networkState = 1;
  ASSERT_TRUE(eventually([] { return !EventFileUploadRunning(); }));
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 6u);
  const char* want[] = {"CLD_EVT_2.mp4", "CLD_EVT_2.mp4", "CLD_EVT_3.mp4",
                        "CLD_EVT_4.mp4", "CLD_EVT_5.mp4", "CLD_EVT_6.mp4"};
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(seen[i].parts.size(), 1u);
    EXPECT_EQ(seen[i].parts[0].filename, want[i]);
  }
  EXPECT_EQ(EventFileUploadWaiting(), 0);
}

// --- Trips ---------------------------------------------------------------------------------------

void add_trip(int start, int rows) {
  // The rows share one STARTTIME and have TIME values one second apart: add_trip(1700000000, 3)
  // gives times 1700000000 to 1700000002. The STARTTIME column is what groups them into a trip.
  std::string sql;
  for (int i = 0; i < rows; ++i)
    sql += "INSERT INTO TRIP VALUES (" + std::to_string(start) + "," + std::to_string(start + i) +
           ",10,80,0,1200,3,-2,45,1,'3756789','12697800',0,0,90);";
  ASSERT_EQ(dl_test::sql(VEXA_TRIP_DB, sql), "");
}

int trip_rows(int start) {
  return std::atoi(dl_test::sql(VEXA_TRIP_DB, "SELECT COUNT(*) FROM TRIP WHERE STARTTIME=" +
                                                  std::to_string(start) + ";")
                       .c_str());
}

// Gives each test new databases on top of the offline, registered state. The release file is
// removed because a leftover from an earlier test would let a stalled answer go at once, and the
// race would not be staged.
class Trips : public Threads {
 protected:
  void SetUp() override {
    Threads::SetUp();
    dl_test::fresh_db_dir();
    dl_test::start_up();
    std::remove("/tmp/release");
  }
};

// Two trips exist when the upload finishes, and the one sent is no longer the newest. Deleting by
// the STARTTIME picked at the beginning removes the old trip's three rows and spares the two new
// ones.
TEST_F(Trips, UploadDeletesTheTripItSentWhenAMergeMadeAnotherTheNewest) {
  ASSERT_EQ(
      std::system((std::string(cloud_test::IP) + " link add wlan0 type veth peer name wlan0p && " +
                   cloud_test::IP + " link set wlan0 address 02:11:22:33:44:55")
                      .c_str()),
      0);
  Peer peer;
  peer.script(R"({"routes":{"/api/v1/trip-data/":["stall:/tmp/release"]}})");
  add_trip(1700000000, 3);
  StartTripUploadThread();
  StartTripUploadThread();  // already running: no second upload
  // Once the request has arrived, the trip has been chosen and exported, so the rows added next
  // cannot get into this upload.
  ASSERT_EQ(peer.wait_requests(1).size(), 1u);
  add_trip(1700005000, 2);  // the merge of a newer trip while the upload waits
  std::ofstream("/tmp/release") << "";
  ASSERT_TRUE(eventually([] { return trip_upload_thread_flag == 0; }));
  EXPECT_EQ(trip_rows(1700000000), 0);
  EXPECT_EQ(trip_rows(1700005000), 2);

  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].check, "ok");
  // The parts come in the order of the form: 0 is the CSV content and 4 the bare file name, which
  // begins with wlan0's address without its colons.
  ASSERT_EQ(seen[0].parts.size(), 5u);
  const std::string name = seen[0].parts[4].text;
  EXPECT_EQ(name.rfind("021122334455_", 0), 0u) << name;
  EXPECT_EQ(seen[0].parts[0].text,
            "1700000000,10,80,0,1200,3,-2,45,1,3756789,12697800,0,0,90\n"
            "1700000001,10,80,0,1200,3,-2,45,1,3756789,12697800,0,0,90\n"
            "1700000002,10,80,0,1200,3,-2,45,1,3756789,12697800,0,0,90\n");
  // The exported file is removed after the attempt, whether or not the service took it.
  EXPECT_FALSE(cloud_test::exists("/tmp/" + name));
  // The link goes again because the test of a failed upload expects a name of zeros, which needs
  // wlan0 to be absent.
  std::system((std::string(cloud_test::IP) + " link del wlan0").c_str());
}

// With an empty table the thread ends without a request. With a 500 the request is made, but the
// rows stay for a later attempt.
TEST_F(Trips, FailedUploadKeepsTheTripAndNoTripSendsNothing) {
  Peer peer;
  StartTripUploadThread();
  ASSERT_TRUE(eventually([] { return trip_upload_thread_flag == 0; }));
  EXPECT_EQ(peer.requests().size(), 0u);

  add_trip(1700000000, 2);
  peer.script(R"({"default":"500"})");
  StartTripUploadThread();
  ASSERT_TRUE(eventually([] { return trip_upload_thread_flag == 0; }));
  EXPECT_EQ(trip_rows(1700000000), 2);
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  // Without wlan0 the name carries twelve zero digits.
  EXPECT_EQ(seen[0].parts[4].text.rfind("000000000000_", 0), 0u);
}

// The same race as for trips: a newer parking trip is stored while the answer stalls, and it must
// be the only row left.
TEST_F(Trips, ParkingTripUploadDeletesTheParkingTripItSent) {
  Peer peer;
  peer.script(R"({"routes":{"/api/v1/park-data/":["stall:/tmp/release"]}})");
  ASSERT_EQ(
      dl_test::sql(VEXA_PARKTRIP_DB,
                   "INSERT INTO PARKINGTRIP VALUES (1700000000,1700003600,3756789,12697800);"),
      "");
  StartParkingTripUploadThread();
  StartParkingTripUploadThread();
  ASSERT_EQ(peer.wait_requests(1).size(), 1u);
  ASSERT_EQ(
      dl_test::sql(VEXA_PARKTRIP_DB, "INSERT INTO PARKINGTRIP VALUES (1700009000,1700009600,1,2);"),
      "");
  std::ofstream("/tmp/release") << "";
  ASSERT_TRUE(eventually([] { return parkingtrip_upload_thread_flag == 0; }));
  EXPECT_EQ(dl_test::sql(VEXA_PARKTRIP_DB, "SELECT STARTTIME FROM PARKINGTRIP;"), "1700009000");
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].check, "ok");
  EXPECT_NE(seen[0].body.find("\"st_time\":1700000000"), std::string::npos);
}

// The drive log bound as main binds it: a drive's end reaches the service as its push code, and
// an ended parking drive sends its parking trip.
TEST_F(Trips, DriveLogPushesAndUploadsReachTheService) {
  Peer peer;
  networkMonitorState.networkState = 1;
  dl_test::install_fakes();
  CloudBindDriveLog();
  vexa_drive_table_insert(DRIVE_TABLE_DRIVE_TYPE_PARKING);
  dl_test::advance(600);
  vexa_drive_table_off_type_set(DRIVE_TABLE_OFF_TYPE_HIGH_TEMP);
  // The push and the parking upload run in separate threads, so both must have ended before the
  // requests are read.
  ASSERT_TRUE(
      eventually([] { return !CloudPushThreadRunning() && parkingtrip_upload_thread_flag == 0; }));
  // Put back before the checks, so that the cloud binding does not outlast this test.
  driveLogLink = driveLogLinkDefaults();
  std::vector<int> codes;
  std::string parking;
  // The two threads may reach the service in either order, so requests are sorted by path; only
  // the order among the pushes is checked.
  for (const auto& s : peer.requests()) {
    EXPECT_EQ(s.check, "ok") << s.path;
    if (s.path.rfind("/api/v1/events/", 0) == 0) codes.push_back(push_code(s));
    if (s.path.rfind("/api/v1/park-data/", 0) == 0) parking = s.body;
  }
  EXPECT_EQ(codes, (std::vector<int>{111, 303}));
  // The clock moved 600 s between the start and the end of the drive, so now minus 600 is the
  // parking trip's start.
  EXPECT_NE(parking.find("\"st_time\":" + std::to_string(dl_test::fake_now() - 600)),
            std::string::npos)
      << parking;
  EXPECT_EQ(dl_test::count(VEXA_PARKTRIP_DB, "PARKINGTRIP"), 0);
}

// --- Ping monitor
// ---------------------------------------------------------------------------------

enum class Net { Answers, Unreachable, DropsEcho };

// Starts the monitor from a thread in a network namespace of its own, where 127.0.0.1 answers,
// cannot be reached (loopback down) or ignores echo requests.
void start_monitor_in(Net net) {
  // unshare moves only the calling thread, and a thread created from it inherits the namespace.
  // The monitor thus pings in its own network while the test stays in the old one, and it lives on
  // after this helper is joined.
  std::thread t([net] {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    // A new network namespace begins with its loopback down, which by itself makes the Unreachable
    // case.
    if (net != Net::Unreachable) cloud_test::loopback_up();
    if (net == Net::DropsEcho) {
      mkdir("/tmp/netproc", 0755);
      ASSERT_EQ(mount("proc", "/tmp/netproc", "proc", 0, nullptr), 0);
      // The setting belongs to the network namespace of the writing thread, so only the new one
      // ignores echo requests. It stays in force after the unmount.
      std::ofstream("/tmp/netproc/sys/net/ipv4/icmp_echo_ignore_all") << "1";
      umount2("/tmp/netproc", MNT_DETACH);
    }
    StartPingMonitoringThread();
  });
  t.join();
}

TEST(Ping, ReachabilityInThreeNetworks) {
  cloud_test::install_fake_clock();
  cloudEndpoint = cloudEndpointDefaults();
  std::snprintf(cloudEndpoint.ping_address, sizeof cloudEndpoint.ping_address, "127.0.0.1");
  cloudEndpoint.ping_timeout_ms = 200;

  ResetNetworkMonitorState();
  start_monitor_in(Net::Answers);
  EXPECT_EQ(IsPingMonitoringRunning(), 1);
  ASSERT_TRUE(eventually([] { return GetNetworkMonitorState() == 1; }));
  StopPingMonitoringThread();
  ASSERT_TRUE(eventually([] { return IsPingMonitoringRunning() == 0; }));
  // Stopping keeps the last verdict; only the reset brings the state back to 0.
  EXPECT_EQ(GetNetworkMonitorState(), 1);
  ResetNetworkMonitorState();
  EXPECT_EQ(GetNetworkMonitorState(), 0);

  // Here the monitor ends by itself, without a stop call, and leaves -1 as its verdict.
  for (Net net : {Net::Unreachable, Net::DropsEcho}) {
    bool ever_up = false;
    ResetNetworkMonitorState();
    start_monitor_in(net);
    ASSERT_TRUE(eventually([&] {
      // Sampled on each poll, because the final -1 alone would hide a state that had been 1 for a
      // moment.
      ever_up = ever_up || GetNetworkMonitorState() == 1;
      return IsPingMonitoringRunning() == 0;
    }));
    EXPECT_FALSE(ever_up);
    EXPECT_EQ(GetNetworkMonitorState(), -1);
  }
}

TEST(Ping, OnlyOurOwnEchoReplyFromTheTargetCounts) {
  const uint32_t target = htonl(0x7F000001), other = htonl(0x7F000002);
  // An IPv4 header of ihl words (options zero) and an ICMP message.
  auto datagram = [](int ihl, uint8_t type, uint16_t id, uint16_t seq) {
    // 64 bytes of ICMP follow the header: ihl 5 gives 20 + 64 = 84 bytes, ihl 6 gives 88.
    std::vector<uint8_t> d(size_t(ihl) * 4 + 64, 0);
    d[0] = uint8_t(0x40 | ihl);
    uint8_t* icmp = d.data() + ihl * 4;
    icmp[0] = type;
    icmp[4] = uint8_t(id >> 8);
    icmp[5] = uint8_t(id);
    icmp[6] = uint8_t(seq >> 8);
    icmp[7] = uint8_t(seq);
    // Computed last, over the finished message with its checksum field still zero, as the ICMP
    // checksum requires.
    const uint16_t sum = ping_checksum(icmp, 64);
    std::memcpy(icmp + 2, &sum, 2);
    return d;
  };
  // A want of 1 is our reply, 0 a datagram to ignore and -1 a checksum that does not match.
  struct Case {
    const char* what;
    std::vector<uint8_t> d;
    uint32_t from;
    int want;
  };
  std::vector<Case> cases = {
      {"our reply", datagram(5, 0, 7, 3), target, 1},
      {"our reply after IP options", datagram(6, 0, 7, 3), target, 1},
      {"our own request", datagram(5, 8, 7, 3), target, 0},
      {"another id", datagram(5, 0, 8, 3), target, 0},
      {"an old sequence", datagram(5, 0, 7, 2), target, 0},
      {"another sender", datagram(5, 0, 7, 3), other, 0},
      {"unreachable", datagram(5, 3, 7, 3), target, 0},
  };
  cases.push_back({"bad checksum", datagram(5, 0, 7, 3), target, -1});
  // Byte 30 is byte 10 of the ICMP message after a 20-byte header. It lies in the payload, so
  // type, id and sequence still match and only the checksum fails.
  cases.back().d[30] ^= 0xFF;
  cases.push_back({"short", datagram(5, 0, 7, 3), target, 0});
  // 24 bytes leave 4 after the IP header, less than the 8 of an ICMP echo header.
  cases.back().d.resize(24);
  cases.push_back({"header longer than datagram", datagram(15, 0, 7, 3), target, 1});
  // An ihl of 15 claims a 60-byte header, more than the 40 bytes kept, so the checker must not
  // read at that offset.
  cases.back().d.resize(40);
  cases.back().want = 0;
  for (const Case& c : cases)
    EXPECT_EQ(ping_reply_check(c.d.data(), c.d.size(), c.from, target, 7, 3), c.want) << c.what;
}

// The kernel's own replies (the fuzz seeds) are accepted; the requests it loops back are not.
TEST(Ping, KernelRepliesFromTheSeedsAreAccepted) {
  int replies = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(DASHCAM_SOURCE_DIR "/fuzz/ping_reply/seeds")) {
    const std::string seed = cloud_test::read_text(entry.path());
    // Guards the subtraction below: a seed under 4 bytes would wrap the unsigned length.
    ASSERT_GT(seed.size(), 4u);
    const auto* d = reinterpret_cast<const uint8_t*>(seed.data());
    // A seed starts with the expected id and sequence, two big-endian bytes each; the datagram
    // follows.
    const uint16_t id = uint16_t(d[0] << 8 | d[1]), seq = uint16_t(d[2] << 8 | d[3]);
    const bool reply = entry.path().filename().string().rfind("reply", 0) == 0;
    replies += reply;
    EXPECT_EQ(
        ping_reply_check(d + 4, seed.size() - 4, htonl(0x7F000001), htonl(0x7F000001), id, seq),
        reply ? 1 : 0)
        << entry.path();
  }
  // Without a single reply seed the loop could pass while proving nothing about acceptance.
  EXPECT_GT(replies, 0);
}

}  // namespace
