/*
 * Queues encoded packets from an owner and writes them, on the sink's own thread, into a chain of
 * recording files through a record writer. RecSinkPushPacket appends to the cache; thread_main
 * serves messages before packets, and run_packet writes a packet, holds it for the next file or
 * drops it. State requests travel as messages, and the caller blocks until set_state has finished.
 * out_mutex covers the output file and writer, cache_mutex the packet lists, q_mutex the messages;
 * where two nest, out_mutex is taken first. Events collect in pending_events until flush_events
 * hands them to the owner.
 */
#include "rec_sink.h"

#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dashcam/trfs_ioctl.h"
#include "device/platform_mount.h"

namespace recsink {

namespace {
void real_sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
int real_dup(int fd) { return ::dup(fd); }

// Declared ahead because the platform table below takes its address before the body appears.
uint32_t close_request_for(int fd);
int real_close_ioctl(int fd, uint32_t request, int32_t* file_status) {
  return ioctl(fd, request, file_status);
}
}  // namespace

// The initializer is positional, so its order must follow the fields of RecSinkPlatform. The file
// code calls through this table, so a replaced entry takes effect at the next call.
RecSinkPlatform gRecSinkPlatform = {real_sleep_ms, real_dup, close_request_for, real_close_ioctl};
// Which camera must skip its first key frame: 0 none, 1 video 0, 2 video 1. start_gate stores it
// and first_frames_allow consumes it; the variable is shared by the sinks of the process.
std::atomic<uint8_t> gSinkInfoVideo{0};
// Frames of the current file in three groups of four channels, indexed by count_slot. stop_flush
// compares the four entries of its own group.
std::atomic<uint32_t> RecSinkChannelFrameCounts[12];

namespace {

bool is_video(int s) { return s >= 0 && s < 4; }
bool is_key(const RecSinkPacket& p) { return p.flags & 1; }

int rate_of(const RecSink* k, int s) { return k->media ? k->media->frame_rate[s] : 0; }
// Rates are in thousandths of a frame per second, so 30000 gives 1000000 / 30000 = 33 ms, rounded
// down. An unknown rate gives 0, which callers add without a special case.
int64_t frame_ms(const RecSink* k, int s) {
  const int r = rate_of(k, s);
  return r > 0 ? 1000000 / r : 0;
}
int audio_rate(const RecSink* k) { return k->media && k->media->audio_sample_rate > 0 ? k->media->audio_sample_rate : 0; }
// An event sink records at normal speed even while the media description asks for time lapse.
bool time_lapse(const RecSink* k) { return k->media && k->media->time_lapse == 1 && !k->event; }

int highest_video(uint32_t mask) {
  if (mask & MASK_VIDEO3) return 3;
  if (mask & MASK_VIDEO2) return 2;
  if (mask & MASK_VIDEO1) return 1;
  if (mask & MASK_VIDEO0) return 0;
  return -1;
}
int video_count(uint32_t mask) {
  return !!(mask & MASK_VIDEO0) + !!(mask & MASK_VIDEO1) + !!(mask & MASK_VIDEO2) + !!(mask & MASK_VIDEO3);
}

// The sink's entry in the shared frame counts, or -1.
int count_slot(const RecSink* k) {
  if (!k->media) return -1;
  int ch = -1;
  // The first channel whose flag is 1 wins; flags after it are not looked at.
  for (int i = 0; i < 4 && ch < 0; ++i)
    if (k->media->channel_flag[i] == 1) ch = i;
  if (ch < 0) return -1;
  // Group 0 is for normal sinks, 1 for event sinks, 2 for event sinks with a maximum duration of
  // exactly 10000. Such a 10000 ms event sink on channel 2 gets 2 * 4 + 2 = 10.
  const int group = !k->event ? 0 : k->max_duration != 10000 ? 1 : 2;
  return group * 4 + ch;
}

// An event is three consecutive words, and flush_events walks the list in steps of three, so the
// three pushes must stay together.
void raise(RecSink* k, uint32_t ev, uint32_t d1, uint32_t d2) {
  k->pending_events.push_back(ev);
  k->pending_events.push_back(d1);
  k->pending_events.push_back(d2);
}
// Events reach the owner only from the thread holding no lock: the owner may call a slot back.
void flush_events(RecSink* k) {
  std::vector<uint32_t> ev;
  // The list is emptied before the first callback, so an event raised during a callback joins the
  // next batch instead of changing the vector being walked.
  ev.swap(k->pending_events);
  for (size_t i = 0; i + 2 < ev.size(); i += 3)
    if (k->cb && k->cb->event) k->cb->event(k, k->cookie, ev[i], ev[i + 1], ev[i + 2], 0);
}

// Gives the packet's buffers back to the owner. The sink copies just the descriptor, so a packet
// must not be released before its bytes have been written or given up.
void release(RecSink* k, const RecSinkPacket& p) {
  if (k->cb && k->cb->release) k->cb->release(k, k->cookie, p);
}

void post(RecSink* k, int id, int param) {
  {
    std::lock_guard<std::mutex> g(k->q_mutex);
    k->queue.emplace_back(id, param);
  }
  k->q_cv.notify_one();
}

// With wait set, blocks until a message exists; the predicate also covers a message posted before
// the wait began. Without it, an empty queue gives false at once.
bool take(RecSink* k, std::pair<int, int>* msg, bool wait) {
  std::unique_lock<std::mutex> g(k->q_mutex);
  if (wait) k->q_cv.wait(g, [k] { return !k->queue.empty(); });
  if (k->queue.empty()) return false;
  *msg = k->queue.front();
  k->queue.pop_front();
  return true;
}

// dur and prev_dur have to be cleared together: packet_times hands the writer their difference,
// and a stale prev_dur would distort the first duration of the next file.
void reset_file_counters(RecSink* k) {
  for (int s = 0; s < RECSINK_STREAMS; ++s) {
    k->started[s] = 0;
    k->dur[s] = k->prev_dur[s] = 0;
    k->count[s] = 0;
    k->first_ts[s] = k->last_rel[s] = 0;
  }
  for (int v = 0; v < 4; ++v) k->first_written[v] = k->keep[v] = 0;
  k->file_size = 0;
  k->ended = 0;
}

// A queued next file counts as output too, since open_file promotes it when there is no current
// one.
bool has_output(const RecSink* k) {
  return k->callback_output || k->fd >= 0 || k->path || k->next_fd >= 0 || k->next_path;
}

// Drops the writer without a trailer or a duration. The context is closed before the writer that
// owns its functions is destroyed; the descriptor or path stays with the sink.
void forget_writer(RecSink* k) {
  if (k->wctx) k->writer->close(k->wctx);
  RecordWriterDestroy(k->writer);
  k->writer = nullptr;
  k->wctx = nullptr;
}

// The close request of the volume the file is on, or 0 for a volume without one.
uint32_t close_request_for(int fd) {
  struct statfs st{};
  // By the file's path where it has one: the platform reports the recording file system's
  // own magic also where a user-space host serves the volume.
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink does not terminate its result, so one byte is kept back for the zero written below.
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n > 0 && path[0] == '/') {
    path[n] = 0;
    char* slash = std::strrchr(path, '/');
    if (slash && slash != path) *slash = 0;  // the folder: the file itself may be renamed meanwhile
    if (platform_statfs(path, &st) != 0 && fstatfs(fd, &st) != 0) return 0;
  } else if (fstatfs(fd, &st) != 0) {
    return 0;
  }
  // Cast to 32 bits so that the comparison does not depend on the width or sign of f_type on the
  // platform.
  if (uint32_t(st.f_type) == trfs_ioctl::kSuperMagicV2) return TRFS2_IOCTL_FIL_CLOSE;
  if (uint32_t(st.f_type) == trfs_ioctl::kSuperMagicV1) return TRFS_IOCTL_FIL_CLOSE;
  return 0;
}

}  // namespace

// Final duration in ms for video 0's length d, with d1 the length of video 1. At limit 60000,
// 59950 lies in the last 100 ms with a remainder above 900 and becomes 60000; 61000 exceeds 60999
// and is cut to 60000. If the two cameras differ by less than a frame, the rest of that frame is
// added: d 59800, d1 59790 and rate 30000 give 59800 + (33 - 10) = 59823. Otherwise 1 ms is added.
int64_t RecSinkAdjustDuration(int64_t d, int64_t limit, int32_t rate0, int64_t d1) {
  const int64_t f = rate0 > 0 ? 1000000 / rate0 : 0;
  if (limit - 100 < d && d < limit && d % 1000 > 900) return (d / 1000 + 1) * 1000;
  if (d > limit + 999) return limit;
  const int64_t dist = d > d1 ? d - d1 : d1 - d;
  if (d != d1 && f > dist) return d + (f - dist);
  return d + 1;
}

namespace {

// Ends the current file; callers hold out_mutex. It needs dur[] as the last packet left it, so
// counters may be reset only afterwards.
void muxer_close(RecSink* k) {
  // With no writer nothing was recorded: the descriptor and path stay in place and no file-done
  // event is raised.
  if (!k->writer) {
    k->file_open = 0;
    return;
  }
  int32_t d = int32_t(k->dur[0]);
  // Three endings: callback output gets the plain duration and a trailer, a written file the
  // adjusted duration and a trailer, and a sink with writing switched off gets no trailer and has
  // its temporary files removed.
  if (k->callback_output) {
    k->writer->control(k->wctx, RW_CMD_DURATION, d, nullptr);
    k->writer->write_trailer(k->wctx);
  } else if (k->write_flag == 1) {
    d = int32_t(RecSinkAdjustDuration(k->dur[0], k->limit, rate_of(k, 0), k->dur[1]));
    k->writer->control(k->wctx, RW_CMD_DURATION, d, nullptr);
    k->writer->write_trailer(k->wctx);
  } else {
    k->writer->control(k->wctx, RW_CMD_REMOVE_TEMP_FILES, 0, nullptr);
    k->writer->control(k->wctx, RW_CMD_DURATION, d, nullptr);
  }
  k->writer->close(k->wctx);
  k->wctx = nullptr;
  if (!k->callback_output && k->fd >= 0) {
    gRecSinkPlatform.sleep_ms(30);
    // Starts at 0, which counts as failure: a request that does not fill in 1 leads to the
    // write-error event below. The ioctl's own result is merely printed.
    int32_t file_status = 0;
    // The request follows the volume the file is really on; a volume without one (a PC's
    // own file system) keeps every file, so no false write error is reported there.
    const uint32_t req = gRecSinkPlatform.close_request(k->fd);
    if (req) {
      const char* name = req == TRFS2_IOCTL_FIL_CLOSE ? "TRFS2_IOCTL_FIL_CLOSE" : "TRFS_IOCTL_FIL_CLOSE";
      const int rc = gRecSinkPlatform.close_ioctl(k->fd, req, &file_status);
      std::printf("[RecSinkMuxerClose:%d] %s %s! --> file_status = %d\n", __LINE__, name, rc == 0 ? "ok" : "fail",
                  file_status);
    } else {
      file_status = 1;
    }
    // Closed after the request, which needs the descriptor still open.
    close(k->fd);
    k->fd = -1;
    if (file_status != 1) {
      std::printf("[RecSinkMuxerClose:%d] file_status = %d ERROR!!!!! WriteDiskError event!\n", __LINE__,
                  file_status);
      raise(k, RECSINK_EVENT_WRITE_ERROR, uint32_t(k->id), 0);
    }
  }
  std::free(k->path);
  k->path = nullptr;
  // Raised after a possible write error, so the owner hears of the error before it hears that the
  // file is done.
  raise(k, RECSINK_EVENT_FILE_DONE, uint32_t(k->id), 0);
  RecordWriterDestroy(k->writer);
  k->writer = nullptr;
  k->file_open = 0;
}

// RecSinkOpenFile. 0, or a result code; the file stays closed on failure.
uint32_t open_file(RecSink* k) {
  // The limit is copied for this file. A later slot_max_duration may raise the copy but not lower
  // it.
  k->limit = k->max_duration;
  // The queued file is promoted just when there is no current output; its descriptor or path moves
  // over, and the queue fields are emptied so that it has one holder.
  if (k->fd < 0 && !k->path && (k->next_fd >= 0 || k->next_path)) {
    if (k->next_fd >= 0) {
      k->fd = k->next_fd;
    } else {
      k->path = strdup(k->next_path);
      std::free(k->next_path);
    }
    k->next_fd = -1;
    k->next_path = nullptr;
    k->prealloc = k->next_prealloc;
    k->next_pending = 0;
  }
  reset_file_counters(k);
  const int slot = count_slot(k);
  if (slot >= 0) RecSinkChannelFrameCounts[slot].store(0);
  // An open writer is reused; muxer_close and forget_writer clear the pointer, so a new file
  // normally gets a new writer here.
  if (!k->writer) {
    k->writer = RecordWriterCreate(k->writer_index);
    if (!k->writer || !k->writer->open) {
      RecordWriterDestroy(k->writer);
      k->writer = nullptr;
      return RECSINK_ERR_NOMEM;
    }
    int err = 0;
    k->wctx = k->writer->open(&err);
    if (err || !k->wctx) {
      RecordWriterDestroy(k->writer);
      k->writer = nullptr;
      k->wctx = nullptr;
      return RECSINK_ERR_BAD_ARG;
    }
    int rc = 0;
    if (k->callback_output) {
      rc = k->writer->control(k->wctx, RW_CMD_CALLBACK_OUTPUT, 0, k->callback_writer);
    } else if (k->fd >= 0) {
      k->writer->control(k->wctx, RW_CMD_PREALLOC, int(k->prealloc), nullptr);
      rc = k->writer->control(k->wctx, RW_CMD_OUTPUT_FD, k->fd, nullptr);
    } else if (k->path) {
      k->writer->control(k->wctx, RW_CMD_PREALLOC, int(k->prealloc), nullptr);
      rc = k->writer->control(k->wctx, RW_CMD_OUTPUT_PATH, 0, k->path);
    } else {
      // No output at all ends as a bad argument through the shared failure path below.
      rc = -1;
    }
    if (rc) {
      forget_writer(k);
      return RECSINK_ERR_BAD_ARG;
    }
    k->writer->control(k->wctx, RW_CMD_WRITE_MODE, k->write_mode, nullptr);
    k->writer->control(k->wctx, RW_CMD_OWN_CACHE_SIZE, k->cache_size, nullptr);
    WriterErrorCallback ecb{k, RecSinkStreamCallback};
    k->writer->control(k->wctx, RW_CMD_ERROR_CALLBACK, 0, &ecb);
  }
  k->writer->control(k->wctx, RW_CMD_EVENT_RECORDING, k->event, nullptr);
  // Tracks are announced first, then their configuration data, and the header is written last.
  k->writer->control(k->wctx, RW_CMD_ADD_TRACKS, 0, const_cast<MediaDescription*>(k->media));
  for (int v = 0; v < 4; ++v) {
    const RecSinkVideoExtra* x = k->extra[v];
    // Streams outside the mask and empty records are left out. The owner's record is read anew at
    // each file opening, so it must still be valid then.
    if ((k->mask & (MASK_VIDEO0 << v)) && x && x->len) k->writer->write_extra_data(k->wctx, x->data, x->len, v);
  }
  // In time lapse no audio track is set up, which matches packet_times dropping the audio packets.
  if ((k->mask & MASK_AUDIO) && k->media && (k->media->time_lapse != 1 || k->event)) {
    uint8_t asc[8];
    size_t n = 0;
    // Every AAC encoder type gets its configuration: PCM (2) alone has none.
    if (k->media->audio_encoder != 2)
      n = AudioSpecificConfig(k->media->audio_sample_rate, k->media->audio_channels, asc, sizeof asc);
    // Called for PCM as well, with null and length 0.
    k->writer->write_extra_data(k->wctx, n ? asc : nullptr, uint32_t(n), STREAM_AUDIO);
  }
  if (k->mask & MASK_GPS) k->writer->write_extra_data(k->wctx, nullptr, 0, STREAM_GPS);
  // Writer 6 is told the planned duration before its header is written; the other writers are told
  // after it, with a pointer to 1 as an extra argument.
  if (k->writer_index == 6) k->writer->control(k->wctx, RW_CMD_DURATION, int(k->limit), nullptr);
  // On failure the writer goes away but the descriptor stays in the sink, and file_open remains 0.
  if (k->writer->write_header(k->wctx) != 0) {
    forget_writer(k);
    return RECSINK_ERR_BAD_ARG;
  }
  if (k->writer_index != 6) {
    int one = 1;
    k->writer->control(k->wctx, RW_CMD_DURATION, int(k->limit), &one);
  }
  k->file_open = 1;
  return 0;
}

// Tests one kind of limit: duration if set, else size, else the owner's switch request
// (switch_state 3). With a duration limit the other two are not consulted.
bool file_ended(RecSink* k) {
  const int64_t L = k->limit;
  if (L >= 1) {
    // A third of a frame of tolerance, so rounding does not cost an extra frame. With limit 60000
    // and rate 30000 it is 33 / 3 = 11, and the file ends from 59989 ms on.
    const int64_t g = frame_ms(k, 0) / 3;
    if (k->cut_mode == 0 || k->cut_mode == 2) {
      for (int v = 0; v < 4; ++v)
        if (k->dur[v] + g >= L) return true;
      return false;
    }
    if (k->cut_mode == 1) {
      for (int v = 0; v < 4; ++v) {
        const int64_t r = rate_of(k, v);
        // Mode 1 also ends by frame count: 60 s at rate 30000 gives 60 * 30 - 10 = 1790, so the
        // 1791st frame ends the file. An absent stream has rate 0 and count 0 and does not trigger
        // this.
        if (k->dur[v] + g >= L || (L / 1000) * (r / 1000) - r / 3000 < int64_t(k->count[v])) return true;
      }
    }
    return false;
  }
  if (k->max_size >= 1) return int64_t(k->file_size) >= k->max_size;
  return k->switch_state == 3;
}

// Asked once the file has ended: may this packet become the first of the next file? Modes 2 and up
// cut at once; the others wait for a key frame and for the streams to line up.
bool switch_point_reached(RecSink* k, const RecSinkPacket& p) {
  if (k->cut_mode >= 2) return true;
  if (!k->switch_pending) return false;
  const int64_t L = k->limit;
  auto expected = [&](int v) { return (L / 1000) * (rate_of(k, v) / 1000); };
  if (!(k->mask & MASK_VIDEO1)) {
    // The count covers packets already written, so for 60 s at rate 30000 a key frame qualifies
    // once 1800 frames are in the file.
    if (is_key(p) && int64_t(k->count[0]) >= expected(0)) k->reached[0] = 1;
    if (!k->reached[0]) return false;
    if (!(k->mask & MASK_AUDIO) || time_lapse(k)) return true;
    const int ar = audio_rate(k);
    // The cut waits until audio covers the video. If video ends at 60000 ms and the last 48 kHz
    // audio packet starts at 59968, audio ends at 59968 + 21 = 59989 and the file goes on; a next
    // packet at 59989 ends at 60010 and allows the cut.
    const int64_t audio_end = k->first_ts[STREAM_AUDIO] / 1000 + k->last_rel[STREAM_AUDIO] / 1000 +
                              (ar ? 1024000 / ar : 0);
    const int64_t video_end = k->first_ts[0] / 1000 + k->last_rel[0] / 1000 + frame_ms(k, 0);
    return audio_end >= video_end;
  }
  const int s = p.stream;
  if (is_video(s)) {
    const int64_t n = k->count[s];
    bool other = false;
    for (int v = 0; v < 4; ++v) other = other || (v != s && k->reached[v]);
    // With several cameras, a key frame qualifies at the expected count, or earlier if another
    // camera has already reached its cut. A frame that is no key needs more than the expected
    // count: 1801 written where 1800 are expected.
    if (is_key(p) ? (n >= expected(s) || other) : n > expected(s)) k->reached[s] = 1;
  }
  // Up to two cameras wait for videos 0 and 1, more also for video 2. Video 3 does not delay the
  // cut.
  if (video_count(k->mask) <= 2) return k->reached[0] && k->reached[1];
  return k->reached[0] && k->reached[1] && k->reached[2];
}

// RecSinkNextFile, under the output mutex.
void next_file(RecSink* k) {
  // Closes first, because the final duration comes from the counters that the next line clears.
  muxer_close(k);
  reset_file_counters(k);
  k->switch_pending = 0;
  for (int& r : k->reached) r = 0;
  {
    std::lock_guard<std::mutex> g(k->cache_mutex);
    // Held packets go in front of the cache: they arrived before what is cached there and must
    // open the new file.
    k->cache.splice(k->cache.begin(), k->hold);
  }
  // The new file is not opened here; run_packet does that at the next packet. Without a queued
  // file the sink has no output, and packets go back unwritten until one is offered.
  if (k->next_fd >= 0 || k->next_path) {
    if (k->next_fd >= 0) {
      k->fd = k->next_fd;
    } else {
      k->path = strdup(k->next_path);
      std::free(k->next_path);
    }
    k->prealloc = k->next_prealloc;
  }
  k->next_fd = -1;
  k->next_path = nullptr;
  k->next_pending = 0;
  k->need_next_raised = 0;
  // Completes an owner's switch request, so RecSinkSwitchFile accepts a new one.
  if (k->switch_state == 3) k->switch_state = 0;
}

// Early warning for the owner: one second before the duration limit (59000 of 60000 ms) or at nine
// tenths of the size limit. Modes 0 and 2 watch video 0, mode 1 watches the four videos.
bool need_next_file(const RecSink* k) {
  const int64_t L = k->limit;
  if (L >= 1) {
    if (k->cut_mode == 0 || k->cut_mode == 2) return k->dur[0] + 1000 >= L;
    if (k->cut_mode == 1) {
      for (int v = 0; v < 4; ++v)
        if (k->dur[v] + 1000 >= L) return true;
    }
    return false;
  }
  if (k->max_size >= 1) return int64_t(k->file_size) + k->max_size / 10 >= k->max_size;
  return false;
}

// Times of a packet handed to the writer; false when time-lapse thinning drops it.
bool packet_times(RecSink* k, const RecSinkPacket& p, uint32_t* duration) {
  const int s = p.stream;
  // The first packet of a stream in this file becomes its time zero.
  if (!k->started[s]) {
    k->started[s] = 1;
    k->first_ts[s] = p.pts_us;
  }
  int64_t r = p.pts_us - k->first_ts[s];
  if (time_lapse(k)) {
    if (s == STREAM_AUDIO) return false;
    if (is_video(s)) {
      // Thinning keeps a key frame and the one packet of that stream after it, then drops the rest
      // up to the next kept key frame. With a maximum duration of 20000 or less, key frames count
      // just when gop_index is a multiple of 3.
      if (is_key(p) && (k->max_duration > 20000 || p.gop_index % 3 == 0)) {
        k->keep[s] = 1;
      } else if (k->keep[s]) {
        k->keep[s] = 0;
      } else {
        return false;
      }
      // Kept frames are laid out at 30 per second whatever their real spacing: frame 3 starts at 3
      // * 100000 / 3 = 100000 us.
      r = int64_t(k->count[s]) * 100000 / 3;
    }
  }
  k->last_rel[s] = r;
  int64_t D = 0;
  const uint64_t bytes = uint64_t(p.len1) + p.len2;
  if (is_video(s)) {
    // D is the packet's end time in ms, and the duration is its distance from the previous end, so
    // rounding errors do not add up. At rate 30000, starts of 0, 33333 and 66667 us end at 33, 66
    // and 100 and give 33, 33 and 34.
    D = frame_ms(k, s) + (r + 500) / 1000;
    k->file_size += bytes + 32;
  } else if (s == STREAM_AUDIO) {
    const int ar = audio_rate(k);
    D = (ar ? 1024000 / ar : 0) + r / 1000;
    k->file_size += bytes;
  } else {
    D = r / 1000 + 1000;
    k->file_size += bytes;
  }
  *duration = uint32_t(D - k->prev_dur[s]);
  k->prev_dur[s] = D;
  k->dur[s] = D;
  ++k->count[s];
  // Without video, audio stands in as stream 0, because the limits and the final duration are read
  // from there.
  if (s == STREAM_AUDIO && video_count(k->mask) == 0) k->dur[0] = D;
  if (is_video(s)) {
    const int slot = count_slot(k);
    if (slot >= 0) RecSinkChannelFrameCounts[slot].store(k->count[s]);
  }
  return true;
}

void write_packet(RecSink* k, const RecSinkPacket& p) {
  uint32_t duration = 0;
  // Times and counts advance even when writing is switched off below, so such a file still reaches
  // its limit and switches.
  if (!packet_times(k, p, &duration)) return;
  if ((k->write_flag == 1 || k->callback_output) && k->writer) {
    mp4writer::WriterPacket w{};
    w.pts_us = p.pts_us - k->first_ts[p.stream];
    w.data1 = p.data1;
    w.len1 = p.len1;
    w.data2 = p.data2;
    w.len2 = p.len2;
    w.stream_index = p.stream;
    w.flags = p.flags;
    w.duration = duration;
    // A failed write is reported to the owner as an event; the sink keeps its state and goes on
    // with the next packet.
    if (k->writer->write_packet(k->wctx, w) != 0) raise(k, RECSINK_EVENT_ERROR, RECSINK_ERR_SWITCH_PENDING, 0);
  }
  gRecSinkPlatform.sleep_ms(1);
}

// First frames of a file: true when the packet may be written.
bool first_frames_allow(RecSink* k, const RecSinkPacket& p) {
  const int s = p.stream;
  bool any = false;
  for (int v = 0; v < 4; ++v) any = any || k->first_written[v];
  // Until the first video frame is accepted, durations and counts are cleared on each call, so
  // packets ahead of it do not count.
  if (!any) {
    for (int i = 0; i < RECSINK_STREAMS; ++i) {
      k->dur[i] = k->prev_dur[i] = 0;
      k->count[i] = 0;
    }
  }
  if (is_video(s)) {
    if (k->first_written[s]) return true;
    // A video stream must begin at a key frame; frames before it could not be decoded.
    if (!is_key(p)) return false;
    if (s == 0 || s == 1) {
      std::printf("[%s][%d] video%d pts : %lld(%d) gop(%d) frame(%d) total(%d) gSinkInfoVideo(%d), event(%d)\n",
                  "RecSinkThread", __LINE__, s, static_cast<long long>(p.pts_us), 0, p.gop_index, p.frame_index,
                  p.total_index, gSinkInfoVideo.load(), k->event);
      uint8_t skip = s == 0 ? 1 : 2;
      // Drops the leading camera's key frame once: the exchange resets the marker to 0, and the
      // stream then waits for its next key frame.
      if (gSinkInfoVideo.compare_exchange_strong(skip, 0)) return false;
    } else {
      std::printf("[%s][%d] video%d pts : %lld(%d) \n", "RecSinkThread", __LINE__, s,
                  static_cast<long long>(p.pts_us), 0);
    }
    k->first_written[s] = 1;
    return true;
  }
  // Audio and text wait for the first frame of video 0, unless the sink does not record video 0.
  return k->first_written[0] != 0 || !(k->mask & MASK_VIDEO0);
}

// The start gate: false while it still waits for the cache to fill.
bool start_gate(RecSink* k) {
  // Holds back the first file of a normal sink that records video 1. gate_open lasts until the
  // sink stops or is reset, so later files of the run are not delayed.
  if (k->gate_open || k->file_open || k->event || !(k->mask & MASK_VIDEO1)) return true;
  std::lock_guard<std::mutex> g(k->cache_mutex);
  const RecSinkPacket* key0 = nullptr;
  const RecSinkPacket* key1 = nullptr;
  for (const RecSinkNode& n : k->cache) {
    if (!is_key(n.pkt)) continue;
    if (n.pkt.stream == 0 && !key0) key0 = &n.pkt;
    if (n.pkt.stream == 1 && !key1) key1 = &n.pkt;
  }
  if (key0 && key1) {
    const int64_t d = (key1->pts_us - key0->pts_us) / 1000;
    // The camera whose first key frame is more than 600 ms older has to skip it. With key 0 at 0
    // ms and key 1 at 900 ms, d is 900 and video 0 starts at its next key frame.
    gSinkInfoVideo.store(d > 600 ? 1 : d < -600 ? 2 : 0);
    k->gate_open = 1;
    return true;
  }
  // A camera that never delivers must not hold the others back: after the time-out the
  // cameras that have delivered are recorded.
  if (!k->cache.empty() && k->cache.back().pkt.pts_us - k->cache.front().pkt.pts_us >= RECSINK_GATE_TIMEOUT_US) {
    gSinkInfoVideo.store(0);
    k->gate_open = 1;
    return true;
  }
  // Set under cache_mutex, so the next push sees it and posts the message that wakes the thread.
  k->waiting = 1;
  return false;
}

// Empties the cache on a stop and closes the file. From pause, the sink first catches up with the
// other channels of its group.
void stop_flush(RecSink* k) {
  if (k->state == RECSINK_PAUSED && k->media && k->media->no_frame_alignment != 1 && k->writer) {
    const int slot = count_slot(k);
    if (slot >= 0) {
      const int base = slot / 4 * 4;
      uint32_t most = 0;
      for (int i = 0; i < 4; ++i) most = std::max(most, RecSinkChannelFrameCounts[base + i].load());
      // Writes cached packets until video 0 has as many frames as the fullest channel of the
      // group. Slot 5, for example, compares with slots 4 to 7.
      while (k->count[0] < most) {
        RecSinkPacket p;
        {
          std::lock_guard<std::mutex> g(k->cache_mutex);
          if (k->cache.empty()) break;
          // Copied before the node goes back to the pool, where a push may overwrite it.
          // cache_mutex is dropped before out_mutex is taken, which keeps the lock order.
          p = k->cache.front().pkt;
          k->free_nodes.splice(k->free_nodes.end(), k->cache, k->cache.begin());
        }
        std::lock_guard<std::mutex> o(k->out_mutex);
        if (k->file_open && p.stream >= 0 && p.stream < RECSINK_STREAMS) write_packet(k, p);
        release(k, p);
      }
    }
  }
  std::vector<RecSinkPacket> todo;
  {
    std::lock_guard<std::mutex> g(k->cache_mutex);
    k->cache.splice(k->cache.begin(), k->hold);
    while (!k->cache.empty()) {
      todo.push_back(k->cache.front().pkt);
      k->free_nodes.splice(k->free_nodes.end(), k->cache, k->cache.begin());
    }
  }
  for (const RecSinkPacket& p : todo) {
    if (k->write_flag == 1 && !k->discard_on_stop) {
      std::lock_guard<std::mutex> o(k->out_mutex);
      // A file may still be opened for the remaining packets, at a key frame or when the sink does
      // not record video 0.
      if (!k->file_open && has_output(k) && (is_key(p) || !(k->mask & MASK_VIDEO0))) {
        if (const uint32_t rc = open_file(k); rc != 0) {
          k->state = RECSINK_FAILED;
          raise(k, RECSINK_EVENT_ERROR, rc, 0);
        }
      }
      if (k->file_open && p.stream >= 0 && p.stream < RECSINK_STREAMS) write_packet(k, p);
    }
    // Released whether written or not, so the owner gets its buffers back even when the rest is
    // discarded or the file could not be opened.
    release(k, p);
  }
  std::lock_guard<std::mutex> o(k->out_mutex);
  muxer_close(k);
  k->switch_pending = 0;
  for (int& r : k->reached) r = 0;
  k->gate_open = 0;
}

// Every packet still cached or held goes back to the owner unwritten: a sink that failed or
// ends keeps none of the owner's buffers.
void release_all(RecSink* k) {
  std::vector<RecSinkPacket> todo;
  {
    std::lock_guard<std::mutex> g(k->cache_mutex);
    k->cache.splice(k->cache.begin(), k->hold);
    for (const RecSinkNode& n : k->cache) todo.push_back(n.pkt);
    k->free_nodes.splice(k->free_nodes.end(), k->cache);
  }
  // Called after cache_mutex is dropped: the owner's callback may push a packet, which takes that
  // mutex.
  for (const RecSinkPacket& p : todo) release(k, p);
}

// Runs on the sink's thread. A refused request, including one for the current state, raises an
// error event and leaves the state alone; an unknown state makes the sink fail.
void set_state(RecSink* k, int want) {
  const int cur = k->state;
  if (want == cur) {
    raise(k, RECSINK_EVENT_ERROR, RECSINK_ERR_SAME_STATE, 0);
  } else if (want == RECSINK_RUNNING || want == RECSINK_PAUSED) {
    const int from_ok = want == RECSINK_RUNNING ? (cur == 1 || cur == 4) : (cur == 1 || cur == 3);
    if (from_ok) {
      k->state = want;
      raise(k, RECSINK_EVENT_STATE, 0, uint32_t(want));
    } else {
      raise(k, RECSINK_EVENT_ERROR, RECSINK_ERR_STATE, 0);
    }
  } else if (want == RECSINK_STOPPED) {
    if (cur == 3 || cur == 4) stop_flush(k);
    else if (cur == RECSINK_FAILED) release_all(k);
    k->state = RECSINK_STOPPED;
    raise(k, RECSINK_EVENT_STATE, 0, 1);
  } else {
    k->state = RECSINK_FAILED;
    raise(k, RECSINK_EVENT_ERROR, RECSINK_ERR_STATE, 0);
    raise(k, RECSINK_EVENT_STATE, 0, 0);
  }
  // Events go out before the waiting caller is let go, so the owner has the outcome when the
  // request returns. The release must happen once on every path, or request_state would block
  // forever.
  flush_events(k);
  k->done.release();
}

void handle_switch_message(RecSink* k) {
  // A second request while one is pending is ignored.
  if (k->switch_state != 0) return;
  k->switch_state = 3;
  std::lock_guard<std::mutex> o(k->out_mutex);
  // No file was started: the unused descriptor is closed and reported as done, which frees the way
  // for the next file.
  if (!k->file_open) {
    if (k->fd >= 0) {
      close(k->fd);
      k->fd = -1;
      raise(k, RECSINK_EVENT_FILE_DONE, uint32_t(k->id), 0);
    }
    std::free(k->path);
    k->path = nullptr;
    if (k->next_fd < 0 && !k->next_path) k->next_pending = 0;
  }
  raise(k, RECSINK_EVENT_STATE, RECSINK_MSG_SWITCH_FILE, uint32_t(k->id));
}

// One packet of the running state.
void run_packet(RecSink* k, const RecSinkPacket& p) {
  bool hold_it = false;
  {
    std::unique_lock<std::mutex> o(k->out_mutex);
    // Once set, ended stays set for this file, even if the limit is raised afterwards. Callback
    // output is not cut into files.
    if (k->file_open && !k->callback_output && !k->ended) k->ended = file_ended(k);
    if (k->file_open && k->ended) {
      const int top = highest_video(k->mask);
      if (!k->switch_pending && is_key(p) && is_video(p.stream) && p.stream <= top) k->switch_pending = 1;
      if (switch_point_reached(k, p) && (k->fd >= 0 || k->path)) {
        std::lock_guard<std::mutex> g(k->cache_mutex);
        // The packet is not released: next_file puts it at the front of the cache, and it comes
        // through here again to open the new file.
        k->hold.push_back(RecSinkNode{p, 0});
        hold_it = true;
      }
    }
    if (hold_it) {
      next_file(k);
      return;
    }
    if (!k->file_open && has_output(k)) {
      const uint32_t rc = open_file(k);
      if (rc) {
        // Never silently: the owner learns that the recording stopped.
        k->state = RECSINK_FAILED;
        raise(k, RECSINK_EVENT_ERROR, rc, 0);
        o.unlock();
        release(k, p);
        return;
      }
      if (!k->callback_output) k->need_next = 1;
    }
    if (!k->file_open) {
      o.unlock();
      release(k, p);
      return;
    }
    // This stream has reached its cut while another has not: its packets wait for the next file,
    // and the others continue in this one.
    if (k->switch_pending && is_video(p.stream) && k->reached[p.stream]) {
      std::lock_guard<std::mutex> g(k->cache_mutex);
      k->hold.push_back(RecSinkNode{p, 0});
      return;
    }
    // During a pending switch the first-frame rules are skipped, since the file is already
    // running.
    if (p.stream >= 0 && p.stream < RECSINK_STREAMS && (k->switch_pending || first_frames_allow(k, p)))
      write_packet(k, p);
    if (k->need_next && need_next_file(k)) {
      // One request per file: need_next is armed at opening, and need_next_raised is cleared by
      // next_file.
      k->need_next = 0;
      if (!k->need_next_raised) raise(k, RECSINK_EVENT_NEED_NEXT_FILE, uint32_t(k->id), 0);
      k->need_next_raised = 1;
    }
  }
  // Done after out_mutex is gone, since the owner may call back into a method that takes it.
  release(k, p);
}

// Messages go before packets, so a stop or exit request does not wait for the cache to drain.
void thread_main(RecSink* k) {
  char name[16];
  // Linux limits thread names to 15 characters and the zero; snprintf cuts a longer one to fit.
  std::snprintf(name, sizeof name, "RecSink[%d]", k->id);
  pthread_setname_np(pthread_self(), name);
  for (;;) {
    std::pair<int, int> msg;
    if (take(k, &msg, false)) {
      if (msg.first == RECSINK_MSG_EXIT) break;
      if (msg.first == RECSINK_MSG_SWITCH_FILE) handle_switch_message(k);
      if (msg.first == RECSINK_MSG_SET_STATE) set_state(k, msg.second);
      flush_events(k);
      continue;
    }
    if (k->state != RECSINK_RUNNING) {
      // Sleeps until a message comes, then puts it back in front so that the top of the loop
      // handles it in order. While paused, packets stay in the cache.
      take(k, &msg, true);
      std::lock_guard<std::mutex> g(k->q_mutex);
      k->queue.push_front(msg);
      continue;
    }
    bool have = false;
    RecSinkPacket p{};
    if (start_gate(k)) {
      std::lock_guard<std::mutex> g(k->cache_mutex);
      if (!k->cache.empty()) {
        p = k->cache.front().pkt;
        k->free_nodes.splice(k->free_nodes.end(), k->cache, k->cache.begin());
        have = true;
      } else {
        // Set under the mutex that found the cache empty, so a push cannot slip in unnoticed
        // before the wait below.
        k->waiting = 1;
      }
    }
    if (!have) {
      // A data message has no handler of its own; its arrival ends this wait and the loop looks at
      // the cache again.
      take(k, &msg, true);
      std::lock_guard<std::mutex> g(k->q_mutex);
      k->queue.push_front(msg);
      continue;
    }
    run_packet(k, p);
    flush_events(k);
  }
  flush_events(k);
}

uint32_t request_state(RecSink* k, int want) {
  post(k, RECSINK_MSG_SET_STATE, want);
  // Must not run on the sink's own thread, for instance from an event callback: that thread is the
  // one that releases done. The return value is 0 even for a refused request; the events tell the
  // outcome.
  k->done.acquire();
  return 0;
}

// Adds 256 nodes to the pool. Pushes move nodes between lists by splicing, so they allocate just
// when the pool is empty.
bool add_nodes(RecSink* k) {
  try {
    for (int i = 0; i < 256; ++i) k->free_nodes.emplace_back();
  } catch (...) {
    return false;
  }
  return true;
}

void reset_fields(RecSink* k) {
  k->id = -1;
  // Writer index 6 survives a reset, others return to 0; RecSinkStart sets the index anew in
  // either case.
  if (k->writer_index != 6) k->writer_index = 0;
  k->prealloc = 0;
  k->callback_output = k->event = 0;
  reset_file_counters(k);
  k->key_total[0] = k->key_total[1] = -1;
  k->next_prealloc = 0;
  k->next_pending = k->need_next = k->need_next_raised = k->switch_state = 0;
  k->limit = 0;
  k->max_duration = -1;
  k->max_size = 0;
  k->mask = 0;
  k->cut_mode = 0;
  k->write_mode = 1;
  k->cache_size = 0;
  k->media = nullptr;
  for (auto& x : k->extra) x = nullptr;
  k->callback_writer = nullptr;
  k->write_flag = 1;
  k->discard_on_stop = 0;
  k->switch_pending = 0;
  for (int& r : k->reached) r = 0;
  k->gate_open = 0;
}

uint32_t slot_set_callbacks(RecSink* k, const RecSinkCallback* cb, void* cookie) {
  k->cb = cb;
  k->cookie = cookie;
  return 0;
}
uint32_t slot_mask(RecSink* k, uint32_t m) { return k->mask = m, 0; }
// The description is kept by pointer and read for the rates of each packet, so it must stay valid
// while the sink uses it.
uint32_t slot_media(RecSink* k, const MediaDescription* d) { return k->media = d, 0; }
uint32_t slot_extra(RecSink* k, const RecSinkVideoExtra* x) {
  // A null record or an index outside 0 to 3 is ignored and still returns 0. The pointer is
  // stored, not the data.
  if (x && x->index >= 0 && x->index < 4) k->extra[x->index] = x;
  return 0;
}
uint32_t slot_max_duration(RecSink* k, int64_t ms) {
  k->max_duration = ms;
  std::lock_guard<std::mutex> o(k->out_mutex);
  // A running file can be made longer but not shorter, and not once a switch was requested. A
  // smaller value applies from the next file.
  if (k->file_open && k->switch_state != 3 && ms > k->limit) k->limit = ms;
  return 0;
}
uint32_t slot_cut_mode(RecSink* k, int m) { return k->cut_mode = m, 0; }
uint32_t slot_max_size(RecSink* k, int64_t b) { return k->max_size = b, 0; }
uint32_t slot_write_mode(RecSink* k, int m) { return k->write_mode = m, 0; }
uint32_t slot_cache_size(RecSink* k, int s) { return k->cache_size = s, 0; }
uint32_t slot_callback_writer(RecSink* k, MediaFileWriter* w) { return k->callback_writer = w, 0; }
uint32_t slot_notify_switch(RecSink* k, int) {
  // The thread has no handler for this notice; it just wakes up. The return value tells whether a
  // switch is already pending.
  post(k, RECSINK_MSG_SWITCH_NOTICE, 0);
  return k->switch_state == 3 ? RECSINK_ERR_SAME_STATE : 0;
}
// With a value other than 1, file output gets no packets and no trailer, though times are still
// counted.
uint32_t slot_write_trailer(RecSink* k, int f) { return k->write_flag = f, 0; }
uint32_t slot_discard(RecSink* k, int f) { return k->discard_on_stop = f, 0; }

}  // namespace

uint32_t RecSinkStart(RecSink* k, const RecSinkStartInfo& info) {
  // A sink that is not stopped ignores the call and still returns 0.
  if (k->state != RECSINK_STOPPED) return 0;
  k->id = info.sink_id;
  k->writer_index = info.writer_index;
  {
    std::lock_guard<std::mutex> o(k->out_mutex);
    if (k->fd >= 0) close(k->fd);
    k->fd = -1;
    std::free(k->path);
    k->path = nullptr;
    if (info.fd >= 0) {
      // The sink works on its own duplicate, so the owner keeps and closes its descriptor. Without
      // one, packets are dropped until a next file is offered or callback output is used.
      k->fd = gRecSinkPlatform.dup(info.fd);
      k->prealloc = info.prealloc;
    }
  }
  k->callback_output = info.callback_output;
  k->event = info.event_recording;
  return request_state(k, RECSINK_RUNNING);
}

// On success the packet's buffers belong to the sink until the release callback. On
// RECSINK_ERR_NOMEM the packet was not taken and no release follows.
uint32_t RecSinkPushPacket(RecSink* k, const RecSinkPacket& p) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(k->cache_mutex);
    if (k->free_nodes.empty() && !add_nodes(k)) return RECSINK_ERR_NOMEM;
    auto it = k->free_nodes.begin();
    it->pkt = p;
    it->zero = 0;
    if (is_key(p) && (p.stream == 0 || p.stream == 1)) k->key_total[p.stream] = p.total_index;
    k->cache.splice(k->cache.end(), k->free_nodes, it);
    // A message is posted just when the thread has announced that it waits, so a busy thread does
    // not collect one message per packet.
    if (k->waiting) {
      k->waiting = 0;
      wake = true;
    }
  }
  if (wake) post(k, RECSINK_MSG_DATA, 0);
  return 0;
}

uint32_t RecSinkSetNextFd(RecSink* k, int fd, int64_t prealloc, int) {
  if (fd < 0) return RECSINK_ERR_BAD_ARG;
  std::lock_guard<std::mutex> o(k->out_mutex);
  const int copy = gRecSinkPlatform.dup(fd);
  // A failed duplicate leaves the queue as it was: the owner may offer the file again.
  if (copy < 0) return RECSINK_ERR_BAD_ARG;
  // A file queued earlier and not yet used is replaced.
  if (k->next_fd >= 0) close(k->next_fd);
  std::free(k->next_path);
  k->next_path = nullptr;
  k->next_fd = copy;
  k->next_prealloc = prealloc;
  k->next_pending = 1;
  return 0;
}

uint32_t RecSinkSwitchFile(RecSink* k) {
  if (k->switch_state == 3) return RECSINK_ERR_SWITCH_PENDING;
  post(k, RECSINK_MSG_SWITCH_FILE, 0);
  return 0;
}

uint32_t RecSinkPause(RecSink* k) { return request_state(k, RECSINK_PAUSED); }
uint32_t RecSinkStop(RecSink* k) { return request_state(k, RECSINK_STOPPED); }

uint32_t RecSinkReset(RecSink* k) {
  if (k->state == RECSINK_STOPPED) return 0;
  // The stop returns after the thread has flushed and closed the file, so the descriptors and
  // fields below are no longer in use by it.
  request_state(k, RECSINK_STOPPED);
  std::lock_guard<std::mutex> o(k->out_mutex);
  if (k->fd >= 0) close(k->fd);
  k->fd = -1;
  std::free(k->path);
  k->path = nullptr;
  if (k->next_fd >= 0) close(k->next_fd);
  k->next_fd = -1;
  std::free(k->next_path);
  k->next_path = nullptr;
  reset_fields(k);
  return 0;
}

int RecSinkQueuedFd(RecSink* k) {
  std::lock_guard<std::mutex> o(k->out_mutex);
  // Returns the sink's own descriptor, not a duplicate, so the caller must not close it.
  return k->next_fd;
}

int RecSinkStreamCallback(void* sink) {
  RecSink* k = static_cast<RecSink*>(sink);
  // Only queues the event; the sink's thread delivers it at its next flush.
  raise(k, RECSINK_EVENT_WRITE_ERROR, uint32_t(k->id), 0);
  return 0;
}

uint32_t RecSinkInit(RecSink* k) {
  k->fd = k->next_fd = -1;
  k->path = k->next_path = nullptr;
  reset_fields(k);
  // The method table is filled by position, so its order must follow the fields of RecSinkMethods.
  k->m = RecSinkMethods{RecSinkStart,     slot_set_callbacks, RecSinkPushPacket,    slot_mask,
                        slot_media,       slot_extra,         slot_max_duration,    slot_cut_mode,
                        slot_max_size,    slot_write_mode,    slot_cache_size,      slot_callback_writer,
                        RecSinkSetNextFd, slot_notify_switch, RecSinkSwitchFile,    slot_write_trailer,
                        RecSinkReset,     slot_discard,       RecSinkPause};
  k->cache.clear();
  k->hold.clear();
  k->free_nodes.clear();
  if (!add_nodes(k)) return RECSINK_ERR_NOMEM;
  // Set before the thread starts, because thread_main reads the state on its first pass.
  k->state = RECSINK_STOPPED;
  try {
    k->thread = std::thread(thread_main, k);
  } catch (...) {
    k->free_nodes.clear();
    k->state = RECSINK_FAILED;
    return RECSINK_ERR_NOMEM;
  }
  return 0;
}

uint32_t RecSinkDestroy(RecSink* k) {
  post(k, RECSINK_MSG_EXIT, 0);
  // The join comes before any clean-up, so the thread can no longer touch the lists, the writer or
  // the descriptors.
  if (k->thread.joinable()) k->thread.join();
  release_all(k);
  {
    std::lock_guard<std::mutex> o(k->out_mutex);
    // A file still open here is closed without a trailer; a complete file needs RecSinkStop
    // beforehand.
    if (k->wctx) forget_writer(k);
    if (k->fd >= 0) close(k->fd);
    if (k->next_fd >= 0) close(k->next_fd);
    k->fd = k->next_fd = -1;
    std::free(k->path);
    std::free(k->next_path);
    k->path = k->next_path = nullptr;
  }
  std::lock_guard<std::mutex> g(k->cache_mutex);
  k->free_nodes.clear();
  k->state = RECSINK_FAILED;
  return 0;
}

}  // namespace recsink
