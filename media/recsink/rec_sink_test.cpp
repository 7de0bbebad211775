// The record writer registry and the recording sink, driven by the simulated owner: files are
// read back with ffprobe (an independent reader), media comes from ffmpeg's encoders.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "dashcam/trfs_ioctl.h"
#include "media/media_file_writer.h"
#include "recsink/rec_sink.h"
#include "sink_owner.h"

namespace fs = std::filesystem;
using namespace recsink;
using sinkowner::Owner;
using sinkowner::OwnerSetup;

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

void no_sleep(int) {}

struct Fixture {
  std::string dir;
  sinkowner::Media media;
};

Fixture* g_fix = nullptr;

// Per stream index: codec type and the packet count ffprobe reads.
struct StreamInfo {
  std::string type;
  int packets = 0;
  bool first_key = false;
  int sample_rate = 0, channels = 0;
  std::string avg_frame_rate;
};

// One ffprobe run a file (each start of ffprobe costs more than reading a recording): the
// streams, and every packet's stream and flags for the first packet of each video stream.
std::vector<StreamInfo> probe(const std::string& path) {
  std::vector<StreamInfo> out;
  std::map<int, std::string> first_flags;
  std::istringstream in(run("ffprobe -v error -count_packets -show_entries "
                            "stream=codec_type,nb_read_packets,sample_rate,channels,avg_frame_rate:"
                            "packet=stream_index,flags -of csv '" +
                            path + "' 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    std::string x;
    while (std::getline(ls, x, ',')) f.push_back(x);
    if (f.size() >= 3 && f[0] == "packet") {
      first_flags.emplace(std::atoi(f[1].c_str()), f[2]);
      continue;
    }
    if (f.size() < 2 || f[0] != "stream") continue;
    f.erase(f.begin());
    StreamInfo s;
    s.type = f[0];
    if (s.type == "video" && f.size() >= 3) {
      s.avg_frame_rate = f[1];
      s.packets = std::atoi(f[2].c_str());
    } else if (s.type == "audio" && f.size() >= 5) {
      s.sample_rate = std::atoi(f[1].c_str());
      s.channels = std::atoi(f[2].c_str());
      s.avg_frame_rate = f[3];
      s.packets = std::atoi(f[4].c_str());
    }
    out.push_back(s);
  }
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].type != "video") continue;
    const auto flags = first_flags.find(int(i));
    out[i].first_key = flags != first_flags.end() && !flags->second.empty() && flags->second[0] == 'K';
  }
  return out;
}

class SinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gRecSinkPlatform.sleep_ms = no_sleep;
    if (g_fix) return;
    g_fix = new Fixture;
    char tmpl[] = "/tmp/recsink_fix.XXXXXX";
    g_fix->dir = mkdtemp(tmpl);
    const std::string d = g_fix->dir;
    run("ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=30 -frames:v 30 -c:v libx264 -g 30 -bf 0 "
        "-pix_fmt yuv420p -f h264 '" + d + "/v.h264' </dev/null");
    run("ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -t 2 -c:a aac -f adts '" + d +
        "/a.aac' </dev/null");
    ASSERT_TRUE(sinkowner::load_media(d + "/v.h264", 160, 120, d + "/a.aac", &g_fix->media));
    ASSERT_EQ(g_fix->media.video.size(), 30u);
    ASSERT_FALSE(g_fix->media.aac.empty());
  }
  static void TearDownTestSuite() {
    if (g_fix) fs::remove_all(g_fix->dir);
    delete g_fix;
    g_fix = nullptr;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/recsink_run.XXXXXX";
    dir_ = mkdtemp(tmpl);
    for (auto& c : RecSinkChannelFrameCounts) c = 0;
    gSinkInfoVideo = 0;
  }
  void TearDown() override {
    if (!getenv("RECSINK_KEEP")) fs::remove_all(dir_);
  }
  OwnerSetup setup(int cameras, int64_t seconds_ms) {
    OwnerSetup s;
    s.cameras = cameras;
    s.seconds_ms = seconds_ms;
    s.dir = dir_;
    return s;
  }
  // The files that hold a recording (the last handed-out one may never have been opened).
  static std::vector<std::string> written(const Owner& o) {
    std::vector<std::string> f;
    for (const auto& p : o.files)
      if (fs::file_size(p) > 0) f.push_back(p);
    return f;
  }
  std::string dir_;
};

int count_events(const std::vector<sinkowner::Event>& ev, uint32_t e) {
  int n = 0;
  for (const auto& x : ev) n += x.event == e;
  return n;
}

// ---- registry -----------------------------------------------------------------------------

TEST(RecordWriterRegistry, TableNamesAndEmptyIndexes) {
  const char* names[8] = {"recode write mp4", "recode write mp3", "recode write aac", nullptr,
                          "recode write Raw",  "recode write Mpeg2ts", "recode write avi", nullptr};
  for (int i = -1; i <= 8; ++i) {
    RecordWriter* w = RecordWriterCreate(i);
    if (i < 0 || i > 7 || !names[i]) {
      EXPECT_EQ(w, nullptr) << i;
      continue;
    }
    ASSERT_NE(w, nullptr) << i;
    EXPECT_STREQ(w->name, names[i]);
    EXPECT_NE(w, media_record_writer[i]);  // a copy, freed by its owner
    RecordWriterDestroy(w);
  }
}

TEST(RecordWriterRegistry, AudioSpecificConfig) {
  struct Case {
    int rate, channels;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {48000, 2, {0x11, 0x90}},
      {16000, 1, {0x14, 0x08}},
      {7350, 7, {0x16, 0x38}},
      {50000, 1, {0x17, 0x80, 0x61, 0xA8, 0x08}},  // index 15, then the 24-bit rate
      {48000, 8, {}},
  };
  for (const Case& c : cases) {
    uint8_t out[8] = {};
    const size_t n = AudioSpecificConfig(c.rate, c.channels, out, sizeof out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.rate << " Hz " << c.channels;
  }
  uint8_t small[4];
  EXPECT_EQ(AudioSpecificConfig(48000, 2, small, sizeof small), 0u);
}

// Writes a short file through the MP4 writer's operations in the sink's order.
struct WriterRun {
  MediaDescription d{};
  std::vector<uint8_t> asc;
  bool second_add_refused = false;
  const std::vector<std::vector<uint8_t>>* aac = nullptr;  // frames of the description's rate
};

void write_with_writer(const std::string& path, WriterRun& r, int seconds) {
  const auto& m = g_fix->media;
  RecordWriter* w = RecordWriterCreate(0);
  ASSERT_NE(w, nullptr);
  int err = 1;
  void* c = w->open(&err);
  ASSERT_EQ(err, 0);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(w->control(c, RW_CMD_PREALLOC, 0, nullptr), 0);
  EXPECT_EQ(w->control(c, RW_CMD_OUTPUT_FD, fd, nullptr), 0);
  w->control(c, RW_CMD_WRITE_MODE, 2, nullptr);
  EXPECT_EQ(w->control(c, RW_CMD_ADD_TRACKS, 0, nullptr), -1);
  EXPECT_EQ(w->control(c, RW_CMD_ADD_TRACKS, 0, &r.d), 0);
  r.second_add_refused = w->control(c, RW_CMD_ADD_TRACKS, 0, &r.d) == -1;
  w->write_extra_data(c, m.video_config.data(), uint32_t(m.video_config.size()), 0);
  if (r.d.audio_channels) w->write_extra_data(c, r.asc.data(), uint32_t(r.asc.size()), 4);
  EXPECT_EQ(w->write_header(c), 0);
  EXPECT_EQ(w->write_header(c), -1);  // a file writer exists already
  int one = 1;
  w->control(c, RW_CMD_DURATION, seconds * 1000, &one);
  // AAC frames of this rate: silence from ffmpeg's encoder at the fixture's rate only plays
  // at 48 kHz, so other rates are fed as the bytes they are; ffmpeg decodes them either way.
  const int rate = r.d.audio_sample_rate ? r.d.audio_sample_rate : 48000;
  int64_t next_a = 0, an = 0;
  for (int i = 0; i < seconds * 30; ++i) {
    const int64_t pts = int64_t(i) * 33333;
    while (!r.asc.empty() && next_a <= pts) {
      const auto& frames = r.aac ? *r.aac : m.aac;
      const auto& a = frames[size_t(an) % frames.size()];
      mp4writer::WriterPacket p{next_a, a.data(), uint32_t(a.size()), nullptr, 0, 4, 0, uint32_t(1024000 / rate)};
      EXPECT_EQ(w->write_packet(c, p), 0);
      ++an;
      next_a = an * 1024 * 1000000 / rate;
    }
    const auto& f = m.video[size_t(i) % m.video.size()];
    mp4writer::WriterPacket p{pts, f.data.data(), uint32_t(f.data.size()), nullptr, 0, 0, f.key ? 1u : 0u, 33};
    EXPECT_EQ(w->write_packet(c, p), 0);
  }
  w->control(c, RW_CMD_DURATION, seconds * 1000, nullptr);
  w->write_trailer(c);
  w->close(c);
  RecordWriterDestroy(w);
  close(fd);
}

uint32_t next_track_id(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> d{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (size_t i = 4; i + 108 <= d.size(); ++i) {
    if (d[i] == 'm' && d[i + 1] == 'v' && d[i + 2] == 'h' && d[i + 3] == 'd') {
      const uint8_t* p = &d[i - 4 + 104];  // version 0: the field closes the 108-byte box
      return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    }
  }
  return 0;
}

TEST_F(SinkTest, WriterOneVideoStreamWithoutAudio) {
  WriterRun r;
  r.d.width[0] = 160;
  r.d.height[0] = 120;
  r.d.frame_rate[0] = 30000;
  r.d.audio_channels = 2;
  r.d.time_lapse = 1;  // time-lapse without an event: the description's audio is not recorded
  const std::string path = dir_ + "/one.mp4";
  write_with_writer(path, r, 2);
  EXPECT_TRUE(r.second_add_refused);
  const auto s = probe(path);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].type, "video");
  EXPECT_EQ(s[0].packets, 60);
  EXPECT_EQ(next_track_id(path), 5u);
}

TEST_F(SinkTest, WriterAacRatesAndChannels) {
  struct Case {
    int rate, channels;
  } cases[] = {{48000, 2}, {16000, 1}, {50000, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz");
    WriterRun r;
    r.d.width[0] = 160;
    r.d.height[0] = 120;
    r.d.frame_rate[0] = 30000;
    r.d.audio_channels = c.channels;
    r.d.audio_bits = 16;
    r.d.audio_frame_size = 1024;
    r.d.audio_sample_rate = c.rate;
    uint8_t asc[8];
    const size_t n = AudioSpecificConfig(c.rate, c.channels, asc, sizeof asc);
    ASSERT_EQ(n, c.rate == 50000 ? 5u : 2u);
    r.asc.assign(asc, asc + n);
    // AAC frames of that rate and channel count from ffmpeg's encoder (it has none at 50 kHz:
    // those frames stay at 48 kHz, only the configuration is read back there).
    sinkowner::Media audio;
    if (c.rate != 50000) {
      const std::string aac = dir_ + "/a" + std::to_string(c.rate) + ".aac";
      run("ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(c.rate) + " -ac " +
          std::to_string(c.channels) + " -t 3 -c:a aac -f adts '" + aac + "' </dev/null");
      ASSERT_TRUE(sinkowner::load_media(g_fix->dir + "/v.h264", 160, 120, aac, &audio));
      r.aac = &audio.aac;
    }
    const std::string path = dir_ + "/aac" + std::to_string(c.rate) + ".mp4";
    write_with_writer(path, r, 2);
    if (c.rate == 50000) {
      // FFmpeg's AAC decoder takes only the table's rates, so ffprobe gives up on the stream
      // after reading its configuration; its log shows what the configuration says.
      const std::string log = run("ffprobe -v debug '" + path + "' 2>&1");
      EXPECT_NE(log.find("50000 Hz, 2 channels"), std::string::npos) << log;
      continue;
    }
    const auto s = probe(path);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].type, "audio");
    EXPECT_EQ(s[1].sample_rate, c.rate);
    EXPECT_EQ(s[1].channels, c.channels);
    EXPECT_EQ(run("ffmpeg -v error -i '" + path + "' -map 0:a -f null - 2>&1 </dev/null"), "");
  }
}

// ---- sink ---------------------------------------------------------------------------------

TEST_F(SinkTest, MultiFileRunTwoCamerasAacGps) {
  OwnerSetup s = setup(2, 130000);
  Owner o(g_fix->media, s);
  o.run();
  const auto files = written(o);
  ASSERT_GE(files.size(), 2u);
  // Every file: need-next (from the second on, queued by the owner) then done, in that order.
  const auto ev = o.events();
  int need = 0, done = 0;
  for (const auto& e : ev) {
    if (e.event == RECSINK_EVENT_NEED_NEXT_FILE) ++need;
    if (e.event == RECSINK_EVENT_FILE_DONE) {
      ++done;
      // The last file is closed by the stop, before it needed a successor.
      if (done < int(written(o).size())) {
        EXPECT_EQ(need, done) << "file " << done << " closed before it asked for its successor";
      }
    }
    EXPECT_NE(e.event, RECSINK_EVENT_WRITE_ERROR);
  }
  EXPECT_EQ(done, int(files.size()));
  for (size_t i = 0; i < files.size(); ++i) {
    const auto st = probe(files[i]);
    ASSERT_EQ(st.size(), 3u) << files[i];  // two cameras and the audio; GPS lives in GPSR
    for (int v = 0; v < 2; ++v) {
      EXPECT_TRUE(st[v].first_key) << files[i] << " stream " << v;
      if (i + 1 < files.size()) {
        EXPECT_NEAR(st[v].packets, 1800, 30) << files[i] << " stream " << v;
      }
    }
  }
}

// Closing frame counts and key frames first over cut modes and camera counts: one test per
// pair, so that the shards share them out.
class SinkCutting : public SinkTest, public ::testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(SinkCutting, FramesPerFileAndKeyFramesFirst) {
  const auto [mode, cams] = GetParam();
  OwnerSetup s = setup(cams, 25000);
  s.max_duration_ms = 10000;
  s.cut_mode = mode;
  s.gps = false;
  s.prefix = "m" + std::to_string(mode) + "c" + std::to_string(cams) + "_";
  Owner o(g_fix->media, s);
  o.run();
  const auto files = written(o);
  ASSERT_GE(files.size(), 3u);
  for (size_t i = 0; i < files.size(); ++i) {
    const auto st = probe(files[i]);
    ASSERT_EQ(int(st.size()), cams + 1) << files[i];
    for (int v = 0; v < cams; ++v) {
      // Cut mode 2 cuts at the first packet past the end, key frame or not; the next file
      // still starts at a key frame, as its first frames are chosen.
      EXPECT_TRUE(st[v].first_key) << files[i] << " video " << v;
      if (i + 1 == files.size()) continue;
      if (mode == 2)
        EXPECT_NEAR(st[v].packets, 300, 30) << files[i] << " video " << v;
      else
        EXPECT_EQ(st[v].packets, 300) << files[i] << " video " << v;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CutModesAndCameras, SinkCutting,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Values(1, 2, 4)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& p) {
                           return "mode" + std::to_string(std::get<0>(p.param)) + "_" +
                                  std::to_string(std::get<1>(p.param)) + "cameras";
                         });

TEST_F(SinkTest, LateRearCameraStartsFrontAtItsSecondKeyFrame) {
  OwnerSetup s = setup(2, 5000);
  s.camera_start_us[1] = 700000;
  s.gps = false;
  s.audio = false;
  Owner o(g_fix->media, s);
  o.run();
  EXPECT_EQ(gSinkInfoVideo.load(), 0);  // the drift was taken into account once
  const auto st = probe(o.files[0]);
  ASSERT_EQ(st.size(), 2u);
  // Front: 150 frames pushed, its first GOP dropped.
  EXPECT_EQ(st[0].packets, 120);
  EXPECT_TRUE(st[0].first_key);
  EXPECT_TRUE(st[1].first_key);
}

TEST_F(SinkTest, TimeLapseKeepsEveryThirdGopHead) {
  OwnerSetup s = setup(1, 90000);
  s.time_lapse = 1;
  s.max_duration_ms = 20000;
  s.gps = false;
  Owner o(g_fix->media, s);
  o.run();
  // 90 s of packets: 60 kept frames play 2 s, far from the 20 s limit, so one file.
  const auto st = probe(o.files[0]);
  ASSERT_EQ(st.size(), 1u);  // no audio track
  // Kept frames are spaced at exactly 1/30 s (33, 33, 34 ms in the millisecond time scale).
  EXPECT_EQ(run("ffprobe -v error -select_streams 0 -show_entries stream=r_frame_rate -of csv=p=0 '" + o.files[0] +
                "'"),
            "30/1\n");
  const std::string pts = run("ffprobe -v error -select_streams 0 -show_entries packet=pts -of csv=p=0 '" +
                              o.files[0] + "' | head -4 | tr '\\n' ' '");
  EXPECT_EQ(pts, "0 33 67 100 ");
  EXPECT_EQ(st[0].packets, 2 * 30);  // GOPs 0, 3, ..., 87
}

TEST_F(SinkTest, RearThatNeverDeliversIsRecordedWithoutIt) {
  OwnerSetup s = setup(2, 6000);
  s.deliver[1] = false;
  Owner o(g_fix->media, s);
  o.run();
  const auto st = probe(o.files[0]);
  ASSERT_GE(st.size(), 1u);
  EXPECT_EQ(st[0].type, "video");
  EXPECT_EQ(st[0].packets, 180);
  EXPECT_TRUE(st[0].first_key);
  EXPECT_EQ(o.released(), o.pushed);
}

TEST_F(SinkTest, FailedWritesRaiseWriteErrorThenFileDone) {
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = saved;
  lim.rlim_cur = 0x150000;  // the header fits, the media data soon does not: EFBIG, not EIO
  setrlimit(RLIMIT_FSIZE, &lim);
  OwnerSetup s = setup(1, 120000);  // some 600 KB of small frames: past the limit
  s.max_duration_ms = 200000;
  s.gps = false;
  s.audio = false;
  // A cache small enough to go out (and fail) well before the recording ends: the packets
  // after that failure each see it, and the twelfth raises the event.
  s.cache_size = 64 * 1024;
  Owner o(g_fix->media, s);
  o.run();
  setrlimit(RLIMIT_FSIZE, &saved);
  const auto ev = o.events();
  int err = -1, done = -1;
  for (size_t i = 0; i < ev.size(); ++i) {
    if (ev[i].event == RECSINK_EVENT_WRITE_ERROR && err < 0) err = int(i);
    if (ev[i].event == RECSINK_EVENT_FILE_DONE && done < 0) done = int(i);
  }
  ASSERT_GE(err, 0);
  EXPECT_LT(err, done);
  EXPECT_EQ(o.released(), o.pushed);
}

// Every pushed packet goes back to the owner exactly once, also when a file cannot be written:
// the first, the second or the third file refuses every write, so its header fails and the
// sink stops in its failed state with packets cached and held.
TEST_F(SinkTest, EveryPacketComesBackWhenAFileCannotBeWritten) {
  for (int failing : {0, 1, 2}) {
    for (bool destroy_only : {false, true}) {
      SCOPED_TRACE("file " + std::to_string(failing) + (destroy_only ? ", destroyed" : ", stopped"));
      OwnerSetup s = setup(2, 25000);
      s.max_duration_ms = 10000;
      s.gps = false;
      s.failing_from = failing;
      s.prefix = "f" + std::to_string(failing) + (destroy_only ? "d" : "s");
      Owner o(g_fix->media, s);
      o.start();
      o.push_all();
      o.wait_drained();
      EXPECT_EQ(o.sink.state.load(), RECSINK_FAILED);
      EXPECT_LT(o.released(), o.pushed);  // the sink still holds packets
      if (destroy_only) {
        RecSinkDestroy(&o.sink);
      } else {
        o.stop();
        EXPECT_EQ(o.sink.state.load(), RECSINK_STOPPED);
      }
      EXPECT_EQ(o.released(), o.pushed);
      EXPECT_GE(count_events(o.events(), RECSINK_EVENT_ERROR), 1);
    }
  }
}

// Packets held at a file's end go back to the owner too. The rear camera stops before the
// first file's end, so the front's frames past its switch point are held for a switch that
// never comes; the owner then stops the sink (which writes them) or destroys it without a stop.
// (A failed open never finds packets held: the switch hands them to the cache before it.)
TEST_F(SinkTest, HeldPacketsComeBackAtAStopAndADestroy) {
  for (bool destroy_only : {false, true}) {
    SCOPED_TRACE(destroy_only ? "destroyed" : "stopped");
    OwnerSetup s = setup(2, 16000);
    s.max_duration_ms = 10000;
    s.gps = false;
    s.camera_stop_us[1] = 9500000;
    s.prefix = destroy_only ? "hd" : "hs";
    Owner o(g_fix->media, s);
    o.start();
    o.push_all();
    // The sink's thread has taken every packet from its cache: each was released or is held.
    size_t held = 0;
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard<std::mutex> g(o.sink.cache_mutex);
        held = o.sink.hold.size();
        if (o.sink.cache.empty() && o.released() + held == o.pushed) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(o.released() + held, o.pushed);
    EXPECT_GE(held, 150u);  // the front's last six seconds
    EXPECT_EQ(o.sink.state.load(), RECSINK_RUNNING);
    if (destroy_only)
      RecSinkDestroy(&o.sink);
    else
      o.stop();
    EXPECT_EQ(o.released(), o.pushed);
  }
}

// The file system's word at close: anything but 1 is a write error, reported before the file
// counts as done; a failed request leaves the status at 0, so it is one too.
TEST_F(SinkTest, CloseStatusOtherThanOneIsAWriteError) {
  struct Case {
    int rc;
    int32_t status;
    bool error;
  } cases[] = {{0, 1, false}, {0, 0, true}, {0, 2, true}, {0, -5, true}, {-1, 0, true}};
  static const Case* current = nullptr;
  const RecSinkPlatform saved = gRecSinkPlatform;
  gRecSinkPlatform.close_request = [](int) { return uint32_t(TRFS_IOCTL_FIL_CLOSE); };
  gRecSinkPlatform.close_ioctl = [](int, uint32_t, int32_t* status) {
    if (current->rc == 0) *status = current->status;
    return current->rc;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("status " + std::to_string(c.status) + " rc " + std::to_string(c.rc));
    current = &c;
    OwnerSetup s = setup(1, 2000);
    s.gps = false;
    s.prefix = "st" + std::to_string(c.status) + "_" + std::to_string(c.rc);
    Owner o(g_fix->media, s);
    o.run();
    const auto ev = o.events();
    int err = -1, done = -1;
    for (size_t i = 0; i < ev.size(); ++i) {
      if (ev[i].event == RECSINK_EVENT_WRITE_ERROR && err < 0) err = int(i);
      if (ev[i].event == RECSINK_EVENT_FILE_DONE && done < 0) done = int(i);
    }
    ASSERT_GE(done, 0);
    EXPECT_EQ(err >= 0, c.error);
    if (c.error) {
      EXPECT_LT(err, done);
    }
  }
  gRecSinkPlatform = saved;
}

TEST_F(SinkTest, SetNextFdRefusalsLeaveTheQueueAlone) {
  RecSink k;
  ASSERT_EQ(RecSinkInit(&k), 0u);
  const int fd = open((dir_ + "/q").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_EQ(RecSinkSetNextFd(&k, fd, 0, 0), 0u);
  const int queued = RecSinkQueuedFd(&k);
  EXPECT_GE(queued, 0);
  EXPECT_EQ(RecSinkSetNextFd(&k, -1, 0, 0), RECSINK_ERR_BAD_ARG);
  EXPECT_EQ(RecSinkQueuedFd(&k), queued);
  const auto saved = gRecSinkPlatform.dup;
  gRecSinkPlatform.dup = [](int) { return -1; };
  EXPECT_EQ(RecSinkSetNextFd(&k, fd, 0, 0), RECSINK_ERR_BAD_ARG);
  gRecSinkPlatform.dup = saved;
  EXPECT_EQ(RecSinkQueuedFd(&k), queued);
  close(fd);
  RecSinkDestroy(&k);
}

TEST_F(SinkTest, FailedDuplicateDoesNotStopTheRecording) {
  OwnerSetup s = setup(1, 25000);
  s.max_duration_ms = 10000;
  s.queue_at_start = false;
  s.gps = false;
  Owner o(g_fix->media, s);
  o.dup_failures_left = 1;
  o.run();
  EXPECT_GE(written(o).size(), 3u);
  EXPECT_EQ(count_events(o.events(), RECSINK_EVENT_ERROR), 0);
}

TEST_F(SinkTest, StateRequests) {
  OwnerSetup s = setup(1, 2000);
  s.gps = false;
  Owner o(g_fix->media, s);
  o.start();
  EXPECT_EQ(o.sink.state.load(), RECSINK_RUNNING);
  RecSinkStartInfo again{7, 0, -1, 0, 0, 0};
  EXPECT_EQ(RecSinkStart(&o.sink, again), 0u);
  EXPECT_EQ(o.sink.id, 0);  // nothing changed
  RecSinkPause(&o.sink);
  RecSinkPause(&o.sink);
  const auto ev = o.events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[ev.size() - 2].event, RECSINK_EVENT_STATE);
  EXPECT_EQ(ev[ev.size() - 2].data2, uint32_t(RECSINK_PAUSED));
  EXPECT_EQ(ev.back().event, RECSINK_EVENT_ERROR);
  EXPECT_EQ(ev.back().data1, RECSINK_ERR_SAME_STATE);
  o.stop();
  EXPECT_EQ(o.sink.state.load(), RECSINK_STOPPED);
}

TEST_F(SinkTest, FailedOpenRaisesAnErrorEvent) {
  OwnerSetup s = setup(1, 2000);
  s.gps = false;
  s.read_only = true;  // the header cannot be written
  Owner o(g_fix->media, s);
  o.start();
  o.push_all();
  o.wait_drained();
  EXPECT_EQ(o.sink.state.load(), RECSINK_FAILED);
  // The sink sets the state before it hands its events over (outside its lock): wait for them.
  for (int i = 0; i < 500 && count_events(o.events(), RECSINK_EVENT_ERROR) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(count_events(o.events(), RECSINK_EVENT_ERROR), 1);
  o.stop();
}

TEST(RecSinkDuration, AdjustmentAtClose) {
  struct Case {
    int64_t d, limit, d1, want;
  } cases[] = {
      {59950, 60000, 59950, 60000},  // just short of the limit: the whole second
      {59850, 60000, 59850, 59851},  // the fraction is not above 900
      {61500, 60000, 61500, 60000},  // far past the limit
      {10020, 60000, 10000, 10033},  // the cameras differ by less than a frame
      {10000, 60000, 10050, 10001},  // a frame or more apart
  };
  for (const Case& c : cases)
    EXPECT_EQ(RecSinkAdjustDuration(c.d, c.limit, 30000, c.d1), c.want) << c.d << " of " << c.limit;
}

}  // namespace
