// The media platform's audio output, as dashctl's voice prompts use it: one output device
// with up to 16 channels; a channel takes PCM frames, plays them in real time and reports
// each played frame to its callback. This is the stand-in for a PC: it plays into nothing,
// and in the device box (BOX_DIR set) it keeps a record of every stream it played:
//   $BOX_DIR/audio/NNNN.wav   the PCM of stream NNNN (from the first frame to the end of
//                             the stream), with the stream's attributes in its header;
//   $BOX_DIR/audio/played.log one line per stream:
//                             "NNNN <start ms> <end ms> <volume> <rate> <bits> <channels> <bytes>"
//                             (times on CLOCK_MONOTONIC; volume as last set before the stream).
// Every call returns 0 on success or a negative MEDIA_AO_ERR_* code.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int MEDIA_AO_MAX_DEV = 1;
inline constexpr int MEDIA_AO_MAX_CHN = 16;

inline constexpr int MEDIA_AO_ERR_INVALID = -1;   // device or channel number out of range
inline constexpr int MEDIA_AO_ERR_STATE = -2;     // channel missing, or existing on create
inline constexpr int MEDIA_AO_ERR_PARAM = -3;     // attributes or frame not usable
inline constexpr int MEDIA_AO_ERR_NO_MEM = -4;

// Sample width codes of the attributes.
inline constexpr int MEDIA_AO_BIT_WIDTH_8 = 0;
inline constexpr int MEDIA_AO_BIT_WIDTH_16 = 1;
inline constexpr int MEDIA_AO_BIT_WIDTH_24 = 2;
inline constexpr int MEDIA_AO_BIT_WIDTH_32 = 3;

// Event passed to a channel's callback after each frame has been played.
inline constexpr int MEDIA_AO_EVENT_FRAME_DONE = 6;

struct media_ao_attr {
  int32_t sample_rate;  // Hz
  int32_t bit_width;    // MEDIA_AO_BIT_WIDTH_*
  int32_t channels;     // 1 mono, 2 stereo
  int32_t frame_bytes;  // bytes the caller sends per frame (informative)
};

// Called from the channel's playing thread; never after media_ao_chn_destroy returned.
using media_ao_callback = int (*)(void* cookie, int event, void* data);

// Device attributes: they apply to channels created afterwards.
int media_ao_dev_set_attr(int dev, const media_ao_attr* attr);
int media_ao_dev_get_attr(int dev, media_ao_attr* attr);
int media_ao_dev_enable(int dev);
int media_ao_dev_disable(int dev);

// 1 when the channel exists (created and not destroyed), 0 when not, or an error code.
int media_ao_chn_exists(int dev, int chn);
int media_ao_chn_create(int dev, int chn);
// Stops the channel: frames still queued are dropped, the stream so far is recorded, and the
// playing thread has ended when it returns.
int media_ao_chn_destroy(int dev, int chn);
int media_ao_chn_register_callback(int dev, int chn, media_ao_callback cb, void* cookie);
int media_ao_chn_enable(int dev, int chn);
int media_ao_chn_disable(int dev, int chn);
// Volume of what the channel plays from now on (the platform's scale, 0 silent).
int media_ao_chn_set_volume(int dev, int chn, int volume);
// Queues one frame (copied) behind the others; an enabled channel plays it in real time.
int media_ao_chn_send_frame(int dev, int chn, const void* data, size_t bytes);
// Ends the current stream: the frames queued so far are played first; the next frame
// starts a new stream.
int media_ao_chn_end_of_stream(int dev, int chn);
// Drops queued frames that have not been played yet.
int media_ao_chn_clear(int dev, int chn);
