// Messages 224 and 225. 225: the cloud upload settings decide whether an event video is queued, and only a
// regular file directly in the agent's folder with a video name is. The network stays down in
// this box, so a queued path waits in the upload ring where the test can count it; 224's
// push records wait in the push ring likewise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>

#include "KvsDevCtrl/KvsDevCtrl.h"
#include "Setting/BbxConfig.h"
#include "Status/status.h"
#include "cloud/Cloud/cloud_threads.h"
#include "cloud/Cloud/uploadmanager.h"

namespace {

bool queued(const char* path, int option) {
  KVS_SESSION_BLOCK block{};
  std::snprintf(block.path, sizeof block.path, "%s", path);
  block.option = option;
  const int before = EventFileUploadWaiting();
  EXPECT_EQ(KvsDevCtrl_func(225, &block), 0);
  return EventFileUploadWaiting() == before + 1;
}

TEST(KvsUpload, SettingsAndOptionsDecide) {
  std::ofstream("/tmp/ev_1.mp4") << "video";
  // eventupload, driveeventupload, parkeventupload, usereventupload, front, rear, inside
  struct Case {
    std::array<uint8_t, 7> up;
    int option;
    bool want;
  } cases[] = {
      {{0, 1, 1, 1, 1, 1, 1}, 0, false},  // "eventupload config is zero"
      {{1, 0, 1, 1, 1, 1, 1}, 3, false},  // driving events
      {{1, 1, 0, 1, 1, 1, 1}, 4, false},  // parking events
      {{1, 1, 1, 0, 1, 1, 1}, 2, false},  // user events
      {{1, 1, 1, 1, 0, 1, 1}, 1, false},  // front camera
      {{1, 1, 1, 1, 1, 0, 1}, 5, false},  // rear camera
      {{1, 0, 0, 0, 0, 0, 1}, 6, true},   // options above 5 pass the camera checks
      {{1, 1, 0, 1, 1, 1, 1}, 3, true},   // a parking switch says nothing of driving events
  };
  for (const Case& c : cases) {
    std::memcpy(bbx_cfg_info.mCloudUpload, c.up.data(), 7);
    EXPECT_EQ(queued("/tmp/ev_1.mp4", c.option), c.want) << "option " << c.option;
  }
}

TEST(KvsUpload, OnlyVideosInTheAgentFolderAreQueued) {
  std::memset(bbx_cfg_info.mCloudUpload, 1, 7);
  mkdir("/tmp/sub", 0700);
  std::ofstream("/tmp/sub/ev.mp4") << "video";
  std::ofstream("/tmp/ev.txt") << "text";
  std::ofstream("/tmp/ev_2.mp4") << "video";
  symlink("/tmp/ev_2.mp4", "/tmp/link.mp4");
  mkdir("/tmp/dir.mp4", 0700);
  for (const char* path : {"/tmp/sub/ev.mp4", "/tmp/ev.txt", "/tmp/link.mp4", "/tmp/dir.mp4",
                           "/tmp/../tmp/ev_2.mp4", "/tmp/missing.mp4", "/tmp/.mp4"})
    EXPECT_FALSE(queued(path, 0)) << path;
  EXPECT_TRUE(queued("/tmp/ev_2.mp4", 0));
}

}  // namespace

namespace {

void event_occur(int option, const char* path) {
  KVS_SESSION_BLOCK block{};
  std::snprintf(block.path, sizeof block.path, "%s", path);
  block.option = option;
  KvsDevCtrl_func(224, &block);
}

TEST(KvsEventPush, FrontEventWaitsForItsRearFileWhenARearCameraIsThere) {
  devicestatus.mCameraBits = 0;
  int before = CloudPushWaiting();
  event_occur(1, "/mnt/extsd/EVENT/F_1.mp4");
  EXPECT_EQ(CloudPushWaiting(), before + 1);
  EXPECT_EQ(g_push_data.code, 0);  // handed over and cleared

  devicestatus.mCameraBits = 2;
  before = CloudPushWaiting();
  event_occur(1, "/mnt/extsd/EVENT/F_2.mp4");
  EXPECT_EQ(CloudPushWaiting(), before);
  EXPECT_EQ(g_push_data.code, 203);
  EXPECT_STREQ(g_push_data.file_name_front, "F_2.mp4");
  event_occur(4, "/mnt/extsd/EVENT/R_2.mp4");
  EXPECT_EQ(CloudPushWaiting(), before + 1);
  EXPECT_EQ(g_push_data.code, 0);
  event_occur(7, "/x");  // no such event: nothing
  EXPECT_EQ(CloudPushWaiting(), before + 1);
}

}  // namespace
