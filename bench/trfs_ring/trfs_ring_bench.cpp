// Loop recording through the core on a sparse 64 GiB v2 card: 10,000 recordings of two
// channels (front and back), each file created, filled (allocate and commit, no data) and
// closed, with the recording rings wrapping. Prints recordings per second and the device
// writes and flushes per recording, split into journal, FAT and directory, next to what the
// steps of one recording need.
// From the checkout, on the Release build
// (cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel):
//   build-rel/bench/trfs_ring/trfs_ring_bench [recordings, default 10000] [folder, default /tmp]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "trfs_bench.h"

namespace {

using namespace trfs_v2;
using namespace trfs_bench;

enum Region { JOURNAL, FAT, DIRECTORY, OTHER, REGIONS };
const char *kRegionName[REGIONS] = {"journal", "FAT", "directory", "other"};

// The card image as a writable block device that counts writes by region, and flushes by the
// regions written since the last flush.
class CountingCard final : public kstub::BlockStore {
 public:
  explicit CountingCard(const std::string &path) : fd_(open(path.c_str(), O_RDWR)) {
    size_ = static_cast<u64>(lseek(fd_, 0, SEEK_END));
  }
  ~CountingCard() override { close(fd_); }
  u64 size_bytes() const override { return size_; }
  int read(u64 sector, void *buf, u32 count) override {
    const ssize_t n = pread(fd_, buf, u64{count} * 512, static_cast<off_t>(sector * 512));
    return n == static_cast<ssize_t>(u64{count} * 512) ? 0 : -5;
  }
  int write(u64 sector, const void *buf, u32 count) override {
    const Region r = region(sector);
    writes[r]++;
    dirty_[r] = true;
    const ssize_t n = pwrite(fd_, buf, u64{count} * 512, static_cast<off_t>(sector * 512));
    return n == static_cast<ssize_t>(u64{count} * 512) ? 0 : -5;
  }
  int flush() override {
    flush_calls++;
    for (int r = 0; r < REGIONS; r++) {
      if (dirty_[r]) flushes[r]++;
      dirty_[r] = false;
    }
    return 0;
  }
  Region region(u64 sector) const {
    if (sector >= journal_first && sector < journal_first + 8) return JOURNAL;
    if (sector >= fat_first && sector < fat_end) return FAT;
    if (sector >= dir_first && sector < dir_end) return DIRECTORY;
    return OTHER;
  }
  u64 journal_first = 0, fat_first = 0, fat_end = 0, dir_first = 0, dir_end = 0;
  u64 writes[REGIONS] = {}, flushes[REGIONS] = {}, flush_calls = 0;

 private:
  int fd_;
  u64 size_ = 0;
  bool dirty_[REGIONS] = {};
};

std::map<std::string, std::string> build_card(const std::string &path) {
  return trfs_bench::build_card(TRFS_IMAGE_TOOL, "--variant 2 --out " + path +
                                " --card-mib 65536 --cluster-kib 32 --sysfiles --files-per-folder 2000 --file-clus 1024");
}

struct Fh {
  trfs_inode_pair pair{};
  struct file f{};
};

}  // namespace

int main(int argc, char **argv) {
  const u32 recordings = argc > 1 ? static_cast<u32>(std::stoul(argv[1])) : 10000;
  const std::string folder = argc > 2 ? argv[2] : "/tmp";
  const std::string path = folder + "/trfs_ring_bench.img";
  auto geo = build_card(path);
  if (geo.empty() || kstub_module_load("trfs2_core") != 0) return 1;
  {
    CountingCard card(path);
    card.journal_first = std::stoull(geo["log_block"]);
    block_device *bdev = kstub_bdev_open(&card);
    super_block sb;
    sb.s_bdev = bdev;
    auto vol = std::make_unique<trfs2_volume>();
    sb.s_fs_info = vol.get();
    sb_set_blocksize(&sb, 512);
    int slot = -1;
    if (trfs2_mount_1_vol(&sb, &slot) != TRFS_OK) return 1;
    sb_set_blocksize(&sb, 4096);
    if (trfs2_core_mount_2_vol(&sb, slot) != TRFS_OK) return 1;
    u8 info[16];
    if (trfs2_core_get_vol_info(&sb, info) != TRFS_OK) return 1;
    card.dir_first = u64{clu_to_block(vol.get(), vol->seg[SEG_DIR].first_clu)} * 8;
    card.dir_end = card.dir_first + (u64{vol->seg[SEG_DIR].num_clus} << vol->clu_blk_bits) * 8;
    // Device sectors of 512 bytes from the volume's I/O blocks and sectors.
    card.fat_first = u64{vol->fat1_sector} * 8;
    card.fat_end = card.fat_first + 2 * u64{vol->fat_sectors} * 8;
    vol->num_cam_enabled = 2;
    vol->cam_flag[CH_FRONT] = vol->cam_flag[CH_BACK] = 1;
    if (seg_set_pre_alloc_size(vol.get()) != TRFS_OK) return 1;
    seg_desc *seg = &vol->seg[SEG_FIRST_REC];
    trfs_inode_pair dir{};
    dir.fid.type = FID_DIR;
    dir.fid.fc = seg->dir_clu;
    dir.vfs_inode.i_sb = &sb;
    const u32 file_bytes = vol->rec[0].file_clus << vol->cluster_bits;
    for (int r = 0; r < REGIONS; r++) card.writes[r] = card.flushes[r] = 0;
    card.flush_calls = 0;
    u64 wraps = 0, removed = 0;
    u32 last_lc = seg->lc;
    const auto t0 = Clock::now();
    for (u32 k = 0; k < recordings; k++) {
      Fh h[2];
      for (u32 ch = 0; ch < 2; ch++) {
        char name[64];
        std::snprintf(name, sizeof name, "2024_0101_%06u_A_%s.mp4", k, ch ? "R_N" : "F_N");
        gate_stand_in.open[seg->rec_type] = static_cast<u8>(ch);
        h[ch].pair.vfs_inode.i_sb = &sb;
        if (trfs2_core_create_file(&dir.vfs_inode, name, 0, &h[ch].pair.fid) != TRFS_OK) return 2;
        h[ch].f.f_inode = &h[ch].pair.vfs_inode;
        if (trfs2_core_open_file(&h[ch].pair.vfs_inode, &h[ch].f, FOPN_WRITE) != TRFS_OK) return 3;
      }
      for (u32 ch = 0; ch < 2; ch++) {
        fopn_entry &oe = vol->fopn[fopn_slot_of(&h[ch].f)];
        for (u32 pos = 0; pos < file_bytes;) {
          oe.pos = pos;
          u32 g = 0;
          if (trfs2_core_alloc_clusters(&h[ch].f, pos == 0 && ch == 0, file_bytes - pos, &g) != TRFS_OK) return 4;
          if (trfs2_core_commit_alloc_clusters(&h[ch].f, g, g) != TRFS_OK) return 5;
          pos += g;
        }
      }
      for (u32 ch = 0; ch < 2; ch++)
        if (trfs2_core_close_file(&h[ch].f, nullptr) != TRFS_OK) return 6;
      // The glue fetches the names the auto-removal took.
      char gone[64];
      bool more;
      while (fdel_pop(seg, gone, sizeof gone, &more)) removed++;
      if (seg->lc < last_lc) wraps++;
      last_lc = seg->lc;
    }
    const double s = seconds_since(t0);
    std::printf("recordings (2 channels of %u MiB each): %u in %.2f s, %.1f recordings/s, cluster ring wrapped %llu times\n",
                file_bytes >> 20, recordings, s, recordings / s, static_cast<unsigned long long>(wraps));
    std::printf("%-10s %16s %16s\n", "region", "writes/rec", "flushes/rec");
    u64 tw = 0, tf = 0;
    for (int r = 0; r < REGIONS; r++) {
      std::printf("%-10s %16.2f %16.2f\n", kRegionName[r], static_cast<double>(card.writes[r]) / recordings,
                  static_cast<double>(card.flushes[r]) / recordings);
      tw += card.writes[r];
      tf += card.flushes[r];
    }
    std::printf("%-10s %16.2f %16.2f (a flush counts once for each region written since the last)\n", "all",
                static_cast<double>(tw) / recordings, static_cast<double>(tf) / recordings);
    std::printf("device flush calls per recording: %.2f\n", static_cast<double>(card.flush_calls) / recordings);
    // What the steps ask for, each journal record and each sync one flush: per file, create
    // (record, sync), first commit (record, sync), close (record, sync, journal reset); per
    // recording, the sync before the journal replaces the first file's pending write record
    // with the second's, and again at the first close; per auto-removed event, its record and
    // sync, then one free transaction (record, sync) per 400 runs of one allocation unit.
    const u64 runs = u64{vol->rec[0].file_clus} * 2 / std::max(1u, TRFS_ALLOC_UNIT >> vol->cluster_bits);
    const double events = static_cast<double>(removed) / 2;
    const double steps = 2 * 7 + 2 + events / recordings * (2 + 2 * ((runs + LOG_MAX_RUNS - 1) / LOG_MAX_RUNS));
    std::printf("flushes per recording the steps require: %.2f (%.2f events removed per recording; %.2f without "
                "the two syncs before a pending write record is replaced, which nothing is written between)\n",
                steps, events / recordings, steps - 2);
    (void)trfs2_core_umount_vol(&sb);
    kstub_bdev_close(bdev);
  }
  kstub_module_unload("trfs2_core");
  unlink(path.c_str());
  return 0;
}
