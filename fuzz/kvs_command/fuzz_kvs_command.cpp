// One cloud command's request text (JSON: "command" and its "params"), as the agent's request
// file of message 218 brings it: read from the file, run through its handler (settings writes
// and commits, recording and live-view requests, the reports and the checks of a download
// request), then through the agent's keyword checks (audio, light, camera, the OSD text). The
// session block is a valid one naming the file, with the text's length (kvs_request fuzzes the
// block). Queues, programs, pauses and thread starts go to the stand-ins, so a download is
// refused at its thread's start and every reply lands in "/tmp". The information reply's card
// database and hardware-address program get stand-ins that answer at once (the body decides
// nothing about them), and each command's reply reuses one file name, so "/tmp" does not fill
// up over a long run.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

const char kPath[] = "/tmp/kvs_fuzz_command.json";

bool write_request(const uint8_t* data, size_t size) {
  const int fd = open(kPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  const bool ok = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  return ok;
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
  if (!write_request(data, size)) return 0;
  KVS_SESSION_BLOCK block{};
  block.session[0] = 's';
  std::memcpy(block.path, kPath, sizeof kPath);
  block.length = int32_t(size);
  KvsDevCtrl_func(218, &block);  // reads and removes the file
  // A text up to its first NUL, as the agent's request is read, that names a known command.
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  if (parseKvsCommand(text.c_str()) >= 0) fuzz_accepted();
  return 0;
}
