// Test equipment: the owner of recording sinks, as the media pipeline's muxer component is.
// It generates timestamped packets (two to four cameras of recorded H.264, AAC or PCM audio,
// GPS), pushes them into a sink, hands the sink its files (a descriptor queued whenever the
// sink asks for its next file) and collects every event and released packet.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "recsink/rec_sink.h"

namespace sinkowner {

// One encoded access unit, Annex B, and whether it is a key frame.
struct Frame {
  std::vector<uint8_t> data;
  bool key = false;
};

// Media the packets carry (shared by every camera; packets point into it, never copied).
struct Media {
  std::vector<uint8_t> video_config;  // parameter sets, Annex B
  std::vector<Frame> video;           // one GOP or more, starting with a key frame
  int width = 0, height = 0;
  std::vector<std::vector<uint8_t>> aac;  // raw AAC frames (no ADTS header)
  int audio_rate = 48000, audio_channels = 2;
};

// Loads an H.264 Annex B stream: its parameter sets (each once, Annex B) onto config and one
// frame per slice onto frames; other units are dropped. False unless it starts with a key frame
// and has its parameter sets.
bool load_h264(const std::string& path, std::vector<uint8_t>* config, std::vector<Frame>* frames);

// Loads an H.264 Annex B stream and (when aac_path is not empty) an ADTS AAC stream.
bool load_media(const std::string& h264_path, int width, int height, const std::string& aac_path, Media* m);

struct Event {
  uint32_t event, data1, data2;
};

struct OwnerSetup {
  int cameras = 2;
  int fps = 30;             // frames per second of every camera
  int gop = 30;             // frames per GOP
  bool audio = true;
  bool pcm = false;         // PCM instead of AAC
  bool gps = true;
  int64_t max_duration_ms = 60000;
  int64_t max_size = 0;
  int cut_mode = 0;
  int time_lapse = 0;
  int event = 0;
  int channel = 0;          // the recording's slot among the shared frame counts
  int writer = 0;           // index into the record writer table (6: the platform's AVI writer)
  int64_t seconds_ms = 0;   // packet time to push
  int64_t camera_start_us[4] = {0, 0, 0, 0};  // first packet time per camera
  bool deliver[4] = {true, true, true, true};  // a camera that never delivers
  int64_t camera_stop_us[4] = {-1, -1, -1, -1};  // no frame from this time on (-1: to the end)
  std::string dir;          // files "<dir>/<prefix>NNN.mp4"
  std::string prefix = "rec";
  std::string suffix = ".mp4";
  bool queue_at_start = true;  // the second descriptor is queued at once
  bool read_only = false;      // files handed over read-only: the writer cannot write them
  int failing_from = -1;       // files from this one (0 the first) on are "/dev/full": no write succeeds
  // The writer's own cache (the sinks' write mode 1), as the pipeline sets it: samples reach
  // the card in large writes. 0 writes each part of a sample directly.
  int cache_size = 1 << 20;
};

class Owner {
 public:
  Owner(const Media& m, const OwnerSetup& s);
  ~Owner();
  // Sets the sink up, starts it with the first file, pushes every packet, waits until the
  // sink has handed every one back (or the sink failed), then stops it.
  void run();
  // The same in steps, for tests that act between them.
  void start();
  void push_all();
  void wait_drained();
  void stop();

  recsink::RecSink sink;
  recsink::MediaDescription desc{};
  std::vector<std::string> files;     // every file handed to the sink, in order
  std::vector<Event> events();
  size_t pushed = 0;
  size_t released();
  int dup_failures_left = 0;          // the next SetNextFd calls see a failing duplicate
  std::function<void(Owner&)> on_need_next;  // called as the sink asks for its next file

 private:
  static void on_event(recsink::RecSink*, void*, uint32_t, uint32_t, uint32_t, int);
  static void on_release(recsink::RecSink*, void*, const recsink::RecSinkPacket&);
  int open_next();
  void queue_next();

  const Media& m_;
  OwnerSetup s_;
  recsink::RecSinkCallback cb_{};
  recsink::RecSinkVideoExtra extra_[4]{};
  std::vector<uint8_t> pcm_;
  std::vector<uint8_t> gps_;
  std::mutex mu_;
  std::vector<Event> events_;
  bool queued_unused_ = false;  // the descriptor queued at start is still the sink's next
  size_t released_ = 0;
};

}  // namespace sinkowner
