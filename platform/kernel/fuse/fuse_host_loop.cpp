// The session's loop: requests are read one thread at a time, so that the host knows the order
// in which the kernel sent them, and served on a pool that grows while every thread is busy.
//
// The kernel sends a file's RELEASE (its last reference gone: every descriptor, dup, fork and
// mapping of it) before the close(2) that dropped it returns, but does not wait for the answer.
// On the device the last close has ended the file by then. So that every later call, of any
// program, sees what that close leaves (the size cut to the data, the room back in the ring, the
// write gate's count, the file no longer open), a request read after a RELEASE waits until that
// release is served before it reaches the file system; requests that only use an open file
// (read, write, flush, fsync) and the closes themselves do not wait.
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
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

struct close_order {
  std::mutex lock;
  std::condition_variable cv;
  uint64_t releases = 0;       // RELEASE requests read so far
  std::set<uint64_t> running;  // their numbers while they are served
} g_order;

thread_local uint64_t t_releases_before = 0;  // RELEASEs read before the request this thread serves
thread_local uint64_t t_release = 0;          // its own number, when it is a RELEASE

struct worker_pool {
  std::mutex read_lock;  // held across one read of the device, with the request's numbering
  std::mutex lock;
  std::condition_variable cv;
  unsigned threads = 0;  // alive
  unsigned idle = 0;     // reading or waiting to read
  unsigned max = 0;
  int error = 0;
  std::vector<std::thread> started;
} g_pool;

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

void worker();

void spawn_locked() {
  try {
    g_pool.started.emplace_back(worker);
    g_pool.threads++;
    g_pool.idle++;
  } catch (const std::system_error &) {
    // Fewer threads: the busy ones go on, and one of them reads again when it is done.
  }
}

void worker() {
  fuse_session *se = g_host.se;
  const int fd = fuse_session_fd(se);
  fuse_buf buf{};
  for (;;) {
    int res = 0;
    {
      std::unique_lock<std::mutex> reading(g_pool.read_lock);
      if (fuse_session_exited(se)) break;
      // A request is read at once when one waits (the common case under load); the poll only
      // when none does.
      res = fuse_session_receive_buf(se, &buf);
      if (res == -EAGAIN || res == -EINTR) {
        res = wait_readable(fd);
        if (res == 0 || res == -EAGAIN) continue;
      }
      if (res <= 0) {
        if (res < 0) {
          std::lock_guard<std::mutex> hold(g_pool.lock);
          if (!g_pool.error && res != -ENODEV) g_pool.error = res;
        }
        fuse_session_exit(se);
        break;
      }
      const auto *in = static_cast<const fuse_in_header *>(buf.mem);
      std::lock_guard<std::mutex> hold(g_order.lock);
      t_releases_before = g_order.releases;
      t_release = 0;
      if (in->opcode == FUSE_RELEASE) {
        t_release = ++g_order.releases;
        g_order.running.insert(t_release);
      }
    }
    {
      std::lock_guard<std::mutex> hold(g_pool.lock);
      if (--g_pool.idle == 0 && g_pool.threads < g_pool.max) spawn_locked();
    }
    fuse_session_process_buf(se, &buf);
    if (t_release) {
      std::lock_guard<std::mutex> hold(g_order.lock);
      g_order.running.erase(t_release);
      t_release = 0;
      g_order.cv.notify_all();
    }
    std::lock_guard<std::mutex> hold(g_pool.lock);
    g_pool.idle++;
  }
  std::free(buf.mem);
  std::lock_guard<std::mutex> hold(g_pool.lock);
  g_pool.idle--;
  g_pool.threads--;
  g_pool.cv.notify_all();
}

}  // namespace

void wait_for_earlier_closes() {
  std::unique_lock<std::mutex> hold(g_order.lock);
  g_order.cv.wait(hold, [] { return g_order.running.empty() || *g_order.running.begin() > t_releases_before; });
}

void wait_for_every_close() {
  std::unique_lock<std::mutex> hold(g_order.lock);
  g_order.cv.wait(hold, [] { return g_order.running.empty(); });
}

int session_loop(unsigned max_threads) {
  fuse_session *se = g_host.se;
  const int fd = fuse_session_fd(se);
  // Reads that find nothing come back to the poll, which also watches for the session's end.
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  g_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_wake < 0) return -errno;
  {
    std::lock_guard<std::mutex> hold(g_pool.lock);
    g_pool.max = max_threads < 2 ? 2 : max_threads;
    g_pool.error = 0;
    for (unsigned i = 0; i < 2; i++) spawn_locked();
  }
  std::vector<std::thread> all;
  {
    std::unique_lock<std::mutex> hold(g_pool.lock);
    g_pool.cv.wait(hold, [] { return g_pool.threads == 0; });
    all.swap(g_pool.started);
  }
  for (auto &t : all) t.join();
  close(g_wake);
  g_wake = -1;
  return g_pool.error;
}

void session_wake() {
  if (g_wake >= 0) {
    const uint64_t one = 1;
    (void)!write(g_wake, &one, sizeof one);
  }
}

}  // namespace fuse_host
