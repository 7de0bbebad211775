// Small helpers, as tables, in the build of the variant this file is compiled for.
#include <gtest/gtest.h>

#include <cstring>

#include "trfs2_core.h"

#define SUITE(name) TRFS_PICK(name##V1, name##V2)

namespace TRFS_NS {
namespace {

TEST(SUITE(Helpers), PatternMatchTable) {
  struct Case {
    const char *pattern, *text;
    int n;  // -1: the 10000 of pattern_match2
    bool nocase;
    int want;
  } cases[] = {
      {"/normal/x.mp4", "/normal", 7, false, 1},
      {"/normal/x.mp4", "/", 7, false, 0},
      {"*_E.mp4", "REC_20240523_021549_E.mp4", -1, false, 1},
      {"*_E.mp4", "REC_20240523_021549_N.mp4", -1, false, 0},
      {"*_E.mp4", "_E.mp4", -1, false, 1},
      {"*_E.mp4", "a_E.mp4_E.mp4", -1, false, 1},  // the star retries after a false start
      {"a*", "a", -1, false, 1},
      {"", "", -1, false, 1},
      {"", "x", -1, false, 0},
      {"", "x", 0, false, 1},
      {"a?c", "abc", -1, false, 1},
      {"a?c", "ac", -1, false, 0},
      {"/normal/*", "\\normal\\f.mp4", -1, false, 1},  // '/' and '\' match each other
      {"\\event", "/event", -1, false, 1},
      {"ab", "abc", -1, false, 0},
      {"ab*", "abc", -1, false, 1},
      {"abc", "ab", -1, false, 0},
      {"ab**", "ab", -1, false, 1},
      {"*.MP4", "x.mp4", -1, false, 0},
      {"*.MP4", "x.mp4", -1, true, 1},
      {"*e.Mp4", "FILE.MP4", -1, true, 1},
      {"\xE9*", "\xC9t\xE9", -1, true, 1},  // Latin-1 letters fold too
      {"x", "X", -1, true, 1},
      {"x", "Y", -1, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text + " n=" + std::to_string(c.n));
    int got;
    if (c.nocase)
      got = c.n < 0 ? pattern_match_nocase2(c.pattern, c.text)
                    : pattern_match_nocase_n2(c.pattern, c.text, c.n);
    else
      got = c.n < 0 ? pattern_match2(c.pattern, c.text) : pattern_match_n2(c.pattern, c.text, c.n);
    EXPECT_EQ(got, c.want);
  }
}

TEST(SUITE(Helpers), BitmapOperations) {
  uint8_t map[4] = {};
  Bitmap_set2(map, 9);
  EXPECT_EQ(map[1], 0x02) << "bit 9 is bit 1 of byte 1";
  EXPECT_EQ(Bitmap_test2(map, 9), 1);
  EXPECT_EQ(Bitmap_test2(map, 8), 0);
  Bitmap_nbits_set2(map, 6, 12);  // bits 6..17
  EXPECT_EQ(map[0], 0xC0);
  EXPECT_EQ(map[1], 0xFF);
  EXPECT_EQ(map[2], 0x03);
  EXPECT_EQ(map[3], 0x00);
  Bitmap_nbits_clear2(map, 7, 2);
  EXPECT_EQ(map[0], 0x40);
  EXPECT_EQ(map[1], 0xFE);
  Bitmap_clear2(map, 6);
  EXPECT_EQ(map[0], 0x00);
  Bitmap_set_all2(map, 3);
  EXPECT_EQ(map[2], 0xFF);
  EXPECT_EQ(map[3], 0x00) << "only the given bytes";
  Bitmap_clear_all2(map, 0);
  EXPECT_EQ(map[0], 0xFF) << "0 bytes clears nothing";
  Bitmap_clear_all2(map, 4);
  EXPECT_EQ(std::memcmp(map, "\0\0\0\0", 4), 0);
}

TEST(SUITE(Helpers), NumbersTable) {
  struct Itoa {
    u32 value;
    int width;
    const char *want;
  } itoa_cases[] = {{7, 3, "007"},       {0, 0, "0"},   {1234, 2, "34"},
                    {4294967295u, 0, "4294967295"}, {42, 0, "42"}, {5, 1, "5"}};
  for (const Itoa &c : itoa_cases) {
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    my_itoa(buf, c.value, c.width);
    EXPECT_STREQ(buf, c.want) << c.value << " width " << c.width;
  }
  struct Atoi {
    const char *text;
    int length;
    u32 want;
  } atoi_cases[] = {{"123abc", 0, 123}, {"123", 2, 12}, {"x1", 0, 0}, {"12345678901", 0, 1234567890}};
  for (const Atoi &c : atoi_cases) EXPECT_EQ(my_atoi(c.text, c.length), c.want) << c.text;
  struct Log2 {
    u32 x;
    int want;
  } log_cases[] = {{4096, 12}, {12, -1}, {1, 0}, {0, 0}, {2, 1}, {0x80000000u, 31}};
  for (const Log2 &c : log_cases) EXPECT_EQ(my_log2(c.x), c.want) << c.x;
}

TEST(SUITE(Helpers), Utf16StringsAndCounters) {
  const u16 name[] = {'a', 'b', 0x4E2D, 0};
  EXPECT_EQ(__wstrchr(name, 0x4E2D), 1);
  EXPECT_EQ(__wstrchr(name, 'c'), 0);
  EXPECT_EQ(__wstrchr(name, 0), 0) << "the terminator is not searched";
  EXPECT_EQ(__wstrlen(name), 3u);
  u16 copy[8];
  __wstrcpy(copy, name);
  EXPECT_EQ(__wstrcmp(copy, name), 0);
  u16 part[4] = {9, 9, 9, 9};
  __wstrncpy(part, name, 2);
  EXPECT_EQ(part[2], 9) << "no terminator when count units were copied";
  EXPECT_EQ(__wstrncmp(part, name, 2), 0);
  EXPECT_LT(__wstrncmp(part, name, 3), 0);

  u32 low = 0xFFFFFFFF, high = 1;
  U64_inc(&low, &high);
  EXPECT_EQ(low, 0u);
  EXPECT_EQ(high, 2u);
  EXPECT_EQ(U64_cmp(0, 2, 0xFFFFFFFF, 1), 1);
  EXPECT_EQ(U64_cmp(1, 1, 2, 1), -1);
  EXPECT_EQ(U64_cmp(3, 3, 3, 3), 0);
}

TEST(SUITE(Helpers), ListMoves) {
  list_node head{&head, &head}, a{}, b{}, c{};
  push_to_mru(&a, &head);
  push_to_mru(&b, &head);
  push_to_lru(&c, &head);  // b a c
  EXPECT_EQ(head.next, &b);
  EXPECT_EQ(head.prev, &c);
  move_to_mru(&c, &head);  // c b a
  EXPECT_EQ(head.next, &c);
  EXPECT_EQ(head.prev, &a);
  move_to_lru(&c, &head);  // b a c
  EXPECT_EQ(head.prev, &c);
  listout(&a);
  listout(&b);
  listout(&c);
  EXPECT_EQ(head.next, &head);
  EXPECT_EQ(head.prev, &head);
}

TEST(SUITE(Helpers), DriveHelpers) {
  EXPECT_EQ(DRV_CHR("/mnt/extsd/normal"), 'D');
  EXPECT_EQ(DRV_CHR("/tmp"), 0);
  EXPECT_EQ(DRV_CHR(nullptr), 0);
  EXPECT_STREQ(GET_PATH_WITHOUT_DRV("/mnt/extsd"), "/extsd");
  EXPECT_STREQ(GET_PATH_WITHOUT_DRV("/normal"), "/normal");
  EXPECT_EQ(GET_DRV_CHR(3), 'D');
  EXPECT_STREQ(GET_DRV_STR(2), "C");
  EXPECT_EQ(GET_DEV_NUM('d'), 3);
}

}  // namespace
}  // namespace TRFS_NS
