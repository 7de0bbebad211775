// Three channels of 1080p30 H.264 at about 12 Mbit/s (recorded x264 output), 48 kHz AAC and a
// GPS packet per second, fed as fast as the sinks take them through recording sinks and the
// MP4 writer into 15-second files (they fit the card's 32 MB recording slots) in a folder;
// beside them dd writes the same bytes: the same files, of the same sizes, in the same folder,
// one dd per file and a thread per channel, as the three sinks write. The two take turns at
// going first (sinks then dd in one round, dd then sinks in the next; dd then writes the files
// of the round before, whose sizes the same stream repeats). Prints, per round and as medians:
// CPU seconds per recorded minute in user mode (writer, sink and the owner's packet generation;
// the file system's work is system time), the writer's share of the write time (user CPU over
// wall time), and the sinks' rate next to dd's; then each goal with met or not met, and the
// machine's load at the start and the end.
// Goals: writer + sink CPU <= 1 % of one core; the sinks' rate >= 0.9 x dd's.
// A round in which a side lost files, reported a write error or wrote short is left out and
// named; a goal with a side that has no round left is not judged, and the bench ends with 1.
//   recsink_bench FOLDER H264 AAC [minutes per channel, default 1] [rounds, default 4]
// FOLDER/normal is used when it exists (a card volume), else FOLDER.
// bench/recsink/run_recsink_bench.py makes the streams and runs it in a device box.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "dashcam/trfs_ioctl.h"
#include "sink_owner.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct Cpu {
  double user, sys;
};
Cpu cpu_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6,
          double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6};
}

void no_sleep(int) {}

// One recorded file: its path and the bytes the sink wrote to it.
struct Written {
  std::string path;
  uintmax_t bytes;
};

struct Sinks {
  bool ok = true;
  double wall = 0, user = 0, sys = 0;
  uintmax_t bytes = 0;
  std::vector<std::vector<Written>> channels;  // each channel's files, in order
};

Sinks run_sinks(const sinkowner::Media& media, const std::string& dir, int minutes) {
  static const char kLetters[] = "FRS";
  std::vector<std::unique_ptr<sinkowner::Owner>> owners;
  for (int c = 0; c < 3; ++c) {
    sinkowner::OwnerSetup s;
    s.cameras = 1;
    s.seconds_ms = int64_t(minutes) * 60000;
    s.max_duration_ms = 15000;
    s.channel = c;
    s.dir = dir;
    s.prefix = "2024_0101_000";
    s.suffix = std::string("_A_") + kLetters[c] + "_N.mp4";
    s.queue_at_start = false;
    owners.push_back(std::make_unique<sinkowner::Owner>(media, s));
  }
  const Cpu c0 = cpu_now();
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (auto& o : owners) threads.emplace_back([&o] { o->run(); });
  for (auto& t : threads) t.join();
  Sinks r;
  r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const Cpu c1 = cpu_now();
  r.user = c1.user - c0.user;
  r.sys = c1.sys - c0.sys;
  int lost = 0, errors = 0;  // files a card's recording ring took back; write errors
  for (auto& o : owners) {
    for (const auto& e : o->events())
      if (e.event == recsink::RECSINK_EVENT_ERROR || e.event == recsink::RECSINK_EVENT_WRITE_ERROR) {
        std::printf("sinks: event %u %u\n", e.event, e.data1);
        ++errors;
      }
    r.channels.emplace_back();
    for (const auto& f : o->files) {
      std::error_code ec;
      const uintmax_t n = fs::file_size(f, ec);
      if (ec) {
        ++lost;
      } else {
        r.bytes += n;
        r.channels.back().push_back({f, n});
      }
      fs::remove(f, ec);
    }
  }
  if (lost || errors) {
    std::printf("sinks FAILED: %d files gone, %d write errors; the round is left out\n", lost, errors);
    r.ok = false;
  }
  return r;
}

struct Dd {
  bool ok = true;
  double wall = 0;
  uintmax_t bytes = 0;
};

// dd writes each channel's files as the sinks did, a thread per channel.
Dd run_dd(const std::vector<std::vector<Written>>& channels) {
  Dd r;
  std::vector<uintmax_t> written(channels.size(), 0);
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (size_t c = 0; c < channels.size(); ++c)
    threads.emplace_back([&channels, &written, c] {
      for (const Written& f : channels[c]) {
        const std::string dd = "dd if=/dev/zero of='" + f.path + "' bs=1M iflag=count_bytes count=" +
                               std::to_string(f.bytes) + " 2>/dev/null";
        if (std::system(dd.c_str()) != 0) return;
        std::error_code ec;
        written[c] += fs::file_size(f.path, ec);
      }
    });
  for (auto& t : threads) t.join();
  r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  uintmax_t want = 0;
  for (size_t c = 0; c < channels.size(); ++c) {
    r.bytes += written[c];
    for (const Written& f : channels[c]) {
      want += f.bytes;
      std::error_code ec;
      fs::remove(f.path, ec);
    }
  }
  if (r.bytes != want) {
    std::printf("dd FAILED: %.1f of %.1f MiB written; the round is left out\n", double(r.bytes) / 1048576,
                double(want) / 1048576);
    r.ok = false;
  }
  return r;
}

double mibs(uintmax_t bytes, double seconds) { return double(bytes) / 1048576 / seconds; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: recsink_bench FOLDER H264 AAC [minutes] [rounds]\n");
    return 2;
  }
  const std::string top = argv[1];
  std::string dir = top;
  const int minutes = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
  const int rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 4;
  sinkowner::Media media;
  if (!sinkowner::load_media(argv[2], 1920, 1080, argv[3], &media)) {
    std::fprintf(stderr, "recsink_bench: cannot load %s / %s\n", argv[2], argv[3]);
    return 2;
  }
  size_t video_bytes = 0;
  for (const auto& f : media.video) video_bytes += f.data.size();
  std::printf("media: %zu frames, %.1f Mbit/s at 30 fps, %zu AAC frames; load at the start %s\n",
              media.video.size(), double(video_bytes) * 8 * 30 / double(media.video.size()) / 1e6,
              media.aac.size(), bench_report::loadavg().c_str());
  if (fs::is_directory(dir + "/normal")) {
    dir += "/normal";
    // A card volume sizes its recording rings by the channels that record.
    const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    trfs_ioctl::cam_status cam{1, 1, 0, 0, 1};
    if (d >= 0 && ioctl(d, trfs_ioctl::SET_CAM_STATUS(trfs_ioctl::kBaseV2), &cam) != 0)
      std::perror("recsink_bench: channel status");
    if (d >= 0) close(d);
  }
  recsink::gRecSinkPlatform.sleep_ms = no_sleep;  // the close's 30 ms grace is no work
  // The volume's first large file costs dd several times what it does later (the
  // recordings' ring slots are laid out at format time): one untimed dd first, so that the
  // rounds compare steady states.
  const std::string warm = "dd if=/dev/zero of='" + top + "/dd.bin' bs=1M count=128 2>/dev/null";
  (void)std::system(warm.c_str());
  std::error_code warm_ec;
  fs::remove(top + "/dd.bin", warm_ec);
  std::vector<double> user, sys, share, sink, ddr;
  std::vector<std::vector<Written>> files;  // the last sink round's, for a round dd opens
  int failed = 0;
  for (int i = 0; i < rounds; ++i) {
    const bool sinks_first = i % 2 == 0 || files.empty();
    Sinks s;
    Dd d;
    if (sinks_first) {
      s = run_sinks(media, dir, minutes);
      d = run_dd(s.channels);
    } else {
      d = run_dd(files);
      s = run_sinks(media, dir, minutes);
    }
    std::printf("round %d (%s first): sinks %.1f MiB in %.2f s = %.1f MiB/s, user %.3f s/min, sys %.3f s/min, "
                "writer share %.1f %%; dd %.1f MiB in %.2f s = %.1f MiB/s (load %s)\n",
                i + 1, sinks_first ? "sinks" : "dd", double(s.bytes) / 1048576, s.wall, mibs(s.bytes, s.wall),
                s.user / minutes, s.sys / minutes, 100 * s.user / s.wall, double(d.bytes) / 1048576, d.wall,
                mibs(d.bytes, d.wall), bench_report::loadavg().c_str());
    std::fflush(stdout);
    if (s.ok) {
      user.push_back(s.user / minutes);
      sys.push_back(s.sys / minutes);
      share.push_back(s.user / s.wall);
      sink.push_back(mibs(s.bytes, s.wall));
      files = s.channels;
    }
    if (d.ok) ddr.push_back(mibs(d.bytes, d.wall));
    failed += !s.ok + !d.ok;
  }
  std::printf("%s: medians of %zu sink and %zu dd rounds of %d min x 3 channels (load at the end %s):\n"
              "  writer + sink CPU %.3f s per recorded minute, file system (system time) %.3f s per recorded "
              "minute, writer's share of the write time %.1f %%\n"
              "  sinks %.1f MiB/s, dd %.1f MiB/s\n",
              dir.c_str(), sink.size(), ddr.size(), minutes, bench_report::loadavg().c_str(),
              bench_report::median(user), bench_report::median(sys), 100 * bench_report::median(share),
              bench_report::median(sink), bench_report::median(ddr));
  const char* cpu_goal = "writer + sink CPU, % of one core";
  const char* rate_goal = "sinks' rate / dd's";
  if (sink.empty()) {
    bench_report::not_judged(cpu_goal, "no sink round");
    bench_report::not_judged(rate_goal, "no sink round");
  } else {
    bench_report::verdict(cpu_goal, 100 * bench_report::median(user) / 60, 1.0);
    if (ddr.empty())
      bench_report::not_judged(rate_goal, "no dd round");
    else
      bench_report::verdict(rate_goal, bench_report::median(sink) / bench_report::median(ddr), 0.9, false);
  }
  if (failed) std::printf("FAILED: %d rounds left out\n", failed);
  return bench_report::exit_status() || failed ? 1 : 0;
}
