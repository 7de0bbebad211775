// The header reader against headers the writer produced, and against damaged ones.
#include <gtest/gtest.h>

#include <memory>

#include "trmx/trmx.h"
#include "trmx/trmx_test_util.h"
#include "trmx/trmx_tree.h"

using namespace trmx_test;
namespace L = RecordedMp4Layout;

namespace {

constexpr trmx_recover_params PARAMS = {0x100000, 66, 1920, 1080, 15, 15};

// Each test starts from a header that trmx_mp4_recover wrote into a fresh recording, then parses
// it as it is or after damaging it.
class HeaderReader : public ::testing::Test {
 protected:
  void SetUp() override {
    Bytes media;
    // Gives 30 video samples, a key frame at 0, 10 and 20, and a PCM chunk after every odd sample,
    // 15 in all. The counts expected below follow from this.
    for (int i = 0; i < 30; i++) {
      append(media, video_sample(i % 10 == 0, i % 10, 200 + i));
      if (i % 2) append(media, pcm_chunk());
    }
    write_file(path_, recording({}, 0x100000, 8, media));
    ASSERT_EQ(trmx_mp4_recover(path_.c_str(), &PARAMS), TRMX_RECOVER_OK);
    header_ = read_file(path_);
    // Keeps only the header region; the media after it is not needed for parsing.
    header_.resize(0x100000);
  }
  void TearDown() override { unlink(path_.c_str()); }

  // The tree is reset on every call because parsed sizes and track counts add up, and one test
  // parses several headers into the same tree.
  int parse(const Bytes& region) {
    trmx_set_params(PARAMS);
    init_mp4_tree(tree_.get());
    FILE* f = fmemopen(const_cast<uint8_t*>(region.data()), region.size(), "rb");
    int rc = parse_mp4_header(f, buffer_.get(), tree_.get());
    fclose(f);
    return rc;
  }
  // In these headers moov starts at byte 28, and its size is the first field there.
  uint32_t moov_size() { return L::load_be32(&header_[28]); }
  // Puts a box of the given type and size at the end of moov, taken from free.
  void insert_in_moov(const char* type, uint32_t size) {
    uint32_t end = 28 + moov_size();
    // Must be read before the fill below, which overwrites the head of free. What moov gains, free
    // loses, so the region keeps its length: a box of 38 bytes moves free 38 bytes on and makes it
    // 38 smaller.
    uint32_t free_size = L::load_be32(&header_[end]);
    L::store_be32(&header_[28], moov_size() + size);
    std::fill(header_.begin() + end, header_.begin() + end + size, 0);
    L::store_be32(&header_[end], size);
    memcpy(&header_[end + 4], type, 4);
    L::store_be32(&header_[end + size], free_size - size);
    memcpy(&header_[end + size + 4], "free", 4);
  }

  std::string path_ = temp_path("parse.mp4");
  Bytes header_;
  std::unique_ptr<mp4_box_tree> tree_ = std::make_unique<mp4_box_tree>();
  std::unique_ptr<uint8_t[]> buffer_ = std::make_unique<uint8_t[]>(TRMX_BUFFER_SIZE);
};

TEST_F(HeaderReader, WrittenHeaderReadsBackComplete) {
  ASSERT_EQ(parse(header_), 0);
  EXPECT_EQ(verify_mp4_tree(tree_.get()), 0);
  const mp4_moov& m = tree_->moov;
  EXPECT_EQ(m.track_count, 2u);
  EXPECT_EQ(m.trak[0].mdia.minf.stbl.stsz.sample_count, 30u);
  EXPECT_EQ(m.trak[0].mdia.minf.stbl.stss.entry_count, 3u);
  EXPECT_EQ(m.trak[1].mdia.minf.stbl.stco.entry_count, 15u);
  EXPECT_EQ(m.trak[0].mdia.mdhd.duration, 2000u);  // 30 frames at 15 fps
  // Each of the 15 chunks counts for 1024 units of the audio track's time scale.
  EXPECT_EQ(m.trak[1].mdia.mdhd.duration, 15u * 1024);
  EXPECT_EQ(m.mvhd.duration, 2000u);
  EXPECT_EQ(std::string(m.trak[1].mdia.hdlr.name, m.trak[1].mdia.hdlr.name_length),
            "SoundHandler");
  EXPECT_EQ(tree_->free.head.parsed_size, tree_->free.head.size);
  // Parsed bytes are added to every parent, so the root reaches the full region size only if no
  // byte was stepped over.
  EXPECT_EQ(tree_->root.parsed_size, 0x100000u);
}

TEST_F(HeaderReader, UnknownBoxIsSteppedOverAndFailsTheCheck) {
  // The read passes over the 38 bytes without counting them, so moov's parsed size falls short of
  // its size and only the check fails.
  insert_in_moov("udta", 38);
  ASSERT_EQ(parse(header_), 0);
  EXPECT_EQ(verify_mp4_tree(tree_.get()), -1);
  EXPECT_NE(tree_->moov.head.parsed_size, tree_->moov.head.size);
}

TEST_F(HeaderReader, DamagedHeadersEndTheRead) {
  struct Case {
    const char* what;
    void (*damage)(Bytes&, uint32_t moov_end);
  } cases[] = {
      {"mvhd at the top level", [](Bytes& h, uint32_t) { memcpy(&h[4], "mvhd", 4); }},
      {"last box crosses the region",
       [](Bytes& h, uint32_t end) { L::store_be32(&h[end], L::load_be32(&h[end]) + 1); }},
      {"box of size 0", [](Bytes& h, uint32_t) { L::store_be32(&h[28 + 8], 0); }},
      {"box smaller than its fields", [](Bytes& h, uint32_t) {
         // mvhd shrunk to 100 bytes, the 8 bytes left over become an unknown box
         L::store_be32(&h[36], 100);
         // Gives the left-over bytes a valid head, so the short mvhd is the only damage in this
         // case.
         L::store_be32(&h[36 + 100], 8);
         memcpy(&h[36 + 104], "skip", 4);
       }},
      {"entry count beyond the room", [](Bytes& h, uint32_t end) {
         for (uint32_t p = 28; p + 8 < end; p++) {
           if (memcmp(&h[p], "stco", 4) == 0) {
             // p is at the type, with 4 bytes of version and flags between it and the count at p +
             // 8. Only the first stco found is changed.
             L::store_be32(&h[p + 8], 4001);
             return;
           }
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages its own copy, so the damage does not add up.
    Bytes h = header_;
    c.damage(h, 28 + moov_size());
    EXPECT_EQ(parse(h), -1);
  }
}

TEST_F(HeaderReader, ThirdTrackEndsTheRead) {
  // Copy the audio trak once more into moov: the tree holds two.
  uint32_t end = 28 + moov_size();
  // Start of moov, its 8-byte head and the 108-byte mvhd lead to the first trak at byte 144.
  uint32_t pos = 28 + 8 + 108;
  pos += L::load_be32(&header_[pos]);  // audio trak follows the video trak
  uint32_t size = L::load_be32(&header_[pos]);
  Bytes trak(header_.begin() + pos, header_.begin() + pos + size);
  // Makes room with an empty box of the same size; the copy below then fills it, head included.
  insert_in_moov("trak", size);
  std::copy(trak.begin(), trak.end(), header_.begin() + end);
  EXPECT_EQ(parse(header_), -1);
}

}  // namespace
