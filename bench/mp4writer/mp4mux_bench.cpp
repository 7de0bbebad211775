// Muxes a ten-minute recording of four cameras (30 fps, an IDR every 30 frames), 48 kHz AAC
// and GPS packets from memory into one file, and prints packets per second, CPU seconds per
// recorded minute and the bytes written besides the media data, next to one plain write of
// the same media bytes to the same folder in the same run. Spill files need the card mounted
// on "/mnt/extsd": run it in the device box (run_mux_bench.sh does).
// The muxer and the plain write take turns, each going first every other round; the figures
// are the medians of the rounds. Goal: the muxer's wall time <= 1.2 x the plain write's.
//   mp4mux_bench [output file, default /mnt/extsd/bench.mp4] [minutes, default 10] [rounds, default 5]
// From the checkout, on the Release build
// (cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-rel):
//   bench/mp4writer/run_mux_bench.sh build-rel [minutes [rounds]]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "media/media_file_writer.h"
#include "mp4writer/mp4_mux.h"

using namespace mp4writer;

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// An H.264 parameter-set pair: what the header needs; the samples are not decoded here.
const uint8_t EXTRA[] = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9, 0x40, 0x78, 0x02,
                         0x27, 0xE5, 0x84, 0, 0, 0, 1, 0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};

struct Packet {
  int stream;
  uint32_t size;
  uint32_t flags;
  uint32_t duration;
};

// The packets in capture order. Video frames of 4 Mbit/s (IDRs four times the size of P
// frames), AAC frames of 372 bytes, a GPS packet per second.
std::vector<Packet> schedule(int minutes) {
  std::vector<Packet> out;
  const int frames = minutes * 60 * 30;
  const double aac_ms = 1024.0 * 1000 / 48000;
  int aac = 0;
  for (int i = 0; i < frames; ++i) {
    double t = i * 1000.0 / 30;
    while (aac * aac_ms <= t) out.push_back({4, 372, 0, 0}), ++aac;
    if (i % 30 == 0) out.push_back({5, 84, 0, 0});
    for (int cam = 0; cam < 4; ++cam) {
      bool key = i % 30 == 0;
      uint32_t size = key ? 50000 : 15000 + uint32_t((i * 7919 + cam * 104729) % 2000);
      out.push_back({cam, size, key ? 1u : 0u, i ? 33u + (i % 3 == 0) : 0u});
    }
  }
  return out;
}

struct Figures {
  double secs = 0, cpu = 0;
  uint64_t written = 0, spill = 0;
  int failures = 0;
};

Figures mux_once(const char* path, int minutes, const std::vector<Packet>& packets, std::vector<uint8_t>& sample) {
  Figures f;
  Mp4MuxState* s = mp4_mux_open();
  if (!s) {
    f.failures = 1;
    return f;
  }
  for (int cam = 0; cam < 4; ++cam) {
    Mp4CodecParams par{};
    par.codec_id = MP4_CODEC_H264;
    par.width = 1920;
    par.height = 1080;
    mp4_mux_set_track(s, cam, par);
    mp4_mux_set_extradata(s, cam, EXTRA, sizeof EXTRA);
  }
  Mp4CodecParams aac{};
  aac.codec_id = MP4_CODEC_AAC;
  aac.channels = 2;
  aac.bits_per_sample = 16;
  aac.frame_size = 1024;
  aac.sample_rate = 48000;
  mp4_mux_set_track(s, 4, aac);
  const uint8_t asc[2] = {0x11, 0x90};
  mp4_mux_set_extradata(s, 4, asc, 2);
  s->track_count = 5;
  mp4_mux_set_gps(s, 1, 375665, 1269780);

  unlink(path);
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::perror(path);
    mp4_mux_close(s);
    f.failures = 1;
    return f;
  }
  MediaFileWriter* fw = media_file_writer_open_fd(fd);
  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  f.failures += mp4_mux_write_header(s, fw) != 0;
  mp4_mux_set_duration(s, int64_t(minutes) * 60000);
  f.failures += mp4_mux_refresh_header(s) != 0;
  for (const Packet& p : packets) {
    WriterPacket w{};
    w.stream_index = p.stream;
    w.data1 = sample.data();
    w.len1 = p.size;
    w.flags = p.flags;
    w.duration = p.duration;
    if (p.stream < 4 && p.flags) sample[4] = 0x65;
    else if (p.stream < 4) sample[4] = 0x41;
    f.failures += mp4_mux_write_packet(s, w) != 0;
  }
  mp4_mux_set_duration(s, int64_t(minutes) * 60000);
  for (const Mp4TrackState& tr : s->track)
    for (uint32_t b : tr.spilled) f.spill += uint64_t(b) * MP4_SPILL_ENTRIES * 4;
  f.failures += mp4_mux_write_trailer(s) != 0;
  f.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu = cpu_seconds() - cpu0;
  f.written = media_file_writer_bytes_written(fw);
  mp4_mux_close(s);
  media_file_writer_destroy(fw);
  close(fd);
  unlink(path);
  return f;
}

// The peer: the same media bytes written plainly in the same chunks, nothing else.
Figures plain_once(const char* path, const std::vector<Packet>& packets, const std::vector<uint8_t>& sample) {
  Figures f;
  unlink(path);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  for (const Packet& p : packets)
    if (p.stream != 5 && write(fd, sample.data(), p.size) != ssize_t(p.size)) ++f.failures;
  f.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu = cpu_seconds() - cpu0;
  close(fd);
  unlink(path);
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "/mnt/extsd/bench.mp4";
  const int minutes = argc > 2 ? std::atoi(argv[2]) : 10;
  const int rounds = std::max(1, argc > 3 ? std::atoi(argv[3]) : 5);
  std::vector<Packet> packets = schedule(minutes);
  std::vector<uint8_t> sample(60000, 0x5A);
  sample[0] = sample[1] = sample[2] = 0, sample[3] = 1;
  uint64_t media = 0;
  for (const Packet& p : packets) media += p.stream == 5 ? 0 : p.size;

  std::printf("load at the start: %s\n", loadavg().c_str());
  // The two take turns, and the one that goes first changes from round to round, so that
  // neither always finds the other's pages about to be written back.
  std::vector<double> mux_s, mux_cpu, plain_s, plain_cpu;
  Figures last{};
  int failures = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      if ((r + k) % 2 == 0) {
        Figures f = mux_once(path, minutes, packets, sample);
        mux_s.push_back(f.secs), mux_cpu.push_back(f.cpu), failures += f.failures, last = f;
      } else {
        Figures f = plain_once(path, packets, sample);
        plain_s.push_back(f.secs), plain_cpu.push_back(f.cpu), failures += f.failures;
      }
    }
  }

  const double recorded_min = minutes;
  std::printf("recording: %d min, 4 cameras 1080p30 + AAC 48 kHz + GPS, %zu packets, %.1f MiB media; "
              "medians of %d rounds taking turns\n",
              minutes, packets.size(), double(media) / 1048576, rounds);
  std::printf("%-26s %10s %12s %14s %16s %14s\n", "", "seconds", "packets/s", "CPU s/min", "CPU % of rec.",
              "extra bytes");
  std::printf("%-26s %10.3f %12.0f %14.4f %15.3f%% %14llu\n", "muxer", median(mux_s),
              double(packets.size()) / median(mux_s), median(mux_cpu) / recorded_min,
              100 * median(mux_cpu) / (recorded_min * 60),
              static_cast<unsigned long long>(last.written - media + last.spill));
  std::printf("%-26s %10.3f %12.0f %14.4f %15.3f%% %14d\n", "plain write of the media", median(plain_s),
              double(packets.size()) / median(plain_s), median(plain_cpu) / recorded_min,
              100 * median(plain_cpu) / (recorded_min * 60), 0);
  std::printf("extra bytes: header region, cleared media head, moov rewrite, GPSR/SENS, and "
              "%llu bytes of spill files\n", static_cast<unsigned long long>(last.spill));
  const double ratio = median(mux_s) / median(plain_s);
  std::printf("%-40s %6.2f  (goal <= 1.20): %s\n", "muxer / plain write (wall time)", ratio,
              ratio <= 1.2 ? "met" : "not met");
  std::printf("load at the end: %s\n", loadavg().c_str());
  if (failures) std::printf("FAILED: %d write calls reported an error\n", failures);
  return failures ? 1 : 0;
}
