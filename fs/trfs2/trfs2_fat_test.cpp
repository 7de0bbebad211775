// FAT entries, chains in a segment's ring, bounded chain walks, and the allocation bitmap in
// its unbuilt (FAT) and built modes.
#include <vector>

#include "trfs2_test_card.h"

namespace TRFS_NS {
namespace {

// Both ends belong to the ring, so it holds 1099 - 1000 + 1 = 100 clusters.
constexpr u32 kFirst = 1000, kLast = 1099;  // the test segment's ring

seg_desc Ring() {
  seg_desc seg{};
  seg.first_clu = kFirst;
  seg.last_clu = kLast;
  seg.num_clus = kLast - kFirst + 1;
  return seg;
}

// One card for a whole test, mounted afresh for each case.
struct FatFixture {
  Card card{""};
  // Declared after card, so it is destroyed first: the mount is gone before the card it was opened
  // on.
  std::unique_ptr<Mounted> m;
  FatFixture() { Remount(); }
  // The old mount is dropped before the new one is made, because make_unique would otherwise open
  // the same path while the old one still existed. The new volume starts without the error latch
  // of the last case.
  void Remount() {
    m.reset();
    m = std::make_unique<Mounted>(card.path);
    EXPECT_EQ(m->MountToGeometry(), TRFS_OK);
    // The forced-check line is printed once per call site. Without this reset, only the first
    // failing case at each site would show it, and the later cases that look for it would fail.
    pr_budget_reset();
  }
  super_block *sb() { return &m->sb; }
  trfs2_volume *vol() { return m->vol.get(); }
};

// A row with an empty chain expects a refusal with message; any other row expects the links of
// chain, the last cluster holding next.
struct RingCase {
  const char *name;
  u32 first, count, next;
  std::vector<u32> chain;  // clusters in link order; empty: refused
  const char *message;     // of a refused run
};

// The clusters of a run in ring order.
std::vector<u32> RingRun(u32 first, u32 count) {
  std::vector<u32> v;
  for (u32 k = 0; k < count; k++) {
    u32 c = first + k;
    // Folds one wrap only, which is enough for runs up to the ring's length. From 1090 with count
    // 11, k = 10 gives 1100, which becomes 1000 + (1100 - 1099 - 1) = 1000.
    if (c > kLast) c = kFirst + (c - kLast - 1);
    v.push_back(c);
  }
  return v;
}

TEST(SUITE(Fat), ChainLinkWalkAndFreeAroundTheRing) {
  FatFixture f;
  // The refused rows follow split_run. 1050 with 101 leaves 50 clusters up to 1099 and 51 for the
  // second part, but only 50 lie between 1000 and 1050. 990 with 115 gives 110 and 5, and is
  // refused because 990 is below first_clu. 0xFFFFFFF0 with 0x20 ends past 32 bits: the 64-bit sum
  // keeps it above last_clu, where a 32-bit one would wrap to 15 and pass as unsplit. Its first
  // part is then 0, and %d prints the start as -16.
  const std::vector<RingCase> cases = {
      {"inside the ring", 1010, 10, FAT_EOC, RingRun(1010, 10), nullptr},
      {"single cluster", 1050, 1, FAT_EOC, {1050}, nullptr},
      {"ends exactly at last_clu", 1090, 10, FAT_EOC, RingRun(1090, 10), nullptr},
      {"one more wraps to first_clu", 1090, 11, FAT_EOC, RingRun(1090, 11), nullptr},
      {"wrap with a long second part", 1095, 40, FAT_EOC, RingRun(1095, 40), nullptr},
      {"starting at last_clu", 1099, 3, FAT_EOC, RingRun(1099, 3), nullptr},
      {"the whole ring", 1050, 100, FAT_EOC, RingRun(1050, 100), nullptr},
      {"run longer than the ring", 1050, 101, FAT_EOC, {}, "fat_chain_alloc : 2 clu=1000 num_clus=51"},
      // Below the ring its clusters are another segment's: the wrap part has nowhere to go.
      {"starting below the ring and wrapping", 990, 115, FAT_EOC, {}, "fat_chain_alloc : 2 clu=1000 num_clus=5"},
      {"first outside the volume", 1, 2, FAT_EOC, {}, "fat_chain_alloc : 1 clu=1 num_clus=2"},
      {"first part outside the volume", 0xFFFFFFF0, 0x20, FAT_EOC, {},
       "fat_chain_alloc : 3 clu=-16 num_clus=0"},
      {"next of 1", 1010, 2, 1, {}, "fat_chain_alloc : 0 clu=1010 num_clus=2 next_clu=1"},
  };
  for (const RingCase &c : cases) {
    SCOPED_TRACE(c.name);
    f.Remount();
    const seg_desc seg = Ring();
    std::vector<u32> before;
    // The whole ring is recorded before the call, so that a refusal after a partial write would
    // show up as a changed entry.
    for (u32 k = kFirst; k <= kLast; k++) before.push_back(fat_read(f.sb(), k));
    kstub_printk_capture_begin();
    const int rc = fat_chain_alloc(f.sb(), &seg, c.first, c.count, c.next);
    const std::string console = kstub_printk_capture_end();
    if (c.chain.empty()) {
      EXPECT_EQ(rc, TRFS_E_IO);
      EXPECT_EQ(f.vol()->vol_error, 1);
      EXPECT_NE(console.find(std::string(" <Err> ") + c.message + "\n"), std::string::npos) << console;
      EXPECT_NE(console.find(" <Err> FSCK forced at next mount time.\n"), std::string::npos);
      // The latch is lifted by hand and not by a remount, so the entries are read through the same
      // cache the refused call used, where a stray write would be visible.
      f.vol()->vol_error = 0;
      for (u32 k = kFirst; k <= kLast; k++)
        EXPECT_EQ(fat_read(f.sb(), k), before[k - kFirst]) << "a refused run writes nothing";
      continue;
    }
    ASSERT_EQ(rc, TRFS_OK) << console;
    for (size_t k = 0; k < c.chain.size(); k++)
      EXPECT_EQ(fat_read(f.sb(), c.chain[k]), k + 1 < c.chain.size() ? c.chain[k + 1] : c.next)
          << "cluster " << c.chain[k];
    // The walk counts clusters, while fat_chain_follow below takes a number of links. A chain of
    // 10 clusters is therefore followed for 9 links, and a single cluster for 0, which returns the
    // start without reading an entry.
    u32 last = 0, count = 0;
    ASSERT_EQ(fat_chain_walk(f.sb(), c.first, &last, &count), TRFS_OK);
    EXPECT_EQ(last, c.chain.back());
    EXPECT_EQ(count, c.chain.size());
    u32 at = 0;
    ASSERT_EQ(fat_chain_follow(f.sb(), c.first, static_cast<u32>(c.chain.size() - 1), &at), TRFS_OK);
    EXPECT_EQ(at, c.chain.back());
    // What reached the card after a sync reads the same from a fresh mount.
    ASSERT_EQ(fs_sync(f.sb()), TRFS_OK);
    {
      // A second volume on the same device has its own FAT cache, so it sees only what the sync
      // wrote to the card.
      Mounted fresh(*f.m->dev);
      ASSERT_EQ(fresh.MountToGeometry(), TRFS_OK);
      EXPECT_EQ(fat_chain_walk(&fresh.sb, c.first, &last, &count), TRFS_OK);
      EXPECT_EQ(count, c.chain.size());
    }
    // Freeing takes the same first and count as the allocation, so the run is split at the same
    // place and both parts are cleared.
    ASSERT_EQ(fat_chain_free(f.sb(), &seg, c.first, c.count), TRFS_OK);
    for (u32 clu : c.chain) EXPECT_EQ(fat_read(f.sb(), clu), FAT_FREE) << "cluster " << clu;
    // A count of 0 returns before next and the ring are checked; split_run would otherwise compute
    // first + count - 1 for an empty run.
    EXPECT_EQ(fat_chain_alloc(f.sb(), &seg, c.first, 0, FAT_EOC), TRFS_OK) << "count 0";
    EXPECT_EQ(fat_chain_free(f.sb(), &seg, c.first, 0), TRFS_OK);
  }
}

// A damaged FAT stops every walk with an integrity failure: a cycle, a link outside the
// volume, the invalid value 1, a free cluster inside a chain.
TEST(SUITE(Fat), DamagedChainsEndTheWalk) {
  FatFixture f;
  // Taken from the first mount and still valid after each remount, as they all open the same card.
  const u32 n = f.vol()->num_clusters;
  struct Case {
    const char *name;
    std::vector<std::pair<u32, u32>> links;  // written around the cache's checks
    u32 first;
    const char *message;
  } cases[] = {
      {"two-cluster cycle", {{1200, 1201}, {1201, 1200}}, 1200, "cycle in chain from clu=1200"},
      {"cycle back into the middle", {{1200, 1201}, {1201, 1202}, {1202, 1201}}, 1200, "cycle"},
      {"self link", {{1200, 1200}}, 1200, "cycle"},
      {"link past the volume", {{1200, n + 5}}, 1200, "broken chain clu=1200"},
      {"link of 1", {{1200, 1}}, 1200, "broken chain clu=1200 next=1"},
      {"free inside the chain", {{1200, 1201}, {1201, 0}}, 1200, "broken chain clu=1201 next=0"},
      {"first past the volume", {}, n, "fat_chain_walk : clu="},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    f.Remount();
    // fat_write would refuse values such as 1 or n + 5 and latch the volume before the walk began,
    // so the entries are stored straight into the cached block.
    for (auto [clu, value] : c.links) {
      u32 block, offset;
      fat_entry_pos(f.vol(), clu, &block, &offset);
      le32_store(fat_cache_get_blk(f.sb(), block) + offset, value);
      fat_cache_mark_dirty_and_release_blk(f.sb(), block);
    }
    kstub_printk_capture_begin();
    u32 last = 0, count = 0;
    // In a cycle every link is valid, so only the bound of num_clusters - 2 steps ends the walk. A
    // bad link ends it at the entry that holds it, and a bad first cluster before any entry is
    // read.
    EXPECT_EQ(fat_chain_walk(f.sb(), c.first, &last, &count), TRFS_E_IO);
    const std::string console = kstub_printk_capture_end();
    EXPECT_EQ(f.vol()->vol_error, 1);
    EXPECT_NE(console.find(c.message), std::string::npos) << console;
    EXPECT_NE(console.find(" <Err> FSCK forced at next mount time.\n"), std::string::npos);
    u32 next;
    // Cluster 2 is a valid argument; the call fails because fat_chain_next tests vol_error before
    // it reads anything.
    EXPECT_EQ(fat_chain_next(f.sb(), 2, &next), TRFS_E_IO) << "the latch holds";
  }
  f.Remount();
  u32 out;
  // An end mark is success for fat_chain_walk but a failure here: the caller asked for one link
  // and the chain ends after 0.
  EXPECT_EQ(fat_chain_follow(f.sb(), 2, 1, &out), TRFS_E_IO) << "the root has one cluster";
  EXPECT_EQ(f.vol()->vol_error, 1);
}

// The cluster is checked before the value, which decides the message: cluster 1 with value 0 fails
// as message 2 although 0 is a valid value. 0x0FFFFFF8 reads as an end mark but is refused for
// writing, where FAT_EOC is the only end mark accepted.
TEST(SUITE(Fat), WriteRefusesInvalidClustersAndValues) {
  FatFixture f;
  const u32 n = f.vol()->num_clusters;
  struct Case {
    u32 clu, value;
    const char *message;
  } refused[] = {
      {1500, 1, "fat_write : 1 clu=1500 val=1"},
      {1500, n, "fat_write : 1 clu=1500 val="},
      {1500, 0x0FFFFFF7, "fat_write : 1 clu=1500 val=268435447"},
      {1500, 0x0FFFFFF8, "fat_write : 1 clu=1500"},
      {0, FAT_EOC, "fat_write : 2 clu=0"},
      {1, 0, "fat_write : 2 clu=1"},
      {n, FAT_EOC, "fat_write : 2 clu="},
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(c.message);
    f.Remount();
    kstub_printk_capture_begin();
    EXPECT_EQ(fat_write(f.sb(), c.clu, c.value), TRFS_E_IO);
    const std::string console = kstub_printk_capture_end();
    EXPECT_NE(console.find(c.message), std::string::npos) << console;
    EXPECT_EQ(f.vol()->vol_error, 1);
    // Both checks come before the cache block is fetched, so a refusal leaves no block dirty.
    EXPECT_EQ(f.vol()->fat_cache.dirty, 0) << "nothing written";
  }
  f.Remount();
  // The accepted values at their limits: free, end of chain, the lowest cluster and the highest
  // one.
  for (u32 value : {0u, FAT_EOC, 2u, n - 1}) {
    EXPECT_EQ(fat_write(f.sb(), 1500, value), TRFS_OK);
    EXPECT_EQ(fat_read(f.sb(), 1500), value);
  }
  // Every end mark reads as the one the core writes.
  u32 block, offset;
  fat_entry_pos(f.vol(), 1501, &block, &offset);
  for (u32 raw : {0x0FFFFFF8u, 0xFFFFFFFFu, 0x1FFFFFF9u}) {
    // Stored directly because fat_write refuses these raw values. fat_read compares the whole
    // 32-bit word, so marks with bits set above the low 28 also count as the end.
    le32_store(fat_cache_get_blk(f.sb(), block) + offset, raw);
    fat_cache_release_blk(f.sb(), block);
    EXPECT_EQ(fat_read(f.sb(), 1501), FAT_EOC) << raw;
  }
}

// The forced-check line comes once per call site for the life of the module; later failures
// at the same site print only their own message (and still latch the volume).
TEST(SUITE(Fat), ForcedCheckLineOncePerSite) {
  FatFixture f;
  for (int k = 0; k < 3; k++) {
    SCOPED_TRACE(k);
    // Remount would also reset the message budget. Left latched, fat_write would return before
    // printing its own message.
    f.vol()->vol_error = 0;  // as a new mount would, budgets kept
    kstub_printk_capture_begin();
    EXPECT_EQ(fat_write(f.sb(), 1, 0), TRFS_E_IO);
    const std::string console = kstub_printk_capture_end();
    EXPECT_NE(console.find(" <Err> fat_write : 2 clu=1 val=0\n"), std::string::npos) << console;
    EXPECT_EQ(console.find("FSCK forced at next mount time.") != std::string::npos, k == 0)
        << console;
    EXPECT_EQ(f.vol()->vol_error, 1);
  }
}

// --- allocation bitmap ------------------------------------------------------------------------

std::vector<u8> Bits(trfs2_volume *vol) {
  // Bit 0 stands for cluster 2, so num_clusters - 2 bits are rounded up to bytes: (n - 2 + 7) >>
  // 3. With n = 1000, 998 bits take 125 bytes.
  return std::vector<u8>(vol->bitmap, vol->bitmap + ((vol->num_clusters + 5) >> 3));
}

// The same allocations made while the bitmap is unbuilt (they go to the FAT, from which the
// bitmap is then built) and while it is built (they set bits) leave the same bitmap.
TEST(SUITE(Bitmap), BuiltFromTheFatEqualsKeptWhileAllocating) {
  FatFixture f;
  const seg_desc seg = Ring();
  struct Op {
    bool set;
    u32 first, count;
  };
  // The runs overlap on purpose of the check: 1090 with 15 covers 1090..1099 and 1000..1004,
  // setting clusters already set. Clearing 1098 with 10 then frees 1098, 1099 and 1000..1007; with
  // 1005..1008 freed earlier, 1009 is the first cluster still taken after the wrap.
  const std::vector<Op> ops = {
      {true, 1000, 1},   {true, 1003, 13},  {true, 1090, 15},  // the last one wraps
      {false, 1005, 4},  {true, 1040, 8},   {true, 1048, 9},   {false, 1041, 6},
      {true, 1097, 3},   {false, 1098, 10}, {true, 1060, 1},   {true, 1016, 16},
  };
  std::vector<u8> kept, built;
  // The built pass goes first: it changes bits only, so its allocations leave no links in the FAT
  // that the unbuilt pass starts from.
  for (bool build_first : {true, false}) {
    SCOPED_TRACE(build_first ? "built" : "unbuilt");
    f.Remount();
    f.vol()->num_seg = 1;
    f.vol()->seg[0] = seg;
    f.vol()->seg[0].fc = 77;
    if (build_first) {
      // Called for its side effect as much as its result: counting builds the bitmap, while the
      // number returned comes from the segment's fc.
      EXPECT_EQ(fat_count_num_free_clus(f.sb()), 77u);
      EXPECT_EQ(f.vol()->bitmap_built, 1);
    }
    for (const Op &op : ops) {
      const int rc = op.set ? alloc_bitmap_set_nbits(f.sb(), &seg, op.first, op.count, FAT_EOC)
                            : alloc_bitmap_clear_nbits(f.sb(), &seg, op.first, op.count);
      ASSERT_EQ(rc, TRFS_OK);
    }
    // The run test is true as soon as one cluster in the run is taken, and false only when all are
    // free.
    EXPECT_TRUE(alloc_bitmap_test_nbits(f.sb(), &seg, 1095, 2));
    EXPECT_FALSE(alloc_bitmap_test_nbits(f.sb(), &seg, 1041, 6));
    EXPECT_FALSE(alloc_bitmap_test_nbits(f.sb(), &seg, 1098, 11)) << "1098..1099, 1000..1008 free";
    EXPECT_TRUE(alloc_bitmap_test_nbits(f.sb(), &seg, 1098, 12)) << "wraps on to 1009";
    EXPECT_TRUE(alloc_bitmap_test(f.sb(), 1060));
    EXPECT_FALSE(alloc_bitmap_test(f.sb(), 1061));
    if (!build_first) {
      EXPECT_EQ(f.vol()->bitmap_built, 0);
      EXPECT_NE(fat_read(f.sb(), 1060), FAT_FREE) << "unbuilt: the FAT holds the allocation";
      // Here the count comes after the operations, so the bitmap is built from the links they left
      // in the FAT.
      EXPECT_EQ(fat_count_num_free_clus(f.sb()), 77u);
      built = Bits(f.vol());
    } else {
      EXPECT_EQ(fat_read(f.sb(), 1060), FAT_FREE) << "built: only the bit";
      kept = Bits(f.vol());
    }
  }
  EXPECT_EQ(built, kept);
  // The index is a bit number, not a cluster: bits 0, 1 and 2 are clusters 2, 3 and 4.
  EXPECT_EQ(Bitmap_test2(kept.data(), 0), 1) << "the root";
  EXPECT_EQ(Bitmap_test2(kept.data(), 1), 1) << "the folder system";
  EXPECT_EQ(Bitmap_test2(kept.data(), 2), 0);
}

TEST(SUITE(Bitmap), BuiltOnceAndThenOnlyBitsChange) {
  FatFixture f;
  f.vol()->num_seg = 3;
  f.vol()->seg[0].fc = 10;
  f.vol()->seg[1].fc = 20;
  f.vol()->seg[2].fc = 30;
  (void)fat_write(f.sb(), 2000, FAT_EOC);  // dirty in the cache: the build writes it first
  // Sampled after the write, so that a read made to fetch its FAT block is not taken for one made
  // by the build.
  const u64 reads = f.m->dev->reads_done();
  // The sum of the three fc values, 10 + 20 + 30, not a count of free bits.
  EXPECT_EQ(fat_count_num_free_clus(f.sb()), 60u);
  EXPECT_GT(f.m->dev->reads_done(), reads);
  EXPECT_EQ(f.vol()->fat_cache.dirty, 0);
  EXPECT_TRUE(alloc_bitmap_test(f.sb(), 2000));
  const u64 after = f.m->dev->reads_done();
  EXPECT_EQ(fat_count_num_free_clus(f.sb()), 60u);
  EXPECT_EQ(f.m->dev->reads_done(), after) << "counting again does not rebuild";
  // A cluster the user segment links later is in the FAT, not in the bitmap.
  EXPECT_EQ(fat_write(f.sb(), 2001, FAT_EOC), TRFS_OK);
  EXPECT_FALSE(alloc_bitmap_test(f.sb(), 2001));
  EXPECT_EQ(alloc_bitmap_set(f.sb(), 2002, 0), TRFS_OK);
  EXPECT_TRUE(alloc_bitmap_test(f.sb(), 2002));
  EXPECT_EQ(fat_read(f.sb(), 2002), FAT_FREE);
  EXPECT_EQ(alloc_bitmap_clear(f.sb(), 2000), TRFS_OK);
  EXPECT_FALSE(alloc_bitmap_test(f.sb(), 2000));
  EXPECT_EQ(fat_read(f.sb(), 2000), FAT_EOC) << "the FAT keeps its link";
  // Runs in built mode are checked like chains.
  const seg_desc seg = Ring();
  kstub_printk_capture_begin();
  // The same split as in the ring cases: 50 clusters up to 1099, then 51 where only 50 fit.
  EXPECT_EQ(alloc_bitmap_set_nbits(f.sb(), &seg, 1050, 101, FAT_EOC), TRFS_E_IO);
  const std::string console = kstub_printk_capture_end();
  EXPECT_NE(console.find("alloc_bitmap_set_nbits : 2 clu=1000 num_clus=51"), std::string::npos)
      << console;
  EXPECT_EQ(f.vol()->vol_error, 1);
}

TEST(SUITE(Bitmap), UnbuiltModeGoesToTheFat) {
  FatFixture f;
  const seg_desc seg = Ring();
  // While the bitmap is unbuilt, the last argument becomes the cluster's FAT link, and any
  // non-free entry counts as allocated.
  EXPECT_EQ(alloc_bitmap_set(f.sb(), 1010, 1011), TRFS_OK);
  EXPECT_EQ(fat_read(f.sb(), 1010), 1011u);
  EXPECT_TRUE(alloc_bitmap_test(f.sb(), 1010));
  EXPECT_TRUE(alloc_bitmap_test_nbits(f.sb(), &seg, 1005, 6));
  // Cluster 1011 is the target of a link, but its own entry is still free, so it does not count as
  // taken.
  EXPECT_FALSE(alloc_bitmap_test_nbits(f.sb(), &seg, 1011, 20));
  EXPECT_EQ(alloc_bitmap_clear(f.sb(), 1010), TRFS_OK);
  EXPECT_EQ(fat_read(f.sb(), 1010), FAT_FREE);
  // Links 1098 to 1099, 1000, 1001 and then 1500, so the wrap and the final link can both be read
  // back below.
  EXPECT_EQ(alloc_bitmap_set_nbits(f.sb(), &seg, 1098, 4, 1500), TRFS_OK);
  EXPECT_EQ(fat_read(f.sb(), 1099), 1000u);
  EXPECT_EQ(fat_read(f.sb(), 1001), 1500u);
  EXPECT_EQ(alloc_bitmap_clear_nbits(f.sb(), &seg, 1098, 4), TRFS_OK);
  EXPECT_EQ(fat_read(f.sb(), 1000), FAT_FREE);
  EXPECT_EQ(f.vol()->bitmap_built, 0);
}

}  // namespace
}  // namespace TRFS_NS
