// The initial-setting window: its confirmation steps, the settings record it stores, and the
// date check before the clock is set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Gui/Dialog.h"
#include "Gui/GuiCtrl.h"
#include "Gui/Windows.h"
#include "Gui/gui_test_util.h"
#include "Msg/msg_ids.h"
#include "Setting/BbxConfig.h"

namespace {

using namespace gui_test;

// Checks the date validation and the setting window's message flow. Dates are built as the digit
// arrays that the check reads and may rewrite. The window is driven by messages through gui_act,
// and its effects are read from the hub queue and from the record on the flash. The window test is
// one sequence: open, confirm, read the record, close, so its steps can't be reordered.
BBX_TIME_INFO date(int y, int m, int d, int hour = 12) {
  BBX_TIME_INFO t{};
  const int digits[8] = {y / 1000, y / 100 % 10, y / 10 % 10, y % 10, m / 10, m % 10, d / 10, d % 10};
  for (int i = 0; i < 4; ++i) t.year[i] = uint8_t(digits[i]);
  t.month[0] = uint8_t(digits[4]);
  t.month[1] = uint8_t(digits[5]);
  t.day[0] = uint8_t(digits[6]);
  t.day[1] = uint8_t(digits[7]);
  t.hour = hour;
  return t;
}

TEST(InitSettingDate, ImpossibleDatesAreRefusedAndFebruaryIsClamped) {
  struct Case {
    BBX_TIME_INFO t;
    bool ok;
    int day;
  } cases[] = {
      {date(2024, 4, 30), true, 30}, {date(2024, 4, 31), false, 0}, {date(2024, 13, 1), false, 0},
      {date(2024, 0, 1), false, 0},  {date(2024, 1, 0), false, 0},  {date(2024, 2, 30), true, 29},
      {date(2023, 2, 29), true, 28}, {date(2024, 12, 31), true, 31}, {date(2024, 5, 1, 24), false, 0},
  };
  for (auto& c : cases) {
    // Built before the check runs, because the check may rewrite the day: 2024-02-30 goes in and
    // 29 comes out.
    SCOPED_TRACE(std::to_string(c.t.month[0] * 10 + c.t.month[1]) + "/" +
                 std::to_string(c.t.day[0] * 10 + c.t.day[1]));
    EXPECT_EQ(init_setting_time_check(&c.t), c.ok);
    if (c.ok) {
      EXPECT_EQ(c.t.day[0] * 10 + c.t.day[1], c.day);
    }
  }
  env_time_info = date(2024, 4, 31);
  EXPECT_EQ(init_setting_set_clock(), -1);  // never reaches the clock
}

TEST(InitSettingWindow, SecondConfirmationStoresTheSettingAndStartsRecording) {
  sdl_up();
  sdl_drain();
  guiLink = GuiLink{};
  guiLink.playVoice = prompt_to_queue;
  SetDefaultSetting(&bbx_cfg_info_last);
  // Starting from 0 means that the 1 read back from the flash must come from the confirmation.
  bbx_cfg_info_last.mOption479 = 0;
  ResetDlgState();
  hub_msgs();
  gui_act(gui_msg(WND_INIT_SETTING));
  auto got = hub_msgs_until(1);
  ASSERT_EQ(ids(got), std::vector<int>{MSG_ID_CODE71_TIMER});
  EXPECT_EQ(got[0].param1, 1);

  gui_act(gui_msg(71, 6));
  got = hub_msgs_until(3);
  ASSERT_EQ(ids(got), (std::vector<int>{MSG_ID_DLG_STATE, MSG_ID_CODE71_TIMER, MSG_ID_REC_PARAM_SET2}));
  EXPECT_EQ((std::vector<int>{got[0].param1, got[0].param2, got[0].param3, got[0].param4,
                              got[0].param5}),
            (std::vector<int>{1, 0, 15, 2, 1007}));
  EXPECT_EQ(got[1].param1, 0);
  EXPECT_EQ(got[2].param1, 0);

  // The record on the flash: mOption479 set, the header's MD5 right (checked by hashlib).
  FILE* f = std::fopen("/dev/nandg", "rb");
  ASSERT_NE(f, nullptr);
  uint8_t b[4] = {};
  // The option is four bytes at offset 28 + 479 = 507, assembled below with the lowest byte first.
  ASSERT_EQ(std::fseek(f, 28 + 479, SEEK_SET), 0);
  ASSERT_EQ(std::fread(b, 1, 4, f), 4u);
  std::fclose(f);
  EXPECT_EQ(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24, 1);
  // The environment variable takes precedence over the source directory compiled in.
  const char* src = std::getenv("DASHCAM_SOURCE");
  const std::string verify = std::string("/usr/bin/python3 ") + (src ? src : DASHCAM_SOURCE_DIR) +
                             "/source/Setting/settings_file.py verify /dev/nandg";
  EXPECT_EQ(std::system(verify.c_str()), 0);

  gui_act(gui_msg(WND_CLOSE));
  // The window thread must have ended before the queue is read, or its last timer message could
  // still be on its way.
  ASSERT_TRUE(gui_window_join(5000));
  got = hub_msgs();
  ASSERT_EQ(ids(got), std::vector<int>{MSG_ID_CODE71_TIMER});
  EXPECT_EQ(got[0].param1, 0);
}

}  // namespace
