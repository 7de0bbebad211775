// Test equipment of the segment and journal tests: a card from the independent image
// builder with its system files, mounted up to the tables and the journal.
#pragma once

#include <algorithm>
#include <functional>
#include <set>
#include <string_view>

#include "trfs2_test_card.h"

namespace TRFS_NS {
namespace {

inline std::string RunTool(const std::string &args) {
  return Run(std::string("/usr/bin/python3 ") + TRFS_IMAGE_TOOL + " " + args);
}

inline std::map<std::string, std::string> ParseLines(const std::string &text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// A card with the eight system files, the segments and two recording folders.
struct SysCard : Card {
  explicit SysCard(const std::string &options = "") : Card("--sysfiles " + options) {}
  // First 512-byte sector of a cluster.
  u64 ClusterSector(u32 clu) const {
    return Get("data") + u64{clu - 2} * ((1u << Get("cluster_bits")) / 512);
  }
};

struct SysMount : Mounted {
  using Mounted::Mounted;
  ~SysMount() { bd_close(&sb); }
  // Both mount steps up to the system files.
  int MountTables() {
    int rc = MountToGeometry();
    if (rc != TRFS_OK) return rc;
    return mount_2_system_files(&sb, 0);
  }
  // Tables, then the journal state: the result of log_read. From then on an integrity
  // failure may rewrite the journal, as in the second mount step.
  int MountJournal(u32 *fsck_flag) {
    int rc = MountTables();
    if (rc != TRFS_OK) return rc;
    rc = log_read(&sb, fsck_flag);
    vol->log_ready = 1;
    return rc;
  }
  // What the mount does with an intact journal and a clean check state: replay the record
  // (a pending check record too, as the mount's replay after its partial check does).
  int MountAndReplay() {
    u32 flag = 99;
    int rc = MountJournal(&flag);
    if (rc != TRFS_OK && rc != TRFS_E_PENDING_CHECK) return rc;
    if (flag != 0) return TRFS_E_CHECK;
    u32 out = 0;
    if ((rc = log_rewrite(&sb, LOG_FLAG_KEEP, &out)) != TRFS_OK) return rc;
    return log_replay(&sb);
  }
  // The card against the independent recount, with the bitmap dumped beside it. open_tails:
  // recordings never closed (their chains hold the whole pre-allocation past their sizes), as
  // the open ones of the volume.
  std::string Recount(const std::string &image, bool open_tails = false) {
    const bool mounted = vol->bitmap != nullptr;
    if (mounted) {
      EXPECT_EQ(fs_sync(&sb), TRFS_OK);
    }
    EXPECT_TRUE(dev->save(image));
    std::string bm = image + ".bitmap";
    if (mounted) {
      std::ofstream f(bm, std::ios::binary);
      f.write(reinterpret_cast<const char *>(vol->bitmap), (vol->num_clusters + 5) >> 3);
    } else {
      bm = "\"\"";
    }
    std::string out;
    // An open recording's chain holds its whole pre-allocation, past the size on the card.
    const char *tails = open_tails || (mounted && vol->num_fopn > 0) ? " --open-tails" : "";
    const std::string cmd = "/usr/bin/python3 " TRFS_IMAGE_TOOL " recount --image " + image + " --variant " +
                            std::to_string(kVariant) + " --bitmap " + bm + tails + " 2>&1";
    int rc = 0;
    if (!trfs_test::Tools().Run(cmd, &out, &rc)) {
      FILE *p = popen(cmd.c_str(), "r");
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      rc = pclose(p);
    }
    unlink(bm.c_str());
    return rc == 0 ? "" : out;
  }
  // Whether the card state (the FAT, the directory segment and the bitmap: all the recount
  // reads) with `extra` (what else the caller compares with the reader's view) is not in
  // `seen` yet; it is added. A power-loss sweep meets the same few states at most of its cut
  // points, and the independent reader is its costly part.
  bool NewState(std::set<size_t> *seen, const std::string &extra = "") {
    EXPECT_EQ(fs_sync(&sb), TRFS_OK);
    // Hashed piece by piece: the directory segment alone may be megabytes.
    size_t h = std::hash<std::string>{}(extra);
    static std::vector<u8> piece(size_t{64} << SECTOR_BITS);
    auto add = [&](u32 first, u32 count) {
      for (u32 b = 0; b < count; b += 64) {
        const u32 n = std::min(64u, count - b);
        EXPECT_EQ(multi_sector_read(&sb, first + b, piece.data(), n), TRFS_OK);
        h = h * 1000003u ^ std::hash<std::string_view>{}(
                               std::string_view(reinterpret_cast<const char *>(piece.data()), size_t{n} << SECTOR_BITS));
      }
    };
    add(vol->fat1_sector, vol->fat_sectors);
    const seg_desc &dir = vol->seg[SEG_DIR];
    add(clu_to_block(vol.get(), dir.first_clu), dir.num_clus << vol->clu_blk_bits);
    if (vol->bitmap != nullptr)
      h = h * 1000003u ^ std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char *>(vol->bitmap),
                                                                        (vol->num_clusters + 5) >> 3));
    return seen->insert(h).second;
  }
  // The recount of a state not met before ("" for one already met).
  std::string RecountNew(const std::string &image, std::set<size_t> *seen) {
    return NewState(seen) ? Recount(image) : "";
  }
};

// Both mount steps as the glue runs them: the first at 512-byte blocks, the second in full at
// 4096. A test that stops early must not leave its volume in the module's mount table.
struct CoreMount : SysMount {
  using SysMount::SysMount;
  ~CoreMount() { (void)trfs2_core_umount_vol(&sb); }
  int Mount() {
    EXPECT_EQ(sb_set_blocksize(&sb, 512), 512);
    int slot = -1;
    const int rc = trfs2_mount_1_vol(&sb, &slot);
    if (rc != TRFS_OK) return rc;
    EXPECT_EQ(sb_set_blocksize(&sb, 4096), 4096);
    return trfs2_core_mount_2_vol(&sb, slot);
  }
};

// A mounted card the file operations run on: the bitmap built as the glue's statfs builds it,
// a chosen set of recording channels, and folder inodes as the glue keeps them.
struct FileCoreMount : CoreMount {
  using CoreMount::CoreMount;
  int Mount() {
    const int rc = CoreMount::Mount();
    if (rc != TRFS_OK) return rc;
    u8 info[16];
    return trfs2_core_get_vol_info(&sb, info);
  }
  void Channels(u32 mask) {
    vol->num_cam_enabled = 0;
    for (u32 ch = 0; ch < CH_FLAGS; ch++) {
      vol->cam_flag[ch] = (mask >> ch) & 1;
      vol->num_cam_enabled += vol->cam_flag[ch];
    }
    ASSERT_EQ(seg_set_pre_alloc_size(vol.get()), TRFS_OK);
  }
  // The format leaves no unused entry in a recording folder (every one is marked deleted), so
  // that name searches, which end at an unused entry, reach the locked files behind the ring.
  void FormatRecFolders() {
    for (u32 s = SEG_FIRST_REC; s < vol->num_seg; s++) {
      const u32 dir = vol->seg[s].dir_clu;
      const u32 clusters = vol->seg[s].fld != nullptr ? std::max(1u, vol->seg[s].fld->num_dir_clus) : 1u;
      for (u32 i = 2; i < (clusters << vol->clu_dentry_bits); i++) {
        u32 b;
        trfs_dentry *e = dir_get_entry(&sb, dir, i, &b);
        ASSERT_NE(e, nullptr);
        if (dentry_get_type(e) == ENTRY_UNUSED) {
          e->name[0] = 0xE5;
          e->check = dentry_calc_checksum(e, ENTRY_DELETED);
        }
        dir_cache_mark_dirty_and_release_blk(&sb, b);
      }
    }
    ASSERT_EQ(fs_sync(&sb), TRFS_OK);
  }
  // The folder inode of a directory cluster.
  inode *Folder(u32 clu) {
    for (auto &d : dirs)
      if (d.fid.fc == clu && d.vfs_inode.i_sb == &sb) return &d.vfs_inode;
    for (auto &d : dirs) {
      if (d.vfs_inode.i_sb != nullptr) continue;
      d.fid = {};
      d.fid.type = FID_DIR;
      d.fid.fc = clu;
      d.vfs_inode.i_sb = &sb;
      return &d.vfs_inode;
    }
    return nullptr;
  }
  trfs_inode_pair dirs[4]{};
};

}  // namespace
}  // namespace TRFS_NS
