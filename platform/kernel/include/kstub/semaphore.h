// Counting semaphores and read-write semaphores.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

struct semaphore {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
};
void sema_init(struct semaphore *sem, int val);
void up(struct semaphore *sem);
void down(struct semaphore *sem);
// 0 with the count taken; -EINTR when a fatal signal is pending for the task.
int down_killable(struct semaphore *sem);
// 0 with the count taken, 1 when none was free (no wait).
int down_trylock(struct semaphore *sem);
// 0, or -ETIME after timeout jiffies.
int down_timeout(struct semaphore *sem, long timeout);

struct rw_semaphore {
  std::shared_mutex m;
};
static inline void init_rwsem(struct rw_semaphore *) {}
static inline void down_read(struct rw_semaphore *s) { s->m.lock_shared(); }
static inline void up_read(struct rw_semaphore *s) { s->m.unlock_shared(); }
static inline void down_write(struct rw_semaphore *s) { s->m.lock(); }
static inline void up_write(struct rw_semaphore *s) { s->m.unlock(); }
