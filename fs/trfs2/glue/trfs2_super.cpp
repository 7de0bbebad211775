// The glue's file-system type, mount options, statfs, remount, show_options and the
// super block's fill and release, with module load and unload.
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "dashcam/log.h"
#include "trfs2_glue.h"

namespace TRFS_NS {
namespace glue {

// Connects the file system to the kernel's VFS: module load registers the type, and a mount runs
// through mount_bdev into fill_super, which builds the per-volume record and brings up the core,
// the write buffers and the file lists in numbered steps. A failed step unwinds through one exit
// that undoes what was already up, while a completed mount is taken down by kill_sb and then
// put_super. The record hangs off s_fs_info and holds the parsed options and the locks, which the
// other callbacks reach through SBI(). g_mounted is claimed first and released only after the
// shared state is down, so the module-wide parts never serve two volumes.
core_calls core;
struct kmem_cache *inode_cachep = nullptr;

namespace {

// Module-wide state serves one volume at a time: a second volume is refused with -EBUSY
// instead of taking over the /proc entries and write buffers of the first.
std::atomic<struct super_block *> g_mounted{nullptr};

constexpr const char *SRC_SUPER = TRFS_SRC_GLUE_SUPER;

// Formats the message once into a local buffer, because a va_list can be walked only once and the
// text goes to two outputs. Text past the 512-byte buffer is cut off. Both outputs get it through
// "%s", so a percent sign in a file name is not read as a format.
void glue_vmsg(const char *src, bool err, const char *fn, const char *fmt, va_list ap) {
  char text[512];
  int n = fn ? std::snprintf(text, sizeof text, "%s : ", fn) : 0;
  if (n < 0) n = 0;
  std::vsnprintf(text + n, sizeof text - static_cast<size_t>(n), fmt, ap);
  if (err) {
    printk("%s <Err> %s", TRFS_TAG_ERR(TRFS_LOG_NAME), text);
    sys_print_err_backend2(src, 1, "%s", text);
  } else {
    printk("%s %s", TRFS_TAG_INFO(TRFS_LOG_NAME), text);
    // Information reaches the second output only while this flag is set, which fill_super does for
    // the length of a mount. Errors go there regardless.
    if (trfs2_force_print_info) sys_print_info_backend2("%s", text);
  }
}

}  // namespace

void glue_err(const char *src, const char *fn, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  glue_vmsg(src, true, fn, fmt, ap);
  va_end(ap);
}

void glue_info(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  glue_vmsg(SRC_SUPER, false, nullptr, fmt, ap);
  va_end(ap);
}

void glue_killed(const char *fn) { glue_err(SRC_SUPER, fn, "mutex_lock_killable() failed.\n"); }

// Returns 0 with s_lock held, which the caller must then unlock, or -EINTR with the lock not
// taken. Only a fatal signal ends the wait, so ordinary signals do not make a file operation fail.
int lock_s(trfs2_sb_info *sbi, const char *fn) {
  if (mutex_lock_killable(&sbi->s_lock) != 0) {
    glue_killed(fn);
    return -EINTR;
  }
  return 0;
}

// --- options ----------------------------------------------------------------------------------------
namespace {

enum {
  Opt_uid, Opt_gid, Opt_umask, Opt_dmask, Opt_fmask, Opt_allow_utime,
  Opt_io_sched_no, Opt_io_sched_yes, Opt_io_verify_no, Opt_io_verify_yes,
  Opt_debug, Opt_err_cont, Opt_err_panic, Opt_err_ro, Opt_err,
};

// A pattern without a % must equal the whole option, so "io_sched" does not swallow "io_sched=n"
// and the order of the entries is free. The entry with the null pattern ends the table, and its
// token is what match_token returns when nothing fits.
const struct match_token tokens[] = {
    {Opt_uid, "uid=%u"},
    {Opt_gid, "gid=%u"},
    {Opt_umask, "umask=%o"},
    {Opt_dmask, "dmask=%o"},
    {Opt_fmask, "fmask=%o"},
    {Opt_allow_utime, "allow_utime=%o"},
    {Opt_io_sched_no, "io_sched=0"},
    {Opt_io_sched_no, "io_sched=n"},
    {Opt_io_sched_no, "io_sched=no"},
    {Opt_io_sched_no, "io_sched=false"},
    {Opt_io_sched_yes, "io_sched"},
    {Opt_io_sched_yes, "io_sched=1"},
    {Opt_io_sched_yes, "io_sched=y"},
    {Opt_io_sched_yes, "io_sched=yes"},
    {Opt_io_sched_yes, "io_sched=true"},
    {Opt_io_verify_no, "io_verify=0"},
    {Opt_io_verify_no, "io_verify=n"},
    {Opt_io_verify_no, "io_verify=no"},
    {Opt_io_verify_no, "io_verify=false"},
    {Opt_io_verify_yes, "io_verify"},
    {Opt_io_verify_yes, "io_verify=1"},
    {Opt_io_verify_yes, "io_verify=y"},
    {Opt_io_verify_yes, "io_verify=yes"},
    {Opt_io_verify_yes, "io_verify=true"},
    {Opt_debug, "debug"},
    {Opt_err_cont, "errors=continue"},
    {Opt_err_panic, "errors=panic"},
    {Opt_err_ro, "errors=remount-ro"},
    {Opt_err, nullptr},
};

}  // namespace

// Fills in the defaults first and then applies the options from left to right, so a later one
// wins: "umask=022,dmask=0" leaves fmask 022 and dmask 0, but "dmask=0,umask=022" leaves both at
// 022. On -EINVAL the options before the bad one are already stored, and fill_super discards the
// whole record.
int parse_options(char *options, int silent, trfs2_sb_info *sbi) {
  sbi->uid = 0;
  sbi->gid = 0;
  sbi->fmask = sbi->dmask = static_cast<u16>(current_umask());
  // 0xFFFF marks the option as not given. A given value is masked with 0022 below and so can never
  // equal it; fill_super replaces the mark once the final dmask is known.
  sbi->allow_utime = static_cast<u16>(-1);
  sbi->io_sched = 0;
  sbi->io_verify = 0;
  // 1 is continue, 2 is panic and 3 is remount-ro; show_options relies on the same codes.
  sbi->errors = 3;
  if (!options) return 0;
  char *p;
  // strsep writes a NUL over each comma, so the option string is changed in place. Doubled or
  // trailing commas give empty pieces, which are skipped.
  while ((p = strsep(&options, ",")) != nullptr) {
    if (!*p) continue;
    substring_t args[MAX_OPT_ARGS];
    int option = 0;
    const int token = match_token(p, tokens, args);
    switch (token) {
      case Opt_uid:
      case Opt_gid:
        if (match_int(&args[0], &option) || option == -1) return -EINVAL;
        (token == Opt_uid ? sbi->uid : sbi->gid) = static_cast<u32>(option);
        break;
      case Opt_umask:
      case Opt_dmask:
      case Opt_fmask:
      case Opt_allow_utime:
        if (match_octal(&args[0], &option)) return -EINVAL;
        if (token == Opt_umask) sbi->fmask = sbi->dmask = static_cast<u16>(option);
        if (token == Opt_dmask) sbi->dmask = static_cast<u16>(option);
        if (token == Opt_fmask) sbi->fmask = static_cast<u16>(option);
        if (token == Opt_allow_utime) sbi->allow_utime = static_cast<u16>(option & 0022);
        break;
      case Opt_io_sched_no: sbi->io_sched = 0; break;
      case Opt_io_sched_yes: sbi->io_sched = 1; break;
      case Opt_io_verify_no: sbi->io_verify = 0; break;
      case Opt_io_verify_yes: sbi->io_verify = 1; break;
      case Opt_debug: break;
      case Opt_err_cont: sbi->errors = 1; break;
      case Opt_err_panic: sbi->errors = 2; break;
      case Opt_err_ro: sbi->errors = 3; break;
      default:
        if (!silent)
          printk(KERN_ERR "%s: Unrecognized mount option %s or missing value\n", TRFS_LOG_NAME, p);
        return -EINVAL;
    }
  }
  return 0;
}

namespace {

int show_options(struct seq_file *m, struct dentry *root) {
  trfs2_sb_info *sbi = SBI(root->d_sb);
  // Root is the default and is left out. An id of all ones is not a valid id, so the overflow id
  // is shown in its place.
  if (sbi->uid != 0) seq_printf(m, ",uid=%u", sbi->uid == 0xFFFFFFFFu ? overflowuid : sbi->uid);
  if (sbi->gid != 0) seq_printf(m, ",gid=%u", sbi->gid == 0xFFFFFFFFu ? overflowgid : sbi->gid);
  seq_printf(m, ",fmask=%04o", sbi->fmask);
  seq_printf(m, ",dmask=%04o", sbi->dmask);
  if (sbi->allow_utime) seq_printf(m, ",allow_utime=%04o", sbi->allow_utime);
  seq_puts(m, sbi->io_sched ? ",io_sched=y" : ",io_sched=n");
  seq_puts(m, sbi->io_verify ? ",io_verify=y" : ",io_verify=n");
  seq_puts(m, sbi->errors == 1 ? ",errors=continue" : sbi->errors == 2 ? ",errors=panic" : ",errors=remount-ro");
  return 0;
}

int statfs(struct dentry *dentry, struct kstatfs *buf) {
  struct super_block *sb = dentry->d_sb;
  trfs_ioctl::vol_info info{};
  const int rc = core.get_vol_info(sb, reinterpret_cast<u8 *>(&info));
  if (rc != 0) {
    const int err = rc == TRFS_E_INTR ? -EINTR : -EIO;
    glue_err(SRC_SUPER, GLUE_FN("statfs"), "err=%d\n", err);
    return err;
  }
  const dev_t dev = sb->s_bdev->bd_dev;
  const u32 major = ::major(dev), minor = ::minor(dev);
  buf->f_type = static_cast<long>(sb->s_magic);
  buf->f_bsize = info.cluster_size;
  buf->f_blocks = info.total_clusters;
  // Units held for bytes that wait in the buffers of "myfolder" files are taken. A path in
  // "myfolder" gets the figures of its segment, whose room its files alone take.
  const trfs2_volume *vol = vol_of(sb);
  const seg_desc *myf = &vol->seg[SEG_MYF];
  // Clusters per allocation unit, at least 1 even where a cluster is larger than the unit.
  const u64 au = std::max<u64>(1, TRFS_ALLOC_UNIT >> vol->cluster_bits);
  // Capped at the segment's free clusters, so the subtraction for a "myfolder" path cannot wrap.
  // With 3 units held, 4 clusters per unit and 10 clusters free, held is 10 and not 12.
  const u64 held = std::min<u64>(u64{mux_buf_units_held()} * au, myf->fc);
  u64 free = info.free_clusters - std::min<u64>(info.free_clusters, held);
  if (struct inode *in = dentry->d_inode; in && (S_ISREG(in->i_mode) ? myfolder_file(in)
                                                                     : is_event_folder(in) && !is_rec_folder(in))) {
    buf->f_blocks = myf->num_clus;
    free = myf->fc - held;
  }
  buf->f_bfree = free;
  buf->f_bavail = free;
  // Packs the device number with the low 8 bits of the minor at the bottom, the major from bit 8
  // and the rest of the minor from bit 20. Device 8:17 gives 0x811, and 8:259 gives 0x100803.
  buf->f_fsid.val[0] = static_cast<int>((minor & 0xFF) | (major << 8) | ((minor & ~0xFFu) << 12));
  buf->f_fsid.val[1] = 0;
  buf->f_namelen = 768;
  return 0;
}

// The option string is ignored, so the options parsed at mount stay in force. Dirty data is synced
// before the VFS applies the new flags.
int remount(struct super_block *sb, int *flags, char *) {
  *flags |= static_cast<int>(MS_NODIRATIME);
  sync_filesystem(sb);
  return 0;
}

// Steps back from the rcu member to the start of the record, through its offset in sbi and the
// offset of sbi in the record. The record was built by placement new in kmalloc memory, so it
// needs an explicit destructor call and then kfree.
void delayed_free(struct rcu_head *head) {
  trfs2_vol_rec *rec = reinterpret_cast<trfs2_vol_rec *>(reinterpret_cast<char *>(head) -
                                                         offsetof(trfs2_vol_rec, sbi) - offsetof(trfs2_sb_info, rcu));
  rec->~trfs2_vol_rec();
  kfree(rec);
}

// For a mount that failed: frees at once, without a grace period. s_fs_info points at the record's
// vol, so the cast holds only while vol is the first member. The cleared pointer also tells
// kill_sb that there are no closers to wait for.
void free_record(struct super_block *sb) {
  auto *rec = reinterpret_cast<trfs2_vol_rec *>(sb->s_fs_info);
  sb->s_fs_info = nullptr;
  rec->~trfs2_vol_rec();
  kfree(rec);
}

// The VFS calls this only for a mount that got its root. The buffers go down first because units
// still queued are written through the volume, which must still be mounted in the core.
void put_super(struct super_block *sb) {
  trfs2_sb_info *sbi = SBI(sb);
  wl.buf_shutdown();
  (void)core.umount_vol(sb);
  proc_shutdown();
  core.filelist_shutdown();
  // fill_super's own reference kept this inode alive through the unmount; it has to be dropped
  // while the record still exists.
  iput(sbi->buf_inode);
  sbi->buf_inode = nullptr;
  auto *rec = reinterpret_cast<trfs2_vol_rec *>(sb->s_fs_info);
  sb->s_fs_info = nullptr;
  // A reader inside an RCU section may still hold the old pointer, so the memory is freed only
  // after a grace period.
  call_rcu(&rec->sbi.rcu, delayed_free);
  g_mounted = nullptr;
  glue_info(" umount completed (OK).\n");
}

int fill_super(struct super_block *sb, void *data, int silent) {
  const char *fn = GLUE_FN("fill_super");
  struct super_block *none = nullptr;
  // Exactly one mount can change null to its own super block. The loser has set up nothing and
  // must not go through the fail path, which would release the winner's claim.
  if (!g_mounted.compare_exchange_strong(none, sb)) {
    glue_err(SRC_SUPER, fn, "0 err=%d\n", -EBUSY);
    return -EBUSY;
  }
  int err = 0, step = 0;
  // 1: the per-volume record.
  // (the value-initialising new below clears it)
  void *room = kmalloc(sizeof(trfs2_vol_rec), GFP_KERNEL);
  if (!room) {
    glue_err(SRC_SUPER, fn, "1 err=%d\n", -ENOMEM);
    g_mounted = nullptr;
    return -ENOMEM;
  }
  auto *rec = new (room) trfs2_vol_rec();
  trfs2_sb_info *sbi = &rec->sbi;
  sb->s_fs_info = &rec->vol;
  sb->s_flags |= MS_NODIRATIME;
  // Set before the first new_inode below, which allocates through this table.
  sb->s_op = &sops;
  sb->s_magic = TRFS_SUPER_MAGIC;
  sb->s_d_op = &ci_dentry_ops;
  int slot = -1;
  struct inode *root = nullptr;
  // 2, 3: options.
  if (parse_options(static_cast<char *>(data), silent, sbi) != 0) {
    glue_err(SRC_SUPER, fn, "2 err=%d\n", -EINVAL);
    free_record(sb);
    g_mounted = nullptr;
    return -EINVAL;
  }
  // Derived from dmask when not given: the group and other write bits that dmask leaves open. A
  // dmask of 0022 gives 0, 0002 gives 0020 and 0 gives 0022.
  if (sbi->allow_utime == static_cast<u16>(-1)) sbi->allow_utime = static_cast<u16>(~sbi->dmask & 0022);
  trfs2_verify_enable = sbi->io_verify;
  if (sbi->io_verify) trfs2_verify_failed = 0;
  // 4: block size and locks.
  sb_min_blocksize(sb, 512);
  sb->s_maxbytes = 0xFFFFFFFF;
  mutex_init(&sbi->s_lock);
  mutex_init(&sbi->c_lock);
  // The gates start at zero, so a wait on one lasts until something raises it.
  for (u32 i = 0; i < GATES; i++) sema_init(&sbi->gate_sem[i], 0);
  // 5, 6: the first mount step.
  trfs2_fsck_silent = static_cast<u32>(silent);
  trfs2_force_print_info = 1;
  glue_info(" mount starting... (%s)\n", GLUE_VERSION);
  int rc = core.mount_1_vol(sb, &slot);
  if (rc != 0) {
    glue_err(SRC_SUPER, fn, "3 ret=%d\n", rc);
    err = -EIO;
    step = 6;
    goto fail;
  }
  // 7, 8: the I/O block size and the buffer inode.
  sb_set_blocksize(sb, 4096);
  // An empty bucket is a ring of one that points at itself; zeroed links would break the first
  // insertion.
  for (auto &b : sbi->pos_hash) b.next = b.prev = &b;
  sbi->buf_inode = new_inode(sb);
  if (!sbi->buf_inode) {
    glue_err(SRC_SUPER, fn, "4 err=%d\n", 12);
    err = -ENOMEM;
    step = 8;
    goto fail;
  }
  sbi->buf_inode->i_ino = 0;
  EI(sbi->buf_inode)->alloc_size = 0;
  // 9, 10: /proc entries, the second mount step.
  (void)proc_init();
  // A failed proc_init is ignored, so a volume mounts even without its /proc entries. slot was
  // filled in by the first mount step and ties the two together.
  rc = core.mount_2_vol(sb, slot);
  if (rc != 0) {
    glue_err(SRC_SUPER, fn, "5 ret=%d\n", rc);
    err = -EIO;
    step = 10;
    goto fail;
  }
  // 11, 12: write buffers, file lists.
  rc = wl.buf_init(sbi->io_sched | sbi->io_verify << 1);
  // The flags carry io_sched in bit 0 and io_verify in bit 1, so both on gives 3; mux_buf_init
  // unpacks them the same way. It frees its own buffers when it fails, which is why step 11 leaves
  // them out of the unwinding.
  if (rc != 0) {
    glue_err(SRC_SUPER, fn, "7 ret=%d\n", rc);
    err = -ENOMEM;
    step = 11;
    goto fail;
  }
  rc = core.filelist_init();
  if (rc != 0) {
    glue_err(SRC_SUPER, fn, "8 ret=%d\n", rc);
    err = -ENOMEM;
    step = 12;
    goto fail;
  }
  // 13: the root.
  step = 13;
  // The step is raised before this point, so each failure from here on also takes down the file
  // lists and the write buffers.
  root = new_inode(sb);
  if (!root) {
    glue_err(SRC_SUPER, fn, "9 err=%d\n", -ENOMEM);
    err = -ENOMEM;
    goto fail;
  }
  root->i_ino = 1;
  root->i_version = 1;
  rc = read_root(root);
  if (rc < 0) {
    glue_err(SRC_SUPER, fn, "10 err=%d\n", rc);
    // The inode is still ours here. After d_make_root it is not: that call drops the inode itself
    // when it fails, so the branch below has no iput.
    iput(root);
    err = rc;
    goto fail;
  }
  // Hashed only once read_root has filled it, so no lookup can find a half-read root.
  insert_inode_hash(root);
  sb->s_root = d_make_root(root);
  if (!sb->s_root) {
    glue_err(SRC_SUPER, fn, "11 err=%d\n", -ENOMEM);
    err = -ENOMEM;
    goto fail;
  }
  // Files removed while open that a power cut left under a removed file's name go first, so
  // that their room comes back and no file list holds them.
  if (!(sb->s_flags & MS_RDONLY)) sweep_removed(root);
  // 14, 15: file lists and volume information never fail the mount.
  if (core.filelist_scan(root) != 0)
    glue_err(SRC_SUPER, fn, "%s : trfs2_filelist_scan() failed... just keep going anyway.\n", fn);
  {
    glue_info(" %s : trfs2_get_vol_info() starts...\n", fn);
    u8 info[16];
    if (core.get_vol_info(sb, info) == 0)
      glue_info(" %s : trfs2_get_vol_info() ended.\n", fn);
    else
      glue_err(SRC_SUPER, fn, "%s : trfs2_get_vol_info() failed... just keep going anyway.\n", fn);
  }
  glue_info(" mount completed (OK).\n");
  trfs2_force_print_info = 0;
  return 0;

fail:
  // Undoes the steps from the newest to the oldest, each line covering the stages at or past its
  // number. A failure at step 11 unmounts the core, removes the /proc entries and drops the buffer
  // inode, but skips the buffers and file lists that never came up. A new resource needs its own
  // threshold here and its place in put_super.
  if (step >= 13) core.filelist_shutdown();
  if (step >= 12) wl.buf_shutdown();
  if (step >= 11) (void)core.umount_vol(sb);
  if (step >= 10) proc_shutdown();
  if (step >= 10) iput(sbi->buf_inode);
  free_record(sb);
  trfs2_force_print_info = 0;
  // Released last, as another mount may start the moment this is null.
  g_mounted = nullptr;
  return err;
}

// mount_bdev calls fill_super only for a device without a live super block. A second mount of the
// same device normally shares the existing one and so does not meet the -EBUSY check.
struct dentry *fs_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data) {
  return mount_bdev(fs_type, flags, dev_name, data, fill_super);
}

// The closes handed on to the glue's threads hold their files: they end before the volume does.
void kill_sb(struct super_block *sb) {
  // Null when fill_super failed or refused the volume, and then there is no record to finish
  // closes on. kill_block_super comes second because it leads to put_super, which takes the volume
  // down.
  if (sb->s_fs_info) gate_closers_finish(sb);
  kill_block_super(sb);
}

struct file_system_type fs_type = {
    .name = TRFS_FS_TYPE_NAME,
    .fs_flags = FS_REQUIRES_DEV,
    .mount = fs_mount,
    .kill_sb = kill_sb,
    .owner = THIS_MODULE,
};

// What a creation in a recording folder reads of the write gates: the glue's counters under
// c_lock.
int gate_read(struct super_block *sb, u32 g, u8 *open, u8 *next) {
  trfs2_sb_info *sbi = SBI(sb);
  // Checked before g is used as an index. The results are the core's own codes and not errno
  // values.
  if (g >= GATES) return TRFS_E_INVAL;
  if (mutex_lock_killable(&sbi->c_lock) != 0) {
    glue_killed(GLUE_FN("gate_read"));
    return TRFS_E_INTR;
  }
  *open = sbi->gate_open[g];
  *next = sbi->gate_next[g];
  // Both counters are copied under one hold of c_lock, so the caller gets a matching pair.
  mutex_unlock(&sbi->c_lock);
  return TRFS_OK;
}
gate_seam saved_gate_ops;

// The inode cache has to exist before the type is registered, since a mount may allocate inodes at
// once. If registration fails the cache is destroyed again and gate_ops stays untouched; otherwise
// only its read entry is replaced, and the saved copy lets module_stop restore the table.
int module_start() {
  inode_cachep = kmem_cache_create(TRFS_PICK("trfs_inode_cache", "trfs2_inode_cache"), sizeof(trfs2_inode_info), 0,
                                   SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD, init_once);
  if (!inode_cachep) return -ENOMEM;
  const int rc = register_filesystem(&fs_type);
  if (rc == 0) {
    saved_gate_ops = gate_ops;
    gate_ops.read = gate_read;
  } else {
    kmem_cache_destroy(inode_cachep);
    inode_cachep = nullptr;
  }
  return rc;
}

void module_stop() {
  gate_ops = saved_gate_ops;
  // put_super leaves its record to delayed_free, which runs after a grace period. This waits for
  // such callbacks, whose code lives in this module.
  rcu_barrier();
  kmem_cache_destroy(inode_cachep);
  inode_cachep = nullptr;
  unregister_filesystem(&fs_type);
}

}  // namespace

const struct super_operations sops = {
    .alloc_inode = alloc_inode,
    .destroy_inode = destroy_inode,
    .write_inode = write_inode,
    .evict_inode = evict_inode,
    .put_super = put_super,
    .statfs = statfs,
    .remount_fs = remount,
    .show_options = show_options,
};

}  // namespace glue
}  // namespace TRFS_NS

module_init(TRFS_NS::glue::module_start);
module_exit(TRFS_NS::glue::module_stop);
