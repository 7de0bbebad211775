// Muxes a ten-minute recording of four cameras (30 fps, an IDR every 30 frames), 48 kHz AAC
// and GPS packets from memory into one file, and prints packets per second, CPU seconds per
// recorded minute and the bytes written besides the media data, next to one plain write of
// the same media bytes to the same folder in the same run. Spill files need the card mounted
// on "/mnt/extsd": run it in the device box (run_mux_bench.sh does).
//   mp4mux_bench [output file, default /mnt/extsd/bench.mp4] [minutes, default 10]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "/mnt/extsd/bench.mp4";
  const int minutes = argc > 2 ? std::atoi(argv[2]) : 10;
  std::vector<Packet> packets = schedule(minutes);
  std::vector<uint8_t> sample(60000, 0x5A);
  sample[0] = sample[1] = sample[2] = 0, sample[3] = 1;
  uint64_t media = 0;
  for (const Packet& p : packets) media += p.stream == 5 ? 0 : p.size;

  Mp4MuxState* s = mp4_mux_open();
  if (!s) return 1;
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
    return 1;
  }
  MediaFileWriter* fw = media_file_writer_open_fd(fd);
  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  int failures = mp4_mux_write_header(s, fw) != 0;
  mp4_mux_set_duration(s, int64_t(minutes) * 60000);
  failures += mp4_mux_refresh_header(s) != 0;
  for (const Packet& p : packets) {
    WriterPacket w{};
    w.stream_index = p.stream;
    w.data1 = sample.data();
    w.len1 = p.size;
    w.flags = p.flags;
    w.duration = p.duration;
    if (p.stream < 4 && p.flags) sample[4] = 0x65;
    else if (p.stream < 4) sample[4] = 0x41;
    failures += mp4_mux_write_packet(s, w) != 0;
  }
  mp4_mux_set_duration(s, int64_t(minutes) * 60000);
  uint64_t spill = 0;
  for (const Mp4TrackState& tr : s->track)
    for (uint32_t b : tr.spilled) spill += uint64_t(b) * MP4_SPILL_ENTRIES * 4;
  failures += mp4_mux_write_trailer(s) != 0;
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = cpu_seconds() - cpu0;
  uint64_t written = media_file_writer_bytes_written(fw);
  mp4_mux_close(s);
  media_file_writer_destroy(fw);
  close(fd);
  unlink(path);

  // Peer: the same media bytes written plainly in the same chunks, nothing else.
  fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  double pcpu0 = cpu_seconds();
  auto p0 = Clock::now();
  for (const Packet& p : packets)
    if (p.stream != 5 && write(fd, sample.data(), p.size) != ssize_t(p.size)) ++failures;
  double psecs = std::chrono::duration<double>(Clock::now() - p0).count();
  double pcpu = cpu_seconds() - pcpu0;
  close(fd);
  unlink(path);

  const double recorded_min = minutes;
  std::printf("recording: %d min, 4 cameras 1080p30 + AAC 48 kHz + GPS, %zu packets, %.1f MiB media\n",
              minutes, packets.size(), double(media) / 1048576);
  std::printf("%-26s %12s %14s %16s %14s\n", "", "packets/s", "CPU s/min", "CPU % of rec.",
              "extra bytes");
  std::printf("%-26s %12.0f %14.4f %15.3f%% %14llu\n", "muxer", double(packets.size()) / secs,
              cpu / recorded_min, 100 * cpu / (recorded_min * 60),
              static_cast<unsigned long long>(written - media + spill));
  std::printf("%-26s %12.0f %14.4f %15.3f%% %14d\n", "plain write of the media",
              double(packets.size()) / psecs, pcpu / recorded_min,
              100 * pcpu / (recorded_min * 60), 0);
  std::printf("extra bytes: header region, cleared media head, moov rewrite, GPSR/SENS, and "
              "%llu bytes of spill files\n", static_cast<unsigned long long>(spill));
  if (failures) std::printf("FAILED: %d write calls reported an error\n", failures);
  return failures ? 1 : 0;
}
