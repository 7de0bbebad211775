// The FAT and directory caches: replacement order, references, write-back on eviction and at
// sync, invalidation, and what a power cut leaves on the card of what was synced.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kstub/printk.h"
#include "trfs2_test_card.h"

namespace TRFS_NS {
namespace {

constexpr u32 kBlkSectors = 8;  // 32 KiB of 4096-byte I/O blocks

// A mounted card whose caches are empty; FAT blocks are addressed from the first FAT.
struct CacheFixture {
  Card card{""};
  Mounted m{card.path};
  CacheFixture() { EXPECT_EQ(m.MountToGeometry(), TRFS_OK); }
  u32 FatKey(u32 k) const { return m.vol->fat1_sector + k * kBlkSectors; }
  // I/O blocks the device wrote, in order (each a 4096-byte write of 8 sectors).
  std::vector<u32> Written(size_t from = 0) const {
    std::vector<u32> out;
    const auto &w = m.dev->writes();
    for (size_t k = from; k < w.size(); k++) out.push_back(static_cast<u32>(w[k].sector / 8));
    return out;
  }
};

std::vector<u32> BlockRun(u32 key) {
  std::vector<u32> v;
  for (u32 k = 0; k < kBlkSectors; k++) v.push_back(key + k);
  return v;
}

TEST(SUITE(Cache), FreshCacheFillsBlocksInOrderThenEvictsTheLeastRecentlyUsed) {
  CacheFixture f;
  auto &fc = f.m.vol->fat_cache;
  EXPECT_EQ(fat_blk_sectors, kBlkSectors);
  EXPECT_EQ(fat_blk_shift, 3u);
  for (u32 k = 0; k < FAT_CACHE_BLKS; k++) {
    u8 *p = fat_cache_get_blk(&f.m.sb, f.FatKey(k) + 1);
    EXPECT_EQ(p, fc.blk[k].data + 4096) << "miss " << k << " takes block " << k;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fc.blk[k].data) % 32, 0u);
    fat_cache_release_blk(&f.m.sb, f.FatKey(k));
  }
  // Block 0 (the first key) is now least recently used; touching it makes block 1 the victim.
  fat_cache_release_blk(&f.m.sb, f.FatKey(0) + 7);  // no reference left: nothing happens
  EXPECT_EQ(fat_cache_get_blk(&f.m.sb, f.FatKey(0)), fc.blk[0].data);
  fat_cache_release_blk(&f.m.sb, f.FatKey(0));
  EXPECT_EQ(fat_cache_get_blk(&f.m.sb, f.FatKey(40)), fc.blk[1].data);
  EXPECT_EQ(fat_cache_find_blk(&f.m.sb, f.FatKey(1)), nullptr) << "evicted";
  EXPECT_EQ(fat_cache_find_blk(&f.m.sb, f.FatKey(40)), &fc.blk[1]);
  // A referenced block is never the victim: block 2 is held, so block 3 goes.
  fat_cache_get_blk(&f.m.sb, f.FatKey(2));
  EXPECT_EQ(fat_cache_get_blk(&f.m.sb, f.FatKey(41)), fc.blk[3].data);
  EXPECT_EQ(fc.blk[2].ref, 1u);
  fat_cache_release_blk(&f.m.sb, f.FatKey(2));
  fat_cache_release_blk(&f.m.sb, f.FatKey(41));
  fat_cache_release_blk(&f.m.sb, f.FatKey(40));
  EXPECT_TRUE(f.Written().empty()) << "clean blocks are never written";

  // The directory cache is the same with 16 blocks.
  auto &dc = f.m.vol->dir_cache;
  for (u32 k = 0; k <= DIR_CACHE_BLKS; k++) {
    u8 *p = dir_cache_get_blk(&f.m.sb, f.m.vol->data_sector + k * kBlkSectors);
    EXPECT_EQ(p, dc.blk[k % DIR_CACHE_BLKS].data) << "miss " << k;
    dir_cache_release_blk(&f.m.sb, f.m.vol->data_sector + k * kBlkSectors);
  }
}

TEST(SUITE(Cache), SectorsOfOneBlockShareItsBufferAndCountReferences) {
  CacheFixture f;
  const u32 key = f.FatKey(1);
  ASSERT_EQ(key % kBlkSectors, 0u) << "the first FAT begins a 32 KiB block";
  u8 *a = fat_cache_get_blk(&f.m.sb, key + 5);
  u8 *b = fat_cache_get_blk(&f.m.sb, key + 2);
  cache_blk *blk = fat_cache_find_blk(&f.m.sb, key);
  ASSERT_NE(blk, nullptr);
  EXPECT_EQ(a, blk->data + 5 * 4096);
  EXPECT_EQ(b, blk->data + 2 * 4096);
  EXPECT_EQ(blk->ref, 2u);
  EXPECT_EQ(fat_cache_release_blk(&f.m.sb, key + 7), blk) << "any sector of the block";
  fat_cache_mark_dirty_and_release_blk(&f.m.sb, key);
  EXPECT_EQ(blk->ref, 0u);
  EXPECT_EQ(blk->dirty, 1);
  EXPECT_EQ(f.m.vol->fat_cache.dirty, 1);
  EXPECT_EQ(fat_cache_release_blk(&f.m.sb, f.FatKey(9)), nullptr) << "not cached";
  // With 4096-byte blocks sector 13 lies 5 blocks into the block with key 8.
  u8 *p = dir_cache_get_blk(&f.m.sb, 13);
  EXPECT_EQ(p, dir_cache_find_blk(&f.m.sb, 8)->data + 5 * 4096);
  dir_cache_release_blk(&f.m.sb, 13);
}

TEST(SUITE(Cache), DirtyVictimIsWrittenAndFlushedBeforeTheNewBlockIsRead) {
  CacheFixture f;
  u8 *p = fat_cache_get_blk(&f.m.sb, f.FatKey(0));
  le32_store(p + 4 * 10, 0x00345678);
  fat_cache_mark_dirty_and_release_blk(&f.m.sb, f.FatKey(0));
  for (u32 k = 1; k < FAT_CACHE_BLKS; k++) {
    fat_cache_get_blk(&f.m.sb, f.FatKey(k));
    fat_cache_release_blk(&f.m.sb, f.FatKey(k));
  }
  // The new block cannot be read: the write-back must already be on the card.
  f.m.dev->fail_reads(u64{f.FatKey(50)} * 8, 8);
  fat_cache_get_blk(&f.m.sb, f.FatKey(50));
  fat_cache_release_blk(&f.m.sb, f.FatKey(50));
  EXPECT_EQ(f.Written(), BlockRun(f.FatKey(0)));
  EXPECT_EQ(f.m.vol->vol_error, 1) << "the failed read latches the volume";
  f.m.dev->cut_now();
  f.m.dev->power_on();
  Mounted again(*f.m.dev);
  ASSERT_EQ(again.MountToGeometry(), TRFS_OK);
  EXPECT_EQ(fat_read(&again.sb, 10), 0x00345678u);
}

// The device writes marked buffers in its own order when asked to write them out (as the
// kernel's buffer cache does), so only the set written and the phases of fs_sync show.
TEST(SUITE(Cache), SyncWritesEveryDirtyBlockOnceDirectoryBeforeFat) {
  CacheFixture f;
  for (u32 k : {3u, 1u, 7u}) {
    fat_cache_get_blk(&f.m.sb, f.FatKey(k));
    fat_cache_mark_dirty_and_release_blk(&f.m.sb, f.FatKey(k));
  }
  fat_cache_get_blk(&f.m.sb, f.FatKey(5));  // clean and held
  EXPECT_EQ(fat_cache_sync(&f.m.sb), TRFS_OK);
  std::vector<u32> want;
  for (u32 k : {1u, 3u, 7u}) {
    auto run = BlockRun(f.FatKey(k));
    want.insert(want.end(), run.begin(), run.end());
  }
  std::vector<u32> got = f.Written();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(f.m.vol->fat_cache.dirty, 0);
  EXPECT_EQ(fat_cache_find_blk(&f.m.sb, f.FatKey(5))->ref, 1u) << "references survive a sync";
  EXPECT_NE(fat_cache_find_blk(&f.m.sb, f.FatKey(7)), nullptr) << "blocks stay valid";
  fat_cache_release_blk(&f.m.sb, f.FatKey(5));
  // fs_sync: the directory cache first, then the FAT cache, then the device.
  const size_t before = f.m.dev->writes().size();
  fat_cache_get_blk(&f.m.sb, f.FatKey(2));
  fat_cache_mark_dirty_and_release_blk(&f.m.sb, f.FatKey(2));
  const u32 dir_key = f.m.vol->data_sector;
  dir_cache_get_blk(&f.m.sb, dir_key);
  dir_cache_mark_dirty_and_release_blk(&f.m.sb, dir_key);
  const u64 flushes = f.m.dev->flushes();
  EXPECT_EQ(fs_sync(&f.m.sb), TRFS_OK);
  EXPECT_EQ(f.m.dev->flushes(), flushes + 1) << "the device's write cache, once, at the end";
  EXPECT_EQ(f.m.dev->writes().back().epoch, flushes) << "every block written before it";
  want = BlockRun(dir_key);
  auto run = BlockRun(f.FatKey(2));
  want.insert(want.end(), run.begin(), run.end());
  EXPECT_EQ(f.Written(before), want);
}

// Two moves of the LRU list at once (a caller outside the core mutex) can leave a node pushed
// in again without being taken out: the list then runs in a cycle that misses its head. A walk
// over it stops after as many nodes as the cache has blocks and latches the volume; the sync
// in forward order, the search for a victim backwards (every block held, so no victim ends it).
TEST(SUITE(Cache), AWalkOverABrokenLruListLatchesTheVolumeInsteadOfRunningForEver) {
  struct Case {
    const char *name;
    bool all_held;
    void (*brk)(list_node *head);
    int (*walk)(super_block *sb, u32 fresh_key);
    const char *message;
  };
  const Case cases[] = {
      {"sync", false, [](list_node *head) { push_to_mru(head->prev, head); },
       [](super_block *sb, u32) { return dir_cache_sync(sb); }, "cache_sync : LRU list broken"},
      {"victim", true, [](list_node *head) { push_to_lru(head->next, head); },
       [](super_block *sb, u32 key) -> int {
         return dir_cache_get_blk(sb, key) == vol_of(sb)->sect_buf_area ? TRFS_E_IO : TRFS_OK;
       },
       "cache_get_blk : LRU list broken"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CacheFixture f;
    const u32 base = f.m.vol->data_sector;
    for (u32 k = 0; k < DIR_CACHE_BLKS; k++) {
      dir_cache_get_blk(&f.m.sb, base + k * kBlkSectors);
      if (!c.all_held) dir_cache_mark_dirty_and_release_blk(&f.m.sb, base + k * kBlkSectors);
    }
    c.brk(&f.m.vol->dir_cache.lru_head);
    kstub_printk_capture_begin();
    EXPECT_EQ(c.walk(&f.m.sb, base + DIR_CACHE_BLKS * kBlkSectors), TRFS_E_IO);
    const std::string console = kstub_printk_capture_end();
    EXPECT_EQ(f.m.vol->vol_error, 1);
    EXPECT_NE(console.find(c.message), std::string::npos) << console;
  }
}

TEST(SUITE(Cache), InvalidateDropsDirtyDataAndReadsTheCardAgain) {
  CacheFixture f;
  u8 *p = fat_cache_get_blk(&f.m.sb, f.FatKey(0));
  const u32 old = le32_load(p + 8);
  le32_store(p + 8, 0xDEADBEEF);
  fat_cache_mark_dirty_and_release_blk(&f.m.sb, f.FatKey(0));
  fat_cache_invalidate_all_blks(&f.m.sb);
  EXPECT_EQ(f.m.vol->fat_cache.dirty, 0);
  EXPECT_EQ(fat_cache_find_blk(&f.m.sb, f.FatKey(0)), nullptr);
  EXPECT_EQ(fat_read(&f.m.sb, 2), old);
  EXPECT_EQ(fat_cache_sync(&f.m.sb), TRFS_OK);
  EXPECT_TRUE(f.Written().empty());
}

// --- power loss -----------------------------------------------------------------------------

// What the sweep compares: the FAT entries of a few clusters and some root entries.
struct Snapshot {
  std::vector<u32> fat;
  std::vector<std::string> entries;
  bool operator==(const Snapshot &) const = default;
};

constexpr u32 kFirstClu = 100, kLastClu = 199;
constexpr u32 kEntries = 8;

Snapshot Take(kstub::CrashBlockDevice &dev) {
  Mounted m(dev);
  Snapshot s;
  EXPECT_EQ(m.MountToGeometry(), TRFS_OK);
  for (u32 c = kFirstClu; c <= kLastClu; c++) s.fat.push_back(fat_read(&m.sb, c));
  for (u32 i = 0; i < kEntries; i++) {
    u32 block;
    const trfs_dentry *e = dir_get_entry(&m.sb, FIRST_CLUSTER, i, &block);
    s.entries.emplace_back(reinterpret_cast<const char *>(e), DENTRY_SIZE);
    dir_cache_release_blk(&m.sb, block);
  }
  return s;
}

void AddEntry(Mounted &m, u32 index, const char *name83, u32 clu) {
  trfs_tm tm = {44, 5, 23, 2, 21, 49, 0};
  u32 block;
  trfs_dentry *e = dir_get_entry(&m.sb, FIRST_CLUSTER, index, &block);
  if (e == nullptr) {
    EXPECT_EQ(m.vol->vol_error, 1) << "only a latched volume refuses an entry";
    return;
  }
  dentry_init(e, ENTRY_FILE, &tm, clu, 0, reinterpret_cast<const u8 *>(name83), 0);
  dir_cache_mark_dirty_and_release_blk(&m.sb, block);
}

// Three batches of changes; the first two end with a sync, the third is dropped by an
// unmount without sync. Returns the number of device writes after each sync.
std::vector<u64> Phases(kstub::CrashBlockDevice &dev, bool *latched) {
  Mounted m(dev);
  std::vector<u64> marks;
  if (m.MountToGeometry() != TRFS_OK) {
    *latched = true;  // power already lost
    return marks;
  }
  seg_desc seg{};
  seg.first_clu = kFirstClu;
  seg.last_clu = kLastClu;
  seg.num_clus = kLastClu - kFirstClu + 1;
  (void)fat_chain_alloc(&m.sb, &seg, 190, 20, FAT_EOC);  // wraps into 100..109
  AddEntry(m, 1, "FIRST   MP4", 190);
  AddEntry(m, 2, "SECOND  MP4", 0);
  (void)fs_sync(&m.sb);
  marks.push_back(dev.writes().size());
  (void)fat_chain_free(&m.sb, &seg, 195, 10);
  (void)fat_write(&m.sb, 194, FAT_EOC);
  (void)fat_chain_alloc(&m.sb, &seg, 150, 5, FAT_EOC);
  AddEntry(m, 2, "SECOND  MP4", 150);
  AddEntry(m, 3, "THIRD   MP4", 0);
  (void)fs_sync(&m.sb);
  marks.push_back(dev.writes().size());
  (void)fat_chain_alloc(&m.sb, &seg, 160, 3, FAT_EOC);
  AddEntry(m, 4, "LOST    MP4", 160);
  fat_cache_invalidate_all_blks(&m.sb);
  dir_cache_invalidate_all_blks(&m.sb);
  *latched = m.vol->vol_error != 0;
  return marks;
}

void SweepCuts(const std::string &base, kstub::CrashBlockDevice::Cut settings) {
  std::vector<Snapshot> states;
  std::vector<u64> marks;
  {
    kstub::CrashBlockDevice dev(base);
    states.push_back(Take(dev));
  }
  {
    // The synced states, each taken on a copy that stops after its sync.
    bool latched;
    kstub::CrashBlockDevice dev(base);
    marks = Phases(dev, &latched);
    ASSERT_FALSE(latched);
    for (u64 mark : marks) {
      kstub::CrashBlockDevice copy(base);
      copy.arm_cut({.after_write = mark});
      Phases(copy, &latched);
      copy.power_on();
      states.push_back(Take(copy));
    }
  }
  ASSERT_EQ(states.size(), 3u);
  ASSERT_NE(states[1], states[0]);
  ASSERT_NE(states[2], states[1]);
  bool latched = false;
  const u64 total = kstub::run_powerloss_linear(
      base, [&](kstub::CrashBlockDevice &dev) { Phases(dev, &latched); },
      [&](kstub::CrashBlockDevice &dev, u64 n) {
        SCOPED_TRACE("cut after write " + std::to_string(n));
        // A cut at a sync's last write comes before its device flush: the sync counts as
        // done there only when unflushed writes all reach the card.
        auto done_at = [&](u64 mark) { return n > mark || (n == mark && !settings.subset_seed); };
        const u32 synced = done_at(marks[0]) + done_at(marks[1]);
        const Snapshot got = Take(dev);
        const Snapshot &done = states[synced];
        const Snapshot &next = states[std::min(synced + 1, 2u)];
        // Every entry holds what the last completed sync left, or what the sync under way
        // was writing; nothing never synced reaches the card.
        for (size_t k = 0; k < got.fat.size(); k++)
          EXPECT_TRUE(got.fat[k] == done.fat[k] || got.fat[k] == next.fat[k])
              << "cluster " << kFirstClu + k << " = " << got.fat[k];
        for (size_t k = 0; k < got.entries.size(); k++)
          EXPECT_TRUE(got.entries[k] == done.entries[k] || got.entries[k] == next.entries[k])
              << "entry " << k;
        if (synced == 2) {
          EXPECT_EQ(got, states[2]);
        }
        EXPECT_TRUE(latched) << "every cut, the last one during the device flush, latches";
      },
      settings);
  EXPECT_EQ(total, marks[1]) << "the dropped batch writes nothing";
}

// A clean cut, a torn last write and unflushed writes kept by chance.
TEST(SUITE(Cache), PowerCutKeepsWhatWasSynced) {
  Card card("");
  for (const auto &settings : PowerLossModes()) {
    SCOPED_TRACE(ModeName(settings));
    SweepCuts(card.path, settings);
  }
}

}  // namespace
}  // namespace TRFS_NS
