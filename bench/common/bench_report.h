// What every benchmark prints the same way: the machine's load beside its figures, medians of
// interleaved rounds, each ratio beside its goal with "met" or "not met", and a goal that one
// side has no round for as "NOT JUDGED", which ends the bench with status 1.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace bench_report {

// The first three fields of /proc/loadavg ("1.20 0.80 0.50"), for the line beside the figures.
inline std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Drops one file's pages from the page cache (written back first), so that the next run
// reads it from the disk; the rest of the machine's cache is left alone.
inline void drop_cache(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

// Prints "<what> <ratio> (goal <= x): met" or "not met"; true when met. at_most false: the
// goal is a floor (ratio >= goal).
inline bool verdict(const std::string &what, double ratio, double goal, bool at_most = true) {
  const bool met = at_most ? ratio <= goal : ratio >= goal;
  std::printf("%-52s %6.2f  (goal %s %.2f): %s\n", what.c_str(), ratio, at_most ? "<=" : ">=", goal,
              met ? "met" : "not met");
  return met;
}

// Goals not judged so far in this process.
inline int unjudged = 0;

// Prints "<what> NOT JUDGED: <why>" for a goal that a side has no valid round for (its program
// failed, or wrote nothing): a goal never goes unjudged without a word.
inline void not_judged(const std::string &what, const std::string &why) {
  ++unjudged;
  std::printf("%-52s NOT JUDGED: %s\n", what.c_str(), why.c_str());
}

// The bench's exit status: 1, with a line saying how many, when a goal was not judged, else 0
// (a goal not met is a finding of the run, not a failure of the bench).
inline int exit_status() {
  if (unjudged == 0) return 0;
  std::printf("FAILED: %d goals not judged\n", unjudged);
  return 1;
}

}  // namespace bench_report
