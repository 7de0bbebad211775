// Helpers of the cloud-command tests: a pump that plays the hub's relay on queue 1000 (218..227
// to the unit, the recorder's start and stop reports to the pending reply, everything else
// kept for the checks), the cloud agent peer (sim/peers/cloud_agent.py) and a virtual pause.
#pragma once

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceCtrl/hub_cloud_link.h"
#include "KvsDevCtrl/KvsDevCtrl.h"
#include "Msg/msg_queue.h"

namespace kvs_test {

inline const char* const AGENT = DASHCAM_SOURCE_DIR "/sim/peers/cloud_agent.py";

class Pump {
 public:
  Pump() : thread_([this] { run(); }) {}
  ~Pump() {
    stop_ = true;
    thread_.join();
  }
  void wait_handled(int n) {
    for (int i = 0; i < 4000 && handled_ < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(handled_.load(), n);
  }
  int handled() const { return handled_; }
  std::vector<BBX_MSG_DATA> others() {
    std::lock_guard l(mutex_);
    return others_;
  }
  std::vector<int> other_ids() {
    std::vector<int> ids;
    for (const auto& m : others()) ids.push_back(m.msg_id);
    return ids;
  }
  void clear() {
    std::lock_guard l(mutex_);
    others_.clear();
  }
  // Waits until queue 1000 has been quiet for 50 ms.
  void settle() {
    size_t seen = size_t(-1);
    for (int i = 0; i < 100; ++i) {
      const size_t now = others().size() + size_t(handled_);
      if (now == seen) return;
      seen = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  void run() {
    const int q = msg_queue_open(MSG_KEY_DEVICE_CTRL, "test");
    while (!stop_) {
      BBX_MSG msg{};
      if (msg_queue_receive(q, &msg, sizeof msg.usrData, MSG_TYPE_DEVICE_CTRL) <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      const int id = msg.usrData.msg_id;
      if (id >= 218 && id <= 227) {
        KvsDevCtrl_func(id, &msg.usrData.kvs);
        ++handled_;
        continue;
      }
      // As the hub does for the recorder's reports of a relayed app request.
      if ((id == 60 || id == 62 || id == 75 || id == 76) && msg.usrData.app.source == 1 &&
          hubCloudLink.sendPendingReply != nullptr)
        hubCloudLink.sendPendingReply();
      std::lock_guard l(mutex_);
      others_.push_back(msg.usrData);
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> handled_{0};
  std::mutex mutex_;
  std::vector<BBX_MSG_DATA> others_;
  std::thread thread_;
};

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string run(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// Runs the agent peer and returns its JSON answer (owned by the caller).
inline cJSON* agent(const std::string& args) {
  // Its own environment: a Python first on the caller's PATH must not run it.
  const std::string out =
      run("/usr/bin/env -i PATH=/usr/bin:/bin LANG=C.UTF-8 /usr/bin/python3 " + std::string(AGENT) +
          " " + args);
  cJSON* json = cJSON_Parse(out.c_str());
  EXPECT_NE(json, nullptr) << out;
  return json;
}

// Hands a request over and drains queue 1004 (the pump handles the request meanwhile): up to
// count messages, waiting up to timeout seconds for the first and 0.1 s after each; then waits
// until the pump has handled the request. A request that should get nothing takes a short
// timeout.
// The agent returns as soon as the replies have come (0.1 s after the last), so the bound only
// costs time where no reply is expected; under ASan on a busy machine a reply takes seconds.
inline cJSON* handled_request(Pump& pump, const std::string& text, double timeout = 15,
                              int count = 5) {
  const int before = pump.handled();
  cJSON* answer = agent("request " + shell_quote(text) + " --count " + std::to_string(count) +
                        " --timeout " + std::to_string(timeout) + " --idle 0.1 --gone-wait 0");
  pump.wait_handled(before + 1);
  return answer;
}

inline const cJSON* messages(const cJSON* answer) {
  return cJSON_GetObjectItemCaseSensitive(answer, "messages");
}

inline int num(const cJSON* o, const char* key) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
  return cJSON_IsNumber(v) ? v->valueint : -999;
}

inline std::string str(const cJSON* o, const char* key) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
  return cJSON_IsString(v) ? v->valuestring : "";
}

// The replies (650) of an agent answer, parsed; the caller deletes each.
inline std::vector<cJSON*> replies(const cJSON* answer) {
  std::vector<cJSON*> out;
  const cJSON* m = nullptr;
  cJSON_ArrayForEach(m, messages(answer)) {
    if (num(m, "msg_id") != 650) continue;
    const cJSON* problems = cJSON_GetObjectItemCaseSensitive(m, "problems");
    EXPECT_EQ(cJSON_GetArraySize(problems), 0) << cJSON_PrintUnformatted(problems);
    out.push_back(cJSON_Parse(str(m, "reply").c_str()));
  }
  return out;
}

inline void free_all(std::vector<cJSON*>& v) {
  for (cJSON* j : v) cJSON_Delete(j);
  v.clear();
}

// The one object of a reply's "params".
inline const cJSON* reply_object(const cJSON* reply) {
  return cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(reply, "params"), 0);
}

// The compact JSON text of o.
inline std::string printed(const cJSON* o) {
  char* text = cJSON_PrintUnformatted(o);
  std::string out = text != nullptr ? text : "";
  cJSON_free(text);
  return out;
}

// The names of an object's members, in order.
inline std::vector<std::string> keys(const cJSON* o) {
  std::vector<std::string> out;
  for (const cJSON* m = o != nullptr ? o->child : nullptr; m != nullptr; m = m->next)
    out.push_back(m->string);
  return out;
}

// The pauses of the unit take no real time; each is recorded.
struct VirtualPause {
  static inline std::mutex m;
  static inline std::vector<int> pauses;
  static inline void (*hook)(int ms) = nullptr;
  static void sleep(int ms) {
    if (hook != nullptr) hook(ms);
    std::lock_guard l(m);
    pauses.push_back(ms);
  }
  static void install() {
    std::lock_guard l(m);
    pauses.clear();
    hook = nullptr;
    kvsLink.sleepMs = sleep;
  }
};

// Everything the process writes to stdout (the log) while it lives.
class LogCapture {
 public:
  LogCapture() {
    std::fflush(stdout);
    fd_ = mkstemp(path_);
    saved_ = dup(1);
    dup2(fd_, 1);
  }
  ~LogCapture() {
    restore();
    close(fd_);
    unlink(path_);
  }
  std::string text() {
    restore();
    std::string out;
    char buf[4096];
    lseek(fd_, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  char path_[32] = "/tmp/kvs_log_XXXXXX";
  int fd_ = -1, saved_ = -1;
};

// Sends a message to queue 1000 as another process would.
inline void post(int msg_id, int source) {
  BBX_MSG msg{};
  msg.mtype = MSG_TYPE_DEVICE_CTRL;
  msg.usrData.msg_id = msg_id;
  msg.usrData.app.source = uint8_t(source);
  msg_queue_send(msg_queue_open(MSG_KEY_DEVICE_CTRL, "test"), &msg, sizeof msg.usrData);
}

inline void drain_cloud_queue() {
  const int q = msg_queue_open(MSG_KEY_CLOUD, "test");
  CLOUD_MSG m;
  while (msg_queue_receive(q, &m, sizeof m.usrData, MSG_TYPE_CLOUD) > 0) {
  }
}

}  // namespace kvs_test
