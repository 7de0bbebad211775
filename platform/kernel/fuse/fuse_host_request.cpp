// The requester as the stand-in sees it while a request is served: its fatal signal and its
// capabilities, set on the task of the thread that serves the request.
//
// The kernel waits for the answer to a request it has sent without letting even SIGKILL end
// the wait: it tells the host of a signal with one INTERRUPT of the request and then waits on.
// A fatal signal of the requester becomes a fatal signal of the serving task, so that the file
// system's killable waits end (-EINTR) and the program can die. A signal the program handles
// must not end them: such a request is looked at again every POLL while it lasts, since a
// SIGKILL after it brings no second INTERRUPT. So is every request that has lasted POLL: a
// program killed while it waits elsewhere closes its descriptors as it exits, and those
// closes (FLUSH) come with no signal left pending and no INTERRUPT. An exiting caller is
// taken for a killed one: no one sees the answer of a close its exit makes (what the close
// leaves unsynced goes out with the release), and it must not wait for good.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fuse_host_internal.h"
#include "kstub/sched.h"

namespace fuse_host {
namespace {

constexpr auto POLL = std::chrono::milliseconds(100);

struct in_flight {
  task_struct *task;  // the serving thread's
  pid_t tid;          // the requesting thread (0: none the host can see)
  bool ends_waits;    // the caller's fatal signal ends the request's waits
  std::chrono::steady_clock::time_point since;
};

struct request_table {
  std::mutex lock;
  std::condition_variable cv;
  std::unordered_map<uint64_t, in_flight> reqs;
  uint64_t next = 1;
  bool ending = false;  // the session ended: every wait ends
  bool stop = true;
  std::thread poller;
} g_reqs;

// A hexadecimal mask line of /proc/<tid>/status ("SigPnd:", "CapEff:"); false when the thread
// is gone or the line missing.
bool status_masks(pid_t tid, const char *const keys[], unsigned long long out[], size_t n) {
  if (tid <= 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(tid));
  FILE *f = std::fopen(path, "re");
  if (!f) return false;
  char line[256];
  size_t found = 0;
  while (found < n && std::fgets(line, sizeof line, f))
    for (size_t i = 0; i < n; i++) {
      const size_t len = std::strlen(keys[i]);
      if (std::strncmp(line, keys[i], len) == 0 && std::sscanf(line + len, " %llx", &out[i]) == 1) found++;
    }
  std::fclose(f);
  return found == n;
}

// The kernel turns a signal that kills by default into SIGKILL for every thread of the group,
// so a pending SIGKILL, the thread's own or its group's, is the one fatal signal to look for.
bool fatal_pending(pid_t tid) {
  static const char *const keys[] = {"SigPnd:", "ShdPnd:"};
  unsigned long long masks[2] = {0, 0};
  if (!status_masks(tid, keys, masks, 2)) return false;
  const unsigned long long kill = 1ull << (SIGKILL - 1);
  return ((masks[0] | masks[1]) & kill) != 0;
}

// A thread on its way out (PF_EXITING in the flags, field 9 of its stat).
bool exiting(pid_t tid) {
  if (tid <= 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(tid));
  FILE *f = std::fopen(path, "re");
  if (!f) return false;
  char line[1024];
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  const char *p = got ? std::strrchr(line, ')') : nullptr;
  if (!p) return false;
  // After the command's closing parenthesis: field 3 (state) onwards.
  unsigned long long flags = 0;
  int field = 2;
  for (const char *at = p + 1; *at && field < 9; ++at)
    if (*at == ' ' && ++field == 9) flags = std::strtoull(at + 1, nullptr, 10);
  constexpr unsigned long long PF_EXITING_FLAG = 0x4;
  return (flags & PF_EXITING_FLAG) != 0;
}

bool caller_killed(pid_t tid) {
  if (auto *hook = g_caller_read_hook.load()) hook();
  return fatal_pending(tid) || exiting(tid);
}

// The caller's /proc files are read without the table's lock: a read of a dying caller's stat
// may sleep in the kernel until that caller's own request is answered, and every request needs
// the lock to begin and end (a host that read them under it hung). A request that ended
// meanwhile is left alone: its thread may serve another by then.
void end_if_still_in_flight(uint64_t id) {
  std::lock_guard<std::mutex> hold(g_reqs.lock);
  auto it = g_reqs.reqs.find(id);
  if (it != g_reqs.reqs.end()) kstub_send_fatal_signal(it->second.task);
}

// Called by the session when the kernel interrupts the request (or at once, when it was
// interrupted before its function was set); also after the request has ended, which the table
// tells.
void on_interrupt(fuse_req_t, void *data) {
  const uint64_t id = reinterpret_cast<uintptr_t>(data);
  pid_t tid;
  {
    std::lock_guard<std::mutex> hold(g_reqs.lock);
    auto it = g_reqs.reqs.find(id);
    if (it == g_reqs.reqs.end() || !it->second.ends_waits) return;
    tid = it->second.tid;
  }
  if (caller_killed(tid)) end_if_still_in_flight(id);
}

void poll_requests() {
  std::unique_lock<std::mutex> hold(g_reqs.lock);
  std::vector<std::pair<uint64_t, pid_t>> asked;
  while (!g_reqs.stop) {
    g_reqs.cv.wait_for(hold, POLL);
    const auto old = std::chrono::steady_clock::now() - POLL;
    asked.clear();
    for (auto &r : g_reqs.reqs)
      if (r.second.ends_waits && r.second.since < old && !fatal_signal_pending(r.second.task))
        asked.emplace_back(r.first, r.second.tid);
    hold.unlock();
    for (const auto &[id, tid] : asked)
      if (caller_killed(tid)) end_if_still_in_flight(id);
    hold.lock();
  }
}

}  // namespace

request_scope::request_scope(fuse_req_t req, signals s) {
  task_struct *self = kstub_current();
  self->umask = 0;  // files are created with the mode the kernel has already masked
  self->cap_effective = ~uint64_t{0};
  self->caller = fuse_req_ctx(req)->pid;
  kstub_clear_fatal_signal(self);  // the thread served another request before
  {
    std::lock_guard<std::mutex> hold(g_reqs.lock);
    id_ = g_reqs.next++;
    g_reqs.reqs[id_] = in_flight{self, fuse_req_ctx(req)->pid, s == signals::end_waits, std::chrono::steady_clock::now()};
    if (g_reqs.ending) kstub_send_fatal_signal(self);
  }
  if (s == signals::end_waits)
    fuse_req_interrupt_func(req, on_interrupt, reinterpret_cast<void *>(static_cast<uintptr_t>(id_)));
}

request_scope::~request_scope() {
  {
    std::lock_guard<std::mutex> hold(g_reqs.lock);
    g_reqs.reqs.erase(id_);
  }
  task_struct *self = kstub_current();
  kstub_clear_fatal_signal(self);
  self->cap_effective = ~uint64_t{0};
  self->caller = 0;
}

// Whether the thread lives in the host's user namespace. Capabilities in another one (any
// user can make one and be its root) give no rights over the volume, as the kernel's
// capable() checks them in the initial namespace.
bool own_user_namespace(pid_t tid) {
  if (tid <= 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/ns/user", static_cast<int>(tid));
  struct stat theirs, mine;
  return ::stat(path, &theirs) == 0 && ::stat("/proc/self/ns/user", &mine) == 0 && theirs.st_dev == mine.st_dev &&
         theirs.st_ino == mine.st_ino;
}

void requester_credentials(fuse_req_t req) {
  static const char *const keys[] = {"CapEff:"};
  const pid_t tid = fuse_req_ctx(req)->pid;
  unsigned long long caps = 0;
  if (!own_user_namespace(tid) || !status_masks(tid, keys, &caps, 1)) caps = 0;  // unknown: no rights
  kstub_current()->cap_effective = caps;
}

void requests_end_waits() {
  std::lock_guard<std::mutex> hold(g_reqs.lock);
  g_reqs.ending = true;
  for (auto &r : g_reqs.reqs) kstub_send_fatal_signal(r.second.task);
}

void requests_serve_waits() {
  std::lock_guard<std::mutex> hold(g_reqs.lock);
  g_reqs.ending = false;
}

void interrupts_start() {
  std::lock_guard<std::mutex> hold(g_reqs.lock);
  if (!g_reqs.stop) return;
  g_reqs.stop = false;
  g_reqs.poller = std::thread(poll_requests);
}

void interrupts_stop() {
  {
    std::lock_guard<std::mutex> hold(g_reqs.lock);
    if (g_reqs.stop) return;
    g_reqs.stop = true;
    g_reqs.cv.notify_all();
  }
  g_reqs.poller.join();
}

std::atomic<void (*)()> g_caller_read_hook{nullptr};

}  // namespace fuse_host
