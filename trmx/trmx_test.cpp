// Recovery of cut-off recordings: the decision to repair, what the scan indexes and what it
// leaves, the video parameters carried over, and that nothing but the header and the mdat
// size is ever written.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "trmx/trmx.h"
#include "trmx/trmx_test_util.h"
#include "trmx/trmx_tree.h"

using namespace trmx_test;
namespace L = RecordedMp4Layout;

namespace {

constexpr trmx_recover_params PARAMS = {0x100000, 100, 1920, 1080, 30, 30};

class Recover : public ::testing::Test {
 protected:
  void TearDown() override { unlink(path_.c_str()); }

  int recover(const Bytes& file, trmx_recover_params p = PARAMS) {
    write_file(path_, file);
    return trmx_mp4_recover(path_.c_str(), &p);
  }
  // The recovered header read back through the header reader.
  mp4_box_tree* header() {
    trmx_set_params(PARAMS);
    init_mp4_tree(tree_.get());
    FILE* f = fopen(path_.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    int rc = parse_mp4_header(f, buffer_.get(), tree_.get());
    fclose(f);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(verify_mp4_tree(tree_.get()), 0);
    return tree_.get();
  }
  const mp4_stbl& video() { return header()->moov.trak[0].mdia.minf.stbl; }

  std::string path_ = temp_path("recover.mp4");
  std::unique_ptr<mp4_box_tree> tree_ = std::make_unique<mp4_box_tree>();
  std::unique_ptr<uint8_t[]> buffer_ = std::make_unique<uint8_t[]>(TRMX_BUFFER_SIZE);
};

// V P P A P A, ending exactly at the end of the file.
Bytes cut_media() {
  Bytes m;
  append(m, video_sample(true, 0, 3000));
  append(m, video_sample(false, 1, 100));
  append(m, video_sample(false, 2, 120));
  append(m, pcm_chunk());
  append(m, video_sample(false, 3, 140));
  append(m, pcm_chunk());
  append(m, video_sample(true, 0, 2000));
  return m;
}

TEST_F(Recover, ParametersAndPathsAreCheckedFirst) {
  struct Case {
    const char* what;
    trmx_recover_params p;
    bool null_params;
    const char* path;
    int want;
  } cases[] = {
      {"no path", PARAMS, false, nullptr, TRMX_RECOVER_NO_FILE},
      {"no params", PARAMS, true, "/nonexistent", TRMX_RECOVER_BAD_PARAMS},
      {"profile 77", {0x100000, 77, 1920, 1080, 30, 30}, false, "/nonexistent", -3},
      {"header too big", {0x100001, 100, 1920, 1080, 30, 30}, false, "/nonexistent", -3},
      {"width 1280", {0x100000, 66, 1280, 1080, 30, 30}, false, "/nonexistent", -3},
      {"height 720", {0x100000, 66, 1920, 720, 30, 30}, false, "/nonexistent", -3},
      {"2560 x 1080 passes", {0x100000, 66, 2560, 1080, 30, 30}, false, "/nonexistent", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(trmx_mp4_recover(c.path, c.null_params ? nullptr : &c.p), c.want);
  }
}

TEST_F(Recover, FilesThatCannotBeRepairedAreLeftAlone) {
  struct Case {
    const char* what;
    Bytes file;
  } cases[] = {
      {"empty", {}},
      {"header only", Bytes(0x100000, 0)},
      {"no mdat head", recording({}, 0x100000, 8, cut_media())},
  };
  cases[2].file[0x100004] = 'x';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(recover(c.file), TRMX_RECOVER_FAILED);
    EXPECT_EQ(read_file(path_), c.file);
  }
}

TEST_F(Recover, FinishedRecordingIsNormalAndUntouched) {
  Bytes media = cut_media();
  Bytes file = recording({}, 0x100000, uint32_t(8 + media.size()), media);
  append(file, box("GPSR", Bytes(80, 1)));
  append(file, box("SENS", Bytes(12, 2)));
  EXPECT_EQ(recover(file), TRMX_RECOVER_NORMAL);
  EXPECT_EQ(read_file(path_), file);
}

TEST_F(Recover, CutRecordingIsIndexedAndSecondRunChangesNothing) {
  Bytes media = cut_media();
  Bytes file = recording({}, 0x100000, 8, media);
  ASSERT_EQ(recover(file), TRMX_RECOVER_OK);
  Bytes after = read_file(path_);
  ASSERT_EQ(after.size(), file.size());
  EXPECT_TRUE(std::equal(file.begin() + 0x100004, file.end(), after.begin() + 0x100004))
      << "media data must not move";
  EXPECT_EQ(L::load_be32(&after[0x100000]), after.size() - 0x100000);

  const mp4_stbl& v = video();
  EXPECT_EQ(v.stsz.sample_count, 5u);
  EXPECT_EQ(v.stss.entry_count, 2u);
  EXPECT_EQ(v.stss.sample_number[1], 5u);
  EXPECT_EQ(v.stco.chunk_offset[0], 0x100008u);
  EXPECT_EQ(v.stsz.entry_size[0], 3008u);
  const mp4_stbl& a = tree_->moov.trak[1].mdia.minf.stbl;
  EXPECT_EQ(a.stco.entry_count, 2u);
  EXPECT_EQ(a.stsz.sample_count, 2048u);
  EXPECT_EQ(a.stsc.entries[1].first_chunk, 2u);
  EXPECT_EQ(tree_->moov.mvhd.next_track_id, 3u);

  EXPECT_EQ(recover(after), TRMX_RECOVER_NORMAL);
  EXPECT_EQ(read_file(path_), after);
}

// The rebuilt header byte for byte, spelled out here box by box from the layout: the round
// trips through the header reader cannot see a field written in the wrong place or width
// when the reader takes it from the same wrong place.
TEST_F(Recover, RebuiltHeaderIsTheLayoutByteForByte) {
  ASSERT_EQ(recover(recording({}, 0x100000, 8, cut_media())), TRMX_RECOVER_OK);
  Bytes got = read_file(path_);
  got.resize(0x100000);

  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) append(b, p);
    return b;
  };
  auto words = [](std::initializer_list<uint32_t> ws) {
    Bytes b;
    for (uint32_t w : ws) put32(b, w);
    return b;
  };
  auto halves = [](std::initializer_list<uint16_t> hs) {
    Bytes b;
    for (uint16_t h : hs) put16(b, h);
    return b;
  };
  auto full = [&](const char* type, uint32_t version_flags, const Bytes& body) {
    return box(type, cat({words({version_flags}), body}));
  };
  const Bytes matrix = words({0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000});
  const Bytes dinf = box("dinf", full("dref", 0, cat({words({1}), full("url ", 1, {})})));
  auto hdlr = [&](uint32_t handler, const char* name) {
    return full("hdlr", 0, cat({words({0, handler}), Bytes(12, 0), Bytes{12},
                                Bytes(name, name + 12)}));
  };
  auto tkhd = [&](uint32_t id, uint32_t duration, uint16_t volume, uint32_t w, uint32_t h) {
    return full("tkhd", 0xF, cat({words({0, 0, id, 0, duration, 0, 0}), halves({0, 0, volume, 0}),
                                  matrix, words({w << 16, h << 16})}));
  };
  auto mdhd = [&](uint32_t timescale, uint32_t duration) {
    return full("mdhd", 0, cat({words({0, 0, timescale, duration}), halves({0, 0})}));
  };

  // V V V A V A V as cut_media lays them out: the samples' media offsets (sizes 3008, 108, 128,
  // 148 and 2008 for the pictures, 2048 for the PCM chunks).
  const uint32_t v0 = 0x100008, v1 = v0 + 3008, v2 = v1 + 108, a0 = v2 + 128, v3 = a0 + 2048,
                 a1 = v3 + 148, v4 = a1 + 2048;
  uint32_t v_duration = 0;
  Bytes stts_entries;
  for (uint32_t n = 1; n <= 5; n++) {
    append(stts_entries, words({1, trmx_frame_delta(n, 30)}));
    v_duration += trmx_frame_delta(n, 30);
  }
  const uint8_t sps[] = {0x67, 0x64, 0x00, 0x33, 0xac, 0x2c, 0xa8, 0x07, 0x80,
                         0x22, 0x5e, 0x59, 0xa8, 0x08, 0x08, 0x08, 0x10};
  const Bytes avcc = box("avcC", cat({Bytes{1, 100, 0, 0x33, 0xFF, 0xE1}, halves({17}),
                                      Bytes(sps, sps + 17), Bytes{1}, halves({4}),
                                      Bytes{0x68, 0xee, 0x3c, 0xb0}}));
  const Bytes avc1 = box("avc1", cat({Bytes(6, 0), halves({1}), Bytes(16, 0), halves({1920, 1080}),
                                      words({0x480000, 0x480000, 0}), halves({1}), Bytes(32, 0),
                                      halves({24, 0xFFFF}), avcc}));
  const Bytes video_stbl = box(
      "stbl", cat({full("stsd", 0, cat({words({1}), avc1})),
                   full("stts", 0, cat({words({5}), stts_entries})),
                   full("stss", 0, words({2, 1, 5})),
                   full("stsc", 0, words({5, 1, 1, 1, 2, 1, 1, 3, 1, 1, 4, 1, 1, 5, 1, 1})),
                   full("stsz", 0, words({0, 5, 3008, 108, 128, 148, 2008})),
                   full("stco", 0, words({5, v0, v1, v2, v3, v4}))}));
  const Bytes video = box(
      "trak", cat({tkhd(1, v_duration, 0, 1920, 1080),
                   box("mdia", cat({mdhd(1000, v_duration), hdlr(L::fourcc("vide"), "VideoHandler"),
                                    box("minf", cat({full("vmhd", 1, halves({0, 0, 0, 0})), dinf,
                                                     video_stbl}))}))}));
  const Bytes sowt = box("sowt", cat({Bytes(6, 0), halves({1}), Bytes(8, 0), halves({1, 16}),
                                      Bytes(4, 0), words({16000u << 16})}));
  const Bytes audio_stbl = box(
      "stbl", cat({full("stsd", 0, cat({words({1}), sowt})), full("stts", 0, words({1, 2048, 1})),
                   full("stsc", 0, words({2, 1, 1024, 1, 2, 1024, 1})),
                   full("stsz", 0, words({2, 2048})), full("stco", 0, words({2, a0, a1}))}));
  const Bytes audio = box(
      "trak", cat({tkhd(2, 2048 * 1000 / 16000, 0x0100, 0, 0),
                   box("mdia", cat({mdhd(16000, 2048), hdlr(L::fourcc("soun"), "SoundHandler"),
                                    box("minf", cat({full("smhd", 1, halves({0, 0})), dinf,
                                                     audio_stbl}))}))}));
  const Bytes mvhd = full("mvhd", 0, cat({words({0, 0, 1000, v_duration, 0x10000}),
                                          halves({0x0100}), Bytes(10, 0), matrix, Bytes(24, 0),
                                          words({3})}));
  const Bytes ftyp = box("ftyp", words({L::fourcc("isom"), 512, L::fourcc("isom"),
                                        L::fourcc("iso2"), L::fourcc("mp41")}));
  Bytes want = cat({ftyp, box("moov", cat({mvhd, video, audio}))});
  const uint32_t free_size = 0x100000 - uint32_t(want.size());
  append(want, words({free_size, L::fourcc("free")}));
  want.resize(0x100000, 0);

  auto [at, _] = std::mismatch(want.begin(), want.end(), got.begin());
  EXPECT_EQ(at - want.begin(), 0x100000) << "the first byte that differs";
}

// The trailer ran (the mdat size is set, GPSR and SENS follow), but more than the header
// region's size follows the media data: the file was cut later, after the trailer, with an
// older recording's bytes behind it. The media data end where the mdat box says, so the scan
// indexes all of it and never reads the trailer or what lies beyond as samples; the file keeps
// the trailer and ends there.
TEST_F(Recover, TrailerFollowedByMoreThanAHeaderIsIndexedUpToTheMdatEnd) {
  Bytes media = cut_media();
  Bytes file = recording({}, 0x100000, uint32_t(8 + media.size()), media);
  append(file, box("GPSR", Bytes(80, 1)));
  append(file, box("SENS", Bytes(12, 2)));
  const size_t whole = file.size();
  Bytes older = cut_media();
  while (older.size() <= 0x100000) append(older, cut_media());
  append(file, older);
  ASSERT_EQ(recover(file), TRMX_RECOVER_OK);
  Bytes after = read_file(path_);
  ASSERT_EQ(after.size(), whole) << "the older bytes after the trailer are cut off";
  EXPECT_TRUE(std::equal(after.begin() + 0x100008, after.end(), file.begin() + 0x100008))
      << "media data and trailer must not change";
  const mp4_stbl& v = video();
  EXPECT_EQ(v.stsz.sample_count, 5u);
  EXPECT_EQ(v.stss.entry_count, 2u);
}

// What follows the last indexed sample is what the pre-allocated file held before the cut:
// the file ends after that sample (the audio after it was not shown whole and goes too).
TEST_F(Recover, StaleTailIsCutOffAndReportedPartial) {
  struct Case {
    const char* what;
    Bytes tail;
    uint32_t want_video;
  } cases[] = {
      // The last sample is whole whatever follows it; the audio after it is not indexed.
      {"zeros", Bytes(300000, 0), 4},
      {"random bytes", Bytes(), 4},
      {"sample runs past the end", video_sample(false, 4, 5000, 1), 4},
      {"older recording breaks the frame_num chain", video_sample(false, 9, 10), 4},
      {"free box", box("free", Bytes(100, 0)), 4},
      // A sample cut short with zeros behind it ends in a zero byte, as no NAL unit does.
      {"sample cut short, zeros behind", video_sample(false, 4, 5000, 1), 4},
  };
  uint32_t rnd = 12345;
  for (int i = 0; i < 300000; i++) {
    rnd = rnd * 1103515245u + 12345u;
    cases[1].tail.push_back(uint8_t(rnd >> 16));
  }
  cases[2].tail.resize(1000);
  std::fill(cases[5].tail.begin() + 1000, cases[5].tail.end(), 0);
  cases[5].tail.resize(300000, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes media = cut_media();
    media.resize(media.size() - 2008);  // drop the last IDR
    append(media, c.tail);
    Bytes file = recording({}, 0x100000, 8, media);
    ASSERT_EQ(recover(file), TRMX_RECOVER_PARTIAL);
    Bytes after = read_file(path_);
    EXPECT_EQ(L::load_be32(&after[0x100000]), after.size() - 0x100000);
    EXPECT_TRUE(std::equal(after.begin() + 0x100008, after.end(), file.begin() + 0x100008));
    EXPECT_EQ(video().stsz.sample_count, c.want_video);
    // The file ends with the last indexed sample or PCM run.
    const mp4_stbl& v = tree_->moov.trak[0].mdia.minf.stbl;
    const mp4_stbl& a = tree_->moov.trak[1].mdia.minf.stbl;
    const uint32_t last = v.stsz.sample_count - 1;
    uint64_t end = uint64_t(v.stco.chunk_offset[last]) + v.stsz.entry_size[last];
    for (uint32_t i = 0; i < a.stco.entry_count; i++) {
      end = std::max<uint64_t>(end, uint64_t(a.stco.chunk_offset[i]) + TRMX_PCM_CHUNK);
    }
    EXPECT_EQ(after.size(), end);
  }
}

TEST_F(Recover, NothingRecognisableFails) {
  Bytes file = recording({}, 0x100000, 8, Bytes(500000, 0));
  EXPECT_EQ(recover(file), TRMX_RECOVER_FAILED);
  EXPECT_EQ(read_file(path_), file);
}

TEST_F(Recover, VideoOnlyDropsTheAudioTrack) {
  Bytes media;
  for (int i = 0; i < 4; i++) append(media, video_sample(i == 0, i, 50));
  ASSERT_EQ(recover(recording({}, 0x100000, 8, media)), TRMX_RECOVER_OK);
  mp4_box_tree* t = header();
  EXPECT_EQ(t->moov.track_count, 1u);
  EXPECT_EQ(t->moov.mvhd.next_track_id, 3u);
  EXPECT_EQ(t->ftyp.head.size + t->moov.head.size + t->free.head.size, 0x100000u);
}

TEST_F(Recover, SmallerHeaderRegionLeavesTheMediaIntact) {
  trmx_recover_params p = PARAMS;
  p.header_size = 0x80000;
  Bytes file = recording({}, 0x80000, 8, cut_media());
  ASSERT_EQ(recover(file, p), TRMX_RECOVER_OK);
  Bytes after = read_file(path_);
  ASSERT_EQ(after.size(), file.size());
  EXPECT_TRUE(std::equal(file.begin() + 0x80004, file.end(), after.begin() + 0x80004));
  EXPECT_EQ(L::load_be32(&after[0x80000]), after.size() - 0x80000);
}

// The mdat size field is 32 bits: media data of 4 GiB or more cannot be described, so the
// file is refused as it is rather than given a header that lies.
TEST_F(Recover, MediaDataBeyondFourGibIsRefusedUntouched) {
  Bytes file = recording({}, 0x100000, 8, cut_media());
  write_file(path_, file);
  ASSERT_EQ(truncate(path_.c_str(), off_t(0x100000) + 0x100000000LL), 0);  // sparse zeros
  EXPECT_EQ(trmx_mp4_recover(path_.c_str(), &PARAMS), TRMX_RECOVER_FAILED);
  FILE* f = fopen(path_.c_str(), "rb");
  Bytes head(0x100008);
  ASSERT_EQ(fread(head.data(), 1, head.size(), f), head.size());
  fclose(f);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), file.begin()));
}

TEST(FrameTiming, EveryAllowedRateAddsUpToTheSecond) {
  struct Case {
    uint32_t fps;
    uint32_t first[3];
  } cases[] = {{30, {34, 33, 33}}, {15, {66, 67, 67}}, {27, {37, 37, 37}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fps);
    for (uint32_t n = 1; n <= 3; n++) EXPECT_EQ(trmx_frame_delta(n, c.fps), c.first[n - 1]);
    uint64_t total = 0;
    for (uint32_t n = 1; n <= c.fps * 100; n++) total += trmx_frame_delta(n, c.fps);
    EXPECT_EQ(total, 100000u);
  }
}

TEST(Classify, SliceHeadsBoxesAndPcm) {
  struct Case {
    Bytes head;
    int want;
  } cases[] = {
      // The camera's fixed heads are slice heads of the built-in parameter sets.
      {{0, 0, 0, 9, 0x65, 0x88, 0x80, 0x40}, 1},
      {{0, 0, 0, 9, 0x41, 0x9A, 0x06, 0x0C}, 1},
      {{0, 0, 0, 9, 0x41, 0x9A, 0x80, 0x00}, 1},  // frame_num 64
      {{0, 0, 0, 9, 0x41, 0x9A, 0x06, 0x0D}, 1},  // another POC lsb
      {{0, 0, 0, 9, 0x41, 0x99, 0x06, 0x0C}, 2},  // PPS 1: not the recording's
      {{0, 0, 0, 9, 0x41, 0x4A, 0x06, 0x0C}, 2},  // first_mb_in_slice 1
      {{0, 0, 0, 9, 0x65, 0x9A, 0x06, 0x0C}, 2},  // an IDR must be an I slice
      {{0, 0, 0, 9, 0xC1, 0x9A, 0x06, 0x0C}, 2},  // forbidden bit
      {{0, 0, 0, 9, 0x42, 0x9A, 0x06, 0x0C}, 2},  // slice data partition
      {{0, 0, 0, 1, 0x41, 0x9A, 0x06, 0x0C}, 2},  // a length too short for a slice
      {{0, 0, 0, 8, 'f', 'r', 'e', 'e'}, 3},
      {{'M', 'I', 'S', 'O', 'U', 'D', 'A', 'T'}, 4},
      {{0, 0, 0, 8, 'G', 'P', 'S', 'R'}, 5},
      {{0, 0, 0, 8, 'S', 'E', 'N', 'S'}, 6},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_mdat_head(c.head.data()), c.want);
}

// A track box whose handler is the given one and whose only sample description is entry.
Bytes track(const char* handler, const Bytes& entry) {
  Bytes stsd = {0, 0, 0, 0, 0, 0, 0, 1};
  append(stsd, entry);
  Bytes hdlr(8, 0);
  hdlr.insert(hdlr.end(), handler, handler + 4);
  hdlr.resize(25, 0);
  Bytes mdia = box("hdlr", hdlr);
  append(mdia, box("minf", box("stbl", box("stsd", stsd))));
  return box("trak", box("mdia", mdia));
}

// A header holding one video track whose sample description is the given avc1 body, and a
// PCM ("sowt") track unless audio is false.
Bytes video_header(const Bytes& avc1, bool audio = true) {
  Bytes traks = track("vide", box("avc1", avc1));
  if (audio) append(traks, track("soun", box("sowt", Bytes(28, 0))));
  Bytes header = box("ftyp", Bytes(20, 0));
  append(header, box("moov", traks));
  return header;
}

// The parameter sets of a readable header win; the built-ins are the fallback.
TEST_F(Recover, VideoParametersComeFromTheHeaderFirst) {
  // Baseline 176 x 144, 8-bit frame_num and POC lsb: the test samples' heads fit it.
  const Bytes sps = {0x67, 0x42, 0xC0, 0x1E, 0x96, 0x54, 0x16, 0x27, 0x20};
  const Bytes pps = {0x68, 0xCE, 0x38, 0x80};
  Bytes avcc = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1};
  put16(avcc, uint16_t(sps.size()));
  append(avcc, sps);
  avcc.push_back(1);
  put16(avcc, uint16_t(pps.size()));
  append(avcc, pps);
  Bytes avc1(78, 0);
  avc1[7] = 1;
  avc1[24] = 0;
  avc1[25] = 176;
  avc1[26] = 0;
  avc1[27] = 144;
  Bytes empty_avc1 = avc1;  // parameter sets that made no record: an empty "avcC"
  append(empty_avc1, box("avcC", {}));
  append(avc1, box("avcC", avcc));
  Bytes header = video_header(avc1);

  struct Case {
    const char* what;
    Bytes header;
    trmx_recover_params p;
    Bytes want_sps;
    uint16_t want_width;
  } cases[] = {
      {"own header", header, PARAMS, sps, 176},
      {"no header, High 1920", {}, PARAMS, {0x67, 0x64, 0x00, 0x33, 0xac, 0x2c, 0xa8, 0x07, 0x80,
                                            0x22, 0x5e, 0x59, 0xa8, 0x08, 0x08, 0x08, 0x10}, 1920},
      {"empty avcC, High 1920", video_header(empty_avc1), PARAMS,
       {0x67, 0x64, 0x00, 0x33, 0xac, 0x2c, 0xa8, 0x07, 0x80, 0x22, 0x5e, 0x59, 0xa8, 0x08, 0x08,
        0x08, 0x10}, 1920},
      {"no header, Baseline 2560", {}, {0x100000, 66, 2560, 1440, 30, 30},
       {0x67, 0x42, 0x00, 0x33, 0x96, 0x54, 0x01, 0x40, 0x05, 0xa9, 0x35, 0x01, 0x01, 0x01, 0x02},
       2560},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(recover(recording(c.header, 0x100000, 8, cut_media()), c.p), TRMX_RECOVER_OK);
    const mp4_avc1& avc = video().stsd.avc1;
    EXPECT_EQ(avc.width, c.want_width);
    EXPECT_EQ(Bytes(avc.avcc.sps, avc.avcc.sps + avc.avcc.sps_length), c.want_sps);
  }
}

// A damaged avcC record that ends right after its SPS count is refused without reading past
// it; the built-ins take over.
TEST(VideoConfig, TruncatedAvccInHeaderFallsBack) {
  Bytes avc1(78, 0);
  avc1[25] = 176;
  avc1[27] = 144;
  append(avc1, box("avcC", {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0x00}));
  Bytes header = video_header(avc1, false);
  // The record is the last byte of the region, so a read past it leaves the allocation.
  auto region = std::make_unique<uint8_t[]>(header.size());
  std::copy(header.begin(), header.end(), region.get());
  trmx_video_config cfg = trmx_video_config_from(region.get(), uint32_t(header.size()), PARAMS);
  EXPECT_FALSE(cfg.from_header);
  EXPECT_EQ(cfg.width, 1920);
  EXPECT_EQ(cfg.sps_length, 17);
}

}  // namespace

namespace {

// Which pictures join the recovered stream: only those that continue the sequence of this
// recording. Media: IDR, P1..P3 (IDR spacing 4 once the second IDR is seen), then the case.
TEST_F(Recover, OnlyPicturesThatContinueTheSequenceJoin) {
  struct Case {
    const char* what;
    std::vector<std::pair<bool, int>> after;  // (IDR, frame_num) after IDR P1 P2 P3 IDR P1
    uint32_t want;                            // video samples indexed
  } cases[] = {
      {"P2 then P3 continue", {{false, 2}, {false, 3}, {true, 0}}, 9},
      {"a frame_num skipped", {{false, 3}, {false, 4}, {true, 0}}, 6},
      {"a frame_num repeated", {{false, 1}, {false, 2}, {true, 0}}, 6},
      {"an IDR before its time", {{false, 2}, {true, 0}, {false, 1}}, 7},
      {"the IDR spacing kept", {{false, 2}, {false, 3}, {true, 0}, {false, 1}}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes media;
    for (int i = 0; i < 4; i++) append(media, video_sample(i == 0, i, 40));
    append(media, video_sample(true, 0, 40));
    append(media, video_sample(false, 1, 40));
    for (auto [idr, fn] : c.after) append(media, video_sample(idr, fn, 40));
    Bytes file = recording({}, 0x100000, 8, media);
    int r = recover(file);
    EXPECT_EQ(r, c.want == 6 + c.after.size() ? TRMX_RECOVER_OK : TRMX_RECOVER_PARTIAL);
    EXPECT_EQ(video().stsz.sample_count, c.want);
  }
}

// A file cut right after its first (and only) complete picture keeps it, whatever the file
// held after it (a pre-allocated file), and whether or not the next picture had begun.
TEST_F(Recover, CutHoldingExactlyOneFrame) {
  Bytes second = video_sample(false, 1, 700);
  struct Case {
    const char* what;
    Bytes tail;
    int want;
  } cases[] = {
      {"the file ends", {}, TRMX_RECOVER_OK},
      {"zeros", Bytes(100000, 0), TRMX_RECOVER_PARTIAL},
      {"bytes of no sample", Bytes(100000, 0xC3), TRMX_RECOVER_PARTIAL},
      {"the next picture's head, then zeros", Bytes(second.begin(), second.begin() + 40),
       TRMX_RECOVER_PARTIAL},
  };
  cases[3].tail.resize(100000, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes media = video_sample(true, 0, 700);
    append(media, c.tail);
    ASSERT_EQ(recover(recording({}, 0x100000, 8, media)), c.want);
    EXPECT_EQ(read_file(path_).size(), 0x100008u + 708) << "the file ends after the frame";
    EXPECT_EQ(video().stsz.sample_count, 1u);
    EXPECT_EQ(video().stss.entry_count, 1u);
  }
}

// What a rebuilt header can index is bounded by the header region alone: a cut recording of
// more pictures than the region can describe is indexed until the region is full (its "free"
// box left with just its head and the note; the media data behind stay in the file), and one of
// exactly that many is indexed whole.
TEST_F(Recover, SamplesAreIndexedUntilTheHeaderRegionIsFull) {
  const uint32_t more = 40000;  // about 29 header bytes each: more than 1 MiB of tables
  // One PCM run after the first picture, so that both tracks stay in the header.
  auto media_of = [](uint32_t pictures) {
    Bytes m;
    for (uint32_t i = 0; i < pictures; i++) {
      append(m, video_sample(i % 4 == 0, int(i % 4), 8));
      if (i == 0) append(m, pcm_chunk());
    }
    return m;
  };
  Bytes media = media_of(more);
  ASSERT_EQ(recover(recording({}, 0x100000, 8, media)), TRMX_RECOVER_PARTIAL);
  EXPECT_EQ(read_file(path_).size(), 0x100008u + media.size())
      << "media data the header had no room for are not cut off";
  mp4_box_tree* t = header();
  const uint32_t held = t->moov.trak[0].mdia.minf.stbl.stsz.sample_count;
  EXPECT_GT(held, 35000u);
  EXPECT_LT(held, more);
  const uint32_t free_size = t->free.head.size;
  EXPECT_EQ(t->ftyp.head.size + t->moov.head.size + free_size, 0x100000u);
  EXPECT_LT(free_size, 8 + sizeof t->free.note + 32) << "room left for more pictures";

  ASSERT_EQ(recover(recording({}, 0x100000, 8, media_of(held))), TRMX_RECOVER_OK);
  const mp4_stbl& v = video();
  EXPECT_EQ(v.stsz.sample_count, held);
  EXPECT_EQ(v.stco.entry_count, held);
  EXPECT_EQ(v.stts.entry_count, held);
  EXPECT_EQ(v.stsc.entry_count, held);
  EXPECT_EQ(v.stss.entry_count, (held + 3) / 4);
}

// What a partial rebuild left out is said in the file itself, inside the "free" box.
TEST_F(Recover, PartialRebuildLeavesANoteInTheFreeBox) {
  Bytes media = cut_media();
  append(media, Bytes(5000, 0));
  ASSERT_EQ(recover(recording({}, 0x100000, 8, media)), TRMX_RECOVER_PARTIAL);
  Bytes after = read_file(path_);
  std::string region(after.begin(), after.begin() + 0x100000);
  size_t free_at = region.find("free");
  ASSERT_NE(free_at, std::string::npos);
  EXPECT_EQ(region.compare(free_at + 4, 23, "trmx partial recovery: "), 0);
  EXPECT_NE(region.find("9496 of 14496 media bytes indexed"), std::string::npos);
}

// --- AAC --------------------------------------------------------------------------------

// The AudioSpecificConfig of AAC LC, 16000 Hz, mono, in an "esds" body.
Bytes esds_body() {
  Bytes dcd = {0x40, 0x15};
  dcd.resize(13, 0);
  dcd.insert(dcd.end(), {5, 2, 0x14, 0x08});
  Bytes es = {0, 5, 0, 4, uint8_t(dcd.size())};
  append(es, dcd);
  es.insert(es.end(), {6, 1, 2});
  Bytes body = {0, 0, 0, 0, 3, uint8_t(es.size())};
  append(body, es);
  return body;
}

// Bits most significant first, as a raw AAC frame holds them.
struct BitWriter {
  Bytes bytes;
  size_t bits = 0;
  void put(uint32_t v, uint32_t count) {
    for (uint32_t i = count; i-- > 0; bits++) {
      if (bits % 8 == 0) bytes.push_back(0);
      bytes.back() |= uint8_t(((v >> i) & 1) << (7 - bits % 8));
    }
  }
};

// A raw AAC frame of n bytes (at least 5), mono: an SCE with no bands, fill elements holding
// the fill byte, END and zero bits to the byte.
Bytes aac_frame(size_t n, uint8_t fill = 0x5A) {
  BitWriter w;
  w.put(0, 3);     // SCE
  w.put(0, 4);     // instance 0
  w.put(100, 8);   // global_gain
  w.put(0, 11);    // ics_info: a long window, no bands, no prediction
  w.put(0, 3);     // no pulse, TNS or gain control data
  // Fill elements of 15 or more bytes take 15 bits of head each; the first may be short.
  size_t payload = n - 5;  // one short element: 7 bits of head, 29 + 7 + 3 bits in 5 bytes
  uint32_t elements = 0;
  if (payload >= 15) {
    elements = uint32_t((payload + 269) / 270);
    while (elements > 0 && n < 4 + (15 * elements + 7) / 8 + 15 * elements) elements--;
    payload = n - 4 - (15 * elements + 7) / 8;
  }
  if (elements == 0) {
    w.put(6, 3);
    w.put(uint32_t(payload), 4);
    for (size_t i = 0; i < payload; i++) w.put(fill, 8);
  }
  for (uint32_t e = 0; e < elements; e++) {
    size_t bytes = payload / elements + (e < payload % elements ? 1 : 0);
    w.put(6, 3);
    w.put(15, 4);
    w.put(uint32_t(bytes - 14), 8);
    for (size_t i = 0; i < bytes; i++) w.put(fill, 8);
  }
  w.put(7, 3);  // END
  EXPECT_EQ(w.bytes.size(), n);
  return w.bytes;
}

// A header of the layout's shape with the built-in High sets for video and AAC audio.
Bytes aac_header() {
  const Bytes sps = {0x67, 0x64, 0x00, 0x33, 0xac, 0x2c, 0xa8, 0x07, 0x80,
                     0x22, 0x5e, 0x59, 0xa8, 0x08, 0x08, 0x08, 0x10};
  const Bytes pps = {0x68, 0xee, 0x3c, 0xb0};
  Bytes avcc = {1, 100, 0, 0x33, 0xFF, 0xE1};
  put16(avcc, uint16_t(sps.size()));
  append(avcc, sps);
  avcc.push_back(1);
  put16(avcc, uint16_t(pps.size()));
  append(avcc, pps);
  Bytes avc1(78, 0);
  avc1[7] = 1;
  avc1[24] = 1920 >> 8;
  avc1[25] = 1920 & 0xFF;
  avc1[26] = 1080 >> 8;
  avc1[27] = 1080 & 0xFF;
  append(avc1, box("avcC", avcc));
  Bytes mp4a(28, 0);
  mp4a[7] = 1;
  mp4a[17] = 1;   // channels
  mp4a[19] = 16;  // bits
  mp4a[24] = 16000 >> 8;
  mp4a[25] = 16000 & 0xFF;
  append(mp4a, box("esds", esds_body()));
  Bytes traks = track("vide", box("avc1", avc1));
  append(traks, track("soun", box("mp4a", mp4a)));
  Bytes header = box("ftyp", Bytes(20, 0));
  append(header, box("moov", traks));
  return header;
}

// The head of a mono frame: an SCE whose long window has `bands` bands.
void sce(BitWriter& w, uint32_t bands, uint32_t gain = 100) {
  w.put(0, 7);            // SCE, instance 0
  w.put(gain, 8);         // global_gain
  w.put(bands << 1, 11);  // ics_info: long window, max_sfb, no prediction
}

// The frame parse ends a frame exactly at its END and the zero bits after it, and takes
// nothing for a frame that breaks the syntax of a mono AAC LC frame at 16000 Hz.
TEST(AacFrame, EndsExactlyAtItsEndOrNotAtAll) {
  const trmx_aac_config mono16k{2, 8, 16000, 1};
  struct Case {
    const char* what;
    void (*build)(BitWriter&);
    size_t cut;   // bytes taken away from the end before parsing
    size_t want;  // 0: not a frame
  };
  const Case cases[] = {
      {"no bands",
       [](BitWriter& w) {
         sce(w, 0);
         w.put(0, 3);  // no pulse, TNS or gain control data
         w.put(7, 3);  // END
       },
       0, 4},
      {"one band of book 1: a scale factor, two codewords of four zero lines",
       [](BitWriter& w) {
         sce(w, 1);
         w.put(1, 4), w.put(1, 5);  // a section of book 1, one band long
         w.put(0, 1);               // scale factor: no change
         w.put(0, 3);
         w.put(0, 2);  // the band's 8 lines
         w.put(7, 3);
       },
       0, 6},
      {"a pair of escaped values of book 11: signs, then the escapes",
       [](BitWriter& w) {
         sce(w, 1);
         w.put(11, 4), w.put(1, 5);
         w.put(0, 1);
         w.put(0, 3);
         w.put(0x4, 5);               // index 288: (16, 16)
         w.put(0, 2);                 // their signs
         w.put(0, 1), w.put(5, 4);    // escapes without prefix: 4 bits each
         w.put(0, 1), w.put(9, 4);
         for (int i = 0; i < 3; i++) w.put(0, 4);  // (0, 0) thrice
         w.put(7, 3);
       },
       0, 9},
      {"an escape prefix longer than any value",
       [](BitWriter& w) {
         sce(w, 1);
         w.put(11, 4), w.put(1, 5);
         w.put(0, 1);
         w.put(0, 3);
         w.put(0x4, 5);
         w.put(0, 2);
         w.put(0x1FF, 9), w.put(0, 1), w.put(0, 13);  // nine ones
         w.put(0, 1), w.put(0, 4);
         for (int i = 0; i < 3; i++) w.put(0, 4);
         w.put(7, 3);
       },
       0, 0},
      {"cut before its END",
       [](BitWriter& w) {
         sce(w, 0);
         w.put(0, 3);
         w.put(6, 3), w.put(3, 4), w.put(0, 24);  // a fill element of 3 bytes
         w.put(7, 3);
       },
       1, 0},
      {"an alignment bit set",
       [](BitWriter& w) {
         sce(w, 0);
         w.put(0, 3);
         w.put(6, 3), w.put(0, 4);  // an empty fill element
         w.put(7, 3);
         w.put(1, 1);
       },
       0, 0},
      {"a coupling element",
       [](BitWriter& w) {
         sce(w, 0);
         w.put(0, 3);
         w.put(2, 3), w.put(0, 29);
         w.put(7, 3);
       },
       0, 0},
      {"a second SCE",
       [](BitWriter& w) {
         sce(w, 0);
         w.put(0, 3);
         sce(w, 0);
         w.put(0, 3);
         w.put(7, 3);
       },
       0, 0},
      {"prediction",
       [](BitWriter& w) {
         w.put(0, 15);
         w.put(1, 11);  // ics_info with predictor_data_present
         w.put(0, 3);
         w.put(7, 3);
       },
       0, 0},
      {"gain control data",
       [](BitWriter& w) {
         sce(w, 0);
         w.put(1, 3);
         w.put(7, 3);
       },
       0, 0},
      {"the reserved book",
       [](BitWriter& w) {
         sce(w, 1);
         w.put(12, 4), w.put(1, 5);
         w.put(0, 4);
         w.put(7, 3);
       },
       0, 0},
      {"an intensity position in a mono frame",
       [](BitWriter& w) {
         sce(w, 1);
         w.put(15, 4), w.put(1, 5);
         w.put(0, 1);
         w.put(0, 3);
         w.put(7, 3);
       },
       0, 0},
      {"a scale factor above 255",
       [](BitWriter& w) {
         sce(w, 1, 255);
         w.put(1, 4), w.put(1, 5);
         w.put(0xA, 4);  // +1
         w.put(0, 3);
         w.put(0, 2);
         w.put(7, 3);
       },
       0, 0},
      {"a section past the last band",
       [](BitWriter& w) {
         sce(w, 2);
         w.put(1, 4), w.put(3, 5);
         w.put(0, 16);
         w.put(7, 3);
       },
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BitWriter w;
    c.build(w);
    Bytes frame = w.bytes;
    if (c.want != 0) {
      EXPECT_EQ(frame.size(), c.want);
    }
    frame.resize(frame.size() - c.cut);
    Bytes after = frame;
    append(after, aac_frame(200));  // the next frame's bytes change nothing
    EXPECT_EQ(trmx_aac_frame_length(frame.data(), frame.size(), mono16k), c.want);
    EXPECT_EQ(trmx_aac_frame_length(after.data(), after.size(), mono16k), c.want);
  }
  const Bytes whole = aac_frame(200);
  EXPECT_EQ(trmx_aac_frame_length(whole.data(), whole.size(), mono16k), 200u);
  EXPECT_EQ(trmx_aac_frame_length(whole.data(), 199, mono16k), 0u);
  const trmx_aac_config stereo{2, 8, 16000, 2};
  EXPECT_EQ(trmx_aac_frame_length(whole.data(), whole.size(), stereo), 0u);  // SCE in stereo
}

// Every frame is parsed to its end, so a gap splits into frames in one way only, also where
// the audio clock would allow another count (the last gap: two frames where one is due).
TEST_F(Recover, AacFramesBetweenPicturesAreIndexed) {
  Bytes media;
  for (int i = 0; i < 8; i++) {
    append(media, video_sample(i % 4 == 0, i % 4, 900));
    if (i % 2 == 1 && i < 7) append(media, aac_frame(200 + size_t(i)));
  }
  append(media, aac_frame(500));
  append(media, aac_frame(480));
  ASSERT_EQ(recover(recording(aac_header(), 0x100000, 8, media)), TRMX_RECOVER_OK);
  mp4_box_tree* t = header();
  const mp4_trak& a = t->moov.trak[1];
  const mp4_stbl& st = a.mdia.minf.stbl;
  EXPECT_EQ(st.stsd.mp4a.head.size, 8u + 28 + 8 + esds_body().size());
  EXPECT_EQ(a.mdia.mdhd.timescale, 16000u);
  EXPECT_EQ(st.stsz.sample_count, 5u);
  EXPECT_EQ(st.stsz.entry_size[0], 201u);
  EXPECT_EQ(st.stsz.entry_size[2], 205u);
  EXPECT_EQ(st.stsz.entry_size[3], 500u);
  EXPECT_EQ(st.stsz.entry_size[4], 480u);
  EXPECT_EQ(st.stts.entries[0].sample_count, 5u);
  EXPECT_EQ(st.stts.entries[0].sample_delta, 1024u);
  EXPECT_EQ(st.stco.chunk_offset[0], 0x100008u + 2 * 908);
  EXPECT_EQ(t->moov.trak[0].mdia.minf.stbl.stsz.sample_count, 8u);
}

// Audio gaps whose frames cannot be shown stay unindexed and the pictures after them do not:
// the video goes on, the audio track ends where its frames could no longer be shown.
TEST_F(Recover, AacGapsWithoutProvenFramesAreLeftUnindexed) {
  struct Case {
    const char* what;
    Bytes gaps[3];        // after pictures 1, 3 and 5
    uint32_t aac_frames;  // indexed
    const char* note;
  } cases[] = {
      {"frames the checks do not know, in every gap",
       {Bytes(150, 0x5A), Bytes(160, 0x5A), Bytes(170, 0x5A)}, 0,
       "480 bytes of audio between them not indexed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes media;
    for (int i = 0; i < 8; i++) {
      append(media, video_sample(i % 4 == 0, i % 4, 900));
      if (i % 2 == 1 && i < 7) append(media, c.gaps[i / 2]);
    }
    ASSERT_EQ(recover(recording(aac_header(), 0x100000, 8, media)), TRMX_RECOVER_PARTIAL);
    mp4_box_tree* t = header();
    EXPECT_EQ(t->moov.trak[0].mdia.minf.stbl.stsz.sample_count, 8u);
    EXPECT_EQ(t->moov.trak[1].mdia.minf.stbl.stsz.sample_count, c.aac_frames);
    Bytes after = read_file(path_);
    std::string region(after.begin(), after.begin() + 0x100000);
    EXPECT_NE(region.find(c.note), std::string::npos);
  }
}

// A cut leaves the bytes of an older recording with the same parameter sets after the last
// picture written, and the scan resumes at that picture's end, anywhere inside them. A picture
// of the older recording can carry the very frame_num due next; it must still never join. What
// tells it apart is what lies between: not whole AAC frames of this recording parsed end to
// end, or more PCM runs than the audio clock has made due.
TEST_F(Recover, OlderRecordingAfterACutNeverJoins) {
  auto audio = [](bool pcm, uint8_t fill) { return pcm ? pcm_chunk(fill) : aac_frame(190, fill); };
  auto older = [&](bool pcm, int from_frame_num) {  // P, P, audio, IDR, P1, audio, P2
    Bytes o;
    append(o, video_sample(false, from_frame_num, 700, 0x33));
    append(o, video_sample(false, from_frame_num + 1, 700, 0x33));
    append(o, audio(pcm, 0x33));
    append(o, video_sample(true, 0, 700, 0x33));
    append(o, video_sample(false, 1, 700, 0x33));
    append(o, audio(pcm, 0x33));
    append(o, video_sample(false, 2, 700, 0x33));
    return o;
  };
  auto head = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); };
  auto tail = [](const Bytes& b, size_t n) { return Bytes(b.end() - long(n), b.end()); };
  // The start of one of this recording's frames, cut; then the older recording's bytes.
  auto cut_frame = [&](size_t junk) {
    Bytes g = head(aac_frame(300), 40);
    g.insert(g.end(), junk, 0x5A);
    append(g, aac_frame(190, 0x33));
    return g;
  };
  // Cut inside a frame, where the older bytes hold the end of an older frame: the gap starts
  // like a frame, ends like one and is no longer than one, yet is no frame.
  Bytes into_older_frame = head(aac_frame(300), 40);
  append(into_older_frame, tail(aac_frame(190, 0x33), 150));
  struct Case {
    const char* what;
    bool pcm;
    int pictures;  // of this recording, the last one running into the older bytes
    Bytes tail;    // from the end of that picture
  } cases[] = {
      {"bytes that are not frames once this recording's frames were read", false, 6,
       Bytes(300, 0x5A)},
      {"a cut frame running on longer than the frames due", false, 6, cut_frame(2600)},
      {"a cut frame longer than any frame, no boundary inside", false, 6, cut_frame(1000)},
      {"bytes that are not frames before any frame was read; the older recording's are", false,
       2, Bytes(300, 0x5A)},
      {"a cut frame whose older bytes end as a frame ends, the length of one", false, 6,
       into_older_frame},
      {"older PCM runs up to an older picture, more than the audio clock has due", true, 6,
       Bytes(6 * TRMX_PCM_CHUNK, 0x33)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes media;
    for (int i = 0; i < c.pictures; i++) {
      append(media, video_sample(i % 4 == 0, i % 4, 900));
      if (i % 2 == 1 && i + 1 < c.pictures) append(media, audio(c.pcm, 0x11));
    }
    append(media, c.tail);
    append(media, older(c.pcm, c.pictures % 4));  // the next frame_num of this recording
    const Bytes header = c.pcm ? Bytes{} : aac_header();
    ASSERT_EQ(recover(recording(header, 0x100000, 8, media)), TRMX_RECOVER_PARTIAL);
    // The last picture of this recording lies whole inside the file: it is indexed.
    EXPECT_EQ(video().stsz.sample_count, uint32_t(c.pictures));
  }
}

}  // namespace
