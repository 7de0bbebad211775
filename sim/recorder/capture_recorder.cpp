// capture_recorder: the recording half of the simulated CaptureService. It records the camera
// channels onto the mounted card as the recorder does: every channel from a muxer thread of
// its own, one recording sink per channel and file (the sink writes through the project's MP4
// writer), in real time, each file pre-allocated by the sink at the size the card was formatted
// for, finished with its trailer and closed by the sink through the file system's close ioctl.
//   capture_recorder --mnt DIR --stream LETTER:FILE:WIDTH:HEIGHT ... [--fps N] [--seconds S]
//                    [--event-seconds S] [--parking] [--v2] [--format-config PATH]
// FILE is an H.264 Annex B stream that starts with its parameter sets and an IDR frame; each
// recording plays it from its start, over and over. Folders, name endings and file sizes come
// from the card's format configuration (--format-config, default "/tmp/trfs-format.cfg", the
// file the card was formatted from; without it the format's defaults): a name is the local time
// of the recording's start, "%Y%m%d-%Hh%Mm%Ss", and the ending of its recording type and
// channel (F front, R rear, S third), normal recordings in the normal folder, with --parking in
// the parking folder.
// SIGUSR1 ends the recordings at once and starts an event recording of --event-seconds in
// the event folder, then normal recording again. SIGTERM or SIGINT ends the current recordings
// (finished as usual) and the program; exit status 3 when a channel did not finish in time.
// A recording never goes into a file that exists: its name then carries the next second
// whose name is free ("exists <path>" for each one passed over).
// Standard output, one line each: "closed <path> <status>" per finished file (1 when the file
// system kept it whole), "event done" once every channel has closed its event file.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dashcam/trfs_ioctl.h"
#include "record_plan.h"
#include "fmt_config.h"
#include "recsink/rec_sink.h"
#include "sink_owner.h"

namespace {

using capture::Clock;
using capture::Plan;
using capture::Segment;
namespace io = trfs_ioctl;

using sinkowner::Frame;

struct Channel {
  char letter = 'F';
  int width = 0, height = 0;
  std::vector<uint8_t> extradata;  // the parameter sets, Annex B
  std::vector<Frame> frames;
};

// Where a recording type's files go and how they are named, from the format configuration.
struct TypeNames {
  std::string folder;     // "/normal"
  std::string ending[6];  // per channel slot (F 0, R 1, S 4, 5 the type's plain file), "" for none
  int64_t size[6] = {};   // bytes the slot's files take on the card
};

enum RecType { kNormal = 0, kEvent = 1, kParking = 2 };

struct Options {
  std::string mnt;
  std::string format_config = "/tmp/trfs-format.cfg";
  TypeNames names[3];
  std::vector<Channel> channels;
  int fps = 30;
  int seconds = 60;
  int event_seconds = 10;
  bool parking = false;
  uint32_t base = io::kBaseV1;
};

volatile sig_atomic_t g_stop = 0, g_event = 0;

void on_stop(int) { g_stop = 1; }
void on_event(int) { g_event = 1; }

std::mutex g_out;

// The local time of a segment's start, as the names carry it.
std::string local_stamp(Clock::time_point start) {
  const auto wall = std::chrono::system_clock::now() + (start - Clock::now());
  const time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(wall));
  struct tm tm;
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%Hh%Mm%Ss", &tm);
  return stamp;
}

void say(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_out);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

uint32_t u32_at(const uint8_t (&b)[4]) {
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

// The folders, endings and sizes of the three recording types this recorder writes. False
// when the configuration is there but unusable (its message is printed).
bool load_names(Options* o) {
  using namespace TRFS_NS;
  fmt_config_reset();
  if (access(o->format_config.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "capture_recorder: no format configuration %s: the format's defaults\n",
                 o->format_config.c_str());
    if (fmtdef_fill_file_names(file_info, fname_set_index, fname_ext_index) != 0) return false;
  } else if (parse_format_config(o->format_config.c_str()) != 0) {
    std::fprintf(stderr, "capture_recorder: format configuration %s refused\n", o->format_config.c_str());
    return false;
  }
  for (int t : {kNormal, kEvent, kParking}) {
    TypeNames& n = o->names[t];
    const int row = find_dir_row(uint8_t(t));
    if (dir_struct[row].name[0] == 0) return false;
    n.folder = dir_struct[row].name;
    for (int slot = 0; slot < 6; ++slot) {
      const file_info_row& r = file_info[t];
      n.ending[slot].assign(r.suffix[slot], strnlen(r.suffix[slot], sizeof r.suffix[slot]));
      n.size[slot] = int64_t(u32_at(r.max_size[slot])) << 20;
    }
  }
  return true;
}

int slot_of(char letter) { return letter == 'R' ? 1 : letter == 'S' ? 4 : 0; }

RecType type_of(const Options& o, const Segment& s) {
  return s.event ? kEvent : o.parking ? kParking : kNormal;
}

// The channel's slot of the type, or (for the first channel of a name set that records one
// file for all cameras) the type's plain slot; -1 when the set has no file for the channel.
int name_slot(const TypeNames& n, const Channel& c, size_t index) {
  const int slot = slot_of(c.letter);
  if (!n.ending[slot].empty()) return slot;
  return index == 0 && !n.ending[5].empty() ? 5 : -1;
}

// What one file's sink reports back.
struct FileState {
  std::mutex m;
  bool done = false, write_error = false;
  size_t released = 0;
  std::vector<uint32_t> errors;  // the sink's error reports, for the report of a failed file
};

void on_sink_event(recsink::RecSink*, void* cookie, uint32_t ev, uint32_t code, uint32_t, int) {
  auto* f = static_cast<FileState*>(cookie);
  std::lock_guard<std::mutex> hold(f->m);
  if (ev == recsink::RECSINK_EVENT_FILE_DONE) f->done = true;
  if (ev == recsink::RECSINK_EVENT_WRITE_ERROR) f->write_error = true;
  if (ev == recsink::RECSINK_EVENT_ERROR) f->errors.push_back(code);
  // A sink asking for its next file is not answered: each recording is one sink's one file.
}

void on_sink_release(recsink::RecSink*, void* cookie, const recsink::RecSinkPacket&) {
  auto* f = static_cast<FileState*>(cookie);
  std::lock_guard<std::mutex> hold(f->m);
  ++f->released;
}

// Later seconds' names tried when a recording's own name exists.
constexpr int kNameTries = 60;

// Time the sink's thread may still take, after the last frame went in, to write
// what it holds; past it the stop writes the rest itself.
constexpr auto kDrainBound = std::chrono::seconds(10);

// One recording of one channel: 0 once closed (or when there was nothing to record), -1
// when the file could not be made.
int record_file(const Options& o, const Channel& c, size_t index, Plan& plan, size_t k, const Segment& seg) {
  using namespace recsink;
  const TypeNames& names = o.names[type_of(o, seg)];
  const int slot = name_slot(names, c, index);
  if (slot < 0) return -1;
  // A segment the stop or an event emptied before it began makes no file.
  if (plan.end_of(k) <= seg.start) return 0;
  // Write-only, as the recorder opens its files, and only a file of its own: never into a
  // recording that exists (one a power cut left under the same second's name); the name of the
  // next free second is taken instead, so that both are kept.
  std::string path;
  int fd = -1;
  for (int later = 0; later < kNameTries; ++later) {
    const std::string stamp = later == 0 ? seg.stamp : local_stamp(seg.start + std::chrono::seconds(later));
    path = o.mnt + names.folder + "/" + stamp + names.ending[slot];
    fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) break;
    say("exists " + path);
  }
  if (fd < 0) {
    say("failed " + path + " " + std::strerror(errno));
    return -1;
  }
  const int64_t length_ms = int64_t(seg.event ? o.event_seconds : o.seconds) * 1000;
  FileState state;
  RecSink sink;
  RecSinkInit(&sink);
  MediaDescription desc{};
  desc.width[0] = c.width;
  desc.height[0] = c.height;
  desc.frame_rate[0] = o.fps * 1000;
  desc.creation_time[0] = int32_t(std::time(nullptr));
  desc.channel_flag[index] = 1;
  const RecSinkCallback cb{on_sink_event, on_sink_release};
  const RecSinkVideoExtra extra{c.extradata.data(), uint32_t(c.extradata.size()), 0};
  sink.m.SetCallbacks(&sink, &cb, &state);
  sink.m.SetStreamMask(&sink, MASK_VIDEO0);
  sink.m.SetMediaInfo(&sink, &desc);
  sink.m.SetVideoExtraData(&sink, &extra);
  sink.m.SetMaxFileDuration(&sink, length_ms);
  sink.m.SetMaxFileSize(&sink, 0);
  sink.m.SetCutMode(&sink, 0);
  const RecSinkStartInfo info{int(index), 0, fd, names.size[slot], 0, seg.event ? 1 : 0};
  const uint32_t started = RecSinkStart(&sink, info);
  close(fd);  // the sink keeps its own descriptor
  // Frames at the frame rate from the recording's start, until its (possibly moved) end.
  size_t pushed = 0;
  int32_t gop = -1, in_gop = 0;
  for (size_t i = 0; started == RECSINK_OK && sink.state == RECSINK_RUNNING; ++i) {
    const auto due = seg.start + std::chrono::microseconds(int64_t(i) * 1000000 / o.fps);
    if (due >= plan.end_of(k)) break;
    std::this_thread::sleep_until(due);
    const Frame& f = c.frames[i % c.frames.size()];
    // A recording starts with a key frame: the stream plays from its start in every file.
    if (f.key) ++gop, in_gop = 0;
    RecSinkPacket p{};
    p.stream = 0;
    p.flags = f.key ? 1 : 0;
    p.pts_us = int64_t(i) * 1000000 / o.fps;
    p.data1 = f.data.data();
    p.len1 = uint32_t(f.data.size());
    p.gop_index = gop;
    p.frame_index = in_gop++;
    p.total_index = int32_t(i);
    if (RecSinkPushPacket(&sink, p) == RECSINK_OK) ++pushed;
  }
  // The sink's thread writes what it holds before the stop closes the file.
  const auto drain_end = Clock::now() + kDrainBound;
  while (Clock::now() < drain_end) {
    {
      std::lock_guard<std::mutex> hold(state.m);
      if (state.released >= pushed) break;
    }
    if (sink.state != RECSINK_RUNNING) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  RecSinkStop(&sink);
  RecSinkDestroy(&sink);
  std::lock_guard<std::mutex> hold(state.m);
  const int status = started != RECSINK_OK || !state.done ? -1 : state.write_error ? 0 : 1;
  if (status < 0) {
    char why[160];
    std::snprintf(why, sizeof why, "unfinished %s start %#x state %d errors", path.c_str(), started,
                  int(sink.state));
    std::string line = why;
    for (const uint32_t e : state.errors) {
      std::snprintf(why, sizeof why, " %#x", e);
      line += why;
    }
    say(line);
  }
  say("closed " + path + " " + std::to_string(status));
  return 0;
}

void record_channel(const Options& o, const Channel& c, size_t index, Plan& plan) {
  Segment seg;
  for (size_t k = 0; plan.get(k, &seg); ++k) {
    // No file (the card refused it, or the name set has none for this channel): the next
    // one is tried when this recording ends. The plan alone says when that is: the stop
    // reaches the channels through it, so none can run ahead of a stop under way.
    if (record_file(o, c, index, plan, k, seg) != 0) plan.wait_end(k);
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
  if (!sinkowner::load_h264(file, &c.extradata, &c.frames)) {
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
    else if (a == "--format-config") o->format_config = v;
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
                 "[--seconds S] [--event-seconds S] [--parking] [--v2] [--format-config PATH]\n");
    return 2;
  }
  if (!load_names(&o)) return 1;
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
  Plan plan(std::chrono::seconds(o.seconds), std::chrono::seconds(o.event_seconds), o.channels.size(),
            [] { return Clock::now(); }, local_stamp);
  std::mutex ended_m;
  std::condition_variable ended_cv;
  size_t ended = 0;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < o.channels.size(); ++i)
    threads.emplace_back([&, i] {
      record_channel(o, o.channels[i], i, plan);
      std::lock_guard<std::mutex> hold(ended_m);
      ++ended;
      ended_cv.notify_all();
    });
  while (!g_stop) {
    if (g_event) {
      g_event = 0;
      plan.event();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  plan.stop();
  // The files close within the drain bound and a sink's stop; a channel stuck past that (a
  // card that no longer answers) must not keep the service from stopping the recorder.
  std::unique_lock<std::mutex> hold(ended_m);
  if (!ended_cv.wait_for(hold, kDrainBound + std::chrono::seconds(20), [&] { return ended == threads.size(); })) {
    std::fprintf(stderr, "capture_recorder: %zu of %zu channels did not finish; ending without them\n",
                 threads.size() - ended, threads.size());
    std::fflush(stdout);
    _exit(3);
  }
  hold.unlock();
  for (std::thread& t : threads) t.join();
  return 0;
}
