// The USB watcher against udev devices that umockdev's test bed makes up (the binary runs
// under umockdev-wrapper, which points libudev at the test bed).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <umockdev.h>

#include <chrono>
#include <thread>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "Wifi/UsbWatcher.h"

namespace {

struct Bed {
  UMockdevTestbed* tb = umockdev_testbed_new();
  ~Bed() { g_object_unref(tb); }
  std::string usb(const char* name, const char* node, const char* model_id) {
    gchar* path;
    if (node)
      path = umockdev_testbed_add_device(tb, "usb", name, nullptr, "idVendor", "0bda", nullptr,
                                         "DEVNAME", node, "ID_MODEL_ID", model_id, "ID_VENDOR",
                                         "Realtek", "DEVTYPE", "usb_device", nullptr);
    else
      path = umockdev_testbed_add_device(tb, "usb", name, nullptr, "idVendor", "0bda", nullptr,
                                         "ID_MODEL_ID", model_id, "DEVTYPE", "usb_interface",
                                         nullptr);
    std::string s = path ? path : "";
    g_free(path);
    return s;
  }
};

TEST(UsbWatcher, CountsDevicesWithANode) {
  ASSERT_NE(std::string(g_getenv("LD_PRELOAD") ? g_getenv("LD_PRELOAD") : "").find("umockdev"), std::string::npos) << "run under umockdev-wrapper";
  {
    Bed bed;
    EXPECT_EQ(ScanUsbDevices(), -1);  // no USB entry at all
  }
  Bed bed;
  bed.usb("usb1", "/dev/bus/usb/001/001", "0002");
  bed.usb("1-1", "/dev/bus/usb/001/002", "c820");
  bed.usb("1-2", "/dev/bus/usb/001/003", "0001");
  bed.usb("1-1:1.0", nullptr, "c820");  // an interface: no node, not counted
  testing::internal::CaptureStdout();
  const int n = ScanUsbDevices();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(n, 1);
  EXPECT_NE(out.find("id c820 cmp c820"), std::string::npos) << out;
  EXPECT_NE(out.find("GetDeviceInfo Vendor: Realtek"), std::string::npos);
}

std::mutex seenLock;
std::vector<std::string> seen;
void record_in(DeviceInfo d) {
  OnInserted(d);
  std::lock_guard<std::mutex> l(seenLock);
  seen.push_back(std::string("in ") + d.ProductID);
}
void record_out(DeviceInfo d) {
  OnRemoved(d);
  std::lock_guard<std::mutex> l(seenLock);
  seen.push_back(std::string("out ") + d.ProductID);
}
size_t seen_count() {
  std::lock_guard<std::mutex> l(seenLock);
  return seen.size();
}
// Waits for the watcher thread's callbacks; the bound only keeps a broken watcher from hanging.
bool wait_seen(size_t n) {
  for (int i = 0; i < 100 && seen_count() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return seen_count() >= n;
}

TEST(UsbWatcher, ReportsPresentAddedAndRemovedDevices) {

  Bed bed;
  bed.usb("usb1", "/dev/bus/usb/001/001", "0002");
  seen.clear();
  testing::internal::CaptureStdout();
  auto done = std::async(std::launch::async, [] { StartLinuxWatcher(record_in, record_out, 0); });
  struct Stop {
    ~Stop() { StopLinuxWatcher(); }  // a failed assertion must not leave the watcher running
  } stopAtEnd;
  ASSERT_TRUE(wait_seen(1));  // the present device
  // The watcher opens its monitor after it has reported the present devices, so the first
  // uevent may come before anyone listens: send it again until it is seen.
  const std::string path = bed.usb("1-1", "/dev/bus/usb/001/002", "c820");
  for (int i = 0; i < 50 && seen_count() < 2; ++i) {
    if (!wait_seen(2)) umockdev_testbed_uevent(bed.tb, path.c_str(), "add");
  }
  ASSERT_GE(seen_count(), 2u);
  const size_t before = seen_count();
  umockdev_testbed_uevent(bed.tb, path.c_str(), "remove");
  ASSERT_TRUE(wait_seen(before + 1));
  StopLinuxWatcher();
  const bool ended = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended);
  EXPECT_EQ(seen.front(), "in 0002");
  EXPECT_EQ(seen[1], "in c820");
  EXPECT_EQ(seen.back(), "out c820");
  EXPECT_NE(out.find("Inserted: c820 "), std::string::npos) << out;
  EXPECT_NE(out.find("Removed: c820 "), std::string::npos) << out;
  EXPECT_NE(out.find("Inserted: Realtek "), std::string::npos);
}

}  // namespace
