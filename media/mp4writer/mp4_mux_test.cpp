// Muxer cases that need no encoder: MJPEG end-of-image bytes, GPS records before the first
// video sample, a closed chunk never counted twice, the media head cleared at open, and
// slot 1 cut to slot 0's sample count.
#include "mp4writer/mp4_mux.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "media/media_file_writer.h"

using namespace mp4writer;
using namespace RecordedMp4Layout;

namespace {

const uint8_t AVC_EXTRA[] = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF,
                             0,    0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};

struct Mux {
  Mp4MuxState* s = mp4_mux_open();
  MediaFileWriter* fw = media_file_writer_open_memory();
  ~Mux() {
    mp4_mux_close(s);
    media_file_writer_destroy(fw);
  }
  void video(int slot, int codec) {
    Mp4CodecParams p{};
    p.codec_id = codec;
    p.width = 64;
    p.height = 48;
    mp4_mux_set_track(s, slot, p);
    if (codec == MP4_CODEC_H264) mp4_mux_set_extradata(s, slot, AVC_EXTRA, sizeof AVC_EXTRA);
  }
  int put(int stream, std::vector<uint8_t> data, uint32_t duration = 33) {
    WriterPacket p{};
    p.stream_index = stream;
    p.data1 = data.data();
    p.len1 = uint32_t(data.size());
    p.duration = duration;
    return mp4_mux_write_packet(s, p);
  }
  const std::vector<uint8_t>& bytes() { return media_file_writer_memory(fw); }
};

std::vector<uint8_t> idr(size_t n) {
  std::vector<uint8_t> v(n, 0x11);
  v[0] = v[1] = v[2] = 0, v[3] = 1, v[4] = 0x65;
  return v;
}

// Offset of the first box of a type inside the header region (a plain byte search is
// enough for these small files).
size_t find_box(const std::vector<uint8_t>& d, const char* type, size_t from = 0) {
  for (size_t i = from; i + 4 <= std::min<size_t>(d.size(), HEADER_SIZE); ++i)
    if (std::memcmp(&d[i], type, 4) == 0) return i - 4;
  return 0;
}

}  // namespace

TEST(Mp4Mux, MjpegSampleCarriesEndOfImage) {
  Mux m;
  m.video(0, MP4_CODEC_MJPEG);
  m.s->track_count = 4;
  ASSERT_EQ(mp4_mux_write_header(m.s, m.fw), 0);
  std::vector<uint8_t> pic(1000, 0x42);
  ASSERT_EQ(m.put(0, pic), 0);
  m.s->track[0].duration = 33;
  ASSERT_EQ(mp4_mux_write_trailer(m.s), 0);
  const auto& d = m.bytes();
  EXPECT_EQ(load_be32(&d[HEADER_SIZE]), 8u + 1002);
  EXPECT_EQ(d[MEDIA_OFFSET + 1000], 0xFF);
  EXPECT_EQ(d[MEDIA_OFFSET + 1001], 0xD9);
  size_t stsz = find_box(d, "stsz");
  EXPECT_EQ(load_be32(&d[stsz + 16]), 1u);     // count
  EXPECT_EQ(load_be32(&d[stsz + 20]), 1002u);  // size with the two bytes
  size_t stss = find_box(d, "stss");
  EXPECT_EQ(load_be32(&d[stss + 12]), 1u);  // the first MJPEG sample is a key frame
}

TEST(Mp4Mux, GpsRecordsFollowTheVideoSamples) {
  Mux m;
  m.video(0, MP4_CODEC_H264);
  m.s->track_count = 4;
  ASSERT_EQ(mp4_mux_set_gps(m.s, 1, 0, 0), 0);
  ASSERT_EQ(mp4_mux_write_header(m.s, m.fw), 0);
  std::vector<uint8_t> gps(84);
  for (size_t i = 0; i < gps.size(); ++i) gps[i] = uint8_t(i);
  EXPECT_EQ(m.put(5, gps), 0);  // before the first video sample: dropped
  EXPECT_EQ(m.put(0, idr(100)), 0);
  EXPECT_EQ(m.put(5, gps), 0);
  EXPECT_EQ(m.put(5, gps), 0);  // no more records than video samples
  EXPECT_EQ(m.put(5, std::vector<uint8_t>(40)), 0);  // too short for both records
  ASSERT_EQ(mp4_mux_write_trailer(m.s), 0);
  const auto& d = m.bytes();
  size_t gpsr = MEDIA_OFFSET + 100;
  ASSERT_EQ(std::memcmp(&d[gpsr + 4], "GPSR", 4), 0);
  EXPECT_EQ(load_be32(&d[gpsr]), 8u + 80);
  EXPECT_EQ(load_le32(&d[gpsr + 8]), 0u);
  EXPECT_EQ(load_le32(&d[gpsr + 12]), 72u);
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + long(gpsr) + 16, d.begin() + long(gpsr) + 88),
            std::vector<uint8_t>(gps.begin(), gps.begin() + 72));
  size_t sens = gpsr + 88;
  EXPECT_EQ(load_be32(&d[sens]), 8u + 12);
  EXPECT_EQ(d[sens + 8], 72);
  EXPECT_EQ(d.size(), sens + 20);
}

TEST(Mp4Mux, ChunkClosedBeforeTheTrailerIsCountedOnce) {
  Mux m;
  m.video(0, MP4_CODEC_H264);
  Mp4CodecParams pcm{};
  pcm.codec_id = MP4_CODEC_PCM;
  pcm.channels = 1;
  pcm.bits_per_sample = 16;
  pcm.sample_rate = 16000;
  mp4_mux_set_track(m.s, AUDIO_SLOT, pcm);
  m.s->track_count = 5;
  ASSERT_EQ(mp4_mux_write_header(m.s, m.fw), 0);
  ASSERT_EQ(m.put(0, idr(50)), 0);
  ASSERT_EQ(m.put(0, idr(60)), 0);
  ASSERT_EQ(m.put(4, std::vector<uint8_t>(2048)), 0);
  ASSERT_EQ(m.put(-1, {}), 0);
  ASSERT_EQ(m.put(4, std::vector<uint8_t>(2048)), 0);
  ASSERT_EQ(mp4_mux_write_trailer(m.s), 0);
  EXPECT_EQ(m.s->track[0].stsc_entries, 1u);
  EXPECT_EQ(m.s->track[4].stsc_entries, 2u);
  EXPECT_EQ(m.s->track[4].chunks, 2u);
  EXPECT_EQ(m.s->track[4].samples, 2048u);
}

TEST(Mp4Mux, SecondCameraCutToTheFirstCamerasCount) {
  Mux m;
  m.video(0, MP4_CODEC_H264);
  m.video(1, MP4_CODEC_H264);
  m.s->track_count = 4;
  ASSERT_EQ(mp4_mux_write_header(m.s, m.fw), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(m.put(1, idr(40)), 0);
  ASSERT_EQ(m.put(0, idr(40)), 0);
  ASSERT_EQ(mp4_mux_write_trailer(m.s), 0);
  EXPECT_EQ(m.s->track[1].samples, 1u);
  EXPECT_EQ(m.s->track[1].stts_entries, 3u);  // the other tables keep their counts
}

TEST(Mp4Mux, OpenClearsTheOlderRecordingsMediaHead) {
  char path[] = "/tmp/mp4mux_stale_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> old(HEADER_SIZE + MP4_MEDIA_CLEAR_BYTES + 4096, 0xAA);
  ASSERT_EQ(write(fd, old.data(), old.size()), ssize_t(old.size()));
  Mp4MuxState* s = mp4_mux_open();
  MediaFileWriter* fw = media_file_writer_open_fd(fd);
  Mp4CodecParams p{};
  p.codec_id = MP4_CODEC_H264;
  p.width = 64;
  p.height = 48;
  mp4_mux_set_track(s, 0, p);
  mp4_mux_set_extradata(s, 0, AVC_EXTRA, sizeof AVC_EXTRA);
  s->track_count = 4;
  ASSERT_EQ(mp4_mux_write_header(s, fw), 0);
  std::vector<uint8_t> back(old.size());
  ASSERT_EQ(pread(fd, back.data(), back.size(), 0), ssize_t(back.size()));
  for (size_t i = MEDIA_OFFSET; i < MEDIA_OFFSET + MP4_MEDIA_CLEAR_BYTES; ++i)
    ASSERT_EQ(back[i], 0) << "offset " << i;
  EXPECT_EQ(std::memcmp(&back[HEADER_SIZE + 4], "mdat", 4), 0);
  mp4_mux_close(s);
  media_file_writer_destroy(fw);
  close(fd);
  unlink(path);
}

// A recording written over an older one on a reused card file, through the descriptor
// directly and through caches of several sizes, leaves exactly the bytes a fresh memory
// file gets: the header's empty tables are zero where the older recording had data, every
// in-place update and patch behind the write position lands, nothing cached is lost.
TEST(Mp4Mux, RecordingOverAnOlderOneMatchesAFreshFileWithAnyCache) {
  auto record = [](MediaFileWriter* fw) {
    Mp4MuxState* s = mp4_mux_open();
    Mp4CodecParams v{};
    v.codec_id = MP4_CODEC_H264;
    v.width = 64;
    v.height = 48;
    mp4_mux_set_track(s, 0, v);
    mp4_mux_set_track(s, 1, v);
    mp4_mux_set_extradata(s, 0, AVC_EXTRA, sizeof AVC_EXTRA);
    mp4_mux_set_extradata(s, 1, AVC_EXTRA, sizeof AVC_EXTRA);
    Mp4CodecParams a{};
    a.codec_id = MP4_CODEC_AAC;
    a.channels = 2;
    a.frame_size = 1024;
    a.sample_rate = 48000;
    mp4_mux_set_track(s, AUDIO_SLOT, a);
    s->track_count = 5;
    mp4_mux_set_gps(s, 1, 375000, 1270000);
    EXPECT_EQ(mp4_mux_write_header(s, fw), 0);
    mp4_mux_set_duration(s, 10000);
    EXPECT_EQ(mp4_mux_refresh_header(s), 0);
    std::vector<uint8_t> gps(84, 0x5A), aac(300, 0x21);
    for (int i = 0; i < 300; ++i) {
      for (int slot = 0; slot < 2; ++slot) {
        std::vector<uint8_t> f = idr(i % 30 == 0 ? 20000 : 700 + 37 * (i % 11));
        if (i % 30) f[4] = 0x41;
        WriterPacket p{};
        p.stream_index = slot;
        p.data1 = f.data();
        p.len1 = uint32_t(f.size());
        p.duration = 33;
        EXPECT_EQ(mp4_mux_write_packet(s, p), 0);
      }
      WriterPacket p{};
      p.stream_index = i % 30 == 29 ? TEXT_SLOT : AUDIO_SLOT;
      p.data1 = p.stream_index == TEXT_SLOT ? gps.data() : aac.data();
      p.len1 = uint32_t(p.stream_index == TEXT_SLOT ? gps.size() : aac.size());
      EXPECT_EQ(mp4_mux_write_packet(s, p), 0);
    }
    mp4_mux_set_duration(s, 9900);
    EXPECT_EQ(mp4_mux_write_trailer(s), 0);
    mp4_mux_close(s);
  };
  MediaFileWriter* mem = media_file_writer_open_memory();
  record(mem);
  const std::vector<uint8_t> want = media_file_writer_memory(mem);
  media_file_writer_destroy(mem);
  ASSERT_GT(want.size(), size_t(MEDIA_OFFSET) + 1000000);

  for (size_t cache : {size_t(0), size_t(4096), size_t(1) << 20}) {
    SCOPED_TRACE(testing::Message() << "cache " << cache);
    char path[] = "/tmp/mp4mux_cache_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> old(want.size() + 4096, 0xAA);
    ASSERT_EQ(write(fd, old.data(), old.size()), ssize_t(old.size()));
    MediaFileWriter* fw = media_file_writer_open_fd(fd);
    ASSERT_EQ(media_file_writer_set_cache(fw, cache, nullptr), 0);
    record(fw);
    media_file_writer_destroy(fw);
    std::vector<uint8_t> got(want.size());
    ASSERT_EQ(pread(fd, got.data(), got.size(), 0), ssize_t(got.size()));
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(got[i], want[i]) << "first difference at offset " << i;
    close(fd);
    unlink(path);
  }
}

// "GPSR" and "SENS" hold at most 2399 records each: 2401 video samples, each followed by a
// GPS packet, store records 0 to 2398 and drop the rest.
TEST(Mp4Mux, GpsAndSensorRecordsStopAtTheirCapacity) {
  Mux m;
  m.video(0, MP4_CODEC_H264);
  m.s->track_count = 4;
  ASSERT_EQ(mp4_mux_set_gps(m.s, 1, 0, 0), 0);
  ASSERT_EQ(mp4_mux_write_header(m.s, m.fw), 0);
  std::vector<uint8_t> gps(84);
  for (uint32_t i = 0; i < 2401; ++i) {
    std::memcpy(gps.data(), &i, 4);       // the GPS record says which packet it came from
    std::memcpy(gps.data() + 72, &i, 4);  // and so does the sensor record
    ASSERT_EQ(m.put(0, idr(20)), 0);
    ASSERT_EQ(m.put(5, gps), 0);
  }
  ASSERT_EQ(mp4_mux_write_trailer(m.s), 0);
  const auto& d = m.bytes();
  const size_t gpsr = MEDIA_OFFSET + 2401 * 20;
  ASSERT_EQ(std::memcmp(&d[gpsr + 4], "GPSR", 4), 0);
  ASSERT_EQ(load_be32(&d[gpsr]), 8u + 80 * 2399);
  const size_t last = gpsr + 8 + 80 * 2398;
  EXPECT_EQ(load_le32(&d[last]), 2398u);       // record index
  EXPECT_EQ(load_le32(&d[last + 8]), 2398u);   // from packet 2398
  const size_t sens = gpsr + 8 + 80 * 2399;
  ASSERT_EQ(std::memcmp(&d[sens + 4], "SENS", 4), 0);
  ASSERT_EQ(load_be32(&d[sens]), 8u + 12 * 2399);
  EXPECT_EQ(load_le32(&d[sens + 8 + 12 * 2398]), 2398u);
  EXPECT_EQ(d.size(), sens + 8 + 12 * 2399);
}

// An H.264 sample is a sync sample when the NAL unit after its start code is an IDR slice
// (type 5) exactly: parameter sets, SEI or other slices in front are not.
TEST(Mp4Mux, SyncSamplesAreIdrSlicesExactly) {
  struct Case {
    uint8_t nal;
    bool sync;
  } cases[] = {
      {0x65, true}, {0x25, true}, {0x45, true}, {0x41, false}, {0x01, false},
      {0x06, false}, {0x67, false}, {0x68, false}, {0x09, false}, {0x07, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "NAL byte " << int(c.nal));
    Mux m;
    m.video(0, MP4_CODEC_H264);
    m.s->track_count = 4;
    ASSERT_EQ(mp4_mux_write_header(m.s, m.fw), 0);
    std::vector<uint8_t> sample = idr(30);
    sample[4] = c.nal;
    ASSERT_EQ(m.put(0, sample), 0);
    EXPECT_EQ(m.s->track[0].keyframes, c.sync ? 1u : 0u);
    ASSERT_EQ(mp4_mux_write_trailer(m.s), 0);
    const auto& d = m.bytes();
    size_t stss = find_box(d, "stss");
    EXPECT_EQ(load_be32(&d[stss + 12]), c.sync ? 1u : 0u);
  }
}

// The packet whose bytes meet a failing write is the one that reports it, wherever in the
// sample the failure falls (the length field, the first or the second data part).
TEST(Mp4Mux, TheSampleWriteThatFailsReportsIt) {
  for (int64_t at : {int64_t(0), int64_t(3), int64_t(4), int64_t(700), int64_t(999)}) {
    SCOPED_TRACE(testing::Message() << "fault at byte " << at << " of the third sample");
    Mux m;
    m.video(0, MP4_CODEC_H264);
    m.s->track_count = 4;
    ASSERT_EQ(mp4_mux_write_header(m.s, m.fw), 0);
    const int64_t media = int64_t(m.s->data_offset) + int64_t(m.s->media_bytes);
    media_file_writer_fail_at(m.fw, media + 2 * 1000 + at);
    std::vector<uint8_t> f = idr(1000);
    for (int i = 0; i < 4; ++i) {
      WriterPacket p{};
      p.stream_index = 0;
      p.data1 = f.data();
      p.len1 = 600;
      p.data2 = f.data() + 600;
      p.len2 = 400;
      p.duration = 33;
      EXPECT_EQ(mp4_mux_write_packet(m.s, p), i < 2 ? 0 : -1) << "packet " << i;
    }
  }
}
