// Sleeping mutexes, plain and killable, as the kernel offers them.
#pragma once

#include <condition_variable>
#include <mutex>

struct mutex {
  std::mutex m;
  std::condition_variable cv;
  bool locked = false;
};

#define DEFINE_MUTEX(name) struct mutex name

// Makes the mutex unlocked. Calling it on a mutex that nobody holds or waits for is allowed
// (the core re-initialises its global mutex at every first mount step).
void mutex_init(struct mutex *lock);
void mutex_lock(struct mutex *lock);
// 0 with the lock held; -EINTR without it when the task has a fatal signal pending.
int mutex_lock_killable(struct mutex *lock);
namespace kstub {
// Called at the start of every mutex_lock (killable false) and mutex_lock_killable (true), in
// the caller's thread (nullptr: none): tests let another task take the lock just then, as one
// that came between would, and give it back when the caller must have it.
void set_lock_hook(void (*hook)(struct mutex *lock, bool killable));
}  // namespace kstub
// 1 when taken, 0 when it was held.
int mutex_trylock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
int mutex_is_locked(struct mutex *lock);
