// The recordings of capture_recorder in order, shared by its channel threads. Each channel
// thread asks for segment k when it gets there; an event or the stop ends every segment that
// is still running, whichever thread made it: a channel that records no file for a type (one
// file a recording) gets ahead of the others and may already have made the next segments.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace capture {

using Clock = std::chrono::steady_clock;

// One recording of every channel: where it starts and ends and what it is.
struct Segment {
  Clock::time_point start, end;
  bool event = false;
  std::string stamp;  // local time of the start, as the names carry it
};

class Plan {
 public:
  using Now = std::function<Clock::time_point()>;
  using Stamp = std::function<std::string(Clock::time_point)>;

  Plan(Clock::duration normal, Clock::duration event, size_t channels, Now now, Stamp stamp)
      : normal_(normal), event_(event), left_(channels), now_(std::move(now)), stamp_(std::move(stamp)) {}

  // Segment k (made when first asked for), or false once the recording has stopped.
  bool get(size_t k, Segment* out) {
    std::lock_guard<std::mutex> hold(m_);
    while (segs_.size() <= k) {
      if (stopped_) return false;
      Segment s;
      s.start = segs_.empty() ? now_() : segs_.back().end;
      s.event = event_next_;
      event_next_ = false;
      s.end = s.start + (s.event ? event_ : normal_);
      s.stamp = stamp_(s.start);
      segs_.push_back(s);
    }
    *out = segs_[k];
    return true;
  }
  Clock::time_point end_of(size_t k) {
    std::lock_guard<std::mutex> hold(m_);
    return segs_[k].end;
  }
  // Waits until segment k has ended (its end may move closer meanwhile).
  void wait_end(size_t k) {
    std::unique_lock<std::mutex> hold(m_);
    for (;;) {
      const Clock::time_point end = segs_[k].end;
      if (now_() >= end) return;
      cv_.wait_until(hold, end);
    }
  }
  // An event: the running recordings end now and the next one is the event's.
  void event() {
    std::lock_guard<std::mutex> hold(m_);
    if (stopped_ || (!segs_.empty() && segs_.back().event) || event_next_) return;
    event_next_ = true;
    cut();
  }
  void stop() {
    std::lock_guard<std::mutex> hold(m_);
    stopped_ = true;
    cut();
  }
  // A channel closed (or skipped) its file of segment k; true for the last channel to do so.
  bool closed(size_t k) {
    std::lock_guard<std::mutex> hold(m_);
    if (closed_.size() <= k) closed_.resize(k + 1, 0);
    return ++closed_[k] == left_;
  }
  bool is_event(size_t k) {
    std::lock_guard<std::mutex> hold(m_);
    return segs_[k].event;
  }

 private:
  // Every segment ends by now; those that have not begun are left empty, at now, so that
  // whatever comes next starts now and nobody waits for their planned times.
  void cut() {
    const Clock::time_point now = now_();
    for (Segment& s : segs_) {
      if (s.start > now) s.start = now;
      if (s.end > now) s.end = now;
    }
    cv_.notify_all();
  }

  const Clock::duration normal_, event_;
  const size_t left_;
  Now now_;
  Stamp stamp_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Segment> segs_;
  std::vector<size_t> closed_;
  bool event_next_ = false, stopped_ = false;
};

}  // namespace capture
