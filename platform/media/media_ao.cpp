// PC stand-in of the media platform's audio output: a playing thread per channel that takes
// the queued frames at their real-time pace, reports each to the callback and, in the device
// box, records the streams as WAV files (see media_ao.h).
#include "media/media_ao.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Plays queued PCM frames on one thread per channel and, when BOX_DIR is set, writes every
// finished stream to disk. Senders append items under the channel's mutex and wake its thread,
// which takes them in order, waits out each frame's playing time, adds the frame to the open
// stream and then calls the callback. An end marker travels in the same queue, so it closes a
// stream right after the last frame sent before it. Nothing leaves the queue until the channel is
// enabled, and destroying the channel joins its thread.
struct ao_item {
  bool end_of_stream;
  std::vector<uint8_t> pcm;
};

// One stream as it will be recorded. Time, volume and attributes are taken when its first frame
// begins; pcm grows only by frames that played to their end.
struct ao_stream {
  bool open = false;
  int64_t start_ms = 0;
  int volume = 0;
  media_ao_attr attr{};
  std::vector<uint8_t> pcm;
};

// mu guards the queue, the flags, the volume and the callback pair; attr is set before the thread
// starts and stays fixed. The thread keeps a raw pointer to the channel, which may be freed only
// after player has been joined.
struct ao_channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ao_item> queue;
  bool enabled = false;
  bool stop = false;
  int volume = 0;
  media_ao_attr attr{};
  media_ao_callback cb = nullptr;
  void* cookie = nullptr;
  ao_stream stream;  // touched by the playing thread only
  std::thread player;
};

struct ao_device {
  media_ao_attr attr{16000, MEDIA_AO_BIT_WIDTH_16, 1, 2048};
  bool enabled = false;
  std::array<std::unique_ptr<ao_channel>, MEDIA_AO_MAX_CHN> chn;
};

std::mutex g_ao_mu;  // guards g_ao_dev's attributes and channel table
// Never destroyed: a channel's player thread runs until the process ends, and destroying a
// std::thread that still runs at exit() would end the process with std::terminate instead.
ao_device& g_ao_dev = *new ao_device;

std::mutex g_rec_mu;  // serialises the record files between channels
int g_rec_seq = -1;

int64_t ao_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int ao_bytes_per_sample(int bit_width) {
  switch (bit_width) {
    case MEDIA_AO_BIT_WIDTH_8: return 1;
    case MEDIA_AO_BIT_WIDTH_24: return 3;
    case MEDIA_AO_BIT_WIDTH_32: return 4;
    default: return 2;
  }
}

// The width codes run from 0 to 3 without gaps, so a range check covers them. frame_bytes is not
// checked, as timing uses the size of each frame sent.
bool ao_attr_ok(const media_ao_attr* a) {
  return a != nullptr && a->sample_rate > 0 && a->sample_rate <= 192000 && a->channels > 0 &&
         a->channels <= 8 && a->bit_width >= MEDIA_AO_BIT_WIDTH_8 &&
         a->bit_width <= MEDIA_AO_BIT_WIDTH_32;
}

// --- record -------------------------------------------------------------------------------
std::string ao_record_dir() {
  const char* box = std::getenv("BOX_DIR");
  if (box == nullptr || box[0] == '\0') return {};
  return std::string(box) + "/audio";
}

// Puts the low byte first whatever the host's byte order: 16000 (0x3E80) in 4 bytes becomes 80 3E
// 00 00.
void ao_put_le(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

std::vector<uint8_t> ao_wav_header(const media_ao_attr& a, uint32_t data_bytes) {
  uint32_t bps = uint32_t(ao_bytes_per_sample(a.bit_width));
  std::vector<uint8_t> h;
  h.insert(h.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out the 8 bytes up to and including itself: the 44-byte header less 8,
  // plus the data.
  ao_put_le(h, 36 + data_bytes, 4);
  h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  ao_put_le(h, 16, 4);
  ao_put_le(h, 1, 2);
  ao_put_le(h, uint32_t(a.channels), 2);
  ao_put_le(h, uint32_t(a.sample_rate), 4);
  ao_put_le(h, uint32_t(a.sample_rate) * uint32_t(a.channels) * bps, 4);
  ao_put_le(h, uint32_t(a.channels) * bps, 2);
  ao_put_le(h, bps * 8, 2);
  h.insert(h.end(), {'d', 'a', 't', 'a'});
  ao_put_le(h, data_bytes, 4);
  return h;
}

bool ao_write_all(int fd, const void* data, size_t n) {
  auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// The caller holds g_rec_mu. The first call counts the lines of played.log: with three there it
// returns 3 and keeps 4 for the next stream. Later calls count in memory only.
int ao_record_next_seq(const std::string& dir) {
  if (g_rec_seq >= 0) return g_rec_seq++;
  // Continue after the streams an earlier process of this box recorded.
  g_rec_seq = 0;
  if (FILE* f = std::fopen((dir + "/played.log").c_str(), "r")) {
    for (int c; (c = std::fgetc(f)) != EOF;)
      if (c == '\n') ++g_rec_seq;
    std::fclose(f);
  }
  return g_rec_seq++;
}

void ao_record_stream(const ao_stream& s, int64_t end_ms) {
  std::string dir = ao_record_dir();
  if (dir.empty()) return;
  // Held across numbering, WAV and log line, so channels that end together get different numbers
  // and log in number order.
  std::lock_guard lk(g_rec_mu);
  mkdir(dir.c_str(), 0755);
  int seq = ao_record_next_seq(dir);
  char name[32];
  std::snprintf(name, sizeof name, "/%04d.wav", seq);
  int fd = open((dir + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    auto header = ao_wav_header(s.attr, uint32_t(s.pcm.size()));
    ao_write_all(fd, header.data(), header.size());
    ao_write_all(fd, s.pcm.data(), s.pcm.size());
    close(fd);
  }
  char line[160];
  int n = std::snprintf(line, sizeof line, "%04d %lld %lld %d %d %d %d %zu\n", seq,
                        (long long)s.start_ms, (long long)end_ms, s.volume, s.attr.sample_rate,
                        ao_bytes_per_sample(s.attr.bit_width) * 8, s.attr.channels,
                        s.pcm.size());
  // The line is written even if the WAV could not be opened, as a later process derives its first
  // number from the line count.
  int lfd = open((dir + "/played.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (lfd >= 0) {
    ao_write_all(lfd, line, size_t(n));
    close(lfd);
  }
}

// --- playing thread -------------------------------------------------------------------------
int64_t ao_frame_ms(const media_ao_attr& a, size_t bytes) {
  // A 2048-byte frame of 16-bit mono at 16000 Hz lasts 2048 * 1000 / 32000 = 64 ms. The division
  // rounds down, so very small frames take 0 ms.
  int64_t per_second = int64_t(a.sample_rate) * a.channels * ao_bytes_per_sample(a.bit_width);
  return per_second > 0 ? int64_t(bytes) * 1000 / per_second : 0;
}

// Called on the playing thread with ch.mu released, so file writing does not hold up senders. Two
// end markers in a row record one stream, as the second finds none open.
void ao_stream_finish(ao_channel& ch) {
  if (!ch.stream.open) return;
  ao_record_stream(ch.stream, ao_now_ms());
  ch.stream = ao_stream{};
}

void ao_play_loop(ao_channel* ch) {
  std::unique_lock lk(ch->mu);
  for (;;) {
    // A disabled channel keeps its queue, end markers included, until it is enabled again.
    ch->cv.wait(lk, [&] { return ch->stop || (ch->enabled && !ch->queue.empty()); });
    if (ch->stop) break;
    ao_item item = std::move(ch->queue.front());
    ch->queue.pop_front();
    if (item.end_of_stream) {
      lk.unlock();
      ao_stream_finish(*ch);
      lk.lock();
      continue;
    }
    if (!ch->stream.open) {
      ch->stream.open = true;
      ch->stream.start_ms = ao_now_ms();
      // Fixed for the whole stream: a volume set while it plays shows only in the next stream's
      // log line.
      ch->stream.volume = ch->volume;
      ch->stream.attr = ch->attr;
    }
    // The frame takes its real playing time; a destroy cuts it short.
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(ao_frame_ms(ch->attr, item.pcm.size()));
    // The wait releases the lock, so more frames can be queued meanwhile. Only stop ends it early;
    // after a disable this frame still plays out. A frame cut by stop is neither recorded nor
    // reported, and a stream cut in its first frame is recorded with no PCM.
    if (ch->cv.wait_until(lk, until, [&] { return ch->stop; })) break;
    ch->stream.pcm.insert(ch->stream.pcm.end(), item.pcm.begin(), item.pcm.end());
    media_ao_callback cb = ch->cb;
    void* cookie = ch->cookie;
    // Unlocked because the callback may call back into this API, for instance to send the next
    // frame, which locks mu itself.
    lk.unlock();
    if (cb != nullptr) cb(cookie, MEDIA_AO_EVENT_FRAME_DONE, nullptr);
    lk.lock();
  }
  lk.unlock();
  ao_stream_finish(*ch);
}

bool ao_dev_ok(int dev) { return dev >= 0 && dev < MEDIA_AO_MAX_DEV; }
bool ao_chn_ok(int dev, int chn) { return ao_dev_ok(dev) && chn >= 0 && chn < MEDIA_AO_MAX_CHN; }

// The channel, or null. Channels are destroyed only by media_ao_chn_destroy, which callers
// do not overlap with other calls on the same channel.
ao_channel* ao_chn_get(int dev, int chn) {
  if (!ao_chn_ok(dev, chn)) return nullptr;
  std::lock_guard lk(g_ao_mu);
  return g_ao_dev.chn[size_t(chn)].get();
}

}  // namespace

int media_ao_dev_set_attr(int dev, const media_ao_attr* attr) {
  if (!ao_dev_ok(dev)) return MEDIA_AO_ERR_INVALID;
  if (!ao_attr_ok(attr)) return MEDIA_AO_ERR_PARAM;
  std::lock_guard lk(g_ao_mu);
  g_ao_dev.attr = *attr;
  return 0;
}

int media_ao_dev_get_attr(int dev, media_ao_attr* attr) {
  if (!ao_dev_ok(dev)) return MEDIA_AO_ERR_INVALID;
  if (attr == nullptr) return MEDIA_AO_ERR_PARAM;
  std::lock_guard lk(g_ao_mu);
  *attr = g_ao_dev.attr;
  return 0;
}

int media_ao_dev_enable(int dev) {
  if (!ao_dev_ok(dev)) return MEDIA_AO_ERR_INVALID;
  std::lock_guard lk(g_ao_mu);
  g_ao_dev.enabled = true;
  return 0;
}

int media_ao_dev_disable(int dev) {
  if (!ao_dev_ok(dev)) return MEDIA_AO_ERR_INVALID;
  std::lock_guard lk(g_ao_mu);
  g_ao_dev.enabled = false;
  return 0;
}

int media_ao_chn_exists(int dev, int chn) {
  if (!ao_chn_ok(dev, chn)) return MEDIA_AO_ERR_INVALID;
  return ao_chn_get(dev, chn) != nullptr ? 1 : 0;
}

int media_ao_chn_create(int dev, int chn) {
  if (!ao_chn_ok(dev, chn)) return MEDIA_AO_ERR_INVALID;
  std::lock_guard lk(g_ao_mu);
  auto& slot = g_ao_dev.chn[size_t(chn)];
  if (slot) return MEDIA_AO_ERR_STATE;
  auto ch = std::make_unique<ao_channel>();
  ch->attr = g_ao_dev.attr;
  // The new thread needs only ch->mu, so starting it under g_ao_mu cannot block it, and it sleeps
  // until the channel is enabled. Moving the unique_ptr into the slot leaves the channel at the
  // address the thread was given.
  ch->player = std::thread(ao_play_loop, ch.get());
  // Its own name, not the creating thread's.
  pthread_setname_np(ch->player.native_handle(), "AoChannel");
  slot = std::move(ch);
  return 0;
}

// The slot is emptied first, so other calls find no channel. g_ao_mu is released before the join
// because a callback still running may need it in ao_chn_get. A callback must not destroy its own
// channel: the join would be waiting for the thread that calls it.
int media_ao_chn_destroy(int dev, int chn) {
  if (!ao_chn_ok(dev, chn)) return MEDIA_AO_ERR_INVALID;
  std::unique_ptr<ao_channel> ch;
  {
    std::lock_guard lk(g_ao_mu);
    ch = std::move(g_ao_dev.chn[size_t(chn)]);
  }
  if (!ch) return MEDIA_AO_ERR_STATE;
  {
    std::lock_guard lk(ch->mu);
    ch->stop = true;
  }
  ch->cv.notify_all();
  ch->player.join();
  return 0;
}

int media_ao_chn_register_callback(int dev, int chn, media_ao_callback cb, void* cookie) {
  ao_channel* ch = ao_chn_get(dev, chn);
  // Null stands for both a number out of range and a missing channel; testing the number again
  // picks the error code.
  if (ch == nullptr) return ao_chn_ok(dev, chn) ? MEDIA_AO_ERR_STATE : MEDIA_AO_ERR_INVALID;
  // The pair changes as one. A frame that has already copied the old pair still calls it, so the
  // old cookie must stay valid through that call.
  std::lock_guard lk(ch->mu);
  ch->cb = cb;
  ch->cookie = cookie;
  return 0;
}

namespace {
int ao_chn_set_enabled(int dev, int chn, bool on) {
  ao_channel* ch = ao_chn_get(dev, chn);
  if (ch == nullptr) return ao_chn_ok(dev, chn) ? MEDIA_AO_ERR_STATE : MEDIA_AO_ERR_INVALID;
  {
    std::lock_guard lk(ch->mu);
    ch->enabled = on;
  }
  ch->cv.notify_all();
  return 0;
}
}  // namespace

int media_ao_chn_enable(int dev, int chn) { return ao_chn_set_enabled(dev, chn, true); }
int media_ao_chn_disable(int dev, int chn) { return ao_chn_set_enabled(dev, chn, false); }

int media_ao_chn_set_volume(int dev, int chn, int volume) {
  ao_channel* ch = ao_chn_get(dev, chn);
  if (ch == nullptr) return ao_chn_ok(dev, chn) ? MEDIA_AO_ERR_STATE : MEDIA_AO_ERR_INVALID;
  std::lock_guard lk(ch->mu);
  ch->volume = volume;
  return 0;
}

int media_ao_chn_send_frame(int dev, int chn, const void* data, size_t bytes) {
  ao_channel* ch = ao_chn_get(dev, chn);
  if (ch == nullptr) return ao_chn_ok(dev, chn) ? MEDIA_AO_ERR_STATE : MEDIA_AO_ERR_INVALID;
  if (data == nullptr || bytes == 0) return MEDIA_AO_ERR_PARAM;
  ao_item item{false, {}};
  try {
    // Copied before the lock is taken, so a large frame does not hold up the playing thread.
    item.pcm.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + bytes);
  } catch (const std::bad_alloc&) {
    return MEDIA_AO_ERR_NO_MEM;
  }
  {
    std::lock_guard lk(ch->mu);
    ch->queue.push_back(std::move(item));
  }
  ch->cv.notify_all();
  return 0;
}

int media_ao_chn_end_of_stream(int dev, int chn) {
  ao_channel* ch = ao_chn_get(dev, chn);
  if (ch == nullptr) return ao_chn_ok(dev, chn) ? MEDIA_AO_ERR_STATE : MEDIA_AO_ERR_INVALID;
  {
    std::lock_guard lk(ch->mu);
    ch->queue.push_back(ao_item{true, {}});
  }
  ch->cv.notify_all();
  return 0;
}

int media_ao_chn_clear(int dev, int chn) {
  ao_channel* ch = ao_chn_get(dev, chn);
  if (ch == nullptr) return ao_chn_ok(dev, chn) ? MEDIA_AO_ERR_STATE : MEDIA_AO_ERR_INVALID;
  std::lock_guard lk(ch->mu);
  // End markers stay, so that frames sent before and after a clear do not merge into one stream:
  // frame, end, frame leaves just the end. The frame now playing has left the queue and is not
  // affected.
  std::erase_if(ch->queue, [](const ao_item& i) { return !i.end_of_stream; });
  return 0;
}
