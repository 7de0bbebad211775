// Kernel threads, wake-ups, sleeping and tasks by process id.
#include "kstub/kthread.h"

#include <map>
#include <thread>

#include "kstub/vfs_ops.h"

namespace kstub {
// Runs kernel threads on std::thread and gives them stop, sleep, wake and signal calls.
// kthread_run starts a thread and enters its task in g_threads; kthread_stop takes the entry out,
// raises the task's stop flag, wakes sleepers and joins. Sleepers share one condition, g_wake, and
// recheck their own task's flags after each wake-up. Lookup by process id goes through a separate
// registry under task_lock.
std::mutex &task_lock();
std::map<pid_t, task_struct *> &task_registry();
void *user_mm();

namespace {
struct KThread {
  std::thread thread;
  task_struct *task = nullptr;
  int result = 0;
};
std::mutex g_lock;
std::map<task_struct *, KThread *> g_threads;
// Stays null in threads that kthread_run did not start, so kthread_should_stop is false there.
thread_local KThread *t_self = nullptr;
std::condition_variable g_wake;  // kthread_stop and wake_up_process
std::mutex g_wake_lock;
const auto g_start = std::chrono::steady_clock::now();
}  // namespace

int signals_received(struct task_struct *task, int sig) { return sig == SIGUSR1 ? task->sigusr1.load() : 0; }
void task_exit_mm(struct task_struct *task) { task->mm = nullptr; }
void task_restore_mm(struct task_struct *task) { task->mm = user_mm(); }
// A thread whose function has returned still counts until kthread_stop removes it.
size_t kthread_count() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_threads.size();
}
}  // namespace kstub

unsigned long kstub_jiffies() {
  // Multiplying before dividing keeps the fraction until the end: were HZ 250, 10 ms would give
  // 2500 / 1000 = 2.
  return static_cast<unsigned long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - kstub::g_start).count() *
      HZ / 1000);
}

struct task_struct *kthread_run(int (*fn)(void *), void *data, const char *) {
  void *room = kmalloc(1, GFP_KERNEL);  // the shared failure switch decides
  if (!room) return static_cast<task_struct *>(ERR_PTR(-ENOMEM));
  kfree(room);
  auto *k = new kstub::KThread;
  std::mutex started_lock;
  std::condition_variable started;
  bool ready = false;
  // k, fn and data are copied because the thread uses them after this call returns; the start-up
  // locals go by reference and are touched only during the handshake.
  k->thread = std::thread([&, k, fn, data] {
    kstub::t_self = k;
    task_struct *self = kstub_current();
    self->mm = nullptr;
    {
      // Notified under the lock: the caller's frame (the lock, the condition) lives until the
      // caller has seen ready, which it cannot before this thread lets the lock go.
      std::lock_guard<std::mutex> hold(started_lock);
      k->task = self;
      ready = true;
      started.notify_all();
    }
    k->result = fn(data);
  });
  std::unique_lock<std::mutex> hold(started_lock);
  // Until ready is set, k->task is still null and could not serve as the map key.
  started.wait(hold, [&] { return ready; });
  std::lock_guard<std::mutex> reg(kstub::g_lock);
  kstub::g_threads[k->task] = k;
  return k->task;
}

int kthread_stop(struct task_struct *task) {
  kstub::KThread *k;
  {
    std::lock_guard<std::mutex> hold(kstub::g_lock);
    auto it = kstub::g_threads.find(task);
    if (it == kstub::g_threads.end()) return -EINVAL;
    k = it->second;
    // Erasing under the lock lets one caller claim k; a second stop finds no entry and gets
    // -EINVAL.
    kstub::g_threads.erase(it);
  }
  task->kthread_stop = true;
  wake_up_process(task);
  // The result is final only after the join, and g_lock is already free, so other threads can be
  // started or counted meanwhile.
  k->thread.join();
  const int rc = k->result;
  delete k;
  return rc;
}

bool kthread_should_stop() { return kstub::t_self && kstub_current()->kthread_stop.load(); }

int wake_up_process(struct task_struct *) {
  kstub::g_wake.notify_all();
  return 1;
}

// Passing through the lock first means a waiter that tested its condition under it is either
// already waiting or will see the change, so the notify is not lost.
void wake_up(wait_queue_head_t *wq) {
  { std::lock_guard<std::mutex> hold(wq->lock); }
  wq->cv.notify_all();
}

void msleep(unsigned int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

unsigned long msleep_interruptible(unsigned int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  task_struct *self = kstub_current();
  std::unique_lock<std::mutex> hold(kstub::g_wake_lock);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return 0;
    if (fatal_signal_pending(self) || self->kthread_stop) {
      // The remainder is rounded down, then raised by one, so an interrupted sleep never returns
      // 0: 2.5 ms left gives 2 + 1 = 3.
      return static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count()) + 1;
    }
    // Flags are set without g_wake_lock and a fatal signal notifies nobody here, so the wait is
    // cut to 2 ms to look again.
    kstub::g_wake.wait_for(hold, std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(2)));
  }
}

long schedule_timeout_killable(long timeout) {
  const unsigned long left = msleep_interruptible(jiffies_to_msecs(static_cast<unsigned long>(timeout)));
  return left ? static_cast<long>(msecs_to_jiffies(static_cast<unsigned>(left))) : 0;
}

struct task_struct *find_task_by_vpid(pid_t pid) {
  std::lock_guard<std::mutex> hold(kstub::task_lock());
  auto it = kstub::task_registry().find(pid);
  return it == kstub::task_registry().end() ? nullptr : it->second;
}

// SIGUSR1 is counted and SIGKILL sets the fatal flag; other signals are dropped, still with 0.
int send_sig(int sig, struct task_struct *task, int) {
  if (sig == SIGUSR1) task->sigusr1++;
  if (sig == SIGKILL) kstub_send_fatal_signal(task);
  return 0;
}

void get_task_struct(struct task_struct *) {}
void put_task_struct(struct task_struct *) {}
