// event_thread's pass over the box's accelerometer files, output-data-rate recorder and
// queues. The pass is stepped by the test with an injected clock (10 ms per pass).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "EventManager/EventManager.h"
#include "Gps/gps.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "SafeDrive/SafeDrive.h"
#include "Setting/BbxConfig.h"
#include "Status/status.h"
#include "boxlib.h"

namespace {

const char* const kAxis[3] = {
    "/sys/devices/platform/soc/twi0/i2c-0/0-0027/iio:device0/in_accel_x_raw",
    "/sys/devices/platform/soc/twi0/i2c-0/0-0027/iio:device0/in_accel_y_raw",
    "/sys/devices/platform/soc/twi0/i2c-0/0-0027/iio:device0/in_accel_z_raw",
};
constexpr const char* kOdr = "/sys/class/da280b_iio/odr";

int64_t fakeNow;
int64_t fake_clock() { return fakeNow; }

void set_axes(int x, int y, int z) {
  const int v[3] = {x, y, z};
  for (int a = 0; a < 3; ++a) box_input_write(kAxis[a], std::to_string(v[a]) + "\n");
}

void passes(int n) {
  for (int i = 0; i < n; ++i) {
    fakeNow += 10;
    event_pass();
  }
}

// msg_ids waiting on queue 1000, taken out.
std::vector<int> hub_inbox() {
  const int q = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
  std::vector<int> out;
  BBX_MSG m;
  while (msg_queue_receive(q, &m, sizeof m.usrData, MSG_TYPE_DEVICE_CTRL) >= 0)
    out.push_back(m.usrData.msg_id);
  return out;
}

std::vector<CLOUD_MSG_DATA> cloud_inbox() {
  const int q = msg_queue_open(MSG_KEY_CLOUD, "test");
  std::vector<CLOUD_MSG_DATA> out;
  CLOUD_MSG m;
  while (msg_queue_receive(q, &m, sizeof m.usrData, MSG_TYPE_CLOUD) >= 0) out.push_back(m.usrData);
  return out;
}

int count_of(const std::vector<int>& ids, int id) {
  int n = 0;
  for (int v : ids) n += v == id;
  return n;
}

class EventPass : public testing::Test {
 protected:
  void SetUp() override {
    eventSeam.nowMs = fake_clock;
    fakeNow = 1000000;
    std::memset(&bbx_cfg_info, 0, sizeof bbx_cfg_info);
    bbx_cfg_info.mDrivingImpactSense = 2;
    bbx_cfg_info.mParkingImpactSense = 2;
    devicestatus.mParking = 0;
    event_enabled = 1;
    set_axes(0, 0, 1024);
    event_thread_reset();
    passes(60);  // at rest
    hub_inbox();
    cloud_inbox();
  }
  void TearDown() override { eventSeam = eventSeamDefaults(); }
};

TEST_F(EventPass, APulseIsOneImpactAndAStepIsNone) {
  set_axes(0, 0, 3024);  // a step: one hit only
  passes(200);
  EXPECT_EQ(count_of(hub_inbox(), MSG_ID_IMPACT_EVENT), 0);

  set_axes(0, 0, 1024);  // back at rest: the partner of a hit two seconds old
  passes(600);           // more than five seconds: the hit is forgotten
  hub_inbox();
  set_axes(0, 0, 3024);  // a 50-ms pulse: two hits 50 ms apart
  passes(5);
  set_axes(0, 0, 1024);
  passes(5);
  EXPECT_EQ(hub_inbox(), std::vector<int>{MSG_ID_IMPACT_EVENT});
  EXPECT_EQ(event_armed, 0);

  // Disarmed: a second pulse gives nothing until the hub re-arms and the cool-down ran out.
  set_axes(0, 0, 3024);
  passes(5);
  set_axes(0, 0, 1024);
  passes(5);
  EXPECT_TRUE(hub_inbox().empty());
  gsensorRequestArm(1);
  passes(600);  // past the cool-down and the first hit of the last pulse (5 s)
  EXPECT_EQ(event_armed, 1);
  set_axes(0, 0, 3024);
  passes(5);
  set_axes(0, 0, 1024);
  passes(5);
  EXPECT_EQ(hub_inbox(), std::vector<int>{MSG_ID_IMPACT_EVENT});
}

TEST_F(EventPass, ARefusedImpactIsSentOnALaterPass) {
  const int q = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
  BBX_MSG filler{};
  filler.mtype = MSG_TYPE_DEVICE_CTRL;
  filler.usrData.msg_id = 999;
  int queued = 0;
  while (msg_queue_send(q, &filler, sizeof filler.usrData) == 0) ++queued;
  ASSERT_GT(queued, 0);

  set_axes(0, 0, 3024);
  passes(5);
  set_axes(0, 0, 1024);
  passes(20);
  EXPECT_EQ(event_armed, 1) << "the detector stays armed while the impact waits";
  std::vector<int> first = hub_inbox();  // empties the queue
  EXPECT_EQ(count_of(first, MSG_ID_IMPACT_EVENT), 0);
  passes(1);
  EXPECT_EQ(hub_inbox(), std::vector<int>{MSG_ID_IMPACT_EVENT});
  EXPECT_EQ(event_armed, 0);
}

TEST_F(EventPass, SensitivityOffSendsNoImpact) {
  bbx_cfg_info.mDrivingImpactSense = 0;
  for (int i = 0; i < 10; ++i) {
    set_axes(0, 0, 3024);
    passes(5);
    set_axes(0, 0, 1024);
    passes(5);
  }
  EXPECT_TRUE(hub_inbox().empty());
}

TEST_F(EventPass, ParkingIgnoresMovementAbove400) {
  // Already at -8000 when parking starts (one driving step: a single hit), then +-8000.
  set_axes(-8000, 0, 1024);
  passes(3);
  box_record_clear(kOdr);
  devicestatus.mParking = 1;
  for (int i = 0; i < 100; ++i) {
    set_axes(i % 2 ? -8000 : 8000, 0, 1024);
    passes(1);
  }
  EXPECT_TRUE(hub_inbox().empty());
  EXPECT_EQ(box_record_read(kOdr), "0x08\n");
}

TEST_F(EventPass, ParkingSwitchesTheRateOnceAndReportsSustainedMovement) {
  box_record_clear(kOdr);
  devicestatus.mParking = 1;
  for (int i = 0; i < 100; ++i) {
    set_axes(i % 2 ? -300 : 300, 0, 1024);
    passes(1);
  }
  EXPECT_EQ(hub_inbox(), std::vector<int>{MSG_ID_IMPACT_EVENT});
  EXPECT_EQ(box_record_read(kOdr), "0x08\n");

  devicestatus.mParking = 0;
  passes(3);
  EXPECT_EQ(box_record_read(kOdr), "0x08\n0x07\n");
}

TEST_F(EventPass, CloudSamplesEveryThirdPassWithScaledValuesAndSettings) {
  bbx_cfg_info.Environment_cfg.m_Volume = 3;
  bbx_cfg_info.Environment_cfg.mGmtHour = -5;
  bbx_cfg_info.Environment_cfg.mGmtMinute = 1;
  gpsInfo.status = 'V';
  passes(30);
  const std::vector<CLOUD_MSG_DATA> got = cloud_inbox();
  EXPECT_EQ(got.size(), 10u);
  ASSERT_FALSE(got.empty());
  const auto* body = reinterpret_cast<const uint8_t*>(&got.back());
  float f[3];
  std::memcpy(f, body + 112, sizeof f);
  EXPECT_EQ(f[0], 0.0f);
  EXPECT_EQ(f[1], 0.0f);
  EXPECT_EQ(f[2], 0.25f);
  EXPECT_STREQ(reinterpret_cast<const char*>(body + 148),
               "$GPRMC,000000.000,V,0000.0000,N,00000.0000,E,00.00,000.00,000000,,*3C");
  int32_t osd[3];  // g_osdInfo's time zone and volume, at 136, 140 and 144 of the record
  std::memcpy(osd, body + 276 + 136, sizeof osd);
  EXPECT_EQ(osd[0], -5);
  EXPECT_EQ(osd[1], 1);
  EXPECT_EQ(osd[2], 3);
  // The speed-camera zones' country codes, "--" for a zone not opened.
  EXPECT_EQ(std::memcmp(body + 276 + 112, gCountryCode, 20), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(body + 276 + 112), "--");
  EXPECT_EQ(got.back().msg_id, 1);
  // The g-sensor fields of the web status follow the raw values.
  EXPECT_EQ(web_bbx_status.mGsensor[2], 1024);
}

// Each pass reads what the axis files hold now: a value rewritten in place, a file gone (the
// axis keeps its last value), a file created anew and one replaced by a rename.
TEST_F(EventPass, AxisFilesAreReadAsTheyAreAtEachPass) {
  auto axes = [] {
    return std::vector<int>{web_bbx_status.mGsensor[0], web_bbx_status.mGsensor[1],
                            web_bbx_status.mGsensor[2]};
  };
  set_axes(100, 200, 300);
  passes(1);
  EXPECT_EQ(axes(), (std::vector<int>{100, 200, 300}));

  ASSERT_EQ(unlink(kAxis[0]), 0);
  passes(1);
  EXPECT_EQ(axes(), (std::vector<int>{100, 200, 300}));

  const std::string fresh = std::string(kAxis[1]) + ".new";
  {
    std::ofstream(kAxis[0]) << "400\n";
    std::ofstream(fresh) << "500\n";
  }
  ASSERT_EQ(rename(fresh.c_str(), kAxis[1]), 0);
  passes(1);
  EXPECT_EQ(axes(), (std::vector<int>{400, 500, 300}));

  box_input_write(kAxis[2], "600\n");
  passes(1);
  EXPECT_EQ(axes(), (std::vector<int>{400, 500, 600}));
}

TEST_F(EventPass, OsdGpsFieldsComeFromTheGpsBlockOnly) {
  OSD_INFO block;
  std::memset(&block, 0x5A, sizeof block);
  g_osdInfo.m_Volume = 7;
  g_osdInfo.accel[0] = 1.5f;
  SetOsdGpsInfo(&block);
  EXPECT_EQ(g_osdInfo.gps_speed, 0x5A5A5A5A);
  EXPECT_EQ(g_osdInfo.snr_top[15], 0x5A5A5A5A);
  EXPECT_EQ(g_osdInfo.m_Volume, 7);
  EXPECT_EQ(g_osdInfo.accel[0], 1.5f);
}

TEST(EventSenders, CountMessagesGoToTheHub) {
  hub_inbox();
  EXPECT_EQ(Send_Event_Count_Msg(MSG_ID_PARKING_IMPACT_COUNT), 1);
  EXPECT_EQ(Send_Event_Count_Msg(MSG_ID_PARKING_MOTION_COUNT), 1);
  EXPECT_EQ(Send_Event_Count_Msg(68), 0);
  EXPECT_EQ(hub_inbox(), (std::vector<int>{MSG_ID_PARKING_IMPACT_COUNT, MSG_ID_PARKING_MOTION_COUNT}));
}

}  // namespace
