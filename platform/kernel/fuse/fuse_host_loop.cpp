// The session's loop: one thread at a time reads the device and serves what it reads itself, so
// that a short request costs no hand-off between threads and the host knows the order in which
// the kernel sent its requests. A request that may wait (a sync, a write at its folder's gate, a
// call behind another's lock) must not stop the reading: the reading passes to another thread
// (a spare, or a new one) when the reader starts a request known to wait for the device, or when
// a watcher sees it serving one request for TAKEOVER. The thread that served on finishes its
// request and becomes a spare (a few are kept). So however many calls wait, each on a thread of
// its own, there is a reader: a close, another program's lookup and an INTERRUPT are always read
// and served.
//
// The kernel sends a file's RELEASE (its last reference gone: every descriptor, dup, fork and
// mapping of it) before the close(2) that dropped it returns, but does not wait for the answer.
// On the device the last close has ended the file by then. So that every later call, of any
// program, sees what that close leaves (the size cut to the data, the room back in the ring, the
// write gate's count, the file no longer open), a request read after a RELEASE waits until that
// release is served before it reaches the file system; requests that only use an open file
// (read, write, flush, fsync) and the closes themselves do not wait.
//
// When the session ends (SIGTERM, host_stop, the connection gone) every wait in the file system
// of a request being served ends as a caller's fatal signal ends it, and the loop returns once
// every request has been answered.
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "fuse_host_internal.h"

namespace fuse_host {
namespace {

// How long the reader may serve one request before another thread reads in its place.
constexpr auto TAKEOVER = std::chrono::milliseconds(20);
// Threads kept waiting to read; more end.
constexpr unsigned SPARES = 4;

struct close_order {
  std::mutex lock;
  std::condition_variable cv;
  uint64_t releases = 0;       // RELEASE requests read so far
  std::set<uint64_t> running;  // their numbers while they are served
  bool ended = false;          // the session ended: nothing waits for a close any more
} g_order;

thread_local uint64_t t_releases_before = 0;  // RELEASEs read before the request this thread serves
thread_local uint64_t t_release = 0;          // its own number, when it is a RELEASE

struct loop_state {
  std::mutex lock;
  std::condition_variable spare_cv;  // spares wait for the reading
  std::condition_variable watch_cv;  // the watcher waits for a busy reader
  std::condition_variable done_cv;   // the loop waits for its threads to end
  uint64_t next_id = 1;
  uint64_t reader = 0;  // the thread that reads (0: the next spare takes it)
  bool busy = false;    // the reader serves what it read
  uint64_t served = 0;  // requests the readers began to serve
  bool watcher_asleep = false;
  unsigned spares = 0;
  unsigned threads = 0;  // serving threads alive
  bool ended = false;
  int error = 0;
  std::vector<std::thread> all;             // every thread started, joined when it has ended
  std::vector<std::thread::id> finished;    // threads that ended, not joined yet
  std::thread watcher;
} g_loop;

int g_wake = -1;  // an eventfd host_stop writes, so that the reader sees the session end

// Waits until the session's device has a request (or the session is told to end). 0, or
// -EAGAIN to look again.
int wait_readable(int fd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {g_wake, POLLIN, 0}};
  // A bound: the session also ends from a signal handler that only marks it.
  const int n = poll(p, 2, 200);
  if (n < 0) return errno == EINTR ? -EAGAIN : -errno;
  if (n == 0 || (p[0].revents & POLLIN) == 0) return p[0].revents & (POLLERR | POLLHUP) ? -ENODEV : -EAGAIN;
  return 0;
}

void serve_thread(uint64_t id);

void join_finished_locked() {
  for (auto id : g_loop.finished) {
    auto it = std::find_if(g_loop.all.begin(), g_loop.all.end(), [id](const std::thread &t) { return t.get_id() == id; });
    if (it == g_loop.all.end()) continue;
    it->join();
    g_loop.all.erase(it);
  }
  g_loop.finished.clear();
}

// The reading is free: a spare takes it, or a new thread. When no thread can be made, the
// reading waits for the next thread to finish its request.
void pass_reading_locked() {
  g_loop.reader = 0;
  g_loop.busy = false;
  if (g_loop.spares) {
    g_loop.spare_cv.notify_one();
    return;
  }
  join_finished_locked();
  try {
    const uint64_t id = g_loop.next_id++;
    g_loop.all.emplace_back(serve_thread, id);
    g_loop.threads++;
  } catch (const std::system_error &) {
  }
}

// The session ended: every wait of a request being served ends, and no thread reads again.
void end_locked() {
  if (g_loop.ended) return;
  g_loop.ended = true;
  g_loop.spare_cv.notify_all();
  g_loop.watch_cv.notify_all();
  {
    std::lock_guard<std::mutex> hold(g_order.lock);
    g_order.ended = true;
    g_order.cv.notify_all();
  }
  requests_end_waits();
}

// Hands the reading on when the reader has served the same request for TAKEOVER.
void watch() {
  std::unique_lock<std::mutex> hold(g_loop.lock);
  while (!g_loop.ended) {
    if (!g_loop.busy) {
      g_loop.watcher_asleep = true;
      g_loop.watch_cv.wait(hold, [] { return g_loop.ended || !g_loop.watcher_asleep; });
      continue;
    }
    const uint64_t seen = g_loop.served;
    g_loop.watch_cv.wait_for(hold, TAKEOVER);
    if (!g_loop.ended && g_loop.busy && g_loop.served == seen) pass_reading_locked();
  }
}

// Reads and serves requests while this thread has the reading; a spare otherwise.
void serve_thread(uint64_t id) {
  fuse_session *se = g_host.se;
  const int fd = fuse_session_fd(se);
  fuse_buf buf{};
  std::unique_lock<std::mutex> hold(g_loop.lock);
  for (;;) {
    if (g_loop.reader != 0 && g_loop.reader != id) {
      if (g_loop.spares >= SPARES) break;
      g_loop.spares++;
      g_loop.spare_cv.wait(hold, [] { return g_loop.ended || g_loop.reader == 0; });
      g_loop.spares--;
    }
    if (g_loop.ended) break;
    g_loop.reader = id;
    hold.unlock();
    int res;
    do {
      if (fuse_session_exited(se)) {
        res = 0;
        break;
      }
      // A request is read at once when one waits (the common case under load); the poll only
      // when none does.
      res = fuse_session_receive_buf(se, &buf);
      if (res == -EAGAIN || res == -EINTR) {
        const int w = wait_readable(fd);
        res = w == 0 || w == -EAGAIN ? -EAGAIN : w;
      }
    } while (res == -EAGAIN);
    if (res <= 0) {
      hold.lock();
      if (res < 0 && res != -ENODEV && !g_loop.error) g_loop.error = res;
      fuse_session_exit(se);
      end_locked();
      break;
    }
    const auto *in = static_cast<const fuse_in_header *>(buf.mem);
    {
      std::lock_guard<std::mutex> order(g_order.lock);
      t_releases_before = g_order.releases;
      t_release = 0;
      if (in->opcode == FUSE_RELEASE) {
        t_release = ++g_order.releases;
        g_order.running.insert(t_release);
      }
    }
    const bool waits = request_waits_for_device(in);
    hold.lock();
    if (waits) {
      pass_reading_locked();
    } else {
      g_loop.busy = true;
      g_loop.served++;
      if (g_loop.watcher_asleep) {
        g_loop.watcher_asleep = false;
        g_loop.watch_cv.notify_one();
      }
    }
    hold.unlock();
    fuse_session_process_buf(se, &buf);
    if (t_release) {
      std::lock_guard<std::mutex> order(g_order.lock);
      g_order.running.erase(t_release);
      t_release = 0;
      g_order.cv.notify_all();
    }
    hold.lock();
    if (g_loop.reader == id) g_loop.busy = false;
  }
  g_loop.threads--;
  g_loop.finished.push_back(std::this_thread::get_id());
  g_loop.done_cv.notify_all();
  hold.unlock();
  std::free(buf.mem);
}

}  // namespace

void wait_for_earlier_closes() {
  std::unique_lock<std::mutex> hold(g_order.lock);
  g_order.cv.wait(hold, [] {
    return g_order.ended || g_order.running.empty() || *g_order.running.begin() > t_releases_before;
  });
}

void wait_for_every_close() {
  std::unique_lock<std::mutex> hold(g_order.lock);
  g_order.cv.wait(hold, [] { return g_order.ended || g_order.running.empty(); });
}

int session_loop() {
  fuse_session *se = g_host.se;
  const int fd = fuse_session_fd(se);
  // Reads that find nothing come back to the poll, which also watches for the session's end.
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  g_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_wake < 0) return -errno;
  {
    std::lock_guard<std::mutex> hold(g_order.lock);
    g_order.ended = false;
  }
  requests_serve_waits();
  std::unique_lock<std::mutex> hold(g_loop.lock);
  g_loop.ended = false;
  g_loop.error = 0;
  g_loop.reader = 0;
  g_loop.busy = false;
  g_loop.watcher_asleep = false;
  g_loop.watcher = std::thread(watch);
  pass_reading_locked();
  g_loop.done_cv.wait(hold, [] { return g_loop.threads == 0; });
  g_loop.ended = true;
  g_loop.watch_cv.notify_all();
  std::vector<std::thread> all;
  all.swap(g_loop.all);
  g_loop.finished.clear();
  std::thread watcher = std::move(g_loop.watcher);
  const int error = g_loop.error;
  hold.unlock();
  for (auto &t : all) t.join();
  watcher.join();
  close(g_wake);
  g_wake = -1;
  return error;
}

void session_wake() {
  if (g_wake >= 0) {
    const uint64_t one = 1;
    (void)!write(g_wake, &one, sizeof one);
  }
}

}  // namespace fuse_host
