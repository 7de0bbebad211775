/*
 * Runs the camera decoder calls and the core temperature check against plain files that play the
 * devices. The decoder tests lay out a device file and an answer file, call the code and compare
 * its result or the request log. The temperature tests write millidegrees to a file, run
 * CoreTempCheck and look at its result, the status byte and the flag. Parking state, wake-up mark
 * and counters are globals shared by the tests, so each temperature test sets those it depends on.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "DeviceCtrl/DeviceCtrl.h"
#include "DeviceCtrl/DevHelpers.h"
#include "Status/status.h"
#include "device/platform_ioctl.h"

namespace {

class CamDecoder : public testing::Test {
 protected:
  // Each test starts without device, answer or log; a file left by an earlier test would change
  // what the next one sees. The last set kept inside CamProbe is not reset here.
  void SetUp() override {
    std::remove("/dev/tp2863_ioctl0");
    std::remove("/dev/tp2863_ioctl0.80084800");
    std::remove("/dev/tp2863_ioctl0.log");
  }
  // The simulator's answer to the state request: two little-endian ints.
  static void answer_state(int32_t v0, int32_t v1) {
    // The file name ends in the request code in hex, 80084800, which is TP2863_IOCTL_GET_STATE.
    std::ofstream f("/dev/tp2863_ioctl0.80084800", std::ios::binary);
    f.write(reinterpret_cast<const char*>(&v0), 4);
    f.write(reinterpret_cast<const char*>(&v1), 4);
  }
  static void make_device() { std::ofstream("/dev/tp2863_ioctl0").put('\0'); }
};

TEST_F(CamDecoder, ProbeMapsTheDecoderState) {
  EXPECT_EQ(CamProbe(), 1) << "no device: front only";
  make_device();
  answer_state(0, 1);
  EXPECT_EQ(CamProbe(), 3);
  answer_state(0, 2);  // still locking: the last set stands
  EXPECT_EQ(CamProbe(), 3);
  answer_state(0, 0);
  EXPECT_EQ(CamProbe(), 1);
  // The same locking state gave 3 above; it gives 1 now because the probe before it stored 1.
  answer_state(0, 2);
  EXPECT_EQ(CamProbe(), 1);
}

TEST_F(CamDecoder, ResetWritesTheRequestRecord) {
  EXPECT_EQ(CamReset(), 0) << "no device";
  make_device();
  EXPECT_EQ(CamReset(), 0);
  std::ifstream log("/dev/tp2863_ioctl0.log");
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  // The line holds the request code and the 8 record bytes in hex: value0 = 1 is 01000000 in
  // little-endian order, and value1 stays 0.
  EXPECT_EQ(line, "c0084803 0100000000000000");
}

// A device that fails the request (-1) must stay distinct from a device that does not exist, since
// CamProbe and CamReset treat only the latter as no camera hardware.
TEST_F(CamDecoder, ReadRequestWithoutAnswerFails) {
  make_device();
  int32_t rec[2] = {7, 7};
  EXPECT_EQ(platform_chrdev_ioctl("/dev/tp2863_ioctl0", TP2863_IOCTL_GET_STATE, rec), -1);
  EXPECT_EQ(platform_chrdev_ioctl("/dev/nothing_here", TP2863_IOCTL_GET_STATE, rec),
            PLATFORM_IOCTL_NODEV);
}

}  // namespace

namespace {

// The value stands only while there is no readable thermal zone, because CoreTempCheck first
// copies the zone's reading over this file.
void set_temp(const char* millideg) {
  FILE* f = std::fopen("/tmp/temp_z0", "w");
  std::fputs(millideg, f);
  std::fclose(f);
}

// Reads of "/tmp/temp_z0" (the copy script is the box's quiet stand-in).
TEST(CoreTempCheck, ParkingShutdownAndCoolDownResults) {
  coretemp_reset();
  // The step starts at 3 so that the 0 expected later can only come from the check.
  HubBacklight bl{0, 3, 0, 0};
  std::remove("/tmp/temp_z0");
  EXPECT_EQ(CoreTempCheck(&bl), 0) << "no reading";

  devicestatus.mParking = 0;
  overtemp_cnt = 5;
  set_temp("105000");
  EXPECT_EQ(CoreTempCheck(&bl), 0);
  EXPECT_EQ(overtemp_cnt, 0) << "hot while driving restarts the count";
  EXPECT_EQ(web_bbx_status.mCoreTemp, 105);

  // The count was cleared by the reading while driving, so six calls at 105 bring it to 6 and the
  // seventh reaches the limit of 7.
  devicestatus.mParking = 1;
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(CoreTempCheck(&bl), 0) << i;
  EXPECT_EQ(CoreTempCheck(&bl), 1) << "the 7th hot reading in parking";
  EXPECT_EQ(bl.step, 0);
  EXPECT_EQ(GetCoreOverTempFlag(), 0) << "105 is below the core flag's limit";

  // 90 lies between the two limits, 83 and 104, so it is neither hot nor cooled down.
  set_temp("90000");
  EXPECT_EQ(CoreTempCheck(&bl), 0);
  // 83 is the highest reading that counts as cooled down; result 2 also needs the wake-up mark and
  // parking, which the next steps switch one at a time.
  set_temp("83000");
  overTempWakeup = 0;
  EXPECT_EQ(CoreTempCheck(&bl), 0);
  overTempWakeup = 1;
  EXPECT_EQ(CoreTempCheck(&bl), 2) << "cooled down after an over-temperature wake-up";
  devicestatus.mParking = 0;
  EXPECT_EQ(CoreTempCheck(&bl), 0);
  overTempWakeup = 0;
}

// The zone's reading is copied to "/tmp/temp_z0" and read from there, without the board's
// copy script; without a zone the file is read as it stands.
TEST(CoreTempCheck, ReadsTheZoneWithoutAShell) {
  coretemp_reset();
  HubBacklight bl{0, 3, 0, 0};
  devicestatus.mParking = 0;
  ASSERT_EQ(system("mkdir -p /sys/class/thermal/thermal_zone0"), 0);
  const char* zone = "/sys/class/thermal/thermal_zone0/temp";
  FILE* f = std::fopen(zone, "w");
  ASSERT_NE(f, nullptr);
  std::fputs("47000\n", f);
  std::fclose(f);
  // With the old copy gone, the reading of 47 can only have come from the zone.
  std::remove("/tmp/temp_z0");
  EXPECT_EQ(CoreTempCheck(&bl), 0);
  EXPECT_EQ(web_bbx_status.mCoreTemp, 47);
  char copied[16] = {};
  f = std::fopen("/tmp/temp_z0", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_NE(std::fgets(copied, sizeof copied, f), nullptr);
  std::fclose(f);
  EXPECT_STREQ(copied, "47000\n");

  // Without the zone the copy step returns early and leaves the 52000 in place.
  std::remove(zone);
  set_temp("52000");
  EXPECT_EQ(CoreTempCheck(&bl), 0);
  EXPECT_EQ(web_bbx_status.mCoreTemp, 52);
  std::remove("/tmp/temp_z0");
}

// A winter morning is a reading like any other, not a failed read.
TEST(CoreTempCheck, BelowZeroIsAReading) {
  coretemp_reset();
  // Six readings of 110 or more are needed before there is a flag to clear.
  for (int i = 0; i < 6; ++i) coretemp_feed(115);
  ASSERT_EQ(GetCoreOverTempFlag(), 1);
  HubBacklight bl{0, 3, 0, 0};
  devicestatus.mParking = 0;
  set_temp("-5000");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(CoreTempCheck(&bl), 0);
  EXPECT_EQ(GetCoreOverTempFlag(), 0) << "six cool readings clear the flag";
  // The counters get the real -5, while the unsigned status byte is clamped to 0.
  EXPECT_EQ(web_bbx_status.mCoreTemp, 0);
  devicestatus.mParking = 1;
  overTempWakeup = 1;
  EXPECT_EQ(CoreTempCheck(&bl), 2) << "cooled down after an over-temperature wake-up";
  overTempWakeup = 0;
  devicestatus.mParking = 0;
  std::remove("/tmp/temp_z0");
}

}  // namespace
