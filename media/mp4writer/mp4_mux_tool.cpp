// Test tool: drives the muxer as the recording sink does, from a packet file.
//   mp4_mux_tool OUT PACKETS [options]
// PACKETS holds records of little-endian int32 stream, u32 flags, u32 duration, u32 length,
// then the bytes. Options:
//   --video SLOT CODEC W H [ROT]     CODEC: h264 h265 mjpeg
//   --audio CODEC CH BITS FRAME RATE CODEC: pcm aac
//   --extradata SLOT FILE            codec configuration data of a slot
//   --tracks N  --planned MS  --gps LAT LON  --creation T
//   --duration SLOT VALUE            a track's final duration (track time scale)
//   --split N                        part 1 of each packet holds at most N bytes
//   --snapshot FILE                  the header region right after open and refresh
//   --fail-at OFF / --short-at OFF   the file write covering OFF fails / is cut there
//   --keep-spill                     leave spill files on the card
// Prints "spill files while writing: N" and exits 0, or 2 when a write call reported -1.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/media_file_writer.h"
#include "mp4writer/mp4_mux.h"

using namespace mp4writer;

namespace {

std::vector<uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int codec_of(const std::string& n) {
  if (n == "h264") return MP4_CODEC_H264;
  if (n == "h265") return MP4_CODEC_H265;
  if (n == "mjpeg") return MP4_CODEC_MJPEG;
  if (n == "pcm") return MP4_CODEC_PCM;
  if (n == "aac") return MP4_CODEC_AAC;
  std::fprintf(stderr, "unknown codec %s\n", n.c_str());
  std::exit(1);
}

int count_spill_files() {
  int n = 0;
  if (DIR* d = opendir(MP4_SPILL_DIR)) {
    while (dirent* e = readdir(d)) n += std::strncmp(e->d_name, "mov_", 4) == 0;
    closedir(d);
  }
  return n;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 1;
  Mp4MuxState* s = mp4_mux_open();
  if (!s) return 1;
  int64_t planned = 60000, fail_at = -1, short_at = -1;
  uint32_t split = UINT32_MAX;
  const char* snapshot = nullptr;
  std::vector<std::pair<int, int64_t>> durations;
  s->track_count = 4;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--video") {
      int slot = std::atoi(next());
      Mp4CodecParams p{};
      p.codec_id = codec_of(next());
      p.width = std::atoi(next());
      p.height = std::atoi(next());
      if (i + 1 < argc && argv[i + 1][0] != '-') p.rotation = std::atoi(next());
      mp4_mux_set_track(s, slot, p);
    } else if (a == "--audio") {
      Mp4CodecParams p{};
      p.codec_id = codec_of(next());
      p.channels = std::atoi(next());
      p.bits_per_sample = std::atoi(next());
      p.frame_size = std::atoi(next());
      p.sample_rate = std::atoi(next());
      mp4_mux_set_track(s, RecordedMp4Layout::AUDIO_SLOT, p);
      s->track_count = 5;
    } else if (a == "--extradata") {
      int slot = std::atoi(next());
      auto d = read_file(next());
      mp4_mux_set_extradata(s, slot, d.data(), uint32_t(d.size()));
    } else if (a == "--tracks") {
      s->track_count = std::atoi(next());
    } else if (a == "--planned") {
      planned = std::atoll(next());
    } else if (a == "--gps") {
      int lat = std::atoi(next());
      mp4_mux_set_gps(s, 1, lat, std::atoi(next()));
    } else if (a == "--creation") {
      s->creation_time = std::strtoull(next(), nullptr, 0);
    } else if (a == "--duration") {
      int slot = std::atoi(next());
      durations.emplace_back(slot, std::atoll(next()));
    } else if (a == "--split") {
      split = uint32_t(std::atoi(next()));
    } else if (a == "--snapshot") {
      snapshot = next();
    } else if (a == "--fail-at") {
      fail_at = std::atoll(next());
    } else if (a == "--short-at") {
      short_at = std::atoll(next());
    } else if (a == "--keep-spill") {
      s->keep_spill_files = true;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 1;
    }
  }
  int fd = open(argv[1], O_RDWR | O_CREAT, 0644);
  if (fd < 0) return 1;
  MediaFileWriter* fw = media_file_writer_open_fd(fd);
  media_file_writer_fail_at(fw, fail_at);
  media_file_writer_short_at(fw, short_at);
  int status = 0;
  if (mp4_mux_write_header(s, fw)) status = 2;
  mp4_mux_set_duration(s, planned);
  if (mp4_mux_refresh_header(s)) status = 2;
  if (snapshot) {
    std::vector<uint8_t> head(RecordedMp4Layout::HEADER_SIZE);
    ssize_t n = pread(fd, head.data(), head.size(), 0);
    std::ofstream(snapshot, std::ios::binary)
        .write(reinterpret_cast<const char*>(head.data()), n > 0 ? n : 0);
  }
  std::vector<uint8_t> pk = read_file(argv[2]);
  size_t pos = 0;
  while (pos + 16 <= pk.size()) {
    WriterPacket p{};
    p.stream_index = int32_t(le32(&pk[pos]));
    p.flags = le32(&pk[pos + 4]);
    p.duration = le32(&pk[pos + 8]);
    uint32_t len = le32(&pk[pos + 12]);
    pos += 16;
    if (len > pk.size() - pos) break;
    p.data1 = pk.data() + pos;
    p.len1 = std::min(len, split);
    p.data2 = pk.data() + pos + p.len1;
    p.len2 = len - p.len1;
    pos += len;
    if (mp4_mux_write_packet(s, p)) status = 2;
  }
  std::printf("spill files while writing: %d\n", count_spill_files());
  for (auto [slot, d] : durations) s->track[slot].duration = uint64_t(d);
  if (mp4_mux_write_trailer(s)) status = 2;
  mp4_mux_close(s);
  media_file_writer_destroy(fw);
  close(fd);
  return status;
}
