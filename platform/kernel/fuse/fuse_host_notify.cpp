// Invalidations of names the file system dropped by itself (the oldest recording removed to
// make room for a new one, during the create or open of another file). The kernel holds the
// folder's lock while that request runs, and an invalidation waits for the same lock, so they
// are sent from this thread once the request has been answered.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "fuse_host_internal.h"

namespace fuse_host {
namespace {

struct notify_queue {
  std::mutex lock;
  std::condition_variable cv;
  std::deque<std::pair<fuse_ino_t, std::string>> names;
  bool sending = false;  // an invalidation taken from the queue is on its way to the kernel
  std::condition_variable idle;
  bool stop = false;
  std::thread thread;
} g_notify;

void notifier_main() {
  std::unique_lock<std::mutex> hold(g_notify.lock);
  for (;;) {
    g_notify.cv.wait(hold, [] { return g_notify.stop || !g_notify.names.empty(); });
    if (g_notify.stop) return;
    auto [parent, name] = std::move(g_notify.names.front());
    g_notify.names.pop_front();
    g_notify.sending = true;
    hold.unlock();
    // ENOENT: the kernel no longer holds the name; nothing to drop.
    (void)fuse_lowlevel_notify_inval_entry(g_host.se, parent, name.c_str(), name.size());
    hold.lock();
    g_notify.sending = false;
    g_notify.idle.notify_all();
  }
}

}  // namespace

void notifier_start() {
  std::lock_guard<std::mutex> hold(g_notify.lock);
  if (g_notify.thread.joinable()) return;
  g_notify.stop = false;
  g_notify.names.clear();
  g_notify.thread = std::thread(notifier_main);
}

void notifier_stop() {
  {
    std::lock_guard<std::mutex> hold(g_notify.lock);
    g_notify.stop = true;
  }
  g_notify.cv.notify_all();
  if (g_notify.thread.joinable() && g_notify.thread.get_id() != std::this_thread::get_id()) g_notify.thread.join();
}

bool notifier_wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(g_notify.lock);
  return g_notify.idle.wait_for(hold, limit, [] {
    return g_notify.stop || (g_notify.names.empty() && !g_notify.sending);
  });
}

void notifier_queue(fuse_ino_t parent, const std::string &name) {
  {
    std::lock_guard<std::mutex> hold(g_notify.lock);
    if (g_notify.stop) return;
    g_notify.names.emplace_back(parent, name);
  }
  g_notify.cv.notify_one();
}

}  // namespace fuse_host
