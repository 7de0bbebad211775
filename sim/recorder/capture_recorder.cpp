// capture_recorder: the recording half of the simulated CaptureService. It records the camera
// channels onto the mounted card as the recorder does: every channel from a muxer thread of
// its own, one MP4 file per channel and recording (the project's MP4 writer), in real time,
// each file finished with its trailer and closed through the file system's close ioctl.
//   capture_recorder --mnt DIR --stream LETTER:FILE:WIDTH:HEIGHT ... [--fps N] [--seconds S]
//                    [--event-seconds S] [--parking] [--v2]
// FILE is an H.264 Annex B stream that starts with its parameter sets and an IDR frame; each
// recording plays it from its start, over and over. Names are "%Y%m%d-%Hh%Mm%Ss_<letter>_N.mp4"
// in "normal" (local time of the recording's start), with --parking "_P" names in "parking".
// SIGUSR1 ends the recordings at once and starts an event recording of --event-seconds in
// "event" ("_E" names), then normal recording again. SIGTERM or SIGINT ends the current recordings (finished as usual) and the program.
// Standard output, one line each: "closed <path> <status>" per finished file, "event done"
// once every channel has closed its event file.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dashcam/trfs_ioctl.h"
#include "media/media_file_writer.h"
#include "mp4writer/mp4_mux.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace io = trfs_ioctl;

struct Frame {
  std::vector<uint8_t> data;  // one access unit, Annex B
  bool key = false;
};

struct Channel {
  char letter = 'F';
  int width = 0, height = 0;
  std::vector<uint8_t> extradata;  // the parameter sets, Annex B
  std::vector<Frame> frames;
};

struct Options {
  std::string mnt;
  std::vector<Channel> channels;
  int fps = 30;
  int seconds = 60;
  int event_seconds = 10;
  bool parking = false;
  uint32_t base = io::kBaseV1;
};

// One recording of every channel: where it starts and ends and what it is.
struct Segment {
  Clock::time_point start, end;
  bool event = false;
  std::string stamp;  // local time of the start, as the names carry it
};

volatile sig_atomic_t g_stop = 0, g_event = 0;

void on_stop(int) { g_stop = 1; }
void on_event(int) { g_event = 1; }

// The recordings in order; each channel thread asks for segment k when it gets there, and
// the main thread cuts the last one short at an event or a stop.
class Plan {
 public:
  Plan(const Options& o, size_t channels) : o_(o), left_(channels) {}

  // Segment k (made when first asked for), or false once the recording has stopped.
  bool get(size_t k, Segment* out) {
    std::lock_guard<std::mutex> hold(m_);
    while (segs_.size() <= k) {
      if (stopped_) return false;
      Segment s;
      s.start = segs_.empty() ? Clock::now() : segs_.back().end;
      s.event = event_next_;
      event_next_ = false;
      s.end = s.start + std::chrono::seconds(s.event ? o_.event_seconds : o_.seconds);
      const auto wall = std::chrono::system_clock::now() + (s.start - Clock::now());
      const time_t t = std::chrono::system_clock::to_time_t(
          std::chrono::time_point_cast<std::chrono::system_clock::duration>(wall));
      struct tm tm;
      localtime_r(&t, &tm);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y%m%d-%Hh%Mm%Ss", &tm);
      s.stamp = stamp;
      segs_.push_back(s);
    }
    *out = segs_[k];
    return true;
  }
  Clock::time_point end_of(size_t k) {
    std::lock_guard<std::mutex> hold(m_);
    return segs_[k].end;
  }
  // An event: the running normal recording ends now and the next one is the event's.
  void event() {
    std::lock_guard<std::mutex> hold(m_);
    if (stopped_ || (!segs_.empty() && segs_.back().event) || event_next_) return;
    event_next_ = true;
    if (!segs_.empty()) segs_.back().end = std::min(segs_.back().end, Clock::now());
  }
  void stop() {
    std::lock_guard<std::mutex> hold(m_);
    stopped_ = true;
    if (!segs_.empty()) segs_.back().end = std::min(segs_.back().end, Clock::now());
  }
  // A channel closed its file of segment k; true for the last channel to do so.
  bool closed(size_t k) {
    std::lock_guard<std::mutex> hold(m_);
    if (closed_.size() <= k) closed_.resize(k + 1, 0);
    return ++closed_[k] == left_;
  }
  bool is_event(size_t k) {
    std::lock_guard<std::mutex> hold(m_);
    return segs_[k].event;
  }

 private:
  const Options& o_;
  size_t left_;
  std::mutex m_;
  std::vector<Segment> segs_;
  std::vector<size_t> closed_;
  bool event_next_ = false, stopped_ = false;
};

std::mutex g_out;

void say(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_out);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// NAL units of an Annex B stream (the zero before a 00 00 01 belongs to the start code).
std::vector<std::pair<size_t, size_t>> split_annexb(const std::vector<uint8_t>& d) {
  std::vector<std::pair<size_t, size_t>> nals;
  size_t start = SIZE_MAX;
  for (size_t i = 0; i + 3 <= d.size(); ++i) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
    if (start != SIZE_MAX) nals.emplace_back(start, (i > 0 && d[i - 1] == 0 ? i - 1 : i) - start);
    start = i + 3;
    i += 2;
  }
  if (start != SIZE_MAX && start < d.size()) nals.emplace_back(start, d.size() - start);
  return nals;
}

// Parameter sets (kept once) and one frame per slice NAL; other units are dropped.
bool load_stream(const std::string& path, Channel* c) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> d{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  static const uint8_t kStart[] = {0, 0, 0, 1};
  std::vector<std::vector<uint8_t>> sets;
  for (auto [at, len] : split_annexb(d)) {
    if (len == 0) continue;
    std::vector<uint8_t> nal(d.begin() + long(at), d.begin() + long(at + len));
    const int type = nal[0] & 0x1F;
    if (type == 7 || type == 8) {
      bool known = false;
      for (auto& s : sets) known = known || s == nal;
      if (!known) sets.push_back(nal);
    } else if (type == 1 || type == 5) {
      Frame f;
      f.data.assign(kStart, kStart + 4);
      f.data.insert(f.data.end(), nal.begin(), nal.end());
      f.key = type == 5;
      c->frames.push_back(std::move(f));
    }
  }
  for (auto& s : sets) {
    c->extradata.insert(c->extradata.end(), kStart, kStart + 4);
    c->extradata.insert(c->extradata.end(), s.begin(), s.end());
  }
  return !c->extradata.empty() && !c->frames.empty() && c->frames[0].key;
}

std::string path_of(const Options& o, const Segment& s, const Channel& c) {
  const char* folder = s.event ? "/event/" : o.parking ? "/parking/" : "/normal/";
  const char* type = s.event ? "_E.mp4" : o.parking ? "_P.mp4" : "_N.mp4";
  return o.mnt + folder + s.stamp + "_" + c.letter + type;
}

// One recording of one channel: 0 once closed, -1 when the file could not be made.
int record_file(const Options& o, const Channel& c, Plan& plan, size_t k, const Segment& seg) {
  const std::string path = path_of(o, seg, c);
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    say("failed " + path + " " + std::strerror(errno));
    return -1;
  }
  mp4writer::Mp4MuxState* s = mp4writer::mp4_mux_open();
  MediaFileWriter* fw = s ? media_file_writer_open_fd(fd) : nullptr;
  if (!fw) {
    mp4writer::mp4_mux_close(s);
    close(fd);
    say("failed " + path + " out of memory");
    return -1;
  }
  mp4writer::Mp4CodecParams par{};
  par.codec_id = mp4writer::MP4_CODEC_H264;
  par.width = c.width;
  par.height = c.height;
  s->track_count = 1;
  s->creation_time = uint64_t(std::time(nullptr));
  mp4writer::mp4_mux_set_track(s, 0, par);
  mp4writer::mp4_mux_set_extradata(s, 0, c.extradata.data(), uint32_t(c.extradata.size()));
  int rc = mp4writer::mp4_mux_write_header(s, fw);
  mp4writer::mp4_mux_set_duration(s, int64_t(seg.event ? o.event_seconds : o.seconds) * 1000);
  if (rc == 0) rc = mp4writer::mp4_mux_refresh_header(s);
  // Frames at the frame rate from the recording's start, until its (possibly moved) end.
  int64_t last_ms = 0;
  for (size_t i = 0; rc == 0; ++i) {
    const auto due = seg.start + std::chrono::microseconds(int64_t(i) * 1000000 / o.fps);
    if (due >= plan.end_of(k)) break;
    std::this_thread::sleep_until(due);
    const Frame& f = c.frames[i % c.frames.size()];
    const int64_t ms = int64_t(i) * 1000 / o.fps;
    mp4writer::WriterPacket p{};
    p.pts_us = int64_t(i) * 1000000 / o.fps;
    p.data1 = f.data.data();
    p.len1 = uint32_t(f.data.size());
    p.stream_index = 0;
    p.flags = f.key ? 1 : 0;
    p.duration = uint32_t(ms - last_ms);
    last_ms = ms;
    rc = mp4writer::mp4_mux_write_packet(s, p);
  }
  mp4writer::mp4_mux_set_duration(s, last_ms + 1000 / o.fps);
  const int trailer = mp4writer::mp4_mux_write_trailer(s);
  mp4writer::mp4_mux_close(s);
  media_file_writer_destroy(fw);
  int32_t status = 0;
  const int closed = ioctl(fd, io::FIL_CLOSE(o.base), &status);
  close(fd);
  say("closed " + path + " " + std::to_string(closed == 0 && rc == 0 && trailer == 0 ? status : -1));
  return 0;
}

void record_channel(const Options& o, const Channel& c, Plan& plan) {
  Segment seg;
  for (size_t k = 0; plan.get(k, &seg); ++k) {
    if (record_file(o, c, plan, k, seg) != 0) {
      // The card refused the file: the next one is tried when this recording would end.
      while (!g_stop && Clock::now() < plan.end_of(k)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (plan.closed(k) && plan.is_event(k)) say("event done");
  }
}

bool parse_stream(const char* arg, Options* o) {
  char letter;
  char file[512];
  int w, h;
  if (std::sscanf(arg, "%c:%511[^:]:%d:%d", &letter, file, &w, &h) != 4 || w <= 0 || h <= 0) return false;
  Channel c;
  c.letter = letter;
  c.width = w;
  c.height = h;
  if (!load_stream(file, &c)) {
    std::fprintf(stderr, "capture_recorder: %s is no H.264 stream that starts with a key frame\n", file);
    return false;
  }
  o->channels.push_back(std::move(c));
  return true;
}

int parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--v2") {
      o->base = io::kBaseV2;
      continue;
    }
    if (a == "--parking") {
      o->parking = true;
      continue;
    }
    if (i + 1 >= argc) return 2;
    const char* v = argv[++i];
    if (a == "--mnt") o->mnt = v;
    else if (a == "--stream") {
      if (!parse_stream(v, o)) return 2;
    } else if (a == "--fps") o->fps = std::atoi(v);
    else if (a == "--seconds") o->seconds = std::atoi(v);
    else if (a == "--event-seconds") o->event_seconds = std::atoi(v);
    else return 2;
  }
  return !o->mnt.empty() && !o->channels.empty() && o->fps > 0 && o->fps <= 120 && o->seconds > 0 &&
                 o->event_seconds > 0
             ? 0
             : 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: capture_recorder --mnt DIR --stream LETTER:FILE:WIDTH:HEIGHT ... [--fps N] "
                 "[--seconds S] [--event-seconds S] [--parking] [--v2]\n");
    return 2;
  }
  struct sigaction sa{};
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = on_event;
  sigaction(SIGUSR1, &sa, nullptr);

  // The channels the volume records, as the recorder announces them before its first file.
  const int dir = open((o.mnt + "/normal").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    io::cam_status cam{1, o.channels.size() > 1, 0, 0, o.channels.size() > 2};
    if (ioctl(dir, io::SET_CAM_STATUS(o.base), &cam) != 0)
      std::fprintf(stderr, "capture_recorder: channel status: %s\n", std::strerror(errno));
    close(dir);
  }
  Plan plan(o, o.channels.size());
  std::vector<std::thread> threads;
  for (const Channel& c : o.channels) threads.emplace_back([&o, &c, &plan] { record_channel(o, c, plan); });
  while (!g_stop) {
    if (g_event) {
      g_event = 0;
      plan.event();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  plan.stop();
  for (std::thread& t : threads) t.join();
  return 0;
}
