// Deleted-file lists: what the auto-removal took from a recording segment, kept until the
// glue fetches the names, newest first.
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

void fdel_init(trfs2_volume *) {}
fdel_list *fdel_alloc(seg_desc *) { return nullptr; }
fdel_list *fdel_alloc2(seg_desc *) { return nullptr; }
fdel_list *fdel_find(seg_desc *) { return nullptr; }
void fdel_free(fdel_list *) {}
bool fdel_add(fdel_list *, u32, u32, const char *) { return false; }
bool fdel_pop(seg_desc *, char *, u32, bool *more) {
  *more = false;
  return false;
}

}  // namespace TRFS_NS
