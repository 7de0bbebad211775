// The glue's namespace and open/close operations: create, unlink, rename, mkdir and rmdir
// (refused), file open and release (fsync's work is on the write side), folder open and
// release, setattr, and the drop of files the core removed to make room.
#include <algorithm>
#include <climits>
#include <cstring>

#include "trfs2_glue.h"

namespace TRFS_NS {
namespace glue {

namespace {
constexpr const char *SRC_SUPER = TRFS_SRC_GLUE_SUPER;

// One row of an operation's error map: the core codes it lists, the rest -EIO.
int map_err(int rc, std::initializer_list<std::pair<int, int>> rows) {
  for (auto [code, err] : rows)
    if (rc == code) return err;
  return -EIO;
}

const char *dname(struct dentry *d) { return reinterpret_cast<const char *>(d->d_name.name); }

std::string cname(struct dentry *d) { return std::string(dname(d), d->d_name.len); }

// Takes the inode out of the namespace: the file is gone from the card.
void forget_file(struct inode *inode) {
  clear_nlink(inode);
  inode->i_atime = inode->i_mtime = current_time(inode);
  inode_hash_remove(inode);
}

// A removed recording's name as the core's lists of removed names keep it: its first characters.
constexpr size_t TOLD_NAME = FDEL_NAME_SIZE - 1;
constexpr size_t TOLD_MAX = 4 * MAX_DEL_FILES;

std::string told_key(const char *folder, const char *name) {
  std::string key = std::string(folder) + "/" + std::string(name).substr(0, TOLD_NAME);
  for (char &c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);  // names compare without case
  return key;
}

// The ring's removal of a recording reaches its folder's file list and the listener once: a call
// that meets the gone name tells them and notes it, and the drop of the removed names then passes
// it over (see take_told).
void tell_gone(trfs2_sb_info *sbi, const char *folder, const char *name) {
  core.filelist_delete(folder, name);
  proc_inform_file_activity(ACT_REMOVED, folder, name);
  if (sbi->told_removed.size() >= TOLD_MAX) sbi->told_removed.erase(sbi->told_removed.begin());
  sbi->told_removed.push_back(told_key(folder, name));
}

// Whether a call told the removal of the name already (the note goes).
bool take_told(trfs2_sb_info *sbi, const char *folder, const char *name) {
  const std::string key = told_key(folder, name);
  for (auto it = sbi->told_removed.begin(); it != sbi->told_removed.end(); ++it)
    if (*it == key) {
      sbi->told_removed.erase(it);
      return true;
    }
  return false;
}

// A recording the ring removed leaves the namespace as an unlinked file does, and its folder's
// file list and the listener hear of it.
void drop_gone(struct dentry *dentry, const char *name) {
  forget_file(dentry->d_inode);
  tell_gone(SBI(dentry->d_sb), folder_name(dentry->d_parent), name);
  d_drop(dentry);
}

// A file that left the card by its close (it was removed while open) or while it was open (the
// ring removed it under its reader, whose unlink had unhashed its name where the drop of removed
// names looks): its inode and name go, and the file list and the listener hear of it once.
void drop_closed(struct file *file, const char *name, bool by_ring) {
  struct inode *inode = file->f_inode;
  struct dentry *parent = file->f_dentry->d_parent;
  if (!inode->i_nlink) return;
  forget_file(inode);
  if (by_ring) {
    tell_gone(SBI(inode->i_sb), folder_name(parent), name);
  } else {
    core.filelist_delete(folder_name(parent), name);
    if (is_event_folder(parent->d_inode)) proc_inform_file_activity(ACT_REMOVED, folder_name(parent), name);
  }
  d_drop(file->f_dentry);
}

// What the card holds under the name of a cached file: that file (0), nothing (-ENOENT),
// another file (-ESTALE), or the look-up's error (-EINTR, -EIO). The ring removes recordings
// behind the VFS, so a cached name may stand for a file whose entry and clusters are the next
// recording's by now.
int on_card(struct inode *dir, const char *name, struct inode *inode) {
  trfs_fid fid{};
  const int rc = core.lookup_file(dir, name, &fid);
  if (rc != 0) return map_err(rc, {{7, -EINTR}, {12, -ENOENT}});
  const trfs_fid *own = fid_of(inode);
  return fid_key1(&fid) == fid_key1(own) && fid.dir == own->dir && fid.entry == own->entry ? 0 : -ESTALE;
}

// A removed file's dentry goes from the cache. The VFS takes the folder's inode lock, then the
// file's, then the file system takes s_lock; so s_lock is given up here, the name is looked up
// (lookup takes s_lock), the file's lock is waited for (a chmod, truncate, unlink or rename of
// it holds that lock while it waits for s_lock), and s_lock is taken back last. Create runs
// with the folder's lock held (dir_locked); open and a first write take it here. Meanwhile
// another call may have dropped the name, or the name may stand for a newer file: only a file
// still cached, not forgotten, and gone from the card is forgotten. -EINTR when s_lock cannot
// be taken back (the caller then does not hold it).
int auto_remove(struct super_block *sb, struct dentry *dir, const char *name, int len, bool dir_locked) {
  trfs2_sb_info *sbi = SBI(sb);
  mutex_unlock(&sbi->s_lock);
  if (!dir_locked) inode_lock(dir->d_inode);
  struct dentry *d = lookup_one_len(name, dir, len);
  struct inode *inode = !IS_ERR(d) && d->d_inode ? igrab(d->d_inode) : nullptr;
  if (inode) inode_lock(inode);
  int err = 0;
  if (mutex_lock_killable(&sbi->s_lock) != 0) {
    glue_killed(GLUE_FN("auto_remove"));
    err = -EINTR;
  } else if (IS_ERR(d)) {
    glue_err(SRC_SUPER, GLUE_FN("auto_remove"), "name=%s base=%s len=%d err=%d\n", name, folder_name(dir), len,
             static_cast<int>(PTR_ERR(d)));
  } else if (take_told(sbi, folder_name(dir), name)) {
    // A call that met the gone name dropped it and told of it.
  } else if (inode && d->d_inode == inode && inode->i_nlink && on_card(dir->d_inode, name, inode) == -ENOENT) {
    forget_file(inode);
    core.filelist_delete(folder_name(dir), name);
    proc_inform_file_activity(ACT_REMOVED, folder_name(dir), name);
    dont_mount(d);
    inode_unlock(inode);
    fsnotify_link_count(inode);
    d_delete(d);
    iput(inode);
    inode = nullptr;
  } else if (!d->d_inode) {
    // A name never looked up (or dropped without a word): the card no longer holds it, and the
    // file list, which the mount filled from the card, and the listener hear of it here. A
    // reader may still hold the file, its name unhashed by an unlink: its inode goes with the
    // name, so that its close tells of it no more.
    const std::string key = told_key(folder_name(dir), name);
    for (struct file *f : sbi->open_files)
      if (f && f->f_dentry && f->f_dentry->d_parent == dir && fid_of(f->f_inode)->gone && f->f_inode->i_nlink &&
          told_key(folder_name(dir), cname(f->f_dentry).c_str()) == key)
        forget_file(f->f_inode);
    core.filelist_delete(folder_name(dir), name);
    proc_inform_file_activity(ACT_REMOVED, folder_name(dir), name);
  }
  if (inode) {
    inode_unlock(inode);
    iput(inode);
  }
  if (!IS_ERR(d)) dput(d);
  if (!dir_locked) inode_unlock(dir->d_inode);
  return err;
}

}  // namespace

int drop_removed(struct super_block *sb, struct dentry *dir, bool dir_locked, u32 *dropped) {
  if (dropped) *dropped = 0;
  for (;;) {
    char name[64] = {};
    trfs_del_rec rec{0, 0, name};
    const int rc = core.get_del_file_list(dir->d_inode, &rec);
    if (rc != 0) {
      glue_err(SRC_SUPER, GLUE_FN("drop_removed"), "2 name=%s ret=%d\n", folder_name(dir), rc);
      return 0;
    }
    if (!rec.has) return 0;
    name[63] = 0;
    if (auto_remove(sb, dir, name, static_cast<int>(std::strlen(name)), dir_locked) != 0) return -EINTR;
    if (dropped) ++*dropped;
    if (!rec.more) return 0;
  }
}

namespace {

// A new name is UTF-8 throughout: a surrogate half on its own is found (the lookup takes it) but
// not made.
bool new_name_ok(struct dentry *dentry) {
  bool lone;
  return name_units(dname(dentry), dentry->d_name.len, &lone) >= 0 && !lone;
}

int create(struct inode *dir, struct dentry *dentry, umode_t, bool) {
  const char *fn = GLUE_FN("create");
  struct super_block *sb = dir->i_sb;
  trfs2_sb_info *sbi = SBI(sb);
  if (removed_name(dname(dentry), dentry->d_name.len)) return -EINVAL;  // the volume's own
  if (!new_name_ok(dentry)) return -EILSEQ;
  if (lock_s(sbi, fn)) return -EINTR;
  const std::string name = cname(dentry);
  const struct timespec now = current_time(dir);
  trfs_fid fid{};
  int rc = core.create_file(dir, name.c_str(), 0, &fid);
  // The core removes no more recordings than its lists of removed names hold: once their names
  // are dropped, it goes on. Each new try follows names dropped, so the ring ends it.
  for (u32 dropped = 1; rc == TRFS_E_NOSPC && dropped > 0 && is_rec_folder(dir);) {
    if (drop_removed(sb, dentry->d_parent, true, &dropped) != 0) return -EINTR;
    if (dropped > 0) rc = core.create_file(dir, name.c_str(), 0, &fid);
  }
  if (rc != 0) {
    const int err = map_err(rc, {{5, -EPERM}, {7, -EINTR}, {10, -EINVAL}, {13, -EEXIST}, {16, -ENOSPC}});
    glue_err(SRC_SUPER, fn, "1 name=%s err=%d\n", name.c_str(), err);
    mutex_unlock(&sbi->s_lock);
    return err;
  }
  if (is_rec_folder(dir) && drop_removed(sb, dentry->d_parent, true) != 0) return -EINTR;
  dir->i_version++;
  // The new file's entry was free on the card: an inode still at its place (same entry, same
  // creation time) is that of a recording the ring removed there whose name another call is
  // still dropping (the drop gives up s_lock for the look-up). Its size and chain are no longer
  // on the card, so the new file gets an inode of its own; the old one leaves the hash, and its
  // name goes with that drop.
  if (struct inode *old = inode_hash_find(sb, fid_key1(&fid), fid.dir, fid.entry)) {
    inode_hash_remove(old);
    iput(old);
  }
  struct inode *inode = build_inode(sb, &fid);
  if (IS_ERR(inode)) {
    const int err = static_cast<int>(PTR_ERR(inode));
    (void)core.remove_file(dir, name.c_str());
    glue_err(SRC_SUPER, fn, "3 name=%s dir=%d entry=%d err=%d\n", name.c_str(), static_cast<int>(fid.dir),
             static_cast<int>(fid.entry), err);
    mutex_unlock(&sbi->s_lock);
    return err;
  }
  inode->i_version++;
  inode->i_atime = inode->i_mtime = inode->i_ctime = now;
  d_instantiate(dentry, inode);
  core.filelist_insert(inode, folder_name(dentry->d_parent), name.c_str());
  if (is_rec_folder(dir)) wl.gate_create(dir, inode);
  mutex_unlock(&sbi->s_lock);
  return 0;
}

int unlink(struct inode *dir, struct dentry *dentry) {
  const char *fn = GLUE_FN("unlink");
  trfs2_sb_info *sbi = SBI(dir->i_sb);
  if (lock_s(sbi, fn)) return -EINTR;
  const std::string name = cname(dentry);
  const int rc = core.remove_file(dir, name.c_str());
  if (rc != 0) {
    const int err = map_err(rc, {{5, -EPERM}, {7, -EINTR}, {8, -EACCES}, {10, -EINVAL}, {12, -ENOENT}});
    if (should_be_printed2(SRC_SUPER, __LINE__, 10)) glue_err(SRC_SUPER, fn, "name=%s err=%d\n", name.c_str(), err);
    mutex_unlock(&sbi->s_lock);
    return err;
  }
  struct inode *inode = dentry->d_inode;
  // An open file stays on the card until its last close, which removes it. Outside the
  // recording folders its name is free at once: the entry takes a removed file's name (see
  // removed_name), and a create of the name makes a new file that no holder's close touches.
  // A recording's slot keeps its name, and until the last close the name stands for this same
  // inode (it stays in the position hash), so that a truncate, rename or chmod by name acts on
  // the file its holders read and write, and they see it. A second inode would keep its own map
  // of clusters the other one frees.
  if (fid_of(inode)->remove_on_close && !is_rec_folder(dir)) {
    int moved = TRFS_E_EXISTS;
    for (u32 tries = 0; tries < 16 && moved == TRFS_E_EXISTS; tries++) {
      char hidden[16];
      removed_name_make(hidden, sbi->removed_seq++);
      moved = core.move_file(dir, name.c_str(), dir, hidden, fid_of(inode));
    }
    if (moved != 0) {
      // Not renamed: the name stays until the last close, as a recording's does.
      glue_err(SRC_SUPER, fn, "2 name=%s err=%d\n", name.c_str(), moved);
      mutex_unlock(&sbi->s_lock);
      return 0;
    }
  }
  if (!fid_of(inode)->remove_on_close || !is_rec_folder(dir)) {
    forget_file(inode);
    core.filelist_delete(folder_name(dentry->d_parent), name.c_str());
    if (is_event_folder(dir)) proc_inform_file_activity(ACT_REMOVED, folder_name(dentry->d_parent), name.c_str());
  }
  mutex_unlock(&sbi->s_lock);
  return 0;
}

// Whether "myfolder" has room for a copy of the recording beside the units held for bytes its
// files' buffers hold (the copy would take them, and those bytes would find none). s_lock held.
bool myfolder_room_for(struct inode *inode) {
  const u64 held = mux_buf_units_held();
  if (held == 0) return true;
  const trfs2_volume *vol = vol_of(inode->i_sb);
  const u64 au = std::max<u64>(1, TRFS_ALLOC_UNIT >> vol->cluster_bits);
  const u64 unit_bytes = au << vol->cluster_bits;
  const u64 need = (static_cast<u64>(i_size_read(inode)) + unit_bytes - 1) / unit_bytes;
  return vol->seg[SEG_MYF].fc / au >= need + held;
}

int rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
           unsigned int flags) {
  const char *fn = GLUE_FN("rename");
  trfs2_sb_info *sbi = SBI(old_dir->i_sb);
  const std::string oname = cname(old_dentry), nname = cname(new_dentry);
  const char *ndir = folder_name(new_dentry->d_parent);
  if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) {
    glue_err(SRC_SUPER, fn, "1 ofile=%s ndir=%s flags=%d\n", oname.c_str(), ndir, static_cast<int>(flags));
    return -EINVAL;
  }
  if (removed_name(nname.c_str(), nname.size())) return -EINVAL;
  if (!new_name_ok(new_dentry)) return -EILSEQ;
  if (lock_s(sbi, fn)) return -EINTR;
  struct inode *inode = old_dentry->d_inode;
  const struct timespec now = current_time(old_dir);
  const bool copy = is_rec_folder(old_dir) && std::strcmp(ndir, "myfolder") == 0;
  int rc;
  if (copy && !myfolder_room_for(inode)) {
    glue_err(SRC_SUPER, fn, "2 ofile=%s ndir=%s err=%d\n", oname.c_str(), ndir, -ENOSPC);
    mutex_unlock(&sbi->s_lock);
    return -ENOSPC;
  }
  if (copy) {
    truncate_inode_pages(inode->i_mapping, 0);
    rc = core.copy_file(old_dir, oname.c_str(), new_dir, nname.c_str(), fid_of(inode));
  } else {
    rc = core.move_file(old_dir, oname.c_str(), new_dir, nname.c_str(), fid_of(inode));
  }
  if (rc != 0) {
    const int err =
        map_err(rc, {{5, -EPERM}, {7, -EINTR}, {8, -EACCES}, {10, -EINVAL}, {12, -ENOENT}, {13, -EEXIST}, {16, -ENOSPC}});
    glue_err(SRC_SUPER, fn, "2 ofile=%s ndir=%s err=%d\n", oname.c_str(), ndir, err);
    mutex_unlock(&sbi->s_lock);
    return err;
  }
  if (new_dentry->d_inode) {
    struct inode *victim = new_dentry->d_inode;
    inode_hash_remove(victim);
    drop_nlink(victim);
    victim->i_ctime = now;
  }
  new_dir->i_version++;
  rekey(inode);
  old_dir->i_version++;
  old_dir->i_mtime = old_dir->i_ctime = now;
  const char *odir = folder_name(old_dentry->d_parent);
  core.filelist_delete(odir, oname.c_str());
  core.filelist_insert(inode, ndir, nname.c_str());
  if (copy) {
    proc_inform_file_activity(ACT_OPENED, ndir, nname.c_str());
    proc_inform_file_activity(ACT_CLOSED, ndir, nname.c_str());
    proc_inform_file_activity(ACT_REMOVED, odir, oname.c_str());
  }
  mutex_unlock(&sbi->s_lock);
  return 0;
}

int mkdir(struct inode *, struct dentry *, umode_t) { return -EOPNOTSUPP; }
int rmdir(struct inode *, struct dentry *) { return -EOPNOTSUPP; }

// The core keeps an open file's slot in its private data and -1 once the file is closed.
bool has_record(const struct file *file) { return fopn_slot_of(file) >= 0; }
void drop_record(struct file *file) { file->private_data = reinterpret_cast<void *>(intptr_t{-1}); }

// The write buffers of files the urgent close ended go back to the pool: such a descriptor,
// which its program may keep open for long, must not hold one of the few that recordings need.
// A buffer its user is busy with at that moment (a write of it waits at the gate or for s_lock,
// or the write thread still counts a unit of it) is given back at a later try, once that call
// has found its file ended. With s_lock held; whether any went back.
bool give_back_ended(trfs2_sb_info *sbi) {
  bool any = false;
  for (u32 i = 0; i < FOPN_ENTRIES; i++) {
    struct file *f = sbi->stale[i];
    const int slot = f ? fopn_slot_of(f) : -1;
    if (slot < 0 || slot >= static_cast<int>(FOPN_ENTRIES)) continue;
    auto *mb = static_cast<mux_buf *>(sbi->mux[slot]);
    if (mb && mb->owner == f && mux_buf_end(mb)) {
      sbi->mux[slot] = nullptr;
      any = true;
    }
  }
  return any;
}

int file_open(struct inode *inode, struct file *file) {
  const char *fn = GLUE_FN("file_open");
  struct super_block *sb = inode->i_sb;
  trfs2_sb_info *sbi = SBI(sb);
  const std::string name = cname(file->f_dentry);
  struct dentry *parent = file->f_dentry->d_parent;
  if (debug_enable)
    glue_info(" %s : name = %s, mode = %x, flags = %o\n", fn, name.c_str(), file->f_mode, file->f_flags);
  int mode = 0;
  if (file->f_mode & FMODE_READ) mode |= FOPN_READ;
  if (file->f_mode & FMODE_WRITE) mode |= FOPN_WRITE;
  if (file->f_flags & O_TRUNC) mode |= FOPN_TRUNC;
  // In "myfolder" the glue places every append itself, where the bytes of all the file's opens
  // end (buffered ones among them): the core's placement at the card's end would put a unit that
  // the opens share wherever the card's data happens to end.
  const bool myf = myfolder_file(inode);
  if ((file->f_flags & O_APPEND) && !(myf && (mode & FOPN_WRITE))) mode |= FOPN_APPEND;
  const bool writing = (mode & (FOPN_WRITE | FOPN_TRUNC | FOPN_APPEND)) != 0;
  // An open that fails before it reaches the gate still ends its part there: the open of a
  // file just created (killed while it waited for s_lock) is the only one that file gets, and
  // the file would hold its event, and its channel's place, for good.
  auto give_up = [&](int err) {
    wl.gate_open(inode, file, writing);
    wl.gate_close(inode, file);
    return err;
  };
  if (lock_s(sbi, fn)) return give_up(-EINTR);
  // The open found the name before a last close removed the file (the close took s_lock
  // first): its entry and clusters are gone, and an open record would write into freed ones.
  if (S_ISREG(inode->i_mode) && !inode->i_nlink) {
    mutex_unlock(&sbi->s_lock);
    return give_up(-ENOENT);
  }
  wl.gate_open(inode, file, writing);
  // The write buffer is taken before the core's open: a truncating open of an older recording
  // makes it anew there, and an open refused for want of a buffer must leave the file as it was.
  const bool event = is_event_folder(parent->d_inode);
  // The writing opens of a "myfolder" file share its buffer (found under s_lock, held to the end).
  mux_buf *const shared = event && writing && myf ? mux_buf_shared(inode) : nullptr;
  void *buf = shared;
  // None free: buffers of files the urgent close ended whose users were busy with them then.
  if (event && writing && !buf && !(buf = wl.buf_get(file)) && give_back_ended(sbi)) buf = wl.buf_get(file);
  if (event && writing && !buf) {
    glue_err(SRC_SUPER, fn, "3 name=%s err=%d\n", name.c_str(), -ENOMEM);
    wl.gate_close(inode, file);
    mutex_unlock(&sbi->s_lock);
    return -ENOMEM;
  }
  fid_of(inode)->size = static_cast<u32>(i_size_read(inode));
  int rc = core.open_file(inode, file, mode);
  if (rc != 0) {
    if (buf && !shared) wl.buf_put(buf);
    const int err =
        map_err(rc, {{7, -EINTR}, {8, -EACCES}, {11, -ENOMEM}, {12, -ENOENT}, {14, -EISDIR}, {15, -EMFILE}});
    glue_err(SRC_SUPER, fn, "1 name=%s err=%d\n", name.c_str(), err);
    wl.gate_close(inode, file);
    // The ring removed the file while its name stayed cached (a removal to make room for a
    // write drops no name): the name goes now, and the next lookup reads the folder again.
    if (rc == TRFS_E_NOT_FOUND) {
      if (inode->i_nlink) {
        forget_file(inode);
        tell_gone(sbi, folder_name(parent), name.c_str());
      }
      d_delete(file->f_dentry);
    }
    mutex_unlock(&sbi->s_lock);
    return err;
  }
  if (is_rec_folder(parent->d_inode) && writing) {
    const trfs_fid *fid = fid_of(inode);
    trfs2_inode_info *ei = EI(inode);
    if (fid_key1(fid) != ei->pos_key1 || fid->dir != ei->pos_dir || fid->entry != ei->pos_entry) {
      rekey(inode);
      inode->i_mtime = inode->i_ctime = current_time(inode);
      i_size_write(inode, fid->size);
      ei->alloc_size = fid->dsize;
      set_blocks(inode);
      truncate_pagecache(inode, i_size_read(inode));
      if (drop_removed(sb, parent, false) != 0) {
        // Killed while it took s_lock back: the open record goes too, or its entry (one of
        // the volume's few) would stay taken for good. No holder of s_lock waits for long.
        mutex_lock(&sbi->s_lock);
        (void)core.close_file(file, nullptr);
        mutex_unlock(&sbi->s_lock);
        if (buf && !shared) wl.buf_put(buf);
        wl.gate_close(inode, file);
        return -EINTR;
      }
    }
  }
  if (buf && fopn_slot_of(file) >= 0 && fopn_slot_of(file) < static_cast<int>(FOPN_ENTRIES)) {
    sbi->mux[fopn_slot_of(file)] = buf;
    mux_buf_join(static_cast<mux_buf *>(buf), file);
  }
  if (is_rec_folder(parent->d_inode))
    for (auto &slot : sbi->open_files)
      if (!slot) {
        slot = file;
        break;
      }
  if (event) proc_inform_file_activity(ACT_OPENED, folder_name(parent), name.c_str());
  if (debug_enable) glue_info(" %s : name = %s (OK)\n", fn, name.c_str());
  mutex_unlock(&sbi->s_lock);
  return 0;
}

}  // namespace

int stale_slot(trfs2_sb_info *sbi, const struct file *file) {
  for (u32 i = 0; i < FOPN_ENTRIES; i++)
    if (sbi->stale[i] == file) return static_cast<int>(i);
  return -1;
}

// Marks every file of the volume that the urgent close closed in the core: its open record
// is gone (a later open may reuse the slot), so its descriptor must not reach the core again.
// The core cut or removed those files, so their inodes and dentries no longer describe the
// card: they leave the position hash and the dentry cache, and the next lookup reads the entry
// again (a file the core placed in a freed slot then gets an inode of its own). Each leaves its
// write gate's event at once, and its write buffer goes back: a descriptor kept open must not
// hold the next recording.
void mark_stale_open_files(struct super_block *sb) {
  trfs2_sb_info *sbi = SBI(sb);
  for (u32 i = 0; i < FOPN_ENTRIES; i++) {
    struct file *f = sbi->open_files[i];
    if (!f) continue;
    sbi->stale[i] = f;
    sbi->open_files[i] = nullptr;
    gate_account_ended(f->f_inode, f);
    inode_hash_remove(f->f_inode);
    d_drop(f->f_dentry);
  }
  (void)give_back_ended(sbi);
}

// The size and room the core's close (or a descriptor's settle) left, taken into the inode; the
// cached pages past a size that shrank go. Under truncate_lock.
void take_closed_size(struct inode *inode) {
  const loff_t old = i_size_read(inode);
  i_size_write(inode, fid_of(inode)->size);
  EI(inode)->alloc_size = fid_of(inode)->dsize;
  set_blocks(inode);
  if (i_size_read(inode) < old) truncate_pagecache(inode, i_size_read(inode));
}

int file_release_from(struct inode *inode, struct file *file, int from, s32 *status) {
  const char *fn = GLUE_FN("file_release");
  struct super_block *sb = inode->i_sb;
  trfs2_sb_info *sbi = SBI(sb);
  const std::string name = cname(file->f_dentry);
  struct dentry *parent = file->f_dentry->d_parent;
  if (debug_enable && has_record(file))
    glue_info(" %s : name = %s from = %d\n", fn, name.c_str(), from);
  // What the final flush needs it waits for before s_lock: the file's queued units (the write
  // thread takes s_lock for each) and, for a first write, the gate's token (the closes that
  // release it take s_lock). First the file's writes end: the close ioctl leaves the
  // descriptor open, and a write through it now either holds the buffer already and lands
  // before the close, or is refused; so no unit is queued after the wait (its writing would
  // need s_lock, which the close holds until the buffer is given back).
  // The release of the last descriptor (from 0) ends the file whatever signal is pending (a
  // dying program's close has one): given up, its open record would stay taken for good. Its
  // waits here are short; a first write killed at the gate writes under s_lock without its
  // token, as any write there does, for its bytes were reported written.
  const bool must_end = from == 0;
  // A writing open of a "myfolder" file leaves the buffer it shares with the file's other
  // opens: what it holds goes out now, and the close gives the buffer back only when it was
  // the last one.
  int left_err = 0;
  mux_buf *mb = has_record(file) && is_event_folder(parent->d_inode) ? mux_of(file) : nullptr;
  if (mb && myfolder_file(inode) && mux_buf_serves(mb, file)) {
    if (mux_buf_leave(mb, file, must_end, &left_err) == -EINTR) return -EINTR;
  } else if (mb && mb->owner == file) {
    if (must_end) {
      mutex_lock(&mb->lock);
    } else if (mutex_lock_killable(&mb->lock) != 0) {
      glue_killed(fn);
      return -EINTR;
    }
    // A file the urgent close ended may have given its buffer back meanwhile (give_back_ended
    // clears the owner under the lock): another file's by now.
    const bool own = mb->owner == file;
    if (own) mb->open_for = nullptr;
    mutex_unlock(&mb->lock);
    if (own) {
      mux_buf_wait_queued(mb);
      // The last close never waits at the gate: a first unit that waits for its event is
      // written, and the file closed, by the glue once the event begins.
      if (must_end && mux_buf_has_data(mb) && gate_close_later(inode, file)) return 0;
      // Only the thread that finishes a close left to the gate, and the close ioctl, wait for
      // the event: any other last close whose unit was not left to the gate (the pending
      // closes are bounded) writes it at once, without its token, as a first write killed at
      // the gate does.
      if (mux_buf_has_data(mb) && (!must_end || gate_in_closer())) {
        const int err = mux_buf_wait_token(mb, false);
        if (err == -EINTR && !must_end) return -EINTR;
      }
    }
  }
  if (must_end) {
    mutex_lock(&sbi->s_lock);
  } else if (lock_s(sbi, fn)) {
    return -EINTR;
  }
  // A file the urgent close finished: the core still holds its open record (so no other file
  // can have it) and frees it now, but the close reports -EBADF, as a write would.
  const int stale = stale_slot(sbi, file);
  if (stale >= 0) sbi->stale[stale] = nullptr;
  if (!has_record(file)) {
    // Closed earlier by the close ioctl.
    mutex_unlock(&sbi->s_lock);
    return 0;
  }
  for (auto &slot : sbi->open_files)
    if (slot == file) slot = nullptr;
  const bool event = is_event_folder(parent->d_inode);
  // The file's buffered data goes out first; its failure is the close's result when the
  // close itself succeeds (a lost write is never reported as a clean close).
  int flush_err = 0;
  void *dummy = nullptr;
  void *&buf = fopn_slot_of(file) >= 0 && fopn_slot_of(file) < static_cast<int>(FOPN_ENTRIES)
                   ? sbi->mux[fopn_slot_of(file)]
                   : dummy;
  if (event && buf && stale >= 0) {
    // The urgent close wrote what it could, and the core no longer takes the file's data.
    mux_buf_log_dropped(static_cast<mux_buf *>(buf));
    wl.buf_put(buf);
    buf = nullptr;
  } else if (event && buf) {
    flush_err = wl.buf_flush(buf, 1);
    // A queued unit that failed is the close's error as well.
    if (const int queued_err = mux_buf_take_error(static_cast<mux_buf *>(buf), file); flush_err >= 0 && queued_err)
      flush_err = queued_err;
    // Bytes reported and lost since the last fsync, whose error only a later write heard.
    if (const int lost = mux_buf_take_lost(static_cast<mux_buf *>(buf), file); flush_err >= 0 && lost)
      flush_err = lost;
    wl.buf_put(buf);
    buf = nullptr;
  }
  if (flush_err >= 0 && left_err < 0) flush_err = left_err;
  trfs2_inode_info *ei = EI(inode);
  down_write(&ei->truncate_lock);
  // The size goes to the core and comes back under s_lock: every write of the file moves i_size
  // only under it (a unit's allocation, page-cache copy and commit), so no write of another
  // open lands between the two. The core's close makes the file smaller only for a recording,
  // whose unwritten pre-allocation it gives back; the pages past that end go with it.
  fid_of(inode)->size = static_cast<u32>(i_size_read(inode));
  fid_of(inode)->dsize = static_cast<u32>(ei->alloc_size);
  const bool removing = fid_of(inode)->remove_on_close && fid_of(inode)->open_count == 1;
  // A file whose name went with its unlink (the listener heard of the removal then): its closes
  // tell nothing of a name that may be another file's by now.
  const bool nameless = fid_of(inode)->remove_on_close && !inode->i_nlink;
  s32 st = 0;
  int rc = core.close_file(file, &st);
  int err = 0;
  if (rc == 0 && stale >= 0) rc = TRFS_E_NOT_FILE;
  if (rc != 0) {
    err = map_err(rc, {{5, -EPERM}, {7, -EINTR}, {8, -EACCES}, {10, -EINVAL}, {12, -ENOENT}, {14, -EBADF}});
    glue_err(SRC_SUPER, fn, "name=%s err=%d\n", name.c_str(), err);
  } else {
    take_closed_size(inode);
  }
  up_write(&ei->truncate_lock);
  drop_record(file);
  if (status) *status = st;
  if (rc == 0 && flush_err < 0) {
    err = flush_err;
    glue_err(SRC_SUPER, fn, "name=%s err=%d\n", name.c_str(), err);
  }
  if (rc == 0) {
    if (event && !nameless) proc_inform_file_activity(ACT_CLOSED, folder_name(parent), name.c_str());
    if (debug_enable) glue_info(" %s : name = %s (OK)\n", fn, name.c_str());
    if (removing || fid_of(inode)->gone) drop_closed(file, name.c_str(), !removing);
  }
  wl.gate_close(inode, file);
  mutex_unlock(&sbi->s_lock);
  return err;
}

namespace {

int file_release(struct inode *inode, struct file *file) { return file_release_from(inode, file, 0, nullptr); }

// A recording held only for reading may go with the ring between the mapping of a page and the
// read of its blocks, and the next recording may have written those clusters by then: bytes read
// so could be another recording's. A read whose file is gone when it ends fails, as the reader's
// later ones do (its cached pages may hold such bytes too).
// A file of "myfolder" open for writing keeps the bytes of writes that returned in its buffers
// until a unit fills or the file is synced or closed: a read takes them from there, over what
// the card holds, up to where the buffered bytes end.
ssize_t read_buffered(struct kiocb *iocb, struct iov_iter *iter, const buffered_view *view) {
  struct inode *inode = file_inode(iocb->ki_filp);
  const loff_t pos = iocb->ki_pos;
  const loff_t committed = i_size_read(inode);
  const loff_t end = mux_buf_view_size(view, committed);
  if (pos >= end || iter->count == 0) return 0;
  const auto want = static_cast<size_t>(std::min<loff_t>(static_cast<loff_t>(iter->count), end - pos));
  size_t got = 0;
  if (pos < committed) {
    struct iov_iter card = *iter;
    card.count = static_cast<size_t>(std::min<loff_t>(static_cast<loff_t>(want), committed - pos));
    const size_t asked = card.count;
    const ssize_t r = generic_file_read_iter(iocb, &card);
    if (r < 0) return r;
    got = static_cast<size_t>(r);
    if (got < asked) {
      // The card's part ended early: the reader gets what it read, with the buffers' bytes.
      mux_buf_view_copy(view, pos, iter->ubuf, got);
      iter->count -= got;
      return static_cast<ssize_t>(got);
    }
  }
  // Past the committed end the file holds what the buffers hold, and zeros between.
  static const char zeros[4096] = {};
  for (size_t at = got; at < want;) {
    const size_t step = std::min(want - at, sizeof zeros);
    (void)copy_to_user(iter->ubuf + at, zeros, step);
    at += step;
  }
  mux_buf_view_copy(view, pos, iter->ubuf, want);
  iocb->ki_pos = pos + static_cast<loff_t>(want);
  iter->count -= want;
  return static_cast<ssize_t>(want);
}

ssize_t file_read_iter(struct kiocb *iocb, struct iov_iter *iter) {
  struct inode *inode = file_inode(iocb->ki_filp);
  const loff_t from = iocb->ki_pos;
  if (myfolder_file(inode)) {
    buffered_view view;
    if (mux_buf_view_begin(inode, &view) != 0) return -EINTR;
    if (view.n != 0) {
      const ssize_t r = read_buffered(iocb, iter, &view);
      mux_buf_view_end(&view);
      return r;
    }
  }
  const ssize_t r = generic_file_read_iter(iocb, iter);
  if (r <= 0 || !rec_file(inode)) return r;
  trfs_stat st{};
  const int rc = core.read_stat(inode, &st);
  if (rc == 0) return r;
  iocb->ki_pos = from;
  return rc == TRFS_E_INTR ? -EINTR : -EIO;
}

// An fsync answers for every write of the file that returned, through any open of it, and never
// waits at the write gate (see sync_file).
int file_fsync(struct file *file, loff_t start, loff_t end, int datasync) {
  return sync_file(file, start, end, datasync, true);
}

// A written recording's final size goes to the card at each close(2) of a descriptor, with what
// the file's close would write (the unwritten pre-allocation cut and given back): the last
// close's release may come after the caller's close(2) has returned, and a host killed in between
// would leave the pre-allocated size, older recordings' bytes past the data. The file stays open;
// a later write through it grows it again. Under s_lock, then truncate_lock, as the close takes
// them; neither holder waits for another program. 0 or -errno.
int settle_size(struct file *file) {
  struct inode *inode = file_inode(file);
  if (!(file->f_mode & FMODE_WRITE) || !rec_file(inode) || !has_record(file)) return 0;
  trfs2_sb_info *sbi = SBI(inode->i_sb);
  const char *fn = GLUE_FN("file_flush");
  if (lock_s(sbi, fn)) return -EINTR;
  // Closed meanwhile: by the close ioctl, the urgent close or its release.
  if (!has_record(file) || stale_slot(sbi, file) >= 0) {
    mutex_unlock(&sbi->s_lock);
    return 0;
  }
  trfs2_inode_info *ei = EI(inode);
  down_write(&ei->truncate_lock);
  fid_of(inode)->size = static_cast<u32>(i_size_read(inode));
  fid_of(inode)->dsize = static_cast<u32>(ei->alloc_size);
  const int rc = core.settle_file(file);
  int err = 0;
  if (rc != 0) {
    err = map_err(rc, {{7, -EINTR}, {14, -EBADF}});
    glue_err(SRC_SUPER, fn, "name=%s err=%d\n", cname(file->f_dentry).c_str(), err);
  } else {
    take_closed_size(inode);
  }
  up_write(&ei->truncate_lock);
  mutex_unlock(&sbi->s_lock);
  return err;
}

// Each close(2) of a descriptor: durable as an fsync, but a first unit whose event has not begun
// is left to the gate; a written recording's final size with it.
int file_flush(struct file *file, void *) {
  const int err = sync_file(file, 0, LLONG_MAX, 0, false);
  return err ? err : settle_size(file);
}

int dir_open(struct inode *inode, struct file *file) {
  const int rc = core.open_dir(inode, file);
  if (rc == 0) return 0;
  const int err = map_err(rc, {{7, -EINTR}, {10, -EINVAL}, {14, -EBADF}, {15, -EMFILE}});
  glue_err(SRC_SUPER, GLUE_FN("dir_open"), "name=%s err=%d\n", dname(file->f_dentry), err);
  return err;
}

int dir_release(struct inode *, struct file *file) {
  const int rc = core.close_dir(file);
  if (rc == 0) return 0;
  const int err = map_err(rc, {{7, -EINTR}, {14, -EBADF}});
  glue_err(SRC_SUPER, GLUE_FN("dir_release"), "name=%s err=%d\n", dname(file->f_dentry), err);
  return err;
}

// The mode check: a mode the volume cannot express is dropped (no error).
bool sanitize_mode(trfs2_sb_info *sbi, struct inode *inode, umode_t *mode) {
  const bool dir = S_ISDIR(inode->i_mode);
  const u16 mask = dir ? sbi->dmask : sbi->fmask;
  u32 perm = *mode & 07777 & ~mask;
  if ((perm & 0555) != (inode->i_mode & 0555)) perm |= inode->i_mode & 0555;
  const bool can_ro = ((~sbi->fmask) & 0222) != 0;
  if (!dir && can_ro) {
    // any write bits may be dropped (read-only)
  } else if ((perm & 0222) != ((~mask) & 0222u)) {
    glue_err(SRC_SUPER, GLUE_FN("sanitize_mode"), "%d perm=%04o mask=%04o err=%d\n", dir ? 2 : 1, perm, mask, -EPERM);
    return false;
  }
  *mode = static_cast<umode_t>((*mode & S_IFMT) | perm);
  return true;
}

// Another descriptor than the given one (none for a change by name) records the file.
bool recorded_by_other(struct inode *inode, const struct file *file) {
  const trfs2_volume *vol = vol_of(inode->i_sb);
  const int own = file ? fopn_slot_of(file) : -1;
  for (u32 i = 0; i < FOPN_ENTRIES; i++)
    if (static_cast<int>(i) != own && fopn_records(vol->fopn[i], fid_of(inode))) return true;
  return false;
}

int setattr(struct dentry *dentry, struct iattr *attr) {
  const char *fn = GLUE_FN("setattr");
  struct inode *inode = dentry->d_inode;
  struct super_block *sb = inode->i_sb;
  trfs2_sb_info *sbi = SBI(sb);
  const std::string name = cname(dentry);
  const bool sizing = (attr->ia_valid & ATTR_SIZE) && S_ISREG(inode->i_mode);
  // A size change of a "myfolder" file, through any open, by name or by an O_TRUNC open: the
  // bytes every open of the file buffers are written out first, so that the new size is what
  // every descriptor sees and no buffered unit lands over it afterwards. The buffers' locks and
  // s_lock are held from here to the end (a view, as a reader takes; their holders give them up
  // without waiting for another program).
  buffered_view view{};
  if (sizing && myfolder_file(inode) && mux_buf_view_begin(inode, &view) != 0) return -EINTR;
  // A size change of a recording through the writer's own descriptor (another open's is
  // refused below): its queued units are written first, and before s_lock, which the write
  // thread takes for them.
  mux_buf *own_mb = nullptr;
  if (sizing && view.n == 0 && attr->ia_file != nullptr) {
    if (mux_buf *mb = mux_of(attr->ia_file); mb != nullptr && mb->owner == attr->ia_file) {
      mux_buf_wait_queued(mb);
      own_mb = mb;
    }
  }
  if (view.n == 0 && lock_s(sbi, fn)) return -EINTR;
  auto unlock = [&] {
    if (view.n != 0)
      mux_buf_view_end(&view);
    else
      mutex_unlock(&sbi->s_lock);
  };
  // A recording the ring removed while its name stayed cached is gone, as for any name: nothing
  // of it is changed (its entry and clusters may be the next recording's), and its name goes.
  if (S_ISREG(inode->i_mode) && is_rec_folder(dentry->d_parent->d_inode)) {
    if (const int there = on_card(dentry->d_parent->d_inode, name.c_str(), inode); there != 0) {
      if (there == -ENOENT && inode->i_nlink) drop_gone(dentry, name.c_str());
      unlock();
      return there == -ESTALE ? -ENOENT : there;
    }
  }
  int err = 0;
  const unsigned times = attr->ia_valid & (ATTR_ATIME_SET | ATTR_MTIME_SET | ATTR_TIMES_SET);
  attr->ia_valid &= ~times;
  err = setattr_prepare(dentry, attr);
  attr->ia_valid |= times;
  trfs2_inode_info *ei = EI(inode);
  if (err) {
    glue_err(SRC_SUPER, fn, "1 name=%s ia_valid=%x err=%d)\n", name.c_str(), attr->ia_valid, err);
    goto out;
  }
  // A recording's size is its recorder's while it writes: a cut under it would be taken for its
  // next event's first write (which waits for this event's end, for good), and its buffered
  // units would land past the new end. Refused as a second write-only open of it is.
  if ((attr->ia_valid & ATTR_SIZE) && S_ISREG(inode->i_mode) && is_rec_folder(dentry->d_parent->d_inode) &&
      recorded_by_other(inode, attr->ia_file)) {
    err = -EACCES;
    glue_err(SRC_SUPER, fn, "7 name=%s s1=%lld s2=%lld err=%d\n", name.c_str(),
             static_cast<long long>(i_size_read(inode)), static_cast<long long>(attr->ia_size), err);
    goto out;
  }
  // The writer's own cut or growth: its buffered units go out before the end moves (its queued
  // ones were waited for above), so that none lands past the new end afterwards. A failure of
  // theirs is kept for its next write, fsync or close.
  if (own_mb != nullptr) {
    if (const int r = mux_buf_flush(own_mb, 1); r < 0) mux_buf_note_error(own_mb, r);
  }
  if (view.n != 0 && (attr->ia_valid & ATTR_SIZE)) mux_buf_view_write_out(&view, attr->ia_size);
  if ((attr->ia_valid & ATTR_SIZE) && attr->ia_size > i_size_read(inode)) {
    const loff_t osize = i_size_read(inode);
    inode_dio_wait(inode);
    // The block the old size ends in reaches the card with zeros past that size before the
    // growth's size does (the core zeros the card from the next block on).
    if (!rec_file(inode) && !myfolder_file(inode) &&
        (err = block_truncate_page(inode->i_mapping, osize, get_block)) == 0)
      err = filemap_write_and_wait_range(inode->i_mapping, osize, osize | (PAGE_SIZE - 1));
    if (err) {
      glue_err(SRC_SUPER, fn, "8 name=%s s1=%lld s2=%lld err=%d\n", name.c_str(), static_cast<long long>(osize),
               static_cast<long long>(attr->ia_size), err);
      goto out;
    }
    fid_of(inode)->size = static_cast<u32>(osize);
    fid_of(inode)->dsize = static_cast<u32>(ei->alloc_size);
    const int rc = core.expand_file(inode, static_cast<u32>(attr->ia_size));
    if (rc != 0) {
      err = map_err(rc, {{7, -EINTR}, {8, -EACCES}, {14, -EBADF}, {16, -ENOSPC}});
      glue_err(SRC_SUPER, GLUE_FN("cont_expand"), "1 dir=%d entry=%d osize=%lld nsize=%lld csize=%d err=%d\n",
               static_cast<int>(fid_of(inode)->dir), static_cast<int>(fid_of(inode)->entry),
               static_cast<long long>(osize), static_cast<long long>(attr->ia_size), static_cast<int>(fid_of(inode)->size), err);
    } else {
      ei->alloc_size = fid_of(inode)->dsize;
      set_blocks(inode);
      const loff_t granted = fid_of(inode)->size;
      if (granted < attr->ia_size) {
        err = -ENOSPC;
        glue_err(SRC_SUPER, GLUE_FN("cont_expand"), "2 dir=%d entry=%d osize=%lld nsize=%lld csize=%d err=%d\n",
                 static_cast<int>(fid_of(inode)->dir), static_cast<int>(fid_of(inode)->entry),
                 static_cast<long long>(osize), static_cast<long long>(attr->ia_size), static_cast<int>(granted), err);
      }
      // The clusters the growth was given (or the rest of the last one) may hold old bytes:
      // the grown range becomes zeros in the page cache.
      if (const int zr = generic_cont_expand_simple(inode, granted); zr != 0) {
        err = zr;
      } else {
        i_size_write(inode, granted);
        inode->i_mtime = inode->i_ctime = current_time(inode);
      }
    }
    if (err) {
      glue_err(SRC_SUPER, fn, "2 name=%s s1=%lld s2=%lld err=%d\n", name.c_str(), static_cast<long long>(osize),
               static_cast<long long>(attr->ia_size), err);
      goto out;
    }
    attr->ia_valid &= ~ATTR_SIZE;
    if (!(attr->ia_valid & ~(ATTR_MTIME | ATTR_CTIME))) goto out;
  }
  if (((attr->ia_valid & ATTR_UID) && attr->ia_uid != sbi->uid) || ((attr->ia_valid & ATTR_GID) && attr->ia_gid != sbi->gid) ||
      ((attr->ia_valid & ATTR_MODE) && (attr->ia_mode & 0x3C00 & ~(S_IFREG | S_IFDIR)))) {
    err = -EPERM;
    glue_err(SRC_SUPER, fn, "3 name=%s ia_valid=%x mode=%04o err=%d\n", name.c_str(), attr->ia_valid, attr->ia_mode, err);
    goto out;
  }
  if ((attr->ia_valid & ATTR_MODE) && !sanitize_mode(sbi, inode, &attr->ia_mode)) attr->ia_valid &= ~ATTR_MODE;
  if (attr->ia_valid & ATTR_SIZE) {
    const loff_t osize = i_size_read(inode);
    // A read-only file (a locked recording) keeps its data: refused before the page cache gives
    // up any of it.
    if (attr->ia_size < osize && S_ISREG(inode->i_mode)) {
      trfs_stat st{};
      const int rc = core.read_stat(inode, &st);
      if (rc != 0 || (st.attr & 0x01)) {
        err = rc != 0 ? map_err(rc, {{7, -EINTR}, {12, -ENOENT}}) : -EACCES;
        glue_err(SRC_SUPER, fn, "4 name=%s s1=%lld s2=%lld err=%d\n", name.c_str(), static_cast<long long>(osize),
                 static_cast<long long>(attr->ia_size), err);
        goto out;
      }
    }
    // The cut block's tail becomes zeros, so that a later growth does not bring old bytes back.
    if ((err = block_truncate_page(inode->i_mapping, attr->ia_size, get_block)) != 0) {
      glue_err(SRC_SUPER, fn, "4 name=%s s1=%lld s2=%lld err=%d\n", name.c_str(), static_cast<long long>(osize),
               static_cast<long long>(attr->ia_size), err);
      goto out;
    }
    down_write(&ei->truncate_lock);
    fid_of(inode)->size = static_cast<u32>(osize);
    fid_of(inode)->dsize = static_cast<u32>(ei->alloc_size);
    truncate_setsize(inode, attr->ia_size);
    const int rc = core.truncate_file(inode, static_cast<u32>(attr->ia_size));
    if (rc == 0) {
      inode->i_mtime = inode->i_ctime = current_time(inode);
      ei->alloc_size = fid_of(inode)->dsize;
      set_blocks(inode);
    } else {
      err = map_err(rc, {{7, -EINTR}, {8, -EACCES}, {12, -ENOENT}, {14, -EBADF}});
      glue_err(SRC_SUPER, fn, "5 name=%s s1=%lld s2=%lld err=%d\n", name.c_str(), static_cast<long long>(osize),
               static_cast<long long>(attr->ia_size), err);
    }
    up_write(&ei->truncate_lock);
    if (err) goto out;
  }
  if (attr->ia_valid & ATTR_MODE) {
    const bool can_ro = !S_ISDIR(inode->i_mode) && ((~sbi->fmask) & 0222) != 0;
    u8 a = ei->attr;
    if (!can_ro) a &= static_cast<u8>(~0x01);
    if (attr->ia_mode & 0222) a &= static_cast<u8>(~0x01);
    else a |= 0x01;
    if (attr->ia_mode & S_ISVTX) a |= 0x06;
    else a &= static_cast<u8>(~0x06);
    const bool unlocking = (ei->attr & 0x01) && !(a & 0x01) && is_rec_folder(dentry->d_parent->d_inode);
    const int rc = core.set_attr(inode, a);
    if (rc != 0) {
      err = map_err(rc, {{7, -EINTR}, {8, -EACCES}, {12, -ENOENT}});
      glue_err(SRC_SUPER, fn, "6 name=%s attr=%d err=%d\n", name.c_str(), a, err);
      goto out;
    }
    trfs_stat now{};
    if (unlocking && core.read_stat(inode, &now) == TRFS_E_NOT_FOUND) {
      // The auto-removal went past the recording's event while it was locked: unlocking
      // removed it from the card.
      drop_gone(dentry, name.c_str());
      goto out;
    }
    if (!can_ro) a &= static_cast<u8>(~0x01);
    ei->attr = a;
    rekey(inode);
  }
  attr->ia_valid &= ~ATTR_SIZE;
  setattr_copy(inode, attr);
out:
  unlock();
  return err;
}

}  // namespace

const struct inode_operations dir_inode_operations = {
    .lookup = lookup,
    .create = create,
    .unlink = unlink,
    .mkdir = mkdir,
    .rmdir = rmdir,
    .rename = rename,
    .setattr = setattr,
    .getattr = getattr,
};

const struct inode_operations file_inode_operations = {.setattr = setattr, .getattr = getattr};

const struct file_operations file_operations = {
    .llseek = generic_file_llseek,
    .write = sync_write,
    .read_iter = file_read_iter,
    .unlocked_ioctl = generic_ioctl,
    .mmap = generic_file_mmap,
    .open = file_open,
    .flush = file_flush,
    .release = file_release,
    .fsync = file_fsync,
    .splice_read = generic_file_splice_read,
};

const struct file_operations dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = readdir,
    .unlocked_ioctl = dir_ioctl,
    .open = dir_open,
    .release = dir_release,
    .fsync = file_fsync,
};

}  // namespace glue
}  // namespace TRFS_NS
