/*
 * Checks the decoding of command words on its own, without queues or threads. A table passes each
 * combination through tmsg_words_valid and then tmsg_decode, in the order the port uses, and
 * compares every field of the resulting action. Ignored combinations are expected to give command
 * 0. A second test covers a word that fills its whole field.
 */
#include "Tmsg/tmsg_command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

namespace {

struct Words {
  char w[TMSG_WORDS][TMSG_WORD_LEN] = {};
  // Takes at most five words. Copying stops at 9 characters, so the zeroed tenth byte stays as
  // terminator.
  Words(std::initializer_list<const char*> list) {
    int i = 0;
    for (const char* s : list) std::strncpy(w[i++], s, TMSG_WORD_LEN - 1);
  }
};

TEST(TmsgCommand, WordTable) {
  struct Case {
    Words words;
    int command, value, action;
    bool start, stop;
  };
  const Case cases[] = {
      {{"rtsp", "start"}, 659, 0, 0, false, false},
      {{"rtsp", "end"}, 660, 0, 0, false, false},
      {{"rtsp", "switch"}, 663, 700, 0, false, false},
      {{"rtsp", "vod", "start", "demo_mp4"}, 673, 0, 4, false, false},
      {{"rtsp", "vod", "start", "demo_avi"}, 673, 0, 3, false, false},
      {{"rtsp", "vod", "start", "other"}, 673, 0, 0, false, false},
      {{"rtsp", "vod", "switch"}, 675, 0, 0, false, false},
      {{"wifi", "start"}, 669, 0, 0, true, false},
      {{"wifi", "stop"}, 670, 0, 0, false, true},
      {{"wifi", "restart"}, 0, 0, 0, false, false},
      {{"rtsp", "vod", "stop"}, 0, 0, 0, false, false},
      {{"RTSP", "start"}, 0, 0, 0, false, false},
      {{}, 0, 0, 0, false, false},
  };
  for (const auto& c : cases) {
    // Names the failing row by its words.
    SCOPED_TRACE(testing::Message() << c.words.w[0] << " " << c.words.w[1] << " "
                                    << c.words.w[2] << " " << c.words.w[3]);
    ASSERT_TRUE(tmsg_words_valid(c.words.w));
    TmsgAction a = tmsg_decode(c.words.w);
    EXPECT_EQ(a.command, c.command);
    EXPECT_EQ(a.request_value, c.value);
    EXPECT_EQ(a.request_action, c.action);
    EXPECT_EQ(a.wifi_start, c.start);
    EXPECT_EQ(a.wifi_stop, c.stop);
  }
}

TEST(TmsgCommand, WordWithoutTerminatorIsMalformed) {
  Words ok{"rtsp", "start"};
  EXPECT_TRUE(tmsg_words_valid(ok.w));
  Words bad{"rtsp", "start"};
  // The fifth word takes part in no command, yet it makes the whole message malformed.
  std::memset(bad.w[4], 'z', TMSG_WORD_LEN);
  EXPECT_FALSE(tmsg_words_valid(bad.w));
}

}  // namespace
