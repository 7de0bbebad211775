// What the format programs write mounts with the kernel build of the core (on the kernel
// stand-in, as the module would): first step, geometry, caches and the system files.
// Runs in a device box, where the format programs find their mount points.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "trfs2_test_syscard.h"

namespace TRFS_NS {
namespace {

TEST(SUITE(KernelMount), FormattedVolumeMounts) {
  const std::string image = std::string(TOOLS_SCRATCH) + "/kmount_v" + std::to_string(kVariant) + ".img";
  const std::string cfg = std::string(TOOLS_TEST_DATA) + TRFS_PICK("/dashctl-v1.cfg", "/dashctl-v2.cfg");
  unlink(image.c_str());
  const std::string cmd = "truncate -s 12G " + image + " && " + TRFS_PICK(MKFS_V1, MKFS_V2) + " -f " +
                          cfg + " " + image + " > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  {
    Mounted m(image);
    ASSERT_EQ(m.MountToGeometry(), TRFS_OK);
    int capa = -1;
    ASSERT_EQ(bd_ioctl(&m.sb, BD_IOCTL_CAPA_INDEX, &capa), 0);
    ASSERT_EQ(mount_2_system_files(&m.sb, capa), TRFS_OK);
    EXPECT_EQ(m.vol->num_seg, 8u);
    EXPECT_EQ(m.vol->num_flds, 9u);  // root, "system", six rows and "/vexaDB"
    EXPECT_NE(m.vol->log_sector, 0u);
    bd_close(&m.sb);
  }
  unlink(image.c_str());
}

// The v1 volume as dashctl's own format configures it on an 8 GB card (90 % for partition 1,
// the drive focus: parking gets 5 %, little more than one event's reservation), front and
// rear recording 5-second parking files until the parking ring has wrapped several times.
// Each recording must find room by removing the oldest ones; the volume must never latch.
TEST(SUITE(KernelMount), ShortParkingRecordingsWrapTheRingOfTheDashctlFormat) {
  if (kVariant != 1) GTEST_SKIP() << "the v1 volume's shares";
  const std::string image = std::string(TOOLS_SCRATCH) + "/kmount_parking.img";
  const std::string cfg = std::string(TOOLS_TEST_DATA) + "/dashctl-drive-v1.cfg";
  unlink(image.c_str());
  const std::string cmd = "truncate -s 7372M " + image + " && " + MKFS_V1 + " -f " + cfg + " " + image + " > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  {
    FileCoreMount m(image);
    ASSERT_EQ(m.Mount(), TRFS_OK);
    m.Channels((1u << CH_FRONT) | (1u << CH_BACK));
    seg_desc *seg = nullptr;
    for (u32 s = SEG_FIRST_REC; s < m.vol->num_seg; s++)
      if (m.vol->seg[s].rec_type == 2) seg = &m.vol->seg[s];
    ASSERT_NE(seg, nullptr);
    const u32 clus[2] = {80, 48};  // about 5 s of front and rear video
    const char *suffix[2] = {"F_P", "R_P"};
    u32 used = 0, serial = 0;
    for (u32 event = 0; used < 4 * seg->num_clus && event < 2000; event++) {
      trfs_inode_pair pair[2]{};
      struct file f[2]{};
      for (u32 ch = 0; ch < 2; ch++) {
        gate_stand_in.open[seg->rec_type] = static_cast<u8>(ch);
        gate_stand_in.next[seg->rec_type] = 0;
        pair[ch].vfs_inode.i_sb = &m.sb;
        char name[64];
        std::snprintf(name, sizeof name, "2024_0101_%06u_P_%s.mp4", ++serial, suffix[ch]);
        ASSERT_EQ(trfs2_core_create_file(m.Folder(seg->dir_clu), name, 0, &pair[ch].fid), TRFS_OK)
            << "event " << event << " channel " << ch << " fc " << seg->fc;
        f[ch].f_inode = &pair[ch].vfs_inode;
        ASSERT_EQ(trfs2_core_open_file(&pair[ch].vfs_inode, &f[ch], FOPN_WRITE), TRFS_OK);
      }
      for (u32 ch = 0; ch < 2; ch++) {
        fopn_entry &oe = m.vol->fopn[fopn_slot_of(&f[ch])];
        const u32 n = clus[ch] << m.vol->cluster_bits;
        for (u32 pos = 0, g = 0; pos < n; pos += g) {
          oe.pos = pos;
          ASSERT_EQ(trfs2_core_alloc_clusters(&f[ch], ch == 0 && pos == 0, n - pos, &g), TRFS_OK)
              << "event " << event << " channel " << ch << " fc " << seg->fc;
          ASSERT_EQ(trfs2_core_commit_alloc_clusters(&f[ch], g, g), TRFS_OK);
        }
      }
      for (u32 ch = 0; ch < 2; ch++) ASSERT_EQ(trfs2_core_close_file(&f[ch], nullptr), TRFS_OK);
      used += clus[0] + clus[1];
      char name[64];
      bool more = true;
      while (fdel_pop(seg, name, sizeof name, &more)) {
      }
      ASSERT_EQ(m.vol->vol_error, 0u) << "event " << event;
    }
    EXPECT_GE(used, 4 * seg->num_clus);
  }
  gate_stand_in = {};
  unlink(image.c_str());
}

// As above, but in the order separate muxer threads close and create: the front channel's
// next file is created while the rear file of the current event is still open. The next
// event's reservation (front and rear maximum sizes) does not fit beside the open event's:
// the creation removes what lies before the open file, and the next event's first write,
// which the gate holds until the rear file is closed, finds the room its unused
// reservation gave back.
TEST(SUITE(KernelMount), OverlappingParkingEventsOfTheDashctlFormat) {
  if (kVariant != 1) GTEST_SKIP() << "the v1 volume's shares";
  const std::string image = std::string(TOOLS_SCRATCH) + "/kmount_overlap.img";
  const std::string cfg = std::string(TOOLS_TEST_DATA) + "/dashctl-drive-v1.cfg";
  unlink(image.c_str());
  const std::string cmd = "truncate -s 7372M " + image + " && " + MKFS_V1 + " -f " + cfg + " " + image + " > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  {
    FileCoreMount m(image);
    ASSERT_EQ(m.Mount(), TRFS_OK);
    m.Channels((1u << CH_FRONT) | (1u << CH_BACK));
    seg_desc *seg = nullptr;
    for (u32 s = SEG_FIRST_REC; s < m.vol->num_seg; s++)
      if (m.vol->seg[s].rec_type == 2) seg = &m.vol->seg[s];
    ASSERT_NE(seg, nullptr);
    const u32 clus[2] = {80, 48};
    const char *suffix[2] = {"F_P", "R_P"};
    struct rec_file {
      trfs_inode_pair pair{};
      struct file f{};
    };
    std::unique_ptr<rec_file> cur[2], next[2];
    u32 serial = 0;
    auto create = [&](u32 ch, u8 open, std::unique_ptr<rec_file> *out) -> int {
      *out = std::make_unique<rec_file>();
      gate_stand_in.open[seg->rec_type] = open;
      gate_stand_in.next[seg->rec_type] = 0;
      (*out)->pair.vfs_inode.i_sb = &m.sb;
      char name[64];
      std::snprintf(name, sizeof name, "2024_0101_%06u_P_%s.mp4", ++serial, suffix[ch]);
      int rc = trfs2_core_create_file(m.Folder(seg->dir_clu), name, 0, &(*out)->pair.fid);
      if (rc != TRFS_OK) return rc;
      (*out)->f.f_inode = &(*out)->pair.vfs_inode;
      return trfs2_core_open_file(&(*out)->pair.vfs_inode, &(*out)->f, FOPN_WRITE);
    };
    auto fill = [&](u32 ch, rec_file &r) -> int {
      fopn_entry &oe = m.vol->fopn[fopn_slot_of(&r.f)];
      const u32 n = clus[ch] << m.vol->cluster_bits;
      for (u32 pos = 0, g = 0; pos < n; pos += g) {
        oe.pos = pos;
        int rc = trfs2_core_alloc_clusters(&r.f, ch == 0 && pos == 0, n - pos, &g);
        if (rc == TRFS_OK) rc = trfs2_core_commit_alloc_clusters(&r.f, g, g);
        if (rc != TRFS_OK) return rc;
      }
      return TRFS_OK;
    };
    ASSERT_EQ(create(0, 0, &cur[0]), TRFS_OK);
    ASSERT_EQ(create(1, 1, &cur[1]), TRFS_OK);
    ASSERT_EQ(fill(0, *cur[0]), TRFS_OK);
    ASSERT_EQ(fill(1, *cur[1]), TRFS_OK);
    // Every event reserves nearly the whole segment: a few events wrap the ring a few times.
    u32 used = 0;
    for (u32 event = 1; used < 4 * seg->num_clus; event++, used += clus[0] + clus[1]) {
      ASSERT_EQ(trfs2_core_close_file(&cur[0]->f, nullptr), TRFS_OK);
      ASSERT_EQ(create(0, 2, &next[0]), TRFS_OK) << "event " << event << " fc " << seg->fc;
      ASSERT_EQ(trfs2_core_close_file(&cur[1]->f, nullptr), TRFS_OK);
      ASSERT_EQ(create(1, 1, &next[1]), TRFS_OK) << "event " << event << " fc " << seg->fc;
      for (u32 ch = 0; ch < 2; ch++) {
        ASSERT_EQ(fill(ch, *next[ch]), TRFS_OK) << "event " << event << " channel " << ch;
        cur[ch] = std::move(next[ch]);
      }
      char name[64];
      bool more = true;
      while (fdel_pop(seg, name, sizeof name, &more)) {
      }
      ASSERT_EQ(m.vol->vol_error, 0u) << "event " << event;
    }
    for (u32 ch = 0; ch < 2; ch++) ASSERT_EQ(trfs2_core_close_file(&cur[ch]->f, nullptr), TRFS_OK);
  }
  gate_stand_in = {};
  unlink(image.c_str());
}

}  // namespace
}  // namespace TRFS_NS
