// The device under a served volume. Consecutive writes are merged into one transfer as the
// block layer's request queue merges them: the stand-in writes a page at a time, and a system
// call per 4 KiB costs more than the copy. They are written behind the file system, a flush
// being the barrier between what comes before and after it (see merging_store).
//
// The device is written with O_DIRECT from aligned buffers where it takes it: the stand-in's
// buffer cache is the volume's only cache, as the module's is on the device, so the kernel's
// page cache of the device would be a second copy of every byte (and the most expensive one).
// A transfer the device refuses that way (EINVAL: a file system without direct I/O, a sector
// size above 512) goes through the ordinary descriptor; the kernel keeps the two coherent, and
// a flush (fdatasync of the one file behind both) covers both.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fuse_host_internal.h"
#include "kstub/blkdev.h"

namespace fuse_host {
namespace {

constexpr u32 RUN_SECTORS = (1u << 20) / kstub::kSectorSize;
constexpr size_t RUN_BYTES = size_t{RUN_SECTORS} * kstub::kSectorSize;
constexpr size_t ALIGN = 4096;

struct free_deleter {
  void operator()(void *p) const { std::free(p); }
};
using aligned_buf = std::unique_ptr<char, free_deleter>;

aligned_buf aligned_alloc_run() {
  void *p = nullptr;
  if (posix_memalign(&p, ALIGN, RUN_BYTES) != 0) return nullptr;
  return aligned_buf(static_cast<char *>(p));
}

bool aligned(const void *p) { return (reinterpret_cast<uintptr_t>(p) & (ALIGN - 1)) == 0; }

// Direct transfers on one descriptor, what it refuses through the ordinary store.
class direct_store final : public kstub::BlockStore {
 public:
  direct_store(int fd, std::unique_ptr<kstub::BlockStore> plain, aligned_buf bounce)
      : fd_(fd), plain_(std::move(plain)), bounce_(std::move(bounce)) {}
  ~direct_store() override { ::close(fd_); }
  u64 size_bytes() const override { return plain_->size_bytes(); }
  int read(u64 sector, void *buf, u32 count) override {
    char *out = static_cast<char *>(buf);
    while (count > 0) {
      const u32 n = std::min(count, RUN_SECTORS);
      const size_t len = size_t{n} * kstub::kSectorSize;
      const bool direct_into = aligned(out);
      const int rc = transfer(sector, direct_into ? out : bounce_.get(), n, false);
      if (rc) return rc;
      if (!direct_into) std::memcpy(out, bounce_.get(), len);
      out += len;
      sector += n;
      count -= n;
    }
    return 0;
  }
  int readv(u64 sector, const struct iovec *iov, int iovcnt) override {
    if (!direct_) return plain_->readv(sector, iov, iovcnt);
    // Gathered in the bounce buffer a run at a time, then spread.
    int k = 0;
    size_t in_k = 0;
    while (k < iovcnt) {
      size_t len = 0;
      int last = k;
      size_t last_off = in_k;
      while (last < iovcnt && len < RUN_BYTES) {
        const size_t take = std::min(iov[last].iov_len - last_off, RUN_BYTES - len);
        len += take;
        last_off += take;
        if (last_off == iov[last].iov_len) {
          last++;
          last_off = 0;
        }
      }
      const u32 n = static_cast<u32>(len / kstub::kSectorSize);
      const int rc = transfer(sector, bounce_.get(), n, false);
      if (rc) return rc;
      size_t at = 0;
      while (at < len) {
        const size_t take = std::min(iov[k].iov_len - in_k, len - at);
        std::memcpy(static_cast<char *>(iov[k].iov_base) + in_k, bounce_.get() + at, take);
        at += take;
        in_k += take;
        if (in_k == iov[k].iov_len) {
          k++;
          in_k = 0;
        }
      }
      sector += n;
    }
    return 0;
  }
  // buf must be aligned (the merging store's windows are).
  int write(u64 sector, const void *buf, u32 count) override {
    return transfer(sector, const_cast<char *>(static_cast<const char *>(buf)), count, true);
  }
  int flush() override { return plain_->flush(); }

 private:
  int transfer(u64 sector, char *buf, u32 count, bool out) {
    if (!direct_ || !aligned(buf)) return out ? plain_->write(sector, buf, count) : plain_->read(sector, buf, count);
    u64 off = sector * kstub::kSectorSize;
    size_t len = size_t{count} * kstub::kSectorSize;
    if (off + len > size_bytes()) return -EIO;
    while (len > 0) {
      const ssize_t n = out ? ::pwrite(fd_, buf, len, static_cast<off_t>(off))
                            : ::pread(fd_, buf, len, static_cast<off_t>(off));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EINVAL) {
        // Not for direct I/O after all: this and every later transfer the ordinary way.
        direct_ = false;
        const u32 rest = static_cast<u32>(len / kstub::kSectorSize);
        return out ? plain_->write(off / kstub::kSectorSize, buf, rest) : plain_->read(off / kstub::kSectorSize, buf, rest);
      }
      if (n <= 0 || (n & (kstub::kSectorSize - 1)) != 0) return -EIO;
      buf += n;
      off += static_cast<u64>(n);
      len -= static_cast<size_t>(n);
    }
    return 0;
  }
  int fd_;
  std::atomic<bool> direct_{true};  // the writer's thread and readers both use it
  std::unique_ptr<kstub::BlockStore> plain_;
  aligned_buf bounce_;
};

// A slower card, for tests whose fault needs one (the write buffers held by units queued for
// the device): the file system's writes are taken at no more than the given rate between them,
// each waiting for its turn, as by a card without a write cache that is slower than the host.
// Reads, barriers and flushes are not held.
class paced_store final : public kstub::BlockStore {
 public:
  paced_store(std::unique_ptr<kstub::BlockStore> inner, u64 bytes_per_s)
      : inner_(std::move(inner)), bytes_per_s_(bytes_per_s) {}
  u64 size_bytes() const override { return inner_->size_bytes(); }
  int read(u64 sector, void *buf, u32 count) override { return inner_->read(sector, buf, count); }
  int readv(u64 sector, const struct iovec *iov, int iovcnt) override { return inner_->readv(sector, iov, iovcnt); }
  int write(u64 sector, const void *buf, u32 count) override {
    pace(u64{count} * kstub::kSectorSize);
    return inner_->write(sector, buf, count);
  }
  int writev(u64 sector, const struct iovec *iov, int iovcnt) override {
    u64 bytes = 0;
    for (int k = 0; k < iovcnt; k++) bytes += iov[k].iov_len;
    pace(bytes);
    return inner_->writev(sector, iov, iovcnt);
  }
  int flush() override { return inner_->flush(); }
  int barrier() override { return inner_->barrier(); }

 private:
  // The writes of all threads share one timeline: each takes the next stretch of it.
  void pace(u64 bytes) {
    using clock = std::chrono::steady_clock;
    const auto takes = std::chrono::nanoseconds(bytes * 1000000000ull / bytes_per_s_);
    clock::time_point due;
    {
      std::lock_guard<std::mutex> hold(lock_);
      next_ = std::max(next_, clock::now()) + takes;
      due = next_;
    }
    std::this_thread::sleep_until(due);
  }
  std::unique_ptr<kstub::BlockStore> inner_;
  const u64 bytes_per_s_;
  std::mutex lock_;
  std::chrono::steady_clock::time_point next_{};
};

// The device's write rate in KiB/s that TRFS_FUSE_WRITE_KIBPS asks for (tests only), or 0.
u64 write_rate_cap() {
  const char *env = std::getenv("TRFS_FUSE_WRITE_KIBPS");
  return env && *env ? std::strtoull(env, nullptr, 10) * 1024 : 0;
}

// The device's write cache. Writes are gathered into windows of 1 MiB of the device, aligned,
// a few windows open at a time: the channels' units arrive out of order (each channel writes
// from its own thread, the volume hands out clusters in ring order) but fill a window
// between them, so the device sees it as one request. A window is sent when full, when its
// slot is wanted for another, at a barrier, when a read needs it, or once nothing has been
// written to it for a short while (a card's controller does not keep what it was given for
// long: the tail of a recording that pauses or ends must not wait for the next barrier); each
// filled stretch of it is one write. Sent windows are written behind by a few threads of
// their own, so that the writer's next request overlaps the device's work and the device has
// several requests at a time.
//
// Order: the file system's barriers (its cache flushes) cut the writes into epochs. Within an
// epoch windows reach the device in any order, as from a card's or a disk's cache, except that
// a window over sectors of one not yet written goes after it. A barrier is one fdatasync made
// once every window of its epoch is written; no window of a later epoch is written before that
// fdatasync has returned. So the device always holds every epoch before some barrier and part
// of the next one, as a card does after a power cut, yet the file system does not wait for the
// disk at every barrier: it goes on filling windows while the writers catch up. flush() is the
// point where everything is durable (close, fsync, unmount wait for it).
//
// A read waits for the windows it overlaps. A write or sync error reaches every flush until
// the file system has met it at a write or barrier, where it is reported once; a barrier after
// a failed write does not sync, so no flush claims data that never reached the device, and
// the windows of later epochs taken before the error was reported are not written over the
// hole. A host killed loses only windows not yet written, all of them after the last barrier
// that completed.
class merging_store final : public write_cache {
 public:
  merging_store(std::unique_ptr<kstub::BlockStore> inner, write_cache_options opt)
      : inner_(std::move(inner)), opt_(std::move(opt)) {}
  // false when the buffers cannot be had.
  bool start() {
    // One region, in huge pages where the kernel gives them: fewer pages to pin per transfer.
    constexpr size_t HUGE = size_t{2} << 20;
    void *p = nullptr;
    if (posix_memalign(&p, HUGE, BUFFERS * RUN_BYTES) != 0) return false;
    bufs_.reset(static_cast<char *>(p));
    (void)madvise(p, BUFFERS * RUN_BYTES, MADV_HUGEPAGE);
    for (size_t k = 0; k < BUFFERS; k++) free_.push_back(bufs_.get() + k * RUN_BYTES);
    for (auto &w : writers_) w = std::thread([this] { write_behind(); });
    if (opt_.tick.count() > 0) idler_ = std::thread([this] { look_for_idle(); });
    return true;
  }
  ~merging_store() override {
    {
      std::lock_guard<std::mutex> hold(idle_lock_);
      idle_stop_ = true;
    }
    idle_cv_.notify_all();
    if (idler_.joinable()) idler_.join();
    {
      std::lock_guard<std::mutex> front(front_);
      send_all();
    }
    {
      std::unique_lock<std::mutex> hold(lock_);
      stop_ = true;
    }
    queued_cv_.notify_all();
    for (auto &w : writers_)
      if (w.joinable()) w.join();
  }
  u64 size_bytes() const override { return inner_->size_bytes(); }
  int read(u64 sector, void *buf, u32 count) override {
    before_read(sector, count);
    return inner_->read(sector, buf, count);
  }
  int readv(u64 sector, const struct iovec *iov, int iovcnt) override {
    u64 bytes = 0;
    for (int k = 0; k < iovcnt; k++) bytes += iov[k].iov_len;
    before_read(sector, static_cast<u32>(bytes / kstub::kSectorSize));
    return inner_->readv(sector, iov, iovcnt);
  }
  int write(u64 sector, const void *buf, u32 count) override {
    if (const int rc = err_.load(std::memory_order_relaxed)) return rc;
    std::lock_guard<std::mutex> front(front_);
    write_locked(sector, static_cast<const char *>(buf), count, opt_.now());
    return 0;
  }
  int writev(u64 sector, const struct iovec *iov, int iovcnt) override {
    if (const int rc = err_.load(std::memory_order_relaxed)) return rc;
    std::lock_guard<std::mutex> front(front_);
    const auto now = opt_.now();
    for (int k = 0; k < iovcnt; k++) {
      const u32 n = static_cast<u32>(iov[k].iov_len / kstub::kSectorSize);
      write_locked(sector, static_cast<const char *>(iov[k].iov_base), n, now);
      sector += n;
    }
    return 0;
  }
  int barrier() override {
    close_epoch();
    return report();
  }
  // Waits for the epochs written before, not for later ones: other writers may keep the
  // queue full for as long as they go on. An error is answered here but kept for the file
  // system's next barrier or write: the volume must learn of it too (it stops writing), not
  // only the close that came first.
  int flush() override {
    const u64 upto = close_epoch();
    std::unique_lock<std::mutex> hold(lock_);
    help_until(hold, [&] { return synced_ >= upto; });
    return err_.load();
  }
  // An idle window goes in the epoch its writes are of, like one sent full: it reaches the
  // device after the barrier before those writes and before the one after them.
  void write_out_idle() override {
    std::lock_guard<std::mutex> front(front_);
    const auto now = opt_.now();
    for (window &r : open_)
      if (r.data && now - r.touched >= opt_.idle) send(&r);
  }

 private:
  struct span {
    u32 at;     // sectors from the window's first
    u32 count;
  };
  struct window {
    u64 first = 0;  // a multiple of RUN_SECTORS
    char *data = nullptr;  // none: the slot is free
    std::bitset<RUN_SECTORS> filled;
    u64 used = 0;  // when last written to (the least recent goes first when all are open)
    std::chrono::steady_clock::time_point touched;  // the same on the cache's clock
  };
  static constexpr size_t OPEN_WINDOWS = 8;
  static constexpr size_t WRITERS = 4;
  static constexpr size_t BUFFERS = 32;

  static bool overlap(u64 a, u32 an, u64 b, u32 bn) { return a < b + bn && b < a + an; }
  static bool filled_within(const window &r, u64 sector, u32 count) {
    if (!r.data || !overlap(r.first, RUN_SECTORS, sector, count)) return false;
    const u64 lo = std::max(sector, r.first), hi = std::min(sector + count, r.first + RUN_SECTORS);
    for (u64 k = lo; k < hi; k++)
      if (r.filled[k - r.first]) return true;
    return false;
  }

  void write_locked(u64 sector, const char *in, u32 count, std::chrono::steady_clock::time_point now) {
    written_ = true;
    while (count > 0) {
      const u64 first = sector & ~u64{RUN_SECTORS - 1};
      const u32 at = static_cast<u32>(sector - first);
      const u32 n = std::min(count, RUN_SECTORS - at);
      window *r = window_for(first);
      std::memcpy(r->data + size_t{at} * kstub::kSectorSize, in, size_t{n} * kstub::kSectorSize);
      for (u32 k = at; k < at + n; k++) r->filled.set(k);
      r->used = ++clock_;
      r->touched = now;
      in += size_t{n} * kstub::kSectorSize;
      sector += n;
      count -= n;
      if (r->filled.all()) send(r);
    }
  }
  // The open window at first, or a new one in a free slot or the least recently written's.
  // (A later write over sectors already in the window replaces them there: both are of the
  // same epoch, and the device only ever sees the last.)
  window *window_for(u64 first) {
    window *slot = nullptr;
    for (window &r : open_) {
      if (r.data && r.first == first) return &r;
      if (!slot || (slot->data && (!r.data || r.used < slot->used))) slot = &r;
    }
    if (slot->data) send(slot);
    slot->first = first;
    slot->data = take_free();
    return slot;
  }
  char *take_free() {
    std::unique_lock<std::mutex> hold(lock_);
    help_until(hold, [this] { return !free_.empty(); });
    char *b = free_.back();
    free_.pop_back();
    return b;
  }
  void send(window *r) {
    if (!r->data) return;
    pending p{r->first, r->data, epoch_, {}};
    for (u32 k = 0; k < RUN_SECTORS;) {
      if (!r->filled[k]) {
        k++;
        continue;
      }
      u32 end = k + 1;
      while (end < RUN_SECTORS && r->filled[end]) end++;
      p.spans.push_back({k, end - k});
      k = end;
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      queue_.push_back(std::move(p));
    }
    queued_cv_.notify_one();
    r->data = nullptr;
    r->filled.reset();
  }
  void send_all() {
    for (window &r : open_) send(&r);
  }
  void look_for_idle() {
    std::unique_lock<std::mutex> hold(idle_lock_);
    while (!idle_cv_.wait_for(hold, opt_.tick, [this] { return idle_stop_; })) {
      hold.unlock();
      write_out_idle();
      hold.lock();
    }
  }
  // Nothing written since the last barrier: the device is synced up to here already. Returns
  // the epoch that every write made before is in an earlier one of.
  u64 close_epoch() {
    std::lock_guard<std::mutex> front(front_);
    return close_epoch_locked();
  }
  u64 close_epoch_locked() {
    send_all();
    if (!written_) return epoch_;
    written_ = false;
    u64 upto;
    {
      std::lock_guard<std::mutex> hold(lock_);
      upto = ++epoch_;
    }
    queued_cv_.notify_one();  // the barrier is one writer's work
    return upto;
  }
  // The error, once. The epoch is closed with it: what was taken before stays held back with
  // the failed epoch's successors, what comes after reaches the device again.
  int report() {
    std::lock_guard<std::mutex> front(front_);
    const int rc = err_.exchange(0);
    if (!rc) return 0;
    close_epoch_locked();
    std::lock_guard<std::mutex> hold(lock_);
    if (broken_ != NONE && resume_ == NONE) resume_ = epoch_;
    return rc;
  }
  // Once a write or sync of the epoch being written failed, the device holds part of it: a
  // later epoch written over it would not be what a power cut leaves.
  void failed_locked(int rc) {
    int none = 0;
    err_.compare_exchange_strong(none, rc);
    if (broken_ == NONE || synced_ >= resume_) {
      broken_ = synced_;
      resume_ = NONE;
    }
  }
  bool dropped_locked(u64 epoch) const { return broken_ != NONE && broken_ < epoch && epoch < resume_; }
  // A read sees every write made before it.
  void before_read(u64 sector, u32 count) {
    {
      std::lock_guard<std::mutex> front(front_);
      for (window &r : open_)
        if (filled_within(r, sector, count)) send(&r);
    }
    std::unique_lock<std::mutex> hold(lock_);
    help_until(hold, [&] { return !overlaps_locked(queue_.end(), sector, count); });
  }
  struct pending {
    u64 first;
    char *data;
    u64 epoch;
    std::vector<span> spans;
    bool overlaps(u64 sector, u32 count) const {
      for (const span &x : spans)
        if (overlap(first + x.at, x.count, sector, count)) return true;
      return false;
    }
    bool overlaps(const pending &o) const {
      if (!overlap(first, RUN_SECTORS, o.first, RUN_SECTORS)) return false;
      for (const span &x : o.spans)
        if (overlaps(o.first + x.at, x.count)) return true;
      return false;
    }
  };
  // Whether a window queued before `before`, or being written, overlaps the sectors.
  bool overlaps_locked(std::deque<pending>::iterator before, u64 sector, u32 count) {
    for (auto it = queue_.begin(); it != before; ++it)
      if (it->overlaps(sector, count)) return true;
    for (const pending &p : busy_)
      if (p.overlaps(sector, count)) return true;
    return false;
  }
  bool overlaps_locked(std::deque<pending>::iterator before, const pending &w) {
    for (auto it = queue_.begin(); it != before; ++it)
      if (it->overlaps(w)) return true;
    for (const pending &p : busy_)
      if (p.overlaps(w)) return true;
    return false;
  }
  // The first queued window of the open epoch that no earlier or running one overlaps (the
  // queue is in epoch order).
  std::deque<pending>::iterator next_locked() {
    for (auto it = queue_.begin(); it != queue_.end() && it->epoch == synced_; ++it)
      if (!overlaps_locked(it, *it)) return it;
    return queue_.end();
  }
  // The open epoch's barrier, once all its windows are written.
  bool barrier_due_locked() const {
    return synced_ != epoch_ && !syncing_ && busy_.empty() && (queue_.empty() || queue_.front().epoch != synced_);
  }
  // A writer takes the next window or barrier as soon as it has done one: it wakes no other
  // writer for that work, only one more when it leaves work behind (waking them all for each
  // window or barrier costs more, with many small epochs, than the writes themselves).
  void write_behind() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      queued_cv_.wait(hold, [&] { return work_due_locked() || (stop_ && queue_.empty() && synced_ == epoch_); });
      if (!do_one(hold)) break;  // stopped, everything written
    }
    queued_cv_.notify_all();  // the others may be waiting for the work this one did last
  }
  bool work_due_locked() { return next_locked() != queue_.end() || barrier_due_locked(); }
  // One window written or one barrier made, if one is due: false when none is.
  bool do_one(std::unique_lock<std::mutex> &hold) {
    const auto it = next_locked();
    if (it == queue_.end()) {
      if (!barrier_due_locked()) return false;
      sync_epoch(hold);
      return true;
    }
    busy_.push_back(std::move(*it));
    queue_.erase(it);
    const auto mine = std::prev(busy_.end());  // (a list: it stays put while others come and go)
    const pending &p = *mine;
    const bool drop = dropped_locked(p.epoch);
    if (next_locked() != queue_.end()) queued_cv_.notify_one();  // another window can go beside this one
    hold.unlock();
    int rc = 0;
    for (const span &x : p.spans)
      if (!rc && !drop) rc = inner_->write(p.first + x.at, p.data + size_t{x.at} * kstub::kSectorSize, x.count);
    hold.lock();
    if (rc) failed_locked(rc);
    free_.push_back(p.data);
    busy_.erase(mine);
    done_cv_.notify_all();
    return true;
  }
  // A caller that waits for the device (a flush, a free buffer, a read over queued windows)
  // does the due windows and barriers itself rather than wait for a writer to be woken for
  // them: with a barrier per journal record, that hand-off is most of what a small file's
  // create or remove waits for. Leaving, it wakes a writer for the work it leaves.
  template <typename Done>
  void help_until(std::unique_lock<std::mutex> &hold, Done done) {
    while (!done()) {
      if (!do_one(hold)) done_cv_.wait(hold);
    }
    if (work_due_locked()) queued_cv_.notify_one();
  }
  // One barrier: the device's cache emptied (unless a write of the epoch or an earlier one
  // not yet reported failed), then the next epoch's windows may go.
  void sync_epoch(std::unique_lock<std::mutex> &hold) {
    syncing_ = true;
    const bool failed = broken_ != NONE && broken_ <= synced_ && synced_ < resume_;
    hold.unlock();
    const int rc = failed ? 0 : inner_->flush();
    hold.lock();
    if (rc) failed_locked(rc);
    syncing_ = false;
    synced_++;
    done_cv_.notify_all();
    // (the thread that synced takes the next epoch's first window itself)
  }

  std::unique_ptr<kstub::BlockStore> inner_;
  const write_cache_options opt_;
  aligned_buf bufs_;
  // The caller's side, under front_ (the block device's calls, and the host's flush at the
  // points where it answers that data is durable).
  std::mutex front_;
  window open_[OPEN_WINDOWS];
  u64 clock_ = 0;
  bool written_ = false;  // written since the last barrier
  // The writers' side, under lock_.
  std::mutex lock_;
  std::condition_variable queued_cv_, done_cv_;
  std::deque<pending> queue_;
  std::list<pending> busy_;
  std::vector<char *> free_;
  u64 epoch_ = 0;   // the epoch new windows belong to; barriers not yet made: epoch_ - synced_
  u64 synced_ = 0;  // the epoch being written: every earlier one is written and synced
  bool syncing_ = false;
  // The epoch of a failed write or sync, and the first one after the failure was reported:
  // the windows of the epochs between are not written, and none of them synced.
  static constexpr u64 NONE = ~u64{0};
  u64 broken_ = NONE;
  u64 resume_ = NONE;
  std::atomic<int> err_{0};
  bool stop_ = false;
  std::thread writers_[WRITERS];
  // The thread that sends idle windows, and its stop.
  std::mutex idle_lock_;
  std::condition_variable idle_cv_;
  bool idle_stop_ = false;
  std::thread idler_;
};

}  // namespace

std::unique_ptr<write_cache> merging_store_over(std::unique_ptr<kstub::BlockStore> inner, write_cache_options opt) {
  auto store = std::make_unique<merging_store>(std::move(inner), std::move(opt));
  if (!store->start()) return nullptr;
  return store;
}

std::unique_ptr<kstub::BlockStore> device_store_open(const std::string &path, bool writable, int *err) {
  auto plain = kstub::open_file_store(path, writable, err);
  if (!plain) return nullptr;
  aligned_buf bounce = aligned_alloc_run();
  if (!bounce) {
    *err = -ENOMEM;
    return nullptr;
  }
  std::unique_ptr<kstub::BlockStore> inner;
  const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_DIRECT | O_CLOEXEC);
  if (fd >= 0)
    inner = std::make_unique<direct_store>(fd, std::move(plain), std::move(bounce));
  else
    inner = std::move(plain);  // no direct I/O here (EINVAL): the ordinary descriptor alone
  std::unique_ptr<kstub::BlockStore> store = merging_store_over(std::move(inner));
  if (!store)
    *err = -ENOMEM;
  else if (const u64 rate = writable ? write_rate_cap() : 0)
    store = std::make_unique<paced_store>(std::move(store), rate);
  return store;
}

}  // namespace fuse_host
