// The media platform's system set-up, the first call of dashctl's start-up: a configuration
// record, then the init. The stand-in for a PC keeps the record and checks it; there is no
// hardware to bring up.
#pragma once

#include <cstdint>

struct __attribute__((packed)) media_sys_conf {
  int32_t align_width;  // buffer line alignment in bytes; the device uses 32
  uint8_t reserved[256];
};
static_assert(sizeof(media_sys_conf) == 260);

inline constexpr int MEDIA_SYS_ERR_PARAM = -1;  // no record, or an alignment not a power of 2
inline constexpr int MEDIA_SYS_ERR_STATE = -2;  // init before a configuration was set

// Both return 0 on success or a negative MEDIA_SYS_ERR_* code.
int media_sys_set_conf(const media_sys_conf* conf);
int media_sys_init();
