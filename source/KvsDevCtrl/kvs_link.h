// The cloud agent unit's seam, in a header of its own so that the unit's command and JSON
// files reach it without the message handler's header. The handler defines it.
#pragma once

#include <cstdint>

struct AiEventCounts;

// The unit's seam: clocks and pauses (tests drive them virtually) and where the agent keeps its
// files. Set before the first message.
struct KvsLink {
  int64_t (*monoNow)();       // monotonic seconds (the keep-alive's clock)
  long (*usecNow)();          // microseconds field of the time of day (reply file names)
  void (*sleepMs)(int ms);    // the keep-alive's pauses
  const char* agentDir;       // the agent's folder: request and event files live directly in it
  const char* requestSuffix;  // a request file's name ends with this
  const char* uploadSuffix;   // an event video's name ends with this
  // What the information reply reads outside the process: the last parking period of the
  // drive log, its AI event counts (both SQLite on the card) and the hardware address (a
  // program run). A fuzz target puts cheap stand-ins here.
  int (*parkTimes)(int* start, int* end);
  int (*aiEventCounts)(int start, int end, AiEventCounts* counts);
  int (*macId)(char mac[18], char suffix[7]);
};
extern KvsLink kvsLink;
KvsLink kvsLinkDefaults();
