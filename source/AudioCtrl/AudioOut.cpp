// Audio output of the voice prompts on the media platform's audio channel.
#include "AudioCtrl/AudioOut.h"

#include <cerrno>
#include <ctime>

#include "dashcam/log.h"

// Plays one PCM sound at a time on a single output channel and blocks until the platform has
// reported its frames. audio_out_open finds a channel and sets ready, audio_out_play matches the
// format, queues the frames and sleeps on the done semaphore, and AOCallback posts that semaphore
// when the finished frames reach the expected number. They share mContext, whose mutex guards the
// two frame counts. Opening comes before playing, and closing resets the state so that a second
// close returns at once.
AUDIO_OUT_CONTEXT mContext;

namespace {

constexpr int kDev = 0;
constexpr int32_t kFrameBytesPerChannel = 2048;
// Volume the channel rests at between prompts.
constexpr int kIdleVolume = 1;
// A lost frame report must not hang the player for ever: the wait ends this long after the
// sound's own duration.
constexpr int64_t kPlayGraceMs = 5000;

constexpr media_ao_attr kDefaultAttr{16000, MEDIA_AO_BIT_WIDTH_16, 1, 2048};

int chn_start(int chn) {
  if (media_ao_chn_create(kDev, chn) != 0) return -1;
  // The callback is registered before the channel is enabled, so it is in place when frames start
  // to play.
  media_ao_chn_register_callback(kDev, chn, AOCallback, &mContext);
  media_ao_chn_enable(kDev, chn);
  return 0;
}

void chn_stop(int chn) {
  media_ao_chn_disable(kDev, chn);
  media_ao_chn_destroy(kDev, chn);
}

// Re-creates the channel when the sound's format differs from the output's.
int attr_match(int32_t sample_rate, int32_t channels, int32_t width_code) {
  media_ao_attr cur{};
  // When the device reports no attributes, the default is assumed, so a 16000 Hz mono sound with
  // width code 1 needs no new channel if that is the platform's 16-bit code.
  if (media_ao_dev_get_attr(kDev, &cur) != 0) cur = kDefaultAttr;
  if (cur.sample_rate == sample_rate && cur.channels == channels && cur.bit_width == width_code)
    return 0;
  chn_stop(mContext.chn);
  media_ao_attr want{sample_rate, width_code, channels, channels * kFrameBytesPerChannel};
  if (media_ao_dev_set_attr(kDev, &want) != 0) {
    BBX_ERR("audio attributes %d Hz %d ch refused\n", sample_rate, channels);
    media_ao_dev_set_attr(kDev, &kDefaultAttr);
  }
  if (chn_start(mContext.chn) != 0) {
    // With ready cleared, later calls of audio_out_play return -1 until the output is opened
    // again.
    mContext.ready = false;
    return -1;
  }
  media_ao_dev_get_attr(kDev, &mContext.attr);
  return 0;
}

// 4096 bytes at 16000 Hz, mono, code 1 are 4096 * 1000 / 32000 = 128 ms. The product is taken in
// 64 bits because it passes the 32-bit range from about 2 MB on.
int64_t bytes_ms(int32_t bytes, int32_t rate, int32_t channels, int32_t width_code) {
  int64_t sample = width_code == 0 ? 1 : width_code == 3 ? 4 : 2;
  int64_t per_second = int64_t(rate) * channels * sample;
  return per_second > 0 ? int64_t(bytes) * 1000 / per_second : 0;
}

void wait_frames(int64_t budget_ms) {
  {
    std::lock_guard lk(mContext.mu);
    // No post may be coming here: if 3 of 5 frames were taken and reported before the target was
    // lowered to 3, the count never met 5. With no frame taken, 0 >= 0 also returns.
    if (mContext.frames_done >= mContext.frames) return;
  }
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  // sem_timedwait needs an absolute time with tv_nsec below one second. At 10.9 s with a budget of
  // 5300 ms, ns is 1200000000, which gives 16 s and 200000000 ns.
  int64_t ns = until.tv_nsec + (budget_ms % 1000) * 1000000;
  until.tv_sec += time_t(budget_ms / 1000 + ns / 1000000000);
  until.tv_nsec = long(ns % 1000000000);
  while (sem_timedwait(&mContext.done, &until) != 0) {
    // A signal only restarts the wait; the deadline is absolute, so the total time does not grow.
    if (errno == EINTR) continue;
    BBX_ERR("audio frames not reported: %d of %d\n", mContext.frames_done, mContext.frames);
    return;
  }
}

}  // namespace

int audio_out_open() {
  // The semaphore and the counts must be set before chn_start registers AOCallback, which uses
  // them.
  sem_init(&mContext.done, 0, 0);
  mContext.frames = 0;
  mContext.frames_done = 0;
  media_ao_dev_set_attr(kDev, &kDefaultAttr);
  int chn = -1;
  for (int c = 0; c < MEDIA_AO_MAX_CHN; ++c) {
    if (media_ao_chn_exists(kDev, c) == 0) {
      chn = c;
      break;
    }
  }
  if (chn < 0 || chn_start(chn) != 0) {
    BBX_ERR("no audio output channel\n");
    sem_destroy(&mContext.done);
    return -1;
  }
  media_ao_dev_enable(kDev);
  mContext.dev = kDev;
  mContext.chn = chn;
  mContext.attr = kDefaultAttr;
  mContext.ready = true;
  return 0;
}

void audio_out_close() {
  if (mContext.chn < 0) return;
  // The callback takes mContext.mu: the channel is destroyed (its thread joined) first.
  chn_stop(mContext.chn);
  sem_destroy(&mContext.done);
  mContext.ready = false;
  mContext.frames = 0;
  mContext.frames_done = 0;
  mContext.attr = media_ao_attr{};
  mContext.dev = -1;
  mContext.chn = -1;
}

int audio_out_play(const uint8_t* pcm, int32_t length, int32_t sample_rate, int32_t channels,
                   int32_t width_code, int volume) {
  if (!mContext.ready || pcm == nullptr || length <= 0 || channels <= 0) return -1;
  if (attr_match(sample_rate, channels, width_code) != 0) return -1;

  int32_t frame = channels * kFrameBytesPerChannel;
  // Whole frames only: 5000 bytes of mono give 5000 / 2048 = 2 frames, and the last 904 bytes are
  // not sent.
  int32_t frames = length < frame ? 1 : length / frame;
  int32_t frame_len = length < frame ? length : frame;
  {
    std::lock_guard lk(mContext.mu);
    // The target is set before the first frame goes out, since reports can arrive while later
    // frames are still being sent.
    mContext.frames = frames;
    mContext.frames_done = 0;
  }
  media_ao_chn_set_volume(kDev, mContext.chn, volume);
  int32_t sent = 0;
  for (; sent < frames; ++sent)
    if (media_ao_chn_send_frame(kDev, mContext.chn, pcm + int64_t(sent) * frame, size_t(frame_len)) != 0)
      break;
  if (sent < frames) {
    std::lock_guard lk(mContext.mu);
    mContext.frames = sent;  // wait only for what the platform took
  }
  wait_frames(bytes_ms(sent * frame_len, sample_rate, channels, width_code) + kPlayGraceMs);

  media_ao_chn_end_of_stream(kDev, mContext.chn);
  media_ao_chn_clear(kDev, mContext.chn);
  {
    // With a target of 0, a late report raises the count to 1, matches nothing and posts nothing.
    std::lock_guard lk(mContext.mu);
    mContext.frames = 0;
    mContext.frames_done = 0;
  }
  media_ao_chn_set_volume(kDev, mContext.chn, kIdleVolume);
  // Drains a post that wait_frames did not consume, as when all the reports came before it looked.
  // A leftover would end the next playback's wait early.
  while (sem_trywait(&mContext.done) == 0) {
  }
  return 0;
}

int AOCallback(void* cookie, int event, void* data) {
  (void)cookie;
  (void)data;
  if (event != MEDIA_AO_EVENT_FRAME_DONE) return 0;
  std::lock_guard lk(mContext.mu);
  ++mContext.frames_done;
  if (mContext.frames_done == mContext.frames) sem_post(&mContext.done);
  return 0;
}
