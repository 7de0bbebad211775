// Decoding of the test tool's text commands (five words) into what the test port does.
#pragma once

constexpr int TMSG_WORDS = 5;
constexpr int TMSG_WORD_LEN = 10;  // at most 9 characters and a terminator

struct TmsgAction {
  int command;         // CaptureService command to send, 0 for none
  int request_value;   // value for the request block at +164, 0 to leave it
  int request_action;  // value for the request block at +168, 0 to leave it
  bool wifi_start;     // start the access point after the command
  bool wifi_stop;      // clear the Wi-Fi state before the command
};

// False when a word has no terminator within its 10 bytes: such a message is not acted on.
bool tmsg_words_valid(const char (&words)[TMSG_WORDS][TMSG_WORD_LEN]);
// The action for a valid message; command 0 for a combination the port ignores.
TmsgAction tmsg_decode(const char (&words)[TMSG_WORDS][TMSG_WORD_LEN]);
