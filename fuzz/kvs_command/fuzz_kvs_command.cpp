// One cloud command's request text (JSON: "command" and its "params") run through its handler:
// settings writes and commits, recording and live-view requests, the reports and the checks of
// a download request. Queues, programs, pauses and thread starts go to the stand-ins, so a
// download is refused at its thread's start and every reply lands in "/tmp".
#include <cstddef>
#include <cstdint>
#include <string>

#include "KvsDevCtrl/KvsDevCtrl.h"
#include "KvsDevCtrl/KvsJson.h"
#include "device_stubs.h"
#include "fuzz_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    KvsDevCtrlInit();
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
