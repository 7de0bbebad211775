// Tasks, fatal signals, capabilities and sleeping mutexes.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>

#include "kstub/mutex.h"
#include "kstub/sched.h"

namespace kstub {
// Every thread's task, by process id (kthread.cpp looks tasks up here). Never destroyed: a
// thread that outlives the statics (the flusher) drops its task here as it ends.
std::mutex &task_lock() {
  static std::mutex *lock = new std::mutex;
  return *lock;
}
std::map<pid_t, task_struct *> &task_registry() {
  static auto *tasks = new std::map<pid_t, task_struct *>;
  return *tasks;
}
namespace {
char g_user_mm;  // the address space every user task shares in the stand-in
std::atomic<pid_t> g_next_pid{1000};
struct TaskHolder {
  task_struct task;
  TaskHolder() {
    task.pid = g_next_pid++;
    task.mm = &g_user_mm;
    std::lock_guard<std::mutex> hold(task_lock());
    task_registry()[task.pid] = &task;
  }
  ~TaskHolder() {
    std::lock_guard<std::mutex> hold(task_lock());
    task_registry().erase(task.pid);
  }
};
}  // namespace
void *user_mm() { return &g_user_mm; }
}  // namespace kstub

struct task_struct *kstub_current() {
  thread_local kstub::TaskHolder holder;
  return &holder.task;
}

unsigned int current_umask() { return kstub_current()->umask; }

int fatal_signal_pending(struct task_struct *p) { return p->fatal_pending.load() ? 1 : 0; }

void kstub_send_fatal_signal(struct task_struct *p) { p->fatal_pending = true; }

bool capable(int cap) { return cap >= 0 && cap < 64 && (kstub_current()->cap_effective.load() >> cap & 1) != 0; }

void kstub_clear_fatal_signal(struct task_struct *p) { p->fatal_pending = false; }

void mutex_init(struct mutex *lock) {
  std::lock_guard<std::mutex> hold(lock->m);
  lock->locked = false;
}

namespace kstub {
namespace {
std::atomic<void (*)(struct mutex *, bool)> g_lock_hook{nullptr};
}
void set_lock_hook(void (*hook)(struct mutex *, bool)) { g_lock_hook = hook; }
}  // namespace kstub

void mutex_lock(struct mutex *lock) {
  if (auto hook = kstub::g_lock_hook.load(std::memory_order_relaxed)) hook(lock, false);
  std::unique_lock<std::mutex> hold(lock->m);
  lock->cv.wait(hold, [lock] { return !lock->locked; });
  lock->locked = true;
}

int mutex_lock_killable(struct mutex *lock) {
  if (auto hook = kstub::g_lock_hook.load(std::memory_order_relaxed)) hook(lock, true);
  task_struct *self = kstub_current();
  std::unique_lock<std::mutex> hold(lock->m);
  // The signal sender does not know which mutex the task sleeps on, so the wait looks at
  // the task's signal state a few hundred times a second.
  while (lock->locked) {
    if (fatal_signal_pending(self)) return -EINTR;
    lock->cv.wait_for(hold, std::chrono::milliseconds(2));
  }
  lock->locked = true;
  return 0;
}

int mutex_trylock(struct mutex *lock) {
  std::lock_guard<std::mutex> hold(lock->m);
  if (lock->locked) return 0;
  lock->locked = true;
  return 1;
}

void mutex_unlock(struct mutex *lock) {
  {
    std::lock_guard<std::mutex> hold(lock->m);
    lock->locked = false;
  }
  lock->cv.notify_all();
}

int mutex_is_locked(struct mutex *lock) {
  std::lock_guard<std::mutex> hold(lock->m);
  return lock->locked ? 1 : 0;
}
