// The voice-prompt player in a device box: prompts requested through queue 1002 come out of
// the audio stand-in ($BOX_DIR/audio) as the right files, in order, at the right volume.
#include "AudioCtrl/AudioCtrl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AudioCtrl/wav_test_util.h"
#include "Msg/msg_queue.h"
#include "Setting/BbxConfig.h"

extern std::atomic<int32_t> bbx_doze_mode;

namespace {

using namespace std::chrono_literals;

constexpr size_t kPromptBytes = 4096;  // two frames; played padded to 8192 bytes

// The mark of a prompt file: one distinct sample value per file.
uint16_t file_mark(int id) { return uint16_t(0x100 + (id - AUDIO_PROMPT_FIRST)); }

std::string box_audio_dir() {
  const char* d = std::getenv("BOX_DIR");
  return std::string(d ? d : "/run/box") + "/audio";
}

struct Played {
  int seq;
  long long start_ms;
  long long end_ms;
  int volume;
  int rate;
  int bits;
  int channels;
  size_t bytes;
  std::vector<uint8_t> pcm;
};

std::vector<Played> played_read() {
  std::vector<Played> out;
  std::ifstream log(box_audio_dir() + "/played.log");
  for (std::string line; std::getline(log, line);) {
    Played p{};
    std::istringstream in(line);
    in >> p.seq >> p.start_ms >> p.end_ms >> p.volume >> p.rate >> p.bits >> p.channels >> p.bytes;
    char name[32];
    std::snprintf(name, sizeof name, "/%04d.wav", p.seq);
    std::ifstream wav(box_audio_dir() + name, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(wav)), {});
    if (all.size() >= 44) p.pcm.assign(all.begin() + 44, all.end());
    out.push_back(std::move(p));
  }
  return out;
}

// "voice/001@83": the prompt file a record holds (found by its mark) and its volume.
std::string played_name(const Played& p, const std::map<uint16_t, std::string>& marks) {
  if (p.pcm.size() < 2) return "empty";
  uint16_t mark = uint16_t(p.pcm[0] | p.pcm[1] << 8);
  auto it = marks.find(mark);
  std::string name = it != marks.end() ? it->second : "unknown";
  return name + "@" + std::to_string(p.volume);
}

// Every prompt file, each holding its mark; shared files hold the mark of their first id.
class AudioBox : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* d : {"/mnt/exUDISK/audio", "/mnt/exUDISK/audio/beep",
                          "/mnt/exUDISK/audio/voice", "/mnt/exUDISK/audio/safety"})
      mkdir(d, 0755);
    for (int id = AUDIO_PROMPT_LAST; id >= AUDIO_PROMPT_FIRST; --id) {
      std::string path = gAudioPathTable[id - AUDIO_PROMPT_FIRST];
      ASSERT_TRUE(test_file_write(path, test_wav_bytes({{"data", test_pcm(kPromptBytes, file_mark(id))}})));
      std::string name = path.substr(std::strlen("/mnt/exUDISK/audio/"));
      marks_[file_mark(id)] = name.substr(0, name.size() - 4);
    }
  }
  void SetUp() override {
    bbx_cfg_info = BBX_CONFIG_INFO{};
    bbx_cfg_info_last = BBX_CONFIG_INFO{};
    bbx_doze_mode = 0;
    seen_ = played_read().size();
    qid_ = msg_queue_open(MSG_KEY_AUDIO_CTRL, "test");
    ASSERT_GE(qid_, 0);
  }
  void TearDown() override { StopAudioCtrl(); }

  // Records made since the test began, once `n` of them exist and nothing more follows.
  std::vector<std::string> wait_played(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (played_read().size() < seen_ + n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(700ms);  // one more prompt would have started by now
    auto all = played_read();
    std::vector<std::string> names;
    for (size_t i = seen_; i < all.size(); ++i) names.push_back(played_name(all[i], marks_));
    seen_ = all.size();
    return names;
  }
  // Waits until the player took every request from the queue.
  void wait_queue_empty() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (msg_queue_waiting(qid_) > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  }

  static inline std::map<uint16_t, std::string> marks_;
  size_t seen_ = 0;
  int qid_ = -1;
};

// One step of a row: a queued request (paced: the player has taken the earlier ones), an
// immediate one, a request that joins a backlog, a doze switch, a volume change, a restart.
enum class Op { Queue, Now, Backlog, Doze, Wake, Volume, Restart };
struct Step {
  Op op;
  int arg = 0;
};

struct RuleRow {
  const char* name;
  void (*group_off)(BBX_CONFIG_INFO&);  // switches a voice group off, or null
  std::vector<Step> steps;
  std::vector<std::string> played;
};

TEST_F(AudioBox, RequestRules) {
  const RuleRow rows[] = {
      {"queued prompts play in order",
       nullptr,
       {{Op::Volume, 2}, {Op::Queue, 1601}, {Op::Queue, 1659}, {Op::Queue, 1655}},
       {"voice/001@83", "beep/005@83", "beep/002@83"}},
      {"volume levels",
       nullptr,
       {{Op::Volume, 1}, {Op::Queue, 1601}, {Op::Volume, 3}, {Op::Queue, 1601},
        {Op::Volume, 4}, {Op::Now, 1601}, {Op::Volume, 7}, {Op::Queue, 1601}},
       {"voice/001@77", "voice/001@90", "voice/001@95", "voice/001@83"}},
      {"volume 0: only the always-audible prompts, at 77",
       nullptr,
       {{Op::Volume, 0}, {Op::Queue, 1659}, {Op::Queue, 1601}, {Op::Now, 1603}},
       {"beep/005@77", "voice/020@77"}},
      {"a skipped request does not silence a queued one",
       nullptr,
       {{Op::Volume, 0}, {Op::Doze}, {Op::Backlog, 1659}, {Op::Backlog, 1601}, {Op::Wake}},
       {"beep/005@77"}},
      {"recording voices off: event beep skipped, key beep plays",
       [](BBX_CONFIG_INFO& c) { c.mVoiceRecordOff = 1; },
       {{Op::Volume, 2}, {Op::Queue, 1655}, {Op::Queue, 1601}, {Op::Queue, 1657}},
       {"beep/004@83"}},
      {"event voices off", [](BBX_CONFIG_INFO& c) { c.mVoiceEventOff = 1; },
       {{Op::Volume, 2}, {Op::Queue, 1612}, {Op::Queue, 1795}, {Op::Queue, 1659}},
       {"beep/005@83"}},
      {"wifi, angle and option voices",
       [](BBX_CONFIG_INFO& c) {
         c.mVoiceWifiOff = 1;
         c.mVoiceAngleOff = 1;
         c.mVoiceOption374Off = 1;
       },
       {{Op::Volume, 2}, {Op::Queue, 1636}, {Op::Queue, 1804}, {Op::Queue, 1810},
        {Op::Queue, 1806}},
       {"voice/045@83"}},
      {"reset latch: only the power-off beep after 1644, until a restart",
       nullptr,
       {{Op::Volume, 2}, {Op::Queue, 1644}, {Op::Queue, 1601}, {Op::Now, 1659},
        {Op::Queue, 1652}, {Op::Restart}, {Op::Queue, 1659}},
       {"voice/043@83", "beep/006@83", "beep/005@83"}},
      // Three waiting: the first sees two behind it and is dropped; the second sees one and
      // plays, as does the last.
      {"backlog of three non-priority prompts",
       nullptr,
       {{Op::Volume, 2}, {Op::Doze}, {Op::Backlog, 1601}, {Op::Backlog, 1602},
        {Op::Backlog, 1641}, {Op::Wake}},
       {"voice/003@83", "voice/006@83"}},
      {"priority prompts survive a backlog",
       nullptr,
       {{Op::Volume, 2}, {Op::Doze}, {Op::Backlog, 1601}, {Op::Backlog, 1602},
        {Op::Backlog, 1666}, {Op::Backlog, 1654}, {Op::Backlog, 1603}, {Op::Wake}},
       {"safety/302@83", "beep/007@83", "voice/020@83"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bbx_cfg_info = BBX_CONFIG_INFO{};
    if (row.group_off != nullptr) row.group_off(bbx_cfg_info);
    ASSERT_EQ(StartAudioCtrl(), 0);
    for (const auto& s : row.steps) {
      switch (s.op) {
        case Op::Queue:
          AudioCtrl_PlayVoice(unsigned(s.arg), 1);
          wait_queue_empty();
          break;
        case Op::Now: EXPECT_EQ(AudioCtrl_PlayVoice(unsigned(s.arg), 0), 0); break;
        case Op::Backlog: AudioCtrl_PlayVoice(unsigned(s.arg), 1); break;
        case Op::Doze:
          bbx_doze_mode = 1;
          std::this_thread::sleep_for(150ms);
          break;
        case Op::Wake: bbx_doze_mode = 0; break;
        case Op::Volume: bbx_cfg_info_last.Environment_cfg.m_Volume = uint8_t(s.arg); break;
        case Op::Restart:
          wait_queue_empty();
          std::this_thread::sleep_for(400ms);
          StopAudioCtrl();
          ASSERT_EQ(StartAudioCtrl(), 0);
          break;
      }
    }
    EXPECT_EQ(wait_played(row.played.size()), row.played);
    StopAudioCtrl();
    EXPECT_EQ(msg_queue_waiting(qid_), 0);
  }
}

TEST_F(AudioBox, FramesAreWholeAndShortSoundsPadded) {
  bbx_cfg_info_last.Environment_cfg.m_Volume = 2;
  auto small = test_pcm(1000, 0x0a0a);
  auto odd = test_pcm(10000, 0x0b0b);  // four frames and 1,808 bytes that are not played
  ASSERT_TRUE(test_file_write(gAudioPathTable[0], test_wav_bytes({{"data", small}})));
  ASSERT_TRUE(test_file_write(gAudioPathTable[62], test_wav_bytes({{"LIST", {1, 2, 3, 4}}, {"data", odd}})));
  ASSERT_EQ(StartAudioCtrl(), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(AudioCtrl_PlayVoice(1600, 0), 0);
  // At once means the caller waits for four 64-ms frames and the 50-ms tail.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_EQ(AudioCtrl_PlayVoice(1662, 1), 0);
  wait_played(2);
  auto all = played_read();
  ASSERT_GE(all.size(), 2u);
  const Played& a = all[all.size() - 2];
  const Played& b = all.back();
  EXPECT_EQ(a.rate, 16000);
  EXPECT_EQ(a.bits, 16);
  EXPECT_EQ(a.channels, 1);
  ASSERT_EQ(a.pcm.size(), 8192u);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), a.pcm.begin()));
  EXPECT_TRUE(std::all_of(a.pcm.begin() + 1000, a.pcm.end(), [](uint8_t v) { return v == 0; }));
  ASSERT_EQ(b.pcm.size(), 8192u);
  EXPECT_TRUE(std::equal(b.pcm.begin(), b.pcm.end(), odd.begin()));
  EXPECT_GE(b.start_ms, a.end_ms);
  EXPECT_GE(b.end_ms - b.start_ms, 250);  // played in real time
}

TEST_F(AudioBox, MuteAndNoPlayer) {
  EXPECT_EQ(AudioCtrl_PlayVoice(1659, 1), -1);
  EXPECT_EQ(AudioCtrl_GetMute(), 1);
  ASSERT_EQ(StartAudioCtrl(), 0);
  bbx_cfg_info_last.Environment_cfg.m_Volume = 2;
  EXPECT_EQ(AudioCtrl_GetMute(), 0);
  AudioCtrl_SetMute(1);
  EXPECT_EQ(AudioCtrl_PlayVoice(1659, 1), 0);
  EXPECT_EQ(msg_queue_waiting(qid_), 0);
  AudioCtrl_SetMute(0);
  EXPECT_EQ(AudioCtrl_PlayVoice(1823 + 1, 1), 0);
  EXPECT_EQ(AudioCtrl_PlayVoice(1599, 0), 0);
  EXPECT_EQ(wait_played(0), std::vector<std::string>{});
}

TEST_F(AudioBox, PreloadedSound) {
  AUDIO_SOUND sound{};
  EXPECT_EQ(AudioCtrl_LoadSound(nullptr, &sound), -1);
  EXPECT_EQ(AudioCtrl_LoadSound("/mnt/exUDISK/audio/none.wav", &sound), -1);
  std::string bad = "/mnt/exUDISK/audio/bad.wav";
  ASSERT_TRUE(test_file_write(bad, {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}));
  EXPECT_EQ(AudioCtrl_LoadSound(bad.c_str(), &sound), -2);
  ASSERT_TRUE(test_file_write(bad, test_wav_bytes({{"data", test_pcm(8, 1)}})));
  EXPECT_EQ(AudioCtrl_LoadSound(bad.c_str(), &sound), -3);

  EXPECT_EQ(AudioCtrl_LoadSound(gAudioPathTable[1657 - AUDIO_PROMPT_FIRST], &sound), int(kPromptBytes));
  EXPECT_EQ(AudioCtrl_PlaySound(&sound, 1), -1);  // no player yet
  ASSERT_EQ(StartAudioCtrl(), 0);
  bbx_cfg_info_last.Environment_cfg.m_Volume = 0;
  EXPECT_EQ(AudioCtrl_PlaySound(&sound, 1), 0);
  bbx_cfg_info_last.Environment_cfg.m_Volume = 3;
  EXPECT_EQ(AudioCtrl_PlaySound(&sound, 1), 0);
  AudioCtrl_FreeSound(&sound);
  EXPECT_EQ(sound.data, nullptr);
  EXPECT_EQ(wait_played(2), (std::vector<std::string>{"beep/004@77", "beep/004@90"}));
}

// The player waits in the queue instead of polling it: requests that arrive while the device
// dozes stay queued until the wake, in their order, also over a stop and start of the player.
TEST_F(AudioBox, RequestsDuringDozeWaitForWakeAndKeepOrderOverStop) {
  bbx_cfg_info = BBX_CONFIG_INFO{};
  bbx_cfg_info_last.Environment_cfg.m_Volume = 2;
  ASSERT_EQ(StartAudioCtrl(), 0);
  bbx_doze_mode = 1;
  std::this_thread::sleep_for(150ms);
  AudioCtrl_PlayVoice(1601, 1);
  AudioCtrl_PlayVoice(1659, 1);
  EXPECT_EQ(wait_played(0), std::vector<std::string>{});
  StopAudioCtrl();
  EXPECT_EQ(msg_queue_waiting(qid_), 2);

  ASSERT_EQ(StartAudioCtrl(), 0);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(wait_played(0), std::vector<std::string>{});
  bbx_doze_mode = 0;
  // Their output value belonged to the stopped player; only what plays, in which order, is
  // checked here.
  const auto played = wait_played(2);
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(played[0].rfind("voice/001@", 0), 0u) << played[0];
  EXPECT_EQ(played[1].rfind("beep/005@", 0), 0u) << played[1];
  // An idle player stops at once.
  StopAudioCtrl();
  EXPECT_EQ(msg_queue_waiting(qid_), 0);
}

// A request the player has taken from the queue plays before any prompt asked for after the
// take, one played at once included: each round asks for the immediate prompt the moment the
// queued one has left the queue, the tightest interleaving a caller can make.
TEST_F(AudioBox, TakenRequestPlaysBeforeALaterImmediateOne) {
  bbx_cfg_info_last.Environment_cfg.m_Volume = 2;
  ASSERT_EQ(StartAudioCtrl(), 0);
  constexpr int kRounds = 6;
  std::vector<std::string> expected;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(AudioCtrl_PlayVoice(1601, 1), 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (msg_queue_waiting(qid_) > 0 && std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_EQ(AudioCtrl_PlayVoice(1659, 0), 0);
    expected.insert(expected.end(), {"voice/001@83", "beep/005@83"});
  }
  EXPECT_EQ(wait_played(expected.size()), expected);
}

// Callers keep asking for prompts, at once and queued, while the player is stopped and
// started again: no request may touch a released player (the sanitizer build checks).
TEST_F(AudioBox, StopAndRestartUnderLoad) {
  bbx_cfg_info_last.Environment_cfg.m_Volume = 2;
  std::atomic<bool> done{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t)
    callers.emplace_back([&, t] {
      while (!done) {
        int r = AudioCtrl_PlayVoice(1657, t % 2);
        EXPECT_TRUE(r == 0 || r == -1) << r;
        AudioCtrl_GetMute();
        std::this_thread::sleep_for(20ms);
      }
    });
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(StartAudioCtrl(), 0);
    std::this_thread::sleep_for(150ms);
    StopAudioCtrl();
    std::this_thread::sleep_for(20ms);
  }
  done = true;
  for (auto& c : callers) c.join();
  // Requests left on the queue by the last run are someone else's backlog: drain them.
  StartAudioCtrl();
  wait_queue_empty();
}

}  // namespace
