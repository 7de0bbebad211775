// The box reader walks untrusted bytes: it must hand out only boxes that lie wholly inside
// the span, and follow paths through sample entries.
#include "media/mp4_box_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "media/recorded_mp4_layout.h"

namespace L = RecordedMp4Layout;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds small box trees in memory and checks that the reader finds nested boxes, refuses sizes
// that do not fit, and agrees with the layout constants. The helpers nest: one wraps a body in an
// 8-byte head, the other joins siblings, so a region is written from the innermost box outwards.
Bytes box(const char* type, const Bytes& body) {
  Bytes b(8);
  L::store_be32(b.data(), uint32_t(8 + body.size()));
  memcpy(&b[4], type, 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Mp4BoxReader, FollowsPathsThroughSampleEntries) {
  // The 78 and 8 zero bytes fill the places of the sample entry's and stsd's own fields, which the
  // path walk has to skip.
  Bytes avc1 = cat(Bytes(78, 0), box("avcC", {1, 2, 3}));
  Bytes stsd = cat(Bytes(8, 0), box("avc1", avc1));
  Bytes trak = box("trak", box("mdia", box("minf", box("stbl", box("stsd", stsd)))));
  Bytes region = cat(box("ftyp", Bytes(20, 0)), box("moov", cat(box("mvhd", {}), trak)));
  auto avcc = L::mp4_box_path(region, {L::fourcc("moov"), L::fourcc("trak"), L::fourcc("mdia"),
                                       L::fourcc("minf"), L::fourcc("stbl"), L::fourcc("stsd"),
                                       L::fourcc("avc1"), L::fourcc("avcC")});
  ASSERT_TRUE(avcc);
  EXPECT_EQ(avcc->size, 11u);
  EXPECT_EQ(Bytes(avcc->body.begin(), avcc->body.end()), (Bytes{1, 2, 3}));
  EXPECT_FALSE(L::mp4_box_path(region, {L::fourcc("moov"), L::fourcc("udta")}));
}

TEST(Mp4BoxReader, RefusesBoxesOutsideTheSpan) {
  struct Case {
    const char* what;
    // The box built below is 16 bytes long, so 7 and 17 each miss the valid range by one.
    uint32_t size;
  } cases[] = {{"size 0", 0}, {"smaller than its head", 7}, {"runs past the end", 17}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = box("free", Bytes(8, 0));
    L::store_be32(b.data(), c.size);
    size_t pos = 0;
    EXPECT_FALSE(L::mp4_box_next(b, pos));
    // A refused box must leave the position where it was.
    EXPECT_EQ(pos, 0u);
  }
  Bytes two = cat(box("free", {}), box("mdat", {9}));
  size_t pos = 0;
  ASSERT_TRUE(L::mp4_box_next(two, pos));
  auto second = L::mp4_box_next(two, pos);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, L::BOX_MDAT);
  EXPECT_FALSE(L::mp4_box_next(two, pos));
}

TEST(RecordedMp4Layout, RegionsAddUp) {
  EXPECT_EQ(L::FTYP_SIZE + L::MOOV_MAX_SIZE + 8, L::HEADER_SIZE);
  // The largest moov still leaves 8 bytes, just enough for the head of an empty free box.
  EXPECT_EQ(L::free_size_after(L::MOOV_MAX_SIZE), 8u);
  EXPECT_EQ(L::TRAILER_MAX_SIZE, 191928u + 28796u);
  EXPECT_EQ(L::BOX_FTYP, 0x66747970u);
}

}  // namespace
