// Test-port command words.
#include "Tmsg/tmsg_command.h"

#include <cstring>

// tmsg_decode uses strcmp, which would run past a word without a terminator, so this check has to
// come first.
bool tmsg_words_valid(const char (&words)[TMSG_WORDS][TMSG_WORD_LEN]) {
  for (const auto& w : words)
    if (std::memchr(w, '\0', TMSG_WORD_LEN) == nullptr) return false;
  return true;
}

// Matching is exact and case-sensitive, and further words are ignored: "rtsp", "start", "x" still
// gives 659. Without a match the zeroed action is returned.
TmsgAction tmsg_decode(const char (&words)[TMSG_WORDS][TMSG_WORD_LEN]) {
  auto is = [&](int i, const char* text) { return std::strcmp(words[i], text) == 0; };
  TmsgAction a{};
  if (is(0, "rtsp")) {
    if (is(1, "start")) {
      a.command = 659;
    } else if (is(1, "end")) {
      a.command = 660;
    } else if (is(1, "switch")) {
      a.request_value = 700;
      a.command = 663;
    } else if (is(1, "vod") && is(2, "start")) {
      // Another name still sends 673, but leaves the action at 0, meaning unchanged.
      if (is(3, "demo_mp4")) a.request_action = 4;
      if (is(3, "demo_avi")) a.request_action = 3;
      a.command = 673;
    } else if (is(1, "vod") && is(2, "switch")) {
      a.command = 675;
    }
  } else if (is(0, "wifi")) {
    if (is(1, "start")) {
      a.command = 669;
      a.wifi_start = true;
    } else if (is(1, "stop")) {
      a.wifi_stop = true;
      a.command = 670;
    }
  }
  return a;
}
