// The glue's inodes: the core's identity before each VFS inode, the position hash that gives
// an entry one live inode, case-insensitive lookup, folder listing and FAT time stamps.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "trfs2_glue.h"

namespace TRFS_NS {
namespace glue {

namespace {
constexpr const char *SRC_SUPER = TRFS_SRC_GLUE_SUPER;

// Multiplies the key and keeps the top eight bits, so the result is 0 to 255 and fits
// pos_hash[256]; a key of 1 gives 0x61, bucket 97.
u32 bucket_of(u32 key1) { return (key1 * 0x61C88647u) >> 24; }

// Only an interrupted core call keeps its meaning for the caller; every other core failure becomes
// -EIO.
int core_errno_7(int rc) { return rc == TRFS_E_INTR ? -EINTR : -EIO; }
}  // namespace

// --- inode objects ------------------------------------------------------------------------------------
void init_once(void *obj) {
  auto *ei = new (obj) trfs2_inode_info();
  ei->link.next = ei->link.prev = nullptr;
  inode_init_once(&ei->pair.vfs_inode);
}

struct inode *alloc_inode(struct super_block *) {
  // GFP_NOFS keeps memory reclaim from calling back into the file system while an inode is being
  // allocated.
  auto *ei = static_cast<trfs2_inode_info *>(kmem_cache_alloc(inode_cachep, GFP_NOFS));
  if (!ei) return nullptr;
  init_rwsem(&ei->truncate_lock);
  // The VFS sees only the embedded inode. EI() gets back to the record by subtracting fixed
  // offsets, so it may be used only on inodes that sit inside a trfs2_inode_info.
  return &ei->pair.vfs_inode;
}

namespace {
void i_callback(struct rcu_head *head) {
  // destroy_inode queued the record's own address as the RCU head, so the cast alone recovers the
  // record.
  auto *ei = reinterpret_cast<trfs2_inode_info *>(head);
  ei->~trfs2_inode_info();
  kmem_cache_free(inode_cachep, ei);
}
}  // namespace

void destroy_inode(struct inode *inode) {
  // The freed object's first bytes carry the RCU link until the grace period ends.
  trfs2_inode_info *ei = EI(inode);
  // The link overwrites the position key at the start of the record, which evict_inode has already
  // taken out of the position hash. It must not reach into pair, because an RCU path walk may
  // still be reading the VFS inode there.
  static_assert(sizeof(rcu_head) <= offsetof(trfs2_inode_info, pair));
  call_rcu(reinterpret_cast<rcu_head *>(ei), i_callback);
}

// Reports success without writing anything, so a change made only to the VFS inode is not saved by
// writeback.
int write_inode(struct inode *, struct writeback_control *) { return 0; }

void evict_inode(struct inode *inode) {
  // The cached pages have to go first: clear_inode expects a mapping that holds none.
  truncate_inode_pages_final(&inode->i_data);
  if (!inode->i_nlink) {
    i_size_write(inode, 0);
    inode->i_blocks = 0;
  }
  invalidate_inode_buffers(inode);
  clear_inode(inode);
  // Until this call inode_hash_find can still meet the dying inode, but igrab refuses it there.
  // Afterwards no list points into the record, so it can be freed.
  inode_hash_remove(inode);
  gate_forget(inode);
}

namespace {
// The allocation unit of "myfolder" in bytes: its files take whole ones.
u64 unit_bytes(struct inode *inode) {
  // Takes the larger of the two sizes, so a unit is never smaller than one cluster.
  return std::max<u64>(TRFS_ALLOC_UNIT, u64{1} << vol_of(inode->i_sb)->cluster_bits);
}
}  // namespace

void set_blocks(struct inode *inode) {
  // st_blocks counts 512-byte units whatever the block size, and what the file takes of its
  // segment's room: in "myfolder" its last allocation unit whole.
  u64 bytes = static_cast<u64>(EI(inode)->alloc_size);
  if (S_ISREG(inode->i_mode) && myfolder_file(inode)) {
    const u64 unit = unit_bytes(inode);
    // Rounds up to whole units and leaves 0 at 0. If the unit were 64 KiB, 65537 bytes would
    // become 131072, which the last line turns into 256 blocks.
    bytes = (bytes + unit - 1) / unit * unit;
  }
  inode->i_blocks = (bytes + 511) >> 9;
}

// --- position hash ----------------------------------------------------------------------------------
void inode_hash_insert(struct inode *inode, u32 key1, u32 dir, s32 entry) {
  // The root (inode number 1) is kept out of the hash.
  if (inode->i_ino == 1) return;
  trfs2_sb_info *sbi = SBI(inode->i_sb);
  trfs2_inode_info *ei = EI(inode);
  std::lock_guard<std::mutex> hold(sbi->pos_hash_lock);
  // An inode that is already hashed leaves its old bucket first, so the same call serves a new
  // inode and one whose entry moved. Unlinking needs only the neighbours, not the old key.
  if (ei->hashed) {
    ei->link.prev->next = ei->link.next;
    ei->link.next->prev = ei->link.prev;
  }
  ei->pos_key1 = key1;
  ei->pos_dir = dir;
  ei->pos_entry = entry;
  // The lists are circular with the bucket as head. Each head must have been linked to itself
  // before the first insert, since pos_link's own defaults are null and head->next is followed
  // here.
  pos_link *head = &sbi->pos_hash[bucket_of(key1)];
  ei->link.next = head->next;
  ei->link.prev = head;
  head->next->prev = &ei->link;
  head->next = &ei->link;
  ei->hashed = true;
}

void inode_hash_remove(struct inode *inode) {
  // Without a volume record there is no hash and no lock to take; SBI() would compute an address
  // from null.
  if (!inode->i_sb->s_fs_info) return;
  trfs2_sb_info *sbi = SBI(inode->i_sb);
  trfs2_inode_info *ei = EI(inode);
  std::lock_guard<std::mutex> hold(sbi->pos_hash_lock);
  // The key is cleared under the lock even for an inode that was not hashed, and a second removal
  // then returns without touching the links.
  ei->pos_key1 = ei->pos_dir = 0;
  ei->pos_entry = 0;
  if (!ei->hashed) return;
  ei->link.prev->next = ei->link.next;
  ei->link.next->prev = ei->link.prev;
  ei->link.next = ei->link.prev = nullptr;
  ei->hashed = false;
}

// Returns the live inode of an entry with a reference that the caller must drop, or null. Holding
// pos_hash_lock across igrab keeps the inode's memory valid, because eviction needs the same lock
// to unlink it.
struct inode *inode_hash_find(struct super_block *sb, u32 key1, u32 dir, s32 entry) {
  trfs2_sb_info *sbi = SBI(sb);
  std::lock_guard<std::mutex> hold(sbi->pos_hash_lock);
  pos_link *head = &sbi->pos_hash[bucket_of(key1)];
  for (pos_link *l = head->next; l != head; l = l->next) {
    auto *ei = reinterpret_cast<trfs2_inode_info *>(reinterpret_cast<char *>(l) - offsetof(trfs2_inode_info, link));
    if (ei->pos_key1 == key1 && ei->pos_dir == dir && ei->pos_entry == entry) {
      struct inode *found = igrab(&ei->pair.vfs_inode);
      // igrab fails for an inode on its way out; the walk goes on, as a newer inode for the same
      // entry may stand further along.
      if (found) return found;
    }
  }
  return nullptr;
}

// The date fills the upper half: date 0x5861 and time 0x6000 give 0x58616000. readdir builds the
// same key from an entry's creation stamps, and the two must stay alike for its hash search to
// hit.
u32 fid_key1(const trfs_fid *fid) { return static_cast<u32>(fid->date) << 16 | fid->time; }

void rekey(struct inode *inode) {
  // Reads the position from the core's identity, so that identity has to be up to date before this
  // is called.
  const trfs_fid *fid = fid_of(inode);
  inode_hash_insert(inode, fid_key1(fid), fid->dir, fid->entry);
}

// --- times ---------------------------------------------------------------------------------------
void time_fat2unix(struct timespec *ts, u16 time, u16 date, u8 hundredths) {
  static const int days_before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int year = date >> 9;  // since 1980
  int month = (date >> 5) & 15;
  int day = date & 31;
  // A month or day of 0 counts as 1, so an empty stamp becomes 1 January 1980 (day 3652) instead
  // of a date before it.
  if (month == 0) month = 1;
  if (day == 0) day = 1;
  // FAT keeps seconds in steps of two, then six bits of minutes and five of hours: 0x6000 is
  // 12:00:00.
  s64 secs = 2 * (time & 31) + 60 * ((time >> 5) & 63) + 3600 * (time >> 11);
  // Days from 1970 to 1980 (3652), whole years, leap days of the years before (every fourth
  // from 1980, except 2100), days of the months before, and this year's leap day.
  s64 days = 3652 + 365 * year + (year + 3) / 4 - (year > 120 ? 1 : 0) + days_before[(month - 1) % 12] + day - 1;
  // Adds this year's leap day once February is past. For 1 March 2024 (0x5861) the year is 44:
  // 3652 + 16060 + 11 + 59 + 0 = 19782, and this line makes it 19783. Year 120 is 2100, which has
  // no leap day. The % 12 above keeps month values 13 to 15 inside the table.
  if (month > 2 && (year & 3) == 0 && year != 120) days++;
  // The stamp is local time; minutes west of Greenwich are added to reach UTC, so a zone east of
  // it, with a negative value, moves the result back.
  secs += days * 86400 + static_cast<s64>(sys_tz.tz_minuteswest) * 60;
  // Only whole seconds count: 150 adds one, 99 adds none, and the remainder is dropped.
  if (hundredths) secs += hundredths / 100;
  ts->tv_sec = static_cast<time_t>(secs);
  ts->tv_nsec = 0;
}

// --- filling inodes --------------------------------------------------------------------------------
namespace {
void apply_mount(struct inode *inode, trfs2_sb_info *sbi) {
  inode->i_uid = sbi->uid;
  inode->i_gid = sbi->gid;
}
}  // namespace

int fill_inode(struct inode *inode, const trfs_fid *fid) {
  trfs2_sb_info *sbi = SBI(inode->i_sb);
  trfs2_inode_info *ei = EI(inode);
  // The identity goes in before core.read_stat, which is given only the inode and has no other way
  // to learn which entry is meant.
  std::memcpy(&ei->pair.fid, fid, sizeof *fid);
  trfs_stat st{};
  const int rc = core.read_stat(inode, &st);
  if (rc != 0) {
    const int err = core_errno_7(rc);
    glue_err(SRC_SUPER, GLUE_FN("fill_inode"), "dir=%d entry=%d err=%d\n", static_cast<int>(fid->dir),
             static_cast<int>(fid->entry), err);
    return err;
  }
  // The position stays empty here; build_inode enters the inode into the hash only after filling
  // succeeded, so no search finds a half-filled one.
  ei->pos_key1 = ei->pos_dir = 0;
  ei->pos_entry = 0;
  apply_mount(inode, sbi);
  inode->i_version++;
  const bool dir = fid->type == FID_DIR;
  inode->i_generation = static_cast<u32>(ktime_get_real_seconds());
  // The lowest bit tells the kinds apart: folders get an even generation, files an odd one.
  inode->i_generation = dir ? inode->i_generation & ~1u : inode->i_generation | 1u;
  // The FAT read-only bit (0x01) takes the write bits from files only; hidden or system (0x06)
  // shows as the sticky bit. A hidden file under fmask 0022 ends up with 01755.
  u32 bits = (!dir && (st.attr & 0x01) && !(st.attr & 0x10)) ? 0555 : 0777;
  if (st.attr & 0x06) bits |= S_ISVTX;
  if (dir) {
    inode->i_mode = static_cast<umode_t>(S_IFDIR | (bits & ~sbi->dmask));
    inode->i_op = &dir_inode_operations;
    inode->i_fop = &dir_operations;
    ei->alloc_size = st.alloc_size;
    i_size_write(inode, st.alloc_size);
  } else {
    inode->i_mode = static_cast<umode_t>(S_IFREG | (bits & ~sbi->fmask));
    inode->i_op = &file_inode_operations;
    inode->i_fop = &file_operations;
    inode->i_mapping->a_ops = &aops;
    i_size_write(inode, st.size);
    ei->alloc_size = st.alloc_size;
    ei->pair.fid.dsize = st.alloc_size;
  }
  set_blocks(inode);
  ei->attr = st.attr;
  // The read-only bit is not kept for folders, nor when fmask masks out all three write bits: no
  // file then shows a write bit, so the mode cannot tell a read-only file from another.
  if (dir || ((~sbi->fmask) & 0222) == 0) ei->attr &= static_cast<u8>(~0x01);
  time_fat2unix(&inode->i_mtime, st.mtime, st.mdate, 0);
  time_fat2unix(&inode->i_ctime, st.ctime, st.cdate, st.camera);
  // FAT stores only a date for the last access, so the time is midnight.
  time_fat2unix(&inode->i_atime, 0, st.adate, 0);
  return 0;
}

struct inode *build_inode(struct super_block *sb, const trfs_fid *fid) {
  struct inode *inode = new_inode(sb);
  if (!inode) {
    glue_err(SRC_SUPER, GLUE_FN("build_inode"), "1 dir=%d entry=%d err=%d\n", static_cast<int>(fid->dir),
             static_cast<int>(fid->entry), -ENOMEM);
    return static_cast<struct inode *>(ERR_PTR(-ENOMEM));
  }
  // iunique hands out numbers above 1, which leaves 1 to the root; the code here recognises the
  // root by that number.
  inode->i_ino = iunique(sb, 1);
  inode->i_version = 1;
  const int rc = fill_inode(inode, fid);
  if (rc) {
    // Dropping the only reference evicts the inode, which is fine although it was never hashed:
    // inode_hash_remove returns early for it.
    iput(inode);
    glue_err(SRC_SUPER, GLUE_FN("build_inode"), "2 dir=%d entry=%d err=%d\n", static_cast<int>(fid->dir),
             static_cast<int>(fid->entry), rc);
    return static_cast<struct inode *>(ERR_PTR(rc));
  }
  rekey(inode);
  insert_inode_hash(inode);
  return inode;
}

int read_root(struct inode *root) {
  struct super_block *sb = root->i_sb;
  trfs2_sb_info *sbi = SBI(sb);
  trfs2_inode_info *ei = EI(root);
  trfs_fid *fid = &ei->pair.fid;
  *fid = trfs_fid{};
  // No lookup supplies the root's identity, so it is written by hand, and it must be complete
  // before core.read_stat uses it.
  fid->type = FID_DIR;
  fid->dir = 2;
  fid->entry = -1;
  fid->fc = 2;
  fid->map_index = -1;
  fid->map_clu = FAT_EOC;
  fid->commit_first = fid->commit_last = FAT_EOC;
  fid->seg = &vol_of(sb)->seg[SEG_DIR];
  trfs_stat st{};
  const int rc = core.read_stat(root, &st);
  if (rc != 0) {
    const int err = core_errno_7(rc);
    glue_err(SRC_SUPER, GLUE_FN("read_root"), "err=%d\n", err);
    return err;
  }
  apply_mount(root, sbi);
  root->i_generation = 0;
  root->i_version++;
  root->i_mode = static_cast<umode_t>(S_IFDIR | (0777 & ~sbi->dmask));
  root->i_op = &dir_inode_operations;
  root->i_fop = &dir_operations;
  ei->alloc_size = st.alloc_size;
  i_size_write(root, st.alloc_size);
  ei->attr = 0x10;
  root->i_atime = root->i_mtime = root->i_ctime = {0, 0};
  set_blocks(root);
  return 0;
}

// --- names ---------------------------------------------------------------------------------------
u32 name_len(const char *name, u32 len) {
  while (len && name[len - 1] == '.') len--;
  // Trailing dots do not count: "clip.." gives 4, and "..." gives 0, which lookup answers as an
  // absent name.
  return len;
}

int name_units(const char *name, u32 len, bool *lone) {
  const auto *b = reinterpret_cast<const u8 *>(name);
  *lone = false;
  int units = 0;
  bool after_high = false;  // the character before was a high half on its own
  for (u32 k = 0; k < len;) {
    // The decoder reads up to a terminator; the last bytes of a name that need not end in one
    // are read from a copy that does, so a character cut at len is refused, not read on.
    u8 tail[5] = {};
    const u8 *at = b + k;
    if (len - k < 4) at = static_cast<const u8 *>(std::memcpy(tail, at, len - k));
    u32 used;
    const s32 c = nls_utf8_to_uni_char(at, &used);
    if (c < 0) return -1;
    const u32 value = static_cast<u32>(c);
    const bool half = value >= 0xD800 && value <= 0xDFFF;
    // The two halves of a pair one by one would spell the character that four bytes spell.
    if (half && value >= 0xDC00 && after_high) return -1;
    // A low half is refused only directly after a high half; any other character in between clears
    // the flag. A low half that comes first passes and is reported through lone.
    after_high = half && value < 0xDC00;
    *lone = *lone || half;
    // Counts as UTF-16 does: a two-byte letter followed by a four-byte emoji gives 1 + 2 = 3
    // units.
    units += value >= 0x10000 ? 2 : 1;
    k += used;
  }
  return units;
}

namespace {
// A long name's bytes as UTF-8 at most (255 units of three bytes), with its terminator.
constexpr u32 NAME_BYTES = 3 * TRFS_MAX_NAME + 3;

// Folds ASCII letters only; the bytes of other characters compare as they are.
unsigned char upper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }

int revalidate_ci(struct dentry *dentry, unsigned int flags) {
  // Answering -ECHILD makes the VFS repeat the walk outside RCU mode.
  if (flags & LOOKUP_RCU) return -ECHILD;
  return dentry->d_inode ? 1 : 0;  // a name that was absent is asked for again
}

// Must drop the same dots and fold the same letters as cmpi; otherwise "CLIP.AVI." and "clip.avi"
// would compare equal yet land in different hash chains, and the cached dentry would be missed.
int hashi(const struct dentry *dentry, struct qstr *q) {
  const u32 len = name_len(reinterpret_cast<const char *>(q->name), q->len);
  unsigned long hash = init_name_hash(dentry);
  for (u32 i = 0; i < len; i++) hash = partial_name_hash(upper(q->name[i]), hash);
  q->hash = end_name_hash(hash);
  return 0;
}

// Returns 0 for a match and 1 for a difference, as d_compare expects.
int cmpi(const struct dentry *, unsigned int len, const char *str, const struct qstr *name) {
  const u32 a = name_len(str, len);
  const u32 b = name_len(reinterpret_cast<const char *>(name->name), name->len);
  if (a != b) return 1;
  for (u32 i = 0; i < a; i++)
    if (upper(static_cast<unsigned char>(str[i])) != upper(name->name[i])) return 1;
  return 0;
}
}  // namespace

const struct dentry_operations ci_dentry_ops = {
    .d_revalidate = revalidate_ci,
    .d_hash = hashi,
    .d_compare = cmpi,
};

const char *folder_name(struct dentry *dir) {
  if (dir->d_parent == dir) return "/";
  // The string belongs to the dentry, so it is valid only while the dentry is held and keeps its
  // name.
  return reinterpret_cast<const char *>(dir->d_name.name);
}

namespace {
// The folder-table descriptor of a folder inode (by its directory cluster), or null.
const fld_desc *fld_of(struct inode *dir) {
  if (dir->i_ino == 1 || !S_ISDIR(dir->i_mode)) return nullptr;
  const trfs2_volume *vol = vol_of(dir->i_sb);
  const u32 clu = fid_of(dir)->fc;
  // The search starts at 1, so descriptor 0 is never returned.
  for (u32 k = 1; k < vol->num_flds; k++)
    if (vol->fld[k].dir_clu == clu) return &vol->fld[k];
  return nullptr;
}
}  // namespace

bool is_rec_folder(struct inode *dir) {
  const fld_desc *fld = fld_of(dir);
  return fld && fld->fld_type == FLD_TYPE_REC;
}

bool is_event_folder(struct inode *dir) {
  const fld_desc *fld = fld_of(dir);
  // Wider than is_rec_folder: a folder whose segment is of the user-folder type counts too. A
  // descriptor may have no segment, hence the null check.
  return fld && (fld->fld_type == FLD_TYPE_REC || (fld->seg && fld->seg->rec_type == REC_TYPE_USER_FOLDER));
}

// --- names of files removed while open ----------------------------------------------------------
bool removed_name(const char *name, size_t len) {
  // Exactly 12 characters in either case: "~rm0001F.del" matches, "~RM0001G.DEL" does not, as G is
  // no hex digit.
  if (len != 12 || name[0] != '~' || (name[1] | 0x20) != 'r' || (name[2] | 0x20) != 'm' || name[8] != '.')
    return false;
  for (size_t k = 3; k < 8; k++)
    if (!std::isxdigit(static_cast<unsigned char>(name[k]))) return false;
  return (name[9] | 0x20) == 'd' && (name[10] | 0x20) == 'e' && (name[11] | 0x20) == 'l';
}

// An 8.3 name: it needs no extension entries, so the entry takes it in place whatever its name was.
void removed_name_make(char out[16], u32 seq) { std::snprintf(out, 16, "~RM%05X.DEL", seq & 0xFFFFF); }

namespace {
// The files under a removed file's name in one folder go; dir may be a stand-in inode.
void sweep_folder(struct inode *dir, std::vector<std::string> *folders) {
  struct file f{};
  f.f_inode = dir;
  if (core.open_dir(dir, &f) != 0) return;
  // Names are collected first and removed after the folder is closed, so that removals do not
  // change the folder under the running listing.
  std::vector<std::string> gone;
  auto st = std::make_unique<trfs_stat>();
  while (core.read_dir(&f, st.get()) == 0 && st->name[0] != 0) {
    const size_t len = std::strlen(st->name);
    if (st->attr & 0x10) {
      // Subfolders are gathered only when the caller passes a list, which keeps the sweep to one
      // level below the root. Names that start with a dot, "." and ".." among them, are left out.
      if (folders && st->name[0] != '.') folders->emplace_back(st->name, len);
    } else if (removed_name(st->name, len)) {
      gone.emplace_back(st->name, len);
    }
  }
  (void)core.close_dir(&f);
  for (const std::string &name : gone) {
    // A failed removal is only logged; the remaining names are still tried.
    const int rc = core.remove_file(dir, name.c_str());
    glue_info(" %s : %s removed (%d)\n", GLUE_FN("sweep_removed"), name.c_str(), rc);
  }
}
}  // namespace

void sweep_removed(struct inode *root) {
  struct super_block *sb = root->i_sb;
  std::vector<std::string> folders;
  sweep_folder(root, &folders);
  const trfs2_volume *vol = vol_of(sb);
  for (const std::string &name : folders) {
    auto tmp = std::make_unique<trfs_inode_pair>();
    tmp->vfs_inode.i_sb = sb;
    if (core.lookup_file(root, name.c_str(), &tmp->fid) != 0) continue;
    // A folder that matches no descriptor stays false and is skipped, just like a recording
    // folder.
    bool plain = false;
    for (u32 k = 1; k < vol->num_flds; k++)
      if (vol->fld[k].dir_clu == tmp->fid.fc) plain = vol->fld[k].fld_type != FLD_TYPE_REC;
    if (plain) sweep_folder(&tmp->vfs_inode, nullptr);
  }
}

// --- lookup ----------------------------------------------------------------------------------------
struct dentry *lookup(struct inode *dir, struct dentry *dentry, unsigned int) {
  const char *fn = GLUE_FN("lookup");
  struct super_block *sb = dir->i_sb;
  trfs2_sb_info *sbi = SBI(sb);
  const char *name = reinterpret_cast<const char *>(dentry->d_name.name);
  if (name_len(name, dentry->d_name.len) == 0) {
    glue_err(SRC_SUPER, fn, "%s : len=0\n", GLUE_FN("find"));
    // Caches the name as absent; returning null tells the VFS that the lookup itself succeeded.
    // revalidate_ci has such a name looked up again next time.
    d_splice_alias(nullptr, dentry);
    return nullptr;
  }
  // Longer than an entry's name may be (255 UTF-16 units, 768 bytes as UTF-8): refused before
  // it is copied. Bytes that are no UTF-8 name nothing: they are refused alike by every call,
  // as no stored name lists as them.
  if (dentry->d_name.len >= NAME_BYTES) return static_cast<struct dentry *>(ERR_PTR(-ENAMETOOLONG));
  bool lone;
  const int units = name_units(name, dentry->d_name.len, &lone);
  if (units < 0) return static_cast<struct dentry *>(ERR_PTR(-EILSEQ));
  if (units > static_cast<int>(TRFS_MAX_NAME)) return static_cast<struct dentry *>(ERR_PTR(-ENAMETOOLONG));
  // Answered as absent without asking the core, in step with readdir, which leaves such files out.
  if (removed_name(name, dentry->d_name.len)) {
    d_splice_alias(nullptr, dentry);
    return nullptr;
  }
  if (lock_s(sbi, fn)) return static_cast<struct dentry *>(ERR_PTR(-EINTR));
  char cname[NAME_BYTES];
  std::memcpy(cname, name, dentry->d_name.len);
  // The length check above leaves room for this terminator.
  cname[dentry->d_name.len] = 0;
  trfs_fid fid{};
  int rc = core.lookup_file(dir, cname, &fid);
  if (rc != 0) {
    mutex_unlock(&sbi->s_lock);
    // An interrupted search says nothing about the name, so it is returned as an error and not
    // cached as absent.
    if (rc == TRFS_E_INTR) return static_cast<struct dentry *>(ERR_PTR(-EINTR));
    d_splice_alias(nullptr, dentry);
    return nullptr;
  }
  // s_lock stays held from the core's lookup until a new inode is hashed, so two lookups of one
  // entry cannot each build an inode.
  struct inode *inode = inode_hash_find(sb, fid_key1(&fid), fid.dir, fid.entry);
  if (!inode) {
    inode = build_inode(sb, &fid);
    if (IS_ERR(inode)) {
      mutex_unlock(&sbi->s_lock);
      glue_err(SRC_SUPER, fn, "name=%s dir=%d entry=%d err=%d\n", cname, static_cast<int>(fid.dir),
               static_cast<int>(fid.entry), static_cast<int>(PTR_ERR(inode)));
      return static_cast<struct dentry *>(static_cast<void *>(inode));
    }
  }
  mutex_unlock(&sbi->s_lock);
  // The entry was looked up before under another spelling: its dentry takes this name.
  struct dentry *alias = d_find_alias(inode);
  if (alias && alias->d_parent == dentry->d_parent) {
    if (!S_ISDIR(inode->i_mode)) d_move(alias, dentry);
    // The alias already holds the inode, so the reference from the search is dropped; the one
    // d_find_alias took on the alias passes to the caller. A folder's dentry keeps its old
    // spelling.
    iput(inode);
    return alias;
  }
  // An alias under another parent is not reused, and its reference is given back.
  if (alias) dput(alias);
  return d_splice_alias(inode, dentry);
}

// --- listing -------------------------------------------------------------------------------------
int readdir(struct file *file, struct dir_context *ctx) {
  const char *fn = GLUE_FN("readdir");
  struct inode *dir = file_inode(file);
  struct super_block *sb = dir->i_sb;
  trfs2_sb_info *sbi = SBI(sb);
  const char *dname = reinterpret_cast<const char *>(file->f_dentry->d_name.name);
  if (lock_s(sbi, fn)) return -EINTR;
  int result = 0;
  loff_t cpos = ctx->pos;
  if (dir->i_ino == 1) {
    if (cpos == 0) {
      if (!dir_emit(ctx, ".", 1, dir->i_ino, DT_DIR)) goto out;
      ctx->pos = cpos = 1;
    }
    if (cpos == 1) {
      if (!dir_emit(ctx, "..", 2, file->f_dentry->d_parent->d_inode->i_ino, DT_DIR)) goto out;
      ctx->pos = cpos = 2;
    }
    // The root's two dot entries are made up at positions 0 and 1. Position 2 means both are done,
    // and reading then starts at entry 0 while ctx->pos still says 2.
    if (cpos == 2) cpos = 0;
  }
  // Beyond that, positions are byte offsets of 32-byte entries; 100, for instance, lies inside an
  // entry and is refused.
  if (cpos & 31) {
    glue_err(SRC_SUPER, fn, "1 name=%s pos=%lld err=%d\n", dname, static_cast<long long>(cpos), -ENOENT);
    result = -ENOENT;
    goto out;
  }
  for (;;) {
    fopn_entry *oe = &vol_of(sb)->fopn[fopn_slot_of(file)];
    // The core's cursor counts entries and is set from the position on each pass. From offset 64
    // it starts at 2; if the core then leaves it at 5, the next offset is 160.
    oe->pos = static_cast<u32>(cpos >> 5);
    trfs_stat st{};
    const int rc = core.read_dir(file, &st);
    if (rc != 0) {
      result = rc == TRFS_E_INTR ? -EINTR : rc == TRFS_E_NOT_FILE ? -EBADF : -EIO;
      glue_err(SRC_SUPER, fn, "2 name=%s pos=%lld err=%d\n", dname, static_cast<long long>(cpos), result);
      break;
    }
    const loff_t next = static_cast<loff_t>(oe->pos) << 5;
    if (st.name[0] == 0) break;
    if (std::strcmp(st.short_name, ".") == 0 || std::strncmp(st.name, ".          ", 11) == 0) {
      if (!dir_emit(ctx, ".", 1, dir->i_ino, DT_DIR)) break;
      ctx->pos = cpos = next;
      continue;
    }
    if (std::strcmp(st.short_name, "..") == 0 || std::strncmp(st.name, "..         ", 11) == 0) {
      if (!dir_emit(ctx, "..", 2, file->f_dentry->d_parent->d_inode->i_ino, DT_DIR)) break;
      ctx->pos = cpos = next;
      continue;
    }
    if (!(st.attr & 0x10) && removed_name(st.name, std::strlen(st.name))) {
      // The position moves on although nothing is emitted, so the next call does not meet the
      // entry again.
      ctx->pos = cpos = next;
      continue;
    }
    const u32 key1 = static_cast<u32>(st.cdate) << 16 | st.ctime;
    // The cursor already stands one past the entry just read, hence the - 1. A file with no live
    // inode gets a fresh number and no inode is built for it.
    struct inode *live = inode_hash_find(sb, key1, fid_of(dir)->fc, static_cast<s32>(oe->pos) - 1);
    const u64 ino = live ? live->i_ino : iunique(sb, 1);
    if (live) iput(live);
    const loff_t before = ctx->pos;
    ctx->pos = next - 1;
    if (!dir_emit(ctx, st.name, static_cast<int>(std::strlen(st.name)), ino, (st.attr & 0x10) ? DT_DIR : DT_REG)) {
      // The caller's buffer is full: the old position comes back so that the next call lists this
      // entry again. It is saved from ctx->pos because in the root that may be 2 while cpos is 0.
      ctx->pos = before;
      break;
    }
    ctx->pos = cpos = next;
  }
out:
  // Every path after lock_s leaves through here, so s_lock is released on errors and early stops
  // alike.
  mutex_unlock(&sbi->s_lock);
  return result;
}

int getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat) {
  struct inode *inode = dentry->d_inode;
  // A file of "myfolder" open for writing: its size counts the bytes its buffers hold, and its
  // blocks the units held for them, as a read sees them.
  buffered_view view{};
  if (S_ISREG(inode->i_mode) && myfolder_file(inode) && mux_buf_view_begin(inode, &view) != 0) return -EINTR;
  generic_fillattr(inode, stat);
  stat->blksize = 1ul << vol_of(inode->i_sb)->cluster_bits;
  // Other files, and those with nothing buffered, keep n at 0 and need no view end.
  if (view.n != 0) {
    u64 held = 0;
    stat->size = mux_buf_view_size(&view, i_size_read(inode), &held);
    // Turns held units into 512-byte blocks on top of those already counted: three units of 64 KiB
    // would add 384.
    stat->blocks += held * unit_bytes(inode) >> 9;
    mux_buf_view_end(&view);
  }
  return 0;
}

}  // namespace glue
}  // namespace TRFS_NS
