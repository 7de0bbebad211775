// Tasks and fatal signals: enough for killable waits. Every thread is a task.
#pragma once

#include <sys/types.h>

#include <atomic>

struct task_struct {
  std::atomic<bool> fatal_pending{false};  // a fatal signal is waiting for this task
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
// Test hook: forget the pending signal again (a task that survives the test).
void kstub_clear_fatal_signal(struct task_struct *p);
