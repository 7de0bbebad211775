// The user-space core's locked file-access calls. Files are reached through the core's own
// file routines (lookup, create, open, close, remove, expand); the identity each open entry
// points to lives here, one per open-file entry of a volume.
#include "trfs_uapi.h"

#include <algorithm>
#include <cstring>

namespace TRFS_NS::uapi {

namespace {

inline constexpr u8 KIND_FILE = 1;
inline constexpr u8 KIND_DIR = 2;
inline constexpr u8 FOPN_MAY_WRITE = 0xF4;

// What an open-file entry of the core refers to, kept at a fixed place while it is open.
struct user_open {
  trfs_inode_pair node;
  struct file f;
  u8 kind;      // 0 free, KIND_FILE, KIND_DIR
  u8 eof;
  u32 pos;      // byte position (files), next entry index (folders)
  u32 cache_index;  // cached (cluster index, cluster) of the last position reached; index 0: none
  u32 cache_clu;
};
user_open opens[TRFS_MAX_MOUNT][FOPN_ENTRIES];

// Runs body under the API mutex and the core mutex.
template <typename Body>
int locked(const char *name, Body body) {
  if (user_api_lock(name) != TRFS_OK) return TRFS_E_INTR;
  os_mutex_lock(&fs_mutex);
  const int rc = body();
  os_mutex_unlock(&fs_mutex);
  user_api_unlock();
  return rc;
}

struct super_block *current_volume() {
  struct super_block *sb = nullptr;
  return user_slot_info(user_current_slot(), nullptr, nullptr, &sb) ? sb : nullptr;
}

// Runs body (volume, resolved path) locked, on the current volume, once the path's folder and
// last name are resolved. (One record per caller: its buffers are large and the lock
// serialises every use.)
template <typename Body>
int on_path(const char *name, const char *path, Body body) {
  return locked(name, [&] {
    struct super_block *sb = current_volume();
    if (sb == nullptr) return static_cast<int>(TRFS_E_NOT_MOUNTED);
    static resolved_path rp;
    const int rc = resolve_path(sb, path, &rp);
    if (rc != TRFS_OK) return rc;
    return body(sb, rp);
  });
}

// A folder identity for the core's lookups: only its first cluster and volume matter.
struct dir_node {
  trfs_inode_pair pair{};
  dir_node(struct super_block *sb, u32 clu) {
    pair.fid.type = FID_DIR;
    pair.fid.fc = clu;
    pair.fid.entry = clu == FIRST_CLUSTER ? -1 : 0;
    pair.fid.map_index = -1;
    pair.vfs_inode.i_sb = sb;
  }
  struct inode *inode() { return &pair.vfs_inode; }
};

int latched_or(struct super_block *sb, int rc) { return vol_of(sb)->vol_error ? TRFS_E_IO : rc; }

// The open entry of a handle on the volume it names, of the wanted kind; null otherwise.
user_open *open_of(const trfs_handle *h, u8 kind, struct super_block **sb) {
  if (h->slot >= TRFS_MAX_MOUNT || h->index >= FOPN_ENTRIES) return nullptr;
  if (!user_slot_info(static_cast<int>(h->slot), nullptr, nullptr, sb)) return nullptr;
  user_open &o = opens[h->slot][h->index];
  if (o.kind != kind || !vol_of(*sb)->fopn[h->index].in_use) return nullptr;
  return &o;
}

// The calls on an open handle: the handle's checks, the locks, and its open entry of the
// wanted kind (else TRFS_E_NOT_FILE); body (entry, volume) answers under the locks.
template <typename Body>
int on_handle(const char *name, const trfs_handle *h, u8 kind, Body body) {
  if (h == nullptr) return TRFS_E_INVAL;
  if (h->index >= FOPN_ENTRIES) return TRFS_E_OPEN_STATE;
  return locked(name, [&]() -> int {
    struct super_block *sb = nullptr;
    user_open *o = open_of(h, kind, &sb);
    if (o == nullptr) return TRFS_E_NOT_FILE;
    return body(*o, sb);
  });
}

// Cluster index of a file to its cluster. A recording file being written has its clusters in
// its free-cluster list until the close links them in the FAT; every other file follows its
// chain, from the cached (index, cluster) pair when the index lies at or beyond it. 0 or 1.
int cluster_at(struct super_block *sb, user_open &o, u32 index, u32 *clu) {
  const trfs_fid &fid = o.node.fid;
  if (fid.list != nullptr && fid.seg != nullptr && fid.seg->seg_type == SEG_TYPE_REC) {
    if (trfs2_core_map_cluster(&o.node.vfs_inode, index, clu) != TRFS_OK) return TRFS_E_IO;
    return check_clu_range(vol_of(sb), *clu, 1) ? TRFS_OK : TRFS_E_IO;
  }
  u32 from = fid.fc, hops = index;
  if (o.cache_index != 0 && index >= o.cache_index) {
    from = o.cache_clu;
    hops = index - o.cache_index;
  }
  if (fat_chain_follow(sb, from, hops, clu) != TRFS_OK) return TRFS_E_IO;
  if (index != 0) {
    o.cache_index = index;
    o.cache_clu = *clu;
  }
  return TRFS_OK;
}

// Moves len bytes between buf and the file from pos on. Pieces that start inside a block or
// are shorter than two blocks go through the volume buffer; whole blocks go straight to the
// caller's buffer over clusters that follow each other on the card. 0 or 1.
int transfer(struct super_block *sb, user_open &o, u32 pos, u8 *rbuf, const u8 *wbuf, u32 len) {
  trfs2_volume *vol = vol_of(sb);
  const u32 csize = 1u << vol->cluster_bits;
  u32 done = 0;
  while (done < len) {
    const u32 index = (pos + done) >> vol->cluster_bits;
    u32 clu;
    if (cluster_at(sb, o, index, &clu) != TRFS_OK) return TRFS_E_IO;
    const u32 in_clu = (pos + done) & (csize - 1);
    const u32 block = clu_to_block(vol, clu) + (in_clu >> SECTOR_BITS);
    const u32 in_block = in_clu & SECTOR_MASK;
    const u32 left = len - done;
    if (in_block != 0 || left < 2 * SECTOR_SIZE) {
      const u32 n = std::min(left, SECTOR_SIZE - in_block);
      u8 *sect = vol->sect_buf;
      if (rbuf || in_block != 0 || n < SECTOR_SIZE) {
        if (sector_read(sb, block, sect) != TRFS_OK) return TRFS_E_IO;
      }
      if (rbuf) {
        std::memcpy(rbuf + done, sect + in_block, n);
      } else {
        std::memcpy(sect + in_block, wbuf + done, n);
        if (sector_write(sb, block, sect) != TRFS_OK) return TRFS_E_IO;
        dir_cache_refresh(sb, block, sect, 1);
      }
      done += n;
      continue;
    }
    // Whole blocks to the end of this cluster, then on while the clusters stay contiguous.
    const u32 whole = left >> SECTOR_BITS;
    const u32 per_clu = 1u << vol->clu_blk_bits;
    u32 blocks = std::min(whole, (csize - in_clu) >> SECTOR_BITS);
    for (u32 k = 1, last = clu; blocks < whole; k++, last++) {
      u32 next;
      if (cluster_at(sb, o, index + k, &next) != TRFS_OK) return TRFS_E_IO;
      if (next != last + 1) break;
      blocks += std::min(whole - blocks, per_clu);
    }
    const int rc = rbuf ? multi_sector_read(sb, block, rbuf + done, blocks)
                        : multi_sector_write(sb, block, wbuf + done, blocks);
    if (rc != TRFS_OK) return TRFS_E_IO;
    if (wbuf) dir_cache_refresh(sb, block, wbuf + done, blocks);
    done += blocks << SECTOR_BITS;
  }
  return TRFS_OK;
}

// The stat record of entry index of folder d (its long name when it has one).
void fill_stat(struct super_block *sb, u32 d, u32 index, const trfs_dentry &e, trfs_stat *st) {
  const trfs2_volume *vol = vol_of(sb);
  *st = {};
  nls_convert_dos_name_to_cstr_name(st->short_name, e.name, e.check & 0x18);
  static u16 uni[TRFS_MAX_NAME + 1];
  uni[0] = 0;
  if (index > 0) ext_entry_get_uni_name(sb, d, index, uni);
  if (uni[0] != 0)
    nls_convert_uni_name_to_cstr_name(st->name, uni, std::min<u32>(__wstrlen(uni), (STAT_NAME_BYTES - 1) / 3) + 1);
  else
    std::memcpy(st->name, st->short_name, sizeof st->short_name);
  st->attr = e.attr;
  st->camera = e.cam;
  st->ctime = le16_load(e.ctime);
  st->cdate = le16_load(e.cdate);
  st->adate = le16_load(e.adate);
  st->mtime = le16_load(e.wtime);
  st->mdate = le16_load(e.wdate);
  st->size = le32_load(e.size);
  const u32 fc = dentry_get_clu0(&e);
  if (!(e.attr & ATTR_DIR) && st->size != 0 && check_clu_range(vol, fc, 1))
    st->alloc_size = cluster_count_num_clus(sb, fc) << vol->cluster_bits;
}

int lookup(struct super_block *sb, u32 dir, const char *name, trfs_fid *fid) {
  dir_node d(sb, dir);
  return trfs2_core_lookup_file(d.inode(), name, fid);
}

bool is_dot_name(const char *name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

}  // namespace

// ==== path resolution =============================================================================

namespace {
bool blank(char c) { return c == ' ' || c == '\t'; }
bool separator(char c) { return c == '/' || c == '\\'; }
}  // namespace

int split_path(const char *path, split_result *out) {
  out->count = 0;
  u32 i = 0;
  while (path[i] != '\0' && blank(path[i])) i++;
  if (path[i] == '\0') return TRFS_E_NAME;
  if (separator(path[i])) {
    std::strcpy(out->part[out->count++], "/");
    i++;
  }
  for (;;) {
    while (path[i] != '\0' && (blank(path[i]) || separator(path[i]))) {
      if (i >= PATH_MAX_SCAN) return TRFS_E_NAME;
      i++;
    }
    if (path[i] == '\0') break;
    if (out->count == PATH_MAX_COMPONENTS) return TRFS_E_NAME;
    const u32 start = i;
    while (path[i] != '\0' && !separator(path[i])) {
      if (i >= PATH_MAX_SCAN) return TRFS_E_NAME;
      i++;
    }
    u32 end = i;
    while (end > start && blank(path[end - 1])) end--;
    char *part = out->part[out->count++];
    std::memcpy(part, path + start, end - start);
    part[end - start] = '\0';
  }
  return out->count == 0 ? TRFS_E_NAME : TRFS_OK;
}

int resolve_path(struct super_block *sb, const char *path, resolved_path *out) {
  static split_result parts;
  int rc = split_path(path, &parts);
  if (rc != TRFS_OK) return rc;
  u32 first = 0, length = 0;
  if (std::strcmp(parts.part[0], "/") == 0) {
    first = 1;
    length = 1;
  }
  out->parent = FIRST_CLUSTER;
  if (first == parts.count) {
    std::strcpy(out->last, ".");
    return TRFS_OK;
  }
  for (u32 k = first; k + 1 < parts.count; k++) {
    const char *name = parts.part[k];
    trfs_fid fid;
    rc = lookup(sb, out->parent, name, &fid);
    if (vol_of(sb)->vol_error) return TRFS_E_IO;
    // A folder that is not there ends the walk: the rest of the path cannot be meant
    // relative to the folder before it.
    if (rc == TRFS_E_NOT_FOUND || (rc == TRFS_OK && fid.type != FID_DIR)) return TRFS_E_NOT_FOUND;
    if (rc != TRFS_OK) return rc;
    out->parent = fid.fc >= FIRST_CLUSTER ? fid.fc : FIRST_CLUSTER;
    length += static_cast<u32>(std::strlen(name)) + 1;
  }
  std::strcpy(out->last, parts.part[parts.count - 1]);
  length += static_cast<u32>(std::strlen(out->last));
  return length >= PATH_MAX_TOTAL ? TRFS_E_NAME : TRFS_OK;
}

// ==== volumes =====================================================================================

int trfs_set_drv(int drive, int part) {
  if (part < 0 || part > 3) return TRFS_E_INVAL;
  return locked("trfs_set_drv", [&] {
    const int slot = user_slot_of(drive, part);
    if (slot < 0) return static_cast<int>(TRFS_E_NOT_MOUNTED);
    user_set_current_slot(slot);
    return static_cast<int>(TRFS_OK);
  });
}

int trfs_get_drv(int *drive, int *part) {
  return locked("trfs_get_drv", [&] {
    if (!user_slot_info(user_current_slot(), drive, part, nullptr)) return static_cast<int>(TRFS_E_NOT_MOUNTED);
    return static_cast<int>(TRFS_OK);
  });
}

int trfs_check_vol(int drive, int part, int mode) {
  if (part < 0 || part > 3) return TRFS_E_INVAL;
  return locked("trfs_check_vol", [&] {
    struct super_block *sb = user_volume(drive, part);
    if (sb == nullptr) return static_cast<int>(TRFS_E_NOT_MOUNTED);
    trfs2_volume *vol = vol_of(sb);
    if (vol->num_fopn > 0) return static_cast<int>(TRFS_E_ACCESS);
    const int rc = fs_check(sb, mode);
    const u8 *blk = vol->log.blk;
    if (!vol->vol_error && (log_word(blk, LOG_W_KIND) != LOG_NULL || log_word(blk, LOG_W_FSCK) != 0))
      (void)log_reset(sb, LOG_FLAG_KEEP);
    return vol->vol_error ? static_cast<int>(TRFS_E_IO) : rc;
  });
}

int trfs_set_vol_label(int drive, int part, const char *label) {
  if (part < 0 || part > 3 || label == nullptr) return TRFS_E_INVAL;
  return locked("trfs_set_vol_label", [&] {
    struct super_block *sb = user_volume(drive, part);
    if (sb == nullptr) return static_cast<int>(TRFS_E_NOT_MOUNTED);
    trfs2_volume *vol = vol_of(sb);
    u8 name[11];
    std::memset(name, ' ', sizeof name);
    if (label[0] != '\0') {
      const int rc = nls_convert_cstr_name_to_vol_name(name, label);
      if (rc != TRFS_OK) return rc;
    } else {
      std::memcpy(name, "NO NAME    ", 11);
    }
    // The label entry of the root: attribute 0x08 before the first unused entry.
    s32 label_at = -1, free_at = -1;
    dir_walk(sb, FIRST_CLUSTER, 0, [&](const trfs_dentry *e, u32 index) {
      if (e->name[0] == 0) {
        if (free_at < 0) free_at = static_cast<s32>(index);
        return false;
      }
      if (e->name[0] == 0xE5) {
        if (free_at < 0) free_at = static_cast<s32>(index);
        return true;
      }
      if (e->attr == ATTR_LABEL) {
        label_at = static_cast<s32>(index);
        return false;
      }
      return true;
    });
    if (vol->vol_error) return static_cast<int>(TRFS_E_IO);
    if (label_at >= 0 || label[0] != '\0') {
      const s32 at = label_at >= 0 ? label_at : free_at;
      if (at < 0) return static_cast<int>(TRFS_E_NOSPC);
      u32 block;
      trfs_dentry *e = dir_get_entry(sb, FIRST_CLUSTER, static_cast<u32>(at), &block);
      if (e == nullptr) return static_cast<int>(TRFS_E_IO);
      trfs_dentry changed = *e;
      dir_cache_release_blk(sb, block);
      if (label[0] == '\0') {
        changed.name[0] = 0xE5;
        changed.check = dentry_calc_checksum(&changed, ENTRY_DELETED);
      } else if (label_at >= 0) {
        std::memcpy(changed.name, name, 11);
        changed.check = dentry_calc_checksum(&changed, ENTRY_LABEL);
      } else {
        trfs_tm now;
        tm_current2(&now);
        dentry_init(&changed, ENTRY_LABEL, &now, 0, 0, name, 0);
      }
      // The entry change is journaled before it is made, as every metadata change.
      log_begin(sb, LOG_MODIFY_ENTRY, log_kind_length(LOG_MODIFY_ENTRY), SEG_USR, 0, 0, 0);
      if (log_modify_entry_write(sb, 1, FIRST_CLUSTER, static_cast<u32>(at), reinterpret_cast<const u8 *>(&changed)) !=
          TRFS_OK)
        return static_cast<int>(TRFS_E_IO);
      e = dir_get_entry(sb, FIRST_CLUSTER, static_cast<u32>(at), &block);
      if (e == nullptr) return static_cast<int>(TRFS_E_IO);
      *e = changed;
      dir_cache_mark_dirty_and_release_blk(sb, block);
      if (fs_sync(sb) != TRFS_OK) return static_cast<int>(TRFS_E_IO);
    }
    // The label fields of the first sector and of its copy in sector 6.
    for (u32 sector : {0u, 6u}) {
      const u32 byte = (vol->part_start_index + sector) * 512 + TRFS_LABEL_OFFSET;
      const u32 block = vol->part_start + (byte >> SECTOR_BITS);
      if (sector_read(sb, block, vol->sect_buf) != TRFS_OK) return static_cast<int>(TRFS_E_IO);
      std::memcpy(vol->sect_buf + (byte & SECTOR_MASK), name, 11);
      if (sector_write(sb, block, vol->sect_buf) != TRFS_OK) return static_cast<int>(TRFS_E_IO);
    }
    (void)multi_sector_flush(sb);
    // The label the mount keeps from the first sector, which the check holds the entry to.
    std::memcpy(trfs2_dummy_vmap, name, sizeof name);
    trfs2_dummy_vmap[sizeof name] = '\0';
    return latched_or(sb, TRFS_OK);
  });
}

int trfs_print_seg_info(int drive, int part) {
  if (part < 0 || part > 3) return TRFS_E_INVAL;
  return locked("trfs_print_seg_info", [&] {
    struct super_block *sb = user_volume(drive, part);
    if (sb == nullptr) return static_cast<int>(TRFS_E_NOT_MOUNTED);
    if (vol_of(sb)->vol_error) return static_cast<int>(TRFS_E_IO);
    seg_print(vol_of(sb));
    return static_cast<int>(TRFS_OK);
  });
}

int trfs_get_vol_info(u8 *info) {
  if (info == nullptr) return TRFS_E_INVAL;
  return locked("trfs_get_vol_info", [&] {
    struct super_block *sb = current_volume();
    if (sb == nullptr) return static_cast<int>(TRFS_E_NOT_MOUNTED);
    return trfs2_core_get_vol_info(sb, info);
  });
}

// ==== files =======================================================================================

int trfs_open_file(const char *path, int flags, trfs_handle *h) {
  if (path == nullptr || path[0] == '\0' || h == nullptr) return TRFS_E_INVAL;
  return on_path("trfs_open_file", path, [&](struct super_block *sb, resolved_path &rp) -> int {
    trfs2_volume *vol = vol_of(sb);
    int rc;
    // The entry the core's open will take is its first free one: the identity goes there.
    s32 index = -1;
    for (u32 k = 0; k < FOPN_ENTRIES && index < 0; k++)
      if (!vol->fopn[k].in_use) index = static_cast<s32>(k);
    if (index < 0) return static_cast<int>(TRFS_E_MFILE);
    user_open &o = opens[user_current_slot()][index];
    o = {};
    o.node.vfs_inode.i_sb = sb;
    rc = lookup(sb, rp.parent, rp.last, &o.node.fid);
    if (rc == TRFS_E_NOT_FOUND && (flags & TRFS_O_CREATE)) {
      dir_node d(sb, rp.parent);
      rc = trfs2_core_create_file(d.inode(), rp.last, flags & ~TRFS_O_CREATE, &o.node.fid);
    }
    if (rc != TRFS_OK) return latched_or(sb, rc);
    if (o.node.fid.type != FID_FILE) return static_cast<int>(TRFS_E_NOT_FILE);
    o.node.vfs_inode.i_size = o.node.fid.size;
    o.f.f_inode = &o.node.vfs_inode;
    rc = trfs2_core_open_file(&o.node.vfs_inode, &o.f, flags & ~TRFS_O_CREATE);
    if (rc != TRFS_OK) return latched_or(sb, rc);
    if (fopn_slot_of(&o.f) != index) {
      // Not the entry foreseen: the identity would not stay where the entry points.
      fopn_free(vol, fopn_slot_of(&o.f));
      return static_cast<int>(TRFS_E_OPEN_STATE);
    }
    o.kind = KIND_FILE;
    if ((flags & TRFS_O_TRUNC) && o.node.fid.size != 0 && o.node.fid.seg != nullptr &&
        o.node.fid.seg->seg_type != SEG_TYPE_REC) {
      rc = trfs2_core_truncate_file(&o.node.vfs_inode, 0);
      if (rc != TRFS_OK) return rc;
    }
    h->slot = static_cast<u32>(user_current_slot());
    h->index = static_cast<u32>(index);
    return latched_or(sb, TRFS_OK);
  });
}

int trfs_close_file(const trfs_handle *h) {
  return on_handle("trfs_close_file", h, KIND_FILE, [](user_open &o, struct super_block *) {
    s32 status = 0;
    const int rc = trfs2_core_close_file(&o.f, &status);
    if (rc == TRFS_OK) o = {};
    return rc;
  });
}

int trfs_read_file(const trfs_handle *h, void *buf, u32 len, u32 *done) {
  if (h == nullptr || buf == nullptr) return TRFS_E_INVAL;
  if (h->index >= FOPN_ENTRIES) return TRFS_E_OPEN_STATE;
  return locked("trfs_read_file", [&] {
    if (done) *done = 0;
    struct super_block *sb = nullptr;
    user_open *o = open_of(h, KIND_FILE, &sb);
    if (o == nullptr) return static_cast<int>(TRFS_E_NOT_FILE);
    if (!(vol_of(sb)->fopn[h->index].flags & FOPN_READ)) return static_cast<int>(TRFS_E_ACCESS);
    const u32 size = o->node.fid.size;
    if (o->pos > size) o->pos = size;
    if (len > size - o->pos) {
      o->eof = 1;
      len = size - o->pos;
    }
    if (len > 0) {
      const int rc = transfer(sb, *o, o->pos, static_cast<u8 *>(buf), nullptr, len);
      if (rc != TRFS_OK) return latched_or(sb, rc);
      o->pos += len;
    }
    if (done) *done = len;
    if (vol_of(sb)->vol_error) return static_cast<int>(TRFS_E_IO);
    return o->eof ? static_cast<int>(TRFS_E_FILE_END) : static_cast<int>(TRFS_OK);
  });
}

int trfs_write_file(const trfs_handle *h, const void *buf, int len, u32 *done) {
  if (h == nullptr || (buf == nullptr && len > 0) || len < 0) return TRFS_E_INVAL;
  if (h->index >= FOPN_ENTRIES) return TRFS_E_OPEN_STATE;
  return locked("trfs_write_file", [&] {
    if (done) *done = 0;
    struct super_block *sb = nullptr;
    user_open *o = open_of(h, KIND_FILE, &sb);
    if (o == nullptr) return static_cast<int>(TRFS_E_NOT_FILE);
    trfs2_volume *vol = vol_of(sb);
    fopn_entry &oe = vol->fopn[h->index];
    if (!(oe.flags & FOPN_MAY_WRITE)) return static_cast<int>(TRFS_E_ACCESS);
    trfs_fid &fid = o->node.fid;
    if (oe.flags & FOPN_APPEND) o->pos = fid.rsize;
    seg_desc *seg = fid.seg;
    if (fid.alloc_failed && o->pos >= fid.size) {
      TRFS_ERR("%s : id=%d oe=%d le=%d oen=%d len=%d oc=%d lc=%d fe=%d fc=%d\r\n", "trfs_core_write_file", seg->id,
               seg->oe, seg->le, seg->oen, seg->len, seg->oc, seg->lc, seg->fe, seg->fc);
      return static_cast<int>(TRFS_E_FILE_END);
    }
    // The core's writer of the file's segment kind hands out room (allocating and journaling
    // what the write needs), the data go to the card, then the write is committed.
    const u8 *data = static_cast<const u8 *>(buf);
    u32 written = 0, left = static_cast<u32>(len);
    int rc = TRFS_OK;
    while (left > 0 && o->pos < 0xFFFFFFFFu) {
      oe.pos = o->pos;
      u32 granted = 0;
      // The core's recording writer extends only files opened without the read bit (a reader
      // that rewrites a recording in place never makes it longer); this call writes whatever
      // the open allowed.
      const u8 flags = oe.flags;
      if (seg->seg_type == SEG_TYPE_REC) oe.flags = static_cast<u8>(flags & ~FOPN_READ);
      const u32 want = std::min(left, 0xFFFFFFFFu - o->pos);
      rc = trfs2_core_alloc_clusters(&o->f, 1, want, &granted);
      // The first write of a recording takes its whole pre-allocation and grants nothing
      // yet: asked again, it grants from it.
      if (rc == TRFS_OK && granted == 0 && fid.dsize > o->pos) rc = trfs2_core_alloc_clusters(&o->f, 1, want, &granted);
      oe.flags = flags;
      if (rc != TRFS_OK || granted == 0) break;
      rc = transfer(sb, *o, o->pos, nullptr, data + written, granted);
      if (rc != TRFS_OK) break;
      rc = trfs2_core_commit_alloc_clusters(&o->f, granted, granted);
      if (rc != TRFS_OK) break;
      o->pos += granted;
      written += granted;
      left -= granted;
    }
    if (multi_sector_flush(sb) != TRFS_OK) rc = TRFS_E_IO;
    o->node.vfs_inode.i_size = fid.size;
    if (done) *done = written;
    if (vol->vol_error) return static_cast<int>(TRFS_E_IO);
    if (written == 0 && len > 0) return rc == TRFS_E_NOSPC || rc == TRFS_OK ? static_cast<int>(TRFS_E_FILE_END) : rc;
    return rc == TRFS_E_NOSPC ? static_cast<int>(TRFS_OK) : rc;
  });
}

int trfs_seek_file(const trfs_handle *h, int whence, int offset, u32 *pos) {
  return on_handle("trfs_seek_file", h, KIND_FILE, [&](user_open &o, struct super_block *) -> int {
    const s64 size = o.node.fid.size;
    s64 to;
    switch (whence) {
      case 0: to = offset; break;
      case 1: to = s64{o.pos} + offset; break;
      case 2: to = offset > size ? -1 : size - offset; break;
      default: return TRFS_E_INVAL;
    }
    if (to < 0) return TRFS_E_INVAL;
    o.eof = 0;
    o.pos = static_cast<u32>(std::min(to, size));
    if (pos) *pos = o.pos;
    return TRFS_OK;
  });
}

int trfs_get_file_size(const trfs_handle *h, u32 *size) {
  if (size == nullptr) return TRFS_E_INVAL;
  return on_handle("trfs_get_file_size", h, KIND_FILE, [size](user_open &o, struct super_block *) -> int {
    *size = o.node.fid.size;
    return TRFS_OK;
  });
}

int trfs_feof(const trfs_handle *h, u8 *eof) {
  if (eof == nullptr) return TRFS_E_INVAL;
  return on_handle("trfs_feof", h, KIND_FILE, [eof](user_open &o, struct super_block *) -> int {
    *eof = o.eof;
    return TRFS_OK;
  });
}

int trfs_get_attr(const char *path, u8 *attr) {
  if (path == nullptr || path[0] == '\0' || attr == nullptr) return TRFS_E_INVAL;
  return on_path("trfs_get_attr", path, [&](struct super_block *sb, resolved_path &rp) -> int {
    trfs_fid fid;
    const int rc = lookup(sb, rp.parent, rp.last, &fid);
    if (rc == TRFS_E_NOT_FOUND && is_dot_name(rp.last)) {
      *attr = ATTR_DIR;
      return latched_or(sb, TRFS_OK);
    }
    if (rc != TRFS_OK) return latched_or(sb, rc);
    if (fid.entry < 0) {
      *attr = ATTR_DIR;
      return latched_or(sb, TRFS_OK);
    }
    u32 block;
    const trfs_dentry *e = dir_get_entry(sb, fid.dir, static_cast<u32>(fid.entry), &block);
    if (e == nullptr) return static_cast<int>(TRFS_E_IO);
    *attr = e->attr;
    dir_cache_release_blk(sb, block);
    return latched_or(sb, TRFS_OK);
  });
}

int trfs_remove_file(const char *path) {
  if (path == nullptr || path[0] == '\0') return TRFS_E_INVAL;
  return on_path("trfs_remove_file", path, [&](struct super_block *sb, resolved_path &rp) -> int {
    dir_node d(sb, rp.parent);
    return trfs2_core_remove_file(d.inode(), rp.last);
  });
}

int trfs_read_stat(const char *path, trfs_stat *stat) {
  if (path == nullptr || path[0] == '\0' || stat == nullptr) return TRFS_E_INVAL;
  return on_path("trfs_read_stat", path, [&](struct super_block *sb, resolved_path &rp) -> int {
    int rc;
    trfs_fid fid;
    if ((rc = lookup(sb, rp.parent, rp.last, &fid)) != TRFS_OK) return latched_or(sb, rc);
    if (fid.entry < 0) {
      *stat = {};
      std::strcpy(stat->name, "/");
      stat->attr = ATTR_DIR;
      return latched_or(sb, TRFS_OK);
    }
    u32 block;
    const trfs_dentry *e = dir_get_entry(sb, fid.dir, static_cast<u32>(fid.entry), &block);
    if (e == nullptr) return static_cast<int>(TRFS_E_IO);
    const trfs_dentry copy = *e;
    dir_cache_release_blk(sb, block);
    fill_stat(sb, fid.dir, static_cast<u32>(fid.entry), copy, stat);
    return latched_or(sb, TRFS_OK);
  });
}

// ==== folders =====================================================================================

int trfs_open_dir(const char *path, trfs_handle *h) {
  if (path == nullptr || path[0] == '\0' || h == nullptr) return TRFS_E_INVAL;
  return on_path("trfs_open_dir", path, [&](struct super_block *sb, resolved_path &rp) -> int {
    trfs2_volume *vol = vol_of(sb);
    int rc;
    trfs_fid fid;
    if ((rc = lookup(sb, rp.parent, rp.last, &fid)) != TRFS_OK) return latched_or(sb, rc);
    if (fid.type != FID_DIR) return static_cast<int>(TRFS_E_NOT_FILE);
    const int index = fopn_alloc(vol);
    if (index < 0) return static_cast<int>(TRFS_E_MFILE);
    user_open &o = opens[user_current_slot()][index];
    o = {};
    o.node.fid = fid;
    o.node.vfs_inode.i_sb = sb;
    o.kind = KIND_DIR;
    vol->fopn[index].fid = &o.node.fid;
    vol->fopn[index].flags = FOPN_READ;
    h->slot = static_cast<u32>(user_current_slot());
    h->index = static_cast<u32>(index);
    return latched_or(sb, TRFS_OK);
  });
}

int trfs_read_dir(const trfs_handle *h, trfs_stat *stat) {
  if (stat == nullptr) return TRFS_E_INVAL;
  return on_handle("trfs_read_dir", h, KIND_DIR, [stat](user_open &o, struct super_block *sb) -> int {
    const u32 d = o.node.fid.fc;
    s32 found = -1;
    trfs_dentry copy{};
    // Recording folders keep deleted and unused slots between their files: the whole chain
    // is read, from the entry after the last one given.
    dir_walk(sb, d, 0, [&](const trfs_dentry *e, u32 index) {
      if (index < o.pos) return true;
      const u8 type = dentry_get_type(e);
      if ((type == ENTRY_FILE || type == ENTRY_DIR) && e->name[0] != '.') {
        found = static_cast<s32>(index);
        copy = *e;
        return false;
      }
      return true;
    });
    if (vol_of(sb)->vol_error) return static_cast<int>(TRFS_E_IO);
    if (found < 0) {
      o.pos = 0xFFFFFFFFu;
      return static_cast<int>(TRFS_E_FILE_END);
    }
    o.pos = static_cast<u32>(found) + 1;
    fill_stat(sb, d, static_cast<u32>(found), copy, stat);
    return latched_or(sb, TRFS_OK);
  });
}

int trfs_rewind_dir(const trfs_handle *h) {
  return on_handle("trfs_rewind_dir", h, KIND_DIR, [](user_open &o, struct super_block *) -> int {
    o.pos = 0;
    return TRFS_OK;
  });
}

int trfs_close_dir(const trfs_handle *h) {
  return on_handle("trfs_close_dir", h, KIND_DIR, [h](user_open &o, struct super_block *sb) -> int {
    vol_of(sb)->fopn[h->index].fid = nullptr;
    fopn_free(vol_of(sb), static_cast<int>(h->index));
    o = {};
    return TRFS_OK;
  });
}

int trfs_get_del_file_list(const char *folder, trfs_del_file_rec *rec) {
  if (folder == nullptr || folder[0] == '\0' || rec == nullptr || rec->name == nullptr) return TRFS_E_INVAL;
  return on_path("trfs_get_del_file_list", folder, [&](struct super_block *sb, resolved_path &rp) -> int {
    int rc;
    trfs_fid fid;
    if ((rc = lookup(sb, rp.parent, rp.last, &fid)) != TRFS_OK) return latched_or(sb, rc);
    if (fid.type != FID_DIR) return static_cast<int>(TRFS_E_NOT_FOUND);
    dir_node d(sb, fid.fc);
    return trfs2_core_get_del_file_list(d.inode(), rec);
  });
}

}  // namespace TRFS_NS::uapi
