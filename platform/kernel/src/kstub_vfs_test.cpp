// The stand-in's second layer where file systems rely on it: the dentry cache with the file
// system's name hashing, comparison and revalidation (negative entries kept), eviction at the
// last reference, the page cache's write_begin/write_end, readpage and writeback paths, procfs
// entries that outlive their removal while open, a truncation against a page being read or
// written back, waits with time-outs and fatal signals, kernel threads, user copies that fault,
// and the option parser.
#define KBUILD_MODNAME "kstub_vfs_test"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "crash_bd.h"
#include "kstub/kthread.h"
#include "kstub/parser.h"
#include "kstub/proc_fs.h"
#include "kstub/uaccess.h"
#include "kstub/vfs.h"

namespace {

// A small file system in memory: names compared without case, files with a page-cache data
// path whose pages are "written back" into a map.
struct MemFs {
  static inline std::map<std::string, std::string> disk;  // upper-cased name -> bytes
  static inline int lookups = 0, writepages = 0, readpages = 0, evictions = 0;
  // Called by readpage and writepage with the page before they touch it (a test pauses there).
  static inline std::function<void(page *)> at_io;
  static inline unsigned long next_ino = 10;

  static std::string upper(const char *s, unsigned len) {
    std::string out(s, len);
    for (auto &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }
  static int d_hash(const dentry *d, qstr *q) {
    q->hash = full_name_hash(d, upper(reinterpret_cast<const char *>(q->name), q->len).c_str(), q->len);
    return 0;
  }
  static int d_compare(const dentry *, unsigned len, const char *str, const qstr *name) {
    return upper(str, len) == upper(reinterpret_cast<const char *>(name->name), name->len) ? 0 : 1;
  }
  static int d_revalidate(dentry *d, unsigned) { return d->d_inode ? 1 : 0; }
  static inline const dentry_operations dops = {d_revalidate, d_hash, d_compare};

  static inline bool locked_at_write = false, locked_at_fsync = false;
  static inline int fsyncs = 0;
  static int write_begin(file *, address_space *m, loff_t pos, unsigned, unsigned, page **pg, void **) {
    locked_at_write = mutex_is_locked(&m->host->i_rwsem);
    *pg = grab_cache_page_write_begin(m, static_cast<pgoff_t>(pos >> PAGE_SHIFT), 0);
    return *pg ? 0 : -ENOMEM;
  }
  static int write_end(file *, address_space *m, loff_t pos, unsigned, unsigned copied, page *pg, void *) {
    SetPageUptodate(pg);
    set_page_dirty(pg);
    if (pos + copied > m->host->i_size) m->host->i_size = pos + copied;
    unlock_page(pg);
    put_page(pg);
    return static_cast<int>(copied);
  }
  static std::string &data_of(inode *in) { return disk[*static_cast<std::string *>(in->i_private)]; }
  static int writepage(page *pg, writeback_control *) {
    if (at_io) at_io(pg);
    writepages++;
    std::string &d = data_of(pg->mapping->host);
    const size_t at = pg->index << PAGE_SHIFT;
    if (static_cast<loff_t>(at) >= pg->mapping->host->i_size) return 0;  // cut off meanwhile
    const size_t n = std::min<size_t>(PAGE_SIZE, static_cast<size_t>(pg->mapping->host->i_size) - at);
    if (d.size() < at + n) d.resize(at + n);
    d.replace(at, n, pg->data, n);
    return 0;
  }
  static int readpage(file *, page *pg) {
    if (at_io) at_io(pg);
    readpages++;
    const std::string &d = data_of(pg->mapping->host);
    const size_t at = pg->index << PAGE_SHIFT;
    if (at < d.size()) std::memcpy(pg->data, d.data() + at, std::min<size_t>(PAGE_SIZE, d.size() - at));
    SetPageUptodate(pg);
    unlock_page(pg);
    return 0;
  }
  static inline const address_space_operations aops = {.writepage = writepage, .readpage = readpage,
                                                        .write_begin = write_begin, .write_end = write_end};
  static ssize_t write(file *f, const char *buf, size_t n, loff_t *pos) {
    const ssize_t rc = generic_perform_write(f, buf, n, *pos);
    if (rc > 0) *pos += rc;
    return rc;
  }
  static int fsync(file *f, loff_t start, loff_t end, int datasync) {
    fsyncs++;
    locked_at_fsync = mutex_is_locked(&f->f_inode->i_rwsem);
    return generic_file_fsync(f, start, end, datasync);
  }
  static inline const file_operations fops = {.llseek = generic_file_llseek, .write = write,
                                              .read_iter = generic_file_read_iter, .fsync = fsync};

  static inode *make(super_block *sb, const std::string &key) {
    inode *in = new_inode(sb);
    in->i_ino = next_ino++;
    in->i_mode = S_IFREG | 0644;
    in->i_fop = &fops;
    in->i_mapping->a_ops = &aops;
    in->i_private = new std::string(key);
    in->i_size = static_cast<loff_t>(disk[key].size());
    return in;
  }
  static dentry *lookup(inode *dir, dentry *d, unsigned) {
    lookups++;
    const std::string key = upper(reinterpret_cast<const char *>(d->d_name.name), d->d_name.len);
    if (!disk.count(key)) return d_splice_alias(nullptr, d);
    return d_splice_alias(make(dir->i_sb, key), d);
  }
  static int create(inode *dir, dentry *d, umode_t, bool) {
    const std::string key = upper(reinterpret_cast<const char *>(d->d_name.name), d->d_name.len);
    disk[key] = "";
    d_instantiate(d, make(dir->i_sb, key));
    return 0;
  }
  static int unlink(inode *, dentry *d) {
    disk.erase(*static_cast<std::string *>(d->d_inode->i_private));
    clear_nlink(d->d_inode);
    return 0;
  }
  static inline const inode_operations dir_iops = {.lookup = lookup, .create = create, .unlink = unlink};
  static void evict(inode *in) {
    evictions++;
    truncate_inode_pages_final(&in->i_data);
    delete static_cast<std::string *>(in->i_private);
    clear_inode(in);
  }
  static inline const super_operations sops = {.evict_inode = evict};
  static int fill(super_block *sb, void *, int) {
    sb->s_op = &sops;
    sb->s_d_op = &dops;
    sb->s_maxbytes = MAX_LFS_FILESIZE;
    inode *root = new_inode(sb);
    root->i_ino = 1;
    root->i_mode = S_IFDIR | 0755;
    root->i_op = &dir_iops;
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
  }
  static dentry *mount(file_system_type *t, int flags, const char *dev, void *data) {
    return mount_bdev(t, flags, dev, data, fill);
  }
  static inline file_system_type type = {.name = "memfs", .fs_flags = FS_REQUIRES_DEV, .mount = mount,
                                         .kill_sb = kill_block_super};
};

struct MemMount {
  kstub::CrashBlockDevice card{1 << 20};
  MemMount() {
    MemFs::disk.clear();
    EXPECT_EQ(register_filesystem(&MemFs::type), 0);
    EXPECT_EQ(kstub::register_block_device("/dev/mem0", &card, makedev(7, 0)), 0);
    EXPECT_EQ(kstub::vfs_mount("/dev/mem0", "/m", "memfs", 0, nullptr), 0);
  }
  ~MemMount() {
    MemFs::at_io = nullptr;
    EXPECT_EQ(kstub::vfs_umount("/m"), 0);
    kstub::unregister_block_device("/dev/mem0");
    unregister_filesystem(&MemFs::type);
    EXPECT_EQ(kstub::live_inodes(), 0u);
    EXPECT_EQ(kstub::live_dentries(), 0u);
    EXPECT_EQ(kstub::live_super_blocks(), 0u);
  }
};

TEST(KstubVfs, DcacheHashesComparesAndRevalidatesThroughTheFileSystem) {
  MemMount m;
  MemFs::lookups = 0;
  kstat st;
  EXPECT_EQ(kstub::vfs_stat("/m/Missing", &st), -ENOENT);
  EXPECT_EQ(kstub::vfs_stat("/m/MISSING", &st), -ENOENT);
  EXPECT_EQ(MemFs::lookups, 2) << "a negative dentry is found by any spelling and looked up again";
  int fd = kstub::vfs_open("/m/File.txt", O_CREAT | O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  const int before = MemFs::lookups;
  ASSERT_EQ(kstub::vfs_stat("/m/FILE.TXT", &st), 0);
  EXPECT_EQ(MemFs::lookups, before) << "a positive dentry is trusted";
  EXPECT_EQ(kstub::vfs_cached_dentry("/m/file.txt"), kstub::vfs_cached_dentry("/m/File.txt"));
  EXPECT_EQ(kstub::vfs_open("/m/file.txt", O_CREAT | O_EXCL | O_WRONLY), -EEXIST);
  MemFs::evictions = 0;
  EXPECT_EQ(kstub::vfs_unlink("/m/file.txt"), 0);
  EXPECT_EQ(MemFs::evictions, 1) << "the last reference of an unlinked inode evicts it";
  EXPECT_EQ(kstub::vfs_stat("/m/File.txt", &st), -ENOENT);
}

// A file system that removes a file by itself (a recording ring's auto-removal) while a
// descriptor still holds it: the name goes at once, the inode lives on until the close.
TEST(KstubVfs, DeletedDentryKeepsItsInodeUntilTheLastClose) {
  MemMount m;
  const int fd = kstub::vfs_open("/m/Open.txt", O_CREAT | O_WRONLY);
  ASSERT_GE(fd, 0);
  dentry *d = kstub::vfs_cached_dentry("/m/Open.txt");
  ASSERT_TRUE(d != nullptr && d->d_inode != nullptr);
  dget(d);  // the file system's own reference, as its lookup gives it
  MemFs::evictions = 0;
  MemFs::lookups = 0;
  d_delete(d);
  dput(d);
  EXPECT_EQ(MemFs::evictions, 0) << "the open file still holds the inode";
  EXPECT_EQ(kstub::vfs_write(fd, "abc", 3), 3);
  kstat st;
  EXPECT_EQ(kstub::vfs_stat("/m/open.txt", &st), 0);
  EXPECT_EQ(MemFs::lookups, 1) << "the name is looked up anew";
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  EXPECT_EQ(MemFs::evictions, 1) << "the last close evicts the removed inode";
}

TEST(KstubVfs, PageCacheWritesReadsAndWritesBack) {
  MemMount m;
  int fd = kstub::vfs_open("/m/data", O_CREAT | O_RDWR);
  ASSERT_GE(fd, 0);
  std::string text(PAGE_SIZE + 100, 'x');
  text[PAGE_SIZE] = 'y';
  ASSERT_EQ(kstub::vfs_write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(MemFs::disk["DATA"], "") << "dirty pages stay in memory until written back";
  MemFs::writepages = 0;
  ASSERT_EQ(kstub::vfs_fsync(fd), 0);
  EXPECT_EQ(MemFs::writepages, 2);
  EXPECT_EQ(MemFs::disk["DATA"], text);
  // A copy from a faulting buffer stops at the fault.
  char bad[64];
  kstub::user_fault_range(bad + 10, 54);
  kstub::vfs_lseek(fd, 0, SEEK_SET);
  EXPECT_EQ(kstub::vfs_write(fd, bad, sizeof bad), 10);
  kstub::user_fault_clear();
  kstub::vfs_close(fd);
  // Reading a file whose pages are gone goes through readpage.
  ASSERT_EQ(kstub::vfs_umount("/m"), 0);
  ASSERT_EQ(kstub::vfs_mount("/dev/mem0", "/m", "memfs", 0, nullptr), 0);
  MemFs::readpages = 0;
  fd = kstub::vfs_open("/m/DATA", O_RDONLY);
  std::string back(text.size() + 10, '\0');
  ASSERT_EQ(kstub::vfs_read(fd, back.data(), back.size()), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(MemFs::readpages, 2);
  EXPECT_EQ(back.substr(10, text.size() - 10), text.substr(10));
  kstub::vfs_close(fd);
  EXPECT_EQ(kstub::vfs_truncate("/m/data", 5), 0);
  kstat st;
  ASSERT_EQ(kstub::vfs_stat("/m/data", &st), 0);
  EXPECT_EQ(st.size, 5);
}

// The kernel's generic write: under the file's inode lock the checks (an append goes to the
// end; nothing from s_maxbytes on, and a write across it cut there) and the write, then the
// sync of a synchronous write with the lock given up (the fsync takes it). Its parts, for a
// file system that keeps its writers and truncation apart itself, take no lock.
TEST(KstubVfs, GenericWriteTakesTheInodeLockAndSyncsWithoutIt) {
  MemMount m;
  const int fd = kstub::vfs_open("/m/w", O_CREAT | O_RDWR);
  ASSERT_GE(fd, 0);
  file *f = kstub::vfs_file(fd);
  char buf[100];
  std::memset(buf, 'a', sizeof buf);
  auto write = [&](ssize_t (*how)(kiocb *, iov_iter *), loff_t pos, int flags, size_t n) {
    kiocb kio;
    kio.ki_filp = f;
    kio.ki_pos = pos;
    kio.ki_flags = flags;
    iov_iter it;
    it.ubuf = buf;
    it.count = n;
    MemFs::locked_at_write = false;
    const ssize_t rc = how(&kio, &it);
    return std::make_pair(rc, kio.ki_pos);
  };
  MemFs::fsyncs = 0;
  MemFs::locked_at_fsync = true;
  EXPECT_EQ(write(generic_file_write_iter, 0, IOCB_DSYNC, 100), std::make_pair(ssize_t{100}, loff_t{100}));
  EXPECT_TRUE(MemFs::locked_at_write);
  EXPECT_EQ(MemFs::fsyncs, 1);
  EXPECT_FALSE(MemFs::locked_at_fsync);
  EXPECT_EQ(MemFs::disk["W"], std::string(100, 'a')) << "synced";
  EXPECT_EQ(write(generic_file_write_iter, 0, IOCB_APPEND, 50), std::make_pair(ssize_t{50}, loff_t{150}));
  EXPECT_EQ(MemFs::fsyncs, 1);
  EXPECT_FALSE(mutex_is_locked(&f->f_inode->i_rwsem));

  EXPECT_EQ(write(__generic_file_write_iter, 0, IOCB_DSYNC, 10), std::make_pair(ssize_t{10}, loff_t{10}));
  EXPECT_FALSE(MemFs::locked_at_write);
  EXPECT_EQ(MemFs::fsyncs, 1) << "no sync of its own";
  kiocb kio;
  kio.ki_filp = f;
  kio.ki_pos = 10;
  kio.ki_flags = IOCB_DSYNC;
  EXPECT_EQ(generic_write_sync(&kio, 10), 10);
  EXPECT_EQ(MemFs::fsyncs, 2);
  kio.ki_flags = 0;
  EXPECT_EQ(generic_write_sync(&kio, 10), 10);
  EXPECT_EQ(MemFs::fsyncs, 2) << "nothing to sync";

  super_block *sb = f->f_inode->i_sb;
  const loff_t saved = sb->s_maxbytes;
  sb->s_maxbytes = 120;
  EXPECT_EQ(write(generic_file_write_iter, 100, 0, 50), std::make_pair(ssize_t{20}, loff_t{120}))
      << "cut at s_maxbytes";
  EXPECT_EQ(write(generic_file_write_iter, 120, 0, 50).first, -EFBIG);
  EXPECT_EQ(write(generic_file_write_iter, 120, 0, 0).first, 0);
  sb->s_maxbytes = saved;
  EXPECT_EQ(kstub::vfs_close(fd), 0);
}

ssize_t proc_read(file *, char *buf, size_t n, loff_t *pos) {
  if (*pos > 0 || n < 2) return 0;
  *pos = 2;
  return copy_to_user(buf, "ok", 2) ? -EFAULT : 2;
}
const file_operations proc_fops = {.read = proc_read};

// The flusher's pass: data dirty for the expiry reaches the device without fsync or close;
// younger data and an inode a writer holds wait for a later pass.
TEST(KstubVfs, PeriodicWriteBackWritesExpiredDataOnly) {
  MemMount m;
  int fd = kstub::vfs_open("/m/rec", O_CREAT | O_RDWR);
  ASSERT_GE(fd, 0);
  const std::string first(PAGE_SIZE, 'a');
  const unsigned long t0 = jiffies;
  ASSERT_EQ(kstub::vfs_write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  const unsigned long expire = 30 * HZ;
  const unsigned long late = t0 + 3600 * HZ;  // past any expiry of the write above
  EXPECT_EQ(kstub::writeback_expired(t0 + 1, expire), 0);
  EXPECT_EQ(MemFs::disk["REC"], "") << "young dirty data stays in memory";

  // A writer holding the inode keeps its data from this pass.
  inode *in = kstub::vfs_cached_dentry("/m/rec")->d_inode;
  inode_lock(in);
  EXPECT_EQ(kstub::writeback_expired(late, expire), 0);
  inode_unlock(in);
  EXPECT_EQ(MemFs::disk["REC"], "");

  ASSERT_EQ(kstub::writeback_expired(late, expire), 1);
  EXPECT_EQ(MemFs::disk["REC"], first) << "expired data is on the device while the file is open";
  EXPECT_EQ(kstub::writeback_expired(late, expire), 0) << "a written mapping is clean";

  // Data dirtied after the write-back is timed afresh, from its own dirtying.
  const std::string more(100, 'b');
  const unsigned long t1 = jiffies;
  ASSERT_EQ(kstub::vfs_write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
  EXPECT_EQ(kstub::writeback_expired(t1 + expire - 1, expire), 0);
  ASSERT_EQ(kstub::writeback_expired(jiffies + expire, expire), 1);
  EXPECT_EQ(MemFs::disk["REC"], first + more);
  EXPECT_EQ(kstub::vfs_close(fd), 0);
}

// Waits for pred, polling, at most 20 s of real time; past it the test fails and the process
// ends, since a thread stuck in a deadlock cannot be joined.
void WaitUntil(const std::function<bool()> &pred, const char *what) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "no " << what << " after 20 s (a deadlock)";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::atomic<int> g_page_lock_waits{0};

// A truncation against a page that a reader is filling or a write-back is writing: the
// truncation waits for the page's lock, the page lives until its holder lets it go, and the
// reader gets the old bytes up to where it stopped. The holder pauses in the middle page until
// the truncation is done or waits for it.
TEST(KstubVfs, TruncateWaitsForAPageBeingReadOrWrittenBack) {
  kstub::set_page_lock_hook([](page *) { g_page_lock_waits++; });
  struct Unhook {
    ~Unhook() { kstub::set_page_lock_hook(nullptr); }
  } unhook;
  for (const bool reader : {true, false}) {
    SCOPED_TRACE(reader ? "a reader filling the page" : "a write-back writing the page");
    MemMount m;
    std::string old(3 * PAGE_SIZE, '\0');
    for (size_t i = 0; i < old.size(); i++) old[i] = static_cast<char>('a' + i % 23);
    const int fd = kstub::vfs_open("/m/rec", O_CREAT | O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(kstub::vfs_write(fd, old.data(), old.size()), static_cast<ssize_t>(old.size()));
    address_space *mapping = kstub::vfs_file(fd)->f_mapping;
    if (reader) {
      // Written and dropped: the read fills the pages again.
      ASSERT_EQ(kstub::vfs_fsync(fd), 0);
      ASSERT_EQ(invalidate_mapping_pages(mapping, 0, ~pgoff_t{0}), 3ul);
    }
    std::atomic<bool> paused{false}, go{false}, held{false}, truncated{false};
    MemFs::at_io = [&](page *pg) {
      if (pg->index != 1) return;
      paused = true;
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    g_page_lock_waits = 0;
    std::string back(old.size() + 10, '\0');
    ssize_t got = 0;
    std::thread holder([&] {
      got = reader ? kstub::vfs_pread(fd, back.data(), back.size(), 0) : kstub::vfs_fsync(fd);
      held = true;
    });
    WaitUntil([&] { return paused.load(); }, "pause in the middle page");
    int cut = 1;
    std::thread truncator([&] {
      cut = kstub::vfs_truncate("/m/rec", PAGE_SIZE);
      truncated = true;
    });
    WaitUntil([&] { return truncated || g_page_lock_waits > 0; }, "truncation");
    go = true;
    WaitUntil([&] { return held && truncated; }, "end of the holder and the truncation");
    holder.join();
    truncator.join();
    MemFs::at_io = nullptr;
    EXPECT_EQ(cut, 0);
    EXPECT_GT(g_page_lock_waits, 0) << "the truncation waited for the held page";
    if (reader) {
      ASSERT_GE(got, static_cast<ssize_t>(PAGE_SIZE)) << "the first page was read before the truncation";
      ASSERT_LE(got, static_cast<ssize_t>(old.size()));
      EXPECT_EQ(back.substr(0, static_cast<size_t>(got)), old.substr(0, static_cast<size_t>(got)));
    } else {
      EXPECT_EQ(got, 0) << "the write-back";
    }
    EXPECT_EQ(mapping->nrpages, 1ul) << "no page past the cut stays cached";
    kstat st;
    ASSERT_EQ(kstub::vfs_fstat(fd, &st), 0);
    EXPECT_EQ(st.size, static_cast<loff_t>(PAGE_SIZE));
    EXPECT_EQ(kstub::vfs_pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(PAGE_SIZE));
    EXPECT_EQ(back.substr(0, PAGE_SIZE), old.substr(0, PAGE_SIZE));
    EXPECT_EQ(kstub::vfs_close(fd), 0);
  }
}

TEST(KstubVfs, ProcEntriesOutliveTheirRemovalWhileOpen) {
  proc_dir_entry *dir = proc_mkdir("fs/kstub_test", nullptr);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(proc_mkdir("fs/kstub_test", nullptr), nullptr);
  ASSERT_NE(proc_create("x", 0644, dir, &proc_fops), nullptr);
  remove_proc_entry("fs/kstub_test", nullptr);  // not empty: kept
  EXPECT_EQ(kstub::proc_entry_count(), 2u);
  int fd = kstub::vfs_open("/proc/fs/kstub_test/x", O_RDONLY);
  ASSERT_GE(fd, 0);
  remove_proc_entry("x", dir);
  remove_proc_entry("fs/kstub_test", nullptr);
  EXPECT_EQ(kstub::proc_entry_count(), 0u);
  EXPECT_EQ(kstub::vfs_open("/proc/fs/kstub_test/x", O_RDONLY), -ENOENT);
  char buf[4] = {};
  EXPECT_EQ(kstub::vfs_read(fd, buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "ok");
  EXPECT_EQ(kstub::vfs_close(fd), 0);
}

// An open of an entry racing its removal (a reader of the volume's entries while the volume
// unmounts): the open either holds the entry, which then lives until its close, or finds
// nothing; it never references an entry already freed.
TEST(KstubVfs, ProcOpenRacingTheEntrysRemovalHoldsItOrFindsNothing) {
  for (int round = 0; round < 3000; round++) {
    ASSERT_NE(proc_create("fs/kstub_race", 0644, nullptr, &proc_fops), nullptr);
    std::atomic<int> ready{0};
    std::thread remover([&] {
      ready++;
      while (ready.load() < 2) {
      }
      remove_proc_entry("fs/kstub_race", nullptr);
    });
    ready++;
    while (ready.load() < 2) {
    }
    const int fd = kstub::vfs_open("/proc/fs/kstub_race", O_RDONLY);
    remover.join();
    if (fd < 0) {
      EXPECT_EQ(fd, -ENOENT);
      continue;
    }
    char buf[4] = {};
    EXPECT_EQ(kstub::vfs_read(fd, buf, sizeof buf), 2) << "the entry outlived its removal while open";
    EXPECT_EQ(kstub::vfs_close(fd), 0);
  }
  EXPECT_EQ(kstub::proc_entry_count(), 0u);
}

// A barrier waits for every callback queued before it, also one that another barrier took
// and still runs (a module's exit destroys its caches once its barrier returns).
struct gated_rcu {
  static inline gated_rcu *one = nullptr;
  rcu_head head;
  std::mutex lock;
  std::condition_variable cv;
  bool running = false, open = false, ran = false;
  static void func(rcu_head *) {
    gated_rcu *g = one;
    std::unique_lock<std::mutex> hold(g->lock);
    g->running = true;
    g->cv.notify_all();
    g->cv.wait(hold, [g] { return g->open; });
    g->ran = true;
  }
};

TEST(KstubRcu, ABarrierWaitsForCallbacksAnotherBarrierRuns) {
  gated_rcu g;
  gated_rcu::one = &g;
  call_rcu(&g.head, gated_rcu::func);
  std::thread first([] { rcu_barrier(); });
  {
    std::unique_lock<std::mutex> hold(g.lock);
    ASSERT_TRUE(g.cv.wait_for(hold, std::chrono::seconds(60), [&] { return g.running; }));
  }
  std::atomic<bool> returned{false};
  bool saw_ran = false;
  std::thread second([&] {
    rcu_barrier();
    std::lock_guard<std::mutex> hold(g.lock);
    saw_ran = g.ran;
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned) << "the second barrier returned while a callback queued before it ran";
  {
    std::lock_guard<std::mutex> hold(g.lock);
    g.open = true;
  }
  g.cv.notify_all();
  WaitUntil([&] { return returned.load(); }, "return of the second barrier");
  first.join();
  second.join();
  EXPECT_TRUE(saw_ran);
}

TEST(KstubWait, TimeOutsWakeUpsAndFatalSignals) {
  wait_queue_head_t wq;
  std::atomic<bool> ready{false};
  EXPECT_EQ(wait_event_timeout(wq, ready.load(), msecs_to_jiffies(30)), 0);
  std::thread t([&] {
    msleep(20);
    ready = true;
    wake_up(&wq);
  });
  EXPECT_GT(wait_event_timeout(wq, ready.load(), msecs_to_jiffies(5000)), 0);
  t.join();
  ready = false;
  task_struct *self = kstub_current();
  std::thread killer([&] {
    msleep(20);
    kstub_send_fatal_signal(self);
  });
  EXPECT_EQ(wait_event_killable(wq, ready.load()), -ERESTARTSYS);
  killer.join();
  EXPECT_GT(msleep_interruptible(5000), 0u) << "a pending fatal signal ends the sleep";
  kstub_clear_fatal_signal(self);
  EXPECT_EQ(msleep_interruptible(10), 0u);
}

TEST(KstubWait, KernelThreadsStopOnRequest) {
  static std::atomic<int> rounds;
  rounds = 0;
  task_struct *t = kthread_run(
      [](void *) {
        while (!kthread_should_stop()) {
          rounds++;
          msleep_interruptible(10000);
        }
        return 7;
      },
      nullptr, "kstub_test");
  ASSERT_FALSE(IS_ERR(t));
  EXPECT_EQ(t->mm.load(), nullptr) << "kernel threads have no user address space";
  EXPECT_EQ(kstub::kthread_count(), 1u);
  while (rounds == 0) msleep(1);
  EXPECT_EQ(kthread_stop(t), 7);
  EXPECT_EQ(kstub::kthread_count(), 0u);
  EXPECT_EQ(find_task_by_vpid(kstub_current()->pid), kstub_current());
}

TEST(KstubParser, MatchTokenAndNumbers) {
  enum { Uid, Mask, Flag, FlagNo, Err };
  const struct match_token table[] = {{Uid, "uid=%u"}, {Mask, "umask=%o"}, {FlagNo, "x=no"}, {Flag, "x"}, {Err, nullptr}};
  struct Row {
    const char *text;
    int token;
    int value;  // of the first argument, -99: none, -100: not a number
  };
  const Row rows[] = {{"uid=42", Uid, 42}, {"uid=-1", Uid, -1}, {"uid=", Err, -99}, {"umask=022", Mask, 022},
                      {"umask=9", Err, -99}, {"x", Flag, -99}, {"x=no", FlagNo, -99}, {"x=n", Err, -99},
                      {"uid=4x", Err, -99}};
  for (const Row &r : rows) {
    std::string s = r.text;
    substring_t args[MAX_OPT_ARGS];
    EXPECT_EQ(match_token(s.data(), table, args), r.token) << r.text;
    int v = -99;
    if (r.token == Uid) {
      EXPECT_EQ(match_int(&args[0], &v), 0);
    } else if (r.token == Mask) {
      EXPECT_EQ(match_octal(&args[0], &v), 0);
    }
    EXPECT_EQ(v, r.value) << r.text;
  }
}

}  // namespace
