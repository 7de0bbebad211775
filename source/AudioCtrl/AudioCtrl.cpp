// Voice prompt player: the request rules of AudioCtrl_PlayVoice, the queue-1002 player thread
// and the start and stop of the player.
//
// Lifetime: the player context is reached only through g_audio_life. AudioCtrl_PlayVoice and
// the other entry points hold it shared for their whole call (an immediate prompt included);
// StartAudioCtrl and StopAudioCtrl hold it exclusively, and StopAudioCtrl joins the player
// thread before it frees the context, so no thread can use a released context. A waiting
// start or stop holds back new callers, so a stream of prompts cannot starve it.
#include "AudioCtrl/AudioCtrl.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <condition_variable>

#include "AudioCtrl/AudioOut.h"
#include "AudioCtrl/AudioRules.h"
#include "AudioCtrl/AudioWav.h"
#include "Status/device_flags.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "Setting/BbxConfig.h"
#include "dashcam/log.h"

std::atomic<int32_t> gAudioBlockGpsPrompt;

namespace {

// The file name the player's log lines carry.
constexpr const char* kLogFile = "source/AudioCtrl.c";
constexpr useconds_t kDozeSleepUs = 100 * 1000;
constexpr useconds_t kIdleSleepUs = 1000;
constexpr useconds_t kAfterPlayUs = 50 * 1000;
constexpr int kAudibleLevel1Value = 77;

struct AUDIO_CTRL_DATA {
  std::mutex mu;                  // one playback at a time on the output
  pthread_t thread{};
  int qid = -1;                   // queue 1002
  std::atomic<int32_t> volume{0}; // output value of the last accepted request
  std::atomic<int32_t> run{0};
  std::atomic<int32_t> mute{0};
  std::atomic<int32_t> waiting{0}; // the thread is in (or about to enter) its queue wait
  const char* path[AUDIO_PROMPT_COUNT]{};
  int32_t last_id = 0;            // last prompt the thread played, under mu
  timespec last_time{};           // and when (CLOCK_MONOTONIC), under mu
};

// Shared/exclusive gate that lets a waiting exclusive holder in before new shared ones.
class audio_gate {
 public:
  void lock_shared() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !writer_ && writers_waiting_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    std::lock_guard lk(mu_);
    if (--readers_ == 0) cv_.notify_all();
  }
  void lock() {
    std::unique_lock lk(mu_);
    ++writers_waiting_;
    cv_.wait(lk, [&] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
  }
  void unlock() {
    std::lock_guard lk(mu_);
    writer_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writer_ = false;
};

audio_gate g_audio_life;
AUDIO_CTRL_DATA* g_audio = nullptr;
// Set by the settings-reset prompt: the device reboots after it, so nothing else may sound.
std::atomic<int32_t> g_audio_reset_latch{0};

// Plays a WAV file at `volume`. Returns the bytes played, -1 header error, -2 data shorter
// than 10 bytes, -3 no memory, -4 read error.
int audio_file_play(const char* path, int volume) {
  audio_wav_pcm pcm{};
  int ret = audio_wav_file_read(path, &pcm);
  if (ret < 0) return ret;
  audio_out_play(pcm.data, pcm.size, pcm.info.sample_rate, pcm.info.channels,
                 audio_wav_width_code(pcm.info.bits_per_sample), volume);
  std::free(pcm.data);
  usleep(kAfterPlayUs);
  return ret;
}

const char* prompt_path(const AUDIO_CTRL_DATA* a, int id) {
  return a->path[id - AUDIO_PROMPT_FIRST];
}

int queue_waiting(int qid) {
  int n = msg_queue_waiting(qid);
  return n < 0 ? 0 : n;
}

// Interrupts the player's wait on queue 1002 so that it sees a stop. A handler, not an ignored
// signal: only a handled signal ends a blocked msgrcv.
const int kWakeSignal = SIGRTMIN + 4;
void wake_handler(int) {}

void wake_signal_install() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa{};
    sa.sa_handler = wake_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(kWakeSignal, &sa, nullptr);
  });
}

// One pass of the player thread: waits for a request on queue 1002 and plays it. Waiting in
// msgrcv instead of polling it every millisecond keeps an idle player off the CPU. The wait
// leaves the request queued: during a doze it stays there, and the player takes it only while
// it holds the output, so a request that has left the queue plays before any prompt asked for
// after that, an immediate one included.
void player_pass(AUDIO_CTRL_DATA* a) {
  a->waiting = 1;
  const int w = a->run ? msg_queue_wait(a->qid, MSG_TYPE_AUDIO_CTRL) : -1;
  a->waiting = 0;
  if (w < 0) {
    if (errno != EINTR && a->run) usleep(kIdleSleepUs);  // a bad queue: no busy loop
    return;
  }
  if (w == 1 || bbx_doze_mode == 1 || !a->run) return;  // empty request; doze; stop
  std::lock_guard lk(a->mu);
  // The value of the request is read before the take: its sender set it before sending, and
  // a request made after the take cannot change it any more.
  const int volume = a->volume;
  AUDIO_MSG msg{};
  if (msg_queue_receive(a->qid, &msg, sizeof msg.usrData, MSG_TYPE_AUDIO_CTRL) < 0) return;
  int id = msg.usrData.msg_id;
  if (id < AUDIO_PROMPT_FIRST || id > AUDIO_PROMPT_LAST) return;
  const char* path = prompt_path(a, id);
  // A backlog means the device is behind events: keep only warnings and event counts.
  if (queue_waiting(a->qid) > 1 && !audio_priority_prompt(id)) {
    BBX_ERR("SKIP %d, %s\n", id, path);
    return;
  }
  if (a->mute) {
    BBX_ERR("MUTE SKIP %d, %s\n", id, path);
    return;
  }
  audio_file_play(path, volume);
  a->last_id = id;
  clock_gettime(CLOCK_MONOTONIC, &a->last_time);
}

void audio_data_free(AUDIO_CTRL_DATA* a) {
  delete a;
}

}  // namespace

void* AudioCtrl_Thread(void* arg) {
  auto* a = static_cast<AUDIO_CTRL_DATA*>(arg);
  std::printf("AudioCtrl_Thread - Run\n");
  while (a->run) {
    if (bbx_doze_mode == 1) {
      usleep(kDozeSleepUs);
      continue;
    }
    player_pass(a);
  }
  return nullptr;
}

int StartAudioCtrl() {
  std::unique_lock<audio_gate> life(g_audio_life);
  g_audio_reset_latch = 0;
  if (g_audio != nullptr) return 0;

  int qid = msg_queue_open(MSG_KEY_AUDIO_CTRL, "AudioCtrl");
  if (qid < 0) return -1;
  std::printf("r_msgQueueKey = %d\n", qid);

  auto* a = new (std::nothrow) AUDIO_CTRL_DATA;
  if (a == nullptr) {
    std::printf("[%s:%d] Audio Data - NULL\n", kLogFile, __LINE__);
    return -1;
  }
  a->qid = qid;
  a->run = 1;
  wake_signal_install();
  a->mute = 0;
  for (int i = 0; i < AUDIO_PROMPT_COUNT; ++i) a->path[i] = gAudioPathTable[i];
  // The output is open before the thread can play into it.
  audio_out_open();
  // Joinable, not detached: StopAudioCtrl must know the thread has ended before it frees
  // the context the thread uses.
  int err = pthread_create(&a->thread, nullptr, AudioCtrl_Thread, a);
  if (err != 0) {
    std::printf("Error AudioCtrl Thread creation - failed (%d)\n", err);
    audio_out_close();
    audio_data_free(a);
    return err;
  }
  // The thread is named, not the starter: naming the starter would rename main and every
  // thread main starts later.
  pthread_setname_np(a->thread, "AudioCtrl");
  g_audio = a;
  return 0;
}

void StopAudioCtrl() {
  std::unique_lock<audio_gate> life(g_audio_life);
  AUDIO_CTRL_DATA* a = g_audio;
  if (a == nullptr) return;
  a->run = 0;
  // Only the queue wait needs the signal (a prompt being played ends by itself). It may land
  // just before the player enters its wait: repeat it until the join.
  for (;;) {
    if (a->waiting) pthread_kill(a->thread, kWakeSignal);
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 20 * 1000 * 1000;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    if (pthread_timedjoin_np(a->thread, nullptr, &until) == 0) break;
  }
  audio_out_close();
  g_audio = nullptr;
  audio_data_free(a);
}

int AudioCtrl_PlayVoice(unsigned int id, int queued) {
  std::shared_lock<audio_gate> life(g_audio_life);
  AUDIO_CTRL_DATA* a = g_audio;
  if (a == nullptr) {
    std::printf("[%s:%d] Audio Data - NULL\n", kLogFile, __LINE__);
    return -1;
  }
  int pid = id > unsigned(AUDIO_PROMPT_LAST) ? -1 : int(id);
  if (g_audio_reset_latch && pid != AUDIO_PROMPT_POWER_OFF) return 0;
  if (pid == AUDIO_PROMPT_SETTINGS_RESET) g_audio_reset_latch = 1;

  int value = audio_volume_value(bbx_cfg_info_last.Environment_cfg.m_Volume, pid);
  if (pid == AUDIO_PROMPT_GPS_FIX && gAudioBlockGpsPrompt == 1) return 0;
  if (audio_voice_group_off(&bbx_cfg_info, pid)) {
    BBX_PRINTF("Skip Setting Voice\n");
    return 0;
  }
  if (value == 0) {
    BBX_PRINTF("Skip Volume 0\n");
    return 0;
  }
  if (pid < AUDIO_PROMPT_FIRST) {
    BBX_PRINTF("Skip Out of Index %d\n", int(id));
    return 0;
  }
  if (a->mute) {
    BBX_PRINTF("AudioCtrl is muted\n");
    return 0;
  }
  // Kept only for a request that will sound: a skipped one must not silence the queued
  // prompts the player thread still has to play at this value.
  a->volume = value;

  if (queued != 0 || !mContext.ready) {
    AUDIO_MSG msg{};
    msg.mtype = MSG_TYPE_AUDIO_CTRL;
    msg.usrData.msg_id = pid;
    int ret = msg_queue_send(a->qid, &msg, sizeof msg.usrData);
    if (ret < 0) std::printf("[%s:%d] msgsnd - failed (%d)\n", kLogFile, __LINE__, ret);
    return ret;
  }
  std::lock_guard lk(a->mu);
  const char* path = prompt_path(a, pid);
  audio_file_play(path, value);
  std::printf("[%s:%d] TEST = %d(%s)\n", kLogFile, __LINE__, pid - AUDIO_PROMPT_FIRST, path);
  return 0;
}

void AudioCtrl_SetMute(int mute) {
  std::shared_lock<audio_gate> life(g_audio_life);
  if (g_audio != nullptr) g_audio->mute = mute;
}

int AudioCtrl_GetMute() {
  std::shared_lock<audio_gate> life(g_audio_life);
  return g_audio != nullptr ? int(g_audio->mute) : 1;
}

int AudioCtrl_LoadSound(const char* path, AUDIO_SOUND* sound) {
  if (sound == nullptr) return -1;
  *sound = AUDIO_SOUND{};
  if (path == nullptr) return -1;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return -1;
  audio_wav_info info{};
  int ret = audio_wav_header_read(f, &info);
  std::fclose(f);
  if (ret != 0) return -2;
  audio_wav_pcm pcm{};
  ret = audio_wav_file_read(path, &pcm);
  switch (ret) {
    case -1: return -2;
    case -2: return -3;
    case -3: return -4;
    case -4: return -5;
    default: break;
  }
  sound->data = pcm.data;
  sound->length = pcm.read;
  sound->sample_rate = pcm.info.sample_rate;
  sound->channels = pcm.info.channels;
  sound->bit_width = audio_wav_width_code(pcm.info.bits_per_sample);
  return pcm.read;
}

void AudioCtrl_FreeSound(AUDIO_SOUND* sound) {
  if (sound == nullptr) return;
  std::free(sound->data);
  *sound = AUDIO_SOUND{};
}

int AudioCtrl_PlaySound(const AUDIO_SOUND* sound, int audible) {
  std::shared_lock<audio_gate> life(g_audio_life);
  AUDIO_CTRL_DATA* a = g_audio;
  if (a == nullptr || sound == nullptr || sound->data == nullptr) return -1;
  int level = bbx_cfg_info_last.Environment_cfg.m_Volume;
  int value = level == 0 && audible == 1 ? kAudibleLevel1Value
                                          : audio_volume_value(level, AUDIO_PROMPT_FIRST);
  std::lock_guard lk(a->mu);
  audio_out_play(sound->data, sound->length, sound->sample_rate, sound->channels,
                 sound->bit_width, value);
  return 0;
}
