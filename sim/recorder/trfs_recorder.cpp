// trfs_recorder: a simulated recording process on a mounted recording volume. It announces
// its channels (the channel-status ioctl), then records events: one file per channel in
// "normal" (every third event in "event"), written in interleaved chunks as a muxer writes
// them, then closed. After each close that succeeded it appends "<sha256>  <path>" to the
// manifest and syncs the manifest, so a crash test knows exactly which recordings were
// closed (sha256sum -c reads the manifest). With --stamp every 16 bytes of a recording say
// whose they are and where they stand ("STMP", the recording's id = serial * 4 + channel, and
// the offset, little-endian), so a reader can tell a foreign or misplaced block at any offset.
//   trfs_recorder --mnt DIR [--v1] [--channels N] [--events N [--parallel] | --until-wrap]
//                 [--no-events] [--file-kib K] [--chunk-kib C] [--seed S] [--first SERIAL] [--manifest PATH]
//                 [--stamp]
// With --parallel each channel records from its own thread (its recordings one after another,
// not in step with the other channels), as separate muxers do; not with --until-wrap.
// Channels are front, rear and USB ("F", "R", "S" in the names).
// Exit status 0 when every event was recorded, 1 at the first failure (printed).
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dashcam/trfs_ioctl.h"

namespace {

namespace io = trfs_ioctl;

struct options {
  std::string mnt;
  uint32_t base = io::kBaseV2;
  unsigned channels = 2;
  unsigned events = 30;
  bool until_wrap = false;
  bool no_events = false;  // every recording in "normal"
  bool parallel = false;   // a thread per channel, each closing its own recordings
  bool stamp = false;      // stamped blocks in place of the seeded bytes

  unsigned file_kib = 4096;
  unsigned chunk_kib = 256;
  unsigned long seed = 1;
  unsigned first = 1;
  std::string manifest;
};

const char kChannel[] = {'F', 'R', 'S'};

// The mount point may be of any length: only the file's own name is formatted.
std::string name_of(const options &o, unsigned serial, unsigned ch, bool event) {
  char name[48];
  std::snprintf(name, sizeof name, "2024_0101_%06u_A_%c_%c.mp4", serial, kChannel[ch], event ? 'E' : 'N');
  return o.mnt + (event ? "/event/" : "/normal/") + name;
}

// Pseudo-random bytes from the seed and the file, so that runs repeat exactly.
void fill(std::vector<unsigned char> &buf, unsigned long long *state) {
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    unsigned long long x = *state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    *state = x;
    std::memcpy(&buf[i], &x, 8);
  }
}

int fail(const std::string &what) {
  std::fprintf(stderr, "trfs_recorder: %s: %s\n", what.c_str(), std::strerror(errno));
  return 1;
}

struct channel_file {
  int fd = -1;
  std::string path;
  EVP_MD_CTX *sha = nullptr;
  unsigned long long state = 0;
  uint32_t id = 0;  // serial * 4 + channel
};

// Each 16-byte unit: "STMP", the recording's id, the unit's offset in the file.
void stamp(std::vector<unsigned char> &buf, uint32_t id, uint64_t offset) {
  for (size_t i = 0; i + 16 <= buf.size(); i += 16) {
    const uint64_t at = offset + i;
    std::memcpy(&buf[i], "STMP", 4);
    for (unsigned b = 0; b < 4; b++) buf[i + 4 + b] = static_cast<unsigned char>(id >> (8 * b));
    for (unsigned b = 0; b < 8; b++) buf[i + 8 + b] = static_cast<unsigned char>(at >> (8 * b));
  }
}

int manifest_add(int mfd, channel_file &c) {
  if (mfd < 0) return 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(c.sha, md, &len);
  EVP_MD_CTX_free(c.sha);
  c.sha = nullptr;
  std::string line;
  char hex[3];
  for (unsigned i = 0; i < len; i++) {
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    line += hex;
  }
  line += "  " + c.path + "\n";
  if (write(mfd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || fsync(mfd) != 0)
    return fail("manifest");
  return 0;
}

int open_channel(const options &o, unsigned serial, unsigned ch, bool event, bool hashed, channel_file *c) {
  c->path = name_of(o, serial, ch, event);
  c->fd = open(c->path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (c->fd < 0) return fail("create " + c->path);
  if (hashed) {  // only for a manifest (a benchmark's writer does no more than write)
    c->sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c->sha, EVP_sha256(), nullptr);
  }
  c->state = (o.seed * 0x9E3779B97F4A7C15ull) ^ (serial * 131ull + ch + 1);
  c->id = serial * 4 + ch;
  return 0;
}

int write_chunk(const options &o, unsigned done, std::vector<unsigned char> &chunk, channel_file &c,
                unsigned long long *bytes) {
  if (o.stamp)
    stamp(chunk, c.id, uint64_t{done} << 10);
  else
    fill(chunk, &c.state);
  const size_t n = std::min<size_t>(chunk.size(), size_t{o.file_kib - done} << 10);
  if (write(c.fd, chunk.data(), n) != static_cast<ssize_t>(n)) return fail("write " + c.path);
  if (c.sha) EVP_DigestUpdate(c.sha, chunk.data(), n);
  *bytes += n;
  return 0;
}

std::mutex g_manifest_lock;

int close_channel(int mfd, channel_file &c) {
  if (close(c.fd) != 0) return fail("close " + c.path);
  std::lock_guard<std::mutex> hold(g_manifest_lock);
  return manifest_add(mfd, c);
}

bool is_event(const options &o, unsigned serial) { return !o.no_events && serial % 3 == 0; }

int record_event(const options &o, unsigned serial, int mfd, unsigned long long *bytes) {
  std::vector<channel_file> files(o.channels);
  for (unsigned ch = 0; ch < o.channels; ch++)
    if (open_channel(o, serial, ch, is_event(o, serial), mfd >= 0, &files[ch])) return 1;
  std::vector<unsigned char> chunk(size_t{o.chunk_kib} << 10);
  for (unsigned done = 0; done < o.file_kib; done += o.chunk_kib)
    for (channel_file &c : files)
      if (write_chunk(o, done, chunk, c, bytes)) return 1;
  for (channel_file &c : files)
    if (close_channel(mfd, c)) return 1;
  return 0;
}

// One channel's recordings one after another, as its own muxer thread writes them.
int record_channel(const options &o, unsigned ch, int mfd, unsigned long long *bytes) {
  std::vector<unsigned char> chunk(size_t{o.chunk_kib} << 10);
  for (unsigned n = 0; n < o.events; n++) {
    const unsigned serial = o.first + n;
    channel_file c;
    if (open_channel(o, serial, ch, is_event(o, serial), mfd >= 0, &c)) return 1;
    for (unsigned done = 0; done < o.file_kib; done += o.chunk_kib)
      if (write_chunk(o, done, chunk, c, bytes)) return 1;
    if (close_channel(mfd, c)) return 1;
  }
  return 0;
}

// Every channel from a thread of its own.
int record_channels(const options &o, int mfd, unsigned long long *bytes) {
  std::vector<std::thread> threads;
  std::vector<unsigned long long> written(o.channels);
  std::vector<int> failed(o.channels);
  for (unsigned ch = 0; ch < o.channels; ch++)
    threads.emplace_back([&, ch] { failed[ch] = record_channel(o, ch, mfd, &written[ch]); });
  for (std::thread &t : threads) t.join();
  for (unsigned ch = 0; ch < o.channels; ch++) {
    if (failed[ch]) return 1;
    *bytes += written[ch];
  }
  return 0;
}

bool gone(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

int parse(int argc, char **argv, options *o) {
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--v1") o->base = io::kBaseV1;
    else if (a == "--until-wrap") o->until_wrap = true;
    else if (a == "--no-events") o->no_events = true;
    else if (a == "--parallel") o->parallel = true;
    else if (a == "--stamp") o->stamp = true;
    else if (!v) return 2;
    else if (a == "--mnt") o->mnt = argv[++i];
    else if (a == "--channels") o->channels = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (a == "--events") o->events = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (a == "--file-kib") o->file_kib = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (a == "--chunk-kib") o->chunk_kib = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (a == "--seed") o->seed = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--first") o->first = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (a == "--manifest") o->manifest = argv[++i];
    else return 2;
  }
  const bool ok = !o->mnt.empty() && o->channels >= 1 && o->channels <= 3 && o->chunk_kib > 0 &&
                  o->file_kib % o->chunk_kib == 0 && !(o->parallel && o->until_wrap);
  return ok ? 0 : 2;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  if (parse(argc, argv, &o)) {
    std::fprintf(stderr, "usage: trfs_recorder --mnt DIR [--v1] [--channels 1-3] [--events N [--parallel] | --until-wrap] "
                         "[--no-events] "
                         "[--file-kib K] [--chunk-kib C] [--seed S] [--first SERIAL] [--manifest PATH] [--stamp]\n");
    return 2;
  }
  const int dir = open((o.mnt + "/normal").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail("open " + o.mnt + "/normal");
  io::cam_status cam{1, o.channels > 1, 0, 0, o.channels > 2};
  if (ioctl(dir, io::SET_CAM_STATUS(o.base), &cam) != 0) return fail("channel status");
  close(dir);
  const int mfd = o.manifest.empty() ? -1 : open(o.manifest.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
  if (!o.manifest.empty() && mfd < 0) return fail("open " + o.manifest);

  const auto start = std::chrono::steady_clock::now();
  unsigned long long bytes = 0;
  unsigned serial = o.first;
  // Wrapped: the first recording of each folder has been removed to make room.
  const std::string first_normal = name_of(o, o.first % 3 ? o.first : o.first + 1, 0, false);
  const std::string first_event = name_of(o, (o.first + 2) / 3 * 3, 0, true);
  // (Both exist from the third event on.)
  if (o.parallel) {
    if (record_channels(o, mfd, &bytes)) return 1;
    serial += o.events;
  } else {
    for (unsigned n = 0; o.until_wrap ? n < 3 || !(gone(first_normal) && gone(first_event)) : n < o.events;
         n++, serial++) {
      if (o.until_wrap && n >= 100000) return fail("the rings never wrapped");
      if (record_event(o, serial, mfd, &bytes)) return 1;
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("events %u bytes %llu seconds %.3f MB/s %.1f\n", serial - o.first, bytes, s, bytes / s / 1e6);
  return 0;
}
