// Framing and parsing of received sentences: the edge cases as one table, then the bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "Gps/gps_test_util.h"

namespace {

// Feeds built sentences to the framer and checks what the parser left in gpsInfo, gMonitorData and
// the SNR totals. Each row of kCases pairs a run step with a check step, and EdgeCases resets the
// shared state before each row, so rows do not depend on each other. The later tests cover length
// limits, clamping and bulk mode, and call the number reader and field splitter directly. A result
// of 0 from gpsTestFrame means a sentence was parsed, -1 that none was.
const std::string kRmcValid =
    "GPRMC,123519.000,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W";

struct ParseCase {
  const char* name;
  std::function<void()> run;
  std::function<void()> check;
};

// With bad set the sentence carries a checksum that does not match.
std::string S(const std::string& body, bool bad = false) { return gpsTestSentence(body, bad); }

const ParseCase kCases[] = {
    {"void RMC keeps time, position, speed and course; updates status and text",
     [] {
       gpsInfo.fixMode = 3;
       gpsTestFrame(S(kRmcValid));
       // Time, position, speed, course and date all differ from the first sentence, so a void
       // sentence that overwrote one of the checked values would show.
       gpsTestFrame(S("GPRMC,000001.000,V,1111.000,S,02222.000,W,050.0,200.0,010101,,"));
     },
     [] {
       EXPECT_EQ(gpsInfo.status, 'V');
       EXPECT_EQ(gpsInfo.hour, 12);
       EXPECT_EQ(gpsInfo.minute, 35);
       EXPECT_EQ(gpsInfo.second, 19);
       EXPECT_EQ(gpsInfo.year, 2094);  // always 2000 + yy
       EXPECT_NEAR(gpsInfo.latitude, 48.1173, 1e-9);
       EXPECT_NEAR(gpsInfo.rawSpeed, 22.4 * 1.852, 1e-9);
       EXPECT_NEAR(gpsInfo.course, 84.4, 1e-9);
       EXPECT_EQ(std::string(gpsInfo.rmcText, gpsInfo.rmcLen),
                 "$GPRMC,000001.000,V,1111.000,S,02222.000,W,050.0,200.0,010101,,");
     }},
    {"4.9 km/h with a 3-D fix publishes 0 and keeps the raw speed",
     [] {
       gpsInfo.fixMode = 3;
       // The sentence carries knots, hence the division. to_string keeps six decimals, which is
       // why the raw speed is compared with a tolerance of 1e-5.
       gpsTestFrame(S("GPRMC,000000,A,4916.45,N,12311.12,W," + std::to_string(4.9 / 1.852) +
                      ",0,010126,,"));
     },
     [] {
       EXPECT_EQ(gpsInfo.speed, 0);
       EXPECT_NEAR(gpsInfo.rawSpeed, 4.9, 1e-5);
     }},
    {"20 km/h with a 2-D fix publishes 0",
     [] {
       // The GSA has to come first, as the RMC is judged by the fix mode already stored. 20 km/h
       // is above the 5 km/h floor, so only the 2-D fix can bring the speed to 0.
       gpsTestFrame(S("GPGSA,A,2,01,02,03,,,,,,,,,,2.0,1.5,1.0"));
       gpsTestFrame(S("GPRMC,000000,A,4916.45,N,12311.12,W," + std::to_string(20 / 1.852) +
                      ",0,010126,,"));
     },
     [] {
       EXPECT_EQ(gpsInfo.speed, 0);
       EXPECT_NEAR(gpsInfo.rawSpeed, 20, 1e-5);
     }},
    {"20 km/h with a 3-D fix publishes 20",
     [] {
       gpsTestFrame(S("GPGSA,A,3,01,02,03,04,,,,,,,,,2.0,1.5,1.0"));
       gpsTestFrame(S("GPRMC,000000,A,4916.45,N,12311.12,W," + std::to_string(20 / 1.852) +
                      ",0,010126,,"));
     },
     [] { EXPECT_NEAR(gpsInfo.speed, 20, 1e-5); }},
    {"4916.45 N and 12311.12 W give signed degrees",
     [] { gpsTestFrame(S("GPRMC,225446,A,4916.45,N,12311.12,W,000.5,054.7,191194,020.3,E")); },
     [] {
       // 49 + 16.45 / 60 = 49.274167, and 123 + 11.12 / 60 = 123.185333 with the sign turned by
       // the W.
       EXPECT_NEAR(gpsInfo.latitude, 49.274166666, 1e-8);
       EXPECT_NEAR(gpsInfo.longitude, -123.185333333, 1e-8);
       EXPECT_EQ(gpsInfo.day, 19);
       EXPECT_EQ(gpsInfo.month, 11);
       EXPECT_EQ(gpsInfo.year, 2094);
     }},
    {"south latitude is negative; too-short position fields keep the old position",
     [] {
       gpsTestFrame(S("GPRMC,000000,A,3351.000,S,15112.000,E,0,0,010126,,"));
       // "33" and "151" hold degree digits only, and the parser wants more than 2 and 3
       // characters. The N and W must not flip the old signs either.
       gpsTestFrame(S("GPRMC,000001,A,33,N,151,W,0,0,010126,,"));
     },
     [] {
       EXPECT_NEAR(gpsInfo.latitude, -33.85, 1e-9);
       EXPECT_NEAR(gpsInfo.longitude, 151.2, 1e-9);
     }},
    {"GSA with four empty ids of twelve counts 8 satellites",
     [] { gpsTestFrame(S("GPGSA,A,3,04,05,,09,12,,,24,,29,30,31,2.5,1.3,2.1")); },
     [] {
       EXPECT_EQ(gpsInfo.satsUsed, 8);
       EXPECT_EQ(gpsInfo.fixMode, 3);
       EXPECT_EQ(gMonitorData.fixMode, 3);
       // The HDOP is field 16, the middle one of the last three values; 2.5 or 2.1 here would mean
       // an index off by one.
       EXPECT_NEAR(gpsInfo.hdop, 1.3, 1e-9);
     }},
    {"GSV cycle with all SNRs at 10 or below: mean 0, max the largest",
     [] {
       gpsTestFrame(S("GPGSV,3,1,12,01,40,083,10,02,17,308,05,03,07,344,,04,61,098,08"));
       gpsTestFrame(S("GPGSV,3,2,12,05,40,083,09,06,17,308,07,07,07,344,03,08,61,098,10"));
       gpsTestFrame(S("GPGSV,3,3,12,09,40,083,01,10,17,308,02,11,07,344,04,12,61,098,06"));
     },
     [] {
       // An SNR of exactly 10 is left out of the mean, which takes only values above 10, while the
       // maximum considers them all.
       EXPECT_EQ(gpsInfo.snrMean, 0);
       EXPECT_EQ(gpsInfo.snrMax, 10);
       EXPECT_EQ(gpsInfo.firstSnr, 10);
       EXPECT_EQ(gMonitorData.satsInView, 12);
       // Message 3, fourth satellite: (3 - 1) * 4 + 3 = 11.
       EXPECT_EQ(gMonitorData.sats[11].prn, 12);
       EXPECT_EQ(gMonitorData.sats[11].snr, 6);
       // The totals are cleared once the last message is in, so the next cycle starts from
       // nothing.
       EXPECT_EQ(snr_cnt, 0);
       EXPECT_EQ(snr_max, 0);
     }},
    {"GSV cycle: mean of the SNRs above 10, truncated",
     [] {
       gpsTestFrame(S("GPGSV,2,1,05,01,40,083,11,02,17,308,20,03,07,344,,04,61,098,08"));
       // The last message holds one satellite; the three missing ones read as SNR 0 and stay out
       // of the mean, as do the 8 and the empty SNR of message 1.
       gpsTestFrame(S("GPGSV,2,2,05,05,40,083,30"));
     },
     [] {
       EXPECT_EQ(gpsInfo.snrMean, 20);  // (11 + 20 + 30) / 3 = 20.33
       EXPECT_EQ(gpsInfo.snrMax, 30);
     }},
    {"GSV message numbers 0, 10 and beyond the int range write no satellite pair",
     [] {
       // Message 0 would give index -4 and message 10 index 36, one past the end of the table.
       gpsTestFrame(S("GPGSV,12,0,40,77,40,083,44"));
       gpsTestFrame(S("GPGSV,12,10,40,78,40,083,45"));
       gpsTestFrame(S("GPGSV,12,3000000000,40,79,40,083,46"));  // read as the int limit
     },
     [] {
       for (const auto& s : gMonitorData.sats) EXPECT_EQ(s.prn, 0);
     }},
    {"a wrong checksum is skipped and a valid sentence later in the buffer is parsed",
     [] {
       EXPECT_EQ(gpsTestFrame(S("GPGSA,A,3,01,,,,,,,,,,,,9.9,9.9,9.9", true) +
                              S("GPGSA,A,2,01,02,,,,,,,,,,,1.0,1.1,1.2")),
                 0);
     },
     [] {
       // Fix mode 2 belongs to the second sentence; 3 would mean that the one with the wrong
       // checksum was used.
       EXPECT_EQ(gpsInfo.fixMode, 2);
       EXPECT_NEAR(gpsInfo.hdop, 1.1, 1e-9);
     }},
    {"a lower-case checksum does not match",
     [] {
       // Only the checksum is lower-cased, and it holds a hex letter ("3B").
       std::string s = S("GPGSA,A,3,01,,,,,,,,,,,,0.8,9.9,9.9");
       const size_t star = s.find('*');
       // Makes sure that the character changed next really is a letter, since lower-casing a digit
       // would test nothing.
       ASSERT_EQ(s.substr(star, 3), "*3B");
       s[star + 2] = 'b';
       EXPECT_EQ(gpsTestFrame(s), -1);
     },
     [] { EXPECT_EQ(gpsInfo.fixMode, 0); }},
    {"of several RMCs the next-to-last is parsed",
     [] {
       // The hours 1, 2 and 3 tell the sentences apart, so hour 2 proves which one was taken.
       gpsTestFrame(S("GPRMC,010000,A,1000.000,N,01000.000,E,0,0,010126,,") +
                    S("GPRMC,020000,A,2000.000,N,02000.000,E,0,0,010126,,") +
                    S("GPRMC,030000,A,3000.000,N,03000.000,E,0,0,010126,,"));
     },
     [] { EXPECT_EQ(gpsInfo.hour, 2); }},
    {"an RMC is preferred over an earlier GSA of the same buffer",
     [] {
       gpsTestFrame(S("GPGSA,A,3,01,,,,,,,,,,,,9.9,9.9,9.9") +
                    S("GPRMC,040000,A,1000.000,N,01000.000,E,0,0,010126,,"));
     },
     [] {
       EXPECT_EQ(gpsInfo.hour, 4);
       // The GSA would have set 3; the 0 shows that one call parses just the chosen sentence.
       EXPECT_EQ(gpsInfo.fixMode, 0);
     }},
    {"RMC, GSA and GSV count whatever their talker",
     [] {
       // Sent in separate calls because a call parses one sentence, and the GSA goes first so that
       // its 3-D fix lets the RMC speed through.
       EXPECT_EQ(gpsTestFrame(S("GNGSA,A,3,01,,,,,,,,,,,,9.9,9.9,9.9")), 0);
       EXPECT_EQ(gpsTestFrame(S("BDGSV,1,1,01,201,45,120,33")), 0);
       // 20 knots are 37.04 km/h, just above the 37 checked below.
       EXPECT_EQ(gpsTestFrame(S("GNRMC,050000,A,1000.000,N,01000.000,E,20,0,010126,,")), 0);
     },
     [] {
       EXPECT_EQ(gpsInfo.status, 'A');
       EXPECT_EQ(gpsInfo.fixMode, 3);
       EXPECT_EQ(gpsInfo.hour, 5);
       EXPECT_GT(gpsInfo.speed, 37);  // a 3-D fix from the GN GSA: speed is shown
       EXPECT_EQ(gMonitorData.sats[0].prn, 201);
       // The stored text keeps the talker that was received.
       EXPECT_EQ(std::string(gpsInfo.rmcText, 7), "$GNRMC,");
     }},
    {"other sentence kinds and proprietary sentences are ignored",
     [] {
       EXPECT_EQ(gpsTestFrame(S("GPGGA,050000,1000.000,N,01000.000,E,1,08,0.9,1,M,1,M,,")),
                 -1);
       // This type has five letters and ends in RMC, so only the rule against a leading P rejects
       // it.
       EXPECT_EQ(gpsTestFrame(S("PGRMC,050000,A,1000.000,N,01000.000,E,0,0,010126,,")), -1);
       EXPECT_EQ(gpsTestFrame(S("GPRMB,A,0.66,L,003,004,4917.24,N,12309.57,W,001.3,052.5")),
                 -1);
     },
     [] {
       EXPECT_EQ(gpsInfo.status, 'V');
       EXPECT_EQ(gpsInfo.fixMode, 0);
     }},
    {"a sentence ended by CR without checksum is parsed",
     [] { EXPECT_EQ(gpsTestFrame("$GPGSA,A,2,01,02,,,,,,,,,,,1.0,1.1,1.2\r"), 0); },
     [] { EXPECT_EQ(gpsInfo.fixMode, 2); }},
};

// The framework builds a new fixture for each test, so the links and the reset state do not carry
// over between tests.
class GpsParseTest : public ::testing::Test {
 protected:
  void SetUp() override { gpsTestReset(); }
  GpsFakeLinks links;
};

TEST_F(GpsParseTest, EdgeCases) {
  for (const ParseCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so each row needs its own reset.
    gpsTestReset();
    c.run();
    c.check();
  }
}

// Bounds: a type of 8 characters or fields of 256 are dropped whole, with the hunt for '$'
// resuming in the same buffer; 255 field characters still pass.
TEST_F(GpsParseTest, OverLongTypeAndFieldsAreDropped) {
  const std::string gsa = "GPGSA,A,2,01,02,,,,,,,,,,,1.0,1.1,1.2";
  // The fix modes differ, 3 in the dropped sentence and 2 in the good one, so the check shows
  // which was parsed.
  EXPECT_EQ(gpsTestFrame(S("GPGSAXYZ,A,3,01,,,,,,,,,,,,9.9,9.9,9.9") + S(gsa)), 0);
  EXPECT_EQ(gpsInfo.fixMode, 2);

  // After "GPGSA," come "A,3" with 3 characters, 251 commas and the "7", 255 in all. The assertion
  // below subtracts the 6 characters of the type and its comma.
  const std::string body255 = "GPGSA,A,3" + std::string(255 - 3 - 1, ',') + "7";
  ASSERT_EQ(body255.size() - 6, 255u);
  gpsTestReset();
  EXPECT_EQ(gpsTestFrame(S(body255)), 0);
  EXPECT_EQ(gpsInfo.fixMode, 3);

  gpsTestReset();
  const std::string body256 = "GPGSA,A,3" + std::string(256 - 3 - 1, ',') + "7";
  EXPECT_EQ(gpsTestFrame(S(body256)), -1);
  EXPECT_EQ(gpsInfo.fixMode, 0);

  // An RMC whose text is longer than the stored 128 bytes is cut, never overflowed, and the
  // publication refuses it.
  gpsTestReset();
  const std::string rmc = "GPRMC,000000,A,1000.000,N,01000.000,E,0,0,010126," + std::string(150, '9');
  EXPECT_EQ(gpsTestFrame(S(rmc)), 0);
  EXPECT_EQ(gpsInfo.rmcLen, GPS_RMC_TEXT_MAX);
  // Compared by length, because a text that fills the buffer has no terminator.
  EXPECT_EQ(std::memcmp(gpsInfo.rmcText, "$GPRMC,000000,A", 15), 0);
  EXPECT_EQ(gpsUpdateData(), -1);
}

TEST_F(GpsParseTest, HugeNumbersAreClamped) {
  // 200 nines still fit a double and are then clamped to the int limit. Message 1 of 1 ends the
  // cycle at once, so the huge SNR reaches snrMax in the same call.
  EXPECT_EQ(gpsTestFrame(S("GPGSV,1,1," + std::string(200, '9') + ",01,40,083,99999999999")), 0);
  EXPECT_EQ(gMonitorData.satsInView, INT32_MAX);
  EXPECT_EQ(gpsInfo.snrMax, INT32_MAX);
}

TEST_F(GpsParseTest, BulkModeWaitsForTheLineEnd) {
  const std::string whole = S("GPGSA,A,3,01,,,,,,,,,,,,9.9,9.9,9.9");
  EXPECT_EQ(gpsTestFrame(whole.substr(0, 20), 1), -1);
  EXPECT_EQ(gpsTestFrame(whole.substr(0, whole.size() - 2), 1), -1);  // "*hh" but no LF
  EXPECT_EQ(gpsTestFrame(whole, 1), 0);
}

TEST(GpsNumberTest, DecimalReader) {
  struct {
    const char* text;
    double value;
  } cases[] = {{"", 0},       {"  12.5", 12.5}, {"\t-3.25", -3.25}, {"+7", 7},
               {"1.2.3", 1.2}, {"1e5", 1},      {"abc", 0},         {"0042", 42}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(gpsReadNumber(c.text), c.value);
  }
}

TEST(GpsSplitTest, FieldsAreBoundedAndMissingOnesEmpty) {
  // The splitter writes into its input, so it gets a modifiable string, which must live as long as
  // f is read.
  std::string body = "a,,c";
  const char* f[GPS_FIELDS_MAX];
  EXPECT_EQ(gpsSplitFields(body.data(), f), 3);
  EXPECT_STREQ(f[0], "a");
  EXPECT_STREQ(f[1], "");
  EXPECT_STREQ(f[2], "c");
  EXPECT_STREQ(f[24], "");

  std::string many;
  // 30 numbers with a comma after each make 31 fields, more than the table holds; the last slot
  // must still end at its own comma.
  for (int i = 0; i < 30; ++i) many += std::to_string(i) + ",";
  EXPECT_EQ(gpsSplitFields(many.data(), f), GPS_FIELDS_MAX);
  EXPECT_STREQ(f[24], "24");  // fields after the 25th are ignored
}

}  // namespace
