/*
 * Loads recorded H.264 and AAC into memory and plays them into a recording sink as a timed packet
 * stream. The loaders cut the files into frames; start() describes the streams to the sink and
 * gives it its first file, and push_all() then pushes packets that point into the loaded media.
 * The sink answers through two static callbacks, which reach the Owner through the cookie: one
 * logs events and queues further files, the other counts released packets. The mutex covers only
 * the event list and that count. wait_drained() compares the count with the packets accepted, so
 * it belongs after push_all().
 */
#include "sink_owner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace sinkowner {

using namespace recsink;

namespace {

std::vector<uint8_t> read_all(const std::string& p) {
  // A file that cannot be opened reads as empty, which load_h264 then turns into false.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// NAL units of an Annex B stream (the zero before a 00 00 01 belongs to the start code).
std::vector<std::pair<size_t, size_t>> split_annexb(const std::vector<uint8_t>& d) {
  // Pairs of offset and length, start codes excluded. For 00 00 00 01 67 AA 00 00 00 01 68 the
  // first match is at 1, so a unit starts at 4; the next match is at 7 with a zero before it, so
  // that unit ends at 6: (4, 2), then (10, 1). Two start codes in a row give a length of 0, which
  // the caller has to skip.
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

int dup_fail(int) { return -1; }

}  // namespace

bool load_h264(const std::string& path, std::vector<uint8_t>* config, std::vector<Frame>* frames) {
  static const uint8_t kStart[] = {0, 0, 0, 1};
  const std::vector<uint8_t> d = read_all(path);
  std::vector<std::vector<uint8_t>> sets;
  for (auto [at, len] : split_annexb(d)) {
    if (len == 0) continue;
    std::vector<uint8_t> nal(d.begin() + long(at), d.begin() + long(at + len));
    // The low five bits are the unit type: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS), 0x65 gives 5
    // (IDR slice), and 1 is a non-IDR slice.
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
      frames->push_back(std::move(f));
    }
  }
  for (auto& s : sets) {
    config->insert(config->end(), kStart, kStart + 4);
    config->insert(config->end(), s.begin(), s.end());
  }
  // push_all relies on the first frame being a key frame: it sends that one at every key position.
  return !config->empty() && !frames->empty() && (*frames)[0].key;
}

bool load_media(const std::string& h264_path, int width, int height, const std::string& aac_path, Media* m) {
  const bool video = load_h264(h264_path, &m->video_config, &m->video);
  m->width = width;
  m->height = height;
  if (!aac_path.empty()) {
    const std::vector<uint8_t> a = read_all(aac_path);
    for (size_t i = 0; i + 7 <= a.size();) {
      if (a[i] != 0xFF || (a[i + 1] & 0xF0) != 0xF0) return false;
      // The 13-bit ADTS frame length, header included, spans three bytes: 0x80 0x2E 0x7F gives 0 |
      // 368 | 3 = 371. The header takes 9 bytes instead of 7 when a CRC follows it.
      const size_t len = size_t(a[i + 3] & 3) << 11 | size_t(a[i + 4]) << 3 | a[i + 5] >> 5;
      const size_t head = (a[i + 1] & 1) ? 7 : 9;
      // A frame cut off at the end of the file is dropped without an error, while a lost sync word
      // above fails the load. The check against head also keeps a length of 0 from looping
      // forever.
      if (len < head || i + len > a.size()) break;
      m->aac.emplace_back(a.begin() + long(i + head), a.begin() + long(i + len));
      i += len;
    }
  }
  return video;
}

// Media is held by reference and must outlive the Owner; the setup is copied.
Owner::Owner(const Media& m, const OwnerSetup& s) : m_(m), s_(s) {
  RecSinkInit(&sink);
  pcm_.assign(1024 * 2 * size_t(m.audio_channels), 0);
  for (size_t i = 0; i < pcm_.size(); i += 2) pcm_[i] = uint8_t(i * 7);
  gps_.assign(84, 0);
  gps_[0] = 'A';
}

// Runs before the members are destroyed, so the mutex, buffers and callback table still exist
// while the sink shuts down.
Owner::~Owner() { RecSinkDestroy(&sink); }

void Owner::on_event(RecSink*, void* cookie, uint32_t ev, uint32_t d1, uint32_t d2, int) {
  auto* o = static_cast<Owner*>(cookie);
  {
    // Held for the append only: on_need_next may call events() or released(), which take the same
    // non-recursive mutex.
    std::lock_guard<std::mutex> g(o->mu_);
    o->events_.push_back({ev, d1, d2});
  }
  if (ev == RECSINK_EVENT_NEED_NEXT_FILE) {
    if (o->on_need_next) o->on_need_next(*o);
    // A second queued descriptor would replace the one queued at start, leaving it unused.
    if (o->queued_unused_)
      o->queued_unused_ = false;
    else
      o->queue_next();
  }
}

void Owner::on_release(RecSink*, void* cookie, const RecSinkPacket&) {
  auto* o = static_cast<Owner*>(cookie);
  std::lock_guard<std::mutex> g(o->mu_);
  ++o->released_;
}

std::vector<Event> Owner::events() {
  std::lock_guard<std::mutex> g(mu_);
  return events_;
}

size_t Owner::released() {
  std::lock_guard<std::mutex> g(mu_);
  return released_;
}

int Owner::open_next() {
  char index[16];
  // The number is the count of files opened so far, so a failed open does not use one up.
  // "/dev/full" opens normally and is counted too; only writes to it fail.
  std::snprintf(index, sizeof index, "%03zu", files.size());
  const bool failing = s_.failing_from >= 0 && files.size() >= size_t(s_.failing_from);
  const std::string path = failing ? "/dev/full" : s_.dir + "/" + s_.prefix + index + s_.suffix;
  const int fd = open(path.c_str(), (s_.read_only ? O_RDONLY : O_WRONLY) | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) files.push_back(path);
  else std::fprintf(stderr, "sink_owner: %s: %s\n", path.c_str(), std::strerror(errno));
  return fd;
}

void Owner::queue_next() {
  const int fd = open_next();
  if (fd < 0) return;
  if (dup_failures_left > 0) {
    --dup_failures_left;
    // One failure is used up per queued file. The previous hook goes back before the second offer
    // below, which therefore gets a working duplicate.
    const auto saved = gRecSinkPlatform.dup;
    gRecSinkPlatform.dup = dup_fail;
    const uint32_t rc = RecSinkSetNextFd(&sink, fd, 0, 0);
    gRecSinkPlatform.dup = saved;
    if (rc != RECSINK_ERR_BAD_ARG) std::fprintf(stderr, "sink_owner: a failed duplicate was taken\n");
  }
  // The owner offers the file (again, after a failed duplicate).
  RecSinkSetNextFd(&sink, fd, 0, 0);
  close(fd);
}

void Owner::start() {
  for (int c = 0; c < s_.cameras; ++c) {
    desc.width[c] = m_.width;
    desc.height[c] = m_.height;
    desc.frame_rate[c] = s_.fps * 1000;
    desc.creation_time[c] = 1700000000;
  }
  desc.channel_flag[s_.channel] = 1;
  if (s_.audio) {
    desc.audio_channels = m_.audio_channels;
    desc.audio_bits = 16;
    desc.audio_frame_size = 1024;
    desc.audio_sample_rate = m_.audio_rate;
    desc.audio_encoder = s_.pcm ? 2 : 0;
  }
  desc.gps_present = s_.gps;
  desc.latitude = 375000;
  desc.longitude = 1270000;
  desc.time_lapse = s_.time_lapse;
  uint32_t mask = 0;
  for (int c = 0; c < s_.cameras; ++c) mask |= MASK_VIDEO0 << c;
  if (s_.audio) mask |= MASK_AUDIO;
  if (s_.gps) mask |= MASK_GPS;
  // The callback table, desc and extra_ go to the sink by address; as members they last as long as
  // the sink does.
  cb_.event = on_event;
  cb_.release = on_release;
  sink.m.SetCallbacks(&sink, &cb_, this);
  sink.m.SetStreamMask(&sink, mask);
  sink.m.SetMediaInfo(&sink, &desc);
  for (int c = 0; c < s_.cameras; ++c) {
    extra_[c] = {m_.video_config.data(), uint32_t(m_.video_config.size()), c};
    sink.m.SetVideoExtraData(&sink, &extra_[c]);
  }
  sink.m.SetMaxFileDuration(&sink, s_.max_duration_ms);
  sink.m.SetMaxFileSize(&sink, s_.max_size);
  sink.m.SetCutMode(&sink, s_.cut_mode);
  sink.m.SetCacheSize(&sink, s_.cache_size);
  const int fd = open_next();
  if (s_.queue_at_start) {
    queue_next();
    // Set before the sink starts, so its first request for a file already finds the flag.
    queued_unused_ = true;
  }
  RecSinkStartInfo info{0, s_.writer, fd, 0, 0, s_.event};
  RecSinkStart(&sink, info);
  if (fd >= 0) close(fd);
}

void Owner::push_all() {
  // Packets of every stream merged in time order, as the encoders deliver them.
  const int64_t end_us = s_.seconds_ms * 1000;
  int64_t next_video[4];
  int32_t index[4] = {};
  for (int c = 0; c < 4; ++c) next_video[c] = s_.camera_start_us[c];
  int64_t next_audio = 0, next_gps = 0, audio_n = 0;
  const int rate = m_.audio_rate;
  for (;;) {
    // Each round sends the stream with the earliest next time. The comparisons are strict, so ties
    // go to the lower camera, then audio, then GPS.
    int pick = -1;
    int64_t best = INT64_MAX;
    // Cameras stop by frame count, not by end_us: one with a late start still sends its full
    // number and runs past the end of the audio.
    const int32_t frames = int32_t(s_.seconds_ms * s_.fps / 1000);
    for (int c = 0; c < s_.cameras; ++c) {
      const bool stopped = s_.camera_stop_us[c] >= 0 && next_video[c] >= s_.camera_stop_us[c];
      if (s_.deliver[c] && !stopped && index[c] < frames && next_video[c] < best) best = next_video[c], pick = c;
    }
    if (s_.audio && next_audio < end_us && next_audio < best) best = next_audio, pick = STREAM_AUDIO;
    if (s_.gps && next_gps < end_us && next_gps < best) best = next_gps, pick = STREAM_GPS;
    if (pick < 0) break;
    RecSinkPacket p{};
    p.stream = pick;
    p.pts_us = best;
    if (pick < 4) {
      const int32_t i = index[pick]++;
      const Frame& f = m_.video[size_t(i) % m_.video.size()];
      // The setup's gop decides the key positions, not the loaded stream. With gop 30 and 50
      // loaded frames, packet 50 wraps to loaded frame 0, a key frame, and gets video[1] instead;
      // packet 60 gets video[0].
      const bool key = i % s_.gop == 0;
      p.flags = key ? 1 : 0;
      // A key frame of the pattern carries the stream's own IDR slice.
      const Frame& data = key ? m_.video[0] : (f.key ? m_.video[1] : f);
      p.data1 = data.data.data();
      p.len1 = uint32_t(data.data.size());
      p.gop_index = i / s_.gop;
      p.frame_index = i % s_.gop;
      p.total_index = i;
      // Computed from the index so that rounding does not add up: at 30 fps the times are 33333,
      // 66666, 100000, where repeated steps of 33333 would reach 99999.
      next_video[pick] = s_.camera_start_us[pick] + int64_t(index[pick]) * 1000000 / s_.fps;
    } else if (pick == STREAM_AUDIO) {
      if (s_.pcm || m_.aac.empty()) {
        p.data1 = pcm_.data();
        p.len1 = uint32_t(pcm_.size());
      } else {
        const auto& a = m_.aac[size_t(audio_n) % m_.aac.size()];
        p.data1 = a.data();
        p.len1 = uint32_t(a.size());
      }
      ++audio_n;
      next_audio = audio_n * 1024 * 1000000 / rate;
    } else {
      p.data1 = gps_.data();
      p.len1 = uint32_t(gps_.size());
      next_gps += 1000000;
    }
    // Only accepted packets count, since wait_drained expects a release for each; a refused one is
    // not retried.
    if (RecSinkPushPacket(&sink, p) == 0) ++pushed;
  }
}

void Owner::wait_drained() {
  // The sink's thread works through its cache with the injected sleeps: this waits for it,
  // not for any time to pass.
  while (released() < pushed && sink.state == RECSINK_RUNNING)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void Owner::stop() { RecSinkStop(&sink); }

void Owner::run() {
  start();
  push_all();
  wait_drained();
  stop();
}

}  // namespace sinkowner
