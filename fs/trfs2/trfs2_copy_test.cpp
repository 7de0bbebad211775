// Moving a recording into "/myfolder": copies of each shape (empty, one unit, several units
// with a short last one, more than one batch), the refusals and the lack of room, and power
// cuts at every write of a move, each followed by the mount's replay. The bytes are compared
// with the source through the core and, by MD5, through the independent reader.
#include <fcntl.h>

#include <set>
#include <type_traits>

#include "kstub/printk.h"
#include "trfs2_test_syscard.h"

namespace TRFS_NS {
namespace {

std::string SrcName(u32 k) {
  char b[64];
  std::snprintf(b, sizeof b, "20260101_1000%02u_00_F_N.mp4", k);
  return b;
}

// A card with `files` front recordings of `clus` clusters each in "/normal", every cluster
// stamped with its file and cluster number at both ends, and "/myfolder" of `units` units.
struct CopyCard : SysCard {
  CopyCard(u32 files, u32 clus, u32 units)
      : SysCard("--rec-files " + std::to_string(files) + " --file-clus " + std::to_string(clus) + " --myf-units " +
                std::to_string(units)) {
    const int fd = open(path.c_str(), O_WRONLY);
    const u32 cs = 1u << Get("cluster_bits");
    for (u32 k = 0; k < files; k++) {
      for (u32 i = 0; i < clus; i++) {
        const u32 clu = Get("seg3_first") + k * clus + i;
        u8 stamp[8];
        le32_store(stamp, 0xF11E0000u | k);
        le32_store(stamp + 4, i);
        const off_t at = static_cast<off_t>(ClusterSector(clu) * 512);
        EXPECT_EQ(pwrite(fd, stamp, 8, at), 8);
        EXPECT_EQ(pwrite(fd, stamp, 8, at + cs - 8), 8);
      }
    }
    close(fd);
  }
};
// Clusters of an allocation unit on the builder's cards (32 KiB clusters).
constexpr u32 kUnit = TRFS_ALLOC_UNIT >> 15;

// "path size md5" of every file, from the independent reader.
std::map<std::string, std::string> Md5s(const std::string &image) {
  std::map<std::string, std::string> out;
  std::istringstream lines(RunTool("files --image " + image + " --variant " + std::to_string(kVariant)));
  for (std::string line; std::getline(lines, line);) {
    const auto sp = line.find(' ');
    if (sp != std::string::npos) out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}
// The files of one folder ("/MYFOLDER/") among them.
std::map<std::string, std::string> In(const std::map<std::string, std::string> &all, const std::string &folder) {
  std::map<std::string, std::string> out;
  for (const auto &[p, v] : all)
    if (p.rfind(folder, 0) == 0) out[p] = v;
  return out;
}

struct CopyMount : FileCoreMount {
  using FileCoreMount::FileCoreMount;
  inode *Normal() { return Folder(vol->seg[SEG_FIRST_REC].dir_clu); }
  inode *Myf() { return Folder(vol->seg[SEG_MYF].fld->dir_clu); }
  inode *Root() { return Folder(FIRST_CLUSTER); }
  int Move(const std::string &from, const std::string &to, trfs_fid *fid) {
    return trfs2_core_copy_file(Normal(), from.c_str(), Myf(), to.c_str(), fid);
  }
  // The file's size, or -1 when there is no such file.
  s64 Size(inode *dir, const std::string &name) {
    trfs_fid f{};
    return trfs2_core_lookup_file(dir, name.c_str(), &f) == TRFS_OK ? s64{f.size} : -1;
  }
  // The bytes of a file as its chain holds them.
  std::vector<u8> Bytes(inode *dir, const std::string &name) {
    std::vector<u8> out;
    trfs_fid f{};
    if (trfs2_core_lookup_file(dir, name.c_str(), &f) != TRFS_OK) return out;
    std::vector<u8> blk(SECTOR_SIZE);
    const u32 per = 1u << vol->clu_blk_bits;
    for (u32 clu = f.fc; out.size() < f.size && check_clu_range(vol.get(), clu, 1); clu = fat_read(&sb, clu))
      for (u32 b = 0; b < per; b++) {
        if (sector_read(&sb, clu_to_block(vol.get(), clu) + b, blk.data()) != TRFS_OK) return {};
        out.insert(out.end(), blk.begin(), blk.end());
      }
    out.resize(std::min<size_t>(out.size(), f.size));
    return out;
  }
  // Whether the file holds exactly these bytes, read straight from the device a cluster per
  // request (the sweep checks many cards).
  bool Holds(inode *dir, const std::string &name, const std::vector<u8> &want) {
    trfs_fid f{};
    if (trfs2_core_lookup_file(dir, name.c_str(), &f) != TRFS_OK || f.size != want.size()) return false;
    const u32 spc = 1u << (vol->cluster_bits - 9);
    const u64 data = u64{vol->data_sector} << (SECTOR_BITS - 9);
    static std::vector<u8> buf;
    buf.resize(size_t{spc} << 9);
    size_t at = 0;
    for (u32 clu = f.fc; at < want.size(); clu = fat_read(&sb, clu)) {
      if (!check_clu_range(vol.get(), clu, 1)) return false;
      if (dev->read(data + u64{clu - FIRST_CLUSTER} * spc, buf.data(), spc) != 0) return false;
      const size_t len = std::min(buf.size(), want.size() - at);
      if (std::memcmp(buf.data(), want.data() + at, len) != 0) return false;
      at += len;
    }
    return true;
  }
};

// An identity with its inode and a descriptor, as the glue keeps them.
struct Handle {
  trfs_inode_pair pair{};
  struct file f{};
  int Lookup(CopyMount &m, inode *dir, const std::string &name) {
    pair.vfs_inode.i_sb = &m.sb;
    return trfs2_core_lookup_file(dir, name.c_str(), &pair.fid);
  }
  int Create(CopyMount &m, inode *dir, const std::string &name) {
    pair.vfs_inode.i_sb = &m.sb;
    return trfs2_core_create_file(dir, name.c_str(), 0, &pair.fid);
  }
  int Open(int mode) {
    f.f_inode = &pair.vfs_inode;
    return trfs2_core_open_file(&pair.vfs_inode, &f, mode);
  }
  // Grows the open file to n bytes through the write path.
  int Grow(u32 n) {
    vol_of(pair.vfs_inode.i_sb)->fopn[fopn_slot_of(&f)].pos = 0;
    u32 g = 0;
    int rc = trfs2_core_alloc_clusters(&f, 1, n, &g);
    if (rc != TRFS_OK) return rc;
    return g == n ? trfs2_core_commit_alloc_clusters(&f, g, g) : TRFS_E_NOSPC;
  }
  int Close() { return trfs2_core_close_file(&f, nullptr); }
};

class SUITE(Copy) : public ::testing::Test {
 protected:
  void SetUp() override { pr_budget_reset(); }
};

// Each shape moves whole: the recording gone, the new file in "/myfolder" with the same bytes
// (through the core and by MD5 through the independent reader), its units taken from the
// folder's free count, and the identity the glue keeps describing the new file.
TEST_F(SUITE(Copy), MovesEachShapeWhole) {
  struct Row {
    const char *what;
    u32 units, extra;  // source clusters: units * U + extra; 0 and 0 an empty recording
    const char *target;
  };
  const Row rows[] = {
      {"empty recording", 0, 0, "empty.mp4"},
      {"exactly one unit", 1, 0, "one.mp4"},
      {"three units and a cluster (one batch, short last unit)", 3, 1, "a long name of the trip.mp4"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    const bool empty = r.units == 0 && r.extra == 0;
    const u32 u = kUnit, n = r.units * u + r.extra;
    CopyCard card(empty ? 0 : 1, empty ? 4 : n, 8);
    const std::string image = card.path + ".img";
    CopyMount m(card.path);
    ASSERT_EQ(m.Mount(), TRFS_OK);
    m.Channels(1u << CH_FRONT);
    std::string src = SrcName(0);
    if (empty) {
      src = "2026_0101_000001_A_F_N.mp4";
      Handle h;
      ASSERT_EQ(h.Create(m, m.Normal(), src), TRFS_OK);
    }
    const std::vector<u8> bytes = m.Bytes(m.Normal(), src);
    ASSERT_EQ(bytes.size(), empty ? 0u : size_t{n} << m.vol->cluster_bits);
    const std::string src_md5 = empty ? "0 d41d8cd98f00b204e9800998ecf8427e" : In(Md5s(card.path), "/NORMAL/").begin()->second;
    const u32 fc = m.vol->seg[SEG_MYF].fc;
    Handle h;
    ASSERT_EQ(h.Lookup(m, m.Normal(), src), TRFS_OK);
    h.pair.fid.open_count = 0;
    ASSERT_EQ(m.Move(src, r.target, &h.pair.fid), TRFS_OK);
    const trfs_fid &fid = h.pair.fid;
    EXPECT_EQ(m.Size(m.Normal(), src), -1) << "the recording is gone";
    EXPECT_EQ(m.Size(m.Myf(), r.target), s64(bytes.size()));
    EXPECT_TRUE(m.Bytes(m.Myf(), r.target) == bytes);
    EXPECT_EQ(fid.dir, m.vol->seg[SEG_MYF].fld->dir_clu);
    EXPECT_EQ(fid.seg, &m.vol->seg[SEG_MYF]);
    EXPECT_EQ(fid.rec, nullptr);
    EXPECT_EQ(fid.list, nullptr);
    EXPECT_EQ(fid.map_index, -1);
    EXPECT_EQ(fid.size, bytes.size());
    trfs_fid looked{};
    ASSERT_EQ(trfs2_core_lookup_file(m.Myf(), r.target, &looked), TRFS_OK);
    EXPECT_EQ(fid.entry, looked.entry);
    EXPECT_EQ(fid.fc, looked.fc);
    u32 block;
    const trfs_dentry *e = dir_get_entry(&m.sb, fid.dir, static_cast<u32>(fid.entry), &block);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->attr & ATTR_ARCHIVE, ATTR_ARCHIVE);
    dir_cache_release_blk(&m.sb, block);
    EXPECT_EQ(m.vol->seg[SEG_MYF].fc, fc - (n + u - 1) / u * u) << "whole units are taken";
    EXPECT_EQ(m.Recount(image), "");
    const auto myf = In(Md5s(image), "/MYFOLDER/");
    ASSERT_EQ(myf.size(), 1u);
    EXPECT_EQ(myf.begin()->second, src_md5);
    // A new mount finds the same file.
    ASSERT_EQ(trfs2_core_umount_vol(&m.sb), TRFS_OK);
    CopyMount again(*m.dev);
    ASSERT_EQ(again.Mount(), TRFS_OK);
    EXPECT_TRUE(again.Bytes(again.Myf(), r.target) == bytes);
    unlink(image.c_str());
  }
}

// What a move refuses, and the lack of room before or during the copy: each answers its code,
// the recordings stay whole and "/myfolder" gets no file (no partial copy).
TEST_F(SUITE(Copy), RefusalsAndLackOfRoomLeaveEverythingAsItWas) {
  const u32 u = kUnit;
  // Four recordings of three units; "/myfolder" has four units.
  CopyCard card(4, 3 * u, 4);
  const std::string image = card.path + ".img";
  CopyMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  Handle taken, open_src, filler;
  ASSERT_EQ(taken.Create(m, m.Myf(), "taken.mp4"), TRFS_OK);
  // Source 2 is locked, source 3 is open.
  {
    Handle h;
    ASSERT_EQ(h.Lookup(m, m.Normal(), SrcName(2)), TRFS_OK);
    u32 block;
    trfs_dentry *e = dir_get_entry(&m.sb, h.pair.fid.dir, static_cast<u32>(h.pair.fid.entry), &block);
    ASSERT_NE(e, nullptr);
    e->attr |= ATTR_READONLY;
    e->check = dentry_calc_checksum(e, ENTRY_FILE);
    dir_cache_mark_dirty_and_release_blk(&m.sb, block);
  }
  ASSERT_EQ(open_src.Lookup(m, m.Normal(), SrcName(3)), TRFS_OK);
  ASSERT_EQ(open_src.Open(FOPN_READ), TRFS_OK);
  std::vector<std::vector<u8>> before;
  for (u32 k = 0; k < 4; k++) before.push_back(m.Bytes(m.Normal(), SrcName(k)));
  struct Row {
    const char *what;
    inode *from;
    std::string src;
    inode *to;
    std::string dst;
    int rc;
  };
  const Row rows[] = {
      {"no such recording", m.Normal(), SrcName(9), m.Myf(), "x.mp4", TRFS_E_NOT_FOUND},
      {"locked recording", m.Normal(), SrcName(2), m.Myf(), "x.mp4", TRFS_E_ACCESS},
      {"open recording", m.Normal(), SrcName(3), m.Myf(), "x.mp4", TRFS_E_ACCESS},
      {"target name exists", m.Normal(), SrcName(0), m.Myf(), "TAKEN.MP4", TRFS_E_EXISTS},
      {"target outside /myfolder", m.Normal(), SrcName(0), m.Root(), "x.mp4", TRFS_E_NAME},
      {"source outside a recording folder", m.Root(), "x.mp4", m.Myf(), "y.mp4", TRFS_E_NAME},
      {"blank target name", m.Normal(), SrcName(0), m.Myf(), "   ", TRFS_E_NAME},
      {"more clusters than /myfolder has free", m.Normal(), SrcName(0), m.Myf(), "x.mp4", TRFS_E_NOSPC},
  };
  // "/myfolder" keeps one unit for taken.mp4 below: three are free, and the move needs three.
  ASSERT_EQ(taken.Open(FOPN_WRITE), TRFS_OK);
  ASSERT_EQ(taken.Grow(1), TRFS_OK);
  ASSERT_EQ(taken.Close(), TRFS_OK);
  ASSERT_EQ(filler.Create(m, m.Myf(), "filler.bin"), TRFS_OK);
  ASSERT_EQ(filler.Open(FOPN_WRITE), TRFS_OK);
  ASSERT_EQ(filler.Grow(1), TRFS_OK);
  ASSERT_EQ(filler.Close(), TRFS_OK);
  ASSERT_EQ(m.vol->seg[SEG_MYF].fc, 2 * u);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    const u64 writes = m.dev->writes().size();
    trfs_fid fid{};
    EXPECT_EQ(trfs2_core_copy_file(r.from, r.src.c_str(), r.to, r.dst.c_str(), &fid), r.rc);
    EXPECT_EQ(m.dev->writes().size(), writes) << "nothing written";
  }
  // Room counted but not found: the free count claims more units than are free, so the copy
  // runs out after its first unit; the new file goes again.
  m.vol->seg[SEG_MYF].fc += u;
  trfs_fid fid{};
  kstub_printk_capture_begin();
  EXPECT_EQ(m.Move(SrcName(1), "late.mp4", &fid), TRFS_E_NOSPC);
  kstub_printk_capture_end();
  EXPECT_EQ(m.Size(m.Myf(), "late.mp4"), -1);
  for (u32 k = 0; k < 4; k++) EXPECT_TRUE(m.Bytes(m.Normal(), SrcName(k)) == before[k]) << k;
  ASSERT_EQ(open_src.Close(), TRFS_OK);
  EXPECT_EQ(m.Recount(image), "");
  const auto myf = In(Md5s(image), "/MYFOLDER/");
  EXPECT_EQ(myf.size(), 2u) << "taken.mp4 and filler.bin only";
  unlink(image.c_str());
}

// A recording of more than 399 units is copied in batches of at most 399: the journal shows
// the copy-file record, then copy-chain records of 399 units and of the rest, then the
// removal of the recording; the copy's MD5 is the recording's.
TEST_F(SUITE(Copy), LongRecordingIsCopiedInBatches) {
  if (kVariant == 1) GTEST_SKIP() << "the batch bound is the same in both builds; v1's doubled unit doubles the copy";
  const u32 u = kUnit;
  const u32 n = 401 * u + 1;  // the first unit, a batch of 399, a batch of one unit and a cluster
  CopyCard card(1, n, 404);
  const std::string image = card.path + ".img";
  const u64 log_sector = card.Get("log_block");
  const std::string src_md5 = In(Md5s(card.path), "/NORMAL/").begin()->second;
  CopyMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.Channels(1u << CH_FRONT);
  m.dev->keep_write_data(log_sector, 1);
  const u64 first = m.dev->writes().size() + 1;
  trfs_fid fid{};
  ASSERT_EQ(m.Move(SrcName(0), "long.mp4", &fid), TRFS_OK);
  std::vector<std::pair<u32, u32>> records;  // kind, and for a copy-chain record its count
  for (u64 seq = first; seq <= m.dev->writes().size(); seq++) {
    const std::vector<u8> &blk = m.dev->write_data(seq);
    if (blk.size() < LOG_BLOCK_SIZE || m.dev->writes()[seq - 1].sector != log_sector) continue;
    const u32 kind = log_word(blk.data(), LOG_W_KIND);
    records.push_back({kind, kind == LOG_COPY_CLU_CHAIN ? log_word(blk.data(), 170) : 0});
  }
  ASSERT_GE(records.size(), 4u);
  EXPECT_EQ(records[0], std::make_pair(u32{LOG_COPY_FILE}, 0u));
  EXPECT_EQ(records[1], std::make_pair(u32{LOG_COPY_CLU_CHAIN}, COPY_MAX_UNITS + 1)) << "399 pairs and the unit before";
  EXPECT_EQ(records[2], std::make_pair(u32{LOG_COPY_CLU_CHAIN}, 3u));
  EXPECT_EQ(records[3].first, u32{LOG_REMOVE});
  EXPECT_EQ(m.Size(m.Myf(), "long.mp4"), s64{n} << m.vol->cluster_bits);
  EXPECT_EQ(m.Size(m.Normal(), SrcName(0)), -1);
  EXPECT_EQ(m.Recount(image), "");
  const auto myf = In(Md5s(image), "/MYFOLDER/");
  ASSERT_EQ(myf.size(), 1u);
  EXPECT_EQ(myf.begin()->second, src_md5);
  unlink(image.c_str());
}

// ---- power loss ------------------------------------------------------------------------------

// A digest of what a replay may change: the FAT, the folders and "/myfolder"'s clusters.
std::string MetaDigest(kstub::CrashBlockDevice &dev, const Card &card) {
  const u64 spc = (1u << card.Get("cluster_bits")) / 512;
  const std::pair<u64, u64> ranges[] = {
      {card.Get("fat1"), card.Get("fat_sectors")},
      {card.Get("data"), (card.Get("dir_last") - 1) * spc},
      {card.Get("data") + (card.Get("myf_first") - 2) * spc, (card.Get("myf_last") - card.Get("myf_first") + 1) * spc}};
  static std::string buf;  // one buffer for the whole sweep
  std::string digest;
  for (auto [first, count] : ranges) {
    buf.resize(count * 512);
    EXPECT_EQ(dev.read(first, buf.data(), static_cast<u32>(count)), 0);
    digest += std::to_string(std::hash<std::string>{}(buf)) + ".";
  }
  return digest;
}

// Files of "/myfolder" as the core's entries show them (a hidden copy does not count).
u32 MyfFiles(CopyMount &m) {
  u32 files = 0;
  dir_walk(&m.sb, m.vol->seg[SEG_MYF].fld->dir_clu, 0, [&](const trfs_dentry *e, u32) {
    files += dentry_get_type(e) == ENTRY_FILE;
    return true;
  });
  return files;
}

// Points a mount at another card with its volume record cleared, as a new mount object would
// have it: the sweep's hundreds of cards reuse one record instead of allocating it each time.
static_assert(std::is_trivially_copyable_v<trfs2_volume>);
template <typename M>
void Rebind(M &m, kstub::CrashBlockDevice &dev) {
  errlog_close();
  alloc_bitmap_free(&m.sb);
  EXPECT_EQ(kstub_bdev_close(m.bdev), 0) << "buffer references leaked";
  std::memset(static_cast<void *>(m.vol.get()), 0, sizeof(trfs2_volume));
  m.dev = &dev;
  m.bdev = kstub_bdev_open(&dev);
  m.sb = {};
  m.sb.s_bdev = m.bdev;
  m.sb.s_fs_info = m.vol.get();
}

// The move of a recording of two units and a cluster (the first unit, then one batch) is
// recorded once on the crash-test device; every cut card is built from that trace. After a
// cut at every write, and a torn write or a loss of unflushed writes at every write of the
// journal, the FAT and the folders (and at every fourth write of copied data, which the replay
// copies again whatever reached the card), the mount (replay, or the check when the journal
// block is torn) leaves either the recording whole and no copy, or the copy whole with the
// recording's bytes; never a partial copy. Replaying twice gives the card of replaying once
// (clean cuts at each record's first write and at every sixth write).
TEST_F(SUITE(Copy), PowerCutAtEveryWriteOfAMove) {
  const u32 n = 2 * kUnit + 1;
  CopyCard card(1, n, 8);
  const std::string image = card.path + ".img";
  const std::string src_md5 = In(Md5s(card.path), "/NORMAL/").begin()->second;
  const u64 log_sector = card.Get("log_block");
  kstub::CrashBlockDevice traced(card.path);
  traced.keep_trace();
  std::vector<u8> bytes;
  u64 first = 0, last = 0;
  {
    CopyMount m(traced);
    ASSERT_EQ(m.Mount(), TRFS_OK);
    bytes = m.Bytes(m.Normal(), SrcName(0));
    ASSERT_EQ(bytes.size(), size_t{n} << m.vol->cluster_bits);
    first = traced.writes().size() + 1;
    trfs_fid fid{};
    ASSERT_EQ(m.Move(SrcName(0), "moved.mp4", &fid), TRFS_OK);
    last = traced.writes().size();
  }
  const auto &w = traced.writes();
  const u64 spc = (1u << card.Get("cluster_bits")) / 512;
  const u64 myf_data = card.Get("data") + (card.Get("myf_first") - 2) * spc;
  const u64 myf_end = card.Get("data") + (card.Get("myf_last") - 1) * spc;
  auto copied_data = [&](u64 k) { return k >= 1 && w[k - 1].sector >= myf_data && w[k - 1].sector < myf_end; };
  std::set<std::string> recounted;
  u32 moved = 0, kept = 0, checked = 0, twice_done = 0;
  kstub::CrashBlockDevice idle(4096);
  CopyMount m(idle);
  SysMount r(idle);
  for (const auto &mode : PowerLossModes(1)) {
    for (u64 k = first - 1; k <= last; k++) {
      // With write k the only one not flushed, losing a chosen subset is a clean cut.
      if (mode.subset_seed && (k == first - 1 || w[k - 2].epoch != w[k - 1].epoch)) continue;
      if ((mode.subset_seed || mode.tear_sectors) && copied_data(k) && k % 4 != 0) continue;
      SCOPED_TRACE(ModeName(mode) + " after write " + std::to_string(k));
      kstub::CrashBlockDevice::Cut cut = mode;
      cut.after_write = k;
      auto dev = kstub::card_after_cut(card.path, traced.trace(), cut);
      Rebind(m, *dev);
      kstub_printk_capture_begin();
      const int rc = m.Mount();
      const std::string text = kstub_printk_capture_end();
      ASSERT_EQ(rc, TRFS_OK) << text;
      const bool check = text.find("Start fsck full check") != std::string::npos;
      checked += check;
      const s64 src = m.Size(m.Normal(), SrcName(0)), dst = m.Size(m.Myf(), "moved.mp4");
      if (dst == -1) {
        EXPECT_TRUE(m.Holds(m.Normal(), SrcName(0), bytes)) << "no copy: the recording is whole";
        kept++;
      } else {
        EXPECT_TRUE(m.Holds(m.Myf(), "moved.mp4", bytes)) << "the copy is whole";
        EXPECT_TRUE(src == -1 || m.Holds(m.Normal(), SrcName(0), bytes)) << "the recording whole or gone";
        moved++;
      }
      EXPECT_EQ(MyfFiles(m), dst == -1 ? 0u : 1u) << "no other file in /myfolder";
      // The independent reader sees each outcome once.
      const std::string key = std::to_string(src) + "/" + std::to_string(dst) + (check ? "/check" : "");
      if (recounted.insert(key).second) {
        EXPECT_EQ(m.Recount(image), "");
        const auto myf = In(Md5s(image), "/MYFOLDER/");
        EXPECT_EQ(myf.size(), dst == -1 ? 0u : 1u);
        if (dst != -1 && !myf.empty()) {
          EXPECT_EQ(myf.begin()->second, src_md5);
        }
      }
      EXPECT_EQ(trfs2_core_umount_vol(&m.sb), TRFS_OK);
      const bool record_start = k >= 1 && w[k - 1].sector == log_sector;
      if (mode.tear_sectors || mode.subset_seed || !(record_start || k % 6 == 0)) continue;
      // A second replay of the record the first one leaves on the card changes nothing.
      auto twice = kstub::card_after_cut(card.path, traced.trace(), cut);
      Rebind(r, *twice);
      if (r.MountAndReplay() != TRFS_OK) continue;
      const std::string once = MetaDigest(*twice, card);
      Rebind(r, *twice);
      ASSERT_EQ(r.MountAndReplay(), TRFS_OK);
      EXPECT_EQ(MetaDigest(*twice, card), once);
      twice_done++;
    }
  }
  Rebind(m, idle);
  Rebind(r, idle);
  EXPECT_GT(moved, 0u);
  EXPECT_GT(kept, 0u);
  EXPECT_GT(checked, 0u) << "some torn journal block hands the card to the check";
  EXPECT_GT(twice_done, 10u);
  unlink(image.c_str());
}

}  // namespace
}  // namespace TRFS_NS
