// Prompt rules by identifier: volume, voice groups, queue priority.
#include "AudioCtrl/AudioRules.h"

#include <cstdio>
#include <initializer_list>

#include "Setting/BbxConfig_raw.h"

namespace {

// Answers three questions about a prompt from its number alone or with a level or configuration
// record: output volume, whether its voice group is off, and queue priority. The functions look
// the number up in lists of ranges through in_ranges and keep no state.
struct id_range {
  int first;
  int last;
};

bool in_ranges(int id, std::initializer_list<id_range> ranges) {
  // Both ends belong to a range, so a single prompt is written with equal ends, such as {1637,
  // 1637}.
  for (auto r : ranges)
    if (id >= r.first && id <= r.last) return true;
  return false;
}

// Prompts that sound even at volume level 0: volume and recording notices, reset, the
// general notice beep and the cloud notices.
bool always_audible(int id) {
  return in_ranges(id, {{1603, 1609}, {1618, 1619}, {1637, 1637}, {1640, 1640}, {1644, 1650},
                        {1659, 1659}, {1664, 1665}, {1811, 1811}, {1818, 1819}, {1821, 1823}});
}

}  // namespace

int audio_volume_value(int level, int id) {
  static constexpr int kValues[] = {0, 77, 83, 90, 95};
  // Levels outside 0..4 keep this value, the same as level 2.
  int value = 83;
  if (level >= 0 && level <= 4) {
    std::printf("SET_VOLUME_LEVEL_%d\n", level);
    value = kValues[level];
  }
  if (level == 0 && always_audible(id)) value = 77;
  return value;
}

// The first matching group decides, and a prompt in no group gives 0.
int audio_voice_group_off(const BBX_CONFIG_INFO* cfg, int id) {
  if (in_ranges(id, {{1635, 1636}, {1638, 1639}, {1643, 1643}})) return cfg->mVoiceWifiOff == 1;
  if (id == 1804) return cfg->mVoiceAngleOff == 1;
  if (id == 1810) return cfg->mVoiceOption374Off == 1;
  if (in_ranges(id, {{1601, 1602}, {1641, 1642}, {1651, 1651}, {1653, 1653}, {1655, 1655},
                     {1812, 1813}}))
    return cfg->mVoiceRecordOff == 1;
  if (in_ranges(id, {{1612, 1617}, {1624, 1634}, {1790, 1801}})) return cfg->mVoiceEventOff == 1;
  return 0;
}

int audio_priority_prompt(int id) {
  return in_ranges(id, {{1654, 1654}, {1666, 1773}, {1790, 1804}}) ? 1 : 0;
}
