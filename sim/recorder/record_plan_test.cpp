#include "record_plan.h"

#include <gtest/gtest.h>

namespace capture {
namespace {

using std::chrono::seconds;

// A plan on a clock the test moves; one second segments, events of two.
struct PlanTest : ::testing::Test {
  Clock::time_point now = Clock::now();
  Plan plan{seconds(1), seconds(2), 2, [this] { return now; },
            [](Clock::time_point) { return std::string("stamp"); }};
};

TEST_F(PlanTest, SegmentsFollowEachOtherAndTheStopEndsTheRunningOne) {
  Segment a, b;
  ASSERT_TRUE(plan.get(0, &a));
  ASSERT_TRUE(plan.get(1, &b));
  EXPECT_EQ(a.end - a.start, seconds(1));
  EXPECT_EQ(b.start, a.end);
  now += std::chrono::milliseconds(1500);
  plan.stop();
  EXPECT_EQ(plan.end_of(0), a.end);  // already over: left as it was
  EXPECT_EQ(plan.end_of(1), now);
  EXPECT_FALSE(plan.get(2, &b));
}

// A channel without a file of its own (one file a recording) waits out segment 0 and asks
// for the later ones while the other channel still records segment 0. The stop must end the
// segment the recording channel is in, not only the last one made: else it records every
// segment made meanwhile, one after the other, and the recorder never ends.
TEST_F(PlanTest, TheStopEndsEverySegmentAChannelRanAheadTo) {
  Segment s;
  ASSERT_TRUE(plan.get(0, &s));
  now += std::chrono::milliseconds(400);
  for (size_t k = 1; k <= 5; ++k) ASSERT_TRUE(plan.get(k, &s));
  plan.stop();
  EXPECT_EQ(plan.end_of(0), now);
  for (size_t k = 1; k <= 5; ++k) {
    ASSERT_TRUE(plan.get(k, &s));
    EXPECT_LE(plan.end_of(k), s.start) << "segment " << k << " would still be recorded";
  }
  plan.wait_end(3);  // over at once: no wait for its first planned end
}

TEST_F(PlanTest, AnEventEndsTheRecordingAndComesNextOnce) {
  Segment s;
  ASSERT_TRUE(plan.get(0, &s));
  ASSERT_TRUE(plan.get(1, &s));  // made ahead by a channel without a file
  now += std::chrono::milliseconds(300);
  plan.event();
  plan.event();  // a second one while the first is pending is the same event
  EXPECT_EQ(plan.end_of(0), now);
  EXPECT_LE(plan.end_of(1), s.start);
  ASSERT_TRUE(plan.get(2, &s));
  EXPECT_TRUE(s.event);
  EXPECT_EQ(s.start, now);
  EXPECT_EQ(s.end - s.start, seconds(2));
  plan.event();  // during the event recording: ignored
  EXPECT_EQ(plan.end_of(2), s.end);
  ASSERT_TRUE(plan.get(3, &s));
  EXPECT_FALSE(s.event);
  EXPECT_FALSE(plan.closed(2));
  EXPECT_TRUE(plan.closed(2));  // the second channel is the last
}

}  // namespace
}  // namespace capture
