// Tasks and fatal signals: enough for killable waits. Every thread is a task.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#define CAP_SYS_ADMIN 21

struct task_struct {
  std::atomic<bool> fatal_pending{false};  // a fatal signal is waiting for this task
  // The task's effective capabilities, one bit per CAP_ number: every one, as the kernel's own
  // threads have them, unless a caller's are set for the request it serves.
  std::atomic<uint64_t> cap_effective{~uint64_t{0}};
  // The thread whose request the task serves (a host that serves other processes' calls sets
  // it per request), or 0: the task calls for itself.
  pid_t caller = 0;
  // --- second layer (kstub/kthread.h) ---
  pid_t pid = 0;                         // given at the task's first use
  std::atomic<void *> mm{nullptr};       // user address space; none for kernel threads and after exit
  std::atomic<int> sigusr1{0};           // SIGUSR1 deliveries
  std::atomic<bool> kthread_stop{false};
  unsigned int umask = 022;              // the task's file-creation mask
};

// The calling thread's task (the kernel's `current`).
struct task_struct *kstub_current();
int fatal_signal_pending(struct task_struct *p);
// Test hook: deliver a fatal signal (SIGKILL) to a task; killable waits then give -EINTR.
void kstub_send_fatal_signal(struct task_struct *p);
// The calling task's file-creation mask.
unsigned int current_umask();
// Whether the calling task has the capability in its effective set.
bool capable(int cap);
// Test hook: forget the pending signal again (a task that survives the test).
void kstub_clear_fatal_signal(struct task_struct *p);
