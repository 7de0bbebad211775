// The stand-in must behave like the kernel where the core relies on it: buffer heads that
// reach the device only when written out, block-size switches, killable mutexes, the clock
// with its time zone, and module loading that refuses duplicate exports.
#define KBUILD_MODNAME "kstub_fake_a"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif

#include "crash_bd.h"
#include "kstub/buffer_head.h"
#include "kstub/fs.h"
#include "kstub/module.h"
#include "kstub/mutex.h"
#include "kstub/printk.h"
#include "kstub/sched.h"
#include "kstub/slab.h"
#include "kstub/time.h"

namespace {

using kstub::CrashBlockDevice;

struct Volume {
  CrashBlockDevice card{1 << 20};
  block_device *bdev = kstub_bdev_open(&card);
  super_block sb;
  Volume() {
    sb.s_bdev = bdev;
    EXPECT_EQ(sb_set_blocksize(&sb, 512), 512);
  }
  ~Volume() { EXPECT_EQ(kstub_bdev_close(bdev), 0) << "buffer references leaked"; }
};

TEST(KstubBuffers, DirtyBuffersReachTheDeviceOnlyWhenWrittenOut) {
  Volume v;
  buffer_head *bh = sb_getblk(&v.sb, 3);
  ASSERT_NE(bh, nullptr);
  EXPECT_FALSE(buffer_uptodate(bh));
  std::memset(bh->b_data, 0x5A, 512);
  set_buffer_uptodate(bh);
  mark_buffer_dirty(bh);
  EXPECT_TRUE(v.card.writes().empty());
  EXPECT_EQ(sync_dirty_buffer(bh), 0);
  brelse(bh);
  ASSERT_EQ(v.card.writes().size(), 1u);
  EXPECT_EQ(v.card.writes()[0].sector, 3u);

  // sync_blockdev writes the rest; the device cache is emptied only by an explicit flush.
  bh = sb_bread(&v.sb, 4);
  bh->b_data[0] = 1;
  mark_buffer_dirty(bh);
  brelse(bh);
  EXPECT_EQ(sync_blockdev(v.bdev), 0);
  EXPECT_EQ(v.card.writes().size(), 2u);
  EXPECT_EQ(v.card.flushes(), 0u);
  EXPECT_EQ(blkdev_issue_flush(v.bdev, GFP_KERNEL, nullptr), 0);
  EXPECT_EQ(v.card.flushes(), 1u);
}

TEST(KstubBuffers, BlockSizeSwitchKeepsDataAndRefusesWhileReferenced) {
  Volume v;
  buffer_head *bh = sb_bread(&v.sb, 9);  // second 512-byte sector of 4096-byte block 1
  ASSERT_NE(bh, nullptr);
  std::memcpy(bh->b_data, "tail", 4);
  mark_buffer_dirty(bh);
  EXPECT_EQ(sb_set_blocksize(&v.sb, 4096), 0) << "a referenced buffer must block the switch";
  brelse(bh);
  ASSERT_EQ(sb_set_blocksize(&v.sb, 4096), 4096);
  EXPECT_EQ(v.sb.s_blocksize_bits, 12);
  bh = sb_bread(&v.sb, 1);
  ASSERT_NE(bh, nullptr);
  EXPECT_EQ(std::memcmp(bh->b_data + 512, "tail", 4), 0);
  brelse(bh);
  EXPECT_EQ(sb_set_blocksize(&v.sb, 1000), 0);
  EXPECT_EQ(sb_set_blocksize(&v.sb, 8192), 0);
}

// Kept buffers (always without AddressSanitizer; under it while a fuzz target asks) serve
// the next device's blocks, and their bytes are poisoned while they wait.
TEST(KstubBuffers, KeptBuffersArePoisonedWhileTheyWait) {
  kstub_keep_buffers(true);
  char *data = nullptr;
  {
    Volume v;
    buffer_head *bh = sb_bread(&v.sb, 5);
    ASSERT_NE(bh, nullptr);
    data = bh->b_data;
    brelse(bh);
  }
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  EXPECT_TRUE(__asan_address_is_poisoned(data + 100)) << "a use after release must still be caught";
#endif
#endif
  {
    Volume v;
    std::vector<char> pattern(512, 0x3C);
    ASSERT_EQ(v.card.write(7, pattern.data(), 1), 0);
    buffer_head *bh = sb_bread(&v.sb, 7);
    ASSERT_NE(bh, nullptr);
    EXPECT_EQ(bh->b_data, data) << "the waiting buffer serves the next block";
    EXPECT_EQ(std::memcmp(bh->b_data, pattern.data(), 512), 0);
    brelse(bh);
  }
  kstub_keep_buffers(false);
}

TEST(KstubBuffers, ReadFailuresAndBlocksPastTheEnd) {
  Volume v;
  v.card.fail_reads(16, 1);
  EXPECT_EQ(sb_bread(&v.sb, 16), nullptr);
  EXPECT_EQ(sb_bread(&v.sb, 2048), nullptr) << "the device has 2048 sectors";
  buffer_head *bh = sb_bread(&v.sb, 2047);
  EXPECT_NE(bh, nullptr);
  brelse(bh);
  // A cached buffer marked stale is read again from the device.
  v.card.clear_failures();
  bh = sb_bread(&v.sb, 16);
  bh->b_data[0] = 7;  // changed in memory only, never marked dirty
  clear_buffer_uptodate(bh);
  brelse(bh);
  bh = sb_find_get_block(&v.sb, 16);
  ASSERT_NE(bh, nullptr);
  brelse(bh);
  bh = sb_bread(&v.sb, 16);
  EXPECT_EQ(bh->b_data[0], 0);
  brelse(bh);
  EXPECT_EQ(sb_find_get_block(&v.sb, 17), nullptr);
}

// The crash-test card with a count of the read requests that reach it.
class CountingCard final : public kstub::BlockStore {
 public:
  CrashBlockDevice card{1 << 20};
  u32 requests = 0, sectors = 0;
  u64 size_bytes() const override { return card.size_bytes(); }
  int read(u64 sector, void *buf, u32 count) override {
    requests++;
    sectors += count;
    return card.read(sector, buf, count);
  }
  int readv(u64 sector, const struct iovec *iov, int iovcnt) override {
    requests++;
    for (int k = 0; k < iovcnt; k++) sectors += static_cast<u32>(iov[k].iov_len / 512);
    return card.readv(sector, iov, iovcnt);
  }
  int write(u64 sector, const void *buf, u32 count) override { return card.write(sector, buf, count); }
  int flush() override { return card.flush(); }
};

TEST(KstubBuffers, PluggedReadAheadMergesRunsAndStreamingRecyclesBuffers) {
  CountingCard store;
  // Every 4096-byte block starts with its number.
  for (u32 b = 0; b < 256; b++) {
    u8 block[4096] = {};
    std::memcpy(block, &b, 4);
    ASSERT_EQ(store.card.write(u64{b} * 8, block, 8), 0);
  }
  block_device *bdev = kstub_bdev_open(&store);
  super_block sb;
  sb.s_bdev = bdev;
  ASSERT_EQ(sb_set_blocksize(&sb, 4096), 4096);
  const auto number = [](buffer_head *bh) {
    u32 n;
    std::memcpy(&n, bh->b_data, 4);
    return n;
  };

  // Blocks 10..19 with 14 cached already and 12 queued twice: two merged requests around 14.
  brelse(sb_bread(&sb, 14));
  store.requests = store.sectors = 0;
  blk_plug plug;
  blk_start_plug(&plug);
  for (u32 b = 19; b >= 10; b--) sb_breadahead(&sb, b);
  sb_breadahead(&sb, 12);
  EXPECT_EQ(store.requests, 0u) << "nothing is read before the unplug";
  blk_finish_plug(&plug);
  EXPECT_EQ(store.requests, 2u);
  EXPECT_EQ(store.sectors, 9u * 8);
  for (u32 b = 10; b < 20; b++) {
    buffer_head *bh = sb_bread(&sb, b);
    ASSERT_NE(bh, nullptr);
    EXPECT_EQ(number(bh), b);
    brelse(bh);
  }
  EXPECT_EQ(store.requests, 2u) << "the blocks read ahead are cached";

  // A failed merged read leaves its blocks to be read one by one.
  store.card.fail_reads(30 * 8, 8);
  blk_start_plug(&plug);
  for (u32 b = 28; b < 32; b++) sb_breadahead(&sb, b);
  blk_finish_plug(&plug);
  EXPECT_EQ(sb_bread(&sb, 30), nullptr);
  store.card.clear_failures();
  buffer_head *bh = sb_bread(&sb, 29);
  ASSERT_NE(bh, nullptr);
  EXPECT_EQ(number(bh), 29u);
  brelse(bh);

  // A stream of blocks read ahead and used once: the oldest are dropped and read again when
  // asked for; a block used twice, and a dirty one, stay.
  for (u32 b = 32; b < 256; b += 16) {
    blk_start_plug(&plug);
    for (u32 k = 0; k < 16; k++) sb_breadahead(&sb, b + k);
    blk_finish_plug(&plug);
    for (u32 k = 0; k < 16; k++) {
      buffer_head *one = sb_bread(&sb, b + k);
      ASSERT_NE(one, nullptr);
      EXPECT_EQ(number(one), b + k);
      if (b + k == 50) brelse(sb_bread(&sb, 50));
      if (b + k == 40) {
        std::memcpy(one->b_data + 4, "kept", 4);
        mark_buffer_dirty(one);
      }
      brelse(one);
    }
  }
  store.requests = 0;
  brelse(sb_bread(&sb, 50));
  bh = sb_bread(&sb, 40);
  EXPECT_EQ(std::memcmp(bh->b_data + 4, "kept", 4), 0);
  brelse(bh);
  EXPECT_EQ(store.requests, 0u);
  bh = sb_bread(&sb, 33);
  ASSERT_NE(bh, nullptr);
  EXPECT_EQ(number(bh), 33u);
  brelse(bh);
  EXPECT_EQ(store.requests, 1u) << "a block used once long ago is read again";
  EXPECT_EQ(sync_blockdev(bdev), 0);
  u8 block[4096];
  ASSERT_EQ(store.card.read(40 * 8, block, 8), 0);
  EXPECT_EQ(std::memcmp(block + 4, "kept", 4), 0);
  EXPECT_EQ(kstub_bdev_close(bdev), 0);
}

// A pass over many blocks sees what sb_bread would (a dirty cached copy, not the card's),
// reads the rest in one request per run between cached blocks, and leaves the cache alone.
TEST(KstubBuffers, ReadBlocksTakesCachedCopiesAndCachesNothing) {
  CountingCard store;
  for (u32 b = 0; b < 64; b++) {
    u8 block[4096] = {};
    std::memcpy(block, &b, 4);
    ASSERT_EQ(store.card.write(u64{b} * 8, block, 8), 0);
  }
  block_device *bdev = kstub_bdev_open(&store);
  super_block sb;
  sb.s_bdev = bdev;
  ASSERT_EQ(sb_set_blocksize(&sb, 4096), 4096);
  buffer_head *dirty = sb_bread(&sb, 5);
  ASSERT_NE(dirty, nullptr);
  std::memcpy(dirty->b_data + 4, "mine", 4);
  mark_buffer_dirty(dirty);
  brelse(dirty);
  brelse(sb_getblk(&sb, 7));  // cached but never read: its zeros are not the block
  const auto number = [](const u8 *block) {
    u32 n;
    std::memcpy(&n, block, 4);
    return n;
  };

  // Fewer buffers cached than blocks asked for (the cache is walked) and the reverse (each
  // block looked up): the same answer.
  for (u32 count : {8u, 1u}) {
    SCOPED_TRACE(count);
    const u32 first = count == 1 ? 5 : 3;
    std::vector<u8> out(size_t{count} * 4096, 0xEE);
    store.requests = store.sectors = 0;
    ASSERT_EQ(kstub_bdev_read_blocks(bdev, first, 4096, count, out.data()), 0);
    for (u32 k = 0; k < count; k++) EXPECT_EQ(number(&out[size_t{k} * 4096]), first + k);
    EXPECT_EQ(std::memcmp(&out[size_t{5 - first} * 4096 + 4], "mine", 4), 0);
    EXPECT_EQ(store.requests, count == 1 ? 0u : 2u) << "blocks 3-4 and 6-10 in one request each";
    EXPECT_EQ(store.sectors, count == 1 ? 0u : 7u * 8);
  }
  EXPECT_EQ(sb_find_get_block(&sb, 3), nullptr) << "nothing read was cached";
  buffer_head *bh = sb_find_get_block(&sb, 7);
  ASSERT_NE(bh, nullptr);
  EXPECT_FALSE(buffer_uptodate(bh));
  brelse(bh);

  const sector_t last = store.size_bytes() / 4096 - 1;
  std::vector<u8> two(2 * 4096);
  EXPECT_EQ(kstub_bdev_read_blocks(bdev, last, 4096, 1, two.data()), 0);
  EXPECT_EQ(kstub_bdev_read_blocks(bdev, last, 4096, 2, two.data()), -EIO) << "past the device";
  EXPECT_EQ(kstub_bdev_read_blocks(bdev, 0, 512, 1, two.data()), -EIO) << "not the block size in force";
  store.card.fail_reads(20 * 8, 8);
  std::vector<u8> out(4 * 4096);
  EXPECT_EQ(kstub_bdev_read_blocks(bdev, 18, 4096, 4, out.data()), -EIO);
  store.card.clear_failures();
  EXPECT_EQ(sync_blockdev(bdev), 0);
  EXPECT_EQ(kstub_bdev_close(bdev), 0);
}

TEST(KstubBuffers, FailedWriteOutIsReported) {
  Volume v;
  v.card.fail_writes(5, 1);
  buffer_head *bh = sb_getblk(&v.sb, 5);
  set_buffer_uptodate(bh);
  mark_buffer_dirty(bh);
  EXPECT_EQ(sync_dirty_buffer(bh), -EIO);
  EXPECT_TRUE(buffer_write_io_error(bh));
  brelse(bh);
}

TEST(KstubBuffers, ImageFileStore) {
  char path[] = "/tmp/kstub_storeXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 8192 + 100), 0);  // a partial last sector is not part of the device
  close(fd);
  int err = 1;
  auto store = kstub::open_file_store(path, true, &err);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(store->size_bytes(), 8192u);
  block_device *bdev = kstub_bdev_open(store.get());
  EXPECT_EQ(i_size_read(bdev->bd_inode), 8192);
  buffer_head *bh = __bread(bdev, 15, 512);
  ASSERT_NE(bh, nullptr);
  std::memcpy(bh->b_data, "last", 4);
  mark_buffer_dirty(bh);
  EXPECT_EQ(sync_dirty_buffer(bh), 0);
  brelse(bh);
  EXPECT_EQ(__bread(bdev, 16, 512), nullptr);
  EXPECT_EQ(blkdev_issue_flush(bdev, GFP_KERNEL, nullptr), 0);
  EXPECT_EQ(kstub_bdev_close(bdev), 0);
  store.reset();
  char got[4] = {};
  fd = open(path, O_RDONLY);
  EXPECT_EQ(pread(fd, got, 4, 15 * 512), 4);
  close(fd);
  EXPECT_EQ(std::memcmp(got, "last", 4), 0);
  EXPECT_EQ(kstub::open_file_store("/nonexistent/card", false, &err), nullptr);
  EXPECT_EQ(err, -ENOENT);
  unlink(path);
}

TEST(KstubMutex, KillableWaitEndsWithEintrOnAFatalSignal) {
  DEFINE_MUTEX(lock);
  mutex_init(&lock);
  mutex_lock(&lock);
  task_struct *waiter = nullptr;
  std::atomic<int> result{1};
  std::thread t([&] {
    waiter = kstub_current();
    result = mutex_lock_killable(&lock);
  });
  while (waiter == nullptr) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(result, 1) << "the waiter must still sleep";
  kstub_send_fatal_signal(waiter);
  t.join();
  EXPECT_EQ(result, -EINTR);
  EXPECT_TRUE(mutex_is_locked(&lock));
  mutex_unlock(&lock);
  EXPECT_EQ(mutex_lock_killable(&lock), 0);
  EXPECT_EQ(mutex_trylock(&lock), 0);
  mutex_unlock(&lock);
}

// A thread that took a task and ends while the process's statics go (the write-back flusher,
// which lives as long as the process): its task leaves the registry of tasks without touching
// freed memory. The registry is first used in the child after the thread's ending is
// registered to run at exit, so it would be destroyed before the thread ends.
std::atomic<bool> g_task_thread_go{false};
std::thread *g_task_thread = nullptr;

TEST(KstubTasks, ATaskEndingDuringExitLeavesTheRegistrySound) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no task made before the test
  EXPECT_EXIT(
      {
        std::atexit([] {
          g_task_thread_go = true;
          g_task_thread->join();
        });
        std::atomic<bool> ready{false};
        g_task_thread = new std::thread([&ready] {
          (void)kstub_current();
          ready = true;
          while (!g_task_thread_go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style.c_str());
}

TEST(KstubTime, PinnedClockAndCalendar) {
  kstub_set_clock(1716430909);  // 2024-05-23 02:21:49 UTC
  EXPECT_EQ(ktime_get_real_seconds(), 1716430909);
  struct tm tm;
  time64_to_tm(ktime_get_real_seconds(), -60 * 120, &tm);  // two hours west
  EXPECT_EQ(tm.tm_year, 124);
  EXPECT_EQ(tm.tm_mon, 4);
  EXPECT_EQ(tm.tm_mday, 23);
  EXPECT_EQ(tm.tm_hour, 0);
  time64_to_tm(-1, 0, &tm);
  EXPECT_EQ(tm.tm_year, 69);
  EXPECT_EQ(tm.tm_mday, 31);
  EXPECT_EQ(tm.tm_sec, 59);
  time64_to_tm(951782400, 0, &tm);  // 2000-02-29
  EXPECT_EQ(tm.tm_mon, 1);
  EXPECT_EQ(tm.tm_mday, 29);
  kstub_release_clock();
}

int fake_value = 5;
int fake_init_calls = 0;
int fake_init() { return ++fake_init_calls == 1 ? 0 : -ENOMEM; }
module_init(fake_init);
EXPORT_SYMBOL(fake_value);
// A second module that exports the same name, as two builds of one source without distinct
// names would.
kstub::SymbolRegistrar clash("kstub_fake_b", "fake_value", &fake_value);

TEST(KstubModules, LoadUnloadAndDuplicateExports) {
  EXPECT_EQ(kstub_symbol_lookup("fake_value"), nullptr);
  ASSERT_EQ(kstub_module_load("kstub_fake_a"), 0);
  EXPECT_EQ(kstub_symbol_lookup("fake_value"), &fake_value);
  EXPECT_EQ(kstub_module_load("kstub_fake_a"), -EEXIST);
  EXPECT_EQ(kstub_module_load("kstub_fake_b"), -EEXIST) << "duplicate export accepted";
  EXPECT_EQ(kstub_module_unload("kstub_fake_a"), 0);
  EXPECT_EQ(kstub_module_unload("kstub_fake_a"), -ENOENT);
  EXPECT_EQ(kstub_module_load("kstub_fake_b"), 0);
  EXPECT_EQ(kstub_module_load("kstub_fake_a"), -EEXIST);
  EXPECT_EQ(kstub_module_unload("kstub_fake_b"), 0);
  EXPECT_EQ(kstub_module_load("kstub_fake_a"), -ENOMEM) << "init result must be returned";
  EXPECT_EQ(kstub_symbol_lookup("fake_value"), nullptr);
  EXPECT_EQ(kstub_module_load("no_such_module"), -ENOENT);
}

TEST(KstubMisc, PrintkDropsLevelAndAllocationsCanFail) {
  kstub_printk_capture_begin();
  printk(KERN_ERR "x=%d\n", 4);
  EXPECT_EQ(kstub_printk_capture_end(), "x=4\n");
  // Silenced, the console drops its lines; a capture still collects them.
  kstub_printk_silence(true);
  testing::internal::CaptureStdout();
  EXPECT_EQ(printk(KERN_INFO "dropped\n"), 0);
  kstub_printk_capture_begin();
  printk("kept %d\n", 5);
  EXPECT_EQ(kstub_printk_capture_end(), "kept 5\n");
  kstub_printk_silence(false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "kept 5\n");
  kstub_fail_alloc_after(1);
  void *a = kzalloc(16, GFP_KERNEL);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(kmalloc(16, GFP_KERNEL), nullptr);
  kstub_fail_alloc_after(-1);
  kfree(a);
}

// While a sweep keeps large blocks, a freed one serves the next allocation of its size
// (zeroed again for kzalloc), poisoned while it waits; turned off, the waiting ones go.
TEST(KstubMisc, LargeBlocksWaitForReuseWhileKept) {
  constexpr size_t kSize = 256 * 1024;
  kstub_keep_large_blocks(true);
  auto *p = static_cast<u8 *>(vzalloc(kSize));
  ASSERT_NE(p, nullptr);
  std::memset(p, 0x5A, kSize);
  vfree(p);
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  EXPECT_TRUE(__asan_address_is_poisoned(p + kSize / 2)) << "a use after free must still be caught";
#endif
#endif
  auto *q = static_cast<u8 *>(kzalloc(kSize, GFP_KERNEL));
  EXPECT_EQ(q, p);
  EXPECT_EQ(q[0], 0);
  EXPECT_EQ(q[kSize - 1], 0);
  void *small = kmalloc(64, GFP_KERNEL);
  kfree(small);
  kstub_fail_alloc_after(0);
  EXPECT_EQ(kmalloc(kSize, GFP_KERNEL), nullptr) << "the failure switch still decides";
  kstub_fail_alloc_after(-1);
  kfree(q);
  kstub_keep_large_blocks(false);
  void *r = kmalloc(kSize, GFP_KERNEL);
  ASSERT_NE(r, nullptr);
  kfree(r);
}

}  // namespace
