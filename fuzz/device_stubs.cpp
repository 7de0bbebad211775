#include "device_stubs.h"
#include "fuzz_accept.h"

#include <pthread.h>
#include <spawn.h>
#include <sys/msg.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
int __real_msgget(key_t key, int flags);
int __real_msgsnd(int qid, const void* msg, size_t size, int flags);
ssize_t __real_msgrcv(int qid, void* msg, size_t size, long type, int flags);
int __real_msgctl(int qid, int cmd, msqid_ds* ds);
int __real_system(const char* command);
void __real_sync();
int __real_usleep(useconds_t us);
unsigned __real_sleep(unsigned s);
int __real_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg);
pid_t __real_fork();
int __real_posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                       const posix_spawnattr_t* attr, char* const argv[], char* const envp[]);
}

namespace {

thread_local bool stubbed;
std::atomic<bool> queues_everywhere{false};
std::atomic<bool> threads_start{false};

struct StubbedStart {
  void* (*fn)(void*);
  void* arg;
};

void* run_stubbed(void* p) {
  const StubbedStart start = *static_cast<StubbedStart*>(p);
  delete static_cast<StubbedStart*>(p);
  stubbed = true;
  return start.fn(start.arg);
}

enum class Inbox { EMPTY, FULL, TAKEN };
std::mutex inbox_mu;
std::condition_variable inbox_cv;
Inbox inbox = Inbox::EMPTY;
std::vector<uint8_t> inbox_body;

bool queues_stubbed() { return stubbed || queues_everywhere; }

}  // namespace

FuzzStubbed::FuzzStubbed() { stubbed = true; }
FuzzStubbed::~FuzzStubbed() { stubbed = false; }

void fuzz_queues_stubbed_everywhere() { queues_everywhere = true; }

void fuzz_threads_start_stubbed() { threads_start = true; }

void fuzz_inbox_put(const uint8_t* data, size_t size) {
  std::lock_guard lk(inbox_mu);
  inbox_body.assign(data, data + size);
  inbox = Inbox::FULL;
  inbox_cv.notify_all();
}

void fuzz_inbox_wait_done() {
  std::unique_lock lk(inbox_mu);
  inbox_cv.wait(lk, [] { return inbox == Inbox::EMPTY; });
}

extern "C" {

int __wrap_msgget(key_t key, int flags) {
  return queues_stubbed() ? static_cast<int>(key) : __real_msgget(key, flags);
}

int __wrap_msgsnd(int qid, const void* msg, size_t size, int flags) {
  return queues_stubbed() ? 0 : __real_msgsnd(qid, msg, size, flags);
}

ssize_t __wrap_msgrcv(int qid, void* msg, size_t size, long type, int flags) {
  if (!queues_stubbed()) return __real_msgrcv(qid, msg, size, type, flags);
  std::unique_lock lk(inbox_mu);
  if (inbox == Inbox::TAKEN) {
    inbox = Inbox::EMPTY;
    inbox_cv.notify_all();
    // A receiving loop in a thread of its own (a player thread) waits here for the next input
    // rather than in its idle sleep, which would pace the fuzzer to one input a sleep. The
    // wait is bounded so that the loop still sees its stop flag.
    if (!stubbed && queues_everywhere) {
      inbox_cv.wait_for(lk, std::chrono::milliseconds(100), [] { return inbox == Inbox::FULL; });
    }
  }
  if (inbox != Inbox::FULL) {
    errno = ENOMSG;
    return -1;
  }
  // A wait that leaves the message queued (no room for its body, no MSG_NOERROR): E2BIG, as
  // the kernel answers it.
  if (size < inbox_body.size() && (flags & MSG_NOERROR) == 0) {
    errno = E2BIG;
    return -1;
  }
  inbox = Inbox::TAKEN;
  fuzz_accepted();  // the handler read the body: what it does with it is the target's
  // As the kernel does with MSG_NOERROR: a longer body is cut to the room given.
  const size_t n = inbox_body.size() < size ? inbox_body.size() : size;
  std::memcpy(msg, &type, sizeof type);
  if (n > 0) std::memcpy(static_cast<char*>(msg) + sizeof(long), inbox_body.data(), n);
  return static_cast<ssize_t>(n);
}

int __wrap_msgctl(int qid, int cmd, msqid_ds* ds) {
  if (!queues_stubbed()) return __real_msgctl(qid, cmd, ds);
  errno = EINVAL;
  return -1;
}

int __wrap_system(const char* command) { return stubbed ? 0 : __real_system(command); }

// The power-off road syncs every file system of the machine: at fuzzing speed, and behind any
// mount that is slow to answer, that is a stall per input.
void __wrap_sync() {
  if (!stubbed) __real_sync();
}

int __wrap_usleep(useconds_t us) { return stubbed ? 0 : __real_usleep(us); }

unsigned __wrap_sleep(unsigned s) { return stubbed ? 0 : __real_sleep(s); }

int __wrap_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
  if (!stubbed) return __real_pthread_create(t, a, f, arg);
  if (!threads_start) return EAGAIN;
  auto* start = new StubbedStart{f, arg};
  const int ret = __real_pthread_create(t, a, run_stubbed, start);
  if (ret != 0) delete start;
  return ret;
}

// A program that a handler starts itself (a card mount starts the FUSE host): a process of
// the sanitized build per input set the pace, about 1 ms each. The start fails as it would
// without resources.
pid_t __wrap_fork() {
  if (!stubbed) return __real_fork();
  errno = EAGAIN;
  return -1;
}

int __wrap_posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                       const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  return stubbed ? EAGAIN : __real_posix_spawn(pid, path, actions, attr, argv, envp);
}

}  // extern "C"
