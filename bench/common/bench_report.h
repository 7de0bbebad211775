// What every benchmark prints the same way: the machine's load beside its figures, medians of
// interleaved rounds, and each ratio beside its goal with "met" or "not met".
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

}  // namespace bench_report
