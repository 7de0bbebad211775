// Kernel threads, wait queues with time-outs, killable waits, sleeping, and the task
// registry behind signals and process ids.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kstub/sched.h"
#include "kstub/types.h"

#define HZ 100
#define MAX_SCHEDULE_TIMEOUT 0x7fffffffl
#define ERESTARTSYS 512
#define SIGUSR1 10
#define SIGKILL 9

static inline unsigned long msecs_to_jiffies(unsigned int ms) { return (ms * HZ + 999) / 1000; }
static inline unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned>(j * 1000 / HZ); }
unsigned long kstub_jiffies();
#define jiffies (kstub_jiffies())

// --- kernel threads ----------------------------------------------------------------------------
// Starts fn(data) on a thread of its own; its task, or ERR_PTR(-ENOMEM).
struct task_struct *kthread_run(int (*fn)(void *), void *data, const char *name);
// Asks the thread to stop, wakes it (see wake_up_process) and waits for fn to return; fn's result.
int kthread_stop(struct task_struct *task);
bool kthread_should_stop();
int wake_up_process(struct task_struct *task);

// --- wait queues --------------------------------------------------------------------------------
struct wait_queue_head {
  std::mutex lock;
  std::condition_variable cv;
};
typedef struct wait_queue_head wait_queue_head_t;
static inline void init_waitqueue_head(wait_queue_head_t *) {}
void wake_up(wait_queue_head_t *wq);
#define wake_up_all(wq) wake_up(wq)
#define wake_up_interruptible(wq) wake_up(wq)

namespace kstub {
// Sleeps on wq until cond() holds, the timeout (jiffies; MAX_SCHEDULE_TIMEOUT: none) runs out
// or, when killable, a fatal signal is pending for the calling task, or (in a kernel thread)
// kthread_stop is called. The kernel's results: the jiffies left (at least 1) when cond holds,
// 0 on time-out, -ERESTARTSYS on a fatal signal.
template <typename Cond>
long wait_event_for(wait_queue_head_t *wq, Cond cond, long timeout, bool killable) {
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::milliseconds(timeout == MAX_SCHEDULE_TIMEOUT ? 0 : timeout * 1000 / HZ);
  std::unique_lock<std::mutex> hold(wq->lock);
  for (;;) {
    if (cond()) {
      if (timeout == MAX_SCHEDULE_TIMEOUT) return 1;
      const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      const long left = static_cast<long>((limit - used).count()) * HZ / 1000;
      return left > 0 ? left : 1;
    }
    if (killable && fatal_signal_pending(kstub_current())) return -ERESTARTSYS;
    if (timeout != MAX_SCHEDULE_TIMEOUT && std::chrono::steady_clock::now() - start >= limit) return 0;
    // Signal senders do not know the queue: look at the task's state a few hundred times a second.
    wq->cv.wait_for(hold, std::chrono::milliseconds(2));
  }
}
}  // namespace kstub

#define wait_event_timeout(wq, cond, timeout) kstub::wait_event_for(&(wq), [&] { return (cond); }, (timeout), false)
#define wait_event_killable_timeout(wq, cond, timeout) \
  kstub::wait_event_for(&(wq), [&] { return (cond); }, (timeout), true)
#define wait_event_killable(wq, cond)                                                                   \
  (kstub::wait_event_for(&(wq), [&] { return (cond); }, MAX_SCHEDULE_TIMEOUT, true) < 0 ? -ERESTARTSYS : 0)
#define wait_event(wq, cond) ((void)kstub::wait_event_for(&(wq), [&] { return (cond); }, MAX_SCHEDULE_TIMEOUT, false))

// --- sleeping -----------------------------------------------------------------------------------
void msleep(unsigned int ms);
// Sleeps unless a fatal signal is pending for the task; the milliseconds left when woken early.
unsigned long msleep_interruptible(unsigned int ms);
// Killable sleep in jiffies: 0 when the time ran out, the jiffies left when a fatal signal came.
long schedule_timeout_killable(long timeout);

// --- tasks by process id ------------------------------------------------------------------------
// The task with that id, or NULL (the registry holds every task the stand-in has seen).
struct task_struct *find_task_by_vpid(pid_t pid);
static inline pid_t task_pid_nr(const struct task_struct *t) { return t->pid; }
// Records the signal on the task (tests read kstub_signals_received); 0.
int send_sig(int sig, struct task_struct *task, int priv);
void get_task_struct(struct task_struct *task);
void put_task_struct(struct task_struct *task);

namespace kstub {
// Test hooks: how many times the signal was sent to the task; the task's user address space
// goes (as at exit) or comes back.
int signals_received(struct task_struct *task, int sig);
void task_exit_mm(struct task_struct *task);
void task_restore_mm(struct task_struct *task);
// Kernel threads that have not yet been stopped.
size_t kthread_count();
}  // namespace kstub
