// A message body on queue 1002, as any process may send it: taken by the voice player's own
// thread and acted on (prompt range, backlog and mute rules, the prompt's file). The queue is
// a stand-in (device_stubs.h); the harness waits for the player to finish each message.
#include <cstdlib>

#include "AudioCtrl/AudioCtrl.h"
#include "Setting/BbxConfig.h"
#include "device_stubs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = [] {
    fuzz_queues_stubbed_everywhere();
    bbx_cfg_info_last.Environment_cfg.m_Volume = 3;
    if (StartAudioCtrl() != 0) return false;
    std::atexit(StopAudioCtrl);  // the player thread ends before the process does
    return true;
  }();
  if (!started) __builtin_trap();
  fuzz_inbox_put(data, size);
  fuzz_inbox_wait_done();
  return 0;
}
