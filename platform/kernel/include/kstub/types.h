// Fixed-width kernel type names for code written against the kernel stand-in.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef uint64_t sector_t;
typedef int64_t time64_t;
typedef unsigned gfp_t;
