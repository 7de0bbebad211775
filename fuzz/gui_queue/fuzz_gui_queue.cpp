// Bodies on queue 1001, as any local process may send them: the input is a run of messages of
// one body each (the last may be short), taken in turn by GUICtrl_Thread's own pass and acted
// on (window start, user event, dialog reset), each followed by the pass that finds the queue
// empty. A window code starts its window thread for real, so the user events of the messages
// after it reach that window's handlers; the input ends with the close code as GUICtrl sends
// it, and the window must end within a bounded wait. Queues and sleeps are stand-ins
// (device_stubs.h), in the window thread as well.
#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Gui/GuiCtrl.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"
#include "device_stubs.h"

namespace {

constexpr size_t kBody = sizeof(BBX_MSG_DATA);
constexpr size_t kMaxMessages = 8;
// A window that ignores the close for this long is a hang.
constexpr int kCloseMs = 2000;
// A running window that has not polled its queue empty for this long is stuck.
constexpr auto kIdleWait = std::chrono::milliseconds(2000);

// Polls that found SDL's queue empty (linked with --wrap=SDL_PollEvent). Only window threads
// poll while the messages go in: a count that moved after a window's start tells that the
// window is past dropping the events queued before its loop.
std::atomic<unsigned> emptyPolls;
thread_local bool fuzzThread;

bool queued() {
  SDL_Event ev;
  return SDL_PeepEvents(&ev, 1, SDL_PEEKEVENT, SDL_ALLEVENTS) > 0;
}

// Waits until the running window, if any, has taken what the passes pushed and, when it has
// just started (`started`, with `before` the count read before its start), reached its loop.
void window_settle(bool started, unsigned before) {
  const auto until = std::chrono::steady_clock::now() + kIdleWait;
  while ((started && emptyPolls == before) || queued()) {
    if (gui_window_join(0)) return;
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "window thread took no event for %lld ms\n",
                   static_cast<long long>(kIdleWait.count()));
      std::abort();
    }
    std::this_thread::yield();
  }
}

}  // namespace

extern "C" int __real_SDL_PollEvent(SDL_Event* ev);
// With its sleeps stood in, a window loop would spin on the queue and starve the pushes of
// the fuzzing thread on SDL's lock: an empty poll of a window waits up to 1 ms for a push.
extern "C" int __wrap_SDL_PollEvent(SDL_Event* ev) {
  const unsigned seen = gui_event_count();
  const int ret = __real_SDL_PollEvent(ev);
  if (ret == 0) {
    emptyPolls.fetch_add(1);
    if (!fuzzThread) gui_event_wait(seen, 1);
  }
  return ret;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fuzz_threads_start_stubbed();
    // A window code while another window runs waits for it to end: kept short, the wait still
    // lets a closing window end and a running one time out.
    gui_window_join_timeout_ms = 1;
    return SDL_Init(SDL_INIT_VIDEO) == 0;
  }();
  (void)ready;
  FuzzStubbed stubbed;
  fuzzThread = true;
  size_t at = 0;
  for (size_t i = 0; i < kMaxMessages && (i == 0 || at < size); ++i) {
    const size_t n = size - at < kBody ? size - at : kBody;
    fuzz_inbox_put(data + at, n);
    at += n;
    const bool running = !gui_window_join(0);
    const unsigned before = emptyPolls;
    gui_pass(MSG_KEY_GUI_CTRL);
    gui_pass(MSG_KEY_GUI_CTRL);
    const bool started = !running && !gui_window_join(0);
    if (at < size && (started || running)) window_settle(started, before);
  }
  BBX_MSG_DATA close{};
  close.msg_id = WND_CLOSE;
  gui_act(close);
  if (!gui_window_join(kCloseMs)) {
    std::fprintf(stderr, "window thread still running %d ms after the close\n", kCloseMs);
    std::abort();
  }
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
  }
  return 0;
}
