// AVI index repair: a sound file stays as it is, a cut one gets an index over its whole
// chunks, and every failure comes back as a failure.
#include "trmx/avi_repair.h"

#include <gtest/gtest.h>

#include "trmx/trmx_test_util.h"

using namespace trmx_test;

namespace {

void le(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
}
void tag(Bytes& b, const char* t) {
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(t[i]));
}
uint32_t get_le(const Bytes& b, size_t at) {
  return uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24);
}

struct Avi {
  Bytes file;
  size_t movi = 0;       // "LIST" of the movi list
  size_t chunk_end = 0;  // end of the last chunk
  std::vector<size_t> chunk_starts;
};

// One video and one audio stream; video chunks carry a packet counter after their data.
Avi make_avi(int frames, bool finished) {
  Bytes strl[2];
  const char* types[2] = {"vids", "auds"};
  for (int i = 0; i < 2; i++) {
    Bytes strh;
    tag(strh, types[i]);
    strh.resize(32, 0);
    le(strh, finished ? uint32_t(frames) : 0);  // stream length
    strh.resize(56, 0);
    Bytes l;
    tag(l, "strl");
    tag(l, "strh");
    le(l, uint32_t(strh.size()));
    append(l, strh);
    tag(strl[i], "LIST");
    le(strl[i], uint32_t(l.size()));
    append(strl[i], l);
  }
  Bytes avih(56, 0);
  avih[16] = finished ? uint8_t(frames) : 0;  // total frames at file offset 48
  avih[24] = 2;                               // streams at file offset 56
  Bytes hdrl;
  tag(hdrl, "hdrl");
  tag(hdrl, "avih");
  le(hdrl, uint32_t(avih.size()));
  append(hdrl, avih);
  append(hdrl, strl[0]);
  append(hdrl, strl[1]);
  tag(hdrl, "JUNK");
  le(hdrl, 64);
  hdrl.resize(hdrl.size() + 64, 0);

  Avi a;
  Bytes& f = a.file;
  tag(f, "RIFF");
  le(f, 0);
  tag(f, "AVI ");
  tag(f, "LIST");
  le(f, uint32_t(hdrl.size()));
  append(f, hdrl);
  a.movi = f.size();
  tag(f, "LIST");
  le(f, 0);
  tag(f, "movi");
  for (int i = 0; i < frames; i++) {
    a.chunk_starts.push_back(f.size());
    tag(f, "00dc");
    le(f, 41);
    Bytes data(41, 0x22);
    data[33] = (i % 5 == 0) ? 0x65 : 0x41;
    append(f, data);
    f.push_back(0);  // pad to even
    f.push_back(uint8_t(i + 1));
    f.push_back(0);  // packet counter
    a.chunk_starts.push_back(f.size());
    tag(f, "01wb");
    le(f, 64);
    f.resize(f.size() + 64, 0x33);
  }
  a.chunk_end = f.size();
  if (finished) {
    uint32_t movi_size = uint32_t(f.size() - a.movi - 8);
    f[a.movi + 4] = uint8_t(movi_size);
    f[a.movi + 5] = uint8_t(movi_size >> 8);
    tag(f, "idx1");
    le(f, 16);
    f.resize(f.size() + 16, 0);
    uint32_t riff = uint32_t(f.size() - 8);
    for (int i = 0; i < 4; i++) f[4 + i] = uint8_t(riff >> (8 * i));
  }
  return a;
}

class AviRepair : public ::testing::Test {
 protected:
  void TearDown() override { unlink(path_.c_str()); }
  std::string path_ = temp_path("rec.avi");
  avi_repair_stats stats_{};
};

TEST_F(AviRepair, SoundFileIsLeftUntouched) {
  Avi a = make_avi(6, true);
  write_file(path_, a.file);
  EXPECT_EQ(repairAVI(path_.c_str(), &stats_), 0);
  EXPECT_EQ(read_file(path_), a.file);
  EXPECT_EQ(stats_.rebuilt, 0u);
}

TEST_F(AviRepair, CutFileGetsAnIndexOverItsWholeChunks) {
  Avi a = make_avi(10, false);
  Bytes cut(a.file.begin(), a.file.begin() + a.chunk_starts[18] + 20);  // inside video chunk 9
  write_file(path_, cut);
  ASSERT_EQ(repairAVI(path_.c_str(), &stats_), 0);
  EXPECT_EQ(stats_.rebuilt, 1u);
  Bytes f = read_file(path_);
  size_t idx = a.chunk_starts[18];
  ASSERT_EQ(f.size(), idx + 8 + 18 * 16) << "truncated right after the new index";
  EXPECT_EQ(memcmp(&f[idx], "idx1", 4), 0);
  EXPECT_EQ(get_le(f, idx + 4), 18u * 16);
  EXPECT_EQ(get_le(f, 4), f.size() - 8);
  EXPECT_EQ(get_le(f, a.movi + 4), idx - a.movi - 8);
  EXPECT_EQ(get_le(f, 48), 9u) << "total frames";
  // first entry: video key frame at offset 4 from "movi"
  EXPECT_EQ(memcmp(&f[idx + 8], "00dc", 4), 0);
  EXPECT_EQ(get_le(f, idx + 12), 0x10u);
  EXPECT_EQ(get_le(f, idx + 16), 4u);
  EXPECT_EQ(get_le(f, idx + 8 + 16 + 4), 0u) << "audio chunk is no key frame";
  // The rest is the cut file's: RIFF form, the main header up to the frame count, the movi
  // list's tags and every whole chunk.
  EXPECT_TRUE(std::equal(f.begin(), f.begin() + 4, cut.begin()));
  EXPECT_TRUE(std::equal(f.begin() + 8, f.begin() + 48, cut.begin() + 8));
  EXPECT_TRUE(std::equal(f.begin() + ptrdiff_t(a.movi), f.begin() + ptrdiff_t(a.movi + 4),
                         cut.begin() + ptrdiff_t(a.movi)));
  EXPECT_TRUE(std::equal(f.begin() + ptrdiff_t(a.movi + 8), f.begin() + ptrdiff_t(idx),
                         cut.begin() + ptrdiff_t(a.movi + 8)));
}

TEST_F(AviRepair, FailuresAreReportedAsFailures) {
  struct Case {
    const char* what;
    Bytes file;
    int want;
  } cases[] = {
      {"empty", {}, -1},
      {"no RIFF", Bytes(100, 'x'), -1},
      {"short header", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}, -1},
      {"no chunk to index", {}, -1},
  };
  Avi a = make_avi(0, false);
  cases[3].file = a.file;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path_, c.file);
    EXPECT_EQ(repairAVI(path_.c_str(), &stats_), c.want);
    EXPECT_EQ(read_file(path_), c.file);
  }
  EXPECT_EQ(repairAVI("/nonexistent/x.avi", &stats_), 1);
  EXPECT_EQ(stats_.rebuilt, 0u);
}

TEST_F(AviRepair, CounterJumpEndsTheList) {
  Avi a = make_avi(8, false);
  a.file[a.chunk_starts[10] + 8 + 42] = 90;  // video chunk 5 carries counter 90 instead of 6
  write_file(path_, a.file);
  ASSERT_EQ(repairAVI(path_.c_str(), &stats_), 0);
  Bytes f = read_file(path_);
  EXPECT_EQ(memcmp(&f[a.chunk_starts[10]], "idx1", 4), 0);
  EXPECT_EQ(get_le(f, 48), 5u);
}

}  // namespace
