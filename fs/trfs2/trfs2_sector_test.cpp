// Sector I/O of a volume: runs of blocks, copies between runs, the latch that stops every
// transfer and the device failures that set it.
#include <vector>

#include "trfs2_test_card.h"

namespace TRFS_NS {
namespace {

TEST(SUITE(Sector), RunsCopiesAndTheLatch) {
  Card card("");
  Mounted m(card.path);
  ASSERT_EQ(m.MountToGeometry(), TRFS_OK);
  super_block *sb = &m.sb;
  const u32 base = m.vol->data_sector + 100;
  std::vector<u8> out(3 * 4096), in(3 * 4096);
  for (size_t k = 0; k < out.size(); k++) out[k] = static_cast<u8>(k * 7 + k / 4096);
  ASSERT_EQ(multi_sector_write(sb, base, out.data(), 3), TRFS_OK);
  ASSERT_EQ(multi_sector_flush(sb), TRFS_OK);
  ASSERT_EQ(multi_sector_read_n_write(sb, base, base + 10, 3), TRFS_OK);
  ASSERT_EQ(multi_sector_flush(sb), TRFS_OK);
  ASSERT_EQ(multi_sector_read(sb, base + 10, in.data(), 3), TRFS_OK);
  EXPECT_EQ(in, out);
  ASSERT_EQ(sector_read(sb, base + 11, in.data()), TRFS_OK);
  EXPECT_TRUE(std::equal(in.begin(), in.begin() + 4096, out.begin() + 4096));
  // A dropped block is read from the card again.
  u8 block[4096];
  ASSERT_EQ(sector_read(sb, base, block), TRFS_OK);
  ASSERT_EQ(sector_drop(sb, base), TRFS_OK);

  // A read failure in the middle of a run stops it and latches the volume; from then on
  // nothing reaches the device.
  m.dev->fail_reads(u64{base + 61} * 8, 8);  // never read, so not in the buffer cache
  EXPECT_EQ(multi_sector_read(sb, base + 60, in.data(), 3), TRFS_E_IO);
  EXPECT_EQ(m.vol->vol_error, 1);
  m.dev->clear_failures();
  const size_t writes = m.dev->writes().size();
  const u64 reads = m.dev->reads_done();
  EXPECT_EQ(sector_write(sb, base, block), TRFS_E_IO);
  EXPECT_EQ(sector_read(sb, base + 50, block), TRFS_E_IO);
  EXPECT_EQ(multi_sector_read_n_write(sb, base, base + 20, 2), TRFS_E_IO);
  EXPECT_EQ(multi_sector_flush(sb), TRFS_E_IO);
  EXPECT_EQ(sector_drop(sb, base), TRFS_E_IO);
  EXPECT_EQ(m.dev->writes().size(), writes);
  EXPECT_EQ(m.dev->reads_done(), reads);
}

TEST(SUITE(Sector), WriteFailureLatchesAtTheFlush) {
  Card card("");
  Mounted m(card.path);
  ASSERT_EQ(m.MountToGeometry(), TRFS_OK);
  u8 block[4096] = {1, 2, 3};
  const u32 at = m.vol->data_sector + 200;
  m.dev->fail_writes(u64{at} * 8, 8);
  EXPECT_EQ(sector_write(&m.sb, at, block), TRFS_OK) << "marked, not yet written";
  EXPECT_EQ(multi_sector_flush(&m.sb), TRFS_E_IO);
  EXPECT_EQ(m.vol->vol_error, 1);
}

}  // namespace
}  // namespace TRFS_NS
