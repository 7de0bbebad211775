// Voice prompts: every announcement, beep and speed-camera warning is a WAV file chosen by a
// prompt identifier (1600 + index into gAudioPathTable). Any thread asks for one with
// AudioCtrl_PlayVoice; it plays at once in the caller's thread or goes on queue 1002 to the
// player thread AudioCtrl_Thread. Output is the media platform's audio channel, 16-bit PCM.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr int AUDIO_PROMPT_FIRST = 1600;
inline constexpr int AUDIO_PROMPT_COUNT = 224;
inline constexpr int AUDIO_PROMPT_LAST = AUDIO_PROMPT_FIRST + AUDIO_PROMPT_COUNT - 1;

// Prompts named by their callers.
inline constexpr int AUDIO_PROMPT_GPS_FIX = 1610;
inline constexpr int AUDIO_PROMPT_SETTINGS_RESET = 1644;  // sets the reset latch
inline constexpr int AUDIO_PROMPT_POWER_OFF = 1652;       // the one prompt the latch lets by
inline constexpr int AUDIO_PROMPT_NOTICE = 1659;

extern const char* const gAudioPathTable[AUDIO_PROMPT_COUNT];

// 1 while an event-information window announces the counts after a doze; the GPS-fix prompt
// is held back then. Written by that window.
extern std::atomic<int32_t> gAudioBlockGpsPrompt;

// Starts the player: clears the reset latch, opens queue 1002, allocates the player context,
// starts AudioCtrl_Thread and opens the audio output. Returns 0; -1 when the queue or the
// context cannot be had; the thread creation error when the thread does not start (the
// context is released again). A second start while the player runs only clears the latch.
int StartAudioCtrl();
// Stops the player: waits for a prompt being played at once to end, ends AudioCtrl_Thread
// (after the prompt it plays, if any), closes the audio output and releases the context.
// Until the next StartAudioCtrl, AudioCtrl_PlayVoice returns -1. Safe to call when stopped.
void StopAudioCtrl();

// Plays prompt `id`: at once in the caller's thread when `queued` is 0 and the output is
// ready (the caller waits for the prompt's end plus 50 ms), else through queue 1002.
// Returns -1 without a player, 0 when the prompt was skipped (reset latch, volume 0, voice
// group switched off, unknown id, muted) or played at once, else the queue send result.
int AudioCtrl_PlayVoice(unsigned int id, int queued);

// The player thread; started by StartAudioCtrl, ends when StopAudioCtrl clears its run flag.
void* AudioCtrl_Thread(void* arg);

// Mute switch of the player; the getter answers 1 when no player exists.
void AudioCtrl_SetMute(int mute);
int AudioCtrl_GetMute();

// A sound read ahead of time (the boot scenario's beeps): the PCM data and its format.
struct AUDIO_SOUND {
  uint8_t* data;        // malloc'd; AudioCtrl_FreeSound releases it
  int32_t length;       // bytes of data
  int32_t sample_rate;  // Hz
  int32_t channels;
  int32_t bit_width;    // platform width code: 0 8-bit, 1 16-bit, 3 32-bit
};

// Reads the WAV file at `path` into *sound. Returns the data bytes read, or -1 no path or no
// file, -2 bad header, -3 data shorter than 10 bytes, -4 no memory, -5 read error.
int AudioCtrl_LoadSound(const char* path, AUDIO_SOUND* sound);
void AudioCtrl_FreeSound(AUDIO_SOUND* sound);
// Plays *sound at once at the current volume; with the volume setting 0 and `audible` 1 at
// volume level 1 instead. Returns 0, or -1 without a player or sound.
int AudioCtrl_PlaySound(const AUDIO_SOUND* sound, int audible);
