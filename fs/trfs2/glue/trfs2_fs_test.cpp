// The VFS glue through the stand-in's system calls, on cards from the independent builder:
// mount options and their refusals, show_options, statfs, the /proc entries and their byte
// formats, fill_super's unwinding at every step, the ioctl records and error maps, names,
// lookup and FAT times. Core routines that the core does not offer yet are stood in for
// through the glue's call table (`core`), each test saying which.
#include <strings.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

#include "kstub/printk.h"
#include "kstub/vfs.h"
#include "trfs2_glue.h"
#include "trfs2_test_syscard.h"

namespace TRFS_NS {
namespace glue {
namespace {

namespace io = trfs_ioctl;
constexpr u32 B = TRFS_IOCTL_BASE;
const std::string kType = TRFS_FS_TYPE_NAME;
const std::string kProc = std::string("/proc/") + TRFS_PROC_DIR + "/";

// The files the tests find in the root of every card, written through the core before the
// glue mounts it: A.MP4 of 1000 bytes last written 2000-02-29 12:34:56, the read-only RO.TXT
// and the hidden HID.TXT; the recording folders' free entries marked deleted, as the format
// leaves them.
void Seed(const Card &card) {
  FileCoreMount m(card.path);
  ASSERT_EQ(m.Mount(), TRFS_OK);
  m.FormatRecFolders();
  inode *root = m.Folder(FIRST_CLUSTER);
  struct Made {
    const char *name;
    u32 size;
    u8 attr;
  };
  for (const Made &f : {Made{"A.MP4", 1000, 0x20}, Made{"RO.TXT", 10, 0x21}, Made{"HID.TXT", 0, 0x22}}) {
    trfs_inode_pair node{};
    node.vfs_inode.i_sb = &m.sb;
    ASSERT_EQ(trfs2_core_create_file(root, f.name, 0, &node.fid), TRFS_OK) << f.name;
    if (f.size) {
      ASSERT_EQ(trfs2_core_expand_file(&node.vfs_inode, f.size), TRFS_OK) << f.name;
    }
    trfs_stat st{};
    st.size = f.size;
    st.mdate = (20 << 9) | (2 << 5) | 29;
    st.mtime = (12 << 11) | (34 << 5) | 28;
    ASSERT_EQ(trfs2_core_write_stat(&node.vfs_inode, &st), TRFS_OK);
    ASSERT_EQ(trfs2_core_set_attr(&node.vfs_inode, f.attr), TRFS_OK);
  }
  ASSERT_EQ(trfs2_core_umount_vol(&m.sb), TRFS_OK);
  ASSERT_TRUE(m.dev->save(card.path));
}

const std::string &Seeded(const Card &card) {
  Seed(card);
  return card.path;
}

// The builder's recordings in "/normal" (--rec-files).
std::string Rec(u32 serial) {
  char name[64];
  std::snprintf(name, sizeof name, "20260101_1000%02u_00_F_N.mp4", serial);
  return name;
}

// A card from the builder on a crash-test device, reachable as a block device.
struct Volume {
  Card card;
  kstub::CrashBlockDevice dev;
  std::string dev_name = std::string("/dev/") + TRFS_PICK("mmcblk0p1", "mmcblk0p2");
  std::string mnt = TRFS_MOUNT_POINT;
  // Without seed the card stays as the builder made it (for tests that touch no file).
  explicit Volume(const std::string &options = "--sysfiles --rec-files 3", bool seed = true)
      : card(options), dev(seed ? Seeded(card) : card.path) {
    core = core_calls{};
    EXPECT_EQ(kstub::register_block_device(dev_name, &dev, makedev(179, TRFS_PICK(1, 2))), 0);
  }
  ~Volume() {
    kstub_printk_capture_begin();
    (void)kstub::close_all_files();
    (void)kstub::vfs_umount(mnt);
    kstub_printk_capture_end();
    wl = write_calls{};
    kstub::unregister_block_device(dev_name);
    core = core_calls{};
    kstub_fail_alloc_after(-1);
    kstub::user_fault_clear();
  }
  struct super_block *Sb() { return kstub::vfs_cached_dentry(mnt)->d_sb; }
  int Mount(const char *options = "", unsigned long flags = 0) {
    return kstub::vfs_mount(dev_name, mnt, kType, flags, options);
  }
  std::string ReadAll(const std::string &path) {
    int fd = kstub::vfs_open(path, O_RDONLY);
    if (fd < 0) return "open " + std::to_string(fd);
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = kstub::vfs_read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    kstub::vfs_close(fd);
    return out;
  }
  void Write(const std::string &path, const std::string &text) {
    int fd = kstub::vfs_open(path, O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kstub::vfs_write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    kstub::vfs_close(fd);
  }
};

std::string v_read_all(const std::string &path) {
  const int fd = kstub::vfs_open(path, O_RDONLY);
  if (fd < 0) return "open " + std::to_string(fd);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = kstub::vfs_read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  kstub::vfs_close(fd);
  return out;
}

void ExpectNothingLeft() {
  EXPECT_EQ(kstub::proc_entry_count(), 0u);
  EXPECT_EQ(kstub::live_inodes(), 0u);
  EXPECT_EQ(kstub::live_super_blocks(), 0u);
  EXPECT_EQ(kstub::live_dentries(), 0u);
  EXPECT_EQ(kstub::kthread_count(), 0u);
  EXPECT_EQ(kstub::open_files(), 0u);
}

TEST(SUITE(GlueMount), OptionsShownAndRefused) {
  Volume v("--sysfiles", false);
  kstub_current()->umask = 022;
  ASSERT_EQ(v.Mount(nullptr), 0);
  EXPECT_EQ(kstub::vfs_mount_options(v.mnt),
            ",fmask=0022,dmask=0022,io_sched=n,io_verify=n,errors=remount-ro");
  ASSERT_EQ(kstub::vfs_umount(v.mnt), 0);
  kstub_current()->umask = 0;
  ASSERT_EQ(v.Mount(""), 0);
  EXPECT_EQ(kstub::vfs_mount_options(v.mnt),
            ",fmask=0000,dmask=0000,allow_utime=0022,io_sched=n,io_verify=n,errors=remount-ro");
  // A remount keeps the old options.
  EXPECT_EQ(kstub::vfs_remount(v.mnt, 0, "uid=5"), 0);
  EXPECT_NE(kstub::vfs_mount_options(v.mnt).find(",fmask=0000"), std::string::npos);
  ASSERT_EQ(kstub::vfs_umount(v.mnt), 0);
  kstub_current()->umask = 022;
  ASSERT_EQ(v.Mount("uid=7,gid=8,,allow_utime=0777,io_sched,io_verify=yes,errors=continue,debug"), 0);
  EXPECT_EQ(kstub::vfs_mount_options(v.mnt),
            ",uid=7,gid=8,fmask=0022,dmask=0022,allow_utime=0022,io_sched=y,io_verify=y,errors=continue");
  ASSERT_EQ(kstub::vfs_umount(v.mnt), 0);

  struct Refusal {
    const char *options;
    unsigned long flags;
    bool unrecognized_line;
  };
  for (const Refusal &r : {Refusal{"uid=-1", 0, false}, Refusal{"uid=", 0, true}, Refusal{"bogus", 0, true},
                           Refusal{"bogus", MS_SILENT, false}, Refusal{"umask=9", 0, true}}) {
    kstub_printk_capture_begin();
    EXPECT_EQ(v.Mount(r.options, r.flags), -EINVAL) << r.options;
    const std::string out = kstub_printk_capture_end();
    EXPECT_NE(out.find("2 err=-22"), std::string::npos) << out;
    EXPECT_EQ(out.find("Unrecognized mount option") != std::string::npos, r.unrecognized_line) << r.options << out;
  }
  ExpectNothingLeft();
}

TEST(SUITE(GlueMount), StatfsAndSecondVolume) {
  Volume v("--sysfiles", false);
  ASSERT_EQ(v.Mount(), 0);
  struct kstatfs st;
  ASSERT_EQ(kstub::vfs_statfs(v.mnt, &st), 0);
  EXPECT_EQ(static_cast<u32>(st.f_type), TRFS_SUPER_MAGIC);
  EXPECT_EQ(st.f_namelen, 768);
  EXPECT_EQ(st.f_bsize, 1L << v.card.Get("cluster_bits"));
  EXPECT_EQ(st.f_bavail, st.f_bfree);
  EXPECT_GT(st.f_blocks, st.f_bfree);
  EXPECT_EQ(st.f_fsid.val[0], (TRFS_PICK(1, 2) & 0xFF) | (179 << 8));
  // A second volume would take over the module-wide /proc entries and buffers: refused.
  Card other("--sysfiles");
  kstub::CrashBlockDevice dev2(other.path);
  ASSERT_EQ(kstub::register_block_device("/dev/other", &dev2, makedev(8, 1)), 0);
  EXPECT_EQ(kstub::vfs_mount("/dev/other", "/mnt/other", kType, 0, ""), -EBUSY);
  kstub::unregister_block_device("/dev/other");
  ASSERT_EQ(kstub::vfs_umount(v.mnt), 0);
  ExpectNothingLeft();
}

// fill_super fails at each step (every allocation in turn, then each core step), and nothing
// remains: no /proc entry, thread, inode, dentry, super block or buffer reference.
TEST(SUITE(GlueMount), FillSuperUnwindsEveryStep) {
  Volume v("--sysfiles", false);
  int successes = 0;
  for (long n = 0; n < 4000 && successes == 0; n += (n < 40 ? 1 : 97)) {
    kstub_fail_alloc_after(n);
    kstub_printk_capture_begin();
    const int rc = v.Mount();
    kstub_fail_alloc_after(-1);
    const std::string out = kstub_printk_capture_end();
    EXPECT_EQ(out.find("still referenced"), std::string::npos) << n << out;
    EXPECT_EQ(out.find("Busy inodes"), std::string::npos) << n << out;
    if (rc == 0) {
      successes++;
      ASSERT_EQ(kstub::vfs_umount(v.mnt), 0);
    } else {
      EXPECT_TRUE(rc == -ENOMEM || rc == -EIO) << n << " " << rc;
    }
    ExpectNothingLeft();
  }
  EXPECT_EQ(successes, 1);
  struct Step {
    const char *name;
    void (*script)();
    int rc;
  };
  const Step steps[] = {
      {"mount 2", [] { core.mount_2_vol = [](struct super_block *, int) -> int { return TRFS_E_IO; }; }, -EIO},
      {"file lists", [] { core.filelist_init = []() -> int { return TRFS_E_NOT_SUPPORTED; }; }, -ENOMEM},
      {"root stat", [] { core.read_stat = [](struct inode *, trfs_stat *) -> int { return TRFS_E_INTR; }; }, -EINTR},
  };
  for (const Step &s : steps) {
    core = core_calls{};
    s.script();
    EXPECT_EQ(v.Mount(), s.rc) << s.name;
    ExpectNothingLeft();
    core = core_calls{};
    ASSERT_EQ(v.Mount(), 0) << "after " << s.name;  // the core kept no mount slot
    ASSERT_EQ(kstub::vfs_umount(v.mnt), 0);
  }
}

TEST(SUITE(GlueProc), ByteFormatsAndSwitches) {
  Volume v("--sysfiles", false);
  ASSERT_EQ(v.Mount(), 0);
  const u32 saved[4] = {trfs2_fsck_info[0], trfs2_fsck_info[1], trfs2_fsck_info[2], trfs2_fsck_info[3]};
  trfs2_fsck_info[0] = 0;
  EXPECT_EQ(v.ReadAll(kProc + "fsck_status"), std::string("0 0\n\0", 5));
  trfs2_fsck_info[0] = TRFS_FSCK_DONE_STATE;
  trfs2_fsck_info[2] = trfs2_fsck_info[3] = 50;
  EXPECT_EQ(v.ReadAll(kProc + "fsck_status"), std::string("100 0\n\0", 7));
  // A check that stops advancing: the reader can be killed instead of waiting for ever.
  trfs2_fsck_info[3] = 10;
  {
    int fd = kstub::vfs_open(kProc + "fsck_status", O_RDONLY);
    char buf[16];
    kstub_send_fatal_signal(kstub_current());
    EXPECT_EQ(kstub::vfs_read(fd, buf, sizeof buf), -EINTR);
    kstub_clear_fatal_signal(kstub_current());
    kstub::vfs_close(fd);
  }
  std::copy(saved, saved + 4, trfs2_fsck_info);

  v.Write(kProc + "debug", "10");
  EXPECT_EQ(v.ReadAll(kProc + "debug"), "1");
  v.Write(kProc + "debug", "0");
  EXPECT_EQ(v.ReadAll(kProc + "debug"), "0");
  v.Write(kProc + "debug", "");
  int fd = kstub::vfs_open(kProc + "debug", O_RDONLY);
  char c = 0;
  EXPECT_EQ(kstub::vfs_read(fd, &c, 1), 1);
  EXPECT_EQ(c, '1');
  EXPECT_EQ(kstub::vfs_read(fd, &c, 1), 0);
  EXPECT_EQ(kstub::vfs_read(fd, &c, 1), 1);
  kstub::vfs_close(fd);
  v.Write(kProc + "fsck", "0");
  EXPECT_EQ(v.ReadAll(kProc + "fsck"), "0");
  v.Write(kProc + "fsck", "1");
  EXPECT_EQ(v.ReadAll(kProc + "fsck"), "1");
}

TEST(SUITE(GlueProc), FileActivityListener) {
  Volume v("--sysfiles", false);
  ASSERT_EQ(v.Mount(), 0);
  task_struct *me = kstub_current();
  proc_inform_file_activity(ACT_OPENED, "normal", "nobody.mp4");  // no listener: nothing
  v.Write(kProc + "file_activity", std::to_string(me->pid));
  const int before = kstub::signals_received(me, SIGUSR1);
  for (int i = 0; i < 1001; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "f%d", i);
    proc_inform_file_activity(ACT_CLOSED, "normal", name);
  }
  EXPECT_EQ(kstub::signals_received(me, SIGUSR1), before + 1);
  int fd = kstub::vfs_open(kProc + "file_activity", O_RDONLY);
  char small[4];
  EXPECT_EQ(kstub::vfs_read(fd, small, sizeof small), -EINVAL);  // too small: the event stays
  char bad_probe[32];
  kstub::user_fault_range(bad_probe, sizeof bad_probe);
  EXPECT_EQ(kstub::vfs_read(fd, bad_probe, sizeof bad_probe), -EFAULT);
  kstub::user_fault_clear();
  std::string last;
  for (int i = 0; i < 1000; i++) {
    char buf[80] = {};
    kstub::vfs_lseek(fd, 0, SEEK_SET);
    ASSERT_GT(kstub::vfs_read(fd, buf, sizeof buf), 0) << i;
    if (i == 0) {
      EXPECT_STREQ(buf, "1C/normal/f0");
    }
    last = buf;
  }
  EXPECT_EQ(last, "0C/normal/f999");
  kstub::vfs_close(fd);
  // A listener that exited is forgotten at the next event.
  kstub::task_exit_mm(me);
  proc_inform_file_activity(ACT_REMOVED, "normal", "x");
  kstub::task_restore_mm(me);
  proc_inform_file_activity(ACT_REMOVED, "normal", "y");
  fd = kstub::vfs_open(kProc + "file_activity", O_RDONLY);
  char buf[80];
  EXPECT_EQ(kstub::vfs_read(fd, buf, sizeof buf), 0);
  kstub::vfs_close(fd);
}

TEST(SUITE(GlueIoctl), RecordsAndErrorMaps) {
  Volume v;
  ASSERT_EQ(v.Mount(), 0);
  int fd = kstub::vfs_open(v.mnt, O_RDONLY);
  ASSERT_GE(fd, 0);
  io::vol_info vi{};
  ASSERT_EQ(kstub::vfs_ioctl(fd, io::GET_VOL_INFO(B), reinterpret_cast<unsigned long>(&vi)), 0);
  EXPECT_EQ(vi.used_clusters + vi.free_clusters, vi.total_clusters);
  EXPECT_EQ(vi.cluster_size, 1u << v.card.Get("cluster_bits"));
  u32 mib = 77;
  EXPECT_EQ(kstub::vfs_ioctl(fd, io::GET_WRITE_TOTAL(B), reinterpret_cast<unsigned long>(&mib)), 0);
  EXPECT_EQ(mib, 0u);
  s32 mode = 3;
  EXPECT_EQ(kstub::vfs_ioctl(fd, io::INFORM_TIME_LAPSE_MODE(B), reinterpret_cast<unsigned long>(&mode)), 0);
  EXPECT_EQ(kstub::vfs_ioctl(fd, io::GET_VOL_INFO(B) + 0x20, 0), -ENOTTY);
  EXPECT_EQ(kstub::vfs_ioctl(fd, io::FIL_CLOSE(B), reinterpret_cast<unsigned long>(&mode)), -ENOTTY);
  // A bad user pointer fails; nothing is reported as done.
  EXPECT_EQ(kstub::vfs_ioctl(fd, io::GET_VOL_INFO(B), 8), -EFAULT);
  EXPECT_EQ(kstub::vfs_ioctl(fd, io::SET_CAM_STATUS(B), 8), -EFAULT);
  // Core codes to errno values.
  struct Map {
    int code, err;
  };
  for (Map m : {Map{TRFS_E_INTR, -EINTR}, Map{TRFS_E_INVAL, -EINVAL}, Map{TRFS_E_IO, -EIO}, Map{TRFS_E_NAME, -EIO}}) {
    static int code;
    code = m.code;
    core.get_seg_info = [](struct super_block *, const char *, u8 *) -> int { return code; };
    core.set_dir_lock = [](struct super_block *, const char *, u32) -> int { return code; };
    io::seg_info si{};
    s32 lock = 1;
    EXPECT_EQ(kstub::vfs_ioctl(fd, io::GET_SEG_INFO(B), reinterpret_cast<unsigned long>(&si)), m.err);
    EXPECT_EQ(kstub::vfs_ioctl(fd, io::SET_DIR_LOCK(B), reinterpret_cast<unsigned long>(&lock)), m.err);
  }
  // The lock record: at most five files, FAT stamps as Unix seconds, the odd second restored
  // (a record of seven locked files, stood in).
  core.get_lock_info = [](struct super_block *, const char *, void *out) -> int {
    auto *r = static_cast<trfs_lock_rec *>(out);
    r->dir_locked = 1;
    r->count = 7;
    for (u32 i = 0; i < LOCK_REC_FILES; i++) {
      std::snprintf(r->name[i], 60, "LOCK%u.MP4", i);
      r->cam[i] = 101;
      r->cdate[i] = r->wdate[i] = (44 << 9) | (1 << 5) | 1;  // 2024-01-01
      r->ctime[i] = r->wtime[i] = 0;
    }
    return 0;
  };
  io::lock_info li{};
  ASSERT_EQ(kstub::vfs_ioctl(fd, io::GET_LCK_INFO(B), reinterpret_cast<unsigned long>(&li)), 0);
  EXPECT_EQ(li.DirLocked, 1u);
  EXPECT_EQ(li.count, 7u);
  EXPECT_STREQ(li.name[4], "LOCK4.MP4");
  EXPECT_EQ(li.mtime[0], 1704067200u + static_cast<u32>(sys_tz.tz_minuteswest) * 60);
  EXPECT_EQ(li.ctime[0], li.mtime[0] + 1);
  kstub::vfs_close(fd);
}

TEST(SUITE(GlueNames), FatTimes) {
  struct Row {
    u16 time, date;
    u8 hundredths;
    int west;
    s64 unix_time;
  };
  const Row rows[] = {
      {(12 << 11) | (34 << 5) | 28, (20 << 9) | (2 << 5) | 29, 0, 60, 951831296},  // 2000-02-29 13:34:56 UTC
      {0, (0 << 9) | (0 << 5) | 0, 0, 0, 315532800},                              // month 0, day 0: 1980-01-01
      {0, (44 << 9) | (3 << 5) | 1, 0, 0, 1709251200},                            // 2024-03-01 after a leap day
      {0, (120 << 9) | (3 << 5) | 1, 0, 0, 4107542400},                           // 2100-03-01: 2100 is no leap year
      {1, (44 << 9) | (1 << 5) | 1, 150, 0, 1704067203},                          // hundredths add whole seconds
  };
  const struct timezone saved = sys_tz;
  for (const Row &r : rows) {
    sys_tz.tz_minuteswest = r.west;
    struct timespec ts;
    time_fat2unix(&ts, r.time, r.date, r.hundredths);
    EXPECT_EQ(ts.tv_sec, r.unix_time) << r.date;
    EXPECT_EQ(ts.tv_nsec, 0);
  }
  sys_tz = saved;
}

TEST(SUITE(GlueNames), CaseInsensitiveLookupAndModes) {
  Volume v;
  ASSERT_EQ(v.Mount(), 0);
  const std::string root = v.mnt + "/";
  struct kstat a, b, c;
  ASSERT_EQ(kstub::vfs_stat(root + "A.MP4", &a), 0);
  ASSERT_EQ(kstub::vfs_stat(root + "a.mp4", &b), 0);
  ASSERT_EQ(kstub::vfs_stat(root + "a.mp4.", &c), 0);
  EXPECT_EQ(a.ino, b.ino);
  EXPECT_EQ(a.ino, c.ino);
  EXPECT_EQ(kstub::vfs_cached_dentry(root + "A.MP4"), kstub::vfs_cached_dentry(root + "a.mp4."));
  EXPECT_EQ(a.size, 1000);
  EXPECT_EQ(a.blocks, 32768u / 512);
  EXPECT_EQ(a.mode, S_IFREG | 0755);
  EXPECT_EQ(a.mtime.tv_sec, 951827696 + sys_tz.tz_minuteswest * 60);
  ASSERT_EQ(kstub::vfs_stat(root + "ro.txt", &a), 0);
  EXPECT_EQ(a.mode, S_IFREG | 0555);
  ASSERT_EQ(kstub::vfs_stat(root + "hid.txt", &a), 0);
  EXPECT_EQ(a.mode, S_IFREG | S_ISVTX | 0755);
  // Absent names and names of dots only are negative; a negative dentry is asked for again.
  EXPECT_EQ(kstub::vfs_stat(root + "none.mp4", &a), -ENOENT);
  EXPECT_EQ(kstub::vfs_stat(root + "...", &a), -ENOENT);
  EXPECT_EQ(kstub::vfs_mkdir(root + "NEW"), -EOPNOTSUPP);
  EXPECT_EQ(kstub::vfs_rmdir(root + "A.MP4"), -ENOTDIR);
  EXPECT_EQ(kstub::vfs_rename(root + "A.MP4", root + "B.MP4", RENAME_EXCHANGE), -EINVAL);
}


std::vector<std::string> Listed(const std::string &folder) {
  std::vector<std::string> names;
  const int fd = kstub::vfs_open(folder, O_RDONLY);
  if (fd < 0) return {"open " + std::to_string(fd)};
  std::vector<kstub::DirEntry> all;
  EXPECT_EQ(kstub::vfs_getdents(fd, &all), 0);
  kstub::vfs_close(fd);
  for (const auto &e : all) names.push_back(e.name);
  return names;
}

std::string Repeat(const std::string &s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

// Names of characters past U+FFFF reach entries of their own; bytes that are no UTF-8 are
// refused by every call alike; a surrogate half on its own, as a card written elsewhere may
// hold it, lists as the three bytes that reach it, and no new name is made of one.
TEST(SUITE(GlueNames), EachNameReachesItsOwnEntry) {
  Volume v;
  ASSERT_EQ(v.Mount(), 0);
  const std::string root = v.mnt + "/";
  const std::string lone = "a\xED\xA0\x80" "b.txt";
  {
    struct inode *dir = kstub::vfs_cached_dentry(v.mnt)->d_inode;
    trfs_inode_pair node{};
    node.vfs_inode.i_sb = dir->i_sb;
    ASSERT_EQ(trfs2_core_create_file(dir, lone.c_str(), 0, &node.fid), TRFS_OK);
  }
  ASSERT_EQ(kstub::vfs_umount(v.mnt), 0);
  ASSERT_EQ(v.Mount(), 0);

  const std::string x1 = "x\xF0\x9F\x98\x81.bin", x2 = "x\xF0\x9F\x98\x82.bin";
  const std::string y0 = "y\xF0\x9F\x98\x80.bin", y3 = "y\xF0\x9F\x98\x83.bin";
  const std::string longest = Repeat("\xF0\x9F\x98\x81", 127) + "z";  // 255 units
  for (const std::string &name : {x1, x2, y0, longest}) {
    const int fd = kstub::vfs_open(root + name, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << name;
    EXPECT_EQ(kstub::vfs_write(fd, name.data(), name.size()), static_cast<ssize_t>(name.size()));
    EXPECT_EQ(kstub::vfs_close(fd), 0);
  }
  const int fd = kstub::vfs_open(root + y3, O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << "another character, another name";
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  struct kstat a, b;
  EXPECT_EQ(kstub::vfs_open(root + Repeat("\xF0\x9F\x98\x81", 128), O_CREAT | O_WRONLY, 0644), -ENAMETOOLONG);
  EXPECT_EQ(kstub::vfs_stat(root + "z" + longest, &a), -ENAMETOOLONG);

  const char *bad[] = {"a\x80" "b", "a\xF8" "b", "c\xF0" "d", "c\xF5" "d", "\xFF",
                       "a\xC0\xAE\xC0\xAE", "\xC0\x80", "\xC1\xBF", "x\xF0\x9F\x98",
                       "\xED\xA0\xBD\xED\xB8\x81"};
  for (const char *name : bad) {
    SCOPED_TRACE(testing::PrintToString(std::string(name)));
    EXPECT_EQ(kstub::vfs_stat(root + name, &a), -EILSEQ);
    EXPECT_EQ(kstub::vfs_open(root + name, O_CREAT | O_WRONLY, 0644), -EILSEQ);
    EXPECT_EQ(kstub::vfs_unlink(root + name), -EILSEQ);
    EXPECT_EQ(kstub::vfs_rename(root + x1, root + name), -EILSEQ);
  }
  for (const std::string &name : {std::string("c\xED\xA0\x80.txt"), std::string("\xED\xB0\x80")}) {
    EXPECT_EQ(kstub::vfs_open(root + name, O_CREAT | O_WRONLY, 0644), -EILSEQ);
    EXPECT_EQ(kstub::vfs_rename(root + x1, root + name), -EILSEQ);
    EXPECT_EQ(kstub::vfs_stat(root + name, &a), -ENOENT) << "looked up, not there";
  }

  ASSERT_EQ(kstub::vfs_umount(v.mnt), 0);
  ASSERT_EQ(v.Mount(), 0);
  std::vector<std::string> names = Listed(v.mnt);
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {".",   "..",     "A.MP4", "EVENT", "HID.TXT", "MYFOLDER", "NORMAL",
                                   "RO.TXT", "SYSTEM", lone,    longest, x1,        x2,         y0, y3};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  for (const std::string &name : {x1, x2, y0, longest}) EXPECT_EQ(v.ReadAll(root + name), name);
  ASSERT_EQ(kstub::vfs_stat(root + x1, &a), 0);
  ASSERT_EQ(kstub::vfs_stat(root + x2, &b), 0);
  EXPECT_NE(a.ino, b.ino);
  ASSERT_EQ(kstub::vfs_stat(root + "X\xF0\x9F\x98\x81.BIN", &b), 0);
  EXPECT_EQ(a.ino, b.ino) << "the case of letters still does not count";
  ASSERT_EQ(kstub::vfs_stat(root + lone, &a), 0);
  EXPECT_EQ(v.ReadAll(root + lone), "");
  EXPECT_EQ(kstub::vfs_rename(root + lone, root + "plain.txt"), 0) << "the listed name is a name to rename from";
  EXPECT_EQ(kstub::vfs_rename(root + "plain.txt", root + lone), -EILSEQ);
  for (const std::string &name : {x1, x2, y0, y3, longest, std::string("plain.txt")})
    EXPECT_EQ(kstub::vfs_unlink(root + name), 0) << name;
  names = Listed(v.mnt);
  EXPECT_EQ(names.size(), 9u);
}


// The glue's judgement of a name's bytes before any call reaches the core: the units the core
// stores it as, -1 for bytes that are no shortest-form UTF-8, and whether a surrogate half
// stands on its own. Each name lies in a buffer of its bytes alone, with no terminator after
// them; `cut` bytes of it are left out of the length, so a decoder that reads past the length
// finds the rest of a character there.
TEST(SUITE(GlueNames), NameUnitsAtTheEdgesOfEachForm) {
  struct Case {
    std::string bytes;
    u32 cut;
    int units;
    bool lone;
  };
  const Case cases[] = {
      {"a", 0, 1, false},
      {"\xC2\x80", 0, 1, false},                  // U+0080, the first of two bytes
      {"\xDF\xBF", 0, 1, false},
      {"\xE0\xA0\x80", 0, 1, false},              // U+0800, the first of three
      {"\xED\x9F\xBF", 0, 1, false},              // U+D7FF, just below the halves
      {"\xEE\x80\x80", 0, 1, false},              // U+E000, just above them
      {"\xEF\xBF\xBF", 0, 1, false},              // U+FFFF
      {"\xF0\x90\x80\x80", 0, 2, false},          // U+10000, the first of four: a pair
      {"\xF4\x8F\xBF\xBF", 0, 2, false},          // U+10FFFF, the last
      {"x\xF0\x9F\x98\x81.bin", 0, 7, false},
      {"\xED\xA0\x80", 0, 1, true},               // a high half
      {"\xED\xBF\xBF", 0, 1, true},               // a low half
      {"\xED\xB0\x80\xED\xA0\x80", 0, 2, true},   // low before high is no pair
      {"\xED\xA0\x80" "a\xED\xB0\x80", 0, 3, true},
      {"\xED\xA0\x80\xED\xB0\x80", 0, -1, false}, // high then low spells U+10000 again
      {"\xC1\xBF", 0, -1, false},                 // overlong two bytes
      {"\xE0\x9F\xBF", 0, -1, false},             // overlong three bytes
      {"\xF0\x8F\xBF\xBF", 0, -1, false},         // overlong four bytes
      {"\xF4\x90\x80\x80", 0, -1, false},         // past U+10FFFF
      {"\xF5\x80\x80\x80", 0, -1, false},
      {"\xE2\x82" "b", 0, -1, false},             // cut inside the name
      {"\xE2\x82\xAC\xBF", 0, -1, false},         // a stray continuation byte after a character
      {"\xE2\x82", 0, -1, false},                 // cut at the end of the buffer
      {"x\xF0\x9F\x98\x81", 1, -1, false},        // cut at the length, the last byte beyond it
      {"a\xC2\x80", 1, -1, false},
      {"ab\xE2\x82\xAC", 2, -1, false},
      {"ab\xE2\x82\xAC", 3, 2, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes) + " cut " + std::to_string(c.cut));
    const std::vector<char> buf(c.bytes.begin(), c.bytes.end());
    bool lone = !c.lone;
    EXPECT_EQ(name_units(buf.data(), static_cast<u32>(buf.size()) - c.cut, &lone), c.units);
    if (c.units >= 0) {
      EXPECT_EQ(lone, c.lone);
    }
  }
}

// --- files -------------------------------------------------------------------------------------

struct Listener {
  Volume &v;
  explicit Listener(Volume &vol) : v(vol) { v.Write(kProc + "file_activity", std::to_string(kstub_current()->pid)); }
  std::string Events() {
    std::string all;
    int fd = kstub::vfs_open(kProc + "file_activity", O_RDONLY);
    for (;;) {
      char buf[80] = {};
      kstub::vfs_lseek(fd, 0, SEEK_SET);
      if (kstub::vfs_read(fd, buf, sizeof buf) <= 0) break;
      all += std::string(buf + 1) + ";";
    }
    kstub::vfs_close(fd);
    return all;
  }
};

TEST(SUITE(GlueFiles), CreateOpenCloseUnlinkInAPlainFolder) {
  Volume v;
  ASSERT_EQ(v.Mount(), 0);
  Listener l(v);
  const std::string path = v.mnt + "/notes.txt";
  int fd = kstub::vfs_open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  struct kstat a, b;
  ASSERT_EQ(kstub::vfs_fstat(fd, &a), 0);
  EXPECT_EQ(a.mode, S_IFREG | 0755);
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  EXPECT_EQ(kstub::vfs_open(path, O_CREAT | O_EXCL | O_WRONLY), -EEXIST);
  ASSERT_EQ(kstub::vfs_stat(v.mnt + "/NOTES.TXT.", &b), 0);
  EXPECT_EQ(a.ino, b.ino) << "one entry, one inode";
  fd = kstub::vfs_open(v.mnt + "/Notes.Txt", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kstub::vfs_fsync(fd), 0);
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  EXPECT_EQ(kstub::vfs_unlink(path), 0);
  EXPECT_EQ(kstub::vfs_stat(path, &b), -ENOENT);
  EXPECT_EQ(kstub::vfs_unlink(path), -ENOENT);
  EXPECT_EQ(l.Events(), "") << "plain folders report no activity";
  EXPECT_EQ(kstub::vfs_mkdir(v.mnt + "/newdir"), -EOPNOTSUPP);
  ASSERT_EQ(kstub::vfs_umount(v.mnt), 0);
  ExpectNothingLeft();
  // The card kept the removal.
  ASSERT_EQ(v.Mount(), 0);
  EXPECT_EQ(kstub::vfs_stat(path, &b), -ENOENT);
}

// Power lost at every write of create, close, unlink and rename through the glue: the card
// mounts again and holds each file or not (a renamed one under one of its names), never a
// half.
TEST(SUITE(GlueFiles), PowerLossAtEveryWriteOfCreateCloseUnlinkRename) {
  Card card("--sysfiles");
  auto sequence = [](const std::string &mnt) {
    int fd = kstub::vfs_open(mnt + "/a.txt", O_CREAT | O_WRONLY, 0644);
    if (fd >= 0) kstub::vfs_close(fd);
    (void)kstub::vfs_unlink(mnt + "/a.txt");
    fd = kstub::vfs_open(mnt + "/b.txt", O_CREAT | O_WRONLY, 0644);
    if (fd >= 0) kstub::vfs_close(fd);
    (void)kstub::vfs_rename(mnt + "/b.txt", mnt + "/b with a longer name.txt", 0);
  };
  const std::string dev_name = "/dev/crash_card";
  u64 total = 0, base = 0;
  // The sequence runs once; the card each cut leaves is laid from its trace.
  std::vector<kstub::CrashBlockDevice::Traced> trace;
  {
    kstub::CrashBlockDevice dev(card.path);
    dev.keep_trace();
    ASSERT_EQ(kstub::register_block_device(dev_name, &dev, makedev(179, 9)), 0);
    core = core_calls{};
    ASSERT_EQ(kstub::vfs_mount(dev_name, "/mnt/crash", kType, 0, ""), 0);
    base = dev.writes().size();
    sequence("/mnt/crash");
    total = dev.writes().size() - base;
    ASSERT_EQ(kstub::vfs_umount("/mnt/crash"), 0);
    kstub::unregister_block_device(dev_name);
    trace = dev.trace();
  }
  ASSERT_GT(total, 3u);
  const auto modes = PowerLossModes(1);
  for (u64 n = 1; n <= total; n++) {
    for (size_t m = 0; m < modes.size(); m++) {
      auto cut = modes[m];
      cut.after_write = base + n;
      const auto card_cut = kstub::card_after_cut(card.path, trace, cut);
      kstub::CrashBlockDevice &dev = *card_cut;
      ASSERT_EQ(kstub::register_block_device(dev_name, &dev, makedev(179, 9)), 0);
      core = core_calls{};
      ASSERT_EQ(kstub::vfs_mount(dev_name, "/mnt/crash", kType, 0, ""), 0) << n << " " << ModeName(modes[m]);
      struct kstat st;
      const int a = kstub::vfs_stat("/mnt/crash/a.txt", &st);
      const int b0 = kstub::vfs_stat("/mnt/crash/b.txt", &st);
      const int b1 = kstub::vfs_stat("/mnt/crash/b with a longer name.txt", &st);
      EXPECT_TRUE(a == -ENOENT || a == 0) << n;
      EXPECT_TRUE(b0 == -ENOENT || b0 == 0) << n;
      EXPECT_TRUE(b1 == -ENOENT || b1 == 0) << n;
      EXPECT_FALSE(b0 == 0 && b1 == 0) << n << " " << ModeName(modes[m]) << ": b under one name";
      // Once b exists, a is gone: the removal came first.
      if (b0 == 0 || b1 == 0) {
        EXPECT_EQ(a, -ENOENT) << n << " " << ModeName(modes[m]);
      }
      ASSERT_EQ(kstub::vfs_umount("/mnt/crash"), 0);
      kstub::unregister_block_device(dev_name);
      ExpectNothingLeft();
    }
  }
  core = core_calls{};
}

// A file removed while another descriptor holds it leaves its name free at once, in the root and
// in myfolder: no lookup finds it, O_EXCL makes a new file under the name, and the holder reads
// its own bytes and its close leaves the new file. A power cut while the removed file is held
// leaves the new file under the name and nothing else listed, and the mount gives the removed
// file's room back.
TEST(SUITE(GlueFiles), AFileRemovedWhileHeldFreesItsNameAndAPowerCutItsRoom) {
  for (const std::string folder : {"", "/myfolder"}) {
    SCOPED_TRACE("folder " + folder);
    Card card("--sysfiles");
    const std::string dev_name = "/dev/crash_card", mnt = "/mnt/crash";
    const std::string path = mnt + folder + "/settings.ini";
    const std::string old_bytes(96 << 10, 'o'), new_bytes(40 << 10, 'n');
    auto listed = [&]() {
      std::vector<std::string> names;
      const int d = kstub::vfs_open(folder.empty() ? mnt : mnt + folder, O_RDONLY);
      std::vector<kstub::DirEntry> all;
      EXPECT_EQ(kstub::vfs_getdents(d, &all), 0);
      kstub::vfs_close(d);
      for (auto &e : all)
        if (e.name != "." && e.name != "..") names.push_back(e.name);
      return names;
    };
    auto free_clusters = [&]() {
      struct kstatfs k{};
      EXPECT_EQ(kstub::vfs_statfs(mnt, &k), 0);
      return k.f_bfree;
    };
    u64 cut = 0, free_after = 0;
    std::vector<std::string> names_after;
    std::vector<kstub::CrashBlockDevice::Traced> trace;
    {
      kstub::CrashBlockDevice dev(card.path);
      dev.keep_trace();
      ASSERT_EQ(kstub::register_block_device(dev_name, &dev, makedev(179, 9)), 0);
      core = core_calls{};
      ASSERT_EQ(kstub::vfs_mount(dev_name, mnt, kType, 0, ""), 0);
      const std::vector<std::string> names_before = listed();
      const u64 free_before = free_clusters();
      // myfolder's files are told to the file-activity listener.
      const int proc = kstub::vfs_open(kProc + "file_activity", O_WRONLY);
      ASSERT_GE(proc, 0);
      const std::string pid = std::to_string(kstub_current()->pid);
      EXPECT_EQ(kstub::vfs_write(proc, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
      kstub::vfs_close(proc);
      int fd = kstub::vfs_open(path, O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(kstub::vfs_write(fd, old_bytes.data(), old_bytes.size()), static_cast<ssize_t>(old_bytes.size()));
      ASSERT_EQ(kstub::vfs_close(fd), 0);
      const int held = kstub::vfs_open(path, O_RDONLY);
      ASSERT_GE(held, 0);
      ASSERT_EQ(kstub::vfs_unlink(path), 0);
      struct kstat st;
      EXPECT_EQ(kstub::vfs_stat(path, &st), -ENOENT) << "the name is free once the removal returned";
      EXPECT_EQ(kstub::vfs_open(path, O_RDONLY), -ENOENT);
      EXPECT_EQ(listed(), names_before);
      fd = kstub::vfs_open(path, O_CREAT | O_EXCL | O_WRONLY, 0644);
      ASSERT_GE(fd, 0) << "a create of the removed name makes a new file";
      ASSERT_EQ(kstub::vfs_write(fd, new_bytes.data(), new_bytes.size()), static_cast<ssize_t>(new_bytes.size()));
      ASSERT_EQ(kstub::vfs_fsync(fd), 0);
      ASSERT_EQ(kstub::vfs_close(fd), 0);
      EXPECT_TRUE(v_read_all(path) == new_bytes);
      std::string got(old_bytes.size() + 10, '\0');
      EXPECT_EQ(kstub::vfs_pread(held, got.data(), got.size(), 0), static_cast<ssize_t>(old_bytes.size()));
      EXPECT_TRUE(got.substr(0, old_bytes.size()) == old_bytes) << "the holder reads its own file";
      cut = dev.writes().size();  // the power cut while the removed file is held
      ASSERT_EQ(kstub::vfs_close(held), 0);
      EXPECT_TRUE(v_read_all(path) == new_bytes) << "the holder's close leaves the new file";
      free_after = free_clusters();
      EXPECT_LT(free_after, free_before) << "the new file's room";
      names_after = listed();
      EXPECT_EQ(std::count_if(names_after.begin(), names_after.end(),
                              [](const std::string &n) { return strcasecmp(n.c_str(), "settings.ini") == 0; }),
                1);
      ASSERT_EQ(kstub::vfs_unlink(path), 0);
      EXPECT_EQ(free_clusters(), free_before) << "both files' room came back";
      std::string events;
      const int ev = kstub::vfs_open(kProc + "file_activity", O_RDONLY);
      for (char buf[80] = {}; kstub::vfs_lseek(ev, 0, SEEK_SET) == 0 && kstub::vfs_read(ev, buf, sizeof buf) > 0;
           std::memset(buf, 0, sizeof buf))
        events += std::string(buf + 1) + ";";
      kstub::vfs_close(ev);
      // The old file made, held, removed; the new one made and read twice; the holder's close
      // (between the reads) tells nothing: the name is the new file's by then.
      const std::string f = "/myfolder/settings.ini;", made = "O" + f + "C" + f;
      EXPECT_EQ(events, folder.empty() ? "" : made + "O" + f + "R" + f + made + made + made + "R" + f);
      ASSERT_EQ(kstub::vfs_umount(mnt), 0);
      kstub::unregister_block_device(dev_name);
      trace = dev.trace();
    }
    const auto card_cut = kstub::card_after_cut(card.path, trace, {cut, {}, {}});
    ASSERT_EQ(kstub::register_block_device(dev_name, card_cut.get(), makedev(179, 9)), 0);
    core = core_calls{};
    ASSERT_EQ(kstub::vfs_mount(dev_name, mnt, kType, 0, ""), 0);
    const std::string after_cut = v_read_all(path);
    EXPECT_TRUE(after_cut == new_bytes) << "the new file under the name after the cut: " << after_cut.size() << " bytes";
    EXPECT_EQ(listed(), names_after) << "nothing else is listed";
    EXPECT_EQ(free_clusters(), free_after) << "the mount gave the removed file's room back";
    ASSERT_EQ(kstub::vfs_umount(mnt), 0);
    // The mount's removal lasts: the next mount finds the same.
    ASSERT_EQ(kstub::vfs_mount(dev_name, mnt, kType, 0, ""), 0);
    EXPECT_EQ(free_clusters(), free_after);
    ASSERT_EQ(kstub::vfs_umount(mnt), 0);
    kstub::unregister_block_device(dev_name);
    ExpectNothingLeft();
  }
  core = core_calls{};
}

// The flusher's write-back of a file still open: its data reaches the card at the blocks the
// file maps, with no metadata of its own, so a cut at any write of it leaves a card that
// mounts as before; without the write-back the cut card has none of the data. (The bytes
// rewrite the file's first ones: a write that grows a file goes to the card before its size.)
TEST(SUITE(GlueFiles), WriteBackOfAnOpenFileReachesTheCardAndKeepsItMountable) {
  Card card("--sysfiles");
  const std::string dev_name = "/dev/crash_card";
  std::string data(3 * PAGE_SIZE, '\0');
  for (size_t k = 0; k < data.size(); k++) data[k] = static_cast<char>('a' + k % 23);
  u64 before = 0, after = 0;
  sector_t block = 0;
  unsigned bsize = 0;
  std::vector<kstub::CrashBlockDevice::Traced> trace;
  {
    kstub::CrashBlockDevice dev(card.path);
    dev.keep_trace();
    ASSERT_EQ(kstub::register_block_device(dev_name, &dev, makedev(179, 9)), 0);
    core = core_calls{};
    ASSERT_EQ(kstub::vfs_mount(dev_name, "/mnt/crash", kType, 0, ""), 0);
    const int fd = kstub::vfs_open("/mnt/crash/notes.txt", O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(kstub::vfs_write(fd, std::string(data.size(), '-').data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(kstub::vfs_pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    struct inode *in = kstub::vfs_file(fd)->f_inode;
    bsize = static_cast<unsigned>(in->i_sb->s_blocksize);
    block = in->i_mapping->a_ops->bmap(in->i_mapping, 0);
    ASSERT_NE(block, 0u);
    before = dev.writes().size();
    const unsigned long expire = 30 * HZ;
    EXPECT_EQ(kstub::writeback_expired(jiffies + 1, expire), 0);
    EXPECT_EQ(dev.writes().size(), before) << "young data stays in the cache";
    EXPECT_GE(kstub::writeback_expired(jiffies + 3600 * HZ, expire), 1);
    after = dev.writes().size();
    EXPECT_GT(after, before);
    EXPECT_EQ(kstub::vfs_close(fd), 0);
    ASSERT_EQ(kstub::vfs_umount("/mnt/crash"), 0);
    kstub::unregister_block_device(dev_name);
    trace = dev.trace();
  }
  auto on_card = [&](kstub::CrashBlockDevice &dev) {
    std::string got(data.size(), '\0');
    EXPECT_EQ(dev.read(static_cast<u64>(block) * (bsize / 512), got.data(), static_cast<u32>(got.size() / 512)), 0);
    return got == data;
  };
  EXPECT_FALSE(on_card(*kstub::card_after_cut(card.path, trace, {before, {}, {}}))) << "the cut before write-back";
  EXPECT_TRUE(on_card(*kstub::card_after_cut(card.path, trace, {after, {}, {}}))) << "the cut after write-back";
  for (u64 n = before; n <= after; n++) {
    for (auto cut : PowerLossModes(1)) {
      cut.after_write = n;
      const auto card_cut = kstub::card_after_cut(card.path, trace, cut);
      ASSERT_EQ(kstub::register_block_device(dev_name, card_cut.get(), makedev(179, 9)), 0);
      core = core_calls{};
      ASSERT_EQ(kstub::vfs_mount(dev_name, "/mnt/crash", kType, 0, ""), 0) << n << " " << ModeName(cut);
      struct kstat st;
      const int rc = kstub::vfs_stat("/mnt/crash/notes.txt", &st);
      EXPECT_TRUE(rc == 0 || rc == -ENOENT) << n << " " << ModeName(cut);
      ASSERT_EQ(kstub::vfs_umount("/mnt/crash"), 0);
      kstub::unregister_block_device(dev_name);
      ExpectNothingLeft();
    }
  }
  core = core_calls{};
}

// The root read through the core one entry per call: the buffer is full after each, and
// nothing is lost or repeated; a live inode keeps its number; a position inside an entry is
// refused. A recording folder lists its recordings.
TEST(SUITE(GlueFiles), ListingPositionsAndFullBuffers) {
  Volume v;
  ASSERT_EQ(v.Mount(), 0);
  struct kstat a;
  ASSERT_EQ(kstub::vfs_stat(v.mnt + "/a.mp4", &a), 0);
  int fd = kstub::vfs_open(v.mnt, O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<kstub::DirEntry> all;
  for (int i = 0; i < 20; i++) {
    std::vector<kstub::DirEntry> one;
    ASSERT_EQ(kstub::vfs_getdents(fd, &one, 1), 0);
    if (one.empty()) break;
    all.insert(all.end(), one.begin(), one.end());
  }
  const std::vector<std::string> want = {".",        "..",    "SYSTEM", "NORMAL", "EVENT",
                                         "MYFOLDER", "A.MP4", "RO.TXT", "HID.TXT"};
  ASSERT_EQ(all.size(), want.size());
  for (size_t k = 0; k < want.size(); k++) {
    EXPECT_EQ(all[k].name, want[k]) << k;
    EXPECT_EQ(all[k].type, static_cast<unsigned>(k < 6 ? DT_DIR : DT_REG)) << k;
  }
  EXPECT_EQ(all[6].ino, a.ino) << "a live inode keeps its number";
  EXPECT_EQ(kstub::vfs_lseek(fd, 0, SEEK_SET), 0);
  std::vector<kstub::DirEntry> again;
  ASSERT_EQ(kstub::vfs_getdents(fd, &again), 0);
  EXPECT_EQ(again.size(), want.size()) << "read again from the start, all at once";
  EXPECT_EQ(kstub::vfs_lseek(fd, 7, SEEK_SET), 7);
  std::vector<kstub::DirEntry> none;
  EXPECT_EQ(kstub::vfs_getdents(fd, &none), -ENOENT);
  kstub::vfs_close(fd);
  fd = kstub::vfs_open(v.mnt + "/normal", O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<kstub::DirEntry> recs;
  ASSERT_EQ(kstub::vfs_getdents(fd, &recs), 0);
  std::vector<std::string> names;
  for (auto &e : recs) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", Rec(0), Rec(1), Rec(2)}));
  kstub::vfs_close(fd);
}

TEST(SUITE(GlueFiles), CloseAndUrgentClose) {
  Volume v;
  static int closes;
  closes = 0;
  core.close_file = [](struct file *f, s32 *status) -> int {
    closes++;
    return trfs2_close_file(f, status);
  };
  ASSERT_EQ(v.Mount(), 0);
  // Close through the ioctl, then the descriptor's close does nothing more.
  int fd = kstub::vfs_open(v.mnt + "/a.mp4", O_RDONLY);
  ASSERT_GE(fd, 0);
  s32 status = -5;
  EXPECT_EQ(kstub::vfs_ioctl(fd, io::FIL_CLOSE(B), reinterpret_cast<unsigned long>(&status)), 0);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(kstub::vfs_ioctl(fd, io::FIL_CLOSE(B), 8), -EFAULT);
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  EXPECT_EQ(closes, 1);
  // A close that fails in the core reports its errno (the failure stood in; the core's open
  // record is given back afterwards).
  core.close_file = [](struct file *, s32 *) -> int { return TRFS_E_NOT_FILE; };
  fd = kstub::vfs_open(v.mnt + "/a.mp4", O_RDONLY);
  ASSERT_GE(fd, 0);
  const int failed_slot = fopn_slot_of(kstub::vfs_file(fd));
  EXPECT_EQ(kstub::vfs_close(fd), -EBADF);
  fopn_free(vol_of(v.Sb()), failed_slot);
  core.close_file = [](struct file *f, s32 *st) -> int {
    closes++;
    return trfs2_close_file(f, st);
  };
  // Urgent close: files of recording folders opened before it answer -EBADF at their close
  // and never reach the core again (their slot may belong to another file by then).
  fd = kstub::vfs_open(v.mnt + "/normal/" + Rec(0), O_RDONLY);
  ASSERT_GE(fd, 0);
  int dfd = kstub::vfs_open(v.mnt, O_RDONLY);
  ASSERT_GE(dfd, 0);
  s32 cut = 1;
  ASSERT_EQ(kstub::vfs_ioctl(dfd, io::REQUEST_URGENT_CLOSE(B), reinterpret_cast<unsigned long>(&cut)), 0);
  const int before = closes;
  kstub_printk_capture_begin();
  EXPECT_EQ(kstub::vfs_close(fd), -EBADF);
  EXPECT_NE(kstub_printk_capture_end().find("file_release : name=" + Rec(0) + " err=-9"), std::string::npos);
  EXPECT_EQ(closes, before + 1) << "the core frees the open record it kept";
  kstub::vfs_close(dfd);
  EXPECT_EQ(vol_of(v.Sb())->num_fopn, 0u) << "every open record given back";
}

// Modes become the entry's attribute (read back from the card's entry through the core),
// owners are refused, sizes truncate and expand the file; a card that grants less than asked
// (stood in) gives -ENOSPC and the size it granted.
TEST(SUITE(GlueFiles), SetattrModesOwnersAndSizes) {
  Volume v;
  ASSERT_EQ(v.Mount(), 0);
  const std::string a = v.mnt + "/a.mp4";
  auto attr = [&]() {
    trfs_stat st{};
    EXPECT_EQ(trfs2_read_stat(kstub::vfs_cached_dentry(v.mnt + "/A.MP4")->d_inode, &st), 0);
    return st.attr;
  };
  struct kstat st;
  EXPECT_EQ(kstub::vfs_chmod(a, 0444), 0);
  EXPECT_EQ(attr(), 0x21) << "no write bit: read-only";
  ASSERT_EQ(kstub::vfs_stat(a, &st), 0);
  EXPECT_EQ(st.mode & 07777, 0555);
  EXPECT_EQ(kstub::vfs_chmod(a, 01644), 0);
  EXPECT_EQ(attr(), 0x26) << "sticky: hidden and system";
  ASSERT_EQ(kstub::vfs_stat(a, &st), 0);
  EXPECT_EQ(st.mode & 07777, 01755) << "read and execute bits are kept";
  EXPECT_EQ(kstub::vfs_chown(a, 1000, 0), -EPERM);
  EXPECT_EQ(kstub::vfs_chown(a, 0, 0), 0);
  EXPECT_EQ(kstub::vfs_truncate(a, 0), 0);
  ASSERT_EQ(kstub::vfs_stat(a, &st), 0);
  EXPECT_EQ(st.size, 0);
  EXPECT_EQ(st.blocks, 0u);
  EXPECT_EQ(kstub::vfs_truncate(a, 9000), 0);
  ASSERT_EQ(kstub::vfs_stat(a, &st), 0);
  EXPECT_EQ(st.size, 9000);
  EXPECT_EQ(st.blocks, (1u << v.card.Get("cluster_bits")) / 512);
  core.expand_file = [](struct inode *inode, u32 size) -> int {
    fid_of(inode)->size = size > 20000 ? 20000 : size;  // the card grants at most 20000 bytes
    return 0;
  };
  EXPECT_EQ(kstub::vfs_truncate(a, 30000), -ENOSPC);
  ASSERT_EQ(kstub::vfs_stat(a, &st), 0);
  EXPECT_EQ(st.size, 20000) << "grown to what the card granted";
  EXPECT_EQ(kstub::vfs_utimes(a, 1000, 2000), 0);
  ASSERT_EQ(kstub::vfs_stat(a, &st), 0);
  EXPECT_EQ(st.mtime.tv_sec, 2000);
}

// A file grown by truncate reads as zeros from its old end, whatever the clusters the growth
// was given held: the file's own bytes, written out before a cut freed those clusters.
TEST(SUITE(GlueFiles), GrowthReadsAsZerosOverFreedClusters) {
  Volume v;
  ASSERT_EQ(v.Mount(), 0);
  const loff_t clu = loff_t{1} << v.card.Get("cluster_bits");
  struct Case {
    loff_t cut, grown;
  };
  for (const Case c : {Case{0, 1}, Case{0, 4096}, Case{0, 3 * clu}, Case{5000, 2 * clu + 100}, Case{8192, clu + 1},
                       Case{clu, 2 * clu}}) {
    SCOPED_TRACE(testing::Message() << "cut to " << c.cut << ", grown to " << c.grown);
    const std::string path = v.mnt + "/clip.mp4";
    const std::string old(static_cast<size_t>(3 * clu), '\xa5');
    int fd = kstub::vfs_open(path, O_CREAT | O_RDWR | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(kstub::vfs_write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
    ASSERT_EQ(kstub::vfs_fsync(fd), 0) << "the old bytes are on the card";
    ASSERT_EQ(kstub::vfs_close(fd), 0);
    ASSERT_EQ(kstub::vfs_truncate(path, c.cut), 0);
    ASSERT_EQ(kstub::vfs_truncate(path, c.grown), 0);
    for (int pass = 0; pass < 2; pass++) {  // from the page cache, then from the card
      const std::string got = v.ReadAll(path);
      ASSERT_EQ(got.size(), static_cast<size_t>(c.grown)) << pass;
      EXPECT_EQ(got.substr(0, static_cast<size_t>(c.cut)), old.substr(0, static_cast<size_t>(c.cut))) << pass;
      const size_t bad = got.find_first_not_of('\0', static_cast<size_t>(c.cut));
      EXPECT_EQ(bad, std::string::npos) << "pass " << pass << ": old bytes at " << bad;
      ASSERT_EQ(kstub::vfs_umount(v.mnt), 0);
      ASSERT_EQ(v.Mount(), 0);
    }
    ASSERT_EQ(kstub::vfs_unlink(path), 0);
  }
}

TEST(SUITE(GlueFiles), RecordingFolderEventsThroughTheCore) {
  Volume v;
  ASSERT_EQ(v.Mount(), 0);
  Listener l(v);
  const std::string name = "2024_0101_000001_A_F_N.mp4";
  const std::string path = v.mnt + "/normal/" + name;
  int fd = kstub::vfs_open(path, O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  EXPECT_EQ(kstub::vfs_unlink(path), 0);
  EXPECT_EQ(l.Events(), "O/normal/" + name + ";C/normal/" + name + ";R/normal/" + name + ";");
  // A camera channel that does not record: the core refuses the name.
  EXPECT_EQ(kstub::vfs_open(v.mnt + "/normal/2024_0101_000002_A_R_N.mp4", O_CREAT | O_WRONLY), -EIO);
}

// A rename from a recording folder into "/myfolder" moves the recording through the core's
// copy: it leaves its folder, the new file has its size and, read by the independent reader
// after the unmount, its bytes (the two recordings carry the same bytes, and the second stays);
// the listener hears the new file opened and closed and the recording removed; a rename onto a
// name that "/myfolder" holds is refused.
TEST(SUITE(GlueFiles), RenameIntoMyfolderMovesTheRecording) {
  Volume v("--sysfiles --rec-files 2 --file-clus 9", false);
  // Cluster i of each recording carries i + 1.
  const u32 spc = (1u << v.card.Get("cluster_bits")) / 512;
  for (u32 i = 0; i < 18; i++) {
    std::vector<u8> stamp(512, static_cast<u8>(i % 9 + 1));
    const u64 sector = v.card.Get("data") + u64{v.card.Get("seg3_first") + i - 2} * spc;
    ASSERT_EQ(v.dev.write(sector, stamp.data(), 1), 0);
  }
  ASSERT_EQ(v.Mount(), 0);
  Listener l(v);
  const std::string a = v.mnt + "/normal/20260101_100000_00_F_N.mp4";
  const std::string b = v.mnt + "/normal/20260101_100001_00_F_N.mp4";
  const std::string moved = v.mnt + "/myfolder/trip to the sea.mp4";
  EXPECT_EQ(kstub::vfs_rename(a, moved, 0), 0);
  struct kstat st;
  EXPECT_EQ(kstub::vfs_stat(a, &st), -ENOENT);
  ASSERT_EQ(kstub::vfs_stat(moved, &st), 0);
  EXPECT_EQ(st.size, 9 * spc * 512);
  EXPECT_EQ(l.Events(), "O/myfolder/trip to the sea.mp4;C/myfolder/trip to the sea.mp4;R/normal/20260101_100000_00_F_N.mp4;");
  EXPECT_EQ(kstub::vfs_rename(b, v.mnt + "/myfolder/TRIP TO THE SEA.MP4", 0), -EEXIST);
  ASSERT_EQ(kstub::vfs_stat(b, &st), 0);
  EXPECT_EQ(kstub::vfs_umount(v.mnt), 0);
  const std::string image = v.card.path + ".img";
  ASSERT_TRUE(v.dev.save(image));
  std::map<std::string, std::string> md5;  // folder: "size md5"
  std::istringstream lines(v.card.Tool("files --image " + image + " --variant " + std::to_string(kVariant)));
  for (std::string line; std::getline(lines, line);) {
    const auto slash = line.find('/', 1), sp = line.find(' ');
    if (slash != std::string::npos && sp != std::string::npos && line.rfind("/SYSTEM/", 0) != 0)
      md5[line.substr(0, slash)] += line.substr(sp + 1);
  }
  unlink(image.c_str());
  ASSERT_EQ(md5.size(), 2u);
  EXPECT_EQ(md5["/MYFOLDER"], md5["/NORMAL"]);
  EXPECT_EQ(md5["/MYFOLDER"].substr(0, 7), "294912 ");
}

// Files the core removed to make room leave the dentry cache, the file lists and the
// listener hears of each; the removal's lookup runs with the folder's inode lock, which
// create holds already and open takes itself. The ring of "/normal" is full: a new
// recording, and an older one opened for rewriting, each need the oldest files removed.
TEST(SUITE(GlueFiles), AutoRemovedFilesLeaveTheCache) {
  Volume v("--sysfiles --rec-files 8");
  static int deletes;
  deletes = 0;
  core.filelist_delete = [](const char *folder, const char *name) -> int {
    deletes++;
    return trfs2_filelist_delete(folder, name);
  };
  ASSERT_EQ(v.Mount(), 0);
  Listener l(v);
  const std::string dir = v.mnt + "/normal/";
  struct kstat st;
  for (u32 k = 0; k < 8; k++) ASSERT_EQ(kstub::vfs_stat(dir + Rec(k), &st), 0) << k;
  auto gone = [&](u32 k) {
    dentry *d = kstub::vfs_cached_dentry(dir + Rec(k));
    return d == nullptr || d->d_inode == nullptr;
  };
  int fd = kstub::vfs_open(dir + Rec(20), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(gone(0)) << "the oldest recording's dentry is gone";
  EXPECT_EQ(kstub::vfs_stat(dir + Rec(0), &st), -ENOENT);
  EXPECT_GE(deletes, 1);
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  std::string ev = l.Events();
  EXPECT_NE(ev.find("R/normal/" + Rec(0) + ";"), std::string::npos) << ev;
  // From open (no folder lock held by the caller): an older recording opened for rewriting
  // is placed anew, and the oldest left goes.
  u32 oldest = 1;
  while (oldest < 8 && kstub::vfs_stat(dir + Rec(oldest), &st) != 0) oldest++;
  ASSERT_LT(oldest, 7u);
  fd = kstub::vfs_open(dir + Rec(7 - 1), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(gone(oldest)) << oldest;
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  ev = l.Events();
  EXPECT_NE(ev.find("R/normal/" + Rec(oldest) + ";"), std::string::npos) << ev;
}

TEST(SUITE(GlueFiles), UrgentCloseThroughTheCoreLeavesStaleDescriptorsOut) {
  Volume v;
  static int flushed;
  flushed = 0;
  wl.buf_urgent_flush = []() -> int {
    flushed++;
    return 0;
  };
  ASSERT_EQ(v.Mount(), 0);
  const std::string one = "2024_0101_000001_A_F_N.mp4", two = "2024_0101_000002_A_F_N.mp4";
  int f1 = kstub::vfs_open(v.mnt + "/normal/" + one, O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(f1, 0);
  int dfd = kstub::vfs_open(v.mnt + "/normal", O_RDONLY);
  ASSERT_GE(dfd, 0);
  s32 cut = 1;
  ASSERT_EQ(kstub::vfs_ioctl(dfd, io::REQUEST_URGENT_CLOSE(B), reinterpret_cast<unsigned long>(&cut)), 0);
  EXPECT_EQ(flushed, 1) << "buffered data goes out before the files are closed";
  // The closed file is reported closed although its descriptor has not been released yet.
  io::file_status_req req{};
  std::strcpy(req.name, one.c_str());
  ASSERT_EQ(kstub::vfs_ioctl(dfd, io::GET_FILE_STATUS(B), reinterpret_cast<unsigned long>(&req)), 0);
  EXPECT_EQ(req.status, 1) << "the urgent close closed it";
  // A later file gets an inode of its own; the stale descriptor's close reports -EBADF and
  // leaves the other file open.
  int f2 = kstub::vfs_open(v.mnt + "/normal/" + two, O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(f2, 0);
  EXPECT_NE(kstub::vfs_file(f2)->f_inode, kstub::vfs_file(f1)->f_inode);
  EXPECT_EQ(kstub::vfs_close(f1), -EBADF);
  std::strcpy(req.name, two.c_str());
  ASSERT_EQ(kstub::vfs_ioctl(dfd, io::GET_FILE_STATUS(B), reinterpret_cast<unsigned long>(&req)), 0);
  EXPECT_EQ(req.status, 2) << "still open after the stale close";
  EXPECT_EQ(kstub::vfs_close(f2), 0);
  ASSERT_EQ(kstub::vfs_ioctl(dfd, io::GET_FILE_STATUS(B), reinterpret_cast<unsigned long>(&req)), 0);
  EXPECT_EQ(req.status, 1);
  std::strcpy(req.name, "2024_0101_000009_A_F_N.mp4");
  ASSERT_EQ(kstub::vfs_ioctl(dfd, io::GET_FILE_STATUS(B), reinterpret_cast<unsigned long>(&req)), 0);
  EXPECT_EQ(req.status, 0);
  EXPECT_EQ(kstub::vfs_ioctl(dfd, io::GET_FILE_STATUS(B), 8), -EFAULT);
  kstub::vfs_close(dfd);
  wl = write_calls{};
}

TEST(SUITE(GlueFiles), CloseReportsAFailedFinalFlush) {
  Volume v;
  wl.buf_flush = [](void *, int) -> int { return -EIO; };
  ASSERT_EQ(v.Mount(), 0);
  int fd = kstub::vfs_open(v.mnt + "/normal/" + Rec(1), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kstub::vfs_close(fd), -EIO);
  fd = kstub::vfs_open(v.mnt + "/normal/" + Rec(1), O_RDONLY);  // no buffer: nothing to flush
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  wl = write_calls{};
}

// Rename through the glue: a longer name in the root keeps the inode; in "/myfolder" and in a
// recording folder; the refusals and their errno values. A recording locked by taking its
// write bits away is in the folder's lock record, cannot be removed or renamed, and is
// unlocked by giving them back.
TEST(SUITE(GlueFiles), RenameAndLockThroughTheGlue) {
  Volume v;
  ASSERT_EQ(v.Mount(), 0);
  const std::string root = v.mnt + "/", longer = "A Much Longer Name.mp4";
  struct kstat a, b;
  ASSERT_EQ(kstub::vfs_stat(root + "a.mp4", &a), 0);
  ASSERT_EQ(kstub::vfs_rename(root + "a.mp4", root + longer, 0), 0);
  ASSERT_EQ(kstub::vfs_stat(root + "a much longer NAME.mp4", &b), 0);
  EXPECT_EQ(b.ino, a.ino);
  EXPECT_EQ(b.size, 1000);
  EXPECT_EQ(kstub::vfs_stat(root + "a.mp4", &b), -ENOENT);
  struct Refusal {
    const char *what;
    std::string from, to;
    int err;
  };
  const Refusal refusals[] = {
      {"a read-only file", root + "ro.txt", root + "other.txt", -EACCES},
      {"the new name exists", root + "hid.txt", root + longer, -EEXIST},
      {"into a recording folder", root + "hid.txt", root + "normal/" + Rec(30), -EINVAL},
      {"a folder", root + "system", root + "other", -EACCES},
  };
  for (const Refusal &r : refusals) {
    kstub_printk_capture_begin();
    EXPECT_EQ(kstub::vfs_rename(r.from, r.to, 0), r.err) << r.what;
    kstub_printk_capture_end();
  }
  const std::string myf = root + "myfolder/";
  int fd = kstub::vfs_open(myf + "clip.mp4", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  ASSERT_EQ(kstub::vfs_rename(myf + "clip.mp4", myf + "Clip Of The Day.mp4", 0), 0);
  EXPECT_EQ(kstub::vfs_stat(myf + "clip of the day.mp4", &b), 0);
  const std::string rec = root + "normal/";
  ASSERT_EQ(kstub::vfs_rename(rec + Rec(1), rec + Rec(41), 0), 0);
  EXPECT_EQ(kstub::vfs_stat(rec + Rec(41), &b), 0);
  EXPECT_EQ(b.size, 2 << 20);

  ASSERT_EQ(kstub::vfs_chmod(rec + Rec(2), 0444), 0);
  int dfd = kstub::vfs_open(rec, O_RDONLY);
  ASSERT_GE(dfd, 0);
  io::lock_info li{};
  ASSERT_EQ(kstub::vfs_ioctl(dfd, io::GET_LCK_INFO(B), reinterpret_cast<unsigned long>(&li)), 0);
  EXPECT_EQ(li.count, 1u);
  EXPECT_EQ(std::string(li.name[0]), Rec(2));
  ASSERT_EQ(kstub::vfs_stat(rec + Rec(2), &b), 0);
  EXPECT_EQ(b.mode & 0777, 0555);
  EXPECT_EQ(kstub::vfs_unlink(rec + Rec(2)), -EACCES);
  EXPECT_EQ(kstub::vfs_rename(rec + Rec(2), rec + Rec(42), 0), -EACCES);
  // Cut or grown, a locked recording is refused alike and stays as it was.
  const std::string locked = v.ReadAll(rec + Rec(2));
  ASSERT_EQ(locked.size(), 2u << 20);
  for (const loff_t size : {loff_t{0}, loff_t{5000}, loff_t{3} << 20}) {
    kstub_printk_capture_begin();
    EXPECT_EQ(kstub::vfs_truncate(rec + Rec(2), size), -EACCES) << size;
    kstub_printk_capture_end();
    ASSERT_EQ(kstub::vfs_stat(rec + Rec(2), &b), 0);
    EXPECT_EQ(b.size, 2 << 20) << size;
  }
  EXPECT_TRUE(v.ReadAll(rec + Rec(2)) == locked);
  // So is a read-only file of a user folder (a recording moved there): its rm is refused, and
  // so is its cut, by name or through a descriptor opened before the chmod.
  const std::string clip = myf + "kept.mp4";
  const std::string kept(20000, 'k');
  fd = kstub::vfs_open(clip, O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(kstub::vfs_write(fd, kept.data(), kept.size()), static_cast<ssize_t>(kept.size()));
  ASSERT_EQ(kstub::vfs_close(fd), 0);
  fd = kstub::vfs_open(clip, O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(kstub::vfs_chmod(clip, 0444), 0);
  EXPECT_EQ(kstub::vfs_unlink(clip), -EACCES);
  kstub_printk_capture_begin();
  EXPECT_EQ(kstub::vfs_truncate(clip, 5000), -EACCES);
  EXPECT_EQ(kstub::vfs_ftruncate(fd, 0), -EACCES);
  kstub_printk_capture_end();
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  EXPECT_TRUE(v.ReadAll(clip) == kept);
  ASSERT_EQ(kstub::vfs_chmod(clip, 0644), 0);
  EXPECT_EQ(kstub::vfs_truncate(clip, 5000), 0);
  EXPECT_TRUE(v.ReadAll(clip) == kept.substr(0, 5000));
  ASSERT_EQ(kstub::vfs_chmod(rec + Rec(2), 0644), 0);
  ASSERT_EQ(kstub::vfs_ioctl(dfd, io::GET_LCK_INFO(B), reinterpret_cast<unsigned long>(&li)), 0);
  EXPECT_EQ(li.count, 0u);
  kstub::vfs_close(dfd);
  EXPECT_EQ(kstub::vfs_unlink(rec + Rec(2)), 0);
  // The card kept it all.
  ASSERT_EQ(kstub::vfs_umount(v.mnt), 0);
  ASSERT_EQ(v.Mount(), 0);
  EXPECT_EQ(kstub::vfs_stat(root + longer, &b), 0);
  EXPECT_EQ(kstub::vfs_stat(myf + "Clip Of The Day.mp4", &b), 0);
  EXPECT_EQ(kstub::vfs_stat(rec + Rec(41), &b), 0);
  EXPECT_EQ(kstub::vfs_stat(rec + Rec(2), &b), -ENOENT);
}

// A locked recording outlives the ring's auto-removal; when the ring went past its event
// while it was locked, giving its write bits back removes it: it leaves the namespace and the
// listener hears of it.
TEST(SUITE(GlueFiles), UnlockAfterTheRingPassedRemovesTheFile) {
  Volume v("--sysfiles --rec-files 8");
  ASSERT_EQ(v.Mount(), 0);
  const std::string rec = v.mnt + "/normal/";
  ASSERT_EQ(kstub::vfs_chmod(rec + Rec(1), 0444), 0);
  for (u32 k = 20; k < 24; k++) {
    int fd = kstub::vfs_open(rec + Rec(k), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << k;
    EXPECT_EQ(kstub::vfs_close(fd), 0);
  }
  struct kstat st;
  EXPECT_EQ(kstub::vfs_stat(rec + Rec(0), &st), -ENOENT);
  ASSERT_EQ(kstub::vfs_stat(rec + Rec(1), &st), 0) << "locked: never chosen";
  Listener l(v);
  ASSERT_EQ(kstub::vfs_chmod(rec + Rec(1), 0644), 0);
  EXPECT_EQ(kstub::vfs_stat(rec + Rec(1), &st), -ENOENT);
  EXPECT_EQ(l.Events(), "R/normal/" + Rec(1) + ";");
  int dfd = kstub::vfs_open(rec, O_RDONLY);
  std::vector<kstub::DirEntry> all;
  ASSERT_EQ(kstub::vfs_getdents(dfd, &all), 0);
  for (auto &e : all) EXPECT_NE(e.name, Rec(1));
  kstub::vfs_close(dfd);
}

TEST(SUITE(GlueNames), PositionKeysCompareTheWholeEntryAddress) {
  Volume v("--sysfiles", false);
  ASSERT_EQ(v.Mount(), 0);
  struct super_block *sb = kstub::vfs_cached_dentry(v.mnt)->d_sb;
  struct inode *a = new_inode(sb), *b = new_inode(sb);
  a->i_ino = 100;
  b->i_ino = 101;
  // Same stamp and entry, folders whose first clusters share their low 8 bits.
  inode_hash_insert(a, 0x50210010, 0x105, 5);
  inode_hash_insert(b, 0x50210010, 0x205, 5);
  struct inode *fa = inode_hash_find(sb, 0x50210010, 0x105, 5);
  struct inode *fb = inode_hash_find(sb, 0x50210010, 0x205, 5);
  EXPECT_EQ(fa, a);
  EXPECT_EQ(fb, b);
  EXPECT_EQ(inode_hash_find(sb, 0x50210010, 0x305, 5), nullptr);
  iput(fa);
  iput(fb);
  iput(a);
  iput(b);
  EXPECT_EQ(inode_hash_find(sb, 0x50210010, 0x105, 5), nullptr) << "eviction leaves the hash";
}

TEST(SUITE(GlueProc), ConcurrentReadersEachGetAWholeAnswer) {
  Volume v("--sysfiles", false);
  ASSERT_EQ(v.Mount(), 0);
  const u32 saved[4] = {trfs2_fsck_info[0], trfs2_fsck_info[1], trfs2_fsck_info[2], trfs2_fsck_info[3]};
  trfs2_fsck_info[0] = TRFS_FSCK_DONE_STATE;
  trfs2_fsck_info[2] = trfs2_fsck_info[3] = 9;
  int a = kstub::vfs_open(kProc + "fsck_status", O_RDONLY), b = kstub::vfs_open(kProc + "fsck_status", O_RDONLY);
  char x[16] = {}, y[16] = {};
  EXPECT_EQ(kstub::vfs_read(a, x, 3), 3);
  EXPECT_EQ(kstub::vfs_read(b, y, sizeof y), 7);
  EXPECT_EQ(kstub::vfs_read(a, x + 3, sizeof x - 3), 4);
  EXPECT_EQ(std::string(x, 7), std::string("100 0\n\0", 7));
  EXPECT_EQ(std::string(y, 7), std::string("100 0\n\0", 7));
  kstub::vfs_close(a);
  kstub::vfs_close(b);
  std::copy(saved, saved + 4, trfs2_fsck_info);
  a = kstub::vfs_open(kProc + "debug", O_RDONLY);
  b = kstub::vfs_open(kProc + "debug", O_RDONLY);
  EXPECT_EQ(kstub::vfs_read(a, x, 1), 1);
  EXPECT_EQ(kstub::vfs_read(b, y, 1), 1) << "another reader's toggle does not end this one's answer";
  kstub::vfs_close(a);
  kstub::vfs_close(b);
}

}  // namespace
}  // namespace glue
}  // namespace TRFS_NS
