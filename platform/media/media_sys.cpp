/*
 * Keeps the last valid alignment, without which init fails.
 */
#include "media/media_sys.h"

#include <atomic>

namespace {
std::atomic<int32_t> conf_align{0};
}

int media_sys_set_conf(const media_sys_conf* conf) {
  if (conf == nullptr) return MEDIA_SYS_ERR_PARAM;
  const int32_t a = conf->align_width;
  // 24 & 23 leaves 16, so 24 is refused; 0 would pass that test alone.
  if (a <= 0 || (a & (a - 1)) != 0) return MEDIA_SYS_ERR_PARAM;
  conf_align = a;
  return 0;
}

int media_sys_init() { return conf_align.load() > 0 ? 0 : MEDIA_SYS_ERR_STATE; }
