// Tasks and fatal signals: enough for killable waits. Every thread is a task.
#pragma once

#include <atomic>

struct task_struct {
  std::atomic<bool> fatal_pending{false};  // a fatal signal is waiting for this task
};

// The calling thread's task (the kernel's `current`).
struct task_struct *kstub_current();
int fatal_signal_pending(struct task_struct *p);
// Test hook: deliver a fatal signal (SIGKILL) to a task; killable waits then give -EINTR.
void kstub_send_fatal_signal(struct task_struct *p);
// Test hook: forget the pending signal again (a task that survives the test).
void kstub_clear_fatal_signal(struct task_struct *p);
