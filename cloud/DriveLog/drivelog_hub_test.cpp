// The hub's boot-done message starts the track thread and the first drive, unless the rear
// camera is missing (the start-up state 6, in which the live view opens without a drive).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "DeviceCtrl/hub_state.h"
#include "DeviceCtrl/hub_test_util.h"
#include "Msg/msg_ids.h"
#include "Msg/msg_queue.h"
#include "Setting/BbxConfig.h"
#include "Status/status.h"
#include "cloud/DriveLog/drivelog_test_util.h"
#include "cloud/DriveLog/vexa_drive.h"
#include "cloud/DriveLog/vexa_trip.h"

namespace {

TEST(DriveLogHub, BootDoneStartsTheTrackThreadAndTheFirstDrive) {
  dl_test::fresh_db_dir();
  dl_test::install_fakes();
  dl_test::start_up();
  mkdir("/mnt/extsd/system", 0755);
  hub = HubState{};
  hub.q.gui = msg_queue_open(MSG_KEY_GUI_CTRL, "test");
  std::memset(&bbx_cfg_info, 0, sizeof bbx_cfg_info);

  devicestatus.mCameraBits = 1;
  hub_dispatch(hub_test::msg_of(MSG_ID_BOOT_DONE));
  EXPECT_EQ(gps_insert_thread_flag, 0);
  EXPECT_TRUE(dl_test::cloud().pushes.empty());

  devicestatus.mCameraBits = 3;
  hub_dispatch(hub_test::msg_of(MSG_ID_BOOT_DONE));
  EXPECT_EQ(gps_insert_thread_flag, 1);
  EXPECT_EQ(trip_insert_thread_flag, 1);
  EXPECT_EQ(gDriveType, 1);
  EXPECT_EQ(gStartTime, dl_test::fake_now());
  EXPECT_EQ(dl_test::cloud().pushes, std::vector<int>{101});

  gps_insert_thread_flag = 0;
  StopTripInsertThread();
  dl_test::set_free_run(true);
  StopGpsInsertThread();
  WaitTripInsertThreadEnd();
}

}  // namespace
