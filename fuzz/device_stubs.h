// Stand-ins for what the queue handlers reach outside the process, for the fuzz targets of
// queue bodies (linked with --wrap, see fuzz/CMakeLists.txt): the queues are a one-message
// inbox holding the fuzz input and an outbox that takes everything; programs, sleeps and
// threads do nothing, and processes cannot start.
#pragma once

#include <cstddef>
#include <cstdint>

// The next msgrcv of any queue returns a copy of these bytes as the body (once), with the
// message type asked for; later receives find the queue empty.
void fuzz_inbox_put(const uint8_t* data, size_t size);
// Waits until a receive after the message's own found the queue empty: the receiving loop
// has finished with the message. For a loop that runs in a thread of its own.
void fuzz_inbox_wait_done();

// While one lives, the calling thread's queue calls, programs, sleeps, syncs, thread and
// process starts go to the stand-ins; other threads (libFuzzer's own) keep the real ones.
struct FuzzStubbed {
  FuzzStubbed();
  ~FuzzStubbed();
  FuzzStubbed(const FuzzStubbed&) = delete;
  FuzzStubbed& operator=(const FuzzStubbed&) = delete;
};

// From now on every thread's queue calls go to the stand-ins (for a player thread that the
// unit under test starts itself); programs, sleeps and thread starts stay per thread.
void fuzz_queues_stubbed_everywhere();

// From now on a thread start of a stubbed thread starts the thread for real, and the new
// thread runs stubbed as well (for a target whose handler starts a worker it must reach, such
// as a window thread). The target joins what it started, with a bounded wait.
void fuzz_threads_start_stubbed();
