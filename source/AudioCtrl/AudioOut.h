// The audio output of the voice prompts: one channel of the media platform's audio device,
// opened at start, re-created when a sound needs other attributes, and a blocking play of
// one PCM buffer in frames.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "media/media_ao.h"

// Output state (one instance, mContext). `mu` guards the frame counts between the player
// and AOCallback; the playback itself is serialised by the caller (the player context's
// mutex).
struct AUDIO_OUT_CONTEXT {
  int dev = -1;             // -1 when closed
  int chn = -1;             // -1 when closed
  media_ao_attr attr{};     // attributes the channel was created with
  std::mutex mu;
  sem_t done{};             // posted when the last frame of a playback was played
  int32_t frames = 0;       // frames of the current playback
  int32_t frames_done = 0;  // frames the platform reported played
  std::atomic<bool> ready{false};  // read by callers without the mutex
};

extern AUDIO_OUT_CONTEXT mContext;

// Opens device 0 at 16000 Hz, 16 bits, mono on the first free channel. 0 or -1.
int audio_out_open();
// Disables and destroys the channel; no callback runs after it returns. Safe when closed.
void audio_out_close();
// Plays `length` bytes of `pcm` with the given format at volume `volume` and returns when
// the platform reported every frame played. Frames are channels x 2048 bytes; a remainder
// shorter than a frame is not played (a whole sound shorter than a frame is one frame).
// Returns 0, or -1 when the output is not open or the channel cannot be re-created.
int audio_out_play(const uint8_t* pcm, int32_t length, int32_t sample_rate, int32_t channels,
                   int32_t width_code, int volume);

// The platform's event callback of the audio channel: counts the played frames and wakes
// the waiting player when all frames of the playback are done. Always returns 0.
int AOCallback(void* cookie, int event, void* data);
