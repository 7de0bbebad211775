// Counting semaphores; killable and timed waits look at the task's signal state.
#include "kstub/semaphore.h"

#include <cerrno>
#include <chrono>

#include "kstub/kthread.h"
#include "kstub/sched.h"

void sema_init(struct semaphore *sem, int val) {
  std::lock_guard<std::mutex> hold(sem->m);
  sem->count = val;
}

void up(struct semaphore *sem) {
  {
    std::lock_guard<std::mutex> hold(sem->m);
    sem->count++;
  }
  sem->cv.notify_one();
}

void down(struct semaphore *sem) {
  std::unique_lock<std::mutex> hold(sem->m);
  sem->cv.wait(hold, [sem] { return sem->count > 0; });
  sem->count--;
}

int down_killable(struct semaphore *sem) {
  std::unique_lock<std::mutex> hold(sem->m);
  while (sem->count <= 0) {
    if (fatal_signal_pending(kstub_current())) return -EINTR;
    sem->cv.wait_for(hold, std::chrono::milliseconds(2));
  }
  sem->count--;
  return 0;
}

int down_trylock(struct semaphore *sem) {
  std::lock_guard<std::mutex> hold(sem->m);
  if (sem->count <= 0) return 1;
  sem->count--;
  return 0;
}

int down_timeout(struct semaphore *sem, long timeout) {
  std::unique_lock<std::mutex> hold(sem->m);
  if (!sem->cv.wait_for(hold, std::chrono::milliseconds(jiffies_to_msecs(static_cast<unsigned long>(timeout))),
                        [sem] { return sem->count > 0; }))
    return -ETIME;
  sem->count--;
  return 0;
}
