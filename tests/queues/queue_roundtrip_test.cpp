// Every queue record crosses to the test peer and back: dashctl's structure is sent, the peer
// (sim/peers/queue_peer.py, with its own tables) decodes it by field name and checks each
// value, then answers with a record it builds by field name, which this side checks in its
// structure. A field at a different offset on either side fails by name.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>

#include <concepts>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"

// Fields of packed records are compared as copies (+field): gtest binds its arguments to
// references, and a reference to a packed field may be misaligned.

namespace {

// A flat JSON object of peer field names; values are numbers, texts or lists of numbers.
class Fields {
 public:
  // Integers become plain decimal, so 0x11223344 is written as 287454020. A char would also go out
  // as its number ('A' as 65), which is why a character field such as sample.gps_status is
  // expected as the text "A".
  template <std::integral T>
  Fields& set(std::string_view name, T v) {
    return put(name, std::to_string(v));
  }
  // Seventeen significant digits are enough to restore the same double on reading, so a value with
  // no exact binary form, such as 37.5665, can still be compared for equality.
  Fields& set(std::string_view name, double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return put(name, buf);
  }
  // Quotes and backslashes are escaped for JSON, and nothing else is. The text must not hold an
  // apostrophe, because peer_answer puts the finished object between the shell's single quotes.
  Fields& set(std::string_view name, const char* text) {
    std::string quoted = "\"";
    for (const char* p = text; *p; ++p) {
      if (*p == '"' || *p == '\\') quoted += '\\';
      quoted += *p;
    }
    return put(name, quoted + "\"");
  }
  // std::to_string writes a floating value with six decimals, so list elements must be exact
  // within that: 0.0625 goes out as 0.062500 and -1.25 as -1.250000.
  template <typename T>
  Fields& list(std::string_view name, std::initializer_list<T> values) {
    std::string out = "[";
    // The opening bracket alone has size 1, so the first element gets no comma and each later one
    // does.
    for (T v : values) out += (out.size() > 1 ? "," : "") + std::to_string(v);
    return put(name, out + "]");
  }
  std::string json() const { return "{" + body_ + "}"; }

 private:
  // Adds one "name":value pair, with the value already in JSON form, and returns the object so
  // that calls can be chained. Names are neither escaped nor checked for repeats, so a caller sets
  // each field once.
  Fields& put(std::string_view name, const std::string& value) {
    if (!body_.empty()) body_ += ",";
    body_ += "\"" + std::string(name) + "\":" + value;
    return *this;
  }
  std::string body_;
};

// Runs the peer's "answer" on `key`: it takes one message, checks `expect`, sends `reply`.
// Returns the peer's exit status; its output goes to *out.
int peer_answer(key_t key, const char* record, const Fields& expect, const Fields& reply,
                std::string* out) {
  // The single quotes keep the shell away from the JSON's double quotes and from the $ of a value
  // such as "$GPRMC,...", which it would otherwise expand as a variable. Standard error joins
  // standard output, so the peer's complaint reaches *out.
  std::string cmd = "/usr/bin/python3 " DASHCAM_SOURCE_DIR "/sim/peers/queue_peer.py answer " +
                    std::to_string(key) + " --record " + record + " --expect '" + expect.json() +
                    "' --reply '" + reply.json() + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  // The output is read to its end before pclose, so the peer can't stall on a full pipe. A line
  // longer than 511 characters arrives in pieces that join up again in *out.
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) *out += buf;
  int status = pclose(p);
  // A peer killed by a signal has no exit status and gives -1, the same as a failed popen, so
  // neither can be taken for the 0 of success or the 1 of a failed check.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sends msg, lets the peer check it and answer, then reads the answer back into the same msg, so
// the caller's later checks see the reply. The ASSERT macros need a void function and leave only
// this one: after a failure here the calling test still runs its own checks.
template <typename Msg>
void round_trip(key_t key, long mtype, const char* record, Msg& msg, const Fields& expect,
                const Fields& reply) {
  int qid = msg_queue_open(key, "Test");
  ASSERT_GE(qid, 0);
  msg.mtype = mtype;
  // The length covers usrData alone, since System V message sizes leave out the leading mtype. The
  // message must be queued before the peer starts, because peer_answer returns only after the peer
  // has ended.
  ASSERT_EQ(msg_queue_send(qid, &msg, sizeof(msg.usrData)), 0);
  std::string out;
  ASSERT_EQ(peer_answer(key, record, expect, reply, &out), 0) << out;
  // Wipes the values that were sent, so a check on the reply can't pass on data left over from the
  // request.
  msg = Msg{};
  // The received length must be the whole payload, so a reply record of another size fails here
  // before its fields are looked at.
  ASSERT_EQ(msg_queue_receive(qid, &msg, sizeof(msg.usrData), mtype),
            ssize_t(sizeof(msg.usrData)));
  EXPECT_EQ(+msg.mtype, mtype);
}

// Reads a value at any byte offset of a raw array. The copy avoids a misaligned access and a cast
// between unrelated types; the bytes are taken in the host's order.
template <typename T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Must hold the same values as expect_app, so change both together. The negative numbers show a
// lost sign, and the four different bytes of request_ref show a wrong byte order or a shifted
// field.
void fill_app(APP_REQUEST_BLOCK& app) {
  app.source = 1;
  app.status_value = -300;
  std::strcpy(app.file_name, "/mnt/extsd/EVENT/EVT_0001.mp4");
  app.voice_flag = 1;
  app.request_ref = 0x11223344;
  app.rec_value258 = 258;
  app.rec_value262 = 262;
  app.rec_value266 = -266;
  app.rec_value242 = 242;
  app.rec_value246 = 246;
  app.request_value = 700;
  app.action = 4;
}

// Adds to the object it is given and returns it, so helpers can be nested:
// expect_kvs(expect_app(expect)) collects both blocks in one record.
Fields& expect_app(Fields& f) {
  return f.set("app.source", 1)
      .set("app.status_value", -300)
      .set("app.file_name", "/mnt/extsd/EVENT/EVT_0001.mp4")
      .set("app.voice_flag", 1)
      .set("app.request_ref", 0x11223344)
      .set("app.rec_value258", 258)
      .set("app.rec_value262", 262)
      .set("app.rec_value266", -266)
      .set("app.rec_value242", 242)
      .set("app.rec_value246", 246)
      .set("app.request_value", 700)
      .set("app.action", 4);
}

// The counterpart of expect_kvs, with the same four values. Each text must fit its array with the
// closing zero, as strcpy checks no length.
void fill_kvs(KVS_SESSION_BLOCK& kvs) {
  std::strcpy(kvs.session, "session-7");
  std::strcpy(kvs.path, "/tmp/getstatus_1700000000_json.txt");
  kvs.length = 321;
  kvs.option = -5;
}

Fields& expect_kvs(Fields& f) {
  return f.set("kvs.session", "session-7")
      .set("kvs.path", "/tmp/getstatus_1700000000_json.txt")
      .set("kvs.length", 321)
      .set("kvs.option", -5);
}

// The parameter is the queue key and the message type, so one test body can run the same record
// over several queues.
class QueueRoundTrip : public ::testing::TestWithParam<std::pair<key_t, long>> {};

TEST_P(QueueRoundTrip, BbxMsg) {
  auto [key, mtype] = GetParam();
  BBX_MSG msg{};
  msg.usrData.msg_id = MSG_ID_IMPACT_EVENT;
  msg.usrData.param1 = 1;
  msg.usrData.param2 = -2;
  msg.usrData.param3 = 3;
  msg.usrData.param4 = -4;
  msg.usrData.param5 = 5;
  fill_app(msg.usrData.app);
  fill_kvs(msg.usrData.kvs);
  Fields expect;
  // The id is written as the number 68, not as MSG_ID_IMPACT_EVENT, so the test also fails if the
  // constant changes on this side. The reply does the same with 66 for MSG_ID_EVENT_RECORD_DONE.
  expect.set("msg_id", 68).set("param1", 1).set("param2", -2).set("param3", 3);
  expect.set("param4", -4).set("param5", 5);
  expect_kvs(expect_app(expect));
  Fields reply;
  reply.set("msg_id", 66).set("param1", 5).set("param5", -9).set("app.source", 2);
  reply.set("app.request_ref", 99).set("app.action", 3).set("app.file_name", "AI.mp4");
  reply.set("kvs.session", "s2").set("kvs.path", "/tmp/x").set("kvs.option", 1);

  round_trip(key, mtype, "BBX_MSG", msg, expect, reply);
  // This reference is taken after round_trip, when msg already holds the peer's reply.
  const BBX_MSG_DATA& d = msg.usrData;
  EXPECT_EQ(+d.msg_id, MSG_ID_EVENT_RECORD_DONE);
  EXPECT_EQ(+d.param1, 5);
  EXPECT_EQ(+d.param5, -9);
  EXPECT_EQ(+d.app.source, 2);
  EXPECT_EQ(+d.app.request_ref, 99);
  EXPECT_EQ(+d.app.action, 3);
  EXPECT_STREQ(d.app.file_name, "AI.mp4");
  EXPECT_STREQ(d.kvs.session, "s2");
  EXPECT_STREQ(d.kvs.path, "/tmp/x");
  EXPECT_EQ(+d.kvs.option, 1);
}

INSTANTIATE_TEST_SUITE_P(Queues1000And1001, QueueRoundTrip,
                         ::testing::Values(std::pair<key_t, long>{MSG_KEY_DEVICE_CTRL,
                                                                  MSG_TYPE_DEVICE_CTRL},
                                           std::pair<key_t, long>{MSG_KEY_GUI_CTRL,
                                                                  MSG_TYPE_GUI_CTRL}));

TEST(QueueRoundTripRecords, AudioMsg) {
  AUDIO_MSG msg{};
  msg.usrData.msg_id = 1655;
  Fields reply;
  reply.set("msg_id", 1823);
  round_trip(MSG_KEY_AUDIO_CTRL, MSG_TYPE_AUDIO_CTRL, "AUDIO_MSG", msg,
             Fields().set("msg_id", 1655), reply);
  EXPECT_EQ(+msg.usrData.msg_id, 1823);
}

TEST(QueueRoundTripRecords, CaptureMsg) {
  CAPTURE_MSG msg{};
  msg.usrData.msg_id = 601;
  // capConfig is a raw byte array here, so this side writes by offset while the peer looks up
  // names. Each pair ties the two together: byte 212, for example, must be the peer's
  // capconfig.record_mode.
  uint8_t* cfg = msg.usrData.capConfig;
  // Seven bytes are copied without a closing zero; the zeros from CAPTURE_MSG msg{} end the text.
  std::memcpy(cfg, "ZR50NET", 7);
  store<int32_t>(cfg + 16, 1);
  store<int32_t>(cfg + 20, 0);
  store<int32_t>(cfg + 24, 9);
  cfg[30] = 3;
  cfg[31] = 2;
  store<int32_t>(cfg + 44, 1500);  // camera 1, value A
  // Four 16-bit heights at offsets 84, 86, 88 and 90. The first differs from the rest, so a list
  // that starts one element late is noticed.
  for (int i = 0; i < 4; ++i) store<uint16_t>(cfg + 84 + 2 * i, i == 0 ? 1440 : 1080);
  store<int32_t>(cfg + 100, 16000000);
  std::strcpy(reinterpret_cast<char*>(cfg + 164), "MY CAR");
  cfg[212] = 1;
  store<int32_t>(cfg + 236, -236);
  // A negative offset that is not a whole hour: -9000 s is -2 h 30 min. The reply answers with
  // 34200 s, which is +9 h 30 min.
  store<int32_t>(cfg + 244, -9000);
  fill_app(msg.usrData.app);
  Fields expect;
  expect.set("msg_id", 601).set("capconfig.model_name", "ZR50NET");
  expect.set("capconfig.version_major", 1).set("capconfig.version_minor", 0);
  expect.set("capconfig.version_patch", 9).set("capconfig.camera_bits", 3);
  expect.set("capconfig.camera_count", 2).set("capconfig.cam1_value_a", 1500);
  expect.list("capconfig.video_height", {1440, 1080, 1080, 1080});
  expect.set("capconfig.driving_bitrate_cam0", 16000000);
  expect.set("capconfig.osd_text", "MY CAR").set("capconfig.record_mode", 1);
  expect.set("capconfig.param236", -236).set("capconfig.timezone_offset_s", -9000);
  expect_app(expect);
  Fields reply;
  // record_mode and param213 are neighbouring bytes with different values, 2 and 7, so a shift by
  // one byte shows up in the checks below.
  reply.set("msg_id", 608).set("capconfig.record_mode", 2).set("capconfig.param213", 7);
  reply.set("capconfig.timezone_offset_s", 34200).set("app.action", 3);

  round_trip(MSG_KEY_CAPTURE, MSG_TYPE_CAPTURE, "CAPTURE_MSG", msg, expect, reply);
  cfg = msg.usrData.capConfig;
  EXPECT_EQ(+msg.usrData.msg_id, 608);
  EXPECT_EQ(cfg[212], 2);
  EXPECT_EQ(cfg[213], 7);
  EXPECT_EQ(load<int32_t>(cfg + 244), 34200);
  EXPECT_EQ(+msg.usrData.app.action, 3);
}

TEST(QueueRoundTripRecords, CloudMsg) {
  CLOUD_MSG msg{};
  // The reference stays bound to msg.usrData while round_trip overwrites the contents, so d means
  // the request before that call and the reply after it.
  CLOUD_MSG_DATA& d = msg.usrData;
  d.msg_id = 1;
  const int32_t gps_time[6] = {12, 34, 56, 2026, 12, 12};
  std::memcpy(d.sample.gps_time, gps_time, sizeof gps_time);
  d.sample.gps_status = 'A';
  d.sample.snr_mean = 31;
  d.sample.snr_max = 45;
  d.sample.fix_mode = 3;
  d.sample.latitude = 37.5665;
  d.sample.longitude = -126.978;
  // The float values are sums of powers of two (42.5, 270.25, 0.0625), so widening them to double
  // changes nothing and the peer's comparison can be exact.
  d.sample.speed = 42.5f;
  d.sample.course = 270.25f;
  const float accel[3] = {0.5f, -1.25f, 0.0625f};
  std::memcpy(d.sample.accel, accel, sizeof accel);
  const int32_t local_time[6] = {21, 34, 56, 2026, 12, 12};
  std::memcpy(d.sample.local_time, local_time, sizeof local_time);
  std::strcpy(d.sample.rmc, "$GPRMC,000000.000,V,0000.0000,N,00000.0000,E,00.00,000.00,000000,,*3C");
  std::memcpy(d.osd.accel, accel, sizeof accel);
  d.osd.gps_speed = 88;
  d.osd.gps_3d_fix = 1;
  d.osd.gps_state = 2.75;
  d.osd.gps_ttff = 31;
  d.osd.gps_monitor = 4;
  d.osd.snr_max = 45;
  d.osd.snr_mean5 = 40;
  const int32_t top[5] = {45, 42, 40, 38, 35};
  std::memcpy(d.osd.snr_top, top, sizeof top);
  std::strcpy(d.osd.country, "KR");
  d.osd.mSafeDriveDbVersion = 2401;
  d.osd.mGmtHour = -3;
  d.osd.mGmtMinute = -1;
  d.osd.m_Volume = 3;
  fill_kvs(d.kvs);

  Fields expect;
  expect.set("msg_id", 1).list("sample.gps_time", {12, 34, 56, 2026, 12, 12});
  expect.set("sample.gps_status", "A").set("sample.snr_mean", 31).set("sample.snr_max", 45);
  expect.set("sample.fix_mode", 3).set("sample.latitude", 37.5665);
  expect.set("sample.longitude", -126.978).set("sample.speed", 42.5);
  expect.set("sample.course", 270.25).list("sample.accel", {0.5, -1.25, 0.0625});
  expect.list("sample.local_time", {21, 34, 56, 2026, 12, 12});
  expect.set("sample.rmc",
             "$GPRMC,000000.000,V,0000.0000,N,00000.0000,E,00.00,000.00,000000,,*3C");
  expect.list("osd.accel", {0.5, -1.25, 0.0625}).set("osd.gps_speed", 88);
  expect.set("osd.gps_3d_fix", 1).set("osd.gps_state", 2.75).set("osd.gps_ttff", 31);
  expect.set("osd.gps_monitor", 4).set("osd.snr_max", 45).set("osd.snr_mean5", 40);
  expect.list("osd.snr_top", {45, 42, 40, 38, 35}).set("osd.country", "KR");
  expect.set("osd.mSafeDriveDbVersion", 2401).set("osd.mGmtHour", -3);
  expect.set("osd.mGmtMinute", -1).set("osd.m_Volume", 3);
  expect_kvs(expect);
  Fields reply;
  reply.set("msg_id", 653).set("kvs.option", 1).set("kvs.session", "agent");
  reply.set("sample.latitude", -33.8688).set("osd.gps_state", -1.5).set("osd.m_Volume", 4);

  round_trip(MSG_KEY_CLOUD, MSG_TYPE_CLOUD, "CLOUD_MSG", msg, expect, reply);
  EXPECT_EQ(+d.msg_id, 653);
  EXPECT_EQ(+d.kvs.option, 1);
  EXPECT_STREQ(d.kvs.session, "agent");
  EXPECT_EQ(+d.sample.latitude, -33.8688);
  EXPECT_EQ(+d.osd.gps_state, -1.5);
  EXPECT_EQ(+d.osd.m_Volume, 4);
  // The request carried 88 here and the reply does not name the field, so 0 shows that the peer
  // built a new record and did not send the old one back.
  EXPECT_EQ(+d.osd.gps_speed, 0);
}

TEST(QueueRoundTripRecords, PmMsg) {
  PM_MSG msg{};
  msg.usrData.msg_id = MSG_ID_PM_OVERTEMP;
  msg.usrData.value = 1;
  Fields reply;
  reply.set("msg_id", MSG_ID_POWER_DRIVING_MODE_DONE).set("value", -7);
  // The numbers 12 here and 15 below stand in place of the constants' names, so they also pin
  // MSG_ID_PM_OVERTEMP and MSG_ID_POWER_DRIVING_MODE_DONE.
  round_trip(MSG_KEY_POWER_MANAGER, MSG_TYPE_POWER_MANAGER, "PM_MSG", msg,
             Fields().set("msg_id", 12).set("value", 1), reply);
  EXPECT_EQ(+msg.usrData.msg_id, 15);
  EXPECT_EQ(+msg.usrData.value, -7);
}

TEST(QueueRoundTripRecords, WebStatusMsg) {
  WEB_STATUS_MSG msg{};
  WEB_STATUS_MSG_DATA& d = msg.usrData;
  d.code = 167;
  d.record_state = 1;
  d.gps_state = 2;
  d.core_temp = 71;
  d.marker7 = 99;
  // Only elements 0 and 2 are set. The gap must arrive as the list {1, 0, 1}, which a wrong
  // element size or start would break.
  d.cam_present[0] = 1;
  d.cam_present[2] = 1;
  d.parking = 1;
  d.gsensor[0] = -120;
  d.gsensor[1] = 5;
  d.gsensor[2] = 1024;
  d.battery_volt = 1245;
  d.result = 200;
  d.aux_battery = 2;
  d.aux_level = 17;
  Fields expect;
  expect.set("code", 167).set("record_state", 1).set("gps_state", 2).set("core_temp", 71);
  expect.set("marker7", 99).list("cam_present", {1, 0, 1}).set("parking", 1);
  expect.list("gsensor", {-120, 5, 1024}).set("battery_volt", 1245).set("result", 200);
  expect.set("aux_battery", 2).set("aux_level", 17);
  Fields reply;
  reply.set("code", 176).set("result", 400).list("gsensor", {1, -2, 3});
  round_trip(MSG_KEY_WEB_SERVER, MSG_TYPE_WEB_SERVER, "WEB_STATUS_MSG", msg, expect, reply);
  EXPECT_EQ(+d.code, 176);
  EXPECT_EQ(+d.result, 400);
  EXPECT_EQ(+d.gsensor[0], 1);
  EXPECT_EQ(+d.gsensor[1], -2);
  EXPECT_EQ(+d.gsensor[2], 3);
  // 1245 was sent and the reply leaves the field out, so it must come back as zero.
  EXPECT_EQ(+d.battery_volt, 0);
}

TEST(QueueRoundTripRecords, Tmsg) {
  TMSG msg{};
  const char* words[5] = {"rtsp", "vod", "start", "demo_avi", "123456789"};
  // The array counts from 0 and the peer's names from 1: word[0] is word1 and word[4] is word5.
  // The longest text takes ten bytes with its closing zero.
  for (int i = 0; i < 5; ++i) std::strcpy(msg.usrData.word[i], words[i]);
  Fields expect;
  expect.set("word1", "rtsp").set("word2", "vod").set("word3", "start");
  expect.set("word4", "demo_avi").set("word5", "123456789");
  Fields reply;
  reply.set("word1", "wifi").set("word2", "stop");
  round_trip(MSG_KEY_TMSG, MSG_TYPE_TMSG, "TMSG", msg, expect, reply);
  EXPECT_STREQ(msg.usrData.word[0], "wifi");
  EXPECT_STREQ(msg.usrData.word[1], "stop");
  EXPECT_EQ(+msg.usrData.word[2][0], '\0');
}

// The peer reports a field that is not where its table says by name.
TEST(QueueRoundTripRecords, PeerNamesAMisplacedField) {
  PM_MSG msg{};
  msg.mtype = MSG_TYPE_POWER_MANAGER;
  msg.usrData.msg_id = 4;
  msg.usrData.value = 9;
  int qid = msg_queue_open(MSG_KEY_POWER_MANAGER, "Test");
  ASSERT_EQ(msg_queue_send(qid, &msg, sizeof(msg.usrData)), 0);
  std::string out;
  // Calls the peer directly because round_trip insists on exit status 0. The value sent is 9 and
  // the one expected is 4, so the peer must end with 1 and name the field with both numbers.
  EXPECT_EQ(peer_answer(MSG_KEY_POWER_MANAGER, "PM_MSG",
                        Fields().set("msg_id", 4).set("value", 4), Fields(), &out),
            1);
  EXPECT_NE(out.find("value: expected 4, got 9"), std::string::npos) << out;
}

}  // namespace
