// The alert rules without the thread: prompt families, far and near warnings, replay lines and
// the popup parameter words.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "SafeDrive/SafeDrive.h"

namespace {

std::vector<int> played;

// Swaps the voice hook in the global safeDriveLink for a recorder. The whole link is saved and put
// back, so whatever a test changes in it is undone for the next one.
class Alerts : public testing::Test {
 protected:
  void SetUp() override {
    played.clear();
    saved_ = safeDriveLink;
    safeDriveLink.playVoice = [](int id) {
      played.push_back(id);
      return 0;
    };
  }
  void TearDown() override { safeDriveLink = saved_; }
  SafeDriveLink saved_;
};

std::vector<int> prompts(int kind, int limit, int d, int unit, const char* country) {
  int out[3];
  const int n = safedrive_warning_prompts(kind, limit, d, unit, country, out);
  // Two int pointers select the iterator-range constructor, not a two-element list; n = 0 gives an
  // empty vector, as the unknown kind expects.
  return {out, out + n};
}

TEST(SafeDrivePrompts, FamiliesBandsAndLimits) {
  struct Row {
    const char* what;
    int kind, limit, d, unit;
    const char* country;
    // Ids in play order: the distance or kind prompt first, then the limit prompt where there is
    // one.
    std::vector<int> want;
  };
  // The metre rows fix the band edges: 300 to 400 m is 1697, 401 m starts 1698, 800 m is still
  // 1701, and 850 and 950 m share 1702. Limit ids climb by one per 10 units, so 60 km/h is 1763
  // and 80 km/h is 1765, while mph has its own run with 30 at 1747 and 40 at 1748.
  const Row rows[] = {
      {"km/h fixed camera at 850 m", 0, 60, 850, 0, "DE", {1702, 1763}},
      {"km/h fixed camera at 290 m", 0, 60, 290, 0, "DE", {1666, 1763}},
      {"exactly 300 m: distance prompt, band 0", 0, 60, 300, 0, "DE", {1697, 1763}},
      {"band 1 from 401", 0, 60, 401, 0, "DE", {1698, 1763}},
      {"band 0 up to 400", 0, 60, 400, 0, "DE", {1697, 1763}},
      {"band 4 for 701-800", 0, 60, 800, 0, "DE", {1701, 1763}},
      {"US mph at 450 m: feet family, mph limit", 0, 40, 450, 1, "US", {1674, 1748}},
      {"GB mph: yard family", 0, 30, 650, 1, "GB", {1724, 1747}},
      {"other mph country: metre family", 0, 30, 650, 1, "CA", {1700, 1747}},
      {"km/h zone of the US: metres, km/h", 0, 130, 950, 0, "US", {1702, 1770}},
      {"a limit of 55 plays no limit prompt", 0, 55, 450, 1, "US", {1674}},
      {"limit 0: none", 0, 0, 450, 0, "DE", {1698}},
      {"speed-limit camera", 1, 50, 500, 0, "DE", {1670}},
      {"signal camera", 2, 50, 100, 0, "DE", {1669}},
      {"sector start, near", 3, 80, 250, 0, "DE", {1667, 1765}},
      {"sector end far: group 1", 4, 80, 550, 0, "DE", {1705}},
      {"sector end near", 4, 80, 50, 0, "DE", {1671}},
      {"child area far: group 3", 5, 30, 350, 0, "DE", {1715}},
      {"child area near", 5, 30, 299, 0, "DE", {1672}},
      {"no-park far: group 2, limit", 6, 30, 350, 1, "US", {1685, 1747}},
      {"no-park near", 6, 30, 10, 0, "DE", {1668, 1760}},
      {"unknown kind", 7, 30, 10, 0, "DE", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(prompts(r.kind, r.limit, r.d, r.unit, r.country), r.want) << r.what;
}

// A report with exactly one camera and all else zero. The limit is narrowed to 8 bits, so keep it
// at 255 or less; `zone` is the index of the zones[] entry that supplies unit and country.
SpeedCamReport report_of(int kind, int limit, int d, int zone = 0) {
  SpeedCamReport r{};
  r.zone = uint8_t(zone);
  r.count = 1;
  r.cams[0].kind = kind;
  r.cams[0].speedLimit = uint8_t(limit);
  r.cams[0].distance = d;
  return r;
}

TEST_F(Alerts, FarOnceNearOnceThenTheEndPrompt) {
  SpeedCamZoneInfo zones[SPDCAM_ZONE_MAX] = {};
  std::strcpy(zones[0].country, "DE");
  zones[0].speedUnit = 0;
  // One state runs through the whole table, so the rows depend on their order: the flags set by
  // one step are what silences the next.
  SafeDriveAlertState st{};
  const SpeedCamReport none{};
  struct Step {
    SpeedCamReport r;
    std::vector<int> want;
  };
  // The far prompt comes at 900 m and stays quiet down to 301 m, then 300 m brings the near prompt
  // once. The first empty report plays 1773, the second nothing, and after that a new camera can
  // warn again.
  const Step steps[] = {
      {report_of(0, 60, 950), {}},
      {report_of(0, 60, 900), {1702, 1763}},
      {report_of(0, 60, 850), {}},
      {report_of(0, 60, 301), {}},
      {report_of(0, 60, 300), {1697, 1763}},
      {report_of(0, 60, 200), {}},
      {none, {1773}},
      {none, {}},
      {report_of(3, 80, 600), {}},  // a sector start has no far warning
      {report_of(3, 80, 290), {1667, 1765}},
      {none, {1773}},
      {report_of(2, 50, 0), {}},  // kind 2 while its switch is off: not used
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    played.clear();
    safedrive_alert_step(steps[i].r, zones, 0, &st);
    EXPECT_EQ(played, steps[i].want) << "step " << i;
  }
  played.clear();
  safedrive_alert_step(report_of(2, 50, 0), zones, 1, &st);
  EXPECT_EQ(played, std::vector<int>{1669});
  // A zone of an unknown unit plays nothing.
  zones[1].speedUnit = 7;
  // Without a fresh state the silence could come from the near warning just played rather than
  // from the unknown unit.
  st = {};
  played.clear();
  safedrive_alert_step(report_of(0, 60, 500, 1), zones, 0, &st);
  EXPECT_TRUE(played.empty());
}

TEST(SafeDriveReplay, RmcLines) {
  struct Row {
    const char* line;
    int rc;
    uint8_t valid, speed;
    double lat, lon;
    uint16_t course;
  };
  // strtok_r merges neighbouring commas, so empty fields vanish instead of counting: the line with
  // the blank position yields 5 tokens, short of the 9 needed. In the last row the huge speed
  // saturates and is clamped to 255, the course -5 becomes 0, and "1" is 0 degrees and 1 minute,
  // or 1/60.
  const Row rows[] = {
      {"$GPRMC,120000.000,A,4759.4604,N,01100.0000,E,58,0,010326,,,A*5F\n", 0, 1, 58,
       47 + 59.4604 / 60, 11.0, 0},
      {"$GPRMC,120000,A,3436.0000,S,05824.0000,W,40.9,271.5,010326,,,A\n", 0, 1, 40,
       -(34 + 36.0 / 60), -(58 + 24.0 / 60), 271},
      {"$GPRMC,120000,V,3436.0000,S,05824.0000,W,40,271,010326\n", 0, 0, 40, -34.6, -58.4, 271},
      {"$GPGGA,120000.000,4759.4604,N,01100.0000,E,1,08,0.95,35.2,M,18.1,M,,\n", -1, 0, 0, 0, 0, 0},
      {"$GPRMC,120000.000,V,,,,,,,010326,,,N*48\n", -1, 0, 0, 0, 0, 0},  // empty fields: short
      {"$GPRMC,1,A,1,N,1,E\n", -1, 0, 0, 0, 0, 0},
      {"", -1, 0, 0, 0, 0, 0},
      {"$GPRMC,1,A,1,N,1,E,99999999999999999999,-5,x\n", 0, 1, 255, 1 / 60.0, 1 / 60.0, 0},
  };
  for (const Row& r : rows) {
    SpeedCamQuery q{};
    ASSERT_EQ(safedrive_replay_parse(r.line, &q), r.rc) << r.line;
    // A rejected line returns before the query is written, so the zeros in those rows are only
    // fillers.
    if (r.rc != 0) continue;
    EXPECT_EQ(q.valid, r.valid) << r.line;
    EXPECT_EQ(q.speed, r.speed) << r.line;
    EXPECT_NEAR(q.latitude, r.lat, 1e-9) << r.line;
    EXPECT_NEAR(q.longitude, r.lon, 1e-9) << r.line;
    EXPECT_EQ(q.course, r.course) << r.line;
  }
}

TEST(SafeDriveDlg, ParameterBits) {
  // The bounds are half open, low bit included and high bit excluded: 12 to 16 takes bits 12..15,
  // the digit E.
  EXPECT_EQ(getSafeDriveDlgParam(0xABCDE123u, 0, 12), 0x123u);
  EXPECT_EQ(getSafeDriveDlgParam(0xABCDE123u, 12, 16), 0xEu);
  EXPECT_EQ(getSafeDriveDlgParam(0xABCDE123u, 16, 20), 0xDu);
  EXPECT_EQ(getSafeDriveDlgParam(0xABCDE123u, 20, 32), 0xABCu);
  EXPECT_EQ(getSafeDriveDlgParam(0xABCDE123u, 28, 40), 0xAu);  // bits from 32 up read as 0
  EXPECT_EQ(getSafeDriveDlgParam(0xFFFFFFFFu, 8, 32), 0xFFFFFFu);
  EXPECT_EQ(getSafeDriveDlgParam(0xFFFFFFFFu, 5, 5), 0u);
}

// --- the edge cases of matching and alerting, one table ------------------------------------------

constexpr double kDegPerM = 1 / 111195.0;

// Has to return void because of the ASSERT_ macros. A failed one leaves only this function, and
// the caller carries on.
void load_zone(const char* name) {
  std::ifstream f(std::string(SPDCAM_FIXTURES) + "/" + name, std::ios::binary);
  std::vector<uint8_t> c{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  // Also guards the subspan below, whose offset must not lie past the end of the data.
  ASSERT_GT(c.size(), sizeof(SpeedCamContainer));
  g_spdcamZones[0] = SpeedCamZone{};
  ASSERT_EQ(spdcam_db_decode(std::span<const uint8_t>(c).subspan(sizeof(SpeedCamContainer)),
                             &g_spdcamZones[0]),
            0);
  g_openZones[0] = 1;
  spdcam_lookup_reset();
  spdcam_memory_clear(0);
  spdcam_motion_reset();
}

// One fix on the meridian 11 E, m metres north of latitude 48; negative m lies south, so rising m
// with course 0 is a drive north.
SpeedCamReport fix_at(double m, int course) {
  SpeedCamQuery q{1, 11.0, 48.0 + m * kDegPerM, uint16_t(course), 100};
  SpeedCamReport r;
  SPDCAM_Lookup(&q, &r, 1);
  return r;
}

int slots_in_use() {
  int n = 0;
  for (const SpeedCamSlot& s : stateMachine[0]) n += s.node != SPDCAM_SLOT_FREE;
  return n;
}

// A drive towards the generated camera (type 9, limit 60) at a heading `off` degrees from the
// road: the number of fixes with a report.
int approach(int off) {
  load_zone("approach_kmh.bin");
  int reports = 0;
  // Twenty fixes, from -600 to -30 m. Adding 360 first keeps a negative offset in range: -31
  // becomes 329.
  for (int m = -600; m <= -20; m += 30) reports += fix_at(m, (off + 360) % 360).count > 0;
  return reports;
}

TEST_F(Alerts, EdgeCases) {
  struct Row {
    const char* what;
    std::function<void()> check;
  };
  const Row rows[] = {
      {"warnings at level 3 and level 1 are ordered 3, then 1",
       [] {
         load_zone("approach_kmh.bin");
         // The lower level sits in the first slot, so returning the slots in plain order would
         // fail the check.
         stateMachine[0][0].node = 1, stateMachine[0][0].level = 1;
         stateMachine[0][1].node = 2, stateMachine[0][1].level = 3;
         SpeedCamWarning w[SPDCAM_WARNINGS_MAX];
         ASSERT_EQ(spdcam_rank(0, w), 2);
         EXPECT_EQ(w[0].level, 3);
         EXPECT_EQ(w[1].level, 1);
       }},
      {"a heading 31 degrees off gives no event; 29 off does",
       [] {
         EXPECT_EQ(approach(31), 0);
         EXPECT_EQ(slots_in_use(), 0);
         EXPECT_EQ(approach(-31), 0);
         EXPECT_GT(approach(29), 10);
       }},
      {"59 degrees off at a 60-degree bend is accepted, 61 is not",
       [] {
         load_zone("bend_60.bin");
         const SpeedCamZone& z = g_spdcamZones[0];
         std::vector<uint32_t> l(8);
         l.resize(spdcam_node_links(z, 0, l));
         // l[3] is read below, so four points are the minimum.
         ASSERT_GE(l.size(), 4u);
         // The bisector of the bend at point 2, from the decoded points.
         auto dir = [&](uint32_t p, uint32_t q) {
           // Stored units to degrees. The cosine of the latitude shortens the east-west
           // difference, so that atan2(east, north) gives a true bearing.
           const double lat = double(spdcam_link_a(z, p)) / (z.hdr.scale * 60.0);
           return std::atan2(double(spdcam_link_b(z, q) - spdcam_link_b(z, p)) *
                                 std::cos(lat * M_PI / 180),
                             double(spdcam_link_a(z, q) - spdcam_link_a(z, p)));
         };
         const double in = dir(l[1], l[2]), out = dir(l[2], l[3]);
         EXPECT_NEAR(std::fabs(out - in) * 180 / M_PI, 60, 2);
         // Adding unit vectors avoids the wrap at 180 degrees: bearings of 170 and -170 give 180,
         // where a plain mean would give 0.
         const double bis = std::atan2(std::sin(in) + std::sin(out), std::cos(in) + std::cos(out));
         for (auto [off, want] : {std::pair{59.0, 0}, {-59.0, 0}, {61.0, 2}, {-61.0, 2}}) {
           const double h = bis + off * M_PI / 180;
           EXPECT_EQ(spdcam_point_heading(z, l[1], l[2], l[3], float(std::sin(h)),
                                          float(std::cos(h))),
                     want)
               << off;
         }
       }},
      {"a camera reported at 250 m is not reported again at 260 m",
       [] {
         load_zone("approach_kmh.bin");
         // Five fixes, -400 to -280 m, so the approach is already under way before the one at 250
         // m.
         for (int m = -400; m < -250; m += 30) fix_at(m, 0);
         const SpeedCamReport at250 = fix_at(-250, 0);
         ASSERT_EQ(int(at250.count), 1);
         EXPECT_NEAR(int(at250.cams[0].distance), 250, 3);
         EXPECT_EQ(int(fix_at(-260, 0).count), 0);
       }},
      {"at exactly 300 m the warning is near, with band 0",
       [] {
         SpeedCamZoneInfo zones[SPDCAM_ZONE_MAX] = {};
         std::strcpy(zones[0].country, "DE");
         SafeDriveAlertState st{};
         played.clear();
         safedrive_alert_step(report_of(0, 60, 300), zones, 0, &st);
         EXPECT_EQ(played, (std::vector<int>{SAFEDRIVE_METRE_BASE + 0, 1763}));
         EXPECT_EQ(st.nearDone, 1);
         EXPECT_EQ(st.farDone, 0);
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    r.check();
  }
  // The zone tables are global; closing and emptying zone 0 keeps the last fixture out of later
  // tests.
  g_openZones[0] = 0;
  g_spdcamZones[0] = SpeedCamZone{};
}

// Without a record (no start yet) the switches do nothing.
TEST(SafeDriveSwitches, IgnoredWithoutARecord) {
  safeDriveThreadRecord.s_enableNoti = 0;
  setSafeDriveNotify(1);
  setSafeDriveShortDisable();
  EXPECT_EQ(safeDriveThreadRecord.s_enableNoti.load(), 0);
  EXPECT_EQ(safeDriveThreadRecord.s_shortDisable.load(), 0);
  EXPECT_STREQ(gCountryCode, "--");
  EXPECT_STREQ(gCountryCode + 16, "--");
}

}  // namespace
