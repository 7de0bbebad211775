// The console formats are read by people and by log scrapers on the device: the exact
// prefixes and colour escapes matter.
#include "dashcam/log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Capture(void (*fn)()) {
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

void Plain() { BBX_PRINTF("value %d\n", 7); }
void Err() { BBX_ERR("open fail %s\n", "/dev/nandg"); }
void Dbg() { BBX_DBG("no args\n"); }
void FileLine() { BBX_FPRINTF("x\n"); }
void Tool() { TOOL_ERR(" bad size %d\n", 3); }

TEST(LogFormat, LinesMatchTheDeviceFormats) {
  struct Case {
    void (*fn)();
    std::string want_prefix;
    std::string want_suffix;
  } cases[] = {
      {Plain, "[FUN]Plain [LINE]", "  value 7\n"},
      {Err, "\e[0;32;31m ERROR! [FUN]Err [LINE]", "  open fail /dev/nandg\n\e[0m"},
      {Dbg, "\e[0;32;33m DEBUG [FUN]Dbg [LINE]", "  no args\n\e[0m"},
      {FileLine, "[FILE]log_format_test.cpp [FUN]FileLine [LINE]", "  x\n"},
      {Tool, "\e[41;37m[TRFS]\e[0m bad size 3\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_prefix);
    std::string out = Capture(c.fn);
    EXPECT_EQ(out.rfind(c.want_prefix, 0), 0u) << out;
    EXPECT_TRUE(out.ends_with(c.want_suffix)) << out;
  }
}

}  // namespace
