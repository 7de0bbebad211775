// Packets handed to a recording sink: three setting bytes (cut mode, limit in seconds, stream
// mask), then records of u8 stream, u8 flags, u16 time step in ms, u16 length and the bytes.
// The sink writes through the MP4 writer into memory (callback output) and must hand every
// packet back exactly once.
// Seeds: fuzz/recsink_media_desc/make_seeds.py, from ffmpeg's x264 and AAC output.
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "fuzz_accept.h"
#include "media/media_file_writer.h"
#include "recsink/rec_sink.h"

using namespace recsink;

namespace {

void no_sleep(int) {}
std::atomic<size_t> g_released{0};
void on_release(RecSink*, void*, const RecSinkPacket&) { ++g_released; }
void on_event(RecSink*, void*, uint32_t, uint32_t, uint32_t, int) {}
const RecSinkCallback kCallbacks{on_event, on_release};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  gRecSinkPlatform.sleep_ms = no_sleep;
  MediaDescription d{};
  // The cameras are those of the stream mask (video 0 always): each one more pre-sizes its
  // tables in every file's header, the bulk of a short input's work.
  for (int c = 0; c < 4; ++c) {
    if (c > 0 && !(data[2] >> (c + 1) & 1)) continue;
    d.width[c] = 160;
    d.height[c] = 120;
    d.frame_rate[c] = 30000;
  }
  d.channel_flag[0] = 1;
  d.audio_channels = 2;
  d.audio_bits = 16;
  d.audio_frame_size = 1024;
  d.audio_sample_rate = 48000;
  d.gps_present = 1;
  d.time_lapse = data[2] >> 6 & 1;
  static std::vector<RecSinkPacket> packets;  // kept: a long input's packets fill a large block
  packets.clear();
  int64_t t = 0;
  for (size_t at = 3; at + 6 <= size;) {
    RecSinkPacket p{};
    p.stream = data[at] % 6;
    p.flags = data[at + 1] & 1;
    t += (data[at + 2] | data[at + 3] << 8) * 1000;
    p.pts_us = t;
    const size_t len = data[at + 4] | data[at + 5] << 8;
    at += 6;
    if (len > size - at) break;
    p.data1 = data + at;
    p.len1 = uint32_t(len);
    p.gop_index = int32_t(packets.size() / 30);
    at += len;
    packets.push_back(p);
  }
  if (packets.empty()) return 0;
  fuzz_accepted();
  // One output and one sink for every input: a sink's thread and free list cost more than a
  // short input. The reset at the end stops the sink (trailer and close) and clears every
  // setting, so no input leaves anything for the next.
  static MediaFileWriter* out = media_file_writer_open_memory();
  media_file_writer_rewind(out);
  static RecSink* k = [] {
    auto* sink = new RecSink;
    RecSinkInit(sink);
    return sink;
  }();
  k->m.SetCallbacks(k, &kCallbacks, nullptr);
  k->m.SetMediaInfo(k, &d);
  k->m.SetStreamMask(k, data[2] & 0x3F);
  k->m.SetCutMode(k, data[0] % 4);
  k->m.SetMaxFileDuration(k, int64_t(data[1] % 8) * 1000);
  k->m.SetCallbackWriter(k, out);
  g_released = 0;
  // Cached before the start, the packets are taken by the sink's thread in one run rather
  // than handed over one by one.
  for (const RecSinkPacket& p : packets) RecSinkPushPacket(k, p);
  RecSinkStartInfo info{1, 0, -1, 0, 1, 0};
  RecSinkStart(k, info);
  // Every packet the running sink will take goes through its cutting rules before the stop
  // flushes the rest: wait until its thread idles (cache empty, or the start gate closed).
  for (;;) {
    {
      std::lock_guard<std::mutex> g(k->cache_mutex);
      if (k->waiting || k->state != RECSINK_RUNNING) break;
    }
    std::this_thread::yield();
  }
  k->m.Reset(k);
  if (g_released != packets.size()) std::abort();  // every packet handed back exactly once
  return 0;
}
