// The tools' block device, progress records and MBR record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "mbr.h"
#include "ubd.h"

namespace {

// A sparse image file of the given size, removed at the end.
struct Image {
  std::string path;
  // The descriptor is closed at once because the block device opens the image by its path;
  // ftruncate only sets the length, so even 600 MiB takes almost no disk space.
  explicit Image(uint64_t bytes) {
    char name[] = "/tmp/trfs_ubdXXXXXX";
    const int fd = mkstemp(name);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
    close(fd);
    // Copied only now, because mkstemp has replaced the X characters in name with the real suffix.
    path = name;
  }
  ~Image() { unlink(path.c_str()); }
  void Write(uint64_t offset, const void *data, size_t n) const {
    const int fd = open(path.c_str(), O_WRONLY);
    EXPECT_EQ(pwrite(fd, data, n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
    close(fd);
  }
};

// The four calls run while the table is initialised, so the loop only compares results already
// stored.
TEST(UserBlockDevice, RefusesEveryCallBeforeOpen) {
  bd_init();
  char buf[512];
  struct {
    const char *name;
    int rc;
  } calls[] = {{"bd_read", bd_read(0, 0, buf, 1)},
               {"bd_write", bd_write(0, 0, buf, 1)},
               {"bd_flush", bd_flush(0)},
               {"bd_ioctl", bd_ioctl(0, BD_CMD_NOP, nullptr)}};
  for (const auto &c : calls) EXPECT_EQ(c.rc, -1) << c.name;
  // Capture starts after the table's calls, so the text compared is that of a single bd_read.
  testing::internal::CaptureStdout();
  EXPECT_EQ(bd_read(0, 0, buf, 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\x1b[41;37m[TRFS]\x1b[0m <Err> bd_read : bdev not opened.\n");
}

// Each upper limit belongs to its class: 8 GiB is still class 0 and one byte more is class 1.
// Exactly 512 MiB is below the first class, and anything over 1024 GiB is above the last.
TEST(UserBlockDevice, CapacityClassLimitsAreInclusive) {
  constexpr uint64_t MiB = uint64_t{1} << 20, GiB = uint64_t{1} << 30;
  const struct {
    uint64_t bytes;
    int index;
  } cases[] = {{512 * MiB, -1},     {512 * MiB + 1, 0}, {8 * GiB, 0},        {8 * GiB + 1, 1},
               {16 * GiB, 1},       {32 * GiB, 2},      {64 * GiB + 1, 4},   {256 * GiB, 5},
               {512 * GiB, 6},      {1024 * GiB, 7},    {1024 * GiB + 1, -1}};
  for (const auto &c : cases) EXPECT_EQ(capa_index_of_bytes(c.bytes), c.index) << c.bytes;
}

TEST(UserBlockDevice, ImageFileGeometryBlockSizeAndShortTransfers) {
  Image img(uint64_t{600} << 20);
  std::vector<uint8_t> marker(4096);
  // The bytes run 1, 8, 15 and so on modulo 256, while the rest of the sparse image reads as
  // zeros, so a read from the wrong block cannot match.
  for (size_t k = 0; k < marker.size(); k++) marker[k] = static_cast<uint8_t>(k * 7 + 1);
  img.Write(4096, marker.data(), marker.size());
  g_dev_path = img.path.c_str();
  bd_init();
  ASSERT_EQ(bd_open(0), 0);
  bdev_info info{};
  ASSERT_EQ(bd_ioctl(0, BD_CMD_GET_INFO, &info), 0);
  EXPECT_EQ(info.sector_size, 512u);
  EXPECT_EQ(info.sector_bits, 9u);
  // 629145600 bytes / 512 = 1228800 sectors.
  EXPECT_EQ(info.num_sectors, (600u << 20) / 512);
  EXPECT_EQ(info.constant_256, 256u);
  // 99 is no class index, so the 0 expected below must have been stored by the call.
  uint32_t capa = 99;
  testing::internal::CaptureStdout();
  ASSERT_EQ(bd_ioctl(0, BD_CMD_CAPA_INDEX, &capa), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\x1b[42;30m[TRFS]\x1b[0m bd_ioctl : capa = 629145600, capa_index = 0\r\n");
  EXPECT_EQ(capa, 0u);
  // Block 1 of 4096 bytes is byte 4096 onward.
  uint32_t bits = 12;
  // This has to follow the capacity call, since reading the geometry puts the device back to
  // 512-byte blocks, where block 1 would be byte 512.
  ASSERT_EQ(bd_ioctl(0, BD_CMD_SET_BLOCK_BITS, &bits), 0);
  std::vector<uint8_t> buf(4096);
  ASSERT_EQ(bd_read(0, 1, buf.data(), 1), 0);
  EXPECT_EQ(buf, marker);
  // A read that runs past the end of the image is a failure, not a short success.
  const uint32_t last = static_cast<uint32_t>((uint64_t{600} << 20) / 4096) - 1;
  std::vector<uint8_t> two(8192);
  // The image has 153600 blocks of 4096 bytes, so last is 153599: one block ends exactly at the
  // end of the image, two need 4096 bytes that do not exist.
  EXPECT_EQ(bd_read(0, last, two.data(), 1), 0);
  EXPECT_EQ(bd_read(0, last, two.data(), 2), -1);
  EXPECT_EQ(bd_ioctl(0, 77, nullptr), -1);
  EXPECT_EQ(bd_close(0), 0);
  // Closing a device that is already closed succeeds as well.
  EXPECT_EQ(bd_close(0), 0);
}

// Zeroing a range clears exactly its blocks, keeps the image's size and refuses a range past
// the end; in read-only mode the card stays as it was while reads see the zeros.
TEST(UserBlockDevice, ZeroingClearsExactlyTheRange) {
  constexpr uint64_t kBytes = uint64_t{8} << 20;
  Image img(kBytes);
  // 3 MiB of 0xA5 fills blocks 0 to 767, which covers both zeroed ranges (1 to 257 and 300 to 556)
  // and their neighbours.
  const std::vector<uint8_t> filled(3 << 20, 0xA5);
  img.Write(0, filled.data(), filled.size());
  // Reads the image through its own descriptor, past the block device, so it shows what is really
  // stored and not what bd_read reports.
  auto file_bytes = [&](uint64_t at, size_t n) {
    std::vector<uint8_t> out(n);
    const int fd = open(img.path.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, out.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
    close(fd);
    return out;
  };
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "read-write");
    bd_set_read_only(read_only);
    g_dev_path = img.path.c_str();
    bd_init();
    ASSERT_EQ(bd_open(0), 0);
    uint32_t bits = 12;
    ASSERT_EQ(bd_ioctl(0, BD_CMD_SET_BLOCK_BITS, &bits), 0);
    const uint32_t first = read_only ? 300 : 1;  // a range not zeroed by the pass before
    ASSERT_EQ(bd_zero(0, first, 257), 0);
    // Starts at block 2047, the last of the 2048, so its second block lies outside the image.
    EXPECT_EQ(bd_zero(0, static_cast<uint32_t>(kBytes / 4096) - 1, 2), -1);
    // 259 blocks are the 257 zeroed ones plus one on each side, which must still hold 0xA5.
    std::vector<uint8_t> seen(size_t{259} * 4096);
    ASSERT_EQ(bd_read(0, first - 1, seen.data(), 259), 0);
    EXPECT_EQ(std::vector<uint8_t>(seen.begin(), seen.begin() + 4096), std::vector<uint8_t>(4096, 0xA5));
    EXPECT_EQ(std::vector<uint8_t>(seen.begin() + 4096, seen.end() - 4096), std::vector<uint8_t>(257 * 4096, 0));
    EXPECT_EQ(std::vector<uint8_t>(seen.end() - 4096, seen.end()), std::vector<uint8_t>(4096, 0xA5));
    EXPECT_EQ(bd_close(0), 0);
    // Read after bd_close, so in read-only mode this also shows that closing does not write the
    // zeros out.
    const std::vector<uint8_t> on_card = file_bytes(uint64_t{first} * 4096, 257 * 4096);
    EXPECT_EQ(on_card, std::vector<uint8_t>(on_card.size(), read_only ? 0xA5 : 0));
    struct stat st;
    ASSERT_EQ(stat(img.path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kBytes);
  }
  // The mode is global to the process and would otherwise carry over into later tests.
  bd_set_read_only(false);
}

TEST(UserBlockDevice, MissingDeviceAndRefusedCapacity) {
  g_dev_path = "/nonexistent/card";
  bd_init();
  testing::internal::CaptureStdout();
  EXPECT_EQ(bd_open(0), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\x1b[41;37m[TRFS]\x1b[0m <Err> bd_open : cannot open the device.\n");
  Image small(uint64_t{512} << 20);
  g_dev_path = small.path.c_str();
  // Opening does not check the capacity class; an image of exactly 512 MiB is refused only when
  // its index is asked for.
  ASSERT_EQ(bd_open(0), 0);
  uint32_t capa = 0;
  EXPECT_EQ(bd_ioctl(0, BD_CMD_CAPA_INDEX, &capa), -1);
  EXPECT_EQ(bd_ioctl(0, BD_CMD_CAPA_INDEX, nullptr), -1);
  bd_close(0);
}

// A year outside the range replaces the whole time, not just the year: 1975 gives the first moment
// of 1980 and 2200 the last second of 2107.
TEST(UserClock, FieldsAreClampedTo1980Through2107) {
  const struct {
    int year, mon, day, hour, min, sec;
    // Years since 1980, month from 1, day, hour, minute, second, and a last field that is 0 in
    // every case; 2030 with tm_mon 5 gives 50 and 6.
    uint16_t want[7];
  } cases[] = {
      {2030, 5, 17, 13, 45, 30, {50, 6, 17, 13, 45, 30, 0}},
      {1975, 0, 1, 1, 1, 1, {0, 1, 1, 0, 0, 0, 0}},
      {2200, 3, 3, 3, 3, 3, {127, 12, 31, 23, 59, 59, 0}},
      {1980, 0, 1, 0, 0, 0, {0, 1, 1, 0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    struct tm tm = {};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.mon;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.min;
    tm.tm_sec = c.sec;
    uint16_t out[7];
    tm_fields_of(tm, out);
    // Compared as vectors because plain arrays would be compared by address.
    EXPECT_EQ(std::vector<uint16_t>(out, out + 7), std::vector<uint16_t>(c.want, c.want + 7)) << c.year;
  }
}

TEST(Progress, AnswersOnlyWhileEnabled) {
  // The progress state is shared by the process, so the test first puts it into the disabled
  // state.
  progress_reset();
  progress_dir d{};
  EXPECT_EQ(progress_get(2, &d), -1);
  progress_enable();
  progress_set_dir("\\event");
  ASSERT_EQ(progress_get(2, &d), 0);
  EXPECT_EQ(d.percent, 40u);
  EXPECT_STREQ(d.name, "\\event");
  progress_set_dir("\\other");  // unknown folders leave the record
  ASSERT_EQ(progress_get(2, &d), 0);
  EXPECT_EQ(d.percent, 40u);
  progress_set_mount(3);
  progress_set_mount_flag();
  progress_all_done();
  progress_mount m{};
  ASSERT_EQ(progress_get(4, &m), 0);
  EXPECT_EQ(m.done, 1u);
  EXPECT_EQ(m.result, 3u);
  EXPECT_EQ(m.flag, 1u);
  // Record number 3 is refused even while progress is enabled.
  EXPECT_EQ(progress_get(3, &m), -1);
  progress_reset2();
  EXPECT_EQ(progress_get(4, &m), -1);
}

TEST(Mbr, BuildAndParseTheWorkedTable) {
  const uint32_t starts[] = {8192, 1000000}, sizes[] = {991808, 30116288};
  const uint8_t attrs[] = {1, 0};
  // Left uninitialised on purpose of the check below: the zeros at 478 to 509 can only come from
  // build.
  uint8_t s[512];
  mbr::build(s, 2, starts, sizes, attrs);
  // The type is byte 4 of a 16-byte entry, so entry 0 has it at 450 and entry 1 at 466.
  EXPECT_EQ(s[446 + 4], 0x0C);
  EXPECT_EQ(s[462 + 4], 0x00);
  EXPECT_EQ(s[510], 0x55);
  EXPECT_EQ(s[511], 0xAA);
  for (int k = 478; k < 510; k++) EXPECT_EQ(s[k], 0) << k;
  int count;
  uint32_t st[4], sz[4];
  uint8_t at[4];
  mbr::parse(s, &count, st, sz, at);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(st[1], 1000000u);
  EXPECT_EQ(sz[0], 991808u);
  EXPECT_EQ(at[0], 1);
  EXPECT_EQ(at[1], 0);
}

TEST(Mbr, ParseStopsAtAnEmptyEntryAndNeedsTheSignature) {
  uint8_t s[512] = {};
  // The zero start in the middle ends the parse, so the third entry is not counted although build
  // writes it.
  const uint32_t starts[] = {2048, 0, 9000}, sizes[] = {100, 100, 100};
  const uint8_t attrs[] = {0, 0, 0};
  mbr::build(s, 3, starts, sizes, attrs);
  s[446 + 4] = 0x07;  // read as a TRFS partition too
  int count;
  uint32_t st[4], sz[4];
  uint8_t at[4];
  mbr::parse(s, &count, st, sz, at);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(at[0], 1);
  // One wrong signature byte is enough to make the count 0, even with a good first entry.
  s[511] = 0;
  mbr::parse(s, &count, st, sz, at);
  EXPECT_EQ(count, 0);
}

TEST(Mbr, OnlyAscendingTablesOnTheCard) {
  // Exactly the end of the first table: 1000000 + 30116288 = 31116288. The case of card - 8191
  // sectors from 8192 ends one sector later and fails.
  const uint32_t card = 31116288;
  const struct {
    std::vector<uint32_t> starts, sizes;
    bool ok;
  } cases[] = {
      {{8192, 1000000}, {991808, 30116288}, true},
      {{8192, 1000000, 2000000, 3000000}, {991808, 1000000, 1000000, 28116288}, true},
      {{0}, {100}, false},                      // over the MBR
      {{1}, {100}, false},                      // write-total sector on the MBR
      {{1000000, 8192}, {100, 100}, false},     // descending
      {{8192, 8192}, {100, 100}, false},        // equal starts
      {{8192, 9000}, {1000, 100}, false},       // overlap
      {{8192}, {card - 8191}, false},           // past the card
      {{8192}, {0}, false},                     // empty partition
      {{0xFFFFFF00u}, {0x200}, false},          // wraps in 32 bits
      {{}, {}, false},
      {{2, 3, 4, 5, 6}, {1, 1, 1, 1, 1}, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(mbr::valid(static_cast<int>(c.starts.size()), c.starts.data(), c.sizes.data(), card), c.ok)
        << c.starts.size() << " partitions from " << (c.starts.empty() ? 0 : c.starts[0]);
}

}  // namespace
