// Volume recognition, geometry, the write-total sector and the on-card error log, on cards
// made by the independent image builder (tests/trfs/trfs_image.py), in the build of the
// variant this file is compiled for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <atomic>
#include <string>

#include "kstub/sched.h"
#include "trfs2_test_card.h"

namespace TRFS_NS {
namespace {

struct GeometryCase {
  const char *name;
  std::string options;
};

class SUITE(Geometry) : public testing::TestWithParam<GeometryCase> {};

// The core reports the geometry the builder intended, converted to 4096-byte I/O blocks.
TEST_P(SUITE(Geometry), RecognisesBuilderVolumes) {
  const GeometryCase &c = GetParam();
  Card card(c.options);
  Mounted m(card.path);
  ASSERT_EQ(m.MountToGeometry(), TRFS_OK);
  const trfs2_volume &v = *m.vol;
  const u32 shift = 3;  // 4096-byte blocks of 512-byte sectors
  EXPECT_EQ(SECTOR_BITS, 12u);
  EXPECT_EQ(TRFS2_SECTOR_BITS, 12u);
  EXPECT_EQ(v.part_start, card.Get("part_start") >> shift);
  EXPECT_EQ(v.part_start_index, card.Get("part_start") & 7);
  EXPECT_EQ(v.num_sectors, card.Get("part_sectors") >> shift);
  EXPECT_EQ(v.wt_sector, card.Get("wt_sector") >> shift);
  EXPECT_EQ(v.wt_index, card.Get("wt_sector") & 7);
  EXPECT_EQ(v.cluster_bits, card.Get("cluster_bits"));
  EXPECT_EQ(v.clu_blk_bits, card.Get("cluster_bits") - 12);
  EXPECT_EQ(v.clu_dentry_bits, card.Get("cluster_bits") - 5);
  EXPECT_EQ(v.fat1_sector, card.Get("fat1") >> shift);
  EXPECT_EQ(v.fat2_sector, card.Get("fat2") >> shift);
  EXPECT_EQ(v.data_sector, card.Get("data") >> shift);
  EXPECT_EQ(v.fat_sectors, card.Get("fat_sectors") >> shift);
  EXPECT_EQ(v.num_clusters, card.Get("num_clusters"));
  EXPECT_EQ(v.rec_sector_bits, 9u);
  EXPECT_EQ(std::string(trfs2_dummy_vmap), card.geo.at("label"));
  // Cluster 2 and every allocation unit start on an allocation-unit boundary of the card.
  EXPECT_EQ((u64{v.data_sector} << 12) % TRFS_ALLOC_UNIT, 0u);
}

INSTANTIATE(
    Cards, SUITE(Geometry),
    testing::Values(GeometryCase{"bare_32k", "--cluster-kib 32 --label CARD01"},
                    GeometryCase{"bare_4k", "--cluster-kib 4"},
                    GeometryCase{"bare_64k_big", "--card-mib 2048 --cluster-kib 64"},
                    GeometryCase{"mbr_32k", "--mbr --cluster-kib 32 --label FRONT"},
                    GeometryCase{"mbr_far_p1", "--mbr --p1-start 32768 --p1-mib 600 --cluster-kib 64"},
                    GeometryCase{"mbr_p2_sized", "--mbr --p1-mib 520 --p2-mib 100 --card-mib 700"}),
    [](const testing::TestParamInfo<GeometryCase> &info) { return std::string(info.param.name); });

// Cards this variant must refuse as not being its volume, each with a damaged or foreign
// first sector, or a partition table that does not fit the card.
TEST(SUITE(Recognition), RefusesForeignAndDamagedVolumes) {
  constexpr int kOther = kVariant == 2 ? 1 : 2;
  struct Case {
    const char *name;
    std::string options;
    int variant;
    std::function<void(const Card &)> damage;
    int want;
    const char *says = nullptr;  // a console line the refusal prints
  };
  const auto first_sector = [](const Card &c) { return u64{c.Get("part_start")} * 512; };
  std::vector<Case> cases = {
      {"other variant, bare", "", kOther, nullptr, TRFS_E_NOT_VOLUME},
      {"other variant, mbr", "--mbr", kOther, nullptr, TRFS_E_NOT_VOLUME},
      {"empty entry of this variant", "--mbr", kVariant,
       [](const Card &c) { c.PatchLe32(TRFS_MBR_ENTRY_SIZE, 0); }, TRFS_E_NOT_VOLUME},
      {"no mbr signature", "--mbr", kVariant, [](const Card &c) { c.PatchLe32(508, 0); },
       TRFS_E_NOT_VOLUME},
      {"partition past the card", "--mbr", kVariant,
       [](const Card &c) { c.PatchLe32(TRFS_MBR_ENTRY_SIZE, 0x7FFFFFFF); }, TRFS_E_NOT_VOLUME},
      {"end signature", "", kVariant,
       [&](const Card &c) { c.PatchLe32(first_sector(c) + 508, 0); }, TRFS_E_NOT_VOLUME},
      {"unreadable sector 0", "", kVariant, nullptr, TRFS_E_IO},
  };
  if (kVariant == 2) {
    cases.push_back({"record copied to another start", "--mbr", 2,
                     [&](const Card &c) { c.PatchLe32(first_sector(c) + 24, 0); },
                     TRFS_E_NOT_VOLUME});
    cases.push_back({"record of another size", "--mbr", 2,
                     [&](const Card &c) { c.PatchLe32(first_sector(c) + 16, c.Get("part_sectors") - 8); },
                     TRFS_E_NOT_VOLUME});
    cases.push_back({"clusters beyond the volume", "", 2,
                     [&](const Card &c) { c.PatchLe32(first_sector(c) + 20, c.Get("num_clusters") + 1); },
                     TRFS_E_NOT_VOLUME});
    cases.push_back({"clusters past the FAT32 limit", "", 2,
                     [&](const Card &c) { c.PatchLe32(first_sector(c) + 20, 0x0FFFFFF8); },
                     TRFS_E_NOT_VOLUME,
                     "vol_load_geometry : num_clusters = 268435448 is above the FAT32 limit 268435447"});
    cases.push_back({"cluster smaller than a block", "", 2,
                     [&](const Card &c) { c.PatchLe32(first_sector(c) + 12, 9); }, TRFS_E_NOT_VOLUME});
    cases.push_back({"huge cluster", "", 2,
                     [&](const Card &c) { c.PatchLe32(first_sector(c) + 12, 40); }, TRFS_E_NOT_VOLUME});
    cases.push_back({"sector larger than a block", "", 2,
                     [&](const Card &c) { c.PatchLe32(first_sector(c) + 8, 13); }, TRFS_E_NOT_VOLUME});
    cases.push_back({"fat past the data area", "", 2,
                     [&](const Card &c) { c.PatchLe32(first_sector(c) + 40, 0x01000000); },
                     TRFS_E_NOT_VOLUME});
    cases.push_back({"fat too small for the clusters", "", 2,
                     [&](const Card &c) { c.PatchLe32(first_sector(c) + 40, 8); }, TRFS_E_NOT_VOLUME});
  } else {
    cases.push_back({"no fats", "", 1, [&](const Card &c) { c.Patch(first_sector(c) + 16, "\0", 1); },
                     TRFS_E_NOT_VOLUME});
    cases.push_back({"odd sectors per cluster", "", 1,
                     [&](const Card &c) { c.Patch(first_sector(c) + 13, "\x03", 1); }, TRFS_E_NOT_VOLUME});
    cases.push_back({"bytes per sector 0", "", 1,
                     [&](const Card &c) { c.Patch(first_sector(c) + 11, "\0\0", 2); }, TRFS_E_NOT_VOLUME});
    cases.push_back({"fat bigger than the volume", "", 1,
                     [&](const Card &c) { c.PatchLe32(first_sector(c) + 36, 0x40000000); },
                     TRFS_E_NOT_VOLUME});
    cases.push_back({"fat too small for the clusters", "", 1,
                     [&](const Card &c) { c.PatchLe32(first_sector(c) + 36, 8); }, TRFS_E_NOT_VOLUME});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Card card(c.options, c.variant);
    if (c.damage) c.damage(card);
    Mounted m(card.path);
    if (c.want == TRFS_E_IO) m.dev->fail_reads(0, 1);
    kstub_printk_capture_begin();
    EXPECT_EQ(m.MountToGeometry(), c.want);
    const std::string console = kstub_printk_capture_end();
    if (c.says) {
      EXPECT_NE(console.find(c.says), std::string::npos) << console;
    }
  }
}

TEST(SUITE(Recognition), MountTableAndCapacity) {
  Card card("--card-mib 512");
  Mounted m(card.path);
  EXPECT_EQ(m.MountToGeometry(), TRFS_E_IO) << "a card of exactly 512 MiB has no class";
  fs_mount[2] = {1, &m.sb};
  int slot = -1;
  EXPECT_EQ(trfs2_mount_1_vol(&m.sb, &slot), TRFS_E_MOUNTED);
  fs_mount[2] = {0, nullptr};
  super_block others[TRFS_MAX_MOUNT];
  for (u32 k = 0; k < TRFS_MAX_MOUNT; k++) fs_mount[k] = {1, &others[k]};
  EXPECT_EQ(trfs2_mount_1_vol(&m.sb, &slot), TRFS_E_NOMEM);
  EXPECT_EQ(slot, 4);
  EXPECT_EQ(trfs2_mount_1_vol(&m.sb, nullptr), TRFS_E_INVAL);
  fs_init();
}

// The block-device layer answers -1 while closed and after an I/O failure until reopened;
// a dropped block is read again from the card.
TEST(SUITE(OsLayer), BlockDeviceRules) {
  Card card("");
  Mounted m(card.path);
  ASSERT_EQ(sb_set_blocksize(&m.sb, 4096), 4096);
  bd_buf *bh = nullptr;
  EXPECT_EQ(bd_read(&m.sb, 0, &bh), -1) << "not open";
  EXPECT_EQ(bd_flush(&m.sb), -1);
  ASSERT_EQ(bd_open(&m.sb), 0);
  EXPECT_EQ(m.vol->bd.block_size, 4096u);
  EXPECT_EQ(m.vol->bd.block_bits, 12u);
  EXPECT_EQ(m.vol->bd.num_blocks, 640u * 256);

  int capa = -1;
  EXPECT_EQ(bd_ioctl(&m.sb, BD_IOCTL_NOP, nullptr), 0);
  EXPECT_EQ(bd_ioctl(&m.sb, BD_IOCTL_CAPA_INDEX, &capa), 0);
  EXPECT_EQ(capa, 0);
  EXPECT_EQ(bd_ioctl(&m.sb, BD_IOCTL_CAPA_INDEX, nullptr), -1);
  EXPECT_EQ(bd_ioctl(&m.sb, 1, &capa), -1);

  // A block written and flushed, then changed in memory without writing, then dropped:
  // the next read shows the card's content again.
  ASSERT_EQ(bd_get(&m.sb, 100, &bh), 0);
  std::memset(bd_data(bh), 0xAB, 4096);
  EXPECT_EQ(bd_write(&m.sb, bh), 0);
  bd_release(bh);
  EXPECT_EQ(bd_flush(&m.sb), 0);
  EXPECT_EQ(bd_sync(&m.sb), 0);
  EXPECT_EQ(m.dev->flushes(), 1u);
  ASSERT_EQ(bd_read(&m.sb, 100, &bh), 0);
  bd_data(bh)[0] = 0;
  bd_release(bh);
  ASSERT_EQ(bd_drop(&m.sb, 100, &bh), 0);
  ASSERT_NE(bh, nullptr);
  bd_release(bh);
  ASSERT_EQ(bd_read(&m.sb, 100, &bh), 0);
  EXPECT_EQ(bd_data(bh)[0], 0xAB);
  bd_release(bh);
  ASSERT_EQ(bd_drop(&m.sb, 101, &bh), 0);
  EXPECT_EQ(bh, nullptr) << "an uncached block has no buffer";

  m.dev->fail_reads(200 * 8, 1);
  EXPECT_EQ(bd_read(&m.sb, 200, &bh), -1);
  EXPECT_EQ(m.vol->bd.io_failed, 1);
  EXPECT_EQ(bd_read(&m.sb, 100, &bh), -1) << "the failure sticks";
  EXPECT_EQ(bd_open(&m.sb), 0) << "already open: no reset";
  EXPECT_EQ(m.vol->bd.io_failed, 1);
  bd_close(&m.sb);
  EXPECT_EQ(bd_open(&m.sb), 0);
  EXPECT_EQ(m.vol->bd.io_failed, 0) << "a new open clears the failure";
  ASSERT_EQ(bd_read(&m.sb, 100, &bh), 0);
  bd_release(bh);
  bd_close(&m.sb);
}

// --- write-total sector ---------------------------------------------------------------------

TEST(SUITE(WriteTotal), CreatedThenCountedAndOtherSlotKept) {
  Card card("--mbr");
  const u64 wt = u64{card.Get("wt_sector")} * 512;
  const u32 other = TRFS_PICK(448, 432);
  const std::string image = card.path + ".mounted";
  {
    Mounted m(card.path);
    ASSERT_EQ(m.MountToGeometry(), TRFS_OK);
    m.vol->log_sector = m.vol->data_sector + 5;  // where the journal would be
    m.vol->write_total = (u64{3} << 20) + 12345;
    EXPECT_EQ(vol_update_write_total(&m.sb, m.vol.get()), TRFS_OK);
    EXPECT_EQ(m.vol->vol_error, 0);
    ASSERT_TRUE(m.dev->save(image));
  }
  const u32 log_dev = (card.Get("data") + 5 * 8);
  std::string mine = "slot" + std::to_string(TRFS_PART_INDEX);
  std::string theirs = "slot" + std::to_string(1 - TRFS_PART_INDEX);
  std::string got = card.Tool("write-total --image " + image);
  EXPECT_NE(got.find("magic=0x2020bab0"), std::string::npos) << got;
  EXPECT_NE(got.find("end_signature=0xaa55"), std::string::npos) << got;
  EXPECT_NE(got.find(mine + "=0," + std::to_string(log_dev) + ",3,0"), std::string::npos) << got;
  EXPECT_NE(got.find(theirs + "=0,0,0,0"), std::string::npos) << got;
  {
    // The other variant's slot must stay as it is.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    u8 b[4];
    le32_store(b, 77);
    f.seekp(static_cast<std::streamoff>(wt + other));
    f.write(reinterpret_cast<const char *>(b), 4);
    le32_store(b, 99);
    f.seekp(static_cast<std::streamoff>(wt + other + 8));
    f.write(reinterpret_cast<const char *>(b), 4);
  }

  for (u32 mount = 1; mount <= 2; mount++) {
    Mounted m(image);
    ASSERT_EQ(m.MountToGeometry(), TRFS_OK);
    m.vol->log_sector = 1;  // no longer written once the slot exists
    m.vol->write_total = u64{10 * mount} << 20;
    EXPECT_EQ(vol_update_write_total(&m.sb, m.vol.get()), TRFS_OK);
    m.dev->cut_now();  // what was flushed must survive a power loss
    m.dev->power_on();
    ASSERT_TRUE(m.dev->save(image));
    got = card.Tool("write-total --image " + image);
    EXPECT_NE(got.find(mine + "=" + std::to_string(mount) + "," + std::to_string(log_dev) + "," +
                       std::to_string(10 * mount) + ",0"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find(theirs + "=77,0,99,0"), std::string::npos) << got;
  }
  unlink(image.c_str());
}

TEST(SUITE(WriteTotal), BareVolumeNeverTouchesIt) {
  Card card("");
  Mounted m(card.path);
  ASSERT_EQ(m.MountToGeometry(), TRFS_OK);
  EXPECT_EQ(vol_update_write_total(&m.sb, m.vol.get()), TRFS_OK);
  EXPECT_TRUE(m.dev->writes().empty());
}

TEST(SUITE(WriteTotal), UnwritableCardLatchesTheVolume) {
  Card card("--mbr");
  Mounted m(card.path);
  ASSERT_EQ(m.MountToGeometry(), TRFS_OK);
  m.dev->fail_writes(card.Get("wt_sector"), 1);
  kstub_printk_capture_begin();
  EXPECT_EQ(vol_update_write_total(&m.sb, m.vol.get()), TRFS_E_IO);
  std::string console = kstub_printk_capture_end();
  EXPECT_EQ(m.vol->vol_error, 1);
  EXPECT_NE(console.find(" <Warn> vol_update_write_total : Memory card is not writable.\n"),
            std::string::npos)
      << console;
}

// --- on-card error log ------------------------------------------------------------------------

const std::string kHeader = "Initialized. (v2.42x-240523-Linux-Vexa, v2.42-230420-Vexa)\r\n";

struct LogFixture {
  Card card;
  explicit LogFixture(const std::string &options = "--mbr") : card(options + " --errlog ERRLOG.TXT") {
    std::strcpy(errlog_file_name, "errlog.txt");
    kstub_set_clock(1716430909);  // 2024-05-23 02:21:49
  }
  ~LogFixture() {
    errlog_file_name[0] = '\0';
    trfs2_force_print_info = 0;
    kstub_release_clock();
  }
  std::unique_ptr<Mounted> Mount(const std::string &image) {
    auto m = std::make_unique<Mounted>(image);
    EXPECT_EQ(m->MountToGeometry(), TRFS_OK);
    EXPECT_EQ(errlog_init(&m->sb), TRFS_OK);
    EXPECT_EQ(trfs2_errlog_enable, 1);
    return m;
  }
};

TEST(SUITE(ErrorLog), AppendsWithStampsAndSurvivesARemount) {
  LogFixture f;
  const std::string image = f.card.path + ".mounted";
  {
    auto m = f.Mount(f.card.path);
    TRFS_ERR("%s\n", "abc");
    TRFS_WARN("part ");  // no newline: the next text continues the line without a stamp
    TRFS_ERR("rest\r\n");
    trfs2_force_print_info = 1;
    TRFS_INFO("mount info %d\n", 7);  // collected, reaches the card with the next error
    trfs2_force_print_info = 0;
    TRFS_INFO("not collected\n");
    m->dev->cut_now();  // power lost right after the last append
    m->dev->power_on();
    ASSERT_TRUE(m->dev->save(image));
  }
  const std::string after_first = kHeader + "[240523-02:21:49] <Err> abc\r\n" +
                                  "[240523-02:21:49] <Warn> part rest\r\n";
  EXPECT_EQ(f.card.Cat(image, "ERRLOG.TXT"), after_first);
  {
    auto m = f.Mount(image);
    kstub_set_clock(1716430909 + 61);
    TRFS_ERR("again\n");
    ASSERT_TRUE(m->dev->save(image));
  }
  EXPECT_EQ(f.card.Cat(image, "ERRLOG.TXT"), after_first + "[240523-02:21:49] mount info 7\r\n" +
                                                 "[240523-02:22:50] <Err> again\r\n");
  unlink(image.c_str());
}

// A power loss at any write of an append, however the card settles its unflushed writes,
// leaves the log as it was or with the whole new line: the length in the entry never covers
// text that did not reach the card.
TEST(SUITE(ErrorLog), PowerLossDuringAnAppendKeepsTheLogWhole) {
  LogFixture f;
  const std::string text(200, 'z');
  const std::string line = "[240523-02:21:49] <Err> " + text + "\r\n";
  const u32 spc = (1u << f.card.Get("cluster_bits")) / 512;
  auto sector_of = [&](u32 clu) { return f.card.Get("data") + u64{clu - 2} * spc; };
  // The log as its entry (third of the folder "system") gives it.
  auto log_text = [&](kstub::CrashBlockDevice &dev) {
    u8 dir[512], data[512];
    EXPECT_EQ(dev.read(sector_of(3), dir, 1), 0);
    EXPECT_EQ(dev.read(sector_of(f.card.Get("errlog_cluster")), data, 1), 0);
    return std::string(reinterpret_cast<char *>(data), std::min<u32>(le32_load(dir + 2 * 32 + 28), 512));
  };
  auto append = [&](kstub::CrashBlockDevice &dev) {
    Mounted m(dev);
    if (m.MountToGeometry() == TRFS_OK && errlog_init(&m.sb) == TRFS_OK) TRFS_ERR("%s\n", text.c_str());
    errlog_close();
  };
  for (const auto &settings : PowerLossModes(8)) {
    SCOPED_TRACE(ModeName(settings));
    const u64 writes = kstub::run_powerloss_linear(
        f.card.path, append,
        [&](kstub::CrashBlockDevice &dev, u64 n) {
          const std::string got = log_text(dev);
          EXPECT_TRUE(got == kHeader || got == kHeader + line) << "cut after write " << n << ": " << got;
        },
        settings);
    EXPECT_GE(writes, 2u);
  }
}

TEST(SUITE(ErrorLog), FullLogRestartsWithTheReinitializedHeader) {
  LogFixture f("--cluster-kib 4");
  const std::string image = f.card.path + ".mounted";
  auto m = f.Mount(f.card.path);
  const std::string line(100, 'x');
  for (int k = 0; k < 40; k++) TRFS_ERR("%s\n", line.c_str());  // 40 x 127 bytes > 4096
  const std::string entry = "[240523-02:21:49] <Err> " + line + "\r\n";
  const std::string reinit = "Re-initialized. (v2.42x-240523-Linux-Vexa, v2.42-230420-Vexa)\r\n";
  std::string want = kHeader;
  for (int k = 0; k < 40; k++) {
    if (want.size() + entry.size() > 4096) want = reinit;
    want += entry;
  }
  ASSERT_TRUE(m->dev->save(image));
  EXPECT_EQ(f.card.Cat(image, "ERRLOG.TXT"), want);
  // Collected information text longer than the log is cut to what fits behind the header,
  // never written past the log's cluster.
  trfs2_force_print_info = 1;
  const std::string info(1000, 'i');
  for (int k = 0; k < 20; k++) TRFS_INFO("%s\n", info.c_str());
  trfs2_force_print_info = 0;
  TRFS_ERR("end\n");
  ASSERT_TRUE(m->dev->save(image));
  EXPECT_EQ(f.card.Cat(image, "ERRLOG.TXT"), reinit + "[240523-02:21:49] <Err> end\r\n");
  const u32 log_block = m->vol->data_sector + ((4 - 2) << m->vol->clu_blk_bits);
  for (const auto &w : m->dev->writes()) {
    if (w.sector >= u64{log_block} * 8 && w.sector < u64{log_block + 8} * 8) {
      EXPECT_LT(w.sector, u64{log_block + 1} * 8) << "written past the log's cluster";
    }
  }
  // The log's cluster shares a cached 32 KiB block with its folder; writing that block back
  // must not put old log text on the card.
  ASSERT_EQ(fs_sync(&m->sb), TRFS_OK);
  ASSERT_TRUE(m->dev->save(image));
  EXPECT_EQ(f.card.Cat(image, "ERRLOG.TXT"), reinit + "[240523-02:21:49] <Err> end\r\n");
  unlink(image.c_str());
}

// Messages of the glue come from outside the core mutex and take it on their way to the log;
// a fatal signal while waiting ends the wait without writing.
TEST(SUITE(ErrorLog), GlueMessagesTakeTheCoreMutex) {
  LogFixture f;
  const std::string image = f.card.path + ".mounted";
  auto m = f.Mount(f.card.path);
  os_mutex_lock(&fs_mutex);  // an exported core call in progress
  std::atomic<int> done{0};
  std::thread glue([&] {
    trfs_msg(TRFS_PICK("fs/trfs/trfs_super", "fs/trfs2/trfs2_super"), TRFS_MSG_ERR, "glue 1\n");
    done = 1;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(done, 0) << "the glue's message must wait for the core mutex";
  os_mutex_unlock(&fs_mutex);
  glue.join();
  EXPECT_EQ(done, 1);

  os_mutex_lock(&fs_mutex);
  std::thread killed([&] {
    kstub_send_fatal_signal(kstub_current());
    EXPECT_EQ(trfs2_print_error("lost\r\n", 6), TRFS_E_INTR);
    kstub_clear_fatal_signal(kstub_current());
  });
  killed.join();
  os_mutex_unlock(&fs_mutex);
  ASSERT_TRUE(m->dev->save(image));
  EXPECT_EQ(f.card.Cat(image, "ERRLOG.TXT"), kHeader + "[240523-02:21:49] <Err> glue 1\r\n");
  EXPECT_EQ(trfs2_print_error(nullptr, 1), TRFS_E_INVAL);
  unlink(image.c_str());
}

// An exported call whose wait for the core mutex is interrupted holds no lock: another call
// is in the core, in the same directory cache the log's append goes through. Its message
// reaches the console; the card and the caches stay the holder's.
TEST(SUITE(ErrorLog), AnInterruptedWaitLeavesTheLogToTheMutexHolder) {
  LogFixture f;
  const std::string image = f.card.path + ".mounted";
  auto m = f.Mount(f.card.path);
  os_mutex_lock(&fs_mutex);  // an exported core call in progress
  const size_t writes = m->dev->writes().size();
  std::string console;
  std::thread killed([&] {
    kstub_send_fatal_signal(kstub_current());
    kstub_printk_capture_begin();
    EXPECT_EQ(trfs2_sync_vol(&m->sb), TRFS_E_INTR);
    u32 cluster = 0;
    inode dir{};
    EXPECT_EQ(trfs2_map_cluster(&dir, 0, &cluster), TRFS_E_INTR);
    console = kstub_printk_capture_end();
    kstub_clear_fatal_signal(kstub_current());
  });
  killed.join();
  EXPECT_EQ(m->dev->writes().size(), writes) << "the card was written without the core mutex";
  os_mutex_unlock(&fs_mutex);
  EXPECT_NE(console.find(TRFS_STR(trfs2_sync_vol) " : mutex_lock_killable() failed."), std::string::npos)
      << console;
  EXPECT_NE(console.find(TRFS_STR(trfs2_map_cluster) " : mutex_lock_killable() failed."), std::string::npos);
  ASSERT_TRUE(m->dev->save(image));
  EXPECT_EQ(f.card.Cat(image, "ERRLOG.TXT"), kHeader);
  unlink(image.c_str());
}

TEST(SUITE(ErrorLog), ClosedOrMissingLogWritesNothing) {
  LogFixture f("--mbr");
  Mounted m(f.card.path);
  ASSERT_EQ(m.MountToGeometry(), TRFS_OK);
  std::strcpy(errlog_file_name, "OTHER.LOG");
  EXPECT_EQ(errlog_init(&m.sb), TRFS_OK) << "an unknown log name is not an error";
  EXPECT_EQ(trfs2_errlog_enable, 0);
  std::strcpy(errlog_file_name, "bad*name.txt");
  EXPECT_EQ(errlog_init(&m.sb), TRFS_E_NAME);
  const size_t writes = m.dev->writes().size();
  TRFS_ERR("nobody reads this\n");
  EXPECT_EQ(m.dev->writes().size(), writes);
}

// The folder "system" holds the log's entry in its second cluster; the link to that cluster
// breaks while the log is open. The integrity failure found while the log records a message
// must not be logged through the same broken link again and again.
TEST(SUITE(ErrorLog), BrokenLinkFoundWhileLoggingEndsTheAppend) {
  LogFixture f("--cluster-kib 4");
  const u64 data = f.card.Get("data"), fat1 = f.card.Get("fat1");
  auto cluster_at = [&](u32 clu) { return (data + (clu - 2) * 8) * 512; };
  char entry[32];
  {
    std::ifstream in(f.card.path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(cluster_at(3) + 2 * 32));
    in.read(entry, 32);
  }
  std::string deleted(32, '\0');
  deleted[0] = static_cast<char>(0xE5);
  for (u32 k = 2; k < 128; k++) f.card.Patch(cluster_at(3) + k * 32, deleted.data(), 32);
  f.card.Patch(cluster_at(5), entry, 32);  // entry 128: first of the second cluster
  f.card.PatchLe32(fat1 * 512 + 3 * 4, 5);
  f.card.PatchLe32(fat1 * 512 + 5 * 4, FAT_EOC);
  auto m = f.Mount(f.card.path);
  u32 block, offset;
  fat_entry_pos(m->vol.get(), 3, &block, &offset);
  le32_store(fat_cache_get_blk(&m->sb, block) + offset, 1);
  fat_cache_release_blk(&m->sb, block);
  kstub_printk_capture_begin();
  TRFS_ERR("boom\n");
  const std::string console = kstub_printk_capture_end();
  EXPECT_NE(console.find("broken chain clu=3 next=1"), std::string::npos) << console;
  EXPECT_EQ(m->vol->vol_error, 1);
}

TEST(SUITE(ErrorLog), DamagedLogEntryIsAnIntegrityFailure) {
  LogFixture f("");
  const u64 sectors_per_cluster = u64{1} << (f.card.Get("cluster_bits") - 9);
  const u64 system_dir = (f.card.Get("data") + sectors_per_cluster) * 512;  // cluster 3
  // The log's entry is the third of the folder "system" (after "." and ".."); its size field
  // claims more than one cluster.
  f.card.PatchLe32(system_dir + 2 * 32 + 28, 1u << 20);
  Mounted m(f.card.path);
  ASSERT_EQ(m.MountToGeometry(), TRFS_OK);
  // An earlier failure at a site of another source file spends only its own budget: the
  // log's failure still prints the forced-check line.
  pr_budget_reset();
  seg_desc seg{};
  seg.first_clu = 100;
  seg.last_clu = 199;
  EXPECT_EQ(fat_chain_alloc(&m.sb, &seg, 100, 2, 1), TRFS_E_IO);
  m.vol->vol_error = 0;
  std::strcpy(errlog_file_name, "ERRLOG.TXT");
  kstub_printk_capture_begin();
  EXPECT_EQ(errlog_init(&m.sb), TRFS_E_IO);
  const std::string console = kstub_printk_capture_end();
  EXPECT_NE(console.find(" <Err> FSCK forced at next mount time.\n"), std::string::npos) << console;
  EXPECT_EQ(m.vol->vol_error, 1);
  EXPECT_EQ(trfs2_errlog_enable, 0);
}

}  // namespace
}  // namespace TRFS_NS
