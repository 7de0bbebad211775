// The crash-test device's power cuts must leave exactly what a card would keep: the first N
// writes, a torn last write, a random subset of unflushed writes, and EIO where chosen.
#include "crash_bd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kstub/buffer_head.h"
#include "kstub/fs.h"

namespace {

using kstub::CrashBlockDevice;

std::vector<u8> Fill(u8 value, u32 sectors) { return std::vector<u8>(sectors * 512, value); }

u8 At(CrashBlockDevice &d, u64 sector) {
  std::vector<u8> buf(512);
  EXPECT_EQ(d.read(sector, buf.data(), 1), 0);
  return buf[0];
}

// Writes value i+1 into sector i for i = 0..n-1.
void WriteSeries(CrashBlockDevice &d, int n) {
  for (int i = 0; i < n; i++) {
    auto buf = Fill(static_cast<u8>(i + 1), 1);
    d.write(i, buf.data(), 1);
  }
}

TEST(CrashBd, CutStopsTheStreamAfterWriteN) {
  for (u64 n = 0; n <= 5; n++) {
    SCOPED_TRACE(n);
    CrashBlockDevice d(64 * 512);
    d.arm_cut({.after_write = n});
    WriteSeries(d, 5);
    EXPECT_EQ(d.powered_off(), n <= 5) << "armed cut must fire";
    std::vector<u8> buf(512);
    EXPECT_EQ(d.read(0, buf.data(), 1), -EIO) << "no reads after the cut";
    EXPECT_EQ(d.flush(), -EIO);
    d.power_on();
    for (u64 i = 0; i < 5; i++) EXPECT_EQ(At(d, i), i < n ? i + 1 : 0) << "sector " << i;
    EXPECT_EQ(d.writes().size(), n) << "writes after the cut are not recorded";
  }
}

TEST(CrashBd, TearKeepsTheLastWriteUpToA512ByteBoundary) {
  for (u32 keep = 0; keep <= 8; keep++) {
    SCOPED_TRACE(keep);
    CrashBlockDevice d(64 * 512);
    auto old_block = Fill(0x11, 8);
    d.write(8, old_block.data(), 8);
    d.flush();
    d.arm_cut({.after_write = 2, .tear_sectors = keep});
    auto new_block = Fill(0x22, 8);
    d.write(8, new_block.data(), 8);  // one 4096-byte block
    d.power_on();
    for (u32 s = 0; s < 8; s++) EXPECT_EQ(At(d, 8 + s), s < keep ? 0x22 : 0x11) << s;
  }
}

TEST(CrashBd, SubsetDropsOnlyUnflushedWritesAndIsReproducible) {
  std::vector<u8> first_result;
  bool saw_kept = false, saw_dropped = false;
  for (u32 seed = 0; seed < 8; seed++) {
    CrashBlockDevice d(64 * 512);
    WriteSeries(d, 4);
    d.flush();
    for (int i = 4; i < 12; i++) {
      auto buf = Fill(static_cast<u8>(i + 1), 1);
      d.write(i, buf.data(), 1);
    }
    d.cut_now(seed);
    d.power_on();
    for (u64 i = 0; i < 4; i++) EXPECT_EQ(At(d, i), i + 1) << "flushed writes are durable";
    std::vector<u8> result;
    for (u64 i = 4; i < 12; i++) {
      u8 v = At(d, i);
      EXPECT_TRUE(v == 0 || v == i + 1);
      (v ? saw_kept : saw_dropped) = true;
      result.push_back(v);
    }
    if (seed == 0) first_result = result;
    CrashBlockDevice again(64 * 512);
    WriteSeries(again, 4);
    again.flush();
    for (int i = 4; i < 12; i++) {
      auto buf = Fill(static_cast<u8>(i + 1), 1);
      again.write(i, buf.data(), 1);
    }
    again.cut_now(seed);
    again.power_on();
    for (u64 i = 4; i < 12; i++) EXPECT_EQ(At(again, i), result[i - 4]) << "same seed, same card";
  }
  EXPECT_TRUE(saw_kept && saw_dropped) << "the subset must vary with the seed";
}

TEST(CrashBd, ChosenSectorsFailWithEio) {
  CrashBlockDevice d(64 * 512);
  d.fail_reads(10, 2);
  d.fail_writes(20, 1);
  std::vector<u8> buf(4 * 512);
  EXPECT_EQ(d.read(8, buf.data(), 4), -EIO) << "a range touching a bad sector fails";
  EXPECT_EQ(d.read(12, buf.data(), 4), 0);
  EXPECT_EQ(d.write(10, buf.data(), 1), 0) << "read failures do not fail writes";
  EXPECT_EQ(d.write(19, buf.data(), 2), -EIO);
  EXPECT_EQ(d.writes().size(), 1u) << "a failed write is not recorded";
  d.clear_failures();
  EXPECT_EQ(d.read(8, buf.data(), 4), 0);
  EXPECT_EQ(d.write(19, buf.data(), 2), 0);
  EXPECT_EQ(d.read(63, buf.data(), 2), -EIO) << "past the end";
}

TEST(CrashBd, BaseImageAndSaveThroughBufferHeads) {
  char base[] = "/tmp/crash_bd_baseXXXXXX";
  int fd = mkstemp(base);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
  ASSERT_EQ(pwrite(fd, "base", 4, 4096), 4);
  close(fd);
  CrashBlockDevice d{std::string(base)};
  block_device *bdev = kstub_bdev_open(&d);
  super_block sb;
  sb.s_bdev = bdev;
  ASSERT_EQ(sb_set_blocksize(&sb, 4096), 4096);
  buffer_head *bh = sb_bread(&sb, 1);
  ASSERT_NE(bh, nullptr);
  EXPECT_EQ(std::string(bh->b_data, 4), "base");
  std::memcpy(bh->b_data, "card", 4);
  mark_buffer_dirty(bh);
  EXPECT_EQ(sync_dirty_buffer(bh), 0);
  brelse(bh);
  ASSERT_EQ(d.writes().size(), 1u);
  EXPECT_EQ(d.writes()[0].sector, 8u);
  EXPECT_EQ(d.writes()[0].count, 8u);
  EXPECT_EQ(kstub_bdev_close(bdev), 0);

  std::string saved = std::string(base) + ".saved";
  ASSERT_TRUE(d.save(saved));
  char got[4];
  fd = open(saved.c_str(), O_RDONLY);
  ASSERT_EQ(pread(fd, got, 4, 4096), 4);
  close(fd);
  EXPECT_EQ(std::string(got, 4), "card");
  unlink(saved.c_str());
  unlink(base);
}

// A two-step update (data, flush, then commit record) swept over every cut point: the commit
// record is never on the card without its data.
TEST(CrashBd, PowerlossSweepVisitsEveryCutPoint) {
  char base[] = "/tmp/crash_bd_sweepXXXXXX";
  int fd = mkstemp(base);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 64 * 512), 0);
  close(fd);
  auto update = [](CrashBlockDevice &d) {
    auto data = Fill(0xDD, 4);
    if (d.write(8, data.data(), 4) != 0 || d.flush() != 0) return;
    auto commit = Fill(0xC1, 1);
    if (d.write(0, commit.data(), 1) != 0) return;
    d.flush();
  };
  std::vector<u64> seen;
  u64 total = kstub::run_powerloss_linear(base, update, [&](CrashBlockDevice &d, u64 n) {
    seen.push_back(n);
    if (At(d, 0) == 0xC1) {
      EXPECT_EQ(At(d, 11), 0xDD) << "commit without data at cut " << n;
    }
    EXPECT_EQ(At(d, 0) == 0xC1, n >= 2) << n;
  });
  EXPECT_EQ(total, 2u);
  EXPECT_EQ(seen, (std::vector<u64>{0, 1, 2}));
  // Tearing the last write after 3 sectors: the data write cut at write 1 keeps sectors 8-10.
  kstub::run_powerloss_linear(
      base, update,
      [&](CrashBlockDevice &d, u64 n) {
        EXPECT_EQ(At(d, 8), n >= 1 ? 0xDD : 0) << n;
        EXPECT_EQ(At(d, 11), n >= 2 ? 0xDD : 0) << n;
        EXPECT_EQ(At(d, 0), n >= 2 ? 0xC1 : 0) << n;
      },
      {.tear_sectors = 3});
  unlink(base);
}

// Kept write data covers the writes that touch the chosen range, from the call on.
TEST(CrashBd, KeptWriteDataFollowsItsRange) {
  auto run = [](CrashBlockDevice &d) {
    for (int i = 0; i < 12; i++) {
      auto data = Fill(static_cast<u8>(0x10 + i), 1 + i % 3);
      if (d.write(static_cast<u64>(i % 5) * 4, data.data(), 1 + i % 3) != 0) return;
      if (i % 4 == 3 && d.flush() != 0) return;
    }
  };
  CrashBlockDevice all(64 * 512);
  all.keep_write_data();
  run(all);
  EXPECT_EQ(all.write_data(2), Fill(0x11, 2));
  CrashBlockDevice partial(64 * 512);
  partial.keep_write_data(4, 1);
  run(partial);
  EXPECT_TRUE(partial.write_data(1).empty()) << "sector 0 is outside the kept range";
  EXPECT_EQ(partial.write_data(2), Fill(0x11, 2));
}

// A card built from a recorded trace is the card a second run armed with the same cut leaves:
// for a stream of writes in three flush epochs, every cut point, torn or with unflushed
// writes kept by draws, gives the same sectors both ways. The content hash the sweep adds up
// from the trace before building a card is the built card's, and equal hashes mean equal
// cards (and the other way round).
TEST(CrashBd, CardFromATraceIsTheCardOfARunAgain) {
  char base[] = "/tmp/crash_bd_traceXXXXXX";
  int fd = mkstemp(base);
  ASSERT_GE(fd, 0);
  auto old = Fill(0x5A, 64);
  ASSERT_EQ(write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
  close(fd);
  auto op = [](CrashBlockDevice &d) {
    const u64 sectors[] = {3, 9, 3, 20, 30, 9, 40, 41};
    for (u32 k = 0; k < 8; k++) {
      auto data = Fill(static_cast<u8>(0x80 + k), 4);
      if (d.write(sectors[k], data.data(), 4) != 0) return;
      if ((k == 2 || k == 5) && d.flush() != 0) return;
    }
  };
  const std::vector<CrashBlockDevice::Cut> modes = {{}, {.tear_sectors = 2}, {.subset_seed = 1}, {.subset_seed = 7}};
  u32 cards = 0;
  u64 announced = 0;
  std::map<u64, std::string> by_hash;
  std::map<std::string, u64> by_content;
  auto wanted = [&](u64 hash, const CrashBlockDevice::Cut &) {
    announced = hash;
    return true;
  };
  const u64 total = kstub::run_powerloss_trace(base, op, modes, [&](CrashBlockDevice &d, const CrashBlockDevice::Cut &cut) {
    EXPECT_EQ(d.content_hash(), announced) << "cut " << cut.after_write;
    std::string content;
    for (u64 s = 0; s < 64; s++) content += static_cast<char>(At(d, s));
    EXPECT_EQ(by_hash.emplace(announced, content).first->second, content);
    EXPECT_EQ(by_content.emplace(content, announced).first->second, announced);
    CrashBlockDevice again(base);
    again.arm_cut(cut);
    op(again);
    if (!again.powered_off()) again.cut_now(cut.subset_seed);
    again.power_on();
    for (u64 s = 0; s < 64; s++) ASSERT_EQ(At(d, s), At(again, s)) << "sector " << s << " cut " << cut.after_write;
    EXPECT_EQ(d.writes().size(), cut.after_write);
    cards++;
  }, wanted);
  EXPECT_EQ(total, 8u);
  // Cut and torn at 0..8; the draws leave out the writes that follow a flush (1, 4, 7).
  EXPECT_EQ(cards, 9u + 9u + 6u + 6u);
  unlink(base);
}

}  // namespace
