// Per-folder file lists: one list of names for the root and for each folder of the format's
// folder table, built by a scan after mount and kept up to date by the glue. The core reads one
// count of them, the camcorder folder's, to hold that folder to its configured number of files.
//
// Every node keeps its whole path: two long names that agree in their first bytes are two keys,
// so a delete never takes the other file's node.
#include <atomic>
#include <cstring>

#include "trfs2_core.h"

namespace TRFS_NS {

namespace {

struct fl_node {
  fl_node *name_next, *name_prev;
  fl_node *time_next, *time_prev;
  char *path;          // "/folder/name" or "/name", 0-terminated, in the node's allocation
  const char *folder;  // at the path's first "/"
  u32 folder_len;      // up to its last "/"; 1 when that is the first
  const char *name;    // after the last "/"
  u32 time_key;        // creation date << 16 | creation time
  u32 size;
};

struct fl_head {
  fl_node *name_first, *name_last;
  fl_node *time_first, *time_last;
  char folder[SEG_FLD_NAME_MAX + 1];
  std::atomic<u32> count;  // read by the core without the lists' mutex
  u8 time_order;
  fl_node *name_cursor, *time_cursor;
};

// The seven folder lists, then "free" and "removed", which nothing fills.
constexpr u32 FL_FREE = FILELIST_LISTS;
constexpr u32 FL_REMOVED = FILELIST_LISTS + 1;
constexpr u32 FL_HEADS = FILELIST_LISTS + 2;
// Room for the longest folder path and the longest name in UTF-8.
constexpr u32 FL_PATH_MAX = 1024;

fl_head heads[FL_HEADS];
std::atomic<bool> initialised{false};
std::atomic<bool> scanned{false};
u32 nodes_alive;  // under the mutex

// The query's result set: copies of the matching paths of the remembered pattern, so that a
// later delete cannot leave it pointing at a released node.
struct fl_results {
  char pattern[FL_PATH_MAX];
  u8 by_time;
  char **paths;
  u32 count;
  u32 cursor;
};
fl_results results;

#define FL_INFO(fmt, ...) trfs_msg(TRFS_SRC_FILELIST, TRFS_MSG_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)
#define FL_ERR(fmt, ...) trfs_msg(TRFS_SRC_FILELIST, TRFS_MSG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)

bool lock_lists(const char *who) {
  if (os_mutex_lock_killable(&filelist_mutex) == 0) return true;
  FL_ERR("%s : mutex_lock_killable() failed.\n", who);
  return false;
}

// "/folder/name", or "/name" in the root; cut at FL_PATH_MAX - 1 bytes.
void make_path(char *out, const char *folder, const char *name) {
  if (std::strcmp(folder, "/") == 0)
    std::snprintf(out, FL_PATH_MAX, "/%s", name);
  else
    std::snprintf(out, FL_PATH_MAX, "/%s/%s", folder, name);
}

// Folder part and name part of a path, by its first and last "/".
void split_path(const char *path, const char **folder, u32 *folder_len, const char **name) {
  const char *first = std::strchr(path, '/');
  const char *last = std::strrchr(path, '/');
  if (first == nullptr) {
    *folder = path;
    *folder_len = 0;
    *name = path;
    return;
  }
  *folder = first;
  *folder_len = first == last ? 1 : static_cast<u32>(last - first);
  *name = last + 1;
}

fl_node *node_new(const char *path, u32 time_key, u32 size) {
  const size_t len = std::strlen(path);
  auto *n = static_cast<fl_node *>(os_alloc(sizeof(fl_node) + len + 1));
  if (n == nullptr) return nullptr;
  std::memset(n, 0, sizeof *n);
  n->path = reinterpret_cast<char *>(n + 1);
  std::memcpy(n->path, path, len + 1);
  split_path(n->path, &n->folder, &n->folder_len, &n->name);
  n->time_key = time_key;
  n->size = size;
  nodes_alive++;
  return n;
}

void node_free(fl_node *n) {
  os_free(n);
  nodes_alive--;
}

// The list whose folder the path's folder part names; null for none.
fl_head *list_of(const fl_node *n) {
  if (n->folder_len == 0) return nullptr;
  for (u32 k = 0; k < FILELIST_LISTS; k++)
    if (pattern_match_n2(n->folder, heads[k].folder, static_cast<int>(n->folder_len))) return &heads[k];
  return nullptr;
}

// Before the first greater name, so that equal names keep their insertion order; the search
// starts behind the last inserted node when that one is not greater.
void link_by_name(fl_head &h, fl_node *n) {
  const fl_node *c = h.name_cursor;
  fl_node *at = c && std::strcmp(c->name, n->name) <= 0 ? c->name_next : h.name_first;
  while (at && std::strcmp(at->name, n->name) <= 0) at = at->name_next;
  n->name_next = at;
  n->name_prev = at ? at->name_prev : h.name_last;
  (n->name_prev ? n->name_prev->name_next : h.name_first) = n;
  (at ? at->name_prev : h.name_last) = n;
  h.name_cursor = n;
}

void link_by_time(fl_head &h, fl_node *n) {
  const fl_node *c = h.time_cursor;
  fl_node *at = c && c->time_key <= n->time_key ? c->time_next : h.time_first;
  while (at && at->time_key <= n->time_key) at = at->time_next;
  n->time_next = at;
  n->time_prev = at ? at->time_prev : h.time_last;
  (n->time_prev ? n->time_prev->time_next : h.time_first) = n;
  (at ? at->time_prev : h.time_last) = n;
  h.time_cursor = n;
}

void link_node(fl_head &h, fl_node *n) {
  link_by_name(h, n);
  if (h.time_order) link_by_time(h, n);
  h.count.fetch_add(1, std::memory_order_relaxed);
}

void unlink_node(fl_head &h, fl_node *n) {
  (n->name_prev ? n->name_prev->name_next : h.name_first) = n->name_next;
  (n->name_next ? n->name_next->name_prev : h.name_last) = n->name_prev;
  if (h.time_order) {
    (n->time_prev ? n->time_prev->time_next : h.time_first) = n->time_next;
    (n->time_next ? n->time_next->time_prev : h.time_last) = n->time_prev;
  }
  if (h.name_cursor == n) h.name_cursor = nullptr;
  if (h.time_cursor == n) h.time_cursor = nullptr;
  h.count.fetch_sub(1, std::memory_order_relaxed);
}

void results_free() {
  for (u32 k = 0; k < results.count; k++) os_free(results.paths[k]);
  os_free(results.paths);
  results.paths = nullptr;
  results.count = results.cursor = 0;
  results.pattern[0] = '\0';
}

// Empties every list, releasing what an earlier mount left in them, and names the lists.
void reset_lists() {
  results_free();
  for (u32 k = 0; k < FL_HEADS; k++) {
    fl_head &h = heads[k];
    for (fl_node *n = h.name_first; n != nullptr;) {
      fl_node *next = n->name_next;
      node_free(n);
      n = next;
    }
    h.name_first = h.name_last = h.time_first = h.time_last = nullptr;
    h.name_cursor = h.time_cursor = nullptr;
    h.count.store(0, std::memory_order_relaxed);
    const char *folder = k == 0 ? "/" : k == FL_FREE ? "free" : k == FL_REMOVED ? "removed"
                                                               : dir_struct[k - 1].name;
    std::snprintf(h.folder, sizeof h.folder, "%s", folder);
    h.time_order = k == 0 || (k < FILELIST_LISTS && (dir_struct[k - 1].key == REC_TYPE_CAMCORDER ||
                                                     dir_struct[k - 1].key == REC_TYPE_USER_FOLDER));
  }
}

bool ready() { return initialised.load() && scanned.load(); }

// One folder into list h: every file entry that reading the folder gives, until the empty
// name. The folder is closed on every way out.
void scan_directory(struct inode *dir, fl_head &h) {
  struct file f {};
  f.f_inode = dir;
  int rc = trfs2_open_dir(dir, &f);
  if (rc != TRFS_OK) {
    FL_INFO("%s : trfs2_open_dir() failed (dir=%s, err=%d)\n", "scan_directory", h.folder, rc);
    return;
  }
  auto *st = static_cast<trfs_stat *>(os_alloc(sizeof(trfs_stat)));
  if (st == nullptr) {
    FL_ERR("%s : MALLOC(%d) failed.\n", "scan_directory", static_cast<int>(sizeof(trfs_stat)));
    (void)trfs2_close_dir(&f);
    return;
  }
  char path[FL_PATH_MAX];
  while (trfs2_read_dir(&f, st) == TRFS_OK && st->name[0] != '\0') {
    if (st->attr & ATTR_DIR) continue;
    make_path(path, &h.folder[h.folder[1] ? 1 : 0], st->name);
    if (!lock_lists("scan_directory")) break;
    fl_node *n = node_new(path, u32{st->cdate} << 16 | st->ctime, st->size);
    if (n == nullptr) {
      os_mutex_unlock(&filelist_mutex);
      FL_ERR("%s : no more free nodes error!\n", "scan_directory");
      break;
    }
    link_node(h, n);
    os_mutex_unlock(&filelist_mutex);
  }
  os_free(st);
  (void)trfs2_close_dir(&f);
}

}  // namespace

os_mutex filelist_mutex;

// ==== exported ===================================================================================

extern "C" int trfs2_filelist_init(void) {
  scanned.store(false);
  if (!initialised.load()) {
    initialised.store(true);
    os_mutex_init(&filelist_mutex);
  }
  if (!lock_lists(TRFS_STR(trfs2_filelist_init))) return -1;
  reset_lists();
  os_mutex_unlock(&filelist_mutex);
  return 0;
}

// The nodes go with the lists: nothing of one mount outlives its unmount.
extern "C" int trfs2_filelist_shutdown(void) {
  if (!initialised.exchange(false)) return 0;
  os_mutex_lock(&filelist_mutex);
  reset_lists();
  os_mutex_unlock(&filelist_mutex);
  return 0;
}

extern "C" int trfs2_filelist_scan(struct inode *root) {
  if (!initialised.load() || files_in_camcorder == 0) return 0;
  FL_INFO("%s : scan starts...\n", TRFS_STR(trfs2_filelist_scan));
  scan_directory(root, heads[0]);
  for (u32 k = 1; k < FILELIST_LISTS; k++) {
    // The identity is kept before the inode, as the glue's own inodes keep it.
    auto *tmp = static_cast<trfs_inode_pair *>(os_alloc(sizeof(trfs_inode_pair)));
    if (tmp == nullptr) {
      FL_ERR("%s : new_inode() failed.\n", TRFS_STR(trfs2_filelist_scan));
      return -1;
    }
    std::memset(static_cast<void *>(tmp), 0, sizeof *tmp);
    tmp->vfs_inode.i_sb = root->i_sb;
    const char *folder = heads[k].folder[0] == '/' ? heads[k].folder + 1 : heads[k].folder;
    const int rc = trfs2_lookup_file(root, folder, &tmp->fid);
    if (rc != TRFS_OK)
      FL_INFO("%s : trfs2_lookup_file() failed (dir=%s, err=%d)\n", TRFS_STR(trfs2_filelist_scan),
              heads[k].folder, rc);
    else
      scan_directory(&tmp->vfs_inode, heads[k]);
    os_free(tmp);
  }
  scanned.store(true);
  FL_INFO("%s : scan ended.\n", TRFS_STR(trfs2_filelist_scan));
  return 0;
}

extern "C" int trfs2_filelist_insert(struct inode *file, const char *folder, const char *name) {
  if (!ready()) return 0;
  auto *st = static_cast<trfs_stat *>(os_alloc(sizeof(trfs_stat)));
  if (st == nullptr) {
    FL_ERR("%s : MALLOC(%d) failed.\n", TRFS_STR(trfs2_filelist_insert), static_cast<int>(sizeof(trfs_stat)));
    return -1;
  }
  int rc = trfs2_read_stat(file, st);
  if (rc != TRFS_OK) {
    char path[FL_PATH_MAX];
    make_path(path, folder, name);
    FL_ERR("%s : trfs2_read_stat() failed for '%s', err = %d\n", TRFS_STR(trfs2_filelist_insert), path, rc);
    os_free(st);
    return -1;
  }
  rc = filelist_insert_path(folder, name, u32{st->cdate} << 16 | st->ctime, st->size);
  os_free(st);
  return rc;
}

int filelist_insert_path(const char *folder, const char *name, u32 time_key, u32 size) {
  if (!ready()) return 0;
  char path[FL_PATH_MAX];
  make_path(path, folder, name);
  if (!lock_lists(TRFS_STR(trfs2_filelist_insert))) return -1;
  fl_node *n = node_new(path, time_key, size);
  if (n == nullptr) {
    os_mutex_unlock(&filelist_mutex);
    FL_ERR("%s : no more free nodes error!\n", TRFS_STR(trfs2_filelist_insert));
    return -1;
  }
  fl_head *h = list_of(n);
  if (h == nullptr) {
    node_free(n);
    os_mutex_unlock(&filelist_mutex);
    return -1;
  }
  link_node(*h, n);
  os_mutex_unlock(&filelist_mutex);
  return 0;
}

extern "C" int trfs2_filelist_delete(const char *folder, const char *name) {
  if (!ready()) return 0;
  char path[FL_PATH_MAX];
  make_path(path, folder, name);
  fl_node key{};
  split_path(path, &key.folder, &key.folder_len, &key.name);
  if (!lock_lists("find_list_and_delete_file")) return -1;
  fl_head *h = list_of(&key);
  if (h == nullptr) {
    os_mutex_unlock(&filelist_mutex);
    return -1;
  }
  fl_node *n = h->name_first;
  while (n && std::strcmp(n->name, key.name) != 0) n = n->name_next;
  if (n == nullptr) {
    os_mutex_unlock(&filelist_mutex);
    FL_ERR("%s : find_node_to_delete() failed for %s\n", "find_list_and_delete_file", path);
    return -1;
  }
  unlink_node(*h, n);
  node_free(n);
  os_mutex_unlock(&filelist_mutex);
  return 0;
}

extern "C" int trfs2_filelist_get_size(int folder_id) {
  if (!ready() || folder_id < 0 || folder_id > 6) return 0;
  for (u32 r = 0; r + 1 < FILELIST_LISTS; r++)
    if (dir_struct[r].key == folder_id)
      return static_cast<int>(heads[r + 1].count.load(std::memory_order_relaxed));
  return 0;
}

// ==== queries (no caller in the system) ======================================================

namespace {

bool valid_drive(char c) { return c == 'C' || c == 'D' || c == 'c' || c == 'd'; }

void put_slot(filelist_req *req, u32 k, const char *path) {
  std::snprintf(req->buf + k * FILELIST_SLOT_BYTES, FILELIST_SLOT_BYTES, "%s", path);
}

// Collects every path of the lists whose folder matches the pattern's folder part and whose
// name matches its name part, in name or time order. False without memory.
bool collect(const char *pattern, bool by_time) {
  results_free();
  const char *path = std::strchr(pattern, '/');
  if (path == nullptr) return true;
  const char *last = std::strrchr(path, '/');
  char folder[FL_PATH_MAX];
  const size_t flen = last == path ? 1 : static_cast<size_t>(last - path);
  std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(flen), path);
  const char *name = last + 1;
  u32 total = 0;
  for (u32 k = 0; k < FILELIST_LISTS; k++) total += heads[k].count.load(std::memory_order_relaxed);
  results.paths = static_cast<char **>(os_alloc(sizeof(char *) * (total + 1)));
  if (results.paths == nullptr) return false;
  for (u32 k = 0; k < FILELIST_LISTS; k++) {
    const fl_head &h = heads[k];
    if (!pattern_match_n2(folder, h.folder, FL_PATH_MAX) || (by_time && !h.time_order)) continue;
    for (fl_node *n = by_time ? h.time_first : h.name_first; n; n = by_time ? n->time_next : n->name_next) {
      if (!pattern_match2(name, n->name)) continue;
      const size_t len = std::strlen(n->path);
      char *copy = static_cast<char *>(os_alloc(len + 1));
      if (copy == nullptr) return false;
      std::memcpy(copy, n->path, len + 1);
      results.paths[results.count++] = copy;
    }
  }
  std::snprintf(results.pattern, sizeof results.pattern, "%s", pattern);
  results.by_time = by_time;
  return true;
}

int query(char *pattern, filelist_req *req, int restart, bool by_time, const char *who) {
  if (pattern == nullptr || req == nullptr || req->buf == nullptr || !valid_drive(pattern[0])) return -1;
  pattern[0] = static_cast<char>(oal_upcase(static_cast<u8>(pattern[0])));
  if (!lock_lists(who)) return -1;
  if ((std::strcmp(pattern, results.pattern) != 0 || results.by_time != by_time) && !collect(pattern, by_time)) {
    results_free();
    os_mutex_unlock(&filelist_mutex);
    return -1;
  }
  if (restart) results.cursor = 0;
  req->count = 0;
  while (req->count < req->max && results.cursor < results.count)
    put_slot(req, req->count++, results.paths[results.cursor++]);
  req->more = results.cursor < results.count;
  os_mutex_unlock(&filelist_mutex);
  return 0;
}

}  // namespace

int trfs2_filelist_get_auto_removed(char drive, filelist_req *req) {
  if (!valid_drive(drive) || req == nullptr || req->buf == nullptr) return -1;
  if (!lock_lists("trfs2_filelist_get_auto_removed")) return -1;
  fl_head &h = heads[FL_REMOVED];
  req->count = 0;
  while (req->count < req->max && h.name_first != nullptr) {
    fl_node *n = h.name_first;
    put_slot(req, req->count++, n->path);
    unlink_node(h, n);
    node_free(n);
  }
  req->more = h.name_first != nullptr;
  os_mutex_unlock(&filelist_mutex);
  return 0;
}

int trfs2_filelist_get(char *pattern, filelist_req *req, int restart) {
  return query(pattern, req, restart, false, "trfs2_filelist_get");
}

int trfs2_filelist_get_by_time(char *pattern, filelist_req *req, int restart) {
  return query(pattern, req, restart, true, "trfs2_filelist_get_by_time");
}

int trfs2_filelist_exist(const char *path) {
  if (path == nullptr || !valid_drive(path[0])) {
    FL_ERR("%s : the file path should start with a valid drive path.\n", "trfs2_filelist_exist");
    return 0;
  }
  char pattern[FL_PATH_MAX];
  std::snprintf(pattern, sizeof pattern, "%s", path);
  char slot[FILELIST_SLOT_BYTES];
  filelist_req req{1, 0, 0, slot};
  if (trfs2_filelist_get(pattern, &req, 1) != 0) return 0;
  return req.count == 1 && !req.more ? 1 : 0;
}

// ==== test view ===============================================================================

void filelist_peek(u32 k, bool by_time, filelist_view *out) {
  out->count = 0;
  if (k >= FILELIST_LISTS) return;
  os_mutex_lock(&filelist_mutex);
  const fl_head &h = heads[k];
  fl_node *n = by_time ? h.time_first : h.name_first;
  for (; n != nullptr; n = by_time ? n->time_next : n->name_next) {
    if (out->count < 16) std::snprintf(out->names[out->count], sizeof out->names[0], "%s", n->path);
    out->count++;
  }
  os_mutex_unlock(&filelist_mutex);
}

u32 filelist_nodes_alive() {
  os_mutex_lock(&filelist_mutex);
  const u32 n = nodes_alive;
  os_mutex_unlock(&filelist_mutex);
  return n;
}

}  // namespace TRFS_NS
