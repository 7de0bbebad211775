// The boot-time check of recorded files against what the writer and the sink write: every
// file the sink closed passes untouched, and every file caught open at a cut (its bytes as
// they stood while it was being written) is recovered, never removed. Runs in a device box:
// the check walks "/mnt/extsd".
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "recsink/rec_sink.h"
#include "sink_owner.h"

namespace fs = std::filesystem;
using namespace recsink;

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void no_sleep(int) {}

TEST(RecSinkFileCheck, CheckAcceptsClosedFilesAndRecoversCutOnes) {
  gRecSinkPlatform.sleep_ms = no_sleep;
  const std::string fix = "/tmp/recsink_fc_fixture";
  fs::create_directories(fix);
  run("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=30 -frames:v 30 -c:v libx264 -g 30 -bf 0 "
      "-pix_fmt yuv420p -f h264 " + fix + "/v.h264 </dev/null");
  run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -ac 2 -t 2 -c:a aac -f adts " + fix +
      "/a.aac </dev/null");
  sinkowner::Media media;
  ASSERT_TRUE(sinkowner::load_media(fix + "/v.h264", 160, 120, fix + "/a.aac", &media));

  struct Mode {
    const char* name;
    int cameras;
    bool pcm;
    int time_lapse;
    bool audio = true;
    bool gps = true;
    int event = 0;
    int writer = 0;
  } modes[] = {
      {"one_aac", 1, false, 0},
      {"two_aac", 2, false, 0},
      {"one_pcm", 1, true, 0},
      {"two_pcm", 2, true, 0},
      {"lapse", 1, false, 1},
      {"silent", 1, false, 0, false},
      {"four_cams", 4, false, 0},
      {"no_gps", 2, false, 0, true, false},
      {"event", 2, false, 0, true, true, 1},
      {"avi", 1, false, 0, true, true, 0, 6},
  };
  std::vector<std::string> folders;
  std::map<std::string, std::string> closed;  // path -> bytes
  std::vector<std::string> cut;
  std::map<std::string, std::string> avi;  // path -> bytes: the check leaves them alone
  for (const Mode& m : modes) {
    const std::string card = m.event ? "/mnt/extsd/EVENT" : "/mnt/extsd/NORMAL";
    fs::create_directories(card);
    folders.push_back(card);
    sinkowner::OwnerSetup s;
    s.cameras = m.cameras;
    s.audio = m.audio;
    s.gps = m.gps;
    s.event = m.event;
    s.pcm = m.pcm;
    s.time_lapse = m.time_lapse;
    s.seconds_ms = m.time_lapse ? 200000 : 25000;
    s.max_duration_ms = 10000;
    s.cut_mode = m.time_lapse ? 1 : 0;
    s.dir = card;
    s.prefix = std::string(m.name) + "_";
    s.suffix = m.writer == 6 ? "_F_N.avi" : m.event ? "_F_E.mp4" : "_F_N.mp4";
    s.writer = m.writer;
    // The copies below stand for a power cut: with direct writes every packet is in the file
    // as it is written (a writer's cache would hold back a small test recording whole).
    s.cache_size = 0;
    sinkowner::Owner o(media, s);
    // The file being written, copied as it stands when the sink asks for its successor.
    o.on_need_next = [&cut, &m, card](sinkowner::Owner& owner) {
      const std::string copy =
          card + "/" + m.name + "_cut" + std::to_string(cut.size()) + (m.event ? "_F_E.mp4" : "_F_N.mp4");
      size_t done = 0;
      for (const auto& e : owner.events()) done += e.event == RECSINK_EVENT_FILE_DONE;
      fs::copy_file(owner.files.at(done), copy, fs::copy_options::overwrite_existing);
      cut.push_back(copy);
    };
    o.run();
    if (m.writer == 6) {
      // The AVI writer's operations are the media platform's: the sink says so instead of
      // recording nothing in silence. What that writer leaves (a finished file and one cut
      // before its index) stands in its place, and the check must not touch either.
      bool told = false;
      for (const auto& e : o.events()) told = told || (e.event == RECSINK_EVENT_ERROR && e.data1 == RECSINK_ERR_NOMEM);
      EXPECT_TRUE(told);
      ASSERT_FALSE(o.files.empty());
      const std::string whole = o.files[0];
      run("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=30 -f lavfi -i sine=sample_rate=48000 -t 2 "
          "-c:v mjpeg -c:a pcm_s16le -f avi '" + whole + "' </dev/null");
      const std::string bytes = bytes_of(whole);
      ASSERT_GT(bytes.size(), 4096u);
      const std::string cut_off = card + "/avi_cut_F_N.avi";
      std::ofstream(cut_off, std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);
      avi[whole] = bytes;
      avi[cut_off] = bytes_of(cut_off);
      for (size_t i = 1; i < o.files.size(); ++i) fs::remove(o.files[i]);
      continue;
    }
    for (const auto& f : o.files)
      if (fs::file_size(f) > 0) closed[f] = bytes_of(f);
      else fs::remove(f);
  }
  ASSERT_GE(closed.size(), 10u);
  ASSERT_GE(cut.size(), 5u);
  // Written before this start (the check leaves files of the running recording alone).
  const time_t old = time(nullptr) - 7200;
  for (const auto& card : folders)
    for (const auto& e : fs::directory_iterator(card)) {
      struct utimbuf t{old, old};
      utime(e.path().c_str(), &t);
    }
  const std::string out = run(std::string(FILECHECK_TOOL) + " 1080 1080 30 15 2>&1");
  for (const auto& [path, bytes] : closed) {
    ASSERT_TRUE(fs::exists(path)) << path << "\n" << out;
    EXPECT_EQ(bytes_of(path), bytes) << path << " was rewritten";
    EXPECT_EQ(out.find(path), std::string::npos) << path << " reported:\n" << out;
  }
  for (const auto& [path, bytes] : avi) {
    ASSERT_TRUE(fs::exists(path)) << path << " removed:\n" << out;
    EXPECT_EQ(bytes_of(path), bytes) << path << " was rewritten";
    EXPECT_EQ(out.find(path), std::string::npos) << path << " reported:\n" << out;
  }
  for (const auto& path : cut) {
    ASSERT_TRUE(fs::exists(path)) << path << " removed:\n" << out;
    const std::string probe = run("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                                  "stream=nb_read_packets -of csv=p=0 '" + path + "' 2>&1");
    EXPECT_GT(std::atoi(probe.c_str()), 0) << path << ": " << probe;
  }
  fs::remove_all(fix);
}

}  // namespace
