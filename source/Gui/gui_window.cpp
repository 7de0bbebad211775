// The SDL user events with their push count, and the one window-thread slot.
#include "Gui/gui_window.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

#include "Gui/gui_link.h"
#include "dashcam/log.h"

// Runs at most one window thread at a time and lets threads sleep until an event is pushed. A
// start joins the previous thread, clears the close request and creates the new thread, all under
// windowMutex. The close request is a separate atomic, so it can be set while a start or join
// holds that lock. A push enters SDL's queue before the counter under eventMutex rises, so a woken
// waiter finds the event there.
std::atomic<int> gui_window_join_timeout_ms{5000};

namespace {

// The one window thread: joinable, so the next window starts only after it ended.
std::mutex windowMutex;
pthread_t windowThread;
bool windowRunning = false;
std::atomic<int> windowCloseRequest;

std::mutex eventMutex;
std::condition_variable eventCv;
unsigned eventCount;

void event_pushed() {
  {
    std::lock_guard lk(eventMutex);
    ++eventCount;
  }
  eventCv.notify_all();
}

// Inside the process, through the link: no queue message can fake the report.
void report_window_failure(int code) {
  if (guiLink.windowStartFailed != nullptr) guiLink.windowStartFailed(code);
}

// Needs windowMutex held. After a timeout windowRunning stays true, so a later call can join the
// same thread.
bool join_locked(int timeout_ms) {
  if (!windowRunning) return true;
  timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += timeout_ms / 1000;
  until.tv_nsec += long(timeout_ms % 1000) * 1000000L;
  // Carries into seconds, as tv_nsec must stay below one second: 1500 ms from 10.7 s gives 11 s +
  // 1200000000 ns, hence 12.2 s.
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  if (pthread_timedjoin_np(windowThread, nullptr, &until) != 0) return false;
  windowRunning = false;
  return true;
}

}  // namespace

int gui_event_push(SDL_Event* ev) {
  const int ret = SDL_PushEvent(ev);
  event_pushed();
  return ret;
}

int gui_push_event(int code, int data1, int data2) {
  SDL_Event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.type = SDL_USEREVENT;
  ev.user.code = code;
  ev.user.data1 = reinterpret_cast<void*>(static_cast<intptr_t>(data1));
  ev.user.data2 = reinterpret_cast<void*>(static_cast<intptr_t>(data2));
  return gui_event_push(&ev);
}

unsigned gui_event_count() {
  std::lock_guard lk(eventMutex);
  return eventCount;
}

// Take `seen` before draining SDL's queue: a push in between then ends the wait at once.
void gui_event_wait(unsigned seen, int timeout_ms) {
  std::unique_lock lk(eventMutex);
  eventCv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return eventCount != seen; });
}

void gui_window_request_close() { windowCloseRequest = 1; }

bool gui_window_close_requested() { return windowCloseRequest != 0; }

bool gui_window_join(int timeout_ms) {
  std::lock_guard lock(windowMutex);
  return join_locked(timeout_ms);
}

int gui_window_start(int code, void* (*fn)(void*), void* arg, const char* name) {
  std::lock_guard lock(windowMutex);
  if (!join_locked(gui_window_join_timeout_ms)) {
    BBX_ERR("window %d not started: the previous window thread is still running\n", code);
    report_window_failure(code);
    return ETIMEDOUT;
  }
  // Cleared after the old thread ended, which may still need it, and before the new one can run.
  windowCloseRequest = 0;
  int ret = pthread_create(&windowThread, nullptr, fn, arg);
  if (ret != 0) {
    BBX_ERR("Error %s Thread creation - failed [%d]\n", name, ret);
    report_window_failure(code);
    return ret;
  }
  pthread_setname_np(windowThread, name);
  windowRunning = true;
  return 0;
}
