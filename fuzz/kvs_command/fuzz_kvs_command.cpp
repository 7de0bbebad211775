// One cloud command's request text (JSON: "command" and its "params") run through its handler:
// settings writes and commits, recording and live-view requests, the reports and the checks of
// a download request. Queues, programs, pauses and thread starts go to the stand-ins, so a
// download is refused at its thread's start and every reply lands in "/tmp". The information
// reply's card database and hardware-address program get stand-ins that answer at once (the
// body decides nothing about them), and each command's reply reuses one file name, so "/tmp"
// does not fill up over a long run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "KvsDevCtrl/KvsDevCtrl.h"
#include "KvsDevCtrl/KvsJson.h"
#include "cloud/DriveLog/vexa_ai.h"
#include "device_stubs.h"
#include "fuzz_accept.h"

namespace {

// A parking period with AI events: the reply's event table is filled from them.
int park_times(int* start, int* end) {
  *start = 1700000000;
  *end = 1700003600;
  return 0;
}

int ai_event_counts(int, int, AiEventCounts* counts) {
  for (int i = 0; i < 27; ++i) counts->count[i] = uint8_t(i);
  return 0;
}

int mac_id(char mac[18], char suffix[7]) {
  std::snprintf(mac, 18, "00:1a:2b:3c:4d:5e");
  std::snprintf(suffix, 7, "3C4D5E");
  return 0;
}

}  // namespace

// Every reply is a tree of small cJSON blocks. With ASan's default quarantine (256 MB) each
// freed block waits so long that nearly every allocation of a run of a minute takes a fresh
// page, and the page faults, not the handlers, set the pace (a few hundred inputs a second). A
// use after free inside one input, or within thousands of inputs, is still caught.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    KvsDevCtrlInit();
    kvsLink.usecNow = [] { return 0L; };
    kvsLink.parkTimes = park_times;
    kvsLink.aiEventCounts = ai_event_counts;
    kvsLink.macId = mac_id;
    return true;
  }();
  (void)ready;
  FuzzStubbed stubbed;
  const std::string text(reinterpret_cast<const char*>(data), size);
  KVS_SESSION_BLOCK block{};
  block.session[0] = 's';
  // 0 when a known command ran its handler with whatever params the text carried.
  if (handleKvsCommand(text.c_str(), &block, int(text.size())) == 0) fuzz_accepted();
  return 0;
}
