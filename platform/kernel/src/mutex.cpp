// Tasks, fatal signals and sleeping mutexes.
#include <cerrno>
#include <chrono>

#include "kstub/mutex.h"
#include "kstub/sched.h"

struct task_struct *kstub_current() {
  thread_local task_struct task;
  return &task;
}

int fatal_signal_pending(struct task_struct *p) { return p->fatal_pending.load() ? 1 : 0; }

void kstub_send_fatal_signal(struct task_struct *p) { p->fatal_pending = true; }

void kstub_clear_fatal_signal(struct task_struct *p) { p->fatal_pending = false; }

void mutex_init(struct mutex *lock) {
  std::lock_guard<std::mutex> hold(lock->m);
  lock->locked = false;
}

void mutex_lock(struct mutex *lock) {
  std::unique_lock<std::mutex> hold(lock->m);
  lock->cv.wait(hold, [lock] { return !lock->locked; });
  lock->locked = true;
}

int mutex_lock_killable(struct mutex *lock) {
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
