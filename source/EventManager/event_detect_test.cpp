// The impact rules with an injected clock: hit timing around second, hour and day boundaries,
// the first sample of an empty window, the thresholds and the parking classes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "EventManager/EventManager.h"

namespace {

constexpr int64_t hms(int h, int m, int s, int ms) {
  return ((int64_t(h) * 60 + m) * 60 + s) * 1000 + ms;
}
constexpr int64_t kDay = hms(24, 0, 0, 0);
constexpr int kDrivingThreshold = 900;  // sensitivity 2

// A driving run at rest (0, 0, 1024) for 0.9 s, then a step up of 2000 on z at `up`
// and back at `down`: each step is one hit. Samples in between every 10 ms (at most 2 s of
// them; the clock may jump, as it does across a long gap).
// Returns the impacts flagged.
int impacts_for(int64_t up, int64_t down) {
  EventDetect d;
  event_detect_reset(&d);
  int flags = 0;
  auto feed = [&](int16_t z, int64_t t) {
    const int16_t s[3] = {0, 0, z};
    flags += event_detect_sample(&d, s, t, kDrivingThreshold, 0);
  };
  for (int i = 90; i > 0; --i) feed(1024, up - 10 * i);
  feed(3024, up);
  for (int64_t t = up + 10; t < down && t < up + 2000; t += 10) feed(3024, t);
  feed(1024, down);
  for (int i = 1; i <= 20; ++i) feed(1024, down + 10 * i);
  return flags;
}

struct HitCase {
  const char* what;
  int64_t up;
  int64_t down;
  int impacts;
};

TEST(EventHitTiming, PairsWithinTheWindowCountWhateverTheTimeOfDay) {
  const HitCase cases[] = {
      {"50 ms apart across a second boundary", hms(10, 15, 7, 980), hms(10, 15, 8, 30), 1},
      {"50 ms apart at hh:59:59.98", hms(12, 59, 59, 980), hms(13, 0, 0, 30), 1},
      {"50 ms apart at 23:59:59.98", hms(23, 59, 59, 980), kDay + 30, 1},
      {"990 ms apart, the last pairing distance", hms(8, 0, 0, 0), hms(8, 0, 0, 990), 1},
      {"1.5 s apart", hms(8, 0, 0, 0), hms(8, 0, 1, 500), 0},
      {"single spikes two minutes apart across midnight", hms(23, 59, 59, 980),
       kDay + hms(0, 2, 0, 0), 0},
      {"single spikes an hour apart after midnight", kDay + hms(0, 0, 1, 0),
       kDay + hms(1, 0, 1, 50), 0},
  };
  for (const HitCase& c : cases) EXPECT_EQ(impacts_for(c.up, c.down), c.impacts) << c.what;
}

TEST(EventHitTiming, AFirstHitIsForgottenAfterFiveSeconds) {
  // Hit at 0, a late hit at 3 s (changes nothing), another at 6 s starts afresh, and its
  // partner 50 ms later makes the impact.
  EventDetect d;
  event_detect_reset(&d);
  int64_t t = 1100;
  int flags = 0;
  int16_t z = 1024;
  auto feed_until = [&](int64_t end) {
    for (; t < end; t += 10) {
      const int16_t s[3] = {0, 0, z};
      flags += event_detect_sample(&d, s, t, kDrivingThreshold, 0);
    }
  };
  feed_until(2000);
  z = 3024;  // hit 1
  feed_until(5000);
  z = 1024;  // 3 s later: no pair
  feed_until(8000);
  EXPECT_EQ(flags, 0);
  z = 3024;  // 6 s after the first: forgotten, a new first hit
  feed_until(8050);
  z = 1024;
  feed_until(8200);
  EXPECT_EQ(flags, 1);
}

TEST(EventDriving, TheFirstSamplesAfterAResetPlantNoHit) {
  // At rest with 1 g on z from the first sample: no change from "before", no mean to
  // compare with, and the quiet second sample is no hit either.
  EventDetect d;
  event_detect_reset(&d);
  const int16_t rest[3] = {0, 0, 1024};
  EXPECT_EQ(event_detect_sample(&d, rest, 10, kDrivingThreshold, 0), 0);
  EXPECT_EQ(event_detect_sample(&d, rest, 20, kDrivingThreshold, 0), 0);
  EXPECT_EQ(d.hits, 0);
  // A step a moment later is then the first hit and pairs with its partner.
  const int16_t up[3] = {0, 0, 3024};
  EXPECT_EQ(event_detect_sample(&d, up, 500, kDrivingThreshold, 0), 0);
  EXPECT_EQ(d.hits, 1);
  EXPECT_EQ(event_detect_sample(&d, rest, 550, kDrivingThreshold, 0), 1);

  // The second sample is compared with the first alone; a large first change does not
  // reach the comparison at all (an empty window has no mean).
  event_detect_reset(&d);
  d.primed = 1;  // as if the previous sample had been zeros
  const int16_t big[3] = {0, 0, 4000};
  EXPECT_EQ(event_detect_sample(&d, big, 10, kDrivingThreshold, 0), 0);
  EXPECT_EQ(d.hits, 0);
}

TEST(EventDriving, AStepIsOneHitWhereverItFallsInTheWindow) {
  for (int phase = 0; phase < 60; ++phase) {
    EventDetect d;
    event_detect_reset(&d);
    int flags = 0;
    int64_t t = 10;
    for (int i = 0; i < 100 + phase; ++i, t += 10) {
      const int16_t rest[3] = {0, 0, 1024};
      flags += event_detect_sample(&d, rest, t, kDrivingThreshold, 0);
    }
    for (int i = 0; i < 100; ++i, t += 10) {
      const int16_t step[3] = {0, 0, 3024};
      flags += event_detect_sample(&d, step, t, kDrivingThreshold, 0);
    }
    EXPECT_EQ(flags, 0) << "step after " << 100 + phase << " samples";
  }
}

TEST(EventDriving, SensitivityOffNeverFlags) {
  EventDetect d;
  event_detect_reset(&d);
  int flags = 0;
  for (int i = 0; i < 40; ++i) {
    const int16_t s[3] = {int16_t(i % 2 ? 8000 : -8000), 0, 0};
    flags += event_detect_sample(&d, s, 10 * i + 10, event_threshold(0, 0, 0), 0);
  }
  EXPECT_EQ(flags, 0);
}

TEST(EventRules, ThresholdsByModeAndSetting) {
  const int driving[] = {-1, 1300, 900, 700, 900, 900};
  for (int s = 0; s < 6; ++s) EXPECT_EQ(event_threshold(0, s, 0), driving[s]) << s;
  const int parking[] = {80, 70, 60, 70, 70};
  for (int s = 0; s < 5; ++s) EXPECT_EQ(event_threshold(1, 3, s), parking[s]) << s;
}

TEST(EventRules, ScaledValuesUseTheirAxisDivisorAndClamp) {
  const int16_t raw[3] = {512, -8192, 1024};
  float out[3];
  event_scale(raw, out);
  EXPECT_FLOAT_EQ(out[0], 0.5f);
  EXPECT_FLOAT_EQ(out[1], -1.0f);
  EXPECT_FLOAT_EQ(out[2], 0.25f);
  const int16_t big[3] = {32767, -32768, 20000};
  event_scale(big, out);
  EXPECT_FLOAT_EQ(out[0], 2.0f);
  EXPECT_FLOAT_EQ(out[1], -2.0f);
  EXPECT_FLOAT_EQ(out[2], 2.0f);
}

// Parking: the per-axis mean change, scaled by 1024 / 4095, must lie above the threshold and
// at most 400 on some axis.
int parking_flags(int16_t amplitude, int passes, int threshold, int16_t start) {
  EventDetect d;
  event_detect_reset(&d);
  d.primed = 1;
  d.prev[0] = start;
  d.prev[2] = 1024;
  int flags = 0;
  for (int i = 0; i < passes; ++i) {
    const int16_t s[3] = {int16_t(i % 2 ? -amplitude : amplitude), 0, 1024};
    flags += event_detect_sample(&d, s, 10 * i, threshold, 1);
  }
  return flags;
}

TEST(EventParking, SustainedMovementBetweenThresholdAnd400Flags) {
  // +-300: changes of 600, scaled 150.
  EXPECT_GT(parking_flags(300, 20, 60, 0), 0);
  // +-100: changes of 200, scaled 50, below every parking threshold.
  EXPECT_EQ(parking_flags(100, 20, 60, 0), 0);
  // +-8000 already under way when parking starts: scaled 4000, above 400, ignored.
  EXPECT_EQ(parking_flags(8000, 20, 60, -8000), 0);
  // A threshold of -1 never flags.
  EXPECT_EQ(parking_flags(300, 20, -1, 0), 0);
}

// The driving rule's comparison: no hit while the threshold is at least the difference
// truncated to an integer. A change of sqrt(900^2 + 1) = 900.0006 truncates to the threshold.
TEST(EventDriving, ADifferenceTruncatingToTheThresholdIsNoHit) {
  const struct {
    int16_t dx, dy;
    int hits;
  } rows[] = {{900, 1, 0}, {900, 0, 0}, {901, 0, 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.dx);
    EventDetect d;
    event_detect_reset(&d);
    const int16_t rest[3] = {0, 0, 0};
    const int16_t moved[3] = {r.dx, r.dy, 0};
    event_detect_sample(&d, rest, 10, kDrivingThreshold, 0);  // plants a window mean of 0
    event_detect_sample(&d, moved, 20, kDrivingThreshold, 0);
    EXPECT_EQ(d.hits, r.hits);
  }
}

// The parking classes on their bounds: v at the threshold is class 0, v of 400 class 1
// (reports), 401 class 2 (ignored). v = mean change * 1024 / 4095, truncated.
TEST(EventParking, ClassesOnTheirBounds) {
  const struct {
    int16_t change;
    unsigned v;
    int flag;
  } rows[] = {{240, 60, 0}, {244, 61, 1}, {1600, 400, 1}, {1604, 401, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.v);
    ASSERT_EQ(unsigned(r.change / 4095.0 * 1024), r.v);
    EventDetect d;
    event_detect_reset(&d);
    int flag = -1;
    for (int i = 0; i < 6; ++i) {  // five equal changes fill the ring
      const int16_t s[3] = {int16_t(i % 2 ? r.change : 0), 0, 1024};
      flag = event_detect_sample(&d, s, 10 * i, 60, 1);
    }
    EXPECT_EQ(flag, r.flag);
  }
}

TEST(EventRules, HundredthsAreDividedOnlyFromOneHundredMilliseconds) {
  const struct {
    long ms, hundredths;
  } rows[] = {{0, 0}, {99, 99}, {100, 10}, {999, 99}};
  for (const auto& r : rows) EXPECT_EQ(event_hundredths(r.ms), r.hundredths) << r.ms;
}

}  // namespace
