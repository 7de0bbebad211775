// Test equipment of the window and key tests: SDL with the box's dummy video driver, a probe
// window that records the user events it polls, and readers of the queues the windows write.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Gui/gui_link.h"
#include "Msg/msg_queue.h"
#include "Msg/msg_raw.h"

namespace gui_test {

inline void sdl_up() {
  static bool up = [] {
    // SDL_VIDEODRIVER=dummy comes from the device box.
    return SDL_Init(SDL_INIT_VIDEO) == 0;
  }();
  ASSERT_TRUE(up) << SDL_GetError();
}

inline void sdl_drain() {
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
  }
}

// Prompts go to queue 1002 as the player's queue takes them (the player itself is not run).
inline int prompt_to_queue(unsigned id) {
  AUDIO_MSG m{};
  m.mtype = MSG_TYPE_AUDIO_CTRL;
  m.usrData.msg_id = int32_t(id);
  return msg_queue_send(msg_queue_open(MSG_KEY_AUDIO_CTRL, "test"), &m, sizeof m.usrData);
}

inline std::vector<int> prompts() {
  std::vector<int> out;
  AUDIO_MSG m;
  const int q = msg_queue_open(MSG_KEY_AUDIO_CTRL, "test");
  while (msg_queue_receive(q, &m, sizeof m.usrData, MSG_TYPE_AUDIO_CTRL) >= 0)
    out.push_back(m.usrData.msg_id);
  return out;
}

inline std::vector<BBX_MSG_DATA> hub_msgs() {
  std::vector<BBX_MSG_DATA> out;
  BBX_MSG m;
  const int q = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
  while (msg_queue_receive(q, &m, sizeof m.usrData, MSG_TYPE_DEVICE_CTRL) >= 0)
    out.push_back(m.usrData);
  return out;
}

inline std::vector<int> ids(const std::vector<BBX_MSG_DATA>& v) {
  std::vector<int> out;
  for (const auto& m : v) out.push_back(m.msg_id);
  return out;
}

// Waits (at most 10 s) until `pred` holds.
template <typename Pred>
bool wait_for(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Collects hub messages until `count` arrived (or 10 s passed).
inline std::vector<BBX_MSG_DATA> hub_msgs_until(size_t count) {
  std::vector<BBX_MSG_DATA> got;
  wait_for([&] {
    auto more = hub_msgs();
    got.insert(got.end(), more.begin(), more.end());
    return got.size() >= count;
  });
  return got;
}

// A window thread stand-in: polls SDL's queue and records every user event.
struct UserEvent {
  int code;
  intptr_t data1;
  intptr_t data2;
};
class ProbeWindow {
 public:
  ProbeWindow() : thread_([this] { run(); }) {}
  ~ProbeWindow() {
    stop_ = true;
    thread_.join();
  }
  std::vector<UserEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<int> codes() {
    std::vector<int> out;
    for (const auto& e : events()) out.push_back(e.code);
    return out;
  }

 private:
  void run() {
    while (!stop_) {
      SDL_Event ev;
      while (SDL_PollEvent(&ev)) {
        if (ev.type != SDL_USEREVENT) continue;
        std::lock_guard lock(mutex_);
        events_.push_back({ev.user.code, reinterpret_cast<intptr_t>(ev.user.data1),
                           reinterpret_cast<intptr_t>(ev.user.data2)});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<UserEvent> events_;
  std::thread thread_;
};

inline BBX_MSG_DATA gui_msg(int code, int p1 = 0, int p2 = 0, int p3 = 0, int p4 = 0, int p5 = 0) {
  BBX_MSG_DATA m{};
  m.msg_id = code;
  m.param1 = p1;
  m.param2 = p2;
  m.param3 = p3;
  m.param4 = p4;
  m.param5 = p5;
  return m;
}

inline void send_gui(const BBX_MSG_DATA& d) {
  BBX_MSG m{};
  m.mtype = MSG_TYPE_GUI_CTRL;
  m.usrData = d;
  msg_queue_send(msg_queue_open(MSG_KEY_GUI_CTRL, "test"), &m, sizeof m.usrData);
}

}  // namespace gui_test
