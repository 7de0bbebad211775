// The user-space per-folder file lists. Nodes come from one fixed pool and sit on exactly one
// ring at a time: the free ring, the name ring of a list (and then also its time ring when the
// list keeps one), or the removed ring. A ring is a circular doubly linked list through a
// sentinel node.
#include "trfs_ufilelist.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace TRFS_NS::uapi {

namespace {

struct fl_node {
  char path[FILELIST_PATH];
  u32 folder;  // index of the folder part's first character
  u32 name;    // index of the name's first character
  u32 time_key;
  u32 size;
  fl_node *next, *prev;        // name ring, free ring or removed ring
  fl_node *tnext, *tprev;      // time ring
};

struct fl_list {
  fl_node names;  // sentinels
  fl_node times;
  char folder[32];
  u32 count;
  u8 keep_time;
  fl_node *name_hint;
  fl_node *time_hint;
};

struct fl_state {
  fl_node pool[FILELIST_POOL];
  fl_node free_ring;
  fl_node removed_ring;
  fl_list lists[FILELIST_LIST_COUNT];
  // Match cache: the last pattern (with its order), its matches and the cursor.
  std::string pattern;
  std::vector<filelist_path> matches;
  u32 cursor;
  u32 cluster_size;
};

fl_state *st = nullptr;
pthread_mutex_t fl_mutex;
bool mutex_made = false;

const char *const DRIVE_LINE = "%s : the file path should start with a valid drive path.\n";

// Copies text into a buffer of size bytes, cut to fit.
void copy_text(char *dst, size_t size, const std::string &text) {
  const size_t n = std::min(size - 1, text.size());
  std::memcpy(dst, text.data(), n);
  dst[n] = '\0';
}

void ring_init(fl_node *head) { head->next = head->prev = head; }
void time_ring_init(fl_node *head) { head->tnext = head->tprev = head; }
void unlink_node(fl_node *n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
}
void insert_after(fl_node *at, fl_node *n) {
  n->prev = at;
  n->next = at->next;
  at->next->prev = n;
  at->next = n;
}
void unlink_time(fl_node *n) {
  n->tprev->tnext = n->tnext;
  n->tnext->tprev = n->tprev;
}
void insert_time_after(fl_node *at, fl_node *n) {
  n->tprev = at;
  n->tnext = at->tnext;
  at->tnext->tprev = n;
  at->tnext = n;
}
u32 ring_size(const fl_node *head) {
  u32 n = 0;
  for (const fl_node *p = head->next; p != head; p = p->next) n++;
  return n;
}

struct lock_guard {
  bool ok;
  explicit lock_guard(const char *caller) : ok(pthread_mutex_lock(&fl_mutex) == 0) {
    if (!ok) trfs_msg(TRFS_SRC_CORE, TRFS_MSG_ERR, "%s : pthread_mutex_lock() failed.\n", caller);
  }
  ~lock_guard() {
    if (ok) pthread_mutex_unlock(&fl_mutex);
  }
};

// The drive letter of a path ("D:..."), upper-cased; 0 when it is not C or D.
char drive_of(const char *path) {
  if (path == nullptr || path[0] == '\0' || path[1] != ':') return 0;
  const char d = static_cast<char>(oal_upcase(static_cast<u8>(path[0])));
  return d == 'C' || d == 'D' ? d : 0;
}
bool valid_drive_letter(char d) { return d == 'C' || d == 'D' || d == 'c' || d == 'd'; }

bool separator(char c) { return c == '/' || c == '\\'; }

// Folder part ("/normal", "/" for the root) and name of a path after its drive.
void split_node_path(const char *path, u32 *folder, u32 *name) {
  u32 first = 0, last = 0;
  bool seen = false;
  for (u32 k = 0; path[k] != '\0'; k++) {
    if (!separator(path[k])) continue;
    if (!seen) first = k;
    seen = true;
    last = k;
  }
  *folder = seen ? first : static_cast<u32>(std::strlen(path));
  *name = seen ? last + 1 : *folder;
}
std::string folder_text(const char *path, u32 folder, u32 name) {
  if (name <= folder) return "";
  const u32 end = name - 1 > folder ? name - 1 : name;  // the root keeps its one "/"
  return std::string(path + folder, end - folder);
}

fl_list *list_with_folder(const std::string &folder) {
  for (auto &l : st->lists) {
    if (l.folder[0] == '\0') continue;
    std::string a = folder, b = l.folder;
    for (auto *s : {&a, &b})
      for (auto &c : *s)
        if (c == '\\') c = '/';
    if (a == b) return &l;
  }
  return nullptr;
}

void cache_clear() {
  st->pattern.clear();
  st->matches.clear();
  st->cursor = 0;
}

int name_cmp(const fl_node *a, const fl_node *b) { return std::strncmp(a->path + a->name, b->path + b->name, FILELIST_PATH); }

// Links a node into its list in name order (after the last node not greater) and, when the
// list keeps it, in time order.
void link_into(fl_list *l, fl_node *n) {
  fl_node *at = &l->names;
  if (l->name_hint != nullptr && name_cmp(l->name_hint, n) <= 0) at = l->name_hint;
  while (at->next != &l->names && name_cmp(at->next, n) <= 0) at = at->next;
  insert_after(at, n);
  l->name_hint = n;
  if (l->keep_time) {
    fl_node *t = &l->times;
    if (l->time_hint != nullptr && l->time_hint->time_key <= n->time_key) t = l->time_hint;
    while (t->tnext != &l->times && t->tnext->time_key <= n->time_key) t = t->tnext;
    insert_time_after(t, n);
    l->time_hint = n;
  }
  l->count++;
}

void unlink_from(fl_list *l, fl_node *n) {
  if (l->name_hint == n) l->name_hint = nullptr;
  if (l->time_hint == n) l->time_hint = nullptr;
  unlink_node(n);
  if (l->keep_time) unlink_time(n);
  l->count--;
}

fl_node *take_free() {
  if (st->free_ring.next == &st->free_ring) return nullptr;
  fl_node *n = st->free_ring.next;
  unlink_node(n);
  return n;
}
void put_free(fl_node *n) { insert_after(st->free_ring.prev, n); }
void put_removed(fl_node *n) { insert_after(st->removed_ring.prev, n); }

void set_path(fl_node *n, const char *path) {
  copy_text(n->path, sizeof n->path, path);
  n->path[0] = static_cast<char>(oal_upcase(static_cast<u8>(n->path[0])));
  split_node_path(n->path, &n->folder, &n->name);
}

// The list holding exactly this path and its node.
fl_node *find_node(const char *path, fl_list **list) {
  u32 folder, name;
  char copy[FILELIST_PATH];
  std::snprintf(copy, sizeof copy, "%s", path);
  copy[0] = static_cast<char>(oal_upcase(static_cast<u8>(copy[0])));
  split_node_path(copy, &folder, &name);
  *list = list_with_folder(folder_text(copy, folder, name));
  if (*list == nullptr) return nullptr;
  for (fl_node *p = (*list)->names.next; p != &(*list)->names; p = p->next)
    if (std::strncmp(p->path, copy, FILELIST_PATH) == 0) return p;
  return nullptr;
}

// The folder and name parts of a pattern, its drive dropped.
struct pattern_parts {
  std::string folder, name;
};
pattern_parts parts_of(const char *pattern) {
  u32 folder, name;
  split_node_path(pattern, &folder, &name);
  return {folder_text(pattern, folder, name), std::string(pattern + name)};
}

// Every match of a pattern, in name order or in time order.
std::vector<filelist_path> collect(const char *pattern, bool by_time) {
  std::vector<filelist_path> out;
  const pattern_parts pp = parts_of(pattern);
  for (auto &l : st->lists) {
    if (l.folder[0] == '\0' || !pattern_match2(pp.folder.c_str(), l.folder)) continue;
    if (by_time && !l.keep_time) continue;
    const fl_node *head = by_time ? &l.times : &l.names;
    for (const fl_node *p = by_time ? head->tnext : head->next; p != head; p = by_time ? p->tnext : p->next) {
      if (!pattern_match2(pp.name.c_str(), p->path + p->name)) continue;
      filelist_path fp{};
      std::memcpy(fp.path, p->path, sizeof fp.path);
      fp.folder = p->folder;
      fp.name = p->name;
      out.push_back(fp);
    }
  }
  return out;
}

int get_common(const char *caller, const char *pattern, filelist_request *req, int restart, bool by_time) {
  if (st == nullptr || pattern == nullptr || req == nullptr || req->paths == nullptr) return -1;
  if (drive_of(pattern) == 0) {
    trfs_msg(TRFS_SRC_CORE, TRFS_MSG_ERR, DRIVE_LINE, caller);
    return -1;
  }
  lock_guard g(caller);
  if (!g.ok) return -1;
  std::string key = std::string(by_time ? "t" : "n") + pattern;
  key[1] = static_cast<char>(oal_upcase(static_cast<u8>(key[1])));
  if (key != st->pattern) {
    st->matches = collect(pattern, by_time);
    st->pattern = key;
    st->cursor = 0;
  }
  if (restart) st->cursor = 0;
  req->count = 0;
  while (req->count < req->max && st->cursor < st->matches.size())
    req->paths[req->count++] = st->matches[st->cursor++];
  req->more = st->cursor < st->matches.size() ? 1 : 0;
  return 0;
}

// The drive's path of a file of the current volume ("D:/normal/x" -> "/normal/x").
const char *volume_path(const char *path) { return path + 2; }

void trim_auto_removed_locked(char drive) {
  for (u32 k = 1; k < FILELIST_LIST_COUNT; k++) {
    fl_list &l = st->lists[k];
    if (l.folder[0] == '\0') continue;
    char name[DEL_FILE_NAME_BYTES];
    trfs_del_file_rec rec{0, 0, name};
    for (;;) {
      const int rc = trfs_get_del_file_list(l.folder, &rec);
      if (rc == TRFS_E_NOT_FOUND) break;  // not a recording folder: the core removes nothing there
      if (rc != TRFS_OK) {
        trfs_msg(TRFS_SRC_CORE, TRFS_MSG_ERR, "%s : trfs_get_del_file_list() failed (%d).\n", "trim_auto_removed_files", rc);
        break;
      }
      if (!rec.has_entry) break;
      char path[FILELIST_PATH];
      std::snprintf(path, sizeof path, "%c:%s/%s", drive, l.folder, name);
      fl_list *owner = nullptr;
      if (fl_node *n = find_node(path, &owner); n != nullptr) {
        unlink_from(owner, n);
        put_removed(n);
      }
      if (!rec.more) break;
    }
  }
  cache_clear();
}

}  // namespace

int trfs_filelist_init() {
  if (!mutex_made) {
    if (pthread_mutex_init(&fl_mutex, nullptr) != 0) {
      trfs_msg(TRFS_SRC_CORE, TRFS_MSG_ERR, "%s : pthread_mutex_init() failed.\n", "trfs_filelist_init");
      return -1;
    }
    mutex_made = true;
  }
  lock_guard g("trfs_filelist_init");
  if (!g.ok) return -1;
  if (st == nullptr) st = new fl_state;
  ring_init(&st->free_ring);
  ring_init(&st->removed_ring);
  for (auto &n : st->pool) put_free(&n);
  for (u32 k = 0; k < FILELIST_LIST_COUNT; k++) {
    fl_list &l = st->lists[k];
    ring_init(&l.names);
    time_ring_init(&l.times);
    l.count = 0;
    l.name_hint = l.time_hint = nullptr;
    l.keep_time = k == 0 || k == 6;
    copy_text(l.folder, sizeof l.folder, k == 0 ? "/" : dir_struct[k - 1].name);
  }
  cache_clear();
  st->cluster_size = 0;
  return 0;
}

int trfs_filelist_insert(const char *path) {
  const char *caller = "trfs_filelist_insert";
  if (st == nullptr || path == nullptr) return -1;
  const char drive = drive_of(path);
  if (drive == 0) {
    trfs_msg(TRFS_SRC_CORE, TRFS_MSG_ERR, DRIVE_LINE, caller);
    return -1;
  }
  // The core's stat record (its name part alone is 768 bytes).
  constexpr int STAT_BYTES = static_cast<int>(sizeof(trfs_stat));
  auto *stat = static_cast<trfs_stat *>(std::malloc(STAT_BYTES));
  if (stat == nullptr) {
    trfs_msg(TRFS_SRC_CORE, TRFS_MSG_ERR, "%s : MALLOC(%d) failed.\n", caller, STAT_BYTES);
    return -1;
  }
  const int rc = trfs_read_stat(volume_path(path), stat);
  if (rc != TRFS_OK) {
    trfs_msg(TRFS_SRC_CORE, TRFS_MSG_ERR, "%s : trfs_read_stat() failed for '%s', err = %d\n", caller, path, rc);
    std::free(stat);
    return -1;
  }
  const u32 key = (u32{stat->cdate} << 16) | stat->ctime;
  const u32 size = stat->size;
  std::free(stat);
  lock_guard g(caller);
  if (!g.ok) return -1;
  fl_node *n = take_free();
  if (n == nullptr) {
    trfs_msg(TRFS_SRC_CORE, TRFS_MSG_ERR, "%s : no more free nodes error!\n", caller);
    return -1;
  }
  set_path(n, path);
  n->time_key = key;
  n->size = size;
  fl_list *l = list_with_folder(folder_text(n->path, n->folder, n->name));
  if (l == nullptr) {
    put_free(n);
    return -1;
  }
  link_into(l, n);
  cache_clear();
  trim_auto_removed_locked(drive);
  return 0;
}

int trfs_filelist_delete(const char *path) {
  const char *caller = "find_list_and_delete_file";
  if (st == nullptr || path == nullptr) return -1;
  lock_guard g("trfs_filelist_delete");
  if (!g.ok) return -1;
  fl_list *l = nullptr;
  fl_node *n = find_node(path, &l);
  if (l == nullptr) {
    trfs_msg(TRFS_SRC_CORE, TRFS_MSG_ERR, "%s : find_list_with_dir_name() failed for %s\n", caller, path);
    return -1;
  }
  if (n == nullptr) {
    trfs_msg(TRFS_SRC_CORE, TRFS_MSG_ERR, "%s : find_node_to_delete() failed for %s\n", caller, path);
    return -1;
  }
  unlink_from(l, n);
  put_free(n);
  cache_clear();
  return 0;
}

int trfs_filelist_exist(const char *path) {
  if (st == nullptr || path == nullptr) return 0;
  if (drive_of(path) == 0) {
    trfs_msg(TRFS_SRC_CORE, TRFS_MSG_ERR, DRIVE_LINE, "trfs_filelist_exist");
    return 0;
  }
  lock_guard g("trfs_filelist_exist");
  if (!g.ok) return 0;
  return collect(path, false).size() == 1 ? 1 : 0;
}

int trfs_filelist_get(const char *pattern, filelist_request *req, int restart) {
  return get_common("trfs_filelist_get", pattern, req, restart, false);
}

int trfs_filelist_get_by_time(const char *pattern, filelist_request *req, int restart) {
  return get_common("trfs_filelist_get_by_time", pattern, req, restart, true);
}

int trfs_filelist_scan(char drive) {
  const char *caller = "trfs_filelist_scan";
  if (st == nullptr || !valid_drive_letter(drive)) return -1;
  const char d = static_cast<char>(oal_upcase(static_cast<u8>(drive)));
  trfs_msg(TRFS_SRC_CORE, TRFS_MSG_INFO, "%s : scan starts...\r\n", caller);
  // The scan lists what the folders hold now: nodes of an earlier listing would stand twice.
  {
    lock_guard g(caller);
    if (!g.ok) return -1;
    for (auto &l : st->lists) {
      while (l.names.next != &l.names) {
        fl_node *n = l.names.next;
        unlink_from(&l, n);
        put_free(n);
      }
    }
  }
  for (auto &l : st->lists) {
    if (l.folder[0] == '\0') continue;
    trfs_handle h;
    int rc = trfs_open_dir(l.folder, &h);
    if (rc != TRFS_OK) {
      trfs_msg(TRFS_SRC_CORE, TRFS_MSG_INFO, "%s : trfs_open_dir() failed (dir=%s, err=%d)\n", "scan_directory",
               l.folder, rc);
      continue;
    }
    trfs_stat entry;
    while (trfs_read_dir(&h, &entry) == TRFS_OK) {
      if (entry.attr & ATTR_DIR) continue;
      lock_guard g("scan_directory");
      if (!g.ok) break;
      fl_node *n = take_free();
      if (n == nullptr) {
        trfs_msg(TRFS_SRC_CORE, TRFS_MSG_ERR, "%s : no more free nodes error!\n", "scan_directory");
        break;
      }
      // Cut to what a node holds.
      const std::string path = std::string(1, d) + ":" + l.folder + (std::strcmp(l.folder, "/") == 0 ? "" : "/") + entry.name;
      set_path(n, path.c_str());
      n->time_key = (u32{entry.cdate} << 16) | entry.ctime;
      n->size = entry.size;
      link_into(&l, n);
    }
    (void)trfs_close_dir(&h);
  }
  {
    lock_guard g(caller);
    if (g.ok) cache_clear();
  }
  trfs_msg(TRFS_SRC_CORE, TRFS_MSG_INFO, "%s : scan ended.\r\n", caller);
  u8 info[16];
  const int rc = trfs_get_vol_info(info);
  if (rc != TRFS_OK) {
    trfs_msg(TRFS_SRC_CORE, TRFS_MSG_ERR, "%s : trfs_get_vol_info() failed (%d).\n", caller, rc);
    return -1;
  }
  st->cluster_size = le32_load(info);
  trfs_msg(TRFS_SRC_CORE, TRFS_MSG_INFO, "%s : trfs_get_vol_info() done.\r\n", caller);
  return 0;
}

int trfs_filelist_purge(const char *pattern, int, u32 bytes_low, u32 bytes_high) {
  const char *caller = "trfs_filelist_purge";
  if (st == nullptr || pattern == nullptr) return -1;
  if (drive_of(pattern) == 0) {
    trfs_msg(TRFS_SRC_CORE, TRFS_MSG_ERR, DRIVE_LINE, caller);
    return -1;
  }
  const u64 wanted = (u64{bytes_high} << 32) | bytes_low;
  const u64 csize = st->cluster_size ? st->cluster_size : 1;
  u64 freed = 0;
  lock_guard g(caller);
  if (!g.ok) return -1;
  const pattern_parts pp = parts_of(pattern);
  for (u32 k = 1; k < FILELIST_LIST_COUNT && freed < wanted; k++) {
    fl_list &l = st->lists[k];
    if (!l.keep_time || !pattern_match2(pp.folder.c_str(), l.folder)) continue;
    for (fl_node *p = l.times.tnext; p != &l.times && freed < wanted;) {
      fl_node *next = p->tnext;
      if (pattern_match2(pp.name.c_str(), p->path + p->name)) {
        const int rc = trfs_remove_file(volume_path(p->path));
        if (rc != TRFS_OK) {
          trfs_msg(TRFS_SRC_CORE, TRFS_MSG_ERR, "%s : trfs_remove_file() failed for '%s', err = %d\n", caller, p->path, rc);
        } else {
          trfs_msg(TRFS_SRC_CORE, TRFS_MSG_INFO, "%s : '%s' removed.\r\n", caller, p->path);
          freed += (p->size + csize - 1) / csize * csize;
          unlink_from(&l, p);
          put_removed(p);
        }
      }
      p = next;
    }
  }
  cache_clear();
  return freed >= wanted ? 0 : -1;
}

int trfs_filelist_get_auto_removed(char drive, filelist_request *req) {
  if (st == nullptr || !valid_drive_letter(drive) || req == nullptr || req->paths == nullptr) return -1;
  lock_guard g("trfs_filelist_get_auto_removed");
  if (!g.ok) return -1;
  req->count = 0;
  while (req->count < req->max && st->removed_ring.next != &st->removed_ring) {
    fl_node *n = st->removed_ring.next;
    unlink_node(n);
    filelist_path &fp = req->paths[req->count++];
    std::memcpy(fp.path, n->path, sizeof fp.path);
    fp.folder = n->folder;
    fp.name = n->name;
    put_free(n);
  }
  req->more = st->removed_ring.next != &st->removed_ring ? 1 : 0;
  return 0;
}

u32 filelist_count(u32 list) {
  if (st == nullptr || list >= FILELIST_LIST_COUNT) return 0;
  lock_guard g("filelist_count");
  return ring_size(&st->lists[list].names);
}

u32 filelist_free_nodes() {
  if (st == nullptr) return 0;
  lock_guard g("filelist_free_nodes");
  return ring_size(&st->free_ring);
}

u32 filelist_removed_nodes() {
  if (st == nullptr) return 0;
  lock_guard g("filelist_removed_nodes");
  return ring_size(&st->removed_ring);
}

}  // namespace TRFS_NS::uapi
