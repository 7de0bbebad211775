// Container writers reached through one table of operation records, so that a recording sink
// writes a file in any container by a writer index. Only the MP4 writer is built here; the
// platform's other writers are named in the table and have no operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mp4writer/mp4_mux.h"

struct MediaFileWriter;

namespace recsink {

// The owner's media description, read by writer command 1 (32-bit words).
#pragma pack(push, 1)
struct MediaDescription {
  int32_t height[4];            // words 0-3
  int32_t width[4];             // 4-7
  int32_t frame_rate[4];        // 8-11, thousandths of a frame per second
  int32_t creation_time[4];     // 12-15
  int32_t unused16[4];          // 16-19
  int32_t video_encoder[4];     // 20-23: 1 MJPEG, 3 H.265, other H.264
  int32_t unused24[4];          // 24-27
  int32_t channel_flag[4];      // 28-31
  int32_t no_frame_alignment;   // 32
  int32_t audio_channels;       // 33
  int32_t audio_bits;           // 34
  int32_t audio_frame_size;     // 35
  int32_t audio_sample_rate;    // 36
  int32_t audio_encoder;        // 37: 2 PCM, other AAC
  int32_t unused38;             // 38
  int32_t gps_present;          // 39
  int32_t latitude;             // 40, 1/10000 degree
  int32_t longitude;            // 41
  int32_t time_lapse;           // 42
  int32_t rotation;             // 43, degrees of video stream 0
};
#pragma pack(pop)
static_assert(sizeof(MediaDescription) == 44 * 4);
static_assert(offsetof(MediaDescription, video_encoder) == 20 * 4 &&
              offsetof(MediaDescription, channel_flag) == 28 * 4 &&
              offsetof(MediaDescription, audio_channels) == 33 * 4 &&
              offsetof(MediaDescription, audio_encoder) == 37 * 4 &&
              offsetof(MediaDescription, gps_present) == 39 * 4 &&
              offsetof(MediaDescription, time_lapse) == 42 * 4 && offsetof(MediaDescription, rotation) == 43 * 4);

enum RecordWriterCommand : int {
  RW_CMD_ADD_TRACKS = 1,
  RW_CMD_DURATION = 2,
  RW_CMD_PREALLOC = 3,
  RW_CMD_OUTPUT_PATH = 4,
  RW_CMD_OUTPUT_FD = 5,
  RW_CMD_NONE = 6,
  RW_CMD_CALLBACK_OUTPUT = 7,
  RW_CMD_REMOVE_TEMP_FILES = 8,
  RW_CMD_CACHE_BUFFER = 9,
  RW_CMD_WRITE_MODE = 10,
  RW_CMD_OWN_CACHE_SIZE = 11,
  RW_CMD_ERROR_CALLBACK = 12,
  RW_CMD_EVENT_RECORDING = 13,
};

// Argument of command 9.
struct WriterCacheBuffer {
  void* address;
  uint32_t size;
};
// Argument of command 12: called with the cookie from the twelfth failed write in a row on,
// or at once when a write fails with EIO.
struct WriterErrorCallback {
  void* cookie;
  int (*function)(void* cookie);
};

struct Mp4WriterContext;

struct RecordWriter {
  const char* name;
  void* (*open)(int* error);
  int (*close)(void* ctx);
  int (*write_extra_data)(void* ctx, const uint8_t* data, uint32_t len, int stream);
  int (*write_header)(void* ctx);
  int (*write_trailer)(void* ctx);
  int (*write_packet)(void* ctx, const mp4writer::WriterPacket& pkt);
  int (*control)(void* ctx, int command, int arg, void* ptr);
};

constexpr int RECORD_WRITERS = 8;
extern const RecordWriter* const media_record_writer[RECORD_WRITERS];

// Heap copy of the table's record; nullptr when the index has no writer or memory runs out.
RecordWriter* RecordWriterCreate(int index);
void RecordWriterDestroy(RecordWriter* w);

// The MP4 writer's operations.
void* Mp4WriterOpen(int* error);
int Mp4WriterClose(void* ctx);
// The context as Mp4WriterOpen leaves it, keeping its buffers (its own output closed).
int Mp4WriterReset(void* ctx);
int Mp4WriterWriteExtraData(void* ctx, const uint8_t* data, uint32_t len, int stream);
int Mp4WriterWriteHeader(void* ctx);
int Mp4WriterWriteTrailer(void* ctx);
int Mp4WriterWritePacket(void* ctx, const mp4writer::WriterPacket& pkt);
int Mp4WriterControl(void* ctx, int command, int arg, void* ptr);

// The AAC LC AudioSpecificConfig for a sample rate and channel count: its length (2, or 5
// for a rate outside the standard table), or 0 (more than 7 channels, room under 5 bytes).
size_t AudioSpecificConfig(int sample_rate, int channels, uint8_t* out, size_t room);

// Test view of a writer context.
const mp4writer::Mp4MuxState* Mp4WriterMuxState(const void* ctx);
int Mp4WriterMode(const void* ctx);
MediaFileWriter* Mp4WriterOutput(const void* ctx);

}  // namespace recsink
