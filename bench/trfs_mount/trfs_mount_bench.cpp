// The allocation bitmap's build, the mount's one pass over the FAT, on sparse v2 volumes of 32
// and 256 GiB whose FAT is full: the time and the bytes the core reads to build it, in process,
// next to one plain sequential read of the same FAT region in the same run. Only that step is
// timed, not the mount: the mount's own goal (the whole mount through the FUSE host, from the
// start of card_mount to its exit) is judged by bench/trfs_fuse/trfs_fuse_bench.py --only mount.
// Goal: the bitmap build takes at most 1.0 x that read, cold and warm.
// On the device the FAT comes from the card at mount, so the target is judged cold: before each
// timed cold run (build or read) the image's pages are dropped from the page cache, and the
// folder must therefore lie on a disk-backed file system (not tmpfs). The warm rows, read from
// the page cache, show the processor's share (the thread's processor time, so that a busy
// machine's other work weighs on neither side); beside them the same read with every entry
// tested for free. Both warm sides find the FAT's pages in the same state (read twice before)
// and take turns at going first, as do the cold ones. Each figure is the median of its runs
// (this machine's disk and processor drift from run to run).
// A build that copies the FAT out of the page cache and tests it does the warm read's work and
// more, so the warm rows also show, for scale, the same read with every entry tested one by
// one (read+test) and the way round the copy: the FAT's pages mapped, every entry tested,
// mapping and unmapping included (mapped).
// From the checkout, on the Release build
// (cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel):
//   build-rel/bench/trfs_mount/trfs_mount_bench [folder on disk, default /tmp]
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstring>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_report.h"
#include "trfs_bench.h"

namespace {

using namespace trfs_v2;
using namespace trfs_bench;

std::map<std::string, std::string> build_card(const std::string &path, u32 gib) {
  return trfs_bench::build_card(TRFS_IMAGE_TOOL, "--variant 2 --out " + path + " --card-mib " + std::to_string(gib * 1024));
}

// Every FAT entry from cluster 2 on taken (each cluster its own one-cluster chain).
bool fill_fat(const std::string &path, u64 fat_sector, u32 num_clusters) {
  const int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  std::vector<u8> buf(1 << 20);
  for (size_t k = 0; k < buf.size(); k += 4) le32_store(&buf[k], FAT_EOC);
  const u64 start = fat_sector * 512 + 8, bytes = u64{num_clusters} * 4 - 8;
  for (u64 done = 0; done < bytes;) {
    const size_t n = static_cast<size_t>(std::min<u64>(buf.size(), bytes - done));
    if (pwrite(fd, buf.data(), n, static_cast<off_t>(start + done)) != static_cast<ssize_t>(n)) return false;
    done += n;
  }
  fsync(fd);
  return close(fd) == 0;
}

// Writes back and drops the image's pages from the page cache, then answers how many pages of
// [first, first + bytes) are still resident (0 when the drop worked).
u64 drop_cached(const std::string &path, u64 first, u64 bytes) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return ~u64{0};
  fsync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  const u64 page = static_cast<u64>(sysconf(_SC_PAGESIZE));
  const u64 start = first / page * page, len = first + bytes - start;
  u64 resident = ~u64{0};
  void *map = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
  if (map != MAP_FAILED) {
    std::vector<unsigned char> in_core((len + page - 1) / page);
    if (mincore(map, len, in_core.data()) == 0) {
      resident = 0;
      for (unsigned char c : in_core) resident += c & 1;
    }
    munmap(map, len);
  }
  close(fd);
  return resident;
}

// Wall time, or the thread's processor time (its own and the kernel's work for it): the warm
// runs do no I/O, so the processor time leaves out what other processes of a busy machine
// take from either side.
struct Stopwatch {
  bool cpu;
  Clock::time_point wall = Clock::now();
  double cpu0 = cpu ? thread_cpu() : 0;
  static double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  double seconds() const { return cpu ? thread_cpu() - cpu0 : seconds_since(wall); }
};

struct Read {
  double seconds = 0;
  u64 bytes = 0;
};

// One pass over the region in reads of `chunk` bytes.
Read plain_read(const std::string &path, u64 first, u64 bytes, size_t chunk, bool cpu) {
  Read r;
  const int fd = open(path.c_str(), O_RDONLY);
  std::vector<u8> buf(chunk);
  u64 done = 0;
  const Stopwatch t0{cpu};
  while (done < bytes) {
    const ssize_t n = pread(fd, buf.data(), std::min<u64>(buf.size(), bytes - done), static_cast<off_t>(first + done));
    if (n <= 0) break;
    done += static_cast<u64>(n);
  }
  r.seconds = t0.seconds();
  r.bytes = done;
  close(fd);
  return r;
}

// A mount finds the FAT in memory, not in the processor's caches: both measurements start
// after walking a buffer larger than those caches.
// Results stored here keep the compiler from dropping the walks and tests that make them.
volatile u64 evict_sum = 0;
volatile u32 test_sum = 0;

void evict_cpu_caches() {
  static std::vector<u64> junk(size_t{256} << 17);  // 256 MiB
  u64 sum = 0;
  for (size_t k = 0; k < junk.size(); k += 8) sum += ++junk[k];
  evict_sum = sum;
}

// The least any build that copies the FAT out of the page cache can take: the same read, each
// scan buffer's entries then tested for free ones (a bound, not a target).
double read_and_test(const std::string &path, u64 first, u64 bytes) {
  const int fd = open(path.c_str(), O_RDONLY);
  std::vector<u8> buf(TRFS_FAT_SCAN_BYTES);
  u32 any_free = 0;
  const Stopwatch t0{true};
  for (u64 done = 0; done < bytes;) {
    const ssize_t n = pread(fd, buf.data(), std::min<u64>(buf.size(), bytes - done), static_cast<off_t>(first + done));
    if (n <= 0) break;
    for (ssize_t k = 0; k + 4 <= n; k += 4) {
      u32 v;
      std::memcpy(&v, &buf[static_cast<size_t>(k)], 4);
      any_free |= -static_cast<u32>(v == 0);
    }
    done += static_cast<u64>(n);
  }
  const double s = t0.seconds();
  close(fd);
  test_sum = any_free;
  return s;
}

// The zero-copy way: the region's page-cache pages mapped (populated at once, as a scan of
// every page would fault them all in), every entry tested, then unmapped.
double mapped_and_test(const std::string &path, u64 first, u64 bytes) {
  const int fd = open(path.c_str(), O_RDONLY);
  const u64 page = static_cast<u64>(sysconf(_SC_PAGESIZE));
  const u64 start = first / page * page, len = first + bytes - start;
  u32 any_free = 0;
  const Stopwatch t0{true};
  void *map = mmap(nullptr, len, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, static_cast<off_t>(start));
  if (map == MAP_FAILED) {
    close(fd);
    return -1;
  }
  const u8 *p = static_cast<const u8 *>(map) + (first - start);
  for (u64 k = 0; k + 4 <= bytes; k += 4) {
    u32 v;
    std::memcpy(&v, p + k, 4);
    any_free |= -static_cast<u32>(v == 0);
  }
  munmap(map, len);
  const double s = t0.seconds();
  close(fd);
  test_sum = any_free;
  return s;
}

struct Build {
  double seconds = 0;
  u64 bytes = 0;       // read from the card by the build
  u64 fat_bytes = 0;   // the first FAT's region
  u64 resident = 0;    // FAT pages still in the page cache after the cold drop
  bool ok = false;
};

// One mount of the card on a fresh block device (nothing cached) up to the bitmap build; when
// cold, the image leaves the page cache just before the build.
Build mount_and_build(const std::string &path, bool cold, u64 fat_first) {
  Build b;
  CountingFile store(path);
  block_device *bdev = kstub_bdev_open(&store);
  super_block sb;
  sb.s_bdev = bdev;
  auto vol = std::make_unique<trfs2_volume>();
  sb.s_fs_info = vol.get();
  sb_set_blocksize(&sb, 512);
  int slot = -1, capa = 0;
  if (trfs2_mount_1_vol(&sb, &slot) == TRFS_OK) {
    sb_set_blocksize(&sb, 4096);
    if (mount_2_geometry(&sb, &capa) == TRFS_OK && mount_2_caches(&sb) == TRFS_OK) {
      // The bitmap is the mount's one pass over the FAT; its segments are not there to count.
      b.fat_bytes = u64{vol->fat_sectors} << SECTOR_BITS;
      if (cold) b.resident = drop_cached(path, fat_first, b.fat_bytes);
      const u64 before = store.bytes_read;
      evict_cpu_caches();
      const Stopwatch t0{!cold};
      u32 free = 0;
      b.ok = fat_count_free_clus(&sb, &free) == TRFS_OK;
      b.seconds = t0.seconds();
      b.bytes = store.bytes_read - before;
      alloc_bitmap_free(&sb);
    }
    bd_close(&sb);
  }
  kstub_bdev_close(bdev);
  return b;
}

// Every cold run's drop must have emptied the FAT's pages, or its figure is not cold.
struct Side {
  Build build;
  Read read;
  bool dropped = true;
};

void print_row(u32 gib, const char *cache, const Side &side, double floor, double mapped) {
  const double ratio = side.build.seconds / side.read.seconds;
  const char *verdict = !side.dropped ? "cache kept" : ratio <= 1.0 ? "met" : "NOT met";
  std::printf("%4u GiB %-5s %8.1f %9.4f %9.4f %11llu %11llu %6.2f  %-13s", gib, cache,
              static_cast<double>(side.build.fat_bytes) / (1 << 20), side.build.seconds, side.read.seconds,
              static_cast<unsigned long long>(side.build.bytes), static_cast<unsigned long long>(side.read.bytes),
              ratio, verdict);
  if (floor >= 0) std::printf(" %11.4f %9.4f", floor, mapped);
  std::printf("\n");
}

// The run whose seconds are the median of the runs.
template <class T>
T median_of(std::vector<T> runs) {
  std::sort(runs.begin(), runs.end(), [](const T &a, const T &b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  constexpr int kRuns = 9;
  constexpr size_t kLargeRead = size_t{1} << 20;  // the cold plain read's transfer size
  struct statfs fs {};
  if (statfs(folder.c_str(), &fs) != 0 || fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC) {
    std::fprintf(stderr, "%s: not a disk-backed folder; give one on the command line\n", folder.c_str());
    return 2;
  }
  if (kstub_module_load("trfs2_core") != 0) return 1;
  std::printf("The allocation bitmap's build alone (not the whole mount: trfs_fuse_bench.py --only mount\n"
              "times that). Images in %s (file system magic 0x%llx). Medians of %d runs each. Every build mounts\n"
              "anew on an empty buffer cache; the processor's caches are emptied before each\n"
              "measurement. Cold: the image's pages are dropped from the page cache (fsync, then\n"
              "POSIX_FADV_DONTNEED) just before the timed build or read; the plain read uses %zu KiB\n"
              "reads; build and read take turns at going first. Warm: both read from the page cache,\n"
              "timed in thread processor time, taking turns at going first, beside the same read with\n"
              "every entry tested (read+test) and the FAT mapped and every entry tested (mapped).\n",
              folder.c_str(), static_cast<unsigned long long>(fs.f_type), kRuns, kLargeRead >> 10);
  std::printf("Load at the start: %s\n", bench_report::loadavg().c_str());
  std::printf("%-8s %-5s %8s %9s %9s %11s %11s %6s  %-13s %11s %9s\n", "card", "cache", "FAT MiB", "bitmap s",
              "read s", "bitmap B", "read B", "ratio", "goal <= 1.0", "read+test s", "mapped s");
  bool all_met = true;
  for (u32 gib : {32u, 256u}) {
    const std::string path = folder + "/trfs_mount_bench_" + std::to_string(gib) + ".img";
    auto geo = build_card(path, gib);
    if (geo.empty()) return 1;
    const u32 clusters = static_cast<u32>(std::stoul(geo["num_clusters"]));
    const u64 fat1 = std::stoull(geo["fat1"]);
    const u64 fat_bytes = std::stoull(geo["fat_sectors"]) * 512;  // the first FAT's region
    if (!fill_fat(path, fat1, clusters)) return 1;
    Side cold, warm;
    std::vector<Build> cold_builds, warm_builds;
    std::vector<Read> cold_reads, warm_reads, floors, maps;
    for (int run = 0; run < kRuns; run++) {
      Build cb;
      for (int turn = 0; turn < 2; turn++) {
        if ((turn == 0) == (run % 2 == 0)) {
          cb = mount_and_build(path, true, fat1 * 512);
          if (!cb.ok) return 1;
          cold.dropped = cold.dropped && cb.resident == 0;
          cold_builds.push_back(cb);
        } else {
          cold.dropped = cold.dropped && drop_cached(path, fat1 * 512, fat_bytes) == 0;
          evict_cpu_caches();
          cold_reads.push_back(plain_read(path, fat1 * 512, fat_bytes, kLargeRead, false));
        }
      }
      // The cold runs have left the FAT in the page cache: the warm runs find it there. The
      // page cache promotes a page at its second use, so one more pass first, and the two
      // take turns at going first: neither pays the other's promotions.
      (void)plain_read(path, fat1 * 512, fat_bytes, kLargeRead, false);
      Build wb;
      for (int turn = 0; turn < 2; turn++) {
        if ((turn == 0) == (run % 2 == 0)) {
          wb = mount_and_build(path, false, fat1 * 512);
          if (!wb.ok) return 1;
          warm_builds.push_back(wb);
        } else {
          evict_cpu_caches();
          warm_reads.push_back(plain_read(path, fat1 * 512, fat_bytes, TRFS_FAT_SCAN_BYTES, true));
        }
      }
      evict_cpu_caches();
      floors.push_back(Read{read_and_test(path, fat1 * 512, fat_bytes), 0});
      evict_cpu_caches();
      maps.push_back(Read{mapped_and_test(path, fat1 * 512, fat_bytes), 0});
    }
    cold.build = median_of(cold_builds);
    cold.read = median_of(cold_reads);
    warm.build = median_of(warm_builds);
    warm.read = median_of(warm_reads);
    for (const Side *side : {&cold, &warm})
      all_met = all_met && side->dropped && side->build.seconds / side->read.seconds <= 1.0;
    print_row(gib, "cold", cold, -1, -1);
    print_row(gib, "warm", warm, median_of(floors).seconds, median_of(maps).seconds);
    unlink(path.c_str());
  }
  kstub_module_unload("trfs2_core");
  std::printf("Goal: bitmap build <= 1.0 x the FAT read, cold and warm: %s. Load at the end: %s\n",
              all_met ? "met" : "not met", bench_report::loadavg().c_str());
  return 0;
}
