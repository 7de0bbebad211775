// What the FUSE host's sources share: the one volume a host serves and its request tables.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fuse_host.h"
#include "kstub/blkdev.h"

struct super_block;
struct fuse_in_header;

namespace fuse_host {

struct host_state {
  host_options opt;
  std::string proc_rel;  // the module's procfs directory below /proc ("fs/trfs2")
  fuse_session *se = nullptr;
  fuse_session *proc_se = nullptr;
  bool loaded_core = false;
  bool loaded_fs = false;
  bool dev_registered = false;
  std::atomic<bool> volume_mounted{false};
  super_block *sb = nullptr;  // the stand-in volume's super block while it is mounted
};
extern host_state g_host;

// fuse_host_request.cpp: the requester as the stand-in sees it. Every request is served
// inside a scope: the serving thread's task starts clean (no fatal signal, every capability,
// no umask) and takes on the requester's fatal signal when the kernel interrupts the request,
// or when the requester exits killed. A RELEASE is served to its end whatever signal its
// caller has: the kernel cannot take it back, and a release the file system gave up on would
// leave its file open there for good. (A FLUSH may end early: its caller is killed and sees no
// answer, and what it left unsynced goes out with the next sync or the release.)
class request_scope {
 public:
  enum class signals { end_waits, ignored };
  explicit request_scope(fuse_req_t req, signals s = signals::end_waits);
  ~request_scope();
  request_scope(const request_scope &) = delete;
  request_scope &operator=(const request_scope &) = delete;

 private:
  uint64_t id_;
};
// The serving task takes the requester's effective capabilities (none when they cannot be
// read) until the end of the request's scope.
void requester_credentials(fuse_req_t req);
// The thread that looks again at interrupted requests whose signal was not fatal.
void interrupts_start();
void interrupts_stop();
// The session ends: every request being served, and every one served from now on, has its
// waits in the file system ended as by a fatal signal of its caller.
void requests_end_waits();
// A new session: requests wait as their callers let them.
void requests_serve_waits();

// fuse_host_vfs.cpp: the volume's requests.
const fuse_lowlevel_ops &volume_ops();
// Whether serving the request waits for the device (a sync): the reader hands the reading on first.
bool request_waits_for_device(const struct fuse_in_header *in);
// Tests: called as a close or an fsync begins the sync of its file (begins), off every lock,
// and as one begins to wait for another's sync that covers its changes (!begins), under the
// file's sync lock. The first may stall its call; the second must return. nullptr: none.
extern std::atomic<void (*)(bool begins)> g_sync_hook;
// Tests: called as the host begins to read a waiting caller's /proc files (whether it was
// killed), which may sleep in the kernel. nullptr: none.
extern std::atomic<void (*)()> g_caller_read_hook;
// Forgets every node but the root (a fresh mount).
void volume_nodes_reset();
// Ends the procfs directory's session (its entries go with the volume), closes the volume's
// files still open in the stand-in and unmounts the volume there. 0 or -errno.
int volume_unmount();

// fuse_host_store.cpp: the device, written directly with consecutive writes merged (see
// there). nullptr with *err set when it cannot be opened.
std::unique_ptr<kstub::BlockStore> device_store_open(const std::string &path, bool writable, int *err);
// When the write cache writes out data that waits in it while nothing more comes, as a card's
// controller persists what it was given within a short time.
struct write_cache_options {
  // A window not written to for this long goes to the device.
  std::chrono::milliseconds idle{250};
  // How often the cache looks for idle windows by itself (0: only at write_out_idle).
  std::chrono::milliseconds tick{100};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};
class write_cache : public kstub::BlockStore {
 public:
  // Sends every window idle for the bound to the device, in the epoch of its writes.
  virtual void write_out_idle() = 0;
};
// The write cache over any store (its writes come from several threads at once, never two
// overlapping). nullptr when its buffers cannot be had.
std::unique_ptr<write_cache> merging_store_over(std::unique_ptr<kstub::BlockStore> inner,
                                                write_cache_options opt = {});
// fuse_host.cpp: everything written to the device is durable (the file system's own cache
// flushes only keep the order): where close, fsync and unmount answer. 0 or -errno.
int device_sync();

// fuse_host_notify.cpp: names the file system dropped by itself (a recording removed to make
// room), told to the kernel from a thread of their own.
void notifier_start();
void notifier_stop();
// Queues the invalidation of the name in the parent node.
void notifier_queue(fuse_ino_t parent, const std::string &name);
// Waits until every queued invalidation has reached the kernel; false after limit.
bool notifier_wait_idle(std::chrono::milliseconds limit);

// fuse_host_kernel.cpp: the running kernel's mount table (apart: its headers and the
// stand-in's define the same names).
// A FUSE mount whose host has gone answers ENOTCONN: it is taken away before a new one.
void detach_dead_mount(const std::string &dir);
// fuse_host_loop.cpp: the session's loop (see there), until the session ends. 0 or -errno.
int session_loop();
// Makes the loop look at the session's end at once (signal-safe).
void session_wake();
// A request that must see what earlier closes left (every request but those that only use an
// open file, and the closes) waits here until every RELEASE the kernel sent before it is served.
void wait_for_earlier_closes();
// The unmount: every RELEASE read so far is served.
void wait_for_every_close();

// fuse_host_proc.cpp: the procfs directory's requests.
const fuse_lowlevel_ops &proc_ops();
// Serves the session on a thread of its own until proc_serve_stop. 0 or -errno.
int proc_serve_start(fuse_session *se);
// The serving thread answers the request it serves and ends; then the stand-in's files that
// callers left open are closed. The session stays mounted. Nothing when not serving.
void proc_serve_stop();
// fuse_host.cpp: ends the procfs directory's session: served no more, its files closed, its
// device closed (a caller still holding a file gets ENOTCONN) and the directory unmounted.
void proc_unmount();

}  // namespace fuse_host
