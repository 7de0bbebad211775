// The input record of "/dev/input/event0" as the 32-bit device's kernel writes it: 16 bytes,
// little-endian. This machine's struct input_event is 24 bytes, so the record is read as the
// device lays it out, never through the host's struct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct __attribute__((packed)) KEY_INPUT_EVENT {
  uint32_t sec;    // 0
  uint32_t usec;   // 4
  uint16_t type;   // 8
  uint16_t code;   // 10
  int32_t value;   // 12: 1 press, 0 release
};
static_assert(sizeof(KEY_INPUT_EVENT) == 16);
static_assert(offsetof(KEY_INPUT_EVENT, type) == 8);
static_assert(offsetof(KEY_INPUT_EVENT, code) == 10);
static_assert(offsetof(KEY_INPUT_EVENT, value) == 12);

inline KEY_INPUT_EVENT key_event_load(const uint8_t* p) {
  auto u32 = [p](size_t o) {
    return uint32_t(p[o]) | uint32_t(p[o + 1]) << 8 | uint32_t(p[o + 2]) << 16 |
           uint32_t(p[o + 3]) << 24;
  };
  KEY_INPUT_EVENT e;
  e.sec = u32(0);
  e.usec = u32(4);
  e.type = uint16_t(p[8] | p[9] << 8);
  e.code = uint16_t(p[10] | p[11] << 8);
  e.value = int32_t(u32(12));
  return e;
}
