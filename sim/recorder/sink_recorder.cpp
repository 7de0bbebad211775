// sink_recorder: records channels onto a mounted card volume through recording sinks, one
// sink per channel as the media pipeline's muxers do (test equipment).
//   sink_recorder --mnt DIR --h264 FILE --aac FILE [--channels 1-3] [--files N] [--seconds S] [--v1]
// Each channel ("F", "R", "S") records N files of S seconds of generated packets into
// "normal", named as the recorder names them. Standard output, one line each: "closed <path>"
// per finished file, "write-error <channel>" per write-error event, "error <channel> <code>".
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dashcam/trfs_ioctl.h"
#include "sink_owner.h"

namespace {

std::mutex g_out;
void say(const std::string& s) {
  std::lock_guard<std::mutex> g(g_out);
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}
void no_sleep(int) {}

}  // namespace

int main(int argc, char** argv) {
  std::string mnt, h264, aac;
  int channels = 3, files = 10, seconds = 10;
  uint32_t base = trfs_ioctl::kBaseV2;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--v1") {
      base = trfs_ioctl::kBaseV1;
      continue;
    }
    if (i + 1 >= argc) return 2;
    const char* v = argv[++i];
    if (a == "--mnt") mnt = v;
    else if (a == "--h264") h264 = v;
    else if (a == "--aac") aac = v;
    else if (a == "--channels") channels = std::atoi(v);
    else if (a == "--files") files = std::atoi(v);
    else if (a == "--seconds") seconds = std::atoi(v);
    else return 2;
  }
  sinkowner::Media media;
  if (mnt.empty() || channels < 1 || channels > 3 || !sinkowner::load_media(h264, 160, 120, aac, &media)) {
    std::fprintf(stderr, "usage: sink_recorder --mnt DIR --h264 FILE --aac FILE [--channels 1-3] [--files N] "
                         "[--seconds S] [--v1]\n");
    return 2;
  }
  // The file system's 30 ms grace before the close request is no part of what is tested here.
  recsink::gRecSinkPlatform.sleep_ms = no_sleep;
  const int dir = open((mnt + "/normal").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    trfs_ioctl::cam_status cam{1, channels > 1, 0, 0, channels > 2};
    if (ioctl(dir, trfs_ioctl::SET_CAM_STATUS(base), &cam) != 0) std::perror("sink_recorder: channel status");
    close(dir);
  }
  static const char kLetters[] = "FRS";
  std::vector<std::unique_ptr<sinkowner::Owner>> owners;
  std::vector<std::thread> threads;
  for (int c = 0; c < channels; ++c) {
    sinkowner::OwnerSetup s;
    s.cameras = 1;
    s.seconds_ms = int64_t(files) * seconds * 1000 - 500;
    s.max_duration_ms = seconds * 1000;
    s.channel = c;
    s.dir = mnt + "/normal";
    s.prefix = "2024_0101_000";
    s.suffix = std::string("_A_") + kLetters[c] + "_N.mp4";
    s.queue_at_start = false;  // the next file is made when the sink asks for it
    owners.push_back(std::make_unique<sinkowner::Owner>(media, s));
  }
  for (auto& o : owners) threads.emplace_back([&o] { o->run(); });
  for (auto& t : threads) t.join();
  int failures = 0;
  for (int c = 0; c < channels; ++c) {
    size_t done = 0;
    for (const auto& e : owners[size_t(c)]->events()) {
      if (e.event == recsink::RECSINK_EVENT_FILE_DONE) say("closed " + owners[size_t(c)]->files.at(done++));
      if (e.event == recsink::RECSINK_EVENT_WRITE_ERROR) say(std::string("write-error ") + kLetters[c]), ++failures;
      if (e.event == recsink::RECSINK_EVENT_ERROR) {
        say(std::string("error ") + kLetters[c] + " " + std::to_string(e.data1));
        ++failures;
      }
    }
  }
  return failures ? 1 : 0;
}
