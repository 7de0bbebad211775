// Deleted-file lists: what the auto-removal took from a recording segment, kept until the
// glue fetches the names, newest first.
#include <algorithm>
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

namespace {

// Copies text into a field of size bytes, cut and terminated.
void put_text(char *field, u32 size, const char *text) {
  // One byte is kept for the terminator, so size must be at least 1; with 0, size - 1 would wrap
  // to a huge limit.
  const size_t n = std::min<size_t>(std::strlen(text), size - 1);
  std::memcpy(field, text, n);
  field[n] = 0;
}

// Leaves num_names alone, since fdel_alloc2 goes on with a list that already holds names;
// fdel_alloc clears it itself.
void start(fdel_list *l, u32 first_new) {
  l->used = 1;
  l->ring_pos = -1;
  l->ents_freed = 0;
  l->first_new = first_new;
}

}  // namespace

// The name buffer allows three bytes per character plus the terminator. A segment without a folder
// gets an empty name.
void fdel_init(trfs2_volume *vol) {
  for (u32 i = SEG_FIRST_REC; i < vol->num_seg; i++) {
    seg_desc &seg = vol->seg[i];
    char name[3 * SEG_FLD_NAME_MAX + 1] = {};
    if (seg.fld) {
      u32 n = 0;
      while (n < SEG_FLD_NAME_MAX && seg.fld->name[n]) n++;
      name[nls_convert_uni_name_to_cstr_name(name, seg.fld->name, n)] = 0;
    }
    for (fdel_list &l : seg.fdel) {
      std::memset(&l, 0, sizeof l);
      l.dir_clu = seg.dir_clu;
      l.ring_pos = -1;
      put_text(l.folder, sizeof l.folder, name);
    }
  }
}

fdel_list *fdel_alloc(seg_desc *seg) {
  for (fdel_list &l : seg->fdel) {
    if (l.used) continue;
    start(&l, 0);
    l.num_names = 0;
    return &l;
  }
  return nullptr;
}

// Prefers a list still waiting to be fetched that has room. With 3 names in it, first_new becomes
// 3 and new names follow the old ones. Otherwise it takes an unused list, or null if there is
// none.
fdel_list *fdel_alloc2(seg_desc *seg) {
  for (fdel_list &l : seg->fdel) {
    if (!l.used || l.num_names >= MAX_DEL_FILES) continue;
    start(&l, l.num_names);
    return &l;
  }
  return fdel_alloc(seg);
}

fdel_list *fdel_find(seg_desc *seg) {
  for (fdel_list &l : seg->fdel)
    if (l.used) return &l;
  return nullptr;
}

void fdel_free(fdel_list *list) { list->used = 0; }

// A full list returns false and the name is not recorded.
bool fdel_add(fdel_list *list, u32 first_clu, u32 num_clus, const char *name) {
  if (list->num_names >= MAX_DEL_FILES) return false;
  fdel_name &n = list->names[list->num_names++];
  n.first_clu = first_clu;
  n.num_clus = num_clus;
  put_text(n.name, sizeof n.name, name);
  return true;
}

bool fdel_pop(seg_desc *seg, char *name, u32 size, bool *more) {
  *more = false;
  fdel_list *l = fdel_find(seg);
  if (!l) return false;
  if (l->num_names == 0) {
    fdel_free(l);
    return false;
  }
  // Taking from the end gives the newest name first. An emptied list is released at once, so that
  // the next fdel_find reaches the list behind it.
  put_text(name, size, l->names[--l->num_names].name);
  if (l->num_names == 0) fdel_free(l);
  // A list emptied here may leave another one behind it.
  *more = l->num_names > 0 || fdel_find(seg) != nullptr;
  return true;
}

}  // namespace TRFS_NS
