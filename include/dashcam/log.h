// Console line formats of the whole system. Every unit prints through these macros so the
// prefixes and colour escapes stay byte-identical to what the device's log readers expect.
#pragma once

#include <cstdio>

// --- dashctl -------------------------------------------------------------------------------
// Red error lines and yellow debug lines; the colour is reset at the end of the line.
#define BBX_COLOR_ERR "\e[0;32;31m ERROR! "
#define BBX_COLOR_DBG "\e[0;32;33m DEBUG "
#define BBX_COLOR_END "\e[0m"
// Red debug lines: the steps of the power-off and reboot chains.
#define BBX_COLOR_RDBG "\e[0;32;31m DEBUG "

// "[FUN]%s [LINE]%d  " prefix of the older units.
#define BBX_PRINTF(fmt, ...) \
  std::printf("[FUN]%s [LINE]%d  " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
// Red error line: BBX_ERR("open fail %s\n", path) prints
// "\e[0;32;31m ERROR! [FUN]main [LINE]12  open fail x\n\e[0m".
#define BBX_ERR(fmt, ...)                                                               \
  std::printf(BBX_COLOR_ERR "[FUN]%s [LINE]%d  " fmt BBX_COLOR_END, __func__, __LINE__ \
                  __VA_OPT__(, ) __VA_ARGS__)
// Yellow debug line, same shape as BBX_ERR.
#define BBX_DBG(fmt, ...)                                                               \
  std::printf(BBX_COLOR_DBG "[FUN]%s [LINE]%d  " fmt BBX_COLOR_END, __func__, __LINE__ \
                  __VA_OPT__(, ) __VA_ARGS__)

// Red debug line, same shape as BBX_ERR.
#define BBX_RDBG(fmt, ...)                                                               \
  std::printf(BBX_COLOR_RDBG "[FUN]%s [LINE]%d  " fmt BBX_COLOR_END, __func__, __LINE__ \
                  __VA_OPT__(, ) __VA_ARGS__)

// "[FILE]%s [FUN]%s [LINE]%d  " prefix of the newer units (file name without folders).
#define BBX_FPRINTF(fmt, ...)                                                       \
  std::printf("[FILE]%s [FUN]%s [LINE]%d  " fmt, __FILE_NAME__, __func__, __LINE__ \
              __VA_OPT__(, ) __VA_ARGS__)
#define BBX_FERR(fmt, ...)                                                                 \
  std::printf(BBX_COLOR_ERR "[FILE]%s [FUN]%s [LINE]%d  " fmt BBX_COLOR_END, __FILE_NAME__, \
              __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// "[%s:%d] " prefix of the card-management, update and audio units (function name and line).
#define BBX_SPRINTF(fmt, ...) \
  std::printf("[%s:%d] " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// --- file-system core and glue -------------------------------------------------------------
// Tags printed before every core message; the text after them begins with " <Err> ",
// " <Warn> " or a blank. TRFS_LOG_NAME is "TRFS2" or "TRFS" depending on the variant.
#define TRFS_TAG_INFO(name) "\e[42;30m[" name "]\e[0m"
#define TRFS_TAG_WARN(name) "\e[43;30m[" name "]\e[0m"
#define TRFS_TAG_ERR(name) "\e[41;37m[" name "]\e[0m"

// --- MP4 recovery library ---------------------------------------------------------------
#define TRMX_TAG "\e[46;30m[TRMX]\e[0m"

// --- file-system tools ---------------------------------------------------------------------
#define TOOL_TAG_INFO "\e[42;30m[TRFS]\e[0m"
#define TOOL_TAG_ERR "\e[41;37m[TRFS]\e[0m"
#define TOOL_INFO(fmt, ...) std::printf(TOOL_TAG_INFO fmt __VA_OPT__(, ) __VA_ARGS__)
#define TOOL_ERR(fmt, ...) std::printf(TOOL_TAG_ERR fmt __VA_OPT__(, ) __VA_ARGS__)
