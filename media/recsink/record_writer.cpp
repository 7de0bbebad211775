/*
 * Puts the MP4 muxer behind a table of operation records that callers reach by writer index. A
 * context from open holds the settings that control commands store, the muxer state and at most
 * one output stream of its own beside the owner's callback stream. An output must be attached
 * before the header, which is refused without one. Preallocation is read when that output opens,
 * cache and write mode when the header is written, so those commands have to come earlier. Packets
 * then go through the muxer, and the stream's error state is checked after each.
 */
#include "record_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "media/media_file_writer.h"

namespace recsink {

using namespace mp4writer;

struct Mp4WriterContext {
  MediaFileWriter* out = nullptr;      // output stream (commands 4, 5)
  int out_fd = -1;                     // descriptor the stream was opened on
  bool own_fd = false;                 // opened from a path: ours to close
  MediaFileWriter* callback_out = nullptr;  // the owner's writer context (command 7)
  int64_t prealloc = 0;
  // Owned by the context. Open returns no context without it, so the operations use it unchecked.
  Mp4MuxState* mux = nullptr;
  bool file_writer = false;            // made by write header
  // -1 until the header is written, then 0 for the caller's cache, 1 for a cache of
  // own_cache_size, or 2 for no cache set here.
  int file_writer_mode = -1;
  bool remove_temp_files = true;
  WriterCacheBuffer cache{nullptr, 0};
  int write_mode = 0;
  int own_cache_size = 0;
  // Nonzero keeps the audio track even when the description has time_lapse 1.
  int event = 0;
  WriterErrorCallback on_error{nullptr, nullptr};
  int failed_in_row = 0;
  bool error_reported_eio = false;
};

namespace {

Mp4WriterContext* C(void* p) { return static_cast<Mp4WriterContext*>(p); }

// The writer's own stream wins when both are set, which happens when command 4 or 5 follows
// command 7. Null when no output is attached.
MediaFileWriter* stream_of(Mp4WriterContext* c) { return c->out ? c->out : c->callback_out; }

int codec_for_encoder(int type) {
  if (type == 1) return MP4_CODEC_MJPEG;
  if (type == 3) return MP4_CODEC_H265;
  return MP4_CODEC_H264;
}

// Command 1: the tracks of the media description, slots counted from the streams already added.
int add_tracks(Mp4WriterContext* c, const MediaDescription* d) {
  Mp4MuxState* s = c->mux;
  // Adding a second description would put its tracks past the six slots.
  if (s->track_count != 0) return -1;
  // The check above makes this 0, so video takes slots 0 to 3 and audio slot 4.
  const int n = s->track_count;
  Mp4CodecParams v{};
  v.width = d->width[0];
  v.height = d->height[0];
  v.codec_id = codec_for_encoder(d->video_encoder[0]);
  v.rotation = d->rotation;
  mp4_mux_set_track(s, n, v);
  // Going through uint32_t stops sign extension: a stored -1 becomes 4294967295, not a huge 64-bit
  // value. A later stream that is present overwrites this time with its own.
  s->creation_time = uint64_t(uint32_t(d->creation_time[0]));
  int count = n + 1;
  for (int k = 1; k < 4; ++k) {
    if (d->width[k] > 0 && d->height[k] != 0 && d->frame_rate[k] != 0) {
      Mp4CodecParams p{};
      p.width = d->width[k];
      p.height = d->height[k];
      p.codec_id = codec_for_encoder(d->video_encoder[k]);
      mp4_mux_set_track(s, n + k, p);
      s->creation_time = uint64_t(uint32_t(d->creation_time[k]));
    }
    // Counted for an absent stream too, so count is 4 after the loop and audio keeps its fixed
    // slot.
    ++count;
  }
  if (d->audio_channels > 0 && (d->time_lapse != 1 || c->event)) {
    Mp4CodecParams a{};
    a.channels = d->audio_channels;
    a.bits_per_sample = d->audio_bits;
    a.frame_size = d->audio_frame_size;
    a.sample_rate = d->audio_sample_rate;
    a.codec_id = d->audio_encoder == 2 ? MP4_CODEC_PCM : MP4_CODEC_AAC;
    mp4_mux_set_track(s, n + 4, a);
    count = n + 4 + 1;
  }
  s->track_count = count;
  if (d->gps_present) {
    mp4_mux_set_gps(s, 1, d->latitude, d->longitude);  // presence drops when the buffers fail
    // The text track takes the next slot: 5 after audio, 4 without it.
    if (gps_pack_method == 0 && s->track_count < MP4_SLOTS) {
      Mp4CodecParams t{};
      t.codec_id = MP4_CODEC_TEXT;
      mp4_mux_set_track(s, s->track_count, t);
      ++s->track_count;
    }
  } else {
    mp4_mux_set_gps(s, 0, d->latitude, d->longitude);
  }
  for (int k = 0; k < 4; ++k) s->track[k].timescale = 1000;
  return 0;
}

// On failure the descriptor stays with the caller, since own_fd is set only after the stream
// exists. A second output is refused.
int open_stream_fd(Mp4WriterContext* c, int fd, bool own) {
  if (c->out || fd < 0) return -1;
  c->out = media_file_writer_open_fd(fd);
  if (!c->out) return -1;
  c->out_fd = fd;
  c->own_fd = own;
  if (c->prealloc > 0) {
    // The recording file system reserves the file itself; elsewhere this only saves
    // fragmentation, so a refusal is no failure.
    (void)fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, c->prealloc);
  }
  return 0;
}

}  // namespace

void* Mp4WriterOpen(int* error) {
  auto* c = new (std::nothrow) Mp4WriterContext;
  if (c) c->mux = mp4_mux_open();
  if (!c || !c->mux) {
    delete c;
    if (error) *error = -1;
    return nullptr;
  }
  c->mux->last_slot = -1;
  if (error) *error = 0;
  return c;
}

// Spill-file handling is set before the muxer closes, and the stream is destroyed before its
// descriptor is closed. A callback stream or a descriptor passed by command 5 is left to its
// owner.
int Mp4WriterClose(void* ctx) {
  Mp4WriterContext* c = C(ctx);
  if (!c) return 0;
  c->mux->keep_spill_files = !c->remove_temp_files;
  mp4_mux_close(c->mux);
  if (c->out) media_file_writer_destroy(c->out);
  if (c->own_fd && c->out_fd >= 0) close(c->out_fd);
  delete c;
  return 0;
}

int Mp4WriterReset(void* ctx) {
  Mp4WriterContext* c = C(ctx);
  if (!c) return 0;
  c->mux->keep_spill_files = !c->remove_temp_files;
  mp4_mux_reset(c->mux);
  if (c->out) media_file_writer_destroy(c->out);
  if (c->own_fd && c->out_fd >= 0) close(c->out_fd);
  // Saved first because the assignment below clears every field. Output, callbacks and settings
  // are lost and must be given again; only the muxer survives.
  Mp4MuxState* mux = c->mux;
  *c = Mp4WriterContext{};
  c->mux = mux;
  c->mux->last_slot = -1;
  return 0;
}

int Mp4WriterWriteExtraData(void* ctx, const uint8_t* data, uint32_t len, int stream) {
  Mp4WriterContext* c = C(ctx);
  // A slot out of range is ignored and still reported as success.
  if (stream < 0 || stream >= MP4_SLOTS) return 0;
  mp4_mux_set_extradata(c->mux, stream, data, data ? len : 0);
  return 0;
}

int Mp4WriterWriteHeader(void* ctx) {
  Mp4WriterContext* c = C(ctx);
  MediaFileWriter* out = stream_of(c);
  // One header per context: the flag set below stays set even if a later step fails, so another
  // attempt returns -1 until a reset.
  if (c->file_writer || !out) return -1;
  // The platform's file writer here is the output stream itself, given a cache in modes 0
  // and 1: written out as it fills rather than by a thread of its own, it writes the same
  // bytes in the same order. The owner's callback stream is the owner's and keeps its own.
  c->file_writer = true;
  // Mode 0 needs both a cache address and a size, otherwise it becomes 2. Mode 1 stays 1, and any
  // other value, such as 5, becomes 2.
  c->file_writer_mode = c->write_mode == 0 && (!c->cache.address || !c->cache.size) ? 2
                        : c->write_mode == 0 || c->write_mode == 1          ? c->write_mode
                                                                            : 2;
  if (c->out && c->file_writer_mode == 0 &&
      media_file_writer_set_cache(c->out, c->cache.size, c->cache.address) != 0)
    return -1;
  if (c->out && c->file_writer_mode == 1 && c->own_cache_size > 0 &&
      media_file_writer_set_cache(c->out, size_t(c->own_cache_size), nullptr) != 0)
    return -1;
  return mp4_mux_write_header(c->mux, out) == 0 ? 0 : -1;
}

int Mp4WriterWriteTrailer(void* ctx) {
  Mp4WriterContext* c = C(ctx);
  // Without a header attempt there is nothing to finish, and the call does nothing.
  if (c->file_writer) mp4_mux_write_trailer(c->mux);
  return 0;
}

// The result comes from the muxer, while error reporting follows the stream. Eleven failures other
// than EIO stay silent, the twelfth calls back, and one packet with no stream error restarts the
// count at 0. Only the writer's own stream triggers the callback.
int Mp4WriterWritePacket(void* ctx, const WriterPacket& pkt) {
  Mp4WriterContext* c = C(ctx);
  const int rc = mp4_mux_write_packet(c->mux, pkt);
  MediaFileWriter* out = stream_of(c);
  const int err = out ? media_file_writer_error(out) : 0;
  if (err == 0) {
    c->failed_in_row = 0;
  } else {
    ++c->failed_in_row;
    const bool report = err == -EIO || c->failed_in_row >= 12;
    if (report && c->on_error.function && c->out) c->on_error.function(c->on_error.cookie);
  }
  return rc == 0 ? 0 : -1;
}

// Unknown commands, and command 6, return 0 without effect.
int Mp4WriterControl(void* ctx, int command, int arg, void* ptr) {
  Mp4WriterContext* c = C(ctx);
  switch (command) {
    case RW_CMD_ADD_TRACKS:
      return ptr ? add_tracks(c, static_cast<const MediaDescription*>(ptr)) : -1;
    case RW_CMD_DURATION:
      mp4_mux_set_duration(c->mux, arg);
      // The header is rewritten only when ptr points to 1 and a header was already started;
      // otherwise the duration is just stored in the muxer.
      if (ptr && *static_cast<int*>(ptr) == 1 && c->file_writer) (void)mp4_mux_refresh_header(c->mux);
      return 0;
    case RW_CMD_PREALLOC:
      // Only remembered here; it takes effect when command 4 or 5 opens the output.
      c->prealloc = arg;
      return 0;
    case RW_CMD_OUTPUT_PATH: {
      if (!ptr) return -1;
      const int fd = open(static_cast<const char*>(ptr), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return -1;
      if (open_stream_fd(c, fd, true) != 0) {
        close(fd);
        return -1;
      }
      return 0;
    }
    case RW_CMD_OUTPUT_FD:
      // The caller keeps ownership and must leave the descriptor open until close or reset.
      return open_stream_fd(c, arg, false);
    case RW_CMD_CALLBACK_OUTPUT:
      if (!ptr || c->callback_out || c->out) return -1;
      c->callback_out = static_cast<MediaFileWriter*>(ptr);
      return 0;
    case RW_CMD_REMOVE_TEMP_FILES:
      c->remove_temp_files = arg != 0;
      return 0;
    case RW_CMD_CACHE_BUFFER:
      // The record is copied, but the memory it points to is not, so that must outlive its use.
      if (ptr) c->cache = *static_cast<const WriterCacheBuffer*>(ptr);
      return 0;
    case RW_CMD_WRITE_MODE:
      c->write_mode = arg;
      return 0;
    case RW_CMD_OWN_CACHE_SIZE:
      c->own_cache_size = arg;
      return 0;
    case RW_CMD_ERROR_CALLBACK:
      // Dropped without an error when no output is attached yet, so send this after command 4, 5
      // or 7.
      if (ptr && stream_of(c)) c->on_error = *static_cast<const WriterErrorCallback*>(ptr);
      return 0;
    case RW_CMD_EVENT_RECORDING:
      c->event = arg;
      return 0;
    default:
      return 0;
  }
}

// Five bytes of room are required even for the two-byte form. For 44100 Hz stereo the index is 4,
// giving 0x12 0x10.
size_t AudioSpecificConfig(int sample_rate, int channels, uint8_t* out, size_t room) {
  static const int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
  if (channels > 7 || channels < 0 || room < 5 || !out) return 0;
  // 15 marks a rate missing from the table and is also the escape value written before an explicit
  // rate.
  int index = 15;
  for (int i = 0; i < 13; ++i)
    if (kRates[i] == sample_rate) index = i;
  const uint32_t ch = uint32_t(channels);
  if (index != 15) {
    out[0] = uint8_t(2 << 3 | index >> 1);
    out[1] = uint8_t((index & 1) << 7 | ch << 3);
    return 2;
  }
  // object type 2 (5 bits), index 15 (4), rate (24), channels (4), three zero bits
  const uint64_t rate = uint32_t(sample_rate) & 0xFFFFFF;
  // The fields fill 40 bits, sent highest byte first. 50000 Hz stereo gives 17 80 61 A8 10 in hex.
  const uint64_t bits = uint64_t(2) << 35 | uint64_t(15) << 31 | rate << 7 | uint64_t(ch) << 3;
  for (int i = 0; i < 5; ++i) out[i] = uint8_t(bits >> (32 - 8 * i));
  return 5;
}

namespace {

// Filled by position, so the order must match the fields of RecordWriter.
const RecordWriter kMp4 = {"recode write mp4", Mp4WriterOpen,        Mp4WriterClose,
                           Mp4WriterWriteExtraData, Mp4WriterWriteHeader, Mp4WriterWriteTrailer,
                           Mp4WriterWritePacket,    Mp4WriterControl};
// The platform's other writers: named, their operations are the platform's own.
const RecordWriter kMp3 = {"recode write mp3", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const RecordWriter kAac = {"recode write aac", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const RecordWriter kRaw = {"recode write Raw", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const RecordWriter kTs = {"recode write Mpeg2ts", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const RecordWriter kAvi = {"recode write avi", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The position is the writer index: 0 is MP4, 4 raw. The null entries hold places 3 and 7 and must
// stay.
const RecordWriter* const media_record_writer[RECORD_WRITERS] = {&kMp4, &kMp3, &kAac, nullptr,
                                                                 &kRaw, &kTs,  &kAvi, nullptr};

// Index 1 returns a record whose operations are null, so callers must check them before calling.
RecordWriter* RecordWriterCreate(int index) {
  if (index < 0 || index >= RECORD_WRITERS || !media_record_writer[index]) return nullptr;
  auto* w = static_cast<RecordWriter*>(std::malloc(sizeof(RecordWriter)));
  if (w) *w = *media_record_writer[index];
  return w;
}

void RecordWriterDestroy(RecordWriter* w) { std::free(w); }

const Mp4MuxState* Mp4WriterMuxState(const void* ctx) { return static_cast<const Mp4WriterContext*>(ctx)->mux; }
int Mp4WriterMode(const void* ctx) { return static_cast<const Mp4WriterContext*>(ctx)->file_writer_mode; }
MediaFileWriter* Mp4WriterOutput(const void* ctx) {
  return stream_of(const_cast<Mp4WriterContext*>(static_cast<const Mp4WriterContext*>(ctx)));
}

}  // namespace recsink
