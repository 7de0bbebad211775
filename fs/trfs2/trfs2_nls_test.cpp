// Names: one table of request names and the 8.3 names, case bits, extension-entry counts
// and refusals they give; the conversions back to text, volume labels, numeric tails and the
// case-insensitive comparison through the up-case table.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

#include "trfs2_core.h"

// Token pasting offers TRFS_PICK two suite names, so SUITE(Names) hands it NamesV1 and NamesV2.
// The tests below get their suite name this way, so it changes here and not in each TEST line.
#define SUITE(name) TRFS_PICK(name##V1, name##V2)

namespace TRFS_NS {
namespace {

// The length is given outright because a short name fills its 11 bytes with blanks and has no
// terminating zero.
std::string Dos(const u8 *d) { return std::string(reinterpret_cast<const char *>(d), 11); }

std::string Repeat(const std::string &s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

// One request and what its conversion must give. In rows with rc 10 the fields after rc are
// fillers: the loop leaves them unread once the refusal is confirmed.
struct NameCase {
  std::string text;
  int rc;
  std::string dos;  // 11 bytes
  // lcase has 0x08 for a lower-case base and 0x10 for a lower-case extension. lossy is 0 when the
  // short name holds everything, 1 when only mixed case is lost, 2 when characters were changed or
  // dropped. dot_kind is 0 for ".", 1 for "..", 254 for a leading dot and 255 otherwise.
  u8 lcase, lossy, dot_kind;
  // num_exts is 0 for a name that is not lossy, else uni_len divided by 13 and rounded up: 13
  // units give 1, 16 give 2, 255 give 20. uni_len counts UTF-16 units after trailing dots and
  // blanks are cut, so a surrogate pair adds 2.
  u32 num_exts, uni_len;
};

TEST(SUITE(Names), RequestNamesToShortNames) {
  // 255 units are the longest name accepted. The row with one more "a" leaves text over after
  // decoding, and that is refused, not shortened.
  const std::string a255(255, 'a');
  // Some rows sit right at a limit. "console.txt" passes because reserved names are compared over
  // all 8 padded base bytes. In "a.\xF0\x9F\x98\x81" the character needs four bytes where the
  // extension has three, so the extension stays blank. 253 letters and a pair make exactly 255
  // units; with 254 letters the pair no longer fits and the name is refused.
  const NameCase cases[] = {
      // exact 8.3 names keep their case in the case bits
      {"readme.txt", 0, "README  TXT", 0x18, 0, 255, 0, 10},
      {"README.TXT", 0, "README  TXT", 0x00, 0, 255, 0, 10},
      {"readme.TXT", 0, "README  TXT", 0x08, 0, 255, 0, 10},
      {"abcdefgh.txt", 0, "ABCDEFGHTXT", 0x18, 0, 255, 0, 12},
      {"console.txt", 0, "CONSOLE TXT", 0x18, 0, 255, 0, 11},
      // mixed case within a part: long name, no case bits
      {"ReadMe.txt", 0, "README  TXT", 0, 1, 255, 1, 10},
      {"file.TxT", 0, "FILE    TXT", 0, 1, 255, 1, 8},
      // changed 8.3 names
      {"a.b.c", 0, "AB      C  ", 0, 2, 255, 1, 5},
      {".profile", 0, "PROFILE    ", 0, 2, 254, 1, 8},
      {"my file.mp4", 0, "MYFILE  MP4", 0, 2, 255, 1, 11},
      {"a+b,c;d=e[f]g.txt", 0, "A_B_C_D_TXT", 0, 2, 255, 2, 17},
      {"verylongname.txt", 0, "VERYLONGTXT", 0, 2, 255, 2, 16},
      {"abc.defg", 0, "ABC     DEF", 0, 2, 255, 1, 8},
      {"abcdefghijklm", 0, "ABCDEFGH   ", 0, 2, 255, 1, 13},
      {a255, 0, "AAAAAAAA   ", 0, 2, 255, 20, 255},
      {a255 + "a", 10, "", 0, 0, 0, 0, 0},
      // trailing dots and blanks are cut; nothing left is refused
      {"name. . ", 0, "NAME       ", 0x08, 0, 255, 0, 4},
      {"...", 10, "", 0, 0, 0, 0, 0},
      {"   ", 10, "", 0, 0, 0, 0, 0},
      {"", 10, "", 0, 0, 0, 0, 0},
      {".", 0, ".          ", 0, 0, 0, 0, 1},
      {"..", 0, "..         ", 0, 0, 1, 0, 2},
      // reserved device names
      {"con.txt", 10, "", 0, 0, 0, 0, 0},
      {"LPT3", 10, "", 0, 0, 0, 0, 0},
      {"CON", 10, "", 0, 0, 0, 0, 0},
      {"com1.log", 10, "", 0, 0, 0, 0, 0},
      {"nul.", 10, "", 0, 0, 0, 0, 0},
      // illegal characters
      {"a*b", 10, "", 0, 0, 0, 0, 0},
      {"a?b", 10, "", 0, 0, 0, 0, 0},
      {"a/b", 10, "", 0, 0, 0, 0, 0},
      {"a\\b", 10, "", 0, 0, 0, 0, 0},
      {"a:b", 10, "", 0, 0, 0, 0, 0},
      {"a\"b", 10, "", 0, 0, 0, 0, 0},
      {"a<b>", 10, "", 0, 0, 0, 0, 0},
      {"a|b", 10, "", 0, 0, 0, 0, 0},
      {"a\x01" "b", 10, "", 0, 0, 0, 0, 0},
      {"tab\there", 10, "", 0, 0, 0, 0, 0},
      // UTF-8: multi-byte characters go into the short name as their bytes while they fit
      {"\xC3\xA9.txt", 0, "\xC3\xA9      TXT", 0, 2, 255, 1, 5},
      {"\xE6\x97\xA5\xE6\x9C\xAC.mp4", 0, "\xE6\x97\xA5\xE6\x9C\xAC  MP4", 0, 2, 255, 1, 6},
      {"\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86\xE3\x81\x88", 0, "\xE3\x81\x82\xE3\x81\x84     ", 0, 2,
       255, 1, 4},
      {"\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86.txt", 0, "\xE3\x81\x82\xE3\x81\x84  TXT", 0, 2, 255, 1, 7},
      {"ab.\xC3\xA9\xC3\xA9", 0, "AB      \xC3\xA9 ", 0, 2, 255, 1, 5},
      {"\xE5\x88\x9B.txt", 0, "\x05\x88\x9B     TXT", 0, 2, 255, 1, 5},  // lead byte 0xE5
      {"\xD0\xA4\xD0\xB0\xD0\xB9\xD0\xBB.mp4", 0, "\xD0\xA4\xD0\xB0\xD0\xB9\xD0\xBBMP4", 0, 2, 255, 1, 8},
      // characters past U+FFFF: a surrogate pair of units, their four bytes in the short name
      // while they fit (a half without its other half as '_')
      {"a\xF0\x9F\x98\x80", 0, "A\xF0\x9F\x98\x80      ", 0, 2, 255, 1, 3},
      {"x\xF0\x9F\x98\x81.bin", 0, "X\xF0\x9F\x98\x81   BIN", 0, 2, 255, 1, 7},
      {"\xF0\x9F\x98\x81\xF0\x9F\x98\x82\xF0\x9F\x98\x83.txt", 0,
       "\xF0\x9F\x98\x81\xF0\x9F\x98\x82TXT", 0, 2, 255, 1, 10},
      {"ab\xF0\x9F\x98\x81\xF0\x9F\x98\x82", 0, "AB\xF0\x9F\x98\x81     ", 0, 2, 255, 1, 6},
      {"a.\xF0\x9F\x98\x81", 0, "A          ", 0, 2, 255, 1, 4},
      {"\xF4\x8F\xBF\xBF", 0, "\xF4\x8F\xBF\xBF       ", 0, 2, 255, 1, 2},
      {"\xED\xA0\x80.x", 0, "_       X  ", 0, 2, 255, 1, 3},
      {std::string(253, 'a') + "\xF0\x9F\x98\x81", 0, "AAAAAAAA   ", 0, 2, 255, 20, 255},
      {std::string(254, 'a') + "\xF0\x9F\x98\x81", 10, "", 0, 0, 0, 0, 0},
      {Repeat("\xF0\x9F\x98\x81", 127) + "z", 0, "\xF0\x9F\x98\x81\xF0\x9F\x98\x81   ", 0, 2, 255, 20, 255},
      {Repeat("\xF0\x9F\x98\x81", 128), 10, "", 0, 0, 0, 0, 0},
      // bytes that are no UTF-8 are refused, each alike: stray, cut, overlong, past U+10FFFF,
      // and a pair spelled by its halves (the four-byte character's spelling is the one kept)
      {"a\x80" "b", 10, "", 0, 0, 0, 0, 0},
      {"a\xF8" "b", 10, "", 0, 0, 0, 0, 0},
      {"c\xF0" "d", 10, "", 0, 0, 0, 0, 0},
      {"c\xF5" "d", 10, "", 0, 0, 0, 0, 0},
      {"\xFF", 10, "", 0, 0, 0, 0, 0},
      {"x\xC3", 10, "", 0, 0, 0, 0, 0},
      {"\xE6\x97.x", 10, "", 0, 0, 0, 0, 0},
      {"\xF0\x9F\x98.x", 10, "", 0, 0, 0, 0, 0},
      {"a\xC0\xAE\xC0\xAE", 10, "", 0, 0, 0, 0, 0},
      {"\xC0\x80", 10, "", 0, 0, 0, 0, 0},
      {"\xC0\x9F", 10, "", 0, 0, 0, 0, 0},
      {"\xC1\xBF", 10, "", 0, 0, 0, 0, 0},
      {"\xE0\x80\xAE", 10, "", 0, 0, 0, 0, 0},
      {"\xE0\x9F\xBF", 10, "", 0, 0, 0, 0, 0},
      {"\xF0\x8F\xBF\xBF", 10, "", 0, 0, 0, 0, 0},
      {"\xF4\x90\x80\x80", 10, "", 0, 0, 0, 0, 0},
      {"\xED\xA0\xBD\xED\xB8\x81", 10, "", 0, 0, 0, 0, 0},
  };
  for (const NameCase &c : cases) {
    SCOPED_TRACE("name \"" + c.text + "\"");
    trfs_file_name name;
    // Filling the structure with 0xCC makes a field the conversion forgets to set show up as a
    // mismatch, where a zero might pass by chance.
    std::memset(&name, 0xCC, sizeof name);
    // The conversion cuts trailing dots and blanks by writing zeros into the text it is given, so
    // it works on a copy and the table row stays whole for the trace.
    std::string text = c.text;
    const int rc = nls_convert_cstr_name_to_file_name(&name, text.data());
    ASSERT_EQ(rc, c.rc);
    // A refusal can come before the short name is built, as for "a*b", so the output fields still
    // hold the fill bytes and must not be compared.
    if (rc != TRFS_OK) continue;
    EXPECT_EQ(Dos(name.dos_name), c.dos);
    EXPECT_EQ(name.lcase, c.lcase);
    EXPECT_EQ(name.lossy, c.lossy);
    EXPECT_EQ(name.dot_kind, c.dot_kind);
    EXPECT_EQ(name.num_exts, c.num_exts);
    EXPECT_EQ(name.uni_len, c.uni_len);
    // At the full length of 255 this reads index 255, so the array has to hold one unit more than
    // the longest name.
    EXPECT_EQ(name.uni_name[name.uni_len], 0);
  }
}

TEST(SUITE(Names), UnitsAndBytes) {
  trfs_file_name name;
  // The literal is split before "a" because a hex escape takes in every hex digit that follows it,
  // and "a" is one.
  std::string text = "\xE2\x82\xAC" "a\xC3\xA9 b";
  ASSERT_EQ(nls_convert_cstr_name_to_file_name(&name, text.data()), TRFS_OK);
  const u16 want[] = {0x20AC, 'a', 0xE9, ' ', 'b', 0};
  EXPECT_EQ(0, std::memcmp(name.uni_name, want, sizeof want));
  char out[32];
  // The zero unit ends the conversion before the count of 16 does. The bytes add up as 3 + 1 + 2 +
  // 1 + 1 = 8.
  EXPECT_EQ(nls_convert_uni_name_to_cstr_name(out, want, 16), 8u);
  EXPECT_STREQ(out, "\xE2\x82\xAC" "a\xC3\xA9 b");
  EXPECT_EQ(nls_convert_uni_name_to_cstr_name(out, want, 3), 4u) << "count - 1 units";
  EXPECT_STREQ(out, "\xE2\x82\xAC" "a");

  u16 units[8];
  // The count includes the terminator: 4 leaves room for three units, so "abc" just fits and
  // "abcd" does not.
  EXPECT_EQ(nls_convert_cstr_name_to_uni_name(units, "abc", 4), TRFS_OK);
  EXPECT_EQ(units[3], 0);
  EXPECT_EQ(nls_convert_cstr_name_to_uni_name(units, "abcd", 4), TRFS_E_NAME) << "text left over";
  EXPECT_EQ(nls_convert_cstr_name_to_uni_name(units, "a>", 4), TRFS_E_NAME);
  // Room is counted in units, not bytes: these three bytes decode to one unit, which fits a count
  // of 2 together with its zero.
  EXPECT_EQ(nls_convert_cstr_name_to_uni_name(units, "\xE6\x97\xA5", 2), TRFS_OK);
  EXPECT_EQ(units[0], 0x65E5);

  // 8.3 names back to text: case bits, the 0x05 lead byte, a name without extension.
  struct {
    // The last row shows that the base ends at its first blank: in "A B" the B is not listed. The
    // row that starts with 0x05 must list as 0xE5, the byte 0x05 stands in for on disk.
    const char *dos;
    u8 lcase;
    const char *text;
  } back[] = {
      {"README  TXT", 0x18, "readme.txt"}, {"README  TXT", 0x08, "readme.TXT"},
      {"README  TXT", 0x10, "README.txt"}, {"NOEXT      ", 0x08, "noext"},
      {"\x05\x88\x9B     TXT", 0, "\xE5\x88\x9B.TXT"}, {"ABCDEFGHIJK", 0, "ABCDEFGH.IJK"},
      {"A B     C  ", 0, "A.C"},
  };
  for (const auto &b : back) {
    SCOPED_TRACE(b.text);
    u8 dos[11];
    std::memcpy(dos, b.dos, 11);
    EXPECT_EQ(nls_convert_dos_name_to_cstr_name(out, dos, b.lcase), std::strlen(b.text));
    EXPECT_STREQ(out, b.text);
    // The 0x05 lead byte is turned back to 0xE5 in the output only; the entry's own bytes must
    // still hold 0x05 afterwards.
    EXPECT_EQ(Dos(dos), std::string(b.dos, 11)) << "the entry bytes stay";
  }
  u16 uni[16];
  u8 dos[11];
  std::memcpy(dos, "\x05\x88\x9B     TXT", 11);
  // The bytes E5 88 9B are one character, U+521B, so the five units are that one, the dot and
  // three letters. Case bit 0x10 lowers the extension alone.
  EXPECT_EQ(nls_convert_dos_name_to_uni_name(uni, dos, 0x10), 5u);
  const u16 uwant[] = {0x521B, '.', 't', 'x', 't', 0};
  EXPECT_EQ(0, std::memcmp(uni, uwant, sizeof uwant));
  // A character of four bytes in a short name is a pair; a byte that starts none is one '_'.
  std::memcpy(dos, "\xF0\x9F\x98\x81\xF0\x9F~1", 8);
  std::memcpy(dos + 8, "BIN", 3);
  // The whole character gives two units. The cut one leaves F0 and 9F, each passed over singly as
  // '_'. With "~1", the dot and "BIN" that makes 2 + 2 + 2 + 1 + 3 = 10.
  EXPECT_EQ(nls_convert_dos_name_to_uni_name(uni, dos, 0), 10u);
  const u16 pwant[] = {0xD83D, 0xDE01, '_', '_', '~', '1', '.', 'B', 'I', 'N', 0};
  EXPECT_EQ(0, std::memcmp(uni, pwant, sizeof pwant));
}

// A stored name lists as text that converts back to the very same units, and two texts never
// give the same units: each name reaches its own entry. Halves without their other half (a
// card written elsewhere may hold them) list as three bytes each and are found by that text.
TEST(SUITE(Names), ListedNamesConvertBackToTheirUnits) {
  // The fifth row has a high half before a real pair. The first half stands alone because another
  // high half follows it, and the text still converts back, since only a low half spelled by
  // itself after a high one is refused. The last row holds units outside the surrogate range.
  const std::u16string units[] = {
      u"x\U0001F601.bin",
      u"\U0010FFFF\U00010000",
      u"a\xD800",
      (u"\xDC00" u"b"),
      u"\xD83D\xD83D\xDE01",
      u"\xDE01\xD83D",
      u"\xFFFF\xE000",
  };
  const char *texts[] = {
      "x\xF0\x9F\x98\x81.bin",
      "\xF4\x8F\xBF\xBF\xF0\x90\x80\x80",
      "a\xED\xA0\x80",
      ("\xED\xB0\x80" "b"),
      "\xED\xA0\xBD\xF0\x9F\x98\x81",
      "\xED\xB8\x81\xED\xA0\xBD",
      "\xEF\xBF\xBF\xEE\x80\x80",
  };
  for (size_t k = 0; k < std::size(units); k++) {
    SCOPED_TRACE(texts[k]);
    const u16 *u = reinterpret_cast<const u16 *>(units[k].c_str());
    char text[64];
    // The conversion reads at most count - 1 units, hence the size plus one.
    EXPECT_EQ(nls_convert_uni_name_to_cstr_name(text, u, static_cast<u32>(units[k].size()) + 1),
              std::strlen(texts[k]));
    EXPECT_STREQ(text, texts[k]);
    u16 back[16];
    ASSERT_EQ(nls_convert_cstr_name_to_uni_name(back, text, 16), TRFS_OK);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(back)), units[k]);
  }
  // A count that ends inside a pair leaves its high half alone.
  char text[16];
  const u16 pair[] = {0xD83D, 0xDE01, 0};
  // A count of 2 lets one unit through. The low half lies past that end, so the high half is not
  // joined with it and takes three bytes.
  EXPECT_EQ(nls_convert_uni_name_to_cstr_name(text, pair, 2), 3u);
  EXPECT_STREQ(text, "\xED\xA0\xBD");

  // Any run of units, halves anywhere among them.
  const u16 pool[] = {'a', 'Z', '.', 0xE9, 0x65E5, 0xFFFF, 0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xD83D, 0xDE01};
  // The fixed seed gives the same runs each time, so a round number in a failure can be
  // reproduced. The pool has no zero and no illegal unit, so every run must be accepted.
  u32 seed = 12345;
  for (int round = 0; round < 3000; round++) {
    u16 run[TRFS_MAX_NAME + 1];
    seed = seed * 1103515245u + 12345u;
    // The length is 1 to 12 units. The upper bits of the seed are used because the low bits of
    // such a generator repeat after short periods.
    const u32 n = 1 + (seed >> 16) % 12;
    for (u32 k = 0; k < n; k++) {
      seed = seed * 1103515245u + 12345u;
      run[k] = pool[(seed >> 16) % std::size(pool)];
    }
    run[n] = 0;
    // Three bytes a unit is the worst case, as a pair takes four bytes for its two units.
    char listed[3 * (TRFS_MAX_NAME + 1)];
    nls_convert_uni_name_to_cstr_name(listed, run, n + 1);
    u16 back[TRFS_MAX_NAME + 1];
    ASSERT_EQ(nls_convert_cstr_name_to_uni_name(back, listed, TRFS_MAX_NAME + 1), TRFS_OK) << round;
    ASSERT_EQ(0, std::memcmp(back, run, (n + 1) * sizeof(u16))) << "round " << round;
  }
}

// Labels are stricter than file names: a dot or a character such as '+' is refused, not replaced.
// Overlong labels are cut to 11 bytes without splitting a character: three characters of three
// bytes fill 9, the fourth would need 12, so two blanks remain.
TEST(SUITE(Names), VolumeLabels) {
  struct {
    const char *label;
    int rc;
    const char *want;
  } cases[] = {
      {"dashcam", 0, "DASHCAM    "},
      {"Front 01", 0, "FRONT 01   "},
      {"abcdefghijklmn", 0, "ABCDEFGHIJK"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x82\xAB", 0, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E  "},
      {"my.card", 10, nullptr},
      {"a+b", 10, nullptr},
      {"a[1]", 10, nullptr},
      {"x;y", 10, nullptr},
      {"a*", 10, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    u8 out[11];
    ASSERT_EQ(nls_convert_cstr_name_to_vol_name(out, c.label), c.rc);
    // A refused label may leave the output unwritten, so it is compared only where a result is
    // expected.
    if (c.want) {
      EXPECT_EQ(Dos(out), std::string(c.want, 11));
    }
  }
}

// The tail goes at the first blank of the base or, failing that, at the last character start that
// leaves room for it. "ABCDE" and a three-byte character with tail "~5" get it at byte 5, over the
// character's first two bytes; the third is blanked, giving "ABCDE~5 ".
TEST(SUITE(Names), NumericTails) {
  struct {
    const char *base;  // 8 bytes; the extension stays "MP4"
    u32 n;
    const char *want;
    // The length returned counts the '~' too, so 123 gives 4.
    u32 len;
  } cases[] = {
      {"VERYLONG", 123, "VERY~123", 4},
      {"AB      ", 123, "AB~123  ", 4},
      {"ABCDE\xE6\x97\xA5", 5, "ABCDE~5 ", 2},
      {"ABCDEF\xC3\xA9", 5, "ABCDEF~5", 2},
      {"README  ", 1, "README~1", 2},
      {"A       ", 0, "A~0     ", 2},
      {"ABCDEFGH", 1234567, "~1234567", 8},
      {"\xE6\x97\xA5\xE6\x9C\xAC  ", 7, "\xE6\x97\xA5\xE6\x9C\xAC~7", 2},
      // a character of four bytes is never cut: the tail goes before it, or over it whole
      {"X\xF0\x9F\x98\x81   ", 1, "X\xF0\x9F\x98\x81~1 ", 2},
      {"X\xF0\x9F\x98\x81   ", 123, "X~123   ", 4},
      {"\xF0\x9F\x98\x81\xF0\x9F\x98\x82", 1, "\xF0\x9F\x98\x81~1  ", 2},
      {"\xF0\x9F\x98\x81\xF0\x9F\x98\x82", 12, "\xF0\x9F\x98\x81~12 ", 3},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    u8 dos[11];
    std::memcpy(dos, c.base, 8);
    std::memcpy(dos + 8, "MP4", 3);
    EXPECT_EQ(dos_name_attach_numeric_tail(dos, c.n), c.len);
    EXPECT_EQ(Dos(dos), std::string(c.want, 8) + "MP4");
    // Reading the number back must give what was attached. For 0 this proves little, as a name
    // without a tail also yields 0.
    EXPECT_EQ(dos_name_extract_numeric_tail(dos), c.n);
  }
  // A '~' in the eighth base byte is not looked at, since no digit could follow it. Digits are
  // read up to the first other byte and never into the extension: "A~1B" gives 1.
  struct {
    const char *dos;
    u32 n;
  } extract[] = {{"NOTAIL  TXT", 0}, {"ABCDEFG~TXT", 0}, {"A~1B    TXT", 1},
                 {"~1234567TXT", 1234567}, {"AB~     TXT", 0}};
  for (const auto &e : extract)
    EXPECT_EQ(dos_name_extract_numeric_tail(reinterpret_cast<const u8 *>(e.dos)), e.n) << e.dos;
}

// Turns the 32-bit sum right by one bit, then adds the next byte, low byte of each unit first, so
// the host's byte order does not matter. A sum of 1 followed by byte 0x41 gives 0x80000041.
u32 ExfatTableChecksum(const u16 *table, u32 units) {
  u32 sum = 0;
  for (u32 k = 0; k < units; k++)
    for (u32 b : {u32{table[k]} & 0xFF, u32{table[k]} >> 8})
      sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + b;
  return sum;
}

TEST(SUITE(Names), CaseInsensitiveComparison) {
  // Each step of the sum can be undone, so a change to any single byte of the table changes the
  // result. The comparisons below rest on this table.
  EXPECT_EQ(ExfatTableChecksum(uni_upcase, TRFS_UPCASE_LEN), 0xE619D30Du);
  auto cmp = [](std::u16string a, std::u16string b) {
    return nls_compare_uni_name(reinterpret_cast<const u16 *>(a.c_str()),
                                reinterpret_cast<const u16 *>(b.c_str()));
  };
  EXPECT_EQ(cmp(u"ReadMe.TXT", u"readme.txt"), 0);
  EXPECT_EQ(cmp(u"\u00e4rger", u"\u00c4RGER"), 0);
  EXPECT_EQ(cmp(u"\u03c3\u03bf\u03c6\u03af\u03b1", u"\u03a3\u039f\u03a6\u038a\u0391"), 0);
  EXPECT_EQ(cmp(u"\u0444\u0430\u0439\u043b", u"\u0424\u0410\u0419\u041b"), 0);
  EXPECT_EQ(cmp(u"abc", u"ABD"), -1);
  EXPECT_EQ(cmp(u"b", u"A"), 1);
  // The shorter name comes first because its terminating zero is compared with the other's 'C'.
  EXPECT_EQ(cmp(u"ab", u"abc"), -1);
  EXPECT_EQ(cmp(u"\u65e5", u"\u65e5"), 0);
  EXPECT_EQ(cmp(u"\uff41", u"\uff21"), 1) << "above the table: compared as they are";
  EXPECT_EQ(cmp(u"x\U0001F601.BIN", u"X\U0001F601.bin"), 0);
  EXPECT_EQ(cmp(u"x\U0001F601", u"x\U0001F602"), -1) << "pairs are compared as they are";
  EXPECT_EQ(cmp(u"y\U0001F600", u"y\U0001F603"), -1);
  EXPECT_EQ(pattern_match_nocase2("\xE9*", "\xC9t\xE9"), 1) << "Latin-1 letters through the table";
  EXPECT_EQ(pattern_match_nocase2("A?C", "abc"), 1);
  u8 a[11], b[11];
  std::memcpy(a, "README  TXT", 11);
  std::memcpy(b, "README  TXT", 11);
  EXPECT_EQ(nls_compare_dos_name(a, b), 0);
  // Only the last extension byte differs, which shows that all 11 bytes count. The comparison
  // promises no particular value, just one other than 0.
  b[10] = 'U';
  EXPECT_NE(nls_compare_dos_name(a, b), 0);
}

TEST(SUITE(Names), ConcatenatedNamesAreRebuilt) {
  trfs_file_name name;
  std::string text = "abcd";
  ASSERT_EQ(nls_convert_cstr_name_to_file_name(&name, text.data()), TRFS_OK);
  // Concatenation skips the first four units of the appended text, so none of the 'x' units may
  // turn up in the result.
  const u16 more[] = {'x', 'x', 'x', 'x', 'e', 'f', 0};
  nls_concat_uni_names(&name, more);
  EXPECT_EQ(name.uni_len, 6u);
  // The short name and case bits are worked out again from all six joined units, not patched onto
  // the old "ABCD".
  EXPECT_EQ(Dos(name.dos_name), "ABCDEF     ");
  EXPECT_EQ(name.lcase, 0x08);
  EXPECT_EQ(name.num_exts, 0u);
  std::u16string tail(300, u'z');
  std::u16string padded = u"xxxx" + tail;
  // The name already holds 6 units, so 249 of the 300 are taken before the limit of 255.
  nls_concat_uni_names(&name, reinterpret_cast<const u16 *>(padded.c_str()));
  EXPECT_EQ(name.uni_len, 255u) << "never past 255 units";
  EXPECT_EQ(name.uni_name[255], 0);
  EXPECT_EQ(name.num_exts, 20u);
  EXPECT_EQ(name.lossy, 2);
}

TEST(SUITE(Names), ConcatenationCutsNoPairInTwo) {
  // "abcd" and 249 letters make 253 units, and the pair fills the name to 255. With 250 letters
  // only the high half would fit, so it is dropped and the name ends at 254 units on a 'z'.
  for (u32 zs : {249u, 250u}) {
    SCOPED_TRACE(zs);
    trfs_file_name name;
    std::string text = "abcd";
    ASSERT_EQ(nls_convert_cstr_name_to_file_name(&name, text.data()), TRFS_OK);
    const std::u16string more = u"xxxx" + std::u16string(zs, u'z') + u"\U0001F601";
    nls_concat_uni_names(&name, reinterpret_cast<const u16 *>(more.c_str()));
    EXPECT_EQ(name.uni_len, zs == 249 ? 255u : 254u);
    EXPECT_EQ(name.uni_name[name.uni_len - 1], zs == 249 ? 0xDE01 : u'z');
    EXPECT_EQ(name.uni_name[name.uni_len], 0);
  }
}

}  // namespace
}  // namespace TRFS_NS
