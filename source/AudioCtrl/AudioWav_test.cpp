// WAV header walk, padding and the prompt rules by identifier.
#include "AudioCtrl/AudioWav.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "AudioCtrl/AudioCtrl.h"
#include "AudioCtrl/AudioRules.h"
#include "AudioCtrl/wav_test_util.h"
#include "Setting/BbxConfig_raw.h"

namespace {

// Checks the WAV reader against files built in memory and written to disk, and checks the prompt
// rules and the path table by direct calls. The fixture gives each file test its own temporary
// directory, numbers the files written there and removes the directory afterwards. Larger sets of
// cases sit in tables run by one loop, with a trace naming the case that failed.
class WavFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/audiowavXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string write(const std::vector<uint8_t>& bytes) {
    std::string p = dir_ + "/f" + std::to_string(n_++) + ".wav";
    EXPECT_TRUE(test_file_write(p, bytes));
    return p;
  }
  std::string dir_;
  int n_ = 0;
};

struct HeaderCase {
  const char* name;
  std::vector<uint8_t> bytes;
  int ret;
  int32_t data_length;
  int64_t data_offset;
};

TEST_F(WavFile, HeaderWalk) {
  auto pcm = test_pcm(100, 7);
  auto plain = test_wav_bytes({{"data", pcm}});
  auto not_wave = plain;
  not_wave.at(11) = 'X';  // "WAVX"
  // The head takes 12 bytes and the format chunk 8 + 16, so the first chunk starts at 36 and its
  // body at 44. A LIST chunk of 26 bytes moves the data by 8 + 26 to 78.
  const HeaderCase cases[] = {
      {"data after fmt", plain, 0, 100, 44},
      {"LIST before data", test_wav_bytes({{"LIST", std::vector<uint8_t>(26)}, {"data", pcm}}), 0,
       100, 44 + 8 + 26},
      {"two chunks before data", test_wav_bytes({{"LIST", std::vector<uint8_t>(4)},
                                                 {"fact", std::vector<uint8_t>(4)},
                                                 {"data", pcm}}),
       0, 0, 0},
      {"not WAVE", not_wave, -1, 0, 0},
      {"fmt of 18 bytes", test_wav_bytes({{"data", pcm}}, 16000, 1, 16, 18), -1, 0, 0},
      {"no fmt in 256 bytes", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, -1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary path string lives until the end of this full expression, so the pointer stays
    // valid during fopen.
    FILE* f = std::fopen(write(c.bytes).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    audio_wav_info info{};
    EXPECT_EQ(audio_wav_header_read(f, &info), c.ret);
    std::fclose(f);
    EXPECT_EQ(info.data_length, c.data_length);
    EXPECT_EQ(info.data_offset, c.data_offset);
    // Also covers the case with two chunks before the data: the format fields are filled although
    // no data was found.
    if (c.ret == 0) {
      EXPECT_EQ(info.sample_rate, 16000);
      EXPECT_EQ(info.channels, 1);
      EXPECT_EQ(info.bits_per_sample, 16);
    }
  }
}

TEST_F(WavFile, ShortSoundsArePaddedAndTinyOrUnfoundDataIsRefused) {
  // The two bytes of the mark differ, so swapped or shifted data would fail the comparison.
  auto pcm = test_pcm(1000, 0x1234);
  audio_wav_pcm out{};
  ASSERT_EQ(audio_wav_file_read(write(test_wav_bytes({{"data", pcm}})).c_str(), &out), 1000);
  EXPECT_EQ(out.size, AUDIO_WAV_MIN_BUFFER);
  EXPECT_EQ(std::memcmp(out.data, pcm.data(), 1000), 0);
  for (int i = 1000; i < out.size; ++i) ASSERT_EQ(out.data[i], 0) << i;
  std::free(out.data);

  // Nine bytes is one below the smallest accepted data length.
  EXPECT_EQ(audio_wav_file_read(write(test_wav_bytes({{"data", test_pcm(9, 1)}})).c_str(), &out), -2);
  // The data is the third chunk here, so the header is accepted with length 0 and the result is
  // -2, not -1.
  auto three = test_wav_bytes({{"LIST", {}}, {"fact", {}}, {"data", pcm}});
  EXPECT_EQ(audio_wav_file_read(write(three).c_str(), &out), -2);
  EXPECT_EQ(audio_wav_file_read((dir_ + "/missing.wav").c_str(), &out), -1);
}

TEST(AudioRules, VolumeGroupsAndPriority) {
  // 1601 stays silent at level 0, while the always-audible prompts below are raised to 77.
  EXPECT_EQ(audio_volume_value(0, 1601), 0);
  EXPECT_EQ(audio_volume_value(0, 1659), 77);
  EXPECT_EQ(audio_volume_value(0, 1823), 77);
  EXPECT_EQ(audio_volume_value(1, 1601), 77);
  EXPECT_EQ(audio_volume_value(2, 1601), 83);
  EXPECT_EQ(audio_volume_value(3, 1601), 90);
  // An always-audible prompt gets the normal value at other levels; the exception is for level 0
  // alone.
  EXPECT_EQ(audio_volume_value(4, 1659), 95);
  EXPECT_EQ(audio_volume_value(9, 1601), 83);

  struct GroupCase {
    int id;
    // Lambdas without captures convert to this plain function pointer.
    void (*off)(BBX_CONFIG_INFO&);
  };
  auto wifi = [](BBX_CONFIG_INFO& c) { c.mVoiceWifiOff = 1; };
  auto angle = [](BBX_CONFIG_INFO& c) { c.mVoiceAngleOff = 1; };
  auto option = [](BBX_CONFIG_INFO& c) { c.mVoiceOption374Off = 1; };
  auto record = [](BBX_CONFIG_INFO& c) { c.mVoiceRecordOff = 1; };
  auto event = [](BBX_CONFIG_INFO& c) { c.mVoiceEventOff = 1; };
  const GroupCase groups[] = {
      {1636, wifi}, {1643, wifi}, {1804, angle}, {1810, option},
      {1655, record}, {1813, record}, {1617, event}, {1801, event},
  };
  for (const auto& g : groups) {
    SCOPED_TRACE(g.id);
    // A fresh record for each case leaves just the one switch set, so a prompt tied to the wrong
    // group would fail.
    BBX_CONFIG_INFO cfg{};
    EXPECT_EQ(audio_voice_group_off(&cfg, g.id), 0);
    g.off(cfg);
    EXPECT_EQ(audio_voice_group_off(&cfg, g.id), 1);
    EXPECT_EQ(audio_voice_group_off(&cfg, 1657), 0);  // the key beep has no group
  }
  // These are ends of the priority ranges, and the next list holds numbers just outside them, so a
  // limit moved by one is noticed.
  for (int id : {1654, 1666, 1773, 1790, 1804}) EXPECT_EQ(audio_priority_prompt(id), 1) << id;
  for (int id : {1653, 1655, 1774, 1789, 1805}) EXPECT_EQ(audio_priority_prompt(id), 0) << id;
}

TEST(AudioRules, PathTableSpotChecks) {
  // The index is the prompt number minus 1600, so entry 0 belongs to 1600 and entry 223 to 1823.
  EXPECT_STREQ(gAudioPathTable[0], "/mnt/exUDISK/audio/beep/001.wav");
  EXPECT_STREQ(gAudioPathTable[1617 - 1600], "/mnt/exUDISK/audio/voice/070_1.wav");
  EXPECT_STREQ(gAudioPathTable[1634 - 1600], "/mnt/exUDISK/audio/voice/086.wav");
  EXPECT_STREQ(gAudioPathTable[1757 - 1600], "/mnt/exUDISK/audio/safety/535_2.wav");
  EXPECT_STREQ(gAudioPathTable[1774 - 1600], "/mnt/exUDISK/audio/beep/016.wav");
  EXPECT_STREQ(gAudioPathTable[1803 - 1600], "/mnt/exUDISK/audio/voice/075_2.wav");
  EXPECT_STREQ(gAudioPathTable[1823 - 1600], "/mnt/exUDISK/audio/voice/808.wav");
}

}  // namespace
