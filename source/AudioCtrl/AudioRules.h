// The rules of AudioCtrl_PlayVoice and AudioCtrl_Thread that decide on a prompt by its
// identifier alone: output volume, voice groups and queue priority. No state.
#pragma once

struct BBX_CONFIG_INFO;

// Output volume value for the volume level `level` (0..4; others 83); with level 0 the
// always-audible prompts get 77. Prints "SET_VOLUME_LEVEL_<n>" for the levels 0..4.
int audio_volume_value(int level, int id);
// 1 when the voice group of `id` is switched off in *cfg (the committed record), else 0.
int audio_voice_group_off(const BBX_CONFIG_INFO* cfg, int id);
// 1 for the prompts the player never drops for a backlog (warnings, event counts).
int audio_priority_prompt(int id);
