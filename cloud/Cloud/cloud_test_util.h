// Helpers of the cloud tests: the simulated cloud service (sim/peers/cloud/cloud_server.py) on
// loopback with its test CA, its request log, and a fake clock for the cloud threads.
#pragma once

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/Cloud/cloud_identity.h"
#include "cloud/Cloud/cloud_link.h"

namespace cloud_test {

inline const char* const SERVER = DASHCAM_SOURCE_DIR "/sim/peers/cloud/cloud_server.py";
inline const char* const CERTS = "/tmp/cloud-certs";
// The real ip program (the box's own is a stand-in).
inline const char* const IP = "/run/box/host/usr/bin/ip";

// The box's loopback starts down.
inline void loopback_up() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq req{};
  std::strcpy(req.ifr_name, "lo");
  ioctl(fd, SIOCGIFFLAGS, &req);
  req.ifr_flags |= IFF_UP;
  ioctl(fd, SIOCSIFFLAGS, &req);
  close(fd);
}

inline std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// The helpers run on the machine's own Python and tools in an environment of their own: a
// Python or openssl first on the caller's PATH, or its PYTHONHOME, must not reach them.
inline const char* const CLEAN_ENV = "/usr/bin/env -i PATH=/usr/bin:/bin LANG=C.UTF-8 ";
inline char** clean_environ() {
  static char path[] = "PATH=/usr/bin:/bin";
  static char lang[] = "LANG=C.UTF-8";
  static char* env[] = {path, lang, nullptr};
  return env;
}

// The test certificates, made once per box.
inline void make_certs(const std::string& dir = CERTS) {
  if (exists(dir + "/ca.pem")) return;
  const std::string cmd = std::string(CLEAN_ENV) + "/usr/bin/python3 " + SERVER + " certs " + dir;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// One request as the service logged it.
struct Seen {
  std::string method, path, mode, check, body;
  std::map<std::string, std::string> headers;
  struct Part {
    std::string name, filename, type, text;
  };
  std::vector<Part> parts;
};

inline std::string str_of(const cJSON* o, const char* key) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
  return cJSON_IsString(v) ? v->valuestring : "";
}

// The simulated service, running while the object lives.
class Peer {
 public:
  explicit Peer(const std::string& cert = "good") {
    static int n = 0;
    dir_ = "/tmp/cloud-peer-" + std::to_string(++n);
    std::system(("rm -rf " + dir_ + " && mkdir -p " + dir_).c_str());
    script_ = dir_ + "/script.json";
    log_ = dir_ + "/requests.log";
    const std::string port_file = dir_ + "/port";
    script("{}");
    pid_ = fork();
    if (pid_ == 0) {
      execle("/usr/bin/python3", "python3", SERVER, "serve", "--dir", CERTS, "--cert", cert.c_str(),
             "--script", script_.c_str(), "--log", log_.c_str(), "--port-file", port_file.c_str(),
             static_cast<char*>(nullptr), clean_environ());
      _exit(127);
    }
    for (int i = 0; i < 1000 && !exists(port_file); ++i) usleep(10000);
    port_ = std::atoi(read_text(port_file).c_str());
    CloudEndpoint& e = cloudEndpoint;
    std::snprintf(e.host, sizeof e.host, "cloud.test");
    e.port = port_;
    std::snprintf(e.ca_file, sizeof e.ca_file, "%s/ca.pem", CERTS);
    std::snprintf(e.resolve, sizeof e.resolve, "cloud.test:%d:127.0.0.1", port_);
  }
  ~Peer() { stop(); }
  // Ends the service now: its connections close, so a client still reading one returns.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int port() const { return port_; }
  const std::string& dir() const { return dir_; }

  // The answers per path (see cloud_server.py).
  void script(const std::string& json) {
    const std::string tmp = script_ + ".new";
    std::ofstream(tmp) << json;
    std::rename(tmp.c_str(), script_.c_str());
  }

  std::vector<Seen> requests() const {
    std::vector<Seen> out;
    std::istringstream in(read_text(log_));
    std::string line;
    while (std::getline(in, line)) {
      cJSON* o = cJSON_Parse(line.c_str());
      if (o == nullptr) continue;
      if (cJSON_GetObjectItemCaseSensitive(o, "method") != nullptr) {
        Seen s{str_of(o, "method"),
               str_of(o, "path"),
               str_of(o, "mode"),
               str_of(o, "check"),
               str_of(o, "body"),
               {},
               {}};
        const cJSON* h = cJSON_GetObjectItemCaseSensitive(o, "headers");
        for (const cJSON* kv = h ? h->child : nullptr; kv != nullptr; kv = kv->next)
          if (cJSON_IsString(kv)) s.headers[kv->string] = kv->valuestring;
        const cJSON* parts = cJSON_GetObjectItemCaseSensitive(o, "parts");
        for (const cJSON* p = cJSON_IsArray(parts) ? parts->child : nullptr; p; p = p->next)
          s.parts.push_back(
              {str_of(p, "name"), str_of(p, "filename"), str_of(p, "type"), str_of(p, "text")});
        out.push_back(std::move(s));
      }
      cJSON_Delete(o);
    }
    return out;
  }

  // Waits (up to 20 s) until the service has logged n requests.
  std::vector<Seen> wait_requests(size_t n) const {
    for (int i = 0; i < 2000; ++i) {
      auto r = requests();
      if (r.size() >= n) return r;
      usleep(10000);
    }
    return requests();
  }

 private:
  std::string dir_, script_, log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The body of a logged JSON request, parsed (the caller deletes it).
inline cJSON* json_of(const Seen& s) { return cJSON_Parse(s.body.c_str()); }

inline double num(const cJSON* o, const char* key) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, key);
  return cJSON_IsNumber(v) ? v->valuedouble : -999999;
}

// A cloud id of 32 characters, as the Wi-Fi start derives it.
inline void set_ids() {
  char cloud[CLOUD_ID_SIZE];
  CloudIdFromDeviceId("VEXA_DC200_A1B2C3_0001", cloud, sizeof cloud);
  SetCloudDeviceID("VEXA_DC200_A1B2C3_0001", cloud);
}

// The fake clock of the cloud threads. Each sleep moves time by its length. Threads named in
// `gated` wait for steps the test hands out (one step per sleep); the others run freely with a
// short real pause.
struct FakeClock {
  std::mutex m;
  std::condition_variable cv;
  long long now_ms = 1700000000000LL;
  std::map<std::string, int> budget, waiting;
  std::map<std::string, int> sleeps;  // every sleep, per thread name
  bool gates_open = false;
};

inline FakeClock& clock() {
  static FakeClock c;
  return c;
}

inline std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

inline time_t fake_now() {
  std::lock_guard l(clock().m);
  return static_cast<time_t>(clock().now_ms / 1000);
}

inline void fake_sleep(int ms) {
  FakeClock& c = clock();
  const std::string me = thread_name();
  std::unique_lock l(c.m);
  const bool gated = c.budget.count(me) != 0;
  if (gated) {
    ++c.waiting[me];
    c.cv.notify_all();
    c.cv.wait(l, [&] { return c.budget[me] > 0 || c.gates_open; });
    --c.waiting[me];
    if (c.budget[me] > 0) --c.budget[me];
  }
  c.now_ms += ms;
  ++c.sleeps[me];
  c.cv.notify_all();
  l.unlock();
  usleep(gated ? 0 : 2000);
}

inline void install_fake_clock() {
  {
    std::lock_guard l(clock().m);
    clock().budget.clear();
    clock().waiting.clear();
    clock().sleeps.clear();
    clock().gates_open = false;
  }
  cloudLink.now = fake_now;
  cloudLink.sleepMs = fake_sleep;
}

// Makes the named thread wait for steps from its next sleep on.
inline void gate(const std::string& name) {
  std::lock_guard l(clock().m);
  clock().budget[name] = 0;
}

// Waits (up to 20 s) until the named gated thread sleeps.
inline bool wait_sleeping(const std::string& name) {
  std::unique_lock l(clock().m);
  return clock().cv.wait_for(l, std::chrono::seconds(20),
                             [&] { return clock().waiting[name] > 0; });
}

// Lets the gated thread take n sleeps and waits until it sleeps again.
inline bool step(const std::string& name, int n) {
  std::unique_lock l(clock().m);
  clock().budget[name] += n;
  clock().cv.notify_all();
  return clock().cv.wait_for(l, std::chrono::seconds(20), [&] {
    return clock().budget[name] == 0 && clock().waiting[name] > 0;
  });
}

inline void open_gates() {
  std::lock_guard l(clock().m);
  clock().gates_open = true;
  clock().cv.notify_all();
}

// Polls cond every 5 ms for up to 20 s.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 4000; ++i) {
    if (cond()) return true;
    usleep(5000);
  }
  return cond();
}

}  // namespace cloud_test
