// Test equipment: reproducible file contents, different for every seed, so that a read-back
// shows which write (or which file) a byte came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline std::string test_pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto &c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}
