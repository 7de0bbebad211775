// The impact rules of the event manager: thresholds, scaling and the driving and parking
// detection. Pure functions of their inputs, so the timing can be tested with any clock.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "EventManager/EventManager.h"

int event_threshold(int parking, int driving_sense, int parking_sense) {
  if (parking) {
    switch (parking_sense) {
      case 0: return 80;
      case 1: return 70;
      case 2: return 60;
      default: return 70;
    }
  }
  switch (driving_sense) {
    case 0: return -1;
    case 1: return 1300;
    case 2: return 900;
    case 3: return 700;
    default: return 900;
  }
}

namespace {

float clamp2(float v) { return v < -2.0f ? -2.0f : (v > 2.0f ? 2.0f : v); }

// Driving: the length of the change vector against the mean of the window before it (an
// empty window has no mean and is never compared); two
// exceeding samples within EVENT_PAIR_MS make an event.
int detect_driving(EventDetect* d, const int16_t cur[3], int64_t now_ms, int threshold,
                   double* m_out, double* mean_out) {
  double dx = double(cur[0]) - d->prev[0];
  double dy = double(cur[1]) - d->prev[1];
  double dz = double(cur[2]) - d->prev[2];
  double m = std::sqrt(dx * dx + dy * dy + dz * dz);
  // The window slides over the last 50 changes. (Restarting it at one entry would let a
  // single step pair with the quiet sample after it, whose mean is the step alone.)
  const bool have_mean = d->count > 0;
  double mean = 0.0;
  for (int i = 0; i < d->count; ++i) mean += d->window[i];
  if (have_mean) mean /= d->count;
  d->window[d->next] = m;
  d->next = (d->next + 1) % 50;
  if (d->count < 50) ++d->count;
  if (m_out) *m_out = m;
  if (mean_out) *mean_out = mean;

  if (d->firstHitMs != 0 && now_ms - d->firstHitMs >= EVENT_FORGET_MS) {
    d->firstHitMs = 0;
    d->hits = 0;
  }
  if (!have_mean || threshold < 1 || threshold >= int(std::fabs(mean - m))) return 0;
  if (d->firstHitMs == 0) {
    // A clock reading of 0 must not look like "no first hit".
    d->firstHitMs = now_ms != 0 ? now_ms : 1;
    d->hits = 1;
    return d->flag;
  }
  if (now_ms - d->firstHitMs <= EVENT_PAIR_MS) {
    ++d->hits;
    if (d->hits > 1) return 1;
  }
  return d->flag;
}

// Parking: a sustained movement on one axis, between the threshold and 400 (scaled).
int detect_parking(EventDetect* d, const int16_t cur[3], int threshold) {
  const unsigned slot = d->ringWrites % 5;
  for (int a = 0; a < 3; ++a) d->ring[a][slot] = std::abs(int(cur[a]) - int(d->prev[a]));
  ++d->ringWrites;
  int flag = 0;
  for (int a = 0; a < 3; ++a) {
    double sum = 0;
    for (double v : d->ring[a]) sum += v;
    const unsigned v = unsigned((sum / 5.0) / 4095 * 1024);
    if (threshold >= 0 && v > unsigned(threshold) && v <= 400) flag = 1;
  }
  return flag;
}

}  // namespace

long event_hundredths(long ms) { return ms >= 100 ? ms / 10 : ms; }

void event_scale(const int16_t raw[3], float out[3]) {
  out[0] = clamp2(float(raw[0]) / 1024.0f);
  out[1] = clamp2(float(raw[1]) / 8192.0f);
  out[2] = clamp2(float(raw[2]) / 4096.0f);
}

void event_detect_reset(EventDetect* d) { std::memset(d, 0, sizeof *d); }

int event_detect_sample(EventDetect* d, const int16_t cur[3], int64_t now_ms, int threshold,
                        int parking, double* m_out, double* mean_out) {
  // The first sample after a reset has no predecessor: comparing it with zeros would turn
  // the resting 1 g into a phantom hit that blinds the driving rule for five seconds.
  if (!d->primed) {
    std::memcpy(d->prev, cur, sizeof d->prev);
    d->primed = 1;
  }
  int flag;
  if (parking) {
    flag = detect_parking(d, cur, threshold);
  } else {
    flag = detect_driving(d, cur, now_ms, threshold, m_out, mean_out);
  }
  std::memcpy(d->prev, cur, sizeof d->prev);
  if (threshold == -1) flag = 0;
  d->flag = flag;
  return flag;
}
