// The core's variables: the exported ones with their load values, the build stamp the start
// prints, and the core mutex. One definition for the module and for the tools' user-space
// build, which both compile this file.
#include "trfs2_core.h"

namespace TRFS_NS {

extern "C" {
uint32_t TRFS2_SECTOR_BITS = 0;
uint32_t trfs2_write_unit_size = 0;
uint8_t trfs2_pre_alloc_enable = 1;
uint8_t trfs2_fsck_enable = 1;
uint32_t trfs2_fsck_silent = 1;
uint32_t trfs2_fsck_info[4];
uint8_t trfs2_verify_enable = 0;
uint8_t trfs2_verify_failed = 0;
uint8_t trfs2_force_print_info = 0;
uint8_t trfs2_errlog_enable = 0;
char trfs2_dummy_vmap[32];
char trfs2_dummy_hmap[512];
void *trfs2_tmp_buf = nullptr;
}

char trfs2_build_date[32];
char trfs2_build_time[32];

os_mutex fs_mutex;

}  // namespace TRFS_NS
