// The glue's locks against the VFS's: the VFS takes a folder's inode lock, then a file's, and
// only then does the glue take s_lock, so the glue must never wait for an inode lock while it
// holds s_lock. Played with two threads on cards from the independent builder: the ring's
// removals to make room for new recordings against calls on the recording they remove, and
// writes against setattrs of the file being written. Each race runs under a watchdog: a
// deadlock would hang the test and every later call on the volume, so past a generous bound
// the watchdog fails the test and ends the threads' killable waits with fatal signals. Also
// the calls on a name whose recording the ring removed while the name stayed cached, and
// recordings removed, cut or locked while another process holds them.
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kstub/printk.h"
#include "kstub/sched.h"
#include "kstub/time.h"
#include "kstub/vfs.h"
#include "trfs2_glue.h"
#include "trfs2_test_card.h"
#include "trfs2_test_pattern.h"
#include "trfs2_test_syscard.h"

namespace TRFS_NS {
namespace glue {
namespace {

const std::string kType = TRFS_FS_TYPE_NAME;

// The card as the format leaves it: no unused entry in a recording folder, so that name
// searches (which end at an unused entry) reach the locked files behind the ring.
const std::string &Formatted(const Card &card) {
  FileCoreMount m(card.path);
  EXPECT_EQ(m.Mount(), TRFS_OK);
  m.FormatRecFolders();
  EXPECT_EQ(trfs2_core_umount_vol(&m.sb), TRFS_OK);
  EXPECT_TRUE(m.dev->save(card.path));
  return card.path;
}

// A card from the builder on a crash-test device, mounted through the glue with the whole core.
struct LVolume {
  Card card;
  kstub::CrashBlockDevice dev;
  const std::string dev_name = std::string("/dev/lcard") + TRFS_PICK("1", "2");
  const std::string mnt = std::string("/mnt/l") + TRFS_PICK("1", "2");
  explicit LVolume(const std::string &options, bool formatted = false)
      : card(options), dev(formatted ? Formatted(card) : card.path) {
    core = core_calls{};
    EXPECT_EQ(kstub::register_block_device(dev_name, &dev, makedev(179, 9)), 0);
  }
  ~LVolume() {
    kstub_printk_capture_begin();
    (void)kstub::close_all_files();
    (void)kstub::vfs_umount(mnt);
    kstub_printk_capture_end();
    kstub::unregister_block_device(dev_name);
    core = core_calls{};
    kstub_release_clock();
  }
  int Mount(const char *options = "") { return kstub::vfs_mount(dev_name, mnt, kType, 0, options); }
  std::string P(const std::string &rel) const { return mnt + "/" + rel; }
  trfs2_volume *Vol() { return vol_of(kstub::vfs_cached_dentry(mnt)->d_sb); }
  // 0 when the file opens, else the open's error.
  int Exists(const std::string &rel) {
    const int fd = kstub::vfs_open(P(rel), O_RDONLY);
    if (fd < 0) return fd;
    kstub::vfs_close(fd);
    return 0;
  }
  // The file's bytes, or "open <errno>".
  std::string Read(const std::string &rel) {
    const int fd = kstub::vfs_open(P(rel), O_RDONLY);
    if (fd < 0) return "open " + std::to_string(fd);
    std::string out;
    std::vector<char> buf(64 * 1024);
    ssize_t n;
    while ((n = kstub::vfs_read(fd, buf.data(), buf.size())) > 0) out.append(buf.data(), static_cast<size_t>(n));
    kstub::vfs_close(fd);
    return out;
  }
};

// What each thread of a race is doing (its call in flight) and since when, for the watchdog.
class Doing {
 public:
  using Clock = std::chrono::steady_clock;
  // in_call false: what the thread does is no call of the volume's (it waits for another
  // thread), which the call bound does not count.
  void Set(size_t who, std::string what, bool in_call = true) {
    std::lock_guard<std::mutex> hold(lock_);
    if (who >= now_.size()) now_.resize(who + 1);
    now_[who] = {std::move(what), Clock::now(), in_call};
  }
  // The thread has ended.
  void End(size_t who) { Set(who, "ended", false); }
  std::string All() {
    std::lock_guard<std::mutex> hold(lock_);
    const auto at = Clock::now();
    std::string all;
    for (const auto &d : now_) {
      char since[48];
      std::snprintf(since, sizeof since, " (for %.1f s)", std::chrono::duration<double>(at - d.since).count());
      all += (all.empty() ? "" : "; ") + d.what + since;
    }
    return all;
  }
  // How long the oldest call still in flight has waited.
  Clock::duration Stalest() {
    std::lock_guard<std::mutex> hold(lock_);
    const auto at = Clock::now();
    Clock::duration oldest{0};
    for (const auto &d : now_)
      if (d.in_call) oldest = std::max(oldest, at - d.since);
    return oldest;
  }

 private:
  struct Entry {
    std::string what;
    Clock::time_point since;
    bool in_call;
  };
  std::mutex lock_;
  std::vector<Entry> now_;
};

// Runs each body in a thread of its own and waits for them all, at most `bound` of real time;
// with a `call_bound`, also at most that long for any one call in flight (as `doing` tells
// them), so that a long run on a slow machine is told from a deadlock. Past a bound the test
// fails with what each thread was doing and for how long, `stop` is set, and the threads but the
// first get a fatal signal: a caller's wait for s_lock is killable, and giving up frees the inode
// lock that the first (the recorder or the writer, whose files must stay whole for the unmount)
// waits for. Should that not do, the first gets one too; should nothing do, the process exits.
bool RunBounded(const std::vector<std::function<void()>> &bodies, std::chrono::seconds bound, std::atomic<bool> &stop,
                Doing &doing, std::chrono::seconds call_bound = std::chrono::seconds{0}) {
  std::mutex lock;
  std::condition_variable ended_cv;
  std::vector<task_struct *> tasks(bodies.size(), nullptr);
  std::vector<bool> ended(bodies.size(), false);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < bodies.size(); i++)
    threads.emplace_back([&, i] {
      {
        std::lock_guard<std::mutex> hold(lock);
        tasks[i] = kstub_current();
      }
      bodies[i]();
      {
        std::lock_guard<std::mutex> hold(lock);
        ended[i] = true;  // the task goes with the thread: no signal reaches it from here on
      }
      ended_cv.notify_all();
    });
  auto all_ended = [&] { return std::all_of(ended.begin(), ended.end(), [](bool e) { return e; }); };
  auto signal = [&](size_t from) {
    for (size_t i = from; i < tasks.size(); i++)
      if (!ended[i] && tasks[i]) kstub_send_fatal_signal(tasks[i]);
  };
  std::unique_lock<std::mutex> wait(lock);
  const auto start = std::chrono::steady_clock::now();
  bool in_time = false;
  std::string why;
  while (why.empty()) {
    in_time = ended_cv.wait_for(wait, call_bound.count() ? std::chrono::seconds(1) : bound, all_ended);
    if (in_time) break;
    const double stalest = std::chrono::duration<double>(doing.Stalest()).count();
    if (call_bound.count() && stalest > static_cast<double>(call_bound.count()))
      why = "a call has waited " + std::to_string(static_cast<int>(stalest)) + " s (a deadlock)";
    else if (std::chrono::steady_clock::now() - start >= bound)
      why = "still running after " + std::to_string(bound.count()) + " s" +
            (call_bound.count() ? ", every call answered within " + std::to_string(call_bound.count()) +
                                      " s (a slow machine, or calls that go on for ever)"
                                : " (a deadlock)");
  }
  if (!in_time) {
    ADD_FAILURE() << why << "; each thread's call in flight: " << doing.All();
    stop = true;
    signal(1);
    if (!ended_cv.wait_for(wait, std::chrono::seconds(30), all_ended)) signal(0);
    if (!ended_cv.wait_for(wait, std::chrono::seconds(30), all_ended)) {
      std::fprintf(stderr, "the threads did not end after fatal signals either: %s\n", doing.All().c_str());
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }
  wait.unlock();
  for (auto &t : threads) t.join();
  return in_time;
}

// A race here takes a few seconds; the bound leaves room for a loaded machine many times over.
constexpr std::chrono::seconds kBound{120};

std::string RecName(int n) {
  char name[40];
  std::snprintf(name, sizeof name, "2024_0101_%06d_A_F_N.mp4", n);
  return name;
}

// The builder's recordings in "/normal" (--rec-files), the oldest of the ring.
std::string BuiltName(u32 serial) {
  char name[64];
  std::snprintf(name, sizeof name, "20260101_%06u_00_F_N.mp4", 100000 + serial);
  return name;
}

// "/normal" with its clusters all taken by the builder's recordings of 32 clusters, but for
// less than a new recording's pre-sized chain of 64: each new recording that fills half its
// chain takes the room of about one, at its creation or at its first write.
struct FullRing {
  static constexpr u32 kBuiltClus = 32, kChainClus = 64, kFiles = 420;
  std::string options;
  u32 built;
  FullRing() {
    const std::string base = "--sysfiles --files-per-folder " + std::to_string(kFiles) + " --file-clus " +
                             std::to_string(kBuiltClus) + " --slot-clus " + std::to_string(kChainClus);
    Card probe(base);
    built = (probe.Get("seg3_last") - probe.Get("seg3_first") + 1 - kBuiltClus) / kBuiltClus;
    options = base + " --rec-files " + std::to_string(built);
  }
};

// A call another process makes on the oldest recording of "/normal" while recordings are made
// (next: the recording after it), and the results it may have: done, or the name is gone (the
// ring removed it, or the call found it removed meanwhile). An unlink comes only for a name
// whose recording the ring removed already: one of a recording still there would make the room
// the ring is to make.
struct CallKind {
  const char *what;
  std::function<int(const std::string &oldest, const std::string &next)> call;
  std::set<int> may;
  bool removed_only = false;
};
std::ostream &operator<<(std::ostream &o, const CallKind &k) { return o << k.what; }

const CallKind kCallsOnTheOldest[] = {
    {"chmod", [](const std::string &p, const std::string &) { return kstub::vfs_chmod(p, 0666); }, {0, -ENOENT}},
    {"utimes", [](const std::string &p, const std::string &) { return kstub::vfs_utimes(p, 1000, 2000); },
     {0, -ENOENT}},
    // To the size it has: the recording keeps its clusters, so the ring goes on removing.
    {"truncate",
     [](const std::string &p, const std::string &) {
       struct kstat st;
       const int rc = kstub::vfs_stat(p, &st);
       return rc != 0 ? rc : kstub::vfs_truncate(p, st.size);
     },
     {0, -ENOENT}},
    {"unlink", [](const std::string &p, const std::string &) { return kstub::vfs_unlink(p); }, {-ENOENT}, true},
    {"rename onto an existing name",
     [](const std::string &p, const std::string &next) { return kstub::vfs_rename(p, next, 0); },
     {-EEXIST, -ENOENT}},
};

// Set in the recorder's thread: it pauses before it waits for a file's inode lock, as a task
// preempted there would, long enough for the caller to come between.
thread_local bool t_pause_at_file_locks = false;
void PauseAtFileLocks(struct inode *inode) {
  if (t_pause_at_file_locks && S_ISREG(inode->i_mode)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

class SUITE(GlueLockRing) : public ::testing::TestWithParam<CallKind> {};

// One thread makes recordings in "/normal", whose clusters are all taken: three at a time are
// created and then written, so that the ring removes the oldest recordings at their creations
// and at their first writes, and drops their cached names at the next creation or first write.
// The write thread writes the units meanwhile. The other thread calls the kind of call on the
// oldest recording over and over, so that it holds that recording's inode lock (and waits for
// s_lock) just when the recorder drops its name. Neither waits for the other for good; the call
// answers what it may; every recording is made whole; the recordings gone are the oldest ones,
// the same before and after a remount; the card needs no check.
TEST_P(SUITE(GlueLockRing), RemovalsForRoomAgainstCallsOnTheOldest) {
  const CallKind &kind = GetParam();
  constexpr int kRounds = 5, kAtOnce = 3;
  const FullRing ring;
  const u32 fill = ring.built;
  ASSERT_LE(fill + kRounds * kAtOnce, FullRing::kFiles);
  LVolume v(ring.options);
  ASSERT_EQ(v.Mount("io_sched"), 0);
  struct kstat st;
  ASSERT_EQ(kstub::vfs_stat(v.P("normal"), &st), 0);
  struct inode *folder = kstub::vfs_cached_dentry(v.P("normal"))->d_inode;
  std::vector<std::string> names;  // in the ring's order
  for (u32 k = 0; k < fill; k++) names.push_back(BuiltName(k));
  std::mutex names_lock;
  const size_t built = names.size();
  const u32 len = FullRing::kBuiltClus << v.Vol()->cluster_bits;
  kstub::set_inode_lock_hook(PauseAtFileLocks);
  struct Unhook {
    ~Unhook() { kstub::set_inode_lock_hook(nullptr); }
  } unhook;

  std::atomic<bool> stop{false}, recorded{false};
  Doing doing;
  std::vector<std::string> failures;  // of either thread
  std::mutex failures_lock;
  auto fail = [&](const std::string &what) {
    std::lock_guard<std::mutex> hold(failures_lock);
    failures.push_back(what);
  };
  auto recorder = [&] {
    t_pause_at_file_locks = true;
    int k = 0;
    for (int round = 0; round < kRounds && !stop; round++) {
      // Opened for reading too: no write gate makes a first write wait for the close of another.
      std::vector<std::pair<int, int>> open;  // (recording, descriptor)
      for (int j = 0; j < kAtOnce; j++) {
        const std::string name = RecName(++k);
        doing.Set(0, "the recorder creating " + name);
        kstub_set_clock(1700000000 + 60 * k);  // a minute apart: one event each
        const int fd = kstub::vfs_open(v.P("normal/" + name), O_CREAT | O_RDWR, 0644);
        if (fd < 0) {
          fail("create " + name + ": " + std::to_string(fd));
          continue;
        }
        open.emplace_back(k, fd);
        std::lock_guard<std::mutex> hold(names_lock);
        names.push_back(name);
      }
      for (auto [n, fd] : open) {
        doing.Set(0, "the recorder writing " + RecName(n));
        const std::string data = test_pattern(len, static_cast<u32>(n));
        const ssize_t w = kstub::vfs_write(fd, data.data(), data.size());
        if (w != static_cast<ssize_t>(len)) fail("write " + RecName(n) + ": " + std::to_string(w));
      }
      for (auto [n, fd] : open) {
        doing.Set(0, "the recorder closing " + RecName(n));
        if (const int c = kstub::vfs_close(fd); c != 0) fail("close " + RecName(n) + ": " + std::to_string(c));
      }
    }
    doing.Set(0, "the recorder done");
    recorded = true;
  };
  auto caller = [&] {
    size_t low = 0;  // names before it are gone for good
    while (!recorded && !stop) {
      std::vector<std::string> now;
      {
        std::lock_guard<std::mutex> hold(names_lock);
        now.assign(names.begin() + static_cast<std::ptrdiff_t>(low), names.end());
      }
      // The oldest name still there (cached, maybe removed from the card meanwhile), and the
      // one after it.
      std::string oldest, next;
      struct kstat there;
      for (size_t i = 0; i < now.size() && next.empty(); i++) {
        if (kstub::vfs_stat(v.P("normal/" + now[i]), &there) != 0) {
          if (oldest.empty()) low++;
          continue;
        }
        (oldest.empty() ? oldest : next) = now[i];
      }
      if (next.empty()) continue;
      trfs_fid fid{};
      if (kind.removed_only && trfs2_lookup_file(folder, oldest.c_str(), &fid) != TRFS_E_NOT_FOUND) continue;
      doing.Set(1, std::string("the caller in ") + kind.what + " of " + oldest);
      const int rc = kind.call(v.P("normal/" + oldest), v.P("normal/" + next));
      if (!kind.may.count(rc)) fail(std::string(kind.what) + " " + oldest + ": " + std::to_string(rc));
    }
    doing.Set(1, "the caller done");
  };
  kstub_printk_capture_begin();
  const bool ended = RunBounded({recorder, caller}, kBound, stop, doing);
  const std::string log = kstub_printk_capture_end();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures) << "\n" << log;

  // The recordings gone are the oldest ones, and the rest read back whole, through the cache
  // and after a remount.
  auto survey = [&](const char *when) {
    SCOPED_TRACE(when);
    size_t gone = 0;
    std::string kept;
    for (size_t i = 0; i < names.size(); i++) {
      // Opened: a name whose file the last first write removed may still be cached.
      const int rc = v.Exists("normal/" + names[i]);
      if (rc == -ENOENT && gone == i) {
        gone++;
        continue;
      }
      EXPECT_EQ(rc, 0) << names[i] << " is gone, a newer recording than one still there";
      if (i >= built) {
        const std::string data = v.Read("normal/" + names[i]);
        EXPECT_TRUE(data == test_pattern(len, static_cast<u32>(i - built + 1))) << names[i] << " " << data.size();
      }
      kept += names[i] + " ";
    }
    EXPECT_GT(gone, 0u) << "the ring made room";
    EXPECT_LT(gone, names.size());
    return kept;
  };
  const std::string kept = survey("before the remount");
  EXPECT_EQ(v.Vol()->vol_error, 0);
  EXPECT_NE(log_word(v.Vol()->log.blk, LOG_W_FSCK), LOG_FSCK_FORCED) << "nothing on the card is wrong";
  ASSERT_EQ(kstub::vfs_umount(v.mnt), 0);
  ASSERT_EQ(v.Mount("io_sched"), 0);
  EXPECT_EQ(survey("after the remount"), kept);
}

INSTANTIATE(Calls, SUITE(GlueLockRing), ::testing::ValuesIn(kCallsOnTheOldest),
            [](const ::testing::TestParamInfo<CallKind> &info) {
              std::string name;
              for (const char *c = info.param.what; *c && *c != ' '; c++) name += *c;
              return name;
            });

// Runs one test's body under the watchdog: a call that hangs fails the test instead of CI.
void Bounded(const std::function<void(Doing &)> &body, std::chrono::seconds bound = kBound,
             std::chrono::seconds call_bound = std::chrono::seconds{0}) {
  std::atomic<bool> stop{false};
  Doing doing;
  ASSERT_TRUE(RunBounded(
      {[&] {
        body(doing);
        doing.End(0);
      }},
      bound, stop, doing, call_bound));
}

// Counts the removals the folder's file list hears of, by file name.
std::map<std::string, int> g_list_drops;
void CountListDrops() {
  g_list_drops.clear();
  core.filelist_delete = [](const char *, const char *name) -> int {
    g_list_drops[name]++;
    return 0;
  };
}

// The file-activity listener: the calling task, which alone may read the events.
struct Listener {
  const std::string proc = std::string("/proc/") + TRFS_PROC_DIR + "/file_activity";
  Listener() {
    const int fd = kstub::vfs_open(proc, O_WRONLY);
    const std::string pid = std::to_string(kstub_current()->pid);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(kstub::vfs_write(fd, pid.data(), pid.size()), static_cast<ssize_t>(pid.size()));
    kstub::vfs_close(fd);
  }
  // How often the file was reported removed since the last call (the other events go).
  int Removed(const std::string &name) {
    const int fd = kstub::vfs_open(proc, O_RDONLY);
    for (;;) {
      char buf[80] = {};
      kstub::vfs_lseek(fd, 0, SEEK_SET);
      if (kstub::vfs_read(fd, buf, sizeof buf) <= 0) break;
      const std::string path(buf + 1);
      if (path[0] == 'R') removed[path.substr(path.rfind('/') + 1)]++;
    }
    kstub::vfs_close(fd);
    return removed[name];
  }
  std::map<std::string, int> removed;
};

// A call that would change a recording, made on a name that stays cached after the ring removed
// the recording: by then its clusters are another recording's.
struct GoneCall {
  const char *what;
  std::function<int(const std::string &path)> call;
};
std::ostream &operator<<(std::ostream &o, const GoneCall &c) { return o << c.what; }

const GoneCall kCallsOnAGoneName[] = {
    {"chmod", [](const std::string &p) { return kstub::vfs_chmod(p, 0666); }},
    {"chmod_read_only", [](const std::string &p) { return kstub::vfs_chmod(p, 0444); }},  // the lock
    {"truncate", [](const std::string &p) { return kstub::vfs_truncate(p, 5000); }},
    {"truncate_to_zero", [](const std::string &p) { return kstub::vfs_truncate(p, 0); }},
    {"utimes", [](const std::string &p) { return kstub::vfs_utimes(p, 1000, 2000); }},
    {"open",
     [](const std::string &p) {
       const int fd = kstub::vfs_open(p, O_RDONLY);
       if (fd >= 0) kstub::vfs_close(fd);
       return fd < 0 ? fd : 0;
     }},
};

class SUITE(GlueGoneName) : public ::testing::TestWithParam<GoneCall> {};

// Two recordings created while the room for one is there: the first one's first write takes it,
// and the second one's has the ring remove the oldest recordings, whose names stay cached (a
// removal for a write drops no name until the next creation or first write). A call on such a
// name answers ENOENT, as for any name that is gone, and changes nothing on the card: the new
// recording, which holds the removed one's clusters now, stays whole and the card needs no
// check. The name goes with the call, and the removal is told to the file list and the listener
// once.
TEST_P(SUITE(GlueGoneName), ACallOnARecordingTheRingRemovedFindsItGone) {
  const GoneCall &call = GetParam();
  const FullRing ring;
  LVolume v(ring.options);
  CountListDrops();
  std::map<std::string, int> &dropped = g_list_drops;
  ASSERT_EQ(v.Mount(), 0);
  Listener told;
  struct kstat st;
  for (u32 k = 0; k < 8; k++) ASSERT_EQ(kstub::vfs_stat(v.P("normal/" + BuiltName(k)), &st), 0) << k;
  struct inode *folder = kstub::vfs_cached_dentry(v.P("normal"))->d_inode;
  const u32 len = FullRing::kBuiltClus << v.Vol()->cluster_bits;
  int fds[2];
  for (int k = 1; k <= 2; k++) {
    kstub_set_clock(1700000000 + 60 * k);
    fds[k - 1] = kstub::vfs_open(v.P("normal/" + RecName(k)), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fds[k - 1], 0) << k;
  }
  for (int k = 1; k <= 2; k++)
    ASSERT_EQ(kstub::vfs_write(fds[k - 1], test_pattern(len, k).data(), len), static_cast<ssize_t>(len)) << k;
  // The first built recording the card no longer holds, whose name is still cached.
  std::string gone;
  for (u32 k = 0; k < 8 && gone.empty(); k++) {
    trfs_fid fid{};
    const dentry *d = kstub::vfs_cached_dentry(v.P("normal/" + BuiltName(k)));
    if (d && d->d_inode && trfs2_lookup_file(folder, BuiltName(k).c_str(), &fid) == TRFS_E_NOT_FOUND)
      gone = BuiltName(k);
  }
  ASSERT_FALSE(gone.empty()) << "the ring removed a recording for the second first write";
  ASSERT_EQ(dropped.count(gone), 0u);

  kstub_printk_capture_begin();
  EXPECT_EQ(call.call(v.P("normal/" + gone)), -ENOENT);
  const std::string log = kstub_printk_capture_end();
  EXPECT_EQ(kstub::vfs_stat(v.P("normal/" + gone), &st), -ENOENT) << "the name went with the call";
  EXPECT_EQ(dropped[gone], 1) << log;
  EXPECT_EQ(told.Removed(gone), 1);
  for (int k = 1; k <= 2; k++) EXPECT_EQ(kstub::vfs_close(fds[k - 1]), 0) << k;
  // The next creation drops the names the ring left: the gone recording's is not dropped again.
  kstub_set_clock(1700000000 + 60 * 3);
  const int fd = kstub::vfs_open(v.P("normal/" + RecName(3)), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  EXPECT_EQ(dropped[gone], 1);
  EXPECT_EQ(told.Removed(gone), 1);
  for (int k = 1; k <= 2; k++) EXPECT_TRUE(v.Read("normal/" + RecName(k)) == test_pattern(len, k)) << k;
  EXPECT_EQ(v.Vol()->vol_error, 0);
  EXPECT_NE(log_word(v.Vol()->log.blk, LOG_W_FSCK), LOG_FSCK_FORCED) << "nothing on the card is wrong";
  ASSERT_EQ(kstub::vfs_umount(v.mnt), 0);
  ASSERT_EQ(v.Mount(), 0);
  EXPECT_EQ(kstub::vfs_stat(v.P("normal/" + gone), &st), -ENOENT);
  for (int k = 1; k <= 2; k++) EXPECT_TRUE(v.Read("normal/" + RecName(k)) == test_pattern(len, k)) << k;
  EXPECT_EQ(kstub::vfs_stat(v.P("normal/" + BuiltName(ring.built - 1)), &st), 0);
}

INSTANTIATE(Calls, SUITE(GlueGoneName), ::testing::ValuesIn(kCallsOnAGoneName),
            [](const ::testing::TestParamInfo<GoneCall> &info) { return std::string(info.param.what); });

// Recordings the ring removes whose names nobody looked up (the file list knows them from the
// mount's scan): the drop of the removed names tells the file list and the listener of each,
// once.
TEST(SUITE(GlueGoneName), NamesNeverLookedUpReachTheFileListOnce) {
  const FullRing ring;
  LVolume v(ring.options);
  CountListDrops();
  ASSERT_EQ(v.Mount(), 0);
  Bounded([&](Doing &doing) {
    Listener told;
    struct kstat st;
    ASSERT_EQ(kstub::vfs_stat(v.P("normal"), &st), 0);
    struct inode *folder = kstub::vfs_cached_dentry(v.P("normal"))->d_inode;
    const u32 len = FullRing::kBuiltClus << v.Vol()->cluster_bits;
    // Each creation and first write drops the names of the removals before it; the last
    // creation, unwritten, those of the last first write.
    for (int k = 1; k <= 5; k++) {
      doing.Set(0, "recording " + RecName(k));
      kstub_set_clock(1700000000 + 60 * k);
      const int fd = kstub::vfs_open(v.P("normal/" + RecName(k)), O_CREAT | O_RDWR, 0644);
      ASSERT_GE(fd, 0) << k;
      if (k < 5) {
        EXPECT_EQ(kstub::vfs_write(fd, test_pattern(len, k).data(), len), static_cast<ssize_t>(len)) << k;
      }
      EXPECT_EQ(kstub::vfs_close(fd), 0) << k;
    }
    u32 removed = 0;
    for (u32 k = 0; k < ring.built; k++) {
      trfs_fid fid{};
      const bool gone = trfs2_lookup_file(folder, BuiltName(k).c_str(), &fid) == TRFS_E_NOT_FOUND;
      removed += gone;
      EXPECT_EQ(g_list_drops[BuiltName(k)], gone ? 1 : 0) << BuiltName(k);
      EXPECT_EQ(told.Removed(BuiltName(k)), gone ? 1 : 0) << BuiltName(k);
    }
    EXPECT_GT(removed, 2u) << "the ring made room";
  });
}

// The drop of the removed names hands each name out once, and the caller that gets one gives up
// s_lock to look it up: another channel's creation meanwhile finds that name's drop no longer
// its own. Played by holding back, during a creation, the names the core hands out (as a
// write's or an open's drop in another thread would have taken them) and handing them to the
// next drop.
std::vector<std::string> g_held_names;
bool g_hold_names = false;
int HoldRemovedNames(struct inode *dir, void *arg) {
  auto *rec = static_cast<trfs_del_rec *>(arg);
  if (g_hold_names) {
    for (;;) {
      char name[64] = {};
      trfs_del_rec taken{0, 0, name};
      if (const int rc = trfs2_get_del_file_list(dir, &taken); rc != 0) return rc;
      if (!taken.has) break;
      g_held_names.push_back(name);
      if (!taken.more) break;
    }
    rec->has = 0;
    rec->more = 0;
    return 0;
  }
  if (g_held_names.empty()) return trfs2_get_del_file_list(dir, rec);
  std::snprintf(rec->name, 64, "%s", g_held_names.front().c_str());
  g_held_names.erase(g_held_names.begin());
  rec->has = 1;
  rec->more = 1;
  return 0;
}

// "/normal" with every entry slot taken by the builder's recordings, all cached: a new
// recording takes the oldest one's slot, and was made in the same two seconds (a recording
// per channel at once). The oldest recording's name is with another caller's drop while the
// creation runs: the new file must not get the removed recording's inode (its size and chain
// are no longer on the card, and the open of the new file would find the entry empty and
// declare the volume broken). The recording is written and read back, before and after a
// remount; the held name goes at the next drop, and the card needs no check.
TEST(SUITE(GlueGoneName), ACreationInTheSlotOfARemovalAnotherCallerDrops) {
  constexpr u32 kFiles = 8;
  LVolume v("--sysfiles --files-per-folder " + std::to_string(kFiles) + " --rec-files " + std::to_string(kFiles) +
            " --file-clus 32 --slot-clus 64");
  g_held_names.clear();
  g_hold_names = false;
  core.get_del_file_list = HoldRemovedNames;
  ASSERT_EQ(v.Mount(), 0);
  struct kstat st;
  for (u32 k = 0; k < kFiles; k++) ASSERT_EQ(kstub::vfs_stat(v.P("normal/" + BuiltName(k)), &st), 0) << k;
  struct inode *folder = kstub::vfs_cached_dentry(v.P("normal"))->d_inode;
  const std::string oldest = BuiltName(0);
  trfs_fid was{};
  ASSERT_EQ(trfs2_lookup_file(folder, oldest.c_str(), &was), TRFS_OK);
  struct timespec made;
  time_fat2unix(&made, was.time, was.date, 0);
  kstub_set_clock(made.tv_sec);

  const u32 len = 3 * trfs2_write_unit_size + 1000;
  const std::string data = test_pattern(len, 1);
  kstub_printk_capture_begin();
  g_hold_names = true;
  const int fd = kstub::vfs_open(v.P("normal/" + RecName(1)), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  g_hold_names = false;
  const std::string log = kstub_printk_capture_end();
  ASSERT_GE(fd, 0) << log;
  ASSERT_EQ(std::count(g_held_names.begin(), g_held_names.end(), oldest), 1) << "the ring removed the oldest";
  trfs_fid now{};
  ASSERT_EQ(trfs2_lookup_file(folder, RecName(1).c_str(), &now), TRFS_OK);
  ASSERT_TRUE(now.dir == was.dir && now.entry == was.entry && fid_key1(&now) == fid_key1(&was))
      << "the new recording has the removed one's place and time";
  EXPECT_EQ(kstub::vfs_write(fd, data.data(), len), static_cast<ssize_t>(len));
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  EXPECT_EQ(kstub::vfs_stat(v.P("normal/" + RecName(1)), &st), 0);
  EXPECT_EQ(st.size, static_cast<loff_t>(len));
  EXPECT_TRUE(v.Read("normal/" + RecName(1)) == data);

  // The next creation drops the held names: the oldest's goes, the new recording stays.
  kstub_set_clock(made.tv_sec + 60);
  const int next = kstub::vfs_open(v.P("normal/" + RecName(2)), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(next, 0);
  EXPECT_EQ(kstub::vfs_close(next), 0);
  EXPECT_TRUE(g_held_names.empty());
  EXPECT_EQ(kstub::vfs_stat(v.P("normal/" + oldest), &st), -ENOENT);
  EXPECT_TRUE(v.Read("normal/" + RecName(1)) == data);
  EXPECT_EQ(v.Vol()->vol_error, 0);
  EXPECT_NE(log_word(v.Vol()->log.blk, LOG_W_FSCK), LOG_FSCK_FORCED) << "nothing on the card is wrong";
  ASSERT_EQ(kstub::vfs_umount(v.mnt), 0);
  ASSERT_EQ(v.Mount(), 0);
  EXPECT_EQ(kstub::vfs_stat(v.P("normal/" + oldest), &st), -ENOENT);
  EXPECT_TRUE(v.Read("normal/" + RecName(1)) == data);
}

// A file written while another process calls a setattr on it: the writer's file, the mount, the
// open's flags and the call.
struct WriteRace {
  const char *what;
  const char *mount;
  bool recording;  // in "/normal" (its data through the write buffers), else in the root
  int flags;
  std::function<int(const std::string &path)> call;
  bool keeps_data;  // the call leaves the file's bytes alone
};
std::ostream &operator<<(std::ostream &o, const WriteRace &r) { return o << r.what; }

int Chmod(const std::string &p) { return kstub::vfs_chmod(p, 0666); }
int Utimes(const std::string &p) { return kstub::vfs_utimes(p, 1000, 2000); }
int Truncate(const std::string &p) { return kstub::vfs_truncate(p, 4096); }

const WriteRace kWritesAgainstCalls[] = {
    {"plain_chmod", "", false, 0, Chmod, true},
    {"plain_truncate", "", false, 0, Truncate, false},
    {"plain_sync_chmod", "", false, O_SYNC, Chmod, true},
    {"plain_sync_truncate", "", false, O_SYNC, Truncate, false},
    {"recording_chmod", "", true, 0, Chmod, true},
    {"recording_sync_utimes", "", true, O_SYNC, Utimes, true},
    {"write_thread_chmod", "io_sched", true, 0, Chmod, true},
    {"write_thread_sync_utimes", "io_sched", true, O_SYNC, Utimes, true},
};

class SUITE(GlueLockWrite) : public ::testing::TestWithParam<WriteRace> {};

// The glue writes a file's data with s_lock held. The kernel's generic write takes the file's
// inode lock, and a setattr holds that lock while it waits for s_lock: the write must neither
// take it under s_lock nor sync (the file's fsync takes it) before s_lock is given up. One
// thread writes a file (a plain one through the page cache, a recording through its write
// buffers, at once or through the write thread; synchronously or not) and closes it, the other
// calls a setattr on it over and over. Neither waits for the other for good, every write and
// call succeeds, the bytes read back (where no truncation cut them) and the card needs no check.
TEST_P(SUITE(GlueLockWrite), WritesAgainstSetattrsOfTheFile) {
  const WriteRace &race = GetParam();
  LVolume v("--sysfiles");
  ASSERT_EQ(v.Mount(race.mount), 0);
  const std::string rel = race.recording ? "normal/" + RecName(1) : "notes.bin";
  kstub_set_clock(1700000000);
  const int fd = kstub::vfs_open(v.P(rel), O_CREAT | O_WRONLY | race.flags, 0644);
  ASSERT_GE(fd, 0);
  const u32 chunk = 16384;
  const u32 len = race.recording ? 2 * trfs2_write_unit_size + 1000 : 40 * chunk;
  const std::string data = test_pattern(len, 7);

  std::atomic<bool> stop{false}, written{false};
  Doing doing;
  std::vector<std::string> failures;
  std::mutex failures_lock;
  auto fail = [&](const std::string &what) {
    std::lock_guard<std::mutex> hold(failures_lock);
    failures.push_back(what);
  };
  std::atomic<int> calls{0};
  auto writer = [&] {
    // The caller comes in first, so that each write meets it.
    while (calls == 0 && !stop) std::this_thread::yield();
    for (u32 at = 0; at < len && !stop; at += chunk) {
      const u32 n = std::min(chunk, len - at);
      doing.Set(0, "the writer at " + std::to_string(at));
      if (const ssize_t w = kstub::vfs_write(fd, data.data() + at, n); w != static_cast<ssize_t>(n))
        fail("write at " + std::to_string(at) + ": " + std::to_string(w));
    }
    doing.Set(0, "the writer closing");
    if (const int c = kstub::vfs_close(fd); c != 0) fail("close: " + std::to_string(c));
    doing.Set(0, "the writer done");
    written = true;
  };
  auto caller = [&] {
    doing.Set(1, std::string("the caller in ") + race.what);
    while (!written && !stop) {
      if (const int rc = race.call(v.P(rel)); rc != 0) fail(std::string(race.what) + ": " + std::to_string(rc));
      calls++;
    }
    doing.Set(1, "the caller done");
  };
  kstub_printk_capture_begin();
  const bool ended = RunBounded({writer, caller}, kBound, stop, doing);
  const std::string log = kstub_printk_capture_end();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures) << "\n" << log;
  EXPECT_GT(calls, 0);
  if (race.keeps_data) {
    EXPECT_TRUE(v.Read(rel) == data) << v.Read(rel).size();
  }
  EXPECT_EQ(v.Vol()->vol_error, 0);
  EXPECT_NE(log_word(v.Vol()->log.blk, LOG_W_FSCK), LOG_FSCK_FORCED) << "nothing on the card is wrong";
}

INSTANTIATE(Calls, SUITE(GlueLockWrite), ::testing::ValuesIn(kWritesAgainstCalls),
            [](const ::testing::TestParamInfo<WriteRace> &info) { return std::string(info.param.what); });

// --- recordings removed, cut or held: each keeps to its own clusters ------------------------------

// How a process holds the recording that another one removes.
struct Holder {
  const char *what;
  int flags;
  bool writes;   // writes through its descriptor after the cut, else reads
  bool renamed;  // the other process renames it after the rm, and cuts it by its new name
};
std::ostream &operator<<(std::ostream &o, const Holder &h) { return o << h.what; }

const Holder kHolders[] = {{"reader", O_RDONLY, false, false},
                           {"writer", O_RDWR, true, false},
                           {"reader_of_a_renamed_file", O_RDONLY, false, true}};

class SUITE(GlueHeldRemoval) : public ::testing::TestWithParam<Holder> {};

// A process holds a recording of a full ring; another one removes it (rm answers 0: the file
// stays until its last close), maybe renames it, cuts it to nothing by name and records on. The
// name stands for the held file until then: the holder sees the cut, and its reads end there
// (never the bytes of the recording that took the freed clusters) and its writes land in its own
// clusters or are refused. At the last close the file goes, told once to the file list and the
// listener; the new recordings read back whole, also after a remount, and the card needs no check.
TEST_P(SUITE(GlueHeldRemoval), RmAndCutOfAHeldRecordingReachTheHolder) {
  const Holder &holder = GetParam();
  const FullRing ring;
  LVolume v(ring.options);
  CountListDrops();
  ASSERT_EQ(v.Mount(), 0);
  Bounded([&](Doing &doing) {
    const u32 len = FullRing::kBuiltClus << v.Vol()->cluster_bits;
    Listener told;
    auto record = [&](int k) {
      doing.Set(0, "recording " + RecName(k));
      kstub_set_clock(1700000000 + 60 * k);  // a minute apart: one event each
      const int r = kstub::vfs_open(v.P("normal/" + RecName(k)), O_CREAT | O_RDWR, 0644);
      EXPECT_GE(r, 0) << k;
      if (r < 0) return;
      EXPECT_EQ(kstub::vfs_write(r, test_pattern(len, k).data(), len), static_cast<ssize_t>(len)) << k;
      EXPECT_EQ(kstub::vfs_close(r), 0) << k;
    };
    // The newest recording is held: a cut gives its clusters to the next one.
    record(1);
    const std::string held = "normal/" + RecName(1);
    const int fd = kstub::vfs_open(v.P(held), holder.flags);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kstub::vfs_unlink(v.P(held)), 0);
    struct kstat st;
    EXPECT_EQ(kstub::vfs_stat(v.P(held), &st), 0) << "removed at the last close";
    const std::string last_name = holder.renamed ? RecName(90) : RecName(1);
    if (holder.renamed) {
      EXPECT_EQ(kstub::vfs_rename(v.P(held), v.P("normal/" + last_name), 0), 0);
    }
    EXPECT_EQ(kstub::vfs_truncate(v.P("normal/" + last_name), 0), 0);
    ASSERT_EQ(kstub::vfs_fstat(fd, &st), 0);
    EXPECT_EQ(st.size, 0) << "the holder sees the cut";
    std::vector<std::string> made;
    for (int k = 2; k <= 3; k++) {
      record(k);
      made.push_back("normal/" + RecName(k));
    }
    doing.Set(0, "the holder at work");
    const u32 chunk = 65536;
    if (holder.writes) {
      const std::string mine = test_pattern(chunk, 77);
      // Into its write buffer: the file's own clusters take it at the close, or none do.
      const ssize_t w = kstub::vfs_pwrite(fd, mine.data(), chunk, 4 * chunk);
      EXPECT_TRUE(w == chunk || w < 0) << w;
    } else {
      std::string got(chunk, '\0');
      for (loff_t at : {loff_t{0}, loff_t{16384}, loff_t{len / 2}})
        EXPECT_EQ(kstub::vfs_pread(fd, got.data(), chunk, at), 0) << "read at " << at;
    }
    const int closed = kstub::vfs_close(fd);
    EXPECT_TRUE(closed == 0 || (holder.writes && closed < 0)) << closed;
    EXPECT_EQ(kstub::vfs_stat(v.P("normal/" + last_name), &st), -ENOENT) << "gone with the last close";
    EXPECT_EQ(kstub::vfs_stat(v.P(held), &st), -ENOENT);
    EXPECT_EQ(g_list_drops[last_name], 1);
    EXPECT_EQ(told.Removed(last_name), 1);
    for (size_t k = 0; k < made.size(); k++)
      EXPECT_TRUE(v.Read(made[k]) == test_pattern(len, static_cast<u32>(k + 2))) << made[k];
    EXPECT_EQ(v.Vol()->vol_error, 0);
    EXPECT_NE(log_word(v.Vol()->log.blk, LOG_W_FSCK), LOG_FSCK_FORCED) << "nothing on the card is wrong";
    ASSERT_EQ(kstub::vfs_umount(v.mnt), 0);
    ASSERT_EQ(v.Mount(), 0);
    EXPECT_EQ(kstub::vfs_stat(v.P("normal/" + last_name), &st), -ENOENT);
    for (size_t k = 0; k < made.size(); k++)
      EXPECT_TRUE(v.Read(made[k]) == test_pattern(len, static_cast<u32>(k + 2))) << made[k];
    EXPECT_EQ(v.Vol()->vol_error, 0);
  });
}

INSTANTIATE(Holders, SUITE(GlueHeldRemoval), ::testing::ValuesIn(kHolders),
            [](const ::testing::TestParamInfo<Holder> &info) { return std::string(info.param.what); });

// A user-folder file held open: another process's open has found its name when it is removed
// (rm answers 0, the name is free at once) and its holder's close removes the file, and reaches
// the file system after that close (the FUSE host serves the calls side by side). The open
// finds nothing: not a file without its entry and clusters, whose writes would fail and leave a
// broken chain on the card.
TEST(SUITE(GlueHeldRemoval), AnOpenThatFoundAFileItsLastCloseRemovedFindsNothing) {
  LVolume v("--sysfiles");
  ASSERT_EQ(v.Mount(), 0);
  Bounded([&](Doing &) {
    const std::string old_name = "myfolder/clip_C.mp4";
    const std::string data = test_pattern(131072, 5);
    int fd = kstub::vfs_open(v.P(old_name), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(kstub::vfs_write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(kstub::vfs_close(fd), 0);
    const int held = kstub::vfs_open(v.P(old_name), O_RDONLY);
    ASSERT_GE(held, 0);
    // The open's walk: the name's dentry and inode.
    EXPECT_EQ(v.Exists(old_name), 0);
    struct dentry *found = kstub::vfs_cached_dentry(v.P(old_name));
    ASSERT_NE(found, nullptr);
    dget(found);
    struct inode *in = found->d_inode;
    EXPECT_EQ(kstub::vfs_unlink(v.P(old_name)), 0);
    struct kstat st;
    EXPECT_EQ(kstub::vfs_stat(v.P(old_name), &st), -ENOENT) << "the name is free once rm returned";
    EXPECT_EQ(kstub::vfs_close(held), 0);
    // The rest of the open, as vfs_open goes on after its walk.
    file f{};
    f.f_inode = in;
    f.f_dentry = found;
    f.f_op = in->i_fop;
    f.f_mapping = in->i_mapping;
    f.f_flags = O_WRONLY;
    f.f_mode = FMODE_WRITE;
    const int opened = f.f_op->open(in, &f);
    EXPECT_EQ(opened, -ENOENT);
    if (opened == 0) {
      EXPECT_EQ(f.f_op->release(in, &f), 0);
    }
    dput(found);
    EXPECT_EQ(v.Vol()->vol_error, 0);
    EXPECT_NE(log_word(v.Vol()->log.blk, LOG_W_FSCK), LOG_FSCK_FORCED) << "nothing on the card is wrong";
  });
}

// The oldest recording, held by a reader and removed by another process (its name leaves the
// cache), goes with the ring before the reader's close: the file list and the listener hear of
// it once, neither again at the close.
TEST(SUITE(GlueHeldRemoval), ARemovedHeldRecordingTheRingPassesIsToldOnce) {
  const FullRing ring;
  LVolume v(ring.options);
  CountListDrops();
  ASSERT_EQ(v.Mount(), 0);
  Bounded([&](Doing &doing) {
    Listener told;
    struct kstat st;
    ASSERT_EQ(kstub::vfs_stat(v.P("normal"), &st), 0);
    struct inode *folder = kstub::vfs_cached_dentry(v.P("normal"))->d_inode;
    const u32 len = FullRing::kBuiltClus << v.Vol()->cluster_bits;
    const std::string held = BuiltName(0);
    const int fd = kstub::vfs_open(v.P("normal/" + held), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kstub::vfs_unlink(v.P("normal/" + held)), 0);
    trfs_fid fid{};
    int k = 0;
    // Recordings until the ring took it; the last creation, unwritten, drops the names left.
    while (trfs2_lookup_file(folder, held.c_str(), &fid) == TRFS_OK && k < 10) {
      ++k;
      doing.Set(0, "recording " + RecName(k));
      kstub_set_clock(1700000000 + 60 * k);
      const int r = kstub::vfs_open(v.P("normal/" + RecName(k)), O_CREAT | O_RDWR, 0644);
      ASSERT_GE(r, 0) << k;
      EXPECT_EQ(kstub::vfs_write(r, test_pattern(len, k).data(), len), static_cast<ssize_t>(len)) << k;
      EXPECT_EQ(kstub::vfs_close(r), 0) << k;
    }
    ASSERT_EQ(trfs2_lookup_file(folder, held.c_str(), &fid), TRFS_E_NOT_FOUND) << "the ring took it";
    kstub_set_clock(1700000000 + 60 * ++k);
    const int r = kstub::vfs_open(v.P("normal/" + RecName(k)), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(r, 0);
    EXPECT_EQ(kstub::vfs_close(r), 0);
    EXPECT_EQ(g_list_drops[held], 1);
    EXPECT_EQ(told.Removed(held), 1);
    std::string got(65536, '\0');
    EXPECT_LT(kstub::vfs_pread(fd, got.data(), got.size(), 0), 0) << "its clusters are the new recordings'";
    EXPECT_EQ(kstub::vfs_close(fd), 0);
    EXPECT_EQ(g_list_drops[held], 1);
    EXPECT_EQ(told.Removed(held), 1);
    EXPECT_EQ(kstub::vfs_stat(v.P("normal/" + held), &st), -ENOENT);
    EXPECT_EQ(v.Vol()->vol_error, 0);
  });
}

// A reader is preempted between the mapping of a block of the recording it reads and the read
// of the block; meanwhile the ring removes the recording and the next recordings write its
// clusters. Played by a stand-in for the block mapping: on the reader's first mapping it lets
// the recorder's thread record until the ring took the file.
struct PreemptedRead {
  static inline struct inode *reader = nullptr;
  static inline std::function<void()> meanwhile;
  static int Map(struct inode *inode, u32 index, u32 *clu) {
    const int rc = trfs2_map_cluster(inode, index, clu);
    if (inode == reader && meanwhile) {
      std::thread recorder(std::exchange(meanwhile, nullptr));
      recorder.join();
    }
    return rc;
  }
};

// The reader's read fails (its file is gone) and never answers with the bytes of the recordings
// that took its clusters; nor does a read of the page it left in the cache.
TEST(SUITE(GlueHeldRemoval), AReadTheRingOvertakesAnswersNoOtherRecordingsBytes) {
  const FullRing ring;
  LVolume v(ring.options);
  ASSERT_EQ(v.Mount(), 0);
  Bounded([&](Doing &doing) {
    struct kstat st;
    ASSERT_EQ(kstub::vfs_stat(v.P("normal"), &st), 0);
    struct inode *folder = kstub::vfs_cached_dentry(v.P("normal"))->d_inode;
    const u32 len = FullRing::kBuiltClus << v.Vol()->cluster_bits;
    const std::string held = BuiltName(0);
    const int fd = kstub::vfs_open(v.P("normal/" + held), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<std::string> made;
    PreemptedRead::reader = kstub::vfs_file(fd)->f_inode;
    PreemptedRead::meanwhile = [&] {
      trfs_fid fid{};
      // Until the ring took it, and two more: its clusters lie in the written part of one.
      int after = 2;
      for (int k = 1; k <= 12 && (trfs2_lookup_file(folder, held.c_str(), &fid) == TRFS_OK || after-- > 0); k++) {
        doing.Set(0, "recording " + RecName(k));
        kstub_set_clock(1700000000 + 60 * k);
        const int r = kstub::vfs_open(v.P("normal/" + RecName(k)), O_CREAT | O_RDWR, 0644);
        ASSERT_GE(r, 0) << k;
        EXPECT_EQ(kstub::vfs_write(r, test_pattern(len, k).data(), len), static_cast<ssize_t>(len)) << k;
        EXPECT_EQ(kstub::vfs_close(r), 0) << k;
        made.push_back(test_pattern(len, k));
      }
      EXPECT_EQ(trfs2_lookup_file(folder, held.c_str(), &fid), TRFS_E_NOT_FOUND) << "the ring took it";
    };
    core.map_cluster = PreemptedRead::Map;
    doing.Set(0, "reading " + held);
    std::string got(65536, '\0');
    for (const char *when : {"the read the ring overtook", "a read of its cached page"}) {
      const ssize_t n = kstub::vfs_pread(fd, got.data(), got.size(), 0);
      EXPECT_LT(n, 0) << when;
      for (size_t k = 0; n > 0 && k < made.size(); k++)
        for (u32 at = 0; at < len; at += 4096)
          if (got.compare(0, 4096, made[k], at, 4096) == 0) ADD_FAILURE() << when << ": recording " << k + 1 << " at " << at;
    }
    EXPECT_EQ(PreemptedRead::meanwhile, nullptr) << "the reader mapped a block";
    core.map_cluster = core_calls{}.map_cluster;
    PreemptedRead::reader = nullptr;
    EXPECT_FALSE(made.empty());
    EXPECT_EQ(kstub::vfs_close(fd), 0);
    EXPECT_EQ(v.Vol()->vol_error, 0);
    EXPECT_NE(log_word(v.Vol()->log.blk, LOG_W_FSCK), LOG_FSCK_FORCED) << "nothing on the card is wrong";
  });
}

// Another program opens the recording a reader reads, write-only with O_TRUNC, after the
// reader's read passed the file's size and before it mapped a block. Such an open made an older
// recording anew in the ring's newest place and freed its chain under the reader: its mapping
// then met the new, empty chain's end and shut the volume. Played by a stand-in for the block
// mapping that lets the other program open the file before the reader's first mapping.
// The other program's open goes on in a thread of its own: the reader maps as soon as the open
// has set the file's size to nothing (it then waits for the reader's page to cut the cache, and
// cuts the chain after that), or once the open has answered.
struct CutBeforeMap {
  static inline struct inode *reader = nullptr;
  static inline std::function<void()> before;
  static inline std::thread other;
  static inline std::atomic<bool> opened{false};
  static int Map(struct inode *inode, u32 index, u32 *clu) {
    if (inode == reader && before) {
      opened = false;
      other = std::thread([open = std::exchange(before, nullptr)] {
        open();
        opened = true;
      });
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (i_size_read(inode) != 0 && fid_of(inode)->size != 0 && !opened &&
             std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return trfs2_map_cluster(inode, index, clu);
  }
};

TEST(SUITE(GlueHeldRemoval), ATruncatingOpenUnderAReadShutsNothing) {
  const FullRing ring;
  LVolume v(ring.options);
  ASSERT_EQ(v.Mount(), 0);
  Bounded([&](Doing &doing) {
    const u32 len = FullRing::kBuiltClus << v.Vol()->cluster_bits;
    const std::string held = "normal/" + BuiltName(0);
    const int fd = kstub::vfs_open(v.P(held), O_RDONLY);
    ASSERT_GE(fd, 0);
    CutBeforeMap::reader = kstub::vfs_file(fd)->f_inode;
    CutBeforeMap::before = [&] {
      doing.Set(0, "the truncating open");
      const int w = kstub::vfs_open(v.P(held), O_WRONLY | O_TRUNC);
      EXPECT_GE(w, 0);
      if (w >= 0) {
        EXPECT_EQ(kstub::vfs_close(w), 0);
      }
    };
    core.map_cluster = CutBeforeMap::Map;
    doing.Set(0, "reading");
    std::string got(65536, '\0');
    const ssize_t n = kstub::vfs_pread(fd, got.data(), got.size(), len / 2);
    core.map_cluster = core_calls{}.map_cluster;
    CutBeforeMap::reader = nullptr;
    if (CutBeforeMap::other.joinable()) CutBeforeMap::other.join();
    EXPECT_EQ(CutBeforeMap::before, nullptr) << "the reader mapped a block";
    if (n > 0) {
      EXPECT_EQ(got.substr(0, static_cast<size_t>(n)), std::string(static_cast<size_t>(n), '\0'));
    }
    EXPECT_EQ(kstub::vfs_close(fd), 0);
    EXPECT_EQ(v.Vol()->vol_error, 0);
    EXPECT_NE(log_word(v.Vol()->log.blk, LOG_W_FSCK), LOG_FSCK_FORCED) << "nothing on the card is wrong";
    struct kstat st;
    EXPECT_EQ(kstub::vfs_stat(v.P(held), &st), 0);
    EXPECT_EQ(st.size, 0) << "the open cut it";
    const int r = kstub::vfs_open(v.P("normal/" + RecName(1)), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(r, 0) << "recording goes on";
    EXPECT_EQ(kstub::vfs_write(r, test_pattern(len, 1).data(), len), static_cast<ssize_t>(len));
    EXPECT_EQ(kstub::vfs_close(r), 0);
  });
}

// A recording is locked (its unlink refused) and unlocked, two readers open it, rm answers 0 (it
// goes at the last close), and it is locked and unlocked again. Each call acts on the file the
// readers hold: when the ring turns past it, no removal reaches an entry or a chain that is
// another recording's by then, the readers' last close removes nothing else, and every recording
// made meanwhile reads back whole, also after a remount; the card needs no check.
TEST(SUITE(GlueHeldRemoval), LocksAndRmOfARecordingTwoReadersHold) {
  // A ring of 16 recordings: its entries come round to the readers' file's while they hold it.
  LVolume v("--sysfiles --files-per-folder 16 --file-clus 32 --rec-files 12", true);
  CountListDrops();
  ASSERT_EQ(v.Mount(), 0);
  Bounded([&](Doing &doing) {
    const u32 len = 4u << v.Vol()->cluster_bits;
    Listener told;
    auto record = [&](int k) {
      doing.Set(0, "recording " + RecName(k));
      kstub_set_clock(1700000000 + 60 * k);  // a minute apart: one event each
      const int r = kstub::vfs_open(v.P("normal/" + RecName(k)), O_CREAT | O_RDWR, 0644);
      EXPECT_GE(r, 0) << k;
      if (r < 0) return;
      EXPECT_EQ(kstub::vfs_write(r, test_pattern(len, k).data(), len), static_cast<ssize_t>(len)) << k;
      EXPECT_EQ(kstub::vfs_close(r), 0) << k;
    };
    for (int k = 1; k <= 2; k++) record(k);
    const std::string target = v.P("normal/" + RecName(1));
    doing.Set(0, "locking and removing " + RecName(1));
    EXPECT_EQ(kstub::vfs_chmod(target, 0444), 0);
    EXPECT_EQ(kstub::vfs_unlink(target), -EACCES);
    EXPECT_EQ(kstub::vfs_chmod(target, 0600), 0);
    const int readers[2] = {kstub::vfs_open(target, O_RDONLY), kstub::vfs_open(target, O_RDONLY)};
    ASSERT_GE(readers[0], 0);
    ASSERT_GE(readers[1], 0);
    EXPECT_EQ(kstub::vfs_unlink(target), 0);
    EXPECT_EQ(kstub::vfs_chmod(target, 0444), 0);
    EXPECT_EQ(kstub::vfs_chmod(target, 0644), 0);
    std::string got(len, '\0');
    EXPECT_EQ(kstub::vfs_pread(readers[0], got.data(), len, 0), static_cast<ssize_t>(len));
    EXPECT_TRUE(got == test_pattern(len, 1)) << "the readers' file is the one locked and unlocked";
    // The ring turns: the readers' file goes at their close or under them.
    int k = 2;
    for (; k < 20; k++) record(k + 1);
    for (int fd : readers) EXPECT_EQ(kstub::vfs_close(fd), 0);
    for (; k < 24; k++) record(k + 1);
    struct kstat st;
    EXPECT_EQ(kstub::vfs_stat(target, &st), -ENOENT);
    EXPECT_EQ(g_list_drops[RecName(1)], 1);
    EXPECT_EQ(told.Removed(RecName(1)), 1);
    auto whole = [&](const char *when) {
      for (int j = k - 12; j <= k; j++)
        EXPECT_TRUE(v.Read("normal/" + RecName(j)) == test_pattern(len, static_cast<u32>(j))) << RecName(j) << when;
    };
    whole(" before the remount");
    EXPECT_EQ(v.Vol()->vol_error, 0);
    EXPECT_NE(log_word(v.Vol()->log.blk, LOG_W_FSCK), LOG_FSCK_FORCED) << "nothing on the card is wrong";
    ASSERT_EQ(kstub::vfs_umount(v.mnt), 0);
    ASSERT_EQ(v.Mount(), 0);
    whole(" after the remount");
    EXPECT_EQ(kstub::vfs_stat(target, &st), -ENOENT);
    EXPECT_EQ(v.Vol()->vol_error, 0);
  });
}

// A process holds a recording open for writing; another one removes it (rm answers 0: it goes at
// the last close), cuts it by name and locks it. The lock keeps the file and its name while the
// ring turns. At the unlock the file goes back to its place in the ring, or, when the ring went
// past its event meanwhile, it goes at once: its clusters lie where the ring has moved on, and
// nothing keeps them any more. The holder then writes into its file's first cluster and closes it. A
// file still there takes the write and goes at the close; a file gone refuses the write, at once
// or at the close that writes the buffer out, and no byte of it reaches the recordings that took
// the ring's room. Either way the removal is told once to the file list and the listener, every
// recording made meanwhile reads back whole, also after a remount, and the card needs no check.
TEST(SUITE(GlueHeldRemoval), ALockedRecordingAWriterHoldsAfterItsRmAndCut) {
  for (const bool passed : {false, true}) {
    SCOPED_TRACE(passed ? "the ring went past it while it was locked" : "unlocked before the ring came round");
    // A ring of 16 recordings: its entries come round to the held file's home while it is locked.
    LVolume v("--sysfiles --files-per-folder 16 --file-clus 32 --rec-files 12", true);
    CountListDrops();
    ASSERT_EQ(v.Mount(), 0);
    Bounded([&](Doing &doing) {
      const u32 len = 4u << v.Vol()->cluster_bits;
      Listener told;
      auto record = [&](int k) {
        doing.Set(0, "recording " + RecName(k));
        kstub_set_clock(1700000000 + 60 * k);  // a minute apart: one event each
        const int r = kstub::vfs_open(v.P("normal/" + RecName(k)), O_CREAT | O_RDWR, 0644);
        EXPECT_GE(r, 0) << k;
        if (r < 0) return;
        EXPECT_EQ(kstub::vfs_write(r, test_pattern(len, k).data(), len), static_cast<ssize_t>(len)) << k;
        EXPECT_EQ(kstub::vfs_close(r), 0) << k;
      };
      for (int k = 1; k <= 2; k++) record(k);
      const std::string target = v.P("normal/" + RecName(1));
      doing.Set(0, "holding, removing, cutting and locking " + RecName(1));
      const int fd = kstub::vfs_open(target, O_RDWR);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(kstub::vfs_unlink(target), 0);
      EXPECT_EQ(kstub::vfs_truncate(target, 8192), 0);
      EXPECT_EQ(kstub::vfs_chmod(target, 0444), 0);
      struct kstat st;
      int k = 2;
      for (; passed && k < 20; k++) {
        record(k + 1);
        ASSERT_EQ(kstub::vfs_stat(target, &st), 0) << "a locked file stays, " << RecName(k + 1);
      }
      EXPECT_EQ(kstub::vfs_chmod(target, 0644), 0);
      EXPECT_EQ(kstub::vfs_stat(target, &st), passed ? -ENOENT : 0) << "gone at the unlock, or at the last close";
      // Inside the cluster the cut left it: the file needs no room of the ring.
      const std::string mine = test_pattern(4096, 77);
      const ssize_t w = kstub::vfs_pwrite(fd, mine.data(), mine.size(), 4096);
      const int closed = kstub::vfs_close(fd);
      if (passed) {
        EXPECT_TRUE(w == -EIO || w == static_cast<ssize_t>(mine.size())) << w;
        EXPECT_EQ(closed, w < 0 ? 0 : -EIO) << "a write that never reached the card is no clean close";
      } else {
        EXPECT_EQ(w, static_cast<ssize_t>(mine.size()));
        EXPECT_EQ(closed, 0);
      }
      for (; k < 24; k++) record(k + 1);
      EXPECT_EQ(kstub::vfs_stat(target, &st), -ENOENT);
      EXPECT_EQ(g_list_drops[RecName(1)], 1);
      EXPECT_EQ(told.Removed(RecName(1)), 1);
      auto whole = [&](const char *when) {
        for (int j = k - 10; j <= k; j++)
          EXPECT_TRUE(v.Read("normal/" + RecName(j)) == test_pattern(len, static_cast<u32>(j))) << RecName(j) << when;
      };
      whole(" before the remount");
      EXPECT_EQ(v.Vol()->vol_error, 0);
      EXPECT_NE(log_word(v.Vol()->log.blk, LOG_W_FSCK), LOG_FSCK_FORCED) << "nothing on the card is wrong";
      ASSERT_EQ(kstub::vfs_umount(v.mnt), 0);
      ASSERT_EQ(v.Mount(), 0);
      whole(" after the remount");
      EXPECT_EQ(kstub::vfs_stat(target, &st), -ENOENT);
      EXPECT_EQ(v.Vol()->vol_error, 0);
    });
  }
}

// The 8 oldest recordings of a full ring are cut inside a block, which leaves the block's page
// dirty; pairs of recordings are made until the ring has removed a cut one whose name stays
// cached (a removal for a first write drops no name). The flusher's pass then finds the removed
// file's page: its clusters are the new recordings' by now, and nothing of it reaches the card.
// The new recordings read back whole, also after a remount.
TEST(SUITE(GlueHeldRemoval), ARemovedRecordingsDirtyPageStaysOffTheCard) {
  const FullRing ring;
  LVolume v(ring.options);
  ASSERT_EQ(v.Mount(), 0);
  // Write-back only by the pass below.
  const unsigned every = kstub::dirty_writeback_centisecs;
  kstub::dirty_writeback_centisecs = 0;
  struct Restore {
    unsigned every;
    ~Restore() { kstub::dirty_writeback_centisecs = every; }
  } restore{every};
  Bounded([&](Doing &doing) {
    const u32 len = FullRing::kBuiltClus << v.Vol()->cluster_bits;
    struct kstat st;
    ASSERT_EQ(kstub::vfs_stat(v.P("normal"), &st), 0);
    struct inode *folder = kstub::vfs_cached_dentry(v.P("normal"))->d_inode;
    constexpr u32 kCut = 8;
    doing.Set(0, "cutting the oldest recordings");
    for (u32 k = 0; k < kCut; k++) ASSERT_EQ(kstub::vfs_truncate(v.P("normal/" + BuiltName(k)), 5000), 0) << k;
    // A cut recording the card no longer holds, whose name and page are still cached.
    auto removed_cached = [&] {
      for (u32 k = 0; k < kCut; k++) {
        trfs_fid fid{};
        const dentry *d = kstub::vfs_cached_dentry(v.P("normal/" + BuiltName(k)));
        if (d && d->d_inode && d->d_inode->i_data.nrpages > 0 &&
            trfs2_lookup_file(folder, BuiltName(k).c_str(), &fid) == TRFS_E_NOT_FOUND)
          return true;
      }
      return false;
    };
    int n = 0;
    while (!removed_cached() && n < 40) {
      int fds[2];
      for (int &fd : fds) {
        ++n;
        doing.Set(0, "recording " + RecName(n));
        kstub_set_clock(1700000000 + 60 * n);
        fd = kstub::vfs_open(v.P("normal/" + RecName(n)), O_CREAT | O_RDWR, 0644);
        ASSERT_GE(fd, 0) << n;
      }
      for (int j = 0; j < 2; j++) {
        const u32 k = static_cast<u32>(n - 1 + j);
        EXPECT_EQ(kstub::vfs_write(fds[j], test_pattern(len, k).data(), len), static_cast<ssize_t>(len)) << k;
      }
      for (int fd : fds) EXPECT_EQ(kstub::vfs_close(fd), 0);
    }
    ASSERT_TRUE(removed_cached()) << "the ring removed a cut recording for a first write";
    doing.Set(0, "the flusher's pass");
    kstub_printk_capture_begin();
    kstub::writeback_expired(jiffies, 0);
    const std::string log = kstub_printk_capture_end();
    auto whole = [&](const char *when) {
      for (int k = 1; k <= n; k++) {
        const std::string got = v.Read("normal/" + RecName(k));
        const std::string want = test_pattern(len, static_cast<u32>(k));
        size_t at = 0;
        while (at < got.size() && at < want.size() && got[at] == want[at]) at++;
        EXPECT_TRUE(got == want) << RecName(k) << when << ": differs from byte " << at << "\n" << log;
      }
    };
    whole(" before the remount");
    EXPECT_EQ(v.Vol()->vol_error, 0);
    EXPECT_NE(log_word(v.Vol()->log.blk, LOG_W_FSCK), LOG_FSCK_FORCED) << "nothing on the card is wrong";
    ASSERT_EQ(kstub::vfs_umount(v.mnt), 0);
    ASSERT_EQ(v.Mount(), 0);
    whole(" after the remount");
  });
}

// --- closes against the writer -------------------------------------------------------------------
// A scenario here takes well under a second.
constexpr std::chrono::seconds kShortBound{30};

std::string ChanName(int n, char chan) {
  char name[40];
  std::snprintf(name, sizeof name, "2024_0101_%06d_A_%c_N.mp4", n, chan);
  return name;
}

// The close ioctl: the file is closed while its descriptor stays open.
int CloseIoctl(int fd) {
  s32 status = 0;
  return static_cast<int>(
      kstub::vfs_ioctl(fd, trfs_ioctl::FIL_CLOSE(TRFS_IOCTL_BASE), reinterpret_cast<unsigned long>(&status)));
}

struct ResetWriteCalls {
  ~ResetWriteCalls() { wl = write_calls{}; }
};

// Front and back cameras record in "/normal".
void TwoCameras(LVolume &v) {
  const int dfd = kstub::vfs_open(v.P("normal"), O_RDONLY);
  ASSERT_GE(dfd, 0);
  trfs_ioctl::cam_status cam{};
  cam.front = cam.back = 1;
  ASSERT_EQ(kstub::vfs_ioctl(dfd, trfs_ioctl::SET_CAM_STATUS(TRFS_IOCTL_BASE), reinterpret_cast<unsigned long>(&cam)), 0);
  kstub::vfs_close(dfd);
}

// A two-channel recording (front and back created for writing) whose front file another
// program opens for reading and closes before the recorder's first write to it. Only the close
// of the file's writing descriptor ends its part in the event: the first write goes on at
// once. (Counted out by the reader's close, the front file joined the next event and waited
// for the back file's close, which the recorder makes only after its writes: for good.)
TEST(SUITE(GlueLockClose), AReadersCloseDoesNotStopTheWriter) {
  for (const char *mount : {"", "io_sched"}) {
    SCOPED_TRACE(mount);
    LVolume v("--sysfiles");
    ASSERT_EQ(v.Mount(mount), 0);
    TwoCameras(v);
    const std::string front = "normal/" + ChanName(1, 'F'), back = "normal/" + ChanName(1, 'R');
    const std::string fdata = test_pattern(trfs2_write_unit_size + 1000, 21);
    const std::string bdata = test_pattern(trfs2_write_unit_size + 2000, 22);
    std::atomic<bool> stop{false};
    Doing doing;
    std::vector<std::string> failures;
    auto recorder = [&] {
      const int f = kstub::vfs_open(v.P(front), O_CREAT | O_WRONLY, 0644);
      const int b = kstub::vfs_open(v.P(back), O_CREAT | O_WRONLY, 0644);
      if (f < 0 || b < 0) {
        failures.push_back("create " + std::to_string(f) + " " + std::to_string(b));
        return;
      }
      doing.Set(0, "a reader of the front file");
      if (const std::string seen = v.Read(front); !seen.empty()) failures.push_back("read: " + seen);
      doing.Set(0, "the first write of the front file");
      if (kstub::vfs_write(f, fdata.data(), fdata.size()) != static_cast<ssize_t>(fdata.size()))
        failures.push_back("front write");
      doing.Set(0, "the first write of the back file");
      if (kstub::vfs_write(b, bdata.data(), bdata.size()) != static_cast<ssize_t>(bdata.size()))
        failures.push_back("back write");
      doing.Set(0, "the recorder closing");
      if (kstub::vfs_close(f) != 0 || kstub::vfs_close(b) != 0) failures.push_back("close");
      doing.Set(0, "the recorder done");
    };
    kstub_printk_capture_begin();
    const bool ended = RunBounded({recorder}, kShortBound, stop, doing);
    const std::string log = kstub_printk_capture_end();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures) << "\n" << log;
    EXPECT_TRUE(v.Read(front) == fdata);
    EXPECT_TRUE(v.Read(back) == bdata);
  }
}

// Another program rewrites an older front recording (opened write-only and made empty) and
// writes it just before the recorder makes a two-channel recording, then closes it while the
// recorder writes, or holds it until the recorder is done. The rewrite is no file of the
// folder's events: the recorder never waits for it, and the gate is idle afterwards. (Counted
// into the event at its first write, it took the front's place there: the recorder's front
// file joined the next event and waited for the back file's close, which the recorder makes
// only after its writes, for good.)
TEST(SUITE(GlueLockClose), AnotherProgramsRewriteStaysOutOfTheRecordersEvent) {
  for (const char *mount : {"", "io_sched"})
    for (const bool held : {false, true}) {
      SCOPED_TRACE(std::string(mount) + (held ? ", held until the recorder is done" : ", closed meanwhile"));
      LVolume v("--sysfiles");
      ASSERT_EQ(v.Mount(mount), 0);
      TwoCameras(v);
      const std::string old = "normal/" + ChanName(1, 'F');
      const std::string front = "normal/" + ChanName(2, 'F'), back = "normal/" + ChanName(2, 'R');
      const std::string odata = test_pattern(trfs2_write_unit_size + 3000, 30);
      const std::string rdata = test_pattern(trfs2_write_unit_size + 500, 31);
      const std::string fdata = test_pattern(trfs2_write_unit_size + 1000, 32);
      const std::string bdata = test_pattern(trfs2_write_unit_size + 2000, 33);
      int o = kstub::vfs_open(v.P(old), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(o, 0);
      ASSERT_EQ(kstub::vfs_write(o, odata.data(), odata.size()), static_cast<ssize_t>(odata.size()));
      ASSERT_EQ(kstub::vfs_close(o), 0);
      o = kstub::vfs_open(v.P(old), O_WRONLY | O_TRUNC);
      ASSERT_GE(o, 0);
      std::atomic<bool> stop{false};
      Doing doing;
      std::vector<std::string> failures;
      auto recorder = [&] {
        doing.Set(0, "the other program's rewrite");
        if (kstub::vfs_write(o, rdata.data(), rdata.size()) != static_cast<ssize_t>(rdata.size()))
          failures.push_back("rewrite");
        doing.Set(0, "the recorder's creates");
        const int f = kstub::vfs_open(v.P(front), O_CREAT | O_WRONLY, 0644);
        const int b = kstub::vfs_open(v.P(back), O_CREAT | O_WRONLY, 0644);
        if (f < 0 || b < 0) {
          failures.push_back("create " + std::to_string(f) + " " + std::to_string(b));
          return;
        }
        if (!held) {
          doing.Set(0, "the other program's close");
          if (kstub::vfs_close(o) != 0) failures.push_back("rewrite close");
        }
        doing.Set(0, "the first write of the front file");
        if (kstub::vfs_write(f, fdata.data(), fdata.size()) != static_cast<ssize_t>(fdata.size()))
          failures.push_back("front write");
        doing.Set(0, "the first write of the back file");
        if (kstub::vfs_write(b, bdata.data(), bdata.size()) != static_cast<ssize_t>(bdata.size()))
          failures.push_back("back write");
        doing.Set(0, "the recorder closing");
        if (kstub::vfs_close(f) != 0 || kstub::vfs_close(b) != 0) failures.push_back("close");
        if (held) {
          doing.Set(0, "the other program's close");
          if (kstub::vfs_close(o) != 0) failures.push_back("rewrite close");
        }
        doing.Set(0, "done");
      };
      kstub_printk_capture_begin();
      const bool ended = RunBounded({recorder}, kShortBound, stop, doing);
      const std::string log = kstub_printk_capture_end();
      ASSERT_TRUE(ended);
      EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures) << "\n" << log;
      EXPECT_TRUE(v.Read(old) == rdata);
      EXPECT_TRUE(v.Read(front) == fdata);
      EXPECT_TRUE(v.Read(back) == bdata);
      trfs2_sb_info *sbi = SBI(kstub::vfs_cached_dentry(v.mnt)->d_sb);
      EXPECT_EQ(sbi->gate_open[0] + sbi->gate_next[0] + sbi->gate_closed[0], 0) << "the gate is idle";
    }
}

// Another program creates a front (or a back) recording's name and holds it open without
// writing while the recorder creates its two files of the next recording and writes them in
// turn, closing both at the end. The recorder's writes wait for that program's close, as for a
// file of the current event, and no longer. (Its front file went to the next event and its back
// file joined the held one's, or the other way round: the file of the next event waited for the
// close of the recorder's other file, which the recorder makes only after its writes, for good.)
TEST(SUITE(GlueLockClose), AnotherProgramsHeldCreatedFileDelaysTheRecorderOnly) {
  for (const char *mount : {"", "io_sched"})
    for (const char held : {'F', 'R'}) {
      SCOPED_TRACE(std::string(mount) + ", held channel " + held);
      LVolume v("--sysfiles");
      ASSERT_EQ(v.Mount(mount), 0);
      TwoCameras(v);
      const std::string other = "normal/" + ChanName(1, held);
      const std::string front = "normal/" + ChanName(2, 'F'), back = "normal/" + ChanName(2, 'R');
      const std::string fdata = test_pattern(trfs2_write_unit_size + 1000, 41);
      const std::string bdata = test_pattern(trfs2_write_unit_size + 2000, 42);
      const int o = kstub::vfs_open(v.P(other), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(o, 0);
      std::atomic<bool> stop{false}, created{false}, released{false}, other_closed{false};
      Doing doing;
      std::vector<std::string> failures;
      auto recorder = [&] {
        doing.Set(0, "the recorder's creates");
        const int f = kstub::vfs_open(v.P(front), O_CREAT | O_WRONLY, 0644);
        const int b = kstub::vfs_open(v.P(back), O_CREAT | O_WRONLY, 0644);
        created = true;
        if (f < 0 || b < 0) {
          failures.push_back("create " + std::to_string(f) + " " + std::to_string(b));
          return;
        }
        doing.Set(0, "the first write of the front file");
        if (kstub::vfs_write(f, fdata.data(), fdata.size()) != static_cast<ssize_t>(fdata.size()))
          failures.push_back("front write");
        doing.Set(0, "the first write of the back file");
        if (kstub::vfs_write(b, bdata.data(), bdata.size()) != static_cast<ssize_t>(bdata.size()))
          failures.push_back("back write");
        if (!released) failures.push_back("the recorder wrote before the held file's close");
        doing.Set(0, "the recorder closing");
        if (kstub::vfs_close(f) != 0 || kstub::vfs_close(b) != 0) failures.push_back("close");
        doing.Set(0, "the recorder done");
      };
      auto holder = [&] {
        doing.Set(1, "the other program holding its file");
        while (!created && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Until the recorder's first write waits at the gate.
        std::vector<char> waits(16384);
        const std::string line = "the write gate of " + front + " ";
        while (!stop) {
          waits_render(waits.data(), static_cast<int>(waits.size()));
          if (std::strstr(waits.data(), line.c_str())) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        released = true;
        other_closed = kstub::vfs_close(o) == 0;
        doing.Set(1, "the other program done");
      };
      kstub_printk_capture_begin();
      const bool ended = RunBounded({recorder, holder}, kShortBound, stop, doing);
      const std::string log = kstub_printk_capture_end();
      ASSERT_TRUE(ended);
      EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures) << "\n" << log;
      EXPECT_TRUE(other_closed);
      EXPECT_TRUE(v.Read(front) == fdata);
      EXPECT_TRUE(v.Read(back) == bdata);
      EXPECT_EQ(v.Read(other), "");
      trfs2_sb_info *sbi = SBI(kstub::vfs_cached_dentry(v.mnt)->d_sb);
      EXPECT_EQ(sbi->gate_open[0] + sbi->gate_next[0] + sbi->gate_closed[0], 0) << "the gate is idle";
    }
}

// Another program creates a front recording's name after the recorder has created both files
// of its recording and before it writes them: that file goes to the next event and the
// recorder's files both stay in theirs (one moved on with it would wait for the close of the
// other, which the recorder makes only after its writes: for good).
TEST(SUITE(GlueLockClose), AnotherProgramsCreateBetweenTheRecordersCreatesAndWrites) {
  LVolume v("--sysfiles");
  ASSERT_EQ(v.Mount(), 0);
  TwoCameras(v);
  std::atomic<int> step{0};
  std::atomic<bool> stop{false};
  Doing doing;
  std::vector<std::string> failures;
  auto await = [&](int s) {
    while (step < s && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  auto recorder = [&] {
    const int f = kstub::vfs_open(v.P("normal/" + ChanName(1, 'F')), O_CREAT | O_WRONLY, 0644);
    const int b = kstub::vfs_open(v.P("normal/" + ChanName(1, 'R')), O_CREAT | O_WRONLY, 0644);
    step = 1;
    await(2);
    doing.Set(0, "the recorder's writes");
    if (f < 0 || b < 0 || kstub::vfs_write(f, "front", 5) != 5 || kstub::vfs_write(b, "back", 4) != 4 ||
        kstub::vfs_close(f) != 0 || kstub::vfs_close(b) != 0)
      failures.push_back("recording");
    step = 3;
    doing.Set(0, "done");
  };
  std::atomic<bool> other_ok{false};
  auto other = [&] {
    await(1);
    const int o = kstub::vfs_open(v.P("normal/" + ChanName(2, 'F')), O_CREAT | O_WRONLY, 0644);
    step = 2;
    doing.Set(1, "the other program holding its file");
    await(3);
    other_ok = o >= 0 && kstub::vfs_close(o) == 0;
    doing.Set(1, "done");
  };
  kstub_printk_capture_begin();
  const bool ended = RunBounded({recorder, other}, kShortBound, stop, doing);
  const std::string log = kstub_printk_capture_end();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures) << "\n" << log;
  EXPECT_TRUE(other_ok);
  EXPECT_EQ(v.Read("normal/" + ChanName(1, 'R')), "back");
}

// Another program creates a front recording's name between the recorder's creates of its front
// and back files, and holds it until the recorder is done. That file waits for the next event;
// the recorder's back file joins its front file's event, and the recording writes and closes at
// once. (The back file followed the waiting file into the next event and waited for the front
// file's close, which the recorder makes only after writing both: for good.)
TEST(SUITE(GlueLockClose), AnotherProgramsCreateBetweenTheRecordersTwoCreates) {
  LVolume v("--sysfiles");
  ASSERT_EQ(v.Mount(), 0);
  TwoCameras(v);
  std::atomic<int> step{0};
  std::atomic<bool> stop{false};
  Doing doing;
  std::vector<std::string> failures;
  auto await = [&](int s) {
    while (step < s && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  auto recorder = [&] {
    const int f = kstub::vfs_open(v.P("normal/" + ChanName(1, 'F')), O_CREAT | O_WRONLY, 0644);
    step = 1;
    await(2);
    const int b = kstub::vfs_open(v.P("normal/" + ChanName(1, 'R')), O_CREAT | O_WRONLY, 0644);
    doing.Set(0, "the recorder's writes");
    if (f < 0 || b < 0 || kstub::vfs_write(f, "front", 5) != 5 || kstub::vfs_write(b, "back", 4) != 4 ||
        kstub::vfs_close(f) != 0 || kstub::vfs_close(b) != 0)
      failures.push_back("recording");
    step = 3;
    doing.Set(0, "done");
  };
  std::atomic<bool> other_ok{false};
  auto other = [&] {
    await(1);
    const int o = kstub::vfs_open(v.P("normal/" + ChanName(2, 'F')), O_CREAT | O_WRONLY, 0644);
    step = 2;
    doing.Set(1, "the other program holding its file");
    await(3);
    other_ok = o >= 0 && kstub::vfs_close(o) == 0;
    doing.Set(1, "done");
  };
  kstub_printk_capture_begin();
  const bool ended = RunBounded({recorder, other}, kShortBound, stop, doing);
  const std::string log = kstub_printk_capture_end();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures) << "\n" << log;
  EXPECT_TRUE(other_ok);
  EXPECT_EQ(v.Read("normal/" + ChanName(1, 'R')), "back");
  trfs2_sb_info *sbi = SBI(kstub::vfs_cached_dentry(v.mnt)->d_sb);
  EXPECT_EQ(sbi->gate_open[0] + sbi->gate_next[0] + sbi->gate_closed[0], 0) << "the gate is idle";
}

// Another program creates a front recording's name while the recorder's recording is open (the
// file goes to the next event) and closes it without writing before that recording ends. The
// recorder's next recording then writes at once: the file that left the next event leaves
// no channel behind there that a later file would wait behind, with no event left to end.
TEST(SUITE(GlueLockClose), AFileOfTheNextEventClosedBeforeItBeganLeavesNothingToWaitFor) {
  LVolume v("--sysfiles");
  ASSERT_EQ(v.Mount(), 0);
  TwoCameras(v);
  std::atomic<bool> stop{false};
  Doing doing;
  std::vector<std::string> failures;
  auto recorder = [&] {
    for (int n : {1, 3}) {
      const std::string front = "normal/" + ChanName(n, 'F'), back = "normal/" + ChanName(n, 'R');
      doing.Set(0, "recording " + std::to_string(n));
      const int f = kstub::vfs_open(v.P(front), O_CREAT | O_WRONLY, 0644);
      const int b = kstub::vfs_open(v.P(back), O_CREAT | O_WRONLY, 0644);
      if (f < 0 || b < 0 || kstub::vfs_write(f, "front", 5) != 5 || kstub::vfs_write(b, "back", 4) != 4) {
        failures.push_back("recording " + std::to_string(n));
        return;
      }
      if (n == 1) {
        doing.Set(0, "the other program's file");
        const int o = kstub::vfs_open(v.P("normal/" + ChanName(2, 'F')), O_CREAT | O_WRONLY, 0644);
        if (o < 0 || kstub::vfs_close(o) != 0) failures.push_back("the other program's file");
      }
      if (kstub::vfs_close(f) != 0 || kstub::vfs_close(b) != 0) failures.push_back("close " + std::to_string(n));
    }
    doing.Set(0, "done");
  };
  kstub_printk_capture_begin();
  const bool ended = RunBounded({recorder}, kShortBound, stop, doing);
  const std::string log = kstub_printk_capture_end();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures) << "\n" << log;
  EXPECT_EQ(v.Read("normal/" + ChanName(3, 'R')), "back");
  trfs2_sb_info *sbi = SBI(kstub::vfs_cached_dentry(v.mnt)->d_sb);
  EXPECT_EQ(sbi->gate_open[0] + sbi->gate_next[0] + sbi->gate_closed[0], 0) << "the gate is idle";
}

// Another call takes s_lock just before a killed program waits for it, as a call that came
// between would. In the program's thread (Call), the hook runs at each wait for a mutex: at its
// first killable wait for s_lock with a fatal signal pending, the holder takes s_lock and the
// wait goes on only once it has it, so that it ends with the kill every time. The holder keeps
// s_lock until the program waits for it unkillably (a clean-up that must have it) or its call
// returns, as a call that holds s_lock for a moment would. With kill_at, the kill itself lands
// there: at the program's first killable wait for a lock that kill_at picks, the fatal signal is
// sent, and that lock is the one taken first.
class SLockTakenFirst {
 public:
  explicit SLockTakenFirst(struct mutex *s_lock, std::function<bool(struct mutex *)> kill_at = nullptr)
      : lock_(s_lock), kill_at_(std::move(kill_at)) {
    g_taker = this;
    kstub::set_lock_hook(Hook);
    holder_ = std::thread([this] {
      std::unique_lock<std::mutex> hold(m_);
      cv_.wait(hold, [this] { return take_ || done_; });
      if (done_) return;
      hold.unlock();
      mutex_lock(lock_);
      hold.lock();
      held_ = took_ = true;
      cv_.notify_all();
      cv_.wait(hold, [this] { return done_; });
      mutex_unlock(lock_);
      held_ = false;
      cv_.notify_all();
    });
  }
  ~SLockTakenFirst() {
    GiveBack();
    kstub::set_lock_hook(nullptr);
    g_taker = nullptr;
  }
  // Runs the program's call in this thread with the hook armed.
  template <typename F>
  auto Call(F &&call) {
    t_program = true;
    auto r = call();
    t_program = false;
    GiveBack();
    return r;
  }
  bool Took() {
    std::lock_guard<std::mutex> hold(m_);
    return took_;
  }

 private:
  // The holder gives s_lock back and ends.
  void GiveBack() {
    {
      std::lock_guard<std::mutex> hold(m_);
      done_ = true;
    }
    cv_.notify_all();
    if (holder_.joinable() && holder_.get_id() != std::this_thread::get_id()) holder_.join();
  }
  static void Hook(struct mutex *lock, bool killable) {
    SLockTakenFirst *self = g_taker;
    if (!self || !t_program) return;
    std::unique_lock<std::mutex> hold(self->m_);
    if (killable && !self->take_ && self->kill_at_ && self->kill_at_(lock)) {
      self->lock_ = lock;
      kstub_send_fatal_signal(kstub_current());
    }
    if (lock != self->lock_) return;
    if (killable && !self->take_ && fatal_signal_pending(kstub_current())) {
      self->take_ = true;
      self->cv_.notify_all();
      // A minute is room enough for the holder's thread to run on any machine; past it the
      // wait goes on untaken and the test says so (Took).
      self->cv_.wait_for(hold, std::chrono::seconds(60), [self] { return self->held_; });
    } else if (!killable && self->take_ && !self->done_) {
      self->done_ = true;
      self->cv_.notify_all();
    }
  }
  static inline SLockTakenFirst *g_taker = nullptr;
  static inline thread_local bool t_program = false;
  struct mutex *lock_;  // changes (under m_) only before the holder takes it
  std::function<bool(struct mutex *)> kill_at_;
  std::mutex m_;
  std::condition_variable cv_;
  bool take_ = false, held_ = false, took_ = false, done_ = false;
  std::thread holder_;
};

// A program killed between the create of a recording and its open (the open waited for s_lock
// behind another call): the file it created is counted in and no open of it will ever close.
// The recorder's next recording then writes and closes at once. (The file held its event and
// its channel's place for good: the recorder's file of that channel went to the next event and
// waited for the close of its other file, which the recorder makes only after its writes.)
std::atomic<bool> g_kill_creator{false};
std::atomic<bool> g_created{false};
void KilledAfterCreate(struct inode *dir, struct inode *inode) {
  gate_account_create(dir, inode);
  if (g_kill_creator.exchange(false)) {
    kstub_send_fatal_signal(kstub_current());
    g_created = true;
  }
}

TEST(SUITE(GlueLockClose), AProgramKilledBetweenItsCreateAndOpenHoldsNoEvent) {
  ResetWriteCalls reset;
  wl.gate_create = KilledAfterCreate;
  for (const char killed : {'F', 'R'}) {
    SCOPED_TRACE(std::string("killed creating channel ") + killed);
    LVolume v("--sysfiles");
    ASSERT_EQ(v.Mount(), 0);
    TwoCameras(v);
    trfs2_sb_info *sbi = SBI(kstub::vfs_cached_dentry(v.mnt)->d_sb);
    // The kill lands in the open when another call takes s_lock first, right after the create
    // gives it up.
    int rc = 0;
    const int n = 1;
    {
      SLockTakenFirst other(&sbi->s_lock);
      g_created = false;
      g_kill_creator = true;
      std::thread creator([&] {
        rc = other.Call([&] { return kstub::vfs_open(v.P("normal/" + ChanName(n, killed)), O_CREAT | O_WRONLY, 0644); });
        if (rc >= 0) {
          kstub_clear_fatal_signal(kstub_current());
          EXPECT_EQ(kstub::vfs_close(rc), 0);
        }
      });
      creator.join();
      EXPECT_TRUE(g_created) << "the create never came";
      EXPECT_TRUE(other.Took()) << "no other call took s_lock at the open";
    }
    ASSERT_EQ(rc, -EINTR) << "the kill did not end the open";
    std::atomic<bool> stop{false};
    Doing doing;
    std::vector<std::string> failures;
    auto recorder = [&] {
      doing.Set(0, "the recorder's recording");
      const int f = kstub::vfs_open(v.P("normal/" + ChanName(100, 'F')), O_CREAT | O_WRONLY, 0644);
      const int b = kstub::vfs_open(v.P("normal/" + ChanName(100, 'R')), O_CREAT | O_WRONLY, 0644);
      if (f < 0 || b < 0 || kstub::vfs_write(f, "front", 5) != 5 || kstub::vfs_write(b, "back", 4) != 4 ||
          kstub::vfs_close(f) != 0 || kstub::vfs_close(b) != 0)
        failures.push_back("recording");
      doing.Set(0, "done");
    };
    kstub_printk_capture_begin();
    const bool ended = RunBounded({recorder}, kShortBound, stop, doing);
    const std::string log = kstub_printk_capture_end();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures) << "\n" << log;
    EXPECT_EQ(v.Read("normal/" + ChanName(100, 'R')), "back");
    EXPECT_EQ(v.Read("normal/" + ChanName(n, killed)), "") << "the killed program's file stays, empty";
    EXPECT_EQ(sbi->gate_open[0] + sbi->gate_next[0] + sbi->gate_closed[0], 0) << "the gate is idle";
  }
}

// A program killed while its open for writing of an older recording (made anew, so the ring
// may have removed others for its room) drops the removed names: the open fails, and its open
// record goes with it. (The record stayed: one of the volume's open-file entries taken for good,
// and the recording taken for open.)
std::atomic<bool> g_kill_dropper{false};
std::atomic<bool> g_dropping{false};
int KilledWhileDropping(struct inode *dir, void *record) {
  if (!g_kill_dropper.exchange(false)) return trfs2_get_del_file_list(dir, record);
  auto *rec = static_cast<trfs_del_rec *>(record);
  std::snprintf(rec->name, 64, "%s", ChanName(999, 'F').c_str());  // a name never made
  rec->has = 1;
  rec->more = 0;
  kstub_send_fatal_signal(kstub_current());
  g_dropping = true;
  return 0;
}

TEST(SUITE(GlueLockClose), AProgramKilledWhileItsOpenDropsRemovedNamesKeepsNoOpenRecord) {
  LVolume v("--sysfiles");
  ASSERT_EQ(v.Mount(), 0);
  trfs2_sb_info *sbi = SBI(kstub::vfs_cached_dentry(v.mnt)->d_sb);
  auto records = [&] {
    int n = 0;
    for (const fopn_entry &e : v.Vol()->fopn) n += e.in_use != 0;
    return n;
  };
  // A truncating open makes a recording anew when a newer one follows it.
  const std::string old = "normal/" + ChanName(1, 'F');
  for (const std::string &name : {old, "normal/" + ChanName(2, 'F')}) {
    const int fd = kstub::vfs_open(v.P(name), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(kstub::vfs_write(fd, "old", 3), 3);
    ASSERT_EQ(kstub::vfs_close(fd), 0);
  }
  core.get_del_file_list = KilledWhileDropping;
  // The kill lands when another call takes s_lock first, right after the drop gives it up for
  // the look-up.
  int rc = 0;
  {
    SLockTakenFirst other(&sbi->s_lock);
    g_dropping = false;
    g_kill_dropper = true;
    std::thread opener([&] {
      rc = other.Call([&] { return kstub::vfs_open(v.P(old), O_WRONLY | O_TRUNC); });
      if (rc >= 0) {
        kstub_clear_fatal_signal(kstub_current());
        EXPECT_EQ(kstub::vfs_close(rc), 0);
      }
    });
    opener.join();
    EXPECT_TRUE(other.Took()) << "no other call took s_lock in the drop";
  }
  core.get_del_file_list = trfs2_get_del_file_list;
  ASSERT_TRUE(g_dropping) << "the open made no recording anew";
  ASSERT_EQ(rc, -EINTR) << "the kill did not end the drop";
  EXPECT_EQ(records(), 0) << "an open record outlived its failed open";
  const int fd = kstub::vfs_open(v.P(old), O_WRONLY);
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    EXPECT_EQ(kstub::vfs_write(fd, "new", 3), 3);
    EXPECT_EQ(kstub::vfs_close(fd), 0);
  }
  EXPECT_EQ(v.Read(old), "new");
  EXPECT_EQ(records(), 0);
}

// The last close of a dying program (a fatal signal pending) while another call holds s_lock:
// the file ends all the same, with the bytes its writes reported. (The close gave up: its open
// record stayed taken for good and the buffered bytes were lost.)
TEST(SUITE(GlueLockClose), ADyingProgramsLastCloseEndsItsFile) {
  for (const char *name : {"normal/2024_0101_000001_A_F_N.mp4", "event/2024_0101_000001_A_F_E.mp4"}) {
    SCOPED_TRACE(name);
    LVolume v("--sysfiles");
    ASSERT_EQ(v.Mount(), 0);
    TwoCameras(v);
    trfs2_sb_info *sbi = SBI(kstub::vfs_cached_dentry(v.mnt)->d_sb);
    const std::string mine = name;
    int rc = 1;
    std::thread dying([&] {
      const int fd = kstub::vfs_open(v.P(mine), O_CREAT | O_WRONLY, 0644);
      if (fd < 0 || kstub::vfs_write(fd, "mine", 4) != 4) return;
      mutex_lock(&sbi->s_lock);
      std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        mutex_unlock(&sbi->s_lock);
      });
      kstub_send_fatal_signal(kstub_current());
      rc = kstub::vfs_close(fd);
      other.join();
    });
    dying.join();
    EXPECT_EQ(rc, 0);
    int records = 0;
    for (const fopn_entry &e : v.Vol()->fopn) records += e.in_use != 0;
    EXPECT_EQ(records, 0);
    EXPECT_EQ(v.Read(mine), "mine");
  }
}

// A program killed while its write flushes a unit: the write buffer its write filled, or the
// update buffer its rewrite displaced (holding another run), each shared with program B's open
// of a "myfolder" file, or the program's own recording. The kill lands while the flush waits:
// for its lock (s_lock; the write queue's with the write thread, which then writes the unit),
// or for the core's. Only the killed call ends (with the bytes it placed, or -EINTR): the unit
// stays in its buffer, B hears nothing, and the next flush (B's fsync, or the killed program's
// release) writes it; every byte a write answered reads back, live and after a new mount. (The
// flush dropped the unit, and the killed call's -EINTR reached B's fsync and close.)
struct KilledFlush {
  const char *what;
  bool recording;      // the killed program's own recording, else a "myfolder" file it shares with B
  bool update;         // the update buffer's flush, else the write buffer's
  bool core_lock;      // killed waiting for the core's lock, else for the flush's own
  bool release_first;  // the killed program's release comes before B's fsync
  bool hole = false;   // the killed write lies past the unit's end: the hole before it fills the unit
};
const KilledFlush kKilledFlushes[] = {
    {"shared write buffer, its lock, then the release", false, false, false, true},
    {"shared write buffer, its lock, then B's fsync", false, false, false, false},
    {"shared write buffer, the core's lock", false, false, true, false},
    {"shared write buffer filled by a hole, its lock", false, false, false, false, true},
    {"shared update buffer, s_lock, then the release", false, true, false, true},
    {"shared update buffer, s_lock, then B's fsync", false, true, false, false},
    {"shared update buffer, the core's lock", false, true, true, false},
    {"a recording's write buffer, its lock", true, false, false, true},
    {"a recording's update buffer, s_lock", true, true, false, true},
    {"a recording's update buffer, the core's lock", true, true, true, true},
};
std::atomic<task_struct *> g_flush_victim{nullptr};
mux_buf *g_flush_mb = nullptr;
bool FlushDue(const mux_buf *mb) { return mb->w_full || mb->u_flush; }
// "" when the file holds want, else where it first differs (no megabytes in a failure).
std::string Differs(const std::string &got, const std::string &want) {
  if (got == want) return "";
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
  return "sizes " + std::to_string(got.size()) + "/" + std::to_string(want.size()) + ", first difference at " +
         std::to_string(i);
}
// The victim's allocation for a flush meets its signal (the core's lock taken meanwhile).
int KilledAtTheCoresLock(struct file *f, int first, u32 len, u32 *granted) {
  task_struct *self = kstub_current();
  if (self == g_flush_victim && FlushDue(g_flush_mb)) {
    g_flush_victim = nullptr;
    kstub_send_fatal_signal(self);
    return TRFS_E_INTR;
  }
  return trfs2_alloc_clusters(f, first, len, granted);
}

TEST(SUITE(GlueLockClose), AKillThatEndsAFlushsWaitEndsOnlyTheKilledCall) {
  for (const KilledFlush &c : kKilledFlushes) {
    for (const bool thread : {false, true}) {
      // The write thread makes a queued unit's allocation, not the writer.
      if (thread && c.core_lock && !c.update) continue;
      SCOPED_TRACE(std::string(c.what) + (thread ? ", io_sched" : ", io_sched=n"));
      LVolume v("--sysfiles");
      ASSERT_EQ(v.Mount(thread ? "io_sched" : "io_sched=n"), 0);
      if (c.recording) TwoCameras(v);
      trfs2_sb_info *sbi = SBI(kstub::vfs_cached_dentry(v.mnt)->d_sb);
      const size_t unit = trfs2_write_unit_size, four = 4096;
      const std::string name = c.recording ? "normal/" + ChanName(1, 'F') : "myfolder/shared.bin";
      // B's bytes (the killed program's own, before its killed call, for a recording).
      const int b = kstub::vfs_open(v.P(name), O_CREAT | (c.recording ? O_WRONLY : O_RDWR), 0644);
      ASSERT_GE(b, 0);
      const int a = c.recording ? b : kstub::vfs_open(v.P(name), O_WRONLY);
      ASSERT_GE(a, 0);
      std::string want = test_pattern(c.update ? unit + four : unit - four, 11);
      ASSERT_EQ(kstub::vfs_pwrite(b, want.data(), want.size(), 0), static_cast<ssize_t>(want.size()));
      const std::string run(four, 'B'), mine(four, 'A');
      if (c.update) {
        ASSERT_EQ(kstub::vfs_pwrite(b, run.data(), four, 0), static_cast<ssize_t>(four));
        want.replace(0, four, run);
      }
      // The killed call: it fills the write buffer, or displaces the update buffer's run.
      const loff_t at = c.update ? 16 * 4096 : static_cast<loff_t>(c.hole ? unit + four : unit - four);
      mux_buf *mb = mux_of(kstub::vfs_file(a));
      ASSERT_NE(mb, nullptr);
      ssize_t r = 0;
      bool killed = false, took = true;
      std::thread program([&] {
        if (c.core_lock) {
          g_flush_mb = mb;
          g_flush_victim = kstub_current();
          core.alloc_clusters = KilledAtTheCoresLock;
          r = kstub::vfs_pwrite(a, mine.data(), four, at);
          core.alloc_clusters = &trfs2_alloc_clusters;
          g_flush_victim = nullptr;
        } else {
          // With the write thread a full unit is queued: the flush's lock is the queue's.
          SLockTakenFirst other(&sbi->s_lock, [&](struct mutex *m) {
            if (!FlushDue(mb)) return false;
            return thread && !c.update ? m != &sbi->s_lock && m != &mb->lock && m != &mb->wlock : m == &sbi->s_lock;
          });
          r = other.Call([&] { return kstub::vfs_pwrite(a, mine.data(), four, at); });
          took = other.Took();
        }
        killed = fatal_signal_pending(kstub_current()) != 0;
        kstub_clear_fatal_signal(kstub_current());
      });
      program.join();
      ASSERT_TRUE(killed) << "the kill never landed";
      EXPECT_TRUE(took) << "no other call held the flush's lock";
      // A filled write buffer holds the killed call's bytes: they are the file's. A hole before
      // bytes the call never placed is not.
      EXPECT_EQ(r, c.update || c.hole ? -EINTR : static_cast<ssize_t>(four));
      if (r > 0) want.replace(static_cast<size_t>(at), four, mine);
      if (!c.recording) {
        EXPECT_EQ(Differs(v.Read(name), want), "") << "a third program's read meanwhile";
      }
      // The killed program's release: a task of its own, its fatal signal pending, as a dying
      // program's last close is.
      auto release = [&] {
        int rc = 1;
        std::thread([&] {
          kstub_send_fatal_signal(kstub_current());
          rc = kstub::vfs_close(a);
          kstub_clear_fatal_signal(kstub_current());
        }).join();
        return rc;
      };
      if (c.recording) {
        EXPECT_EQ(release(), 0);
      } else if (c.release_first) {
        EXPECT_EQ(release(), 0);
        EXPECT_EQ(kstub::vfs_fsync(b), 0) << "B's fsync heard of the kill";
        EXPECT_EQ(kstub::vfs_close(b), 0);
      } else {
        EXPECT_EQ(kstub::vfs_fsync(b), 0) << "B's fsync heard of the kill";
        EXPECT_EQ(release(), 0);
        EXPECT_EQ(kstub::vfs_close(b), 0);
      }
      EXPECT_EQ(Differs(v.Read(name), want), "") << "after the closes";
      kstub_printk_capture_begin();
      EXPECT_EQ(kstub::vfs_umount(v.mnt), 0);
      const std::string log = kstub_printk_capture_end();
      EXPECT_EQ(log.find("still taken"), std::string::npos) << log;
      ASSERT_EQ(v.Mount(thread ? "io_sched" : "io_sched=n"), 0);
      EXPECT_EQ(Differs(v.Read(name), want), "") << "after a new mount";
    }
  }
}

// The close ioctl's final flush, with s_lock held, waits (as a close preempted there would)
// until the racing write has returned, 2 s at most.
std::atomic<int> g_close_pause{0};  // 1 armed, 2 the close is in its final flush
std::atomic<bool> g_racing_write_done{false};
int PausingFlush(void *buf, int final) {
  int armed = 1;
  if (final && g_close_pause.compare_exchange_strong(armed, 2)) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!g_racing_write_done && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return mux_buf_flush(buf, final);
}

// A write through the descriptor that the close ioctl is closing (another thread of the
// program), landing while the close holds s_lock: it is refused, the close ends, the file
// holds what was written before the close, and the next file to take the buffers gets only
// its own bytes. (It queued a unit that the write thread, waiting for s_lock, could never
// write while the close waited for it; without the thread it wrote through a buffer the close
// had given back.)
TEST(SUITE(GlueLockClose), AWriteWhileTheCloseIoctlHoldsTheVolume) {
  ResetWriteCalls reset;
  for (const char *mount : {"io_sched", ""}) {
    SCOPED_TRACE(mount);
    LVolume v("--sysfiles");
    ASSERT_EQ(v.Mount(mount), 0);
    wl.buf_flush = PausingFlush;
    const u32 unit = trfs2_write_unit_size;
    const std::string rel = "normal/" + ChanName(1, 'F'), next = "normal/" + ChanName(2, 'F');
    const std::string before = test_pattern(unit + unit / 2, 31), racing = test_pattern(unit, 32);
    const int fd = kstub::vfs_open(v.P(rel), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(kstub::vfs_write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
    g_close_pause = 1;
    g_racing_write_done = false;
    std::atomic<bool> stop{false};
    std::atomic<int> closed{1};
    std::atomic<ssize_t> wrote{1};
    Doing doing;
    auto closer = [&] {
      doing.Set(0, "the close ioctl");
      closed = CloseIoctl(fd);
      doing.Set(0, "the close ioctl done");
    };
    auto writer = [&] {
      doing.Set(1, "the writer waiting for the close's flush");
      while (g_close_pause != 2 && !stop) std::this_thread::yield();
      doing.Set(1, "the racing write");
      wrote = kstub::vfs_write(fd, racing.data(), racing.size());
      g_racing_write_done = true;
      doing.Set(1, "the racing write done");
    };
    kstub_printk_capture_begin();
    const bool ended = RunBounded({closer, writer}, kShortBound, stop, doing);
    const std::string log = kstub_printk_capture_end();
    g_close_pause = 0;
    ASSERT_TRUE(ended) << log;
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(wrote, -EBADF);
    EXPECT_EQ(kstub::vfs_close(fd), 0);
    const int nfd = kstub::vfs_open(v.P(next), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(nfd, 0);
    const std::string own = test_pattern(2 * unit + 10, 33);
    EXPECT_EQ(kstub::vfs_write(nfd, own.data(), own.size()), static_cast<ssize_t>(own.size()));
    EXPECT_EQ(kstub::vfs_close(nfd), 0);
    EXPECT_TRUE(v.Read(rel) == before) << v.Read(rel).size();
    EXPECT_TRUE(v.Read(next) == own) << v.Read(next).size();
  }
}

// A writer thread and the close ioctl on the same descriptor with no pause, round after round,
// and a new file opened right after each close (it takes the buffers the close gave back).
// Every write either lands before the close (the file holds exactly the bytes of the writes
// that succeeded) or fails with -EBADF, as does every write after it; the close succeeds and
// the new file holds only its own bytes.
TEST(SUITE(GlueLockClose), TheCloseIoctlAgainstAWriterThread) {
  constexpr int kRounds = 20;
  constexpr u32 kChunk = 65536, kChunks = 12;
  for (const char *mount : {"io_sched", ""}) {
    SCOPED_TRACE(mount);
    LVolume v("--sysfiles");
    ASSERT_EQ(v.Mount(mount), 0);
    const std::string data = test_pattern(kChunk * kChunks, 41);
    for (int round = 0; round < kRounds; round++) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::string rel = "normal/" + ChanName(2 * round + 1, 'F'), next = "normal/" + ChanName(2 * round + 2, 'F');
      const std::string own = test_pattern(trfs2_write_unit_size + 5, 42 + static_cast<u32>(round));
      const int fd = kstub::vfs_open(v.P(rel), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      std::atomic<bool> stop{false};
      std::atomic<u32> landed{0};
      std::atomic<bool> writer_done{false};
      std::vector<std::string> failures;
      std::mutex failures_lock;
      auto fail = [&](const std::string &what) {
        std::lock_guard<std::mutex> hold(failures_lock);
        failures.push_back(what);
      };
      Doing doing;
      auto writer = [&] {
        doing.Set(0, "the writer");
        ssize_t refused = 0;
        for (u32 k = 0; k < kChunks && !stop; k++) {
          const ssize_t w = kstub::vfs_write(fd, data.data() + k * kChunk, kChunk);
          if (refused == 0 && w == static_cast<ssize_t>(kChunk)) {
            landed++;
          } else if (w != -EBADF) {
            fail("write " + std::to_string(k) + ": " + std::to_string(w));
          } else {
            refused = w;
          }
        }
        writer_done = true;
        doing.Set(0, "the writer done");
      };
      auto closer = [&] {
        doing.Set(1, "the closer");
        while (landed < static_cast<u32>(round % 4) && !writer_done && !stop) std::this_thread::yield();
        doing.Set(1, "the close ioctl");
        if (const int c = CloseIoctl(fd); c != 0) fail("close ioctl: " + std::to_string(c));
        doing.Set(1, "the next file");
        const int nfd = kstub::vfs_open(v.P(next), O_CREAT | O_WRONLY, 0644);
        if (nfd < 0 || kstub::vfs_write(nfd, own.data(), own.size()) != static_cast<ssize_t>(own.size()) ||
            kstub::vfs_close(nfd) != 0)
          fail("the next file");
        doing.Set(1, "the closer done");
      };
      kstub_printk_capture_begin();
      const bool ended = RunBounded({writer, closer}, kBound, stop, doing);
      const std::string log = kstub_printk_capture_end();
      ASSERT_TRUE(ended) << log;
      ASSERT_TRUE(failures.empty()) << ::testing::PrintToString(failures) << "\n" << log;
      EXPECT_EQ(kstub::vfs_close(fd), 0);
      const std::string got = v.Read(rel);
      ASSERT_TRUE(got == data.substr(0, landed * kChunk)) << got.size() << " bytes, " << landed << " writes landed";
      ASSERT_TRUE(v.Read(next) == own) << v.Read(next).size();
    }
  }
}


// ---- a seeded mix of programs on one card ----------------------------------------------------

// The recorder's bytes: 16-byte units, each "STMP", its recording's id (serial * 4 + channel)
// and its own offset, so that any read can tell whose bytes it got and from where.
constexpr u32 kStampMagic = 0x504D5453;  // "STMP"
std::string Stamps(u32 rid, u64 off, size_t n) {
  const u64 a = off - off % 16;
  std::string out((off - a + n + 15) / 16 * 16, '\0');
  for (size_t k = 0; k < out.size(); k += 16) {
    const u64 head = kStampMagic | u64{rid} << 32, at = a + k;
    std::memcpy(&out[k], &head, 8);
    std::memcpy(&out[k + 8], &at, 8);
  }
  return out.substr(off - a, n);
}

// What the 16-byte unit at `at` of a read holds, for a fault's message.
std::string Whose(const std::string &data, size_t i, u64 off) {
  const size_t k = i - (off + i) % 16;
  if (k + 16 > data.size()) return "a part unit";
  u64 head, at;
  std::memcpy(&head, &data[k], 8);
  std::memcpy(&at, &data[k + 8], 8);
  if ((head & 0xffffffffu) != kStampMagic) return "no stamp";
  return "recording " + std::to_string((head >> 32) / 4) + "." + std::to_string((head >> 32) % 4) + " at " +
         std::to_string(at);
}

// Several programs share the card, as through the FUSE host, their calls one after another in
// a seeded order: the recorder makes one- and two-channel recordings (every third an event) in
// chunks, and between its chunks other programs work on the oldest recordings: read them, hold
// them open across their removal (by rm or by the ring) and a cut by name, then read, write or
// fstat them; shrink, grow, write, rewrite, rm, rename within and across folders, lock and
// unlock, utime, fsync, stat and list. The flusher writes back now and then. After every call:
// every read got only its own recording's bytes (or zeros where it was cut and grown), the
// recorder never failed and the volume never latched. At the end the recordings left read
// whole, also after a remount.
// The calls whose outcome a program checks exactly hold their recording's lock here: no other
// program changes its size, bytes or mode meanwhile (the ring may still remove it).
std::mutex g_recording_locks[64];
// The recorder's chunks so far: the other programs' threads pace their calls by it.
std::atomic<u64> g_chunks{0};

class Mix {
 public:
  Mix(LVolume &v, u32 seed, size_t who = 0) : v_(v), rng_(seed), who_(who) {}

  // The recorder and the other programs by turns, in one thread: the same seed, the same calls.
  void Run(u32 recordings, Doing &doing) {
    doing_ = &doing;
    while (serial_ < recordings && faults_.empty()) {
      const u32 events = Pick(3) + 1, channels = Pick(2) + 1;
      SetChannels(channels);
      for (u32 e = 0; e < events && faults_.empty(); e++) Record(channels);
    }
    EndHolds();
  }
  // Only the recorder, or only another program until `done`, each in a thread of its own: the
  // calls meet as the kernel lets them (for a longer run by hand).
  void RecordOnly(u32 recordings, Doing &doing) {
    doing_ = &doing;
    clients_ = false;
    Run(recordings, doing);
  }
  void ClientUntil(const std::atomic<bool> &done, Doing &doing) {
    doing_ = &doing;
    // A call every few of the recorder's chunks, as programs that take their time between
    // calls (played back, copied, listed by a person) make them.
    for (u64 seen = g_chunks; !done && faults_.empty(); seen = g_chunks) {
      Between();
      doing_->Set(who_, "waiting for the recorder's next chunks", false);
      while (!done && g_chunks < seen + 8) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EndHolds();
  }
  const std::vector<std::string> &Faults() const { return faults_; }
  const std::map<std::string, u32> &Counts() const { return counts_; }
  // Every recording left reads whole.
  void CheckAll(const char *when, Doing &doing) {
    doing.Set(who_, std::string("listing the recordings ") + when);
    for (const auto &[rid, path] : Recordings()) {
      doing.Set(who_, "reading " + path + " " + when);
      const int fd = kstub::vfs_open(path, O_RDONLY);
      if (fd < 0) {
        Fault(std::string("open ") + when, path, fd);
        continue;
      }
      ReadToEnd(fd, path, rid, 0, std::string("read ") + when);
      kstub::vfs_close(fd);
    }
  }

 private:
  struct Held {
    int fd;
    std::string path;
    u32 rid;
    bool rw;
    u32 left;  // recorder chunks until the holder acts
  };

  u32 Pick(u32 n) { return static_cast<u32>(rng_() % n); }
  std::unique_lock<std::mutex> Exact(u32 rid) { return std::unique_lock<std::mutex>(g_recording_locks[rid % 64]); }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  void Fault(const std::string &call, const std::string &path, long answer, const std::string &more = "") {
    faults_.push_back("step " + std::to_string(step_) + ": " + call + " " + path + " answered " +
                      std::to_string(answer) + (more.empty() ? "" : ": " + more));
  }
  // A call's answer: success, or an answer another program's doing explains.
  bool Ok(const std::string &call, const std::string &path, long answer) {
    if (answer >= 0) return true;
    static const std::set<long> allowed = {-ENOENT, -EACCES, -EPERM, -ENOSPC, -EEXIST, -EMFILE, -ENOMEM, -EBUSY};
    if (!allowed.count(answer)) Fault(call, path, answer);
    counts_[call + " " + std::to_string(answer)]++;
    return false;
  }
  // A call through a held descriptor: the ring may remove a recording open only for reading.
  bool HeldOk(const std::string &call, const std::string &path, u32 rid, long answer) {
    if (answer == -EIO && Gone(rid)) {
      counts_[call + " EIO after the ring removed it"]++;
      return false;
    }
    return Ok(call, path, answer);
  }

  std::vector<std::pair<u32, std::string>> Recordings() {
    std::vector<std::pair<u32, std::string>> out;
    for (const char *folder : {"normal", "event", "myfolder"}) {
      const int fd = kstub::vfs_open(v_.P(folder), O_RDONLY);
      if (!Ok("open folder", folder, fd)) continue;
      std::vector<kstub::DirEntry> names;
      (void)kstub::vfs_getdents(fd, &names, 4096);
      kstub::vfs_close(fd);
      for (const auto &e : names) {
        unsigned serial;
        char chan, letter, kind;
        if (std::sscanf(e.name.c_str(), "2024_0101_%6u_%c_%c_%c.mp4", &serial, &letter, &chan, &kind) == 4)
          out.emplace_back(serial * 4 + (chan == 'R'), v_.P(std::string(folder) + "/" + e.name));
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  bool Gone(u32 rid) {
    for (const auto &r : Recordings())
      if (r.first == rid) return false;
    return true;
  }

  // Each byte read is the recording's own at its offset, or zero (a cut and a grow).
  bool Check(const std::string &call, const std::string &path, u32 rid, u64 off, const std::string &data) {
    const std::string want = Stamps(rid, off, data.size());
    for (size_t i = 0; i < data.size(); i++)
      if (data[i] != want[i] && data[i] != 0) {
        Fault(call, path, static_cast<long>(data.size()),
              "at offset " + std::to_string(off + i) + " " + Whose(data, i, off));
        return false;
      }
    return true;
  }
  void ReadToEnd(int fd, const std::string &path, u32 rid, u64 off, const std::string &call) {
    const size_t chunk = std::array<size_t, 4>{4096, 65536, 131072, 262144}[Pick(4)];
    std::string buf(chunk, '\0');
    for (;;) {
      const ssize_t n = kstub::vfs_pread(fd, buf.data(), chunk, static_cast<loff_t>(off));
      if (!HeldOk(call, path, rid, n) || n == 0) return;
      if (!Check(call, path, rid, off, buf.substr(0, static_cast<size_t>(n)))) return;
      off += static_cast<u64>(n);
      if (off > 64u << 20) return Fault(call, path, static_cast<long>(off), "read on and on");
    }
  }

  void SetChannels(u32 channels) {
    const int dfd = kstub::vfs_open(v_.P("normal"), O_RDONLY);
    trfs_ioctl::cam_status cam{};
    cam.front = 1;
    cam.back = channels == 2;
    const long r = kstub::vfs_ioctl(dfd, trfs_ioctl::SET_CAM_STATUS(TRFS_IOCTL_BASE), reinterpret_cast<unsigned long>(&cam));
    if (r != 0) Fault("channel status", "normal", r);
    kstub::vfs_close(dfd);
  }

  // One event: its channels' files created, written in interleaved chunks, closed.
  void Record(u32 channels) {
    const u32 serial = ++serial_;
    const bool event = serial % 3 == 0;
    kstub_set_clock(1700000000 + serial / 4);  // several events a second, as a busy recorder makes them
    int fds[2] = {-1, -1};
    std::string paths[2];
    for (u32 ch = 0; ch < channels; ch++) {
      char name[64];
      std::snprintf(name, sizeof name, "%s/2024_0101_%06u_A_%c_%c.mp4", event ? "event" : "normal", serial,
                    ch ? 'R' : 'F', event ? 'E' : 'N');
      paths[ch] = v_.P(name);
      doing_->Set(who_, "creating " + paths[ch]);
      fds[ch] = kstub::vfs_open(paths[ch], O_CREAT | O_WRONLY, 0644);
      // Every open for writing takes one of the glue's write buffers until its close: the other
      // programs' threads may hold them all for a while.
      const auto free_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (fds[ch] == -ENOMEM && threads_ && std::chrono::steady_clock::now() < free_by) {
        counts_["record ENOMEM"]++;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        fds[ch] = kstub::vfs_open(paths[ch], O_CREAT | O_WRONLY, 0644);
      }
      if (fds[ch] < 0) Fault("record: create", paths[ch], fds[ch]);
    }
    for (u64 done = 0; done < kFile && faults_.empty(); done += kChunk)
      for (u32 ch = 0; ch < channels && faults_.empty(); ch++) {
        if (fds[ch] < 0) continue;
        doing_->Set(who_, "recording " + paths[ch] + " at " + std::to_string(done));
        const std::string bytes = Stamps(serial * 4 + ch, done, kChunk);
        const ssize_t w = kstub::vfs_write(fds[ch], bytes.data(), bytes.size());
        if (w != static_cast<ssize_t>(kChunk)) Fault("record: write", paths[ch], w, "at " + std::to_string(done));
        g_chunks++;
        Between();
      }
    for (u32 ch = 0; ch < channels; ch++)
      if (fds[ch] >= 0 && kstub::vfs_close(fds[ch]) != 0) Fault("record: close", paths[ch], -1);
    counts_["recordings"] += channels;
  }

  // What the other programs do between two of the recorder's chunks.
  void EndHolds() {
    while (!held_.empty()) Release(held_.size() - 1);
    for (int fd : locked_) Unlock(fd);
    locked_.clear();
  }

  void Between() {
    step_++;
    if (!clients_) return;
    for (size_t k = held_.size(); k-- > 0;)
      if (held_[k].left-- == 0) Release(k);
    if (Chance(0.6)) ClientOp();
    if (Chance(0.1)) kstub::writeback_expired(jiffies, 0);
    if (!locked_.empty() && Chance(0.05)) {
      Unlock(locked_.front());
      locked_.erase(locked_.begin());
    }
    Invariants();
  }

  void Invariants() {
    if (const int e = v_.Vol()->vol_error) Fault("the volume", "", e, "latched");
  }

  void ClientOp() {
    static const std::pair<const char *, u32> kOps[] = {{"read", 12}, {"hold", 10}, {"shrink", 6}, {"grow", 4},
                                                        {"write", 4}, {"rewrite", 1}, {"rm", 3}, {"rename", 5},
                                                        {"chmod", 4}, {"utime", 3}, {"fsync", 3}, {"stat", 4}};
    u32 total = 0;
    for (const auto &o : kOps) total += o.second;
    u32 r = Pick(total);
    std::string op;
    for (const auto &o : kOps) {
      if (r < o.second) {
        op = o.first;
        break;
      }
      r -= o.second;
    }
    const auto recs = Recordings();
    if (recs.size() < 16) return;
    const bool oldest = (op == "hold" || op == "rm") && Chance(0.7);
    const auto &[rid, path] = oldest ? recs[0] : recs[Pick(6)];
    doing_->Set(who_, op + " " + path);
    counts_[op]++;
    if (op == "read") {
      const int fd = kstub::vfs_open(path, O_RDONLY);
      if (!Ok("open", path, fd)) return;
      ReadToEnd(fd, path, rid, 0, "read");
      kstub::vfs_close(fd);
    } else if (op == "hold") {
      Hold(rid, path);
    } else if (op == "shrink") {
      Shrink(rid, path);
    } else if (op == "grow") {
      const auto exact = Exact(rid);
      struct kstat st;
      if (!Ok("stat", path, kstub::vfs_stat(path, &st))) return;
      const loff_t size = st.size + std::array<loff_t, 5>{1, 4096, 5000, 65536, 300000}[Pick(5)];
      if (!Ok("grow", path, kstub::vfs_truncate(path, size))) return;
      const int fd = kstub::vfs_open(path, O_RDONLY);
      if (!Ok("open", path, fd)) return;
      if (Ok("fstat", path, kstub::vfs_fstat(fd, &st)) && st.size != size)
        Fault("grow", path, static_cast<long>(st.size), "grown to " + std::to_string(size));
      ReadToEnd(fd, path, rid, 0, "read-grown");
      kstub::vfs_close(fd);
    } else if (op == "write") {
      const auto exact = Exact(rid);
      const int fd = kstub::vfs_open(path, O_RDWR);
      if (!Ok("open-rw", path, fd)) return;
      struct kstat st;
      if (Ok("fstat", path, kstub::vfs_fstat(fd, &st))) {
        u64 off = rng_() % (static_cast<u64>(st.size) + 1);
        off -= off % std::array<u64, 3>{1, 16, 4096}[Pick(3)];
        const size_t n = std::array<size_t, 3>{100, 4096, 65536}[Pick(3)];
        const std::string bytes = Stamps(rid, off, n);
        Ok("write", path, kstub::vfs_pwrite(fd, bytes.data(), n, static_cast<loff_t>(off)));
        if (Chance(0.5)) Ok("fsync", path, kstub::vfs_fsync(fd));
      }
      CloseOk("close", path, rid, fd);
    } else if (op == "rewrite") {
      const auto exact = Exact(rid);
      const int fd = kstub::vfs_open(path, O_WRONLY);
      if (!Ok("open-wo", path, fd)) return;
      const std::string bytes = Stamps(rid, 0, 131072);
      Ok("write", path, kstub::vfs_pwrite(fd, bytes.data(), bytes.size(), 0));
      CloseOk("close", path, rid, fd);
    } else if (op == "rm") {
      Ok("rm", path, kstub::vfs_unlink(path));
    } else if (op == "rename") {
      const std::string folder = path.substr(0, path.rfind('/')), name = path.substr(path.rfind('/') + 1);
      std::string renamed = name;
      renamed[17] = static_cast<char>('A' + (name[17] - 'A' + 1) % 26);
      const char *where = std::array<const char *, 4>{"normal", "normal", "event", "myfolder"}[Pick(4)];
      const std::string target = folder == v_.P(where) ? folder + "/" + renamed
                                                       : v_.P(std::string(where) + "/" + (Chance(0.5) ? name : renamed));
      const int r = kstub::vfs_rename(path, target, 0);
      if (r != -EINVAL) Ok("rename", path, r);
    } else if (op == "chmod") {
      const auto exact = Exact(rid);
      Lock(path);
    } else if (op == "utime") {
      Ok("utime", path, kstub::vfs_utimes(path, 1700000000, 1700000000));
    } else if (op == "fsync") {
      const int fd = kstub::vfs_open(path, Chance(0.5) ? O_RDONLY : O_RDWR);
      if (!Ok("open", path, fd)) return;
      Ok("fsync", path, kstub::vfs_fsync(fd));
      CloseOk("close", path, rid, fd);
    } else {
      struct kstat st;
      if (Ok("stat", path, kstub::vfs_stat(path, &st)) && st.size > (64 << 20)) Fault("stat", path, static_cast<long>(st.size));
    }
  }

  // A close that writes a held file's buffer: a recording the ring took answers EIO.
  void CloseOk(const std::string &call, const std::string &path, u32 rid, int fd) {
    const bool gone = Gone(rid);
    const int r = kstub::vfs_close(fd);
    if (r == -EIO && gone) {
      counts_["close EIO after the ring removed it"]++;
      return;
    }
    Ok(call, path, r);
  }

  void Hold(u32 rid, const std::string &path) {
    // As many as a few programs hold at a time: the open-file table is not what is tested here.
    if (held_.size() >= (threads_ ? 2u : 6u)) return;
    u32 rw = 0;
    for (const Held &h : held_) rw += h.rw;
    const bool want_rw = Pick(3) == 0 && rw < (threads_ ? 1u : 3u);  // the recorder needs write buffers too
    const int fd = kstub::vfs_open(path, want_rw ? O_RDWR : O_RDONLY);
    if (!Ok("open", path, fd)) return;
    const u64 first = std::array<u64, 4>{0, 4096, 65536, kFile / 2}[Pick(4)];
    std::string buf(65536, '\0');
    const ssize_t n = kstub::vfs_pread(fd, buf.data(), buf.size(), static_cast<loff_t>(first));
    if (HeldOk("hold-read", path, rid, n)) Check("hold-read", path, rid, first, buf.substr(0, static_cast<size_t>(n)));
    if (Chance(0.5)) Ok("hold-rm", path, kstub::vfs_unlink(path));
    if (Chance(0.4)) {
      const auto exact = Exact(rid);
      const loff_t size = std::array<loff_t, 4>{0, 5000, 8192, 300000}[Pick(4)];
      Ok("hold-truncate", path, kstub::vfs_truncate(path, size));
    }
    // Held for up to a few dozen of the recorder's chunks: the ring turns past it meanwhile.
    held_.push_back({fd, path, rid, want_rw, Pick(threads_ ? 40 : 300)});
  }

  void Release(size_t k) {
    const Held h = held_[k];
    held_.erase(held_.begin() + static_cast<long>(k));
    doing_->Set(who_, "release " + h.path);
    const u32 action = Pick(3);
    if (action == 0) {
      ReadToEnd(h.fd, h.path, h.rid, 0, "held-read");
    } else if (action == 1 && h.rw) {
      const auto exact = Exact(h.rid);
      const u64 off = Pick(static_cast<u32>(kFile / 4096)) * 4096ull;
      const std::string bytes = Stamps(h.rid, off, 65536);
      HeldOk("held-write", h.path, h.rid, kstub::vfs_pwrite(h.fd, bytes.data(), bytes.size(), static_cast<loff_t>(off)));
    } else {
      struct kstat st;
      if (HeldOk("held-fstat", h.path, h.rid, kstub::vfs_fstat(h.fd, &st)) && st.size > (64 << 20))
        Fault("held-fstat", h.path, static_cast<long>(st.size));
    }
    CloseOk("close", h.path, h.rid, h.fd);
  }

  void Shrink(u32 rid, const std::string &path) {
    const auto exact = Exact(rid);
    const bool by_fd = Chance(0.3);
    const int fd = kstub::vfs_open(path, by_fd ? O_RDWR : O_RDONLY);
    if (!Ok("open", path, fd)) return;
    const loff_t size = std::array<loff_t, 9>{0, 1, 4095, 4096, 5000, 8192, 65636, 200000, kFile / 2}[Pick(9)];
    const int r = by_fd ? kstub::vfs_ftruncate(fd, size) : kstub::vfs_truncate(path, size);
    if (Ok("truncate", path, r)) {
      struct kstat st;
      if (Ok("fstat", path, kstub::vfs_fstat(fd, &st)) && st.size != size && st.size != 0)
        Fault("truncate", path, static_cast<long>(st.size), "cut to " + std::to_string(size));
      std::string buf(65536, '\0');
      const ssize_t n = kstub::vfs_pread(fd, buf.data(), buf.size(), size);
      if (HeldOk("read-past-end", path, rid, n) && n > 0)
        Fault("read-past-end", path, n, "cut to " + std::to_string(size) + ": " + Whose(buf, 0, static_cast<u64>(size)));
      ReadToEnd(fd, path, rid, 0, "read");
    }
    CloseOk("close", path, rid, fd);
  }

  // chmod 444: neither a shrink nor an rm may take it; unlocked a few chunks later.
  void Lock(const std::string &path) {
    if (!Ok("chmod-444", path, kstub::vfs_chmod(path, 0444))) return;
    struct kstat st;
    if (Ok("stat", path, kstub::vfs_stat(path, &st)) && st.size > 0 && Chance(0.5)) {
      const int r = kstub::vfs_truncate(path, st.size / 2);
      if (r != -EACCES && r != -ENOENT) Fault("truncate-locked", path, r);
      if (kstub::vfs_unlink(path) == 0) Fault("rm-locked", path, 0);
    }
    const int fd = kstub::vfs_open(path, O_RDONLY);  // the unlock finds it by its descriptor
    if (fd < 0) return;
    if (Chance(0.5)) locked_.push_back(fd);
    else Unlock(fd, true);
  }
  // held: the caller holds the recording's lock already.
  void Unlock(int fd, bool held = false) {
    struct file *f = kstub::vfs_file(fd);
    struct inode *in = f ? f->f_inode : nullptr;
    if (in && in->i_nlink > 0) {
      // By the name the file has now (a rename may have moved it).
      std::string path;
      u32 rid = 0;
      for (const auto &r : Recordings()) {
        struct kstat st;
        if (kstub::vfs_stat(r.second, &st) == 0 && st.ino == in->i_ino) path = r.second, rid = r.first;
      }
      if (!path.empty()) {
        // Not between another program's chmod 444 and its checks.
        std::unique_lock<std::mutex> exact;
        if (!held) exact = Exact(rid);
        Ok("chmod-644", path, kstub::vfs_chmod(path, 0644));
      }
    }
    kstub::vfs_close(fd);
  }

  static constexpr u64 kFile = 1 << 20, kChunk = 128 << 10;
  LVolume &v_;
  std::mt19937 rng_;
  size_t who_;
  bool clients_ = true;

 public:
  bool threads_ = false;

 private:
  Doing *doing_ = nullptr;
  u32 serial_ = 0, step_ = 0;
  std::vector<Held> held_;
  std::vector<int> locked_;
  std::vector<std::string> faults_;
  std::map<std::string, u32> counts_;
};

class SUITE(GlueMix) : public ::testing::TestWithParam<u32> {};

TEST_P(SUITE(GlueMix), ProgramsSharingTheCardKeepEveryRecordingWhole) {
  // Folders of a few dozen recordings of 1 MiB, each pre-sized to 2 MiB: the rings turn often.
  LVolume v("--sysfiles --mbr --p1-mib 96 --p2-mib 96 --files-per-folder 256 --file-clus 64", true);
  ASSERT_EQ(v.Mount(), 0);
  const unsigned every = kstub::dirty_writeback_centisecs;
  kstub::dirty_writeback_centisecs = 0;  // write-back only by the mix's own passes
  struct Restore {
    unsigned every;
    ~Restore() { kstub::dirty_writeback_centisecs = every; }
  } restore{every};
  // A longer run by hand: DASHCAM_MIX_SEED and DASHCAM_MIX_RECORDINGS; DASHCAM_MIX_THREADS
  // other programs each in a thread of its own beside the recorder's.
  const char *seed = std::getenv("DASHCAM_MIX_SEED"), *count = std::getenv("DASHCAM_MIX_RECORDINGS"),
             *threads = std::getenv("DASHCAM_MIX_THREADS");
  const u32 first = seed ? static_cast<u32>(std::atoi(seed)) : GetParam();
  const u32 recordings = count ? static_cast<u32>(std::atoi(count)) : 100;
  std::vector<std::unique_ptr<Mix>> mixes;
  mixes.push_back(std::make_unique<Mix>(v, first));
  for (int k = 1; k <= (threads ? std::atoi(threads) : 0); k++) {
    mixes.push_back(std::make_unique<Mix>(v, first * 1000 + static_cast<u32>(k), static_cast<size_t>(k)));
    mixes[0]->threads_ = mixes.back()->threads_ = true;
  }
  auto faults = [&] {
    std::vector<std::string> all;
    for (const auto &m : mixes) all.insert(all.end(), m->Faults().begin(), m->Faults().end());
    return all;
  };
  std::atomic<bool> stop{false}, done{false};
  Doing doing;
  std::vector<std::function<void()>> bodies;
  bodies.push_back([&] {
    kstub_printk_capture_begin();
    if (mixes.size() == 1)
      mixes[0]->Run(recordings, doing);
    else
      mixes[0]->RecordOnly(recordings, doing);
    done = true;
    doing.End(0);
    const std::string log = kstub_printk_capture_end();
    if (!mixes[0]->Faults().empty()) std::printf("%s\n", (log.size() > 20000 ? log.substr(log.size() - 20000) : log).c_str());
  });
  for (size_t k = 1; k < mixes.size(); k++)
    bodies.push_back([&, k] {
      mixes[k]->ClientUntil(done, doing);
      doing.End(k);
    });
  // Each call is bounded, not the run: under the sanitizers at a load of 110 the run takes up to
  // 100 s, any one call well under a second. A run that makes progress is stopped only far past
  // that, and says so.
  ASSERT_TRUE(RunBounded(bodies, std::chrono::seconds(15 * 60), stop, doing, kBound));
  ASSERT_TRUE(faults().empty()) << ::testing::PrintToString(faults());
  // The checks at the end read every recording twice: bounded by each call too.
  Bounded(
      [&](Doing &doing) {
        mixes[0]->CheckAll("at the end", doing);
        EXPECT_NE(log_word(v.Vol()->log.blk, LOG_W_FSCK), LOG_FSCK_FORCED) << "nothing on the card is wrong";
        doing.Set(0, "unmounting");
        ASSERT_EQ(kstub::vfs_umount(v.mnt), 0);
        doing.Set(0, "mounting again");
        ASSERT_EQ(v.Mount(), 0);
        mixes[0]->CheckAll("after a remount", doing);
        EXPECT_TRUE(faults().empty()) << ::testing::PrintToString(faults());
        EXPECT_EQ(v.Vol()->vol_error, 0);
      },
      std::chrono::seconds(15 * 60), kBound);
  std::map<std::string, u32> counts;
  for (const auto &m : mixes)
    for (const auto &[what, n] : m->Counts()) counts[what] += n;
  for (const auto &[what, n] : counts) std::printf("  %s: %u\n", what.c_str(), n);
}

INSTANTIATE(Seeds, SUITE(GlueMix), ::testing::Values(1u, 2u));

// A recording locked while it is written is still finished by its own close: the pre-sized
// chain is cut to what was written and the rest goes back to the ring, as for its unlocked
// neighbour, also after a remount. The lock keeps the recording from removal, not from its close.
TEST(SUITE(GlueLockClose), ARecordingLockedWhileWrittenIsCutAtItsClose) {
  LVolume v("--sysfiles --files-per-folder 16 --file-clus 32 --rec-files 2", true);
  ASSERT_EQ(v.Mount(), 0);
  Bounded([&](Doing &) {
    const u32 half = 4u << v.Vol()->cluster_bits;
    auto free_clus = [&] {
      struct kstatfs st{};
      EXPECT_EQ(kstub::vfs_statfs(v.mnt, &st), 0);
      return static_cast<u64>(st.f_bfree);
    };
    auto chain_clus = [&](const std::string &rel) {
      const int fd = kstub::vfs_open(v.P(rel), O_RDONLY);
      if (fd < 0) return u32{0};
      struct file *f = kstub::vfs_file(fd);
      u32 n = 0;
      for (u32 c = fid_of(f->f_inode)->fc; c != FAT_EOC && n <= v.Vol()->num_clusters; n++)
        c = fat_read(f->f_inode->i_sb, c);
      kstub::vfs_close(fd);
      return n;
    };
    std::map<std::string, u64> took;
    for (const int k : {5, 6, 7}) {
      const bool lock = k == 6;
      const std::string rel = "normal/" + RecName(k), data = test_pattern(2 * half, static_cast<u32>(k));
      kstub_set_clock(1700000000 + 60 * k);
      const u64 before = free_clus();
      const int fd = kstub::vfs_open(v.P(rel), O_CREAT | O_RDWR, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(kstub::vfs_write(fd, data.data(), half), static_cast<ssize_t>(half));
      if (lock) {
        ASSERT_EQ(kstub::vfs_chmod(v.P(rel), 0444), 0);
      }
      ASSERT_EQ(kstub::vfs_write(fd, data.data() + half, half), static_cast<ssize_t>(half));
      ASSERT_EQ(kstub::vfs_close(fd), 0);
      took[rel] = before - free_clus();
      EXPECT_EQ(took[rel], 8u) << rel << (lock ? " (locked while written)" : "");
      EXPECT_EQ(chain_clus(rel), 8u) << rel;
      EXPECT_TRUE(v.Read(rel) == data) << rel;
    }
    const u64 free_now = free_clus();
    ASSERT_EQ(kstub::vfs_umount(v.mnt), 0);
    ASSERT_EQ(v.Mount(), 0);
    EXPECT_EQ(free_clus(), free_now) << "after a remount";
    EXPECT_EQ(chain_clus("normal/" + RecName(6)), 8u) << "after a remount";
    EXPECT_EQ(kstub::vfs_unlink(v.P("normal/" + RecName(6))), -EACCES) << "still locked";
    EXPECT_EQ(v.Vol()->vol_error, 0);
  });
}

// The write gate's rule as one invariant: every wait at the gate ends once every program that
// does not wait itself closes what it holds. Played in-process over every interleaving of short
// scripts of two or three programs: creates of any channel's file, first writes (a whole unit,
// which meets the gate at the write, or a few bytes at 8 KiB, which stay buffered and meet it
// at the close), closes in any order, the recorder making its next event's files before the
// current one ends, and other programs' files of any channel. Each program is a thread; a call
// that waits at the gate lets the others go on. A program that still waits once every other one
// is done or waits too is a wait that can never end. Afterwards every file holds what was
// written to it, the recorder's files lie in the ring in the order it made them, and the gate
// is idle. Another program's fsync of a file (through a read-only open of its own) never waits
// at the gate: it writes a first unit that waits for its event at once, so that file may lie
// ahead of the recorder's earlier ones (the order gives way to the fsync).
struct GateScript {
  const char *what;
  // "cF1": create front file 1; "wF1": first write; "xF1": close; "sF1": open read-only, fsync
  // and close (nothing when the file is not there yet)
  std::vector<std::vector<std::string>> progs;
  std::vector<bool> buffered;                   // the kinds of first write played
};

class SUITE(GlueGateInvariant) : public ::testing::TestWithParam<GateScript> {};

const std::vector<bool> kBothWrites{false, true};
INSTANTIATE(
    Scripts, SUITE(GlueGateInvariant),
    ::testing::Values(
        // Another program's file of the recorder's next channel, closed in the recorder's event.
        GateScript{"other's rear written", {{"cF1", "cR1", "wF1", "wR1", "xF1", "xR1"}, {"cR9", "wR9", "xR9"}}, {false}},
        GateScript{"other's rear", {{"cF1", "cR1", "wF1", "wR1", "xF1", "xR1"}, {"cR9", "xR9"}}, {true}},
        // A program closing its next recording before the current one, beside another's file.
        GateScript{"own next closed first", {{"cF1", "wF1", "cF2", "wF2", "xF2", "xF1"}, {"cF9", "xF9"}}, kBothWrites},
        // The recorder's next event made before the current one ends, written before its close.
        GateScript{"own next written first", {{"cF1", "wF1", "cF2", "wF2", "xF1", "xF2"}, {"cR9", "xR9"}}, kBothWrites},
        GateScript{"pipelined", {{"cF1", "wF1", "cF2", "xF1", "wF2", "xF2"}, {"cF9", "wF9", "xF9"}}, {false}},
        // Three programs: files held by programs whose own calls wait.
        GateScript{"three", {{"cF1", "xF1"}, {"cF8", "wF8", "xF8"}, {"cF9", "xF9"}}, {false}},
        // Another program fsyncs the recorder's next event's file while it is open, or after its
        // close was left to the gate.
        GateScript{"other's fsync of the next", {{"cF1", "wF1", "cF2", "wF2", "xF1", "xF2"}, {"sF2"}}, kBothWrites},
        GateScript{"other's fsync of a pending close", {{"cF1", "wF1", "cF2", "wF2", "xF2", "xF1"}, {"sF2"}},
                   kBothWrites},
        GateScript{"other's fsync beside its held file",
                   {{"cF1", "wF1", "cF2", "wF2", "xF2", "xF1"}, {"cR9", "sF2", "xR9"}}, {true}}),
    [](const ::testing::TestParamInfo<GateScript> &info) {
      std::string n;
      for (const char c : std::string(info.param.what)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

// One program of a script: a thread that runs the calls it is given one at a time.
class ScriptProg {
 public:
  explicit ScriptProg(std::function<void(const std::string &)> run)
      : run_(std::move(run)), thread_([this] { Loop(); }) {
    std::unique_lock<std::mutex> hold(lock_);
    cv_.wait(hold, [&] { return pid_ != 0; });
  }
  ~ScriptProg() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Give(const std::string &op) {
    std::lock_guard<std::mutex> hold(lock_);
    op_ = op;
    busy_ = true;
    cv_.notify_all();
  }
  bool Busy() {
    std::lock_guard<std::mutex> hold(lock_);
    return busy_;
  }
  pid_t Pid() const { return pid_; }
  task_struct *Task() const { return task_; }

 private:
  void Loop() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      task_ = kstub_current();
      pid_ = task_->pid;
    }
    cv_.notify_all();
    for (;;) {
      std::string op;
      {
        std::unique_lock<std::mutex> hold(lock_);
        cv_.wait(hold, [&] { return quit_ || busy_; });
        if (quit_ && !busy_) return;
        op = op_;
      }
      run_(op);
      std::lock_guard<std::mutex> hold(lock_);
      busy_ = false;
    }
  }
  std::function<void(const std::string &)> run_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::string op_;
  bool busy_ = false, quit_ = false;
  pid_t pid_ = 0;
  task_struct *task_ = nullptr;
  std::thread thread_;
};

// Whether the program's call waits at a gate now.
bool WaitsAtGate(pid_t pid) {
  std::vector<char> out(16384);
  waits_render(out.data(), static_cast<int>(out.size()));
  const std::string all(out.data());
  const std::string head = std::to_string(pid) + " ";
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(at, end - at);
    if (line.rfind(head, 0) == 0 && line.find("the write gate of") != std::string::npos) return true;
    at = end + 1;
  }
  return false;
}

// Every order of the programs' calls that keeps each program's own order.
void Interleavings(const std::vector<size_t> &left, std::vector<size_t> &now, std::vector<std::vector<size_t>> &all) {
  bool any = false;
  for (size_t p = 0; p < left.size(); p++) {
    if (!left[p]) continue;
    any = true;
    std::vector<size_t> less = left;
    less[p]--;
    now.push_back(p);
    Interleavings(less, now, all);
    now.pop_back();
  }
  if (!any) all.push_back(now);
}

TEST_P(SUITE(GlueGateInvariant), EveryWaitEndsOnceTheOthersClose) {
  const GateScript &script = GetParam();
  std::vector<size_t> lens;
  for (const auto &p : script.progs) lens.push_back(p.size());
  std::vector<std::vector<size_t>> orders;
  std::vector<size_t> now;
  Interleavings(lens, now, orders);
  // The gate is the same code on both volumes; one of them plays the orders.
  if (std::string(TRFS_PICK("v1", "v2")) == "v1") GTEST_SKIP() << "played on the v2 volume";
  for (const bool buffered : script.buffered) {
    SCOPED_TRACE(buffered ? "first writes of a few bytes at 8 KiB" : "first writes of a whole unit");
    LVolume v("--sysfiles");
    ASSERT_EQ(v.Mount(), 0);
    TwoCameras(v);
    trfs2_sb_info *sbi = SBI(kstub::vfs_cached_dentry(v.mnt)->d_sb);
    const std::string unit_data = test_pattern(trfs2_write_unit_size + 100, 7);
    const std::string small = test_pattern(4096, 8);
    const std::string small_file = std::string(8192, '\0') + small;
    int base = 0;
    for (const auto &order : orders) {
      base += 10;
      std::string trace;
      std::mutex fds_lock;
      std::map<std::string, int> fds;
      std::map<std::string, std::string> expect;
      std::vector<std::string> made;  // the recorder's files in the order it made them
      std::vector<std::string> failures;
      std::set<std::string> synced;  // files another program's fsync wrote out
      auto name = [&](const std::string &op) {
        return "normal/" + ChanName(base + (op[2] - '0'), op[1]);
      };
      auto run = [&](const std::string &op) {
        const std::string rel = name(op);
        if (op[0] == 'c') {
          const int fd = kstub::vfs_open(v.P(rel), O_CREAT | O_WRONLY, 0644);
          std::lock_guard<std::mutex> hold(fds_lock);
          if (fd < 0) failures.push_back(op + ": create " + std::to_string(fd));
          fds[op.substr(1)] = fd;
          expect[rel] = "";
          return;
        }
        int fd;
        {
          std::lock_guard<std::mutex> hold(fds_lock);
          fd = fds[op.substr(1)];
        }
        if (op[0] == 's') {
          const int ro = kstub::vfs_open(v.P(rel), O_RDONLY);
          if (ro == -ENOENT) return;
          const int rc = ro < 0 ? ro : kstub::vfs_fsync(ro);
          if (ro >= 0) kstub::vfs_close(ro);
          std::lock_guard<std::mutex> hold(fds_lock);
          if (rc != 0) failures.push_back(op + ": fsync " + std::to_string(rc));
          synced.insert(rel);
          return;
        }
        if (op[0] == 'w') {
          const ssize_t n = buffered ? kstub::vfs_pwrite(fd, small.data(), small.size(), 8192)
                                     : kstub::vfs_write(fd, unit_data.data(), unit_data.size());
          std::lock_guard<std::mutex> hold(fds_lock);
          if (n != static_cast<ssize_t>(buffered ? small.size() : unit_data.size()))
            failures.push_back(op + ": write " + std::to_string(n));
          expect[rel] = buffered ? small_file : unit_data;
        } else {
          const int rc = kstub::vfs_close(fd);
          std::lock_guard<std::mutex> hold(fds_lock);
          if (rc != 0) failures.push_back(op + ": close " + std::to_string(rc));
        }
      };
      std::vector<std::unique_ptr<ScriptProg>> progs;
      for (size_t p = 0; p < script.progs.size(); p++) progs.push_back(std::make_unique<ScriptProg>(run));
      std::vector<size_t> next(script.progs.size(), 0);
      // Runs the calls in the order given; a program whose call waits at the gate is passed
      // over until it is free again.
      auto settle = [&](size_t p, const std::string &op) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (progs[p]->Busy() && std::chrono::steady_clock::now() < until) {
          if (WaitsAtGate(progs[p]->Pid())) {
            if (op[0] == 'x' || op[0] == 's') failures.push_back(op + ": a close or an fsync waits at the gate");
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (progs[p]->Busy()) failures.push_back("program " + std::to_string(p) + " stuck outside the gate");
      };
      std::vector<size_t> pending = order;
      bool stuck = false;
      while (!pending.empty() && !stuck) {
        auto it = std::find_if(pending.begin(), pending.end(), [&](size_t p) { return !progs[p]->Busy(); });
        if (it == pending.end()) {
          // Every program with calls left waits at the gate, and the others are done.
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (it == pending.end() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            it = std::find_if(pending.begin(), pending.end(), [&](size_t p) { return !progs[p]->Busy(); });
          }
          if (it == pending.end()) {
            stuck = true;
            break;
          }
        }
        const size_t p = *it;
        pending.erase(it);
        const std::string &op = script.progs[p][next[p]++];
        trace += std::to_string(p) + ":" + op + " ";
        if (p == 0 && op[0] == 'c') made.push_back(name(op));
        progs[p]->Give(op);
        settle(p, op);
      }
      // The last calls: each ends once the others are done.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!stuck && std::chrono::steady_clock::now() < until) {
        if (std::none_of(progs.begin(), progs.end(), [](const auto &pr) { return pr->Busy(); })) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::string waits(16384, '\0');
      waits_render(waits.data(), static_cast<int>(waits.size()));
      waits.resize(std::strlen(waits.c_str()));
      const bool all_done = std::none_of(progs.begin(), progs.end(), [](const auto &pr) { return pr->Busy(); });
      if (!all_done) {
        ADD_FAILURE() << "a wait that never ends; calls: " << trace << "\n" << waits;
        for (auto &pr : progs)
          if (pr->Busy()) kstub_send_fatal_signal(pr->Task());
      }
      progs.clear();
      ASSERT_TRUE(all_done);
      ASSERT_TRUE(failures.empty()) << trace << ::testing::PrintToString(failures);
      // A close answered before its event began is finished by the glue a moment later.
      for (const auto &[rel, data] : expect) {
        const auto landed_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (v.Read(rel) != data && std::chrono::steady_clock::now() < landed_by)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(v.Read(rel) == data) << rel << "; calls: " << trace;
      }
      ASSERT_EQ(sbi->gate_open[0] + sbi->gate_next[0] + sbi->gate_closed[0], 0) << "the gate is idle; calls: " << trace;
      // The recorder's written files lie in the ring in the order it made them.
      s64 first = -1, last = -1;
      for (const std::string &rel : made) {
        if (expect[rel].empty() || synced.count(rel)) continue;
        const int fd = kstub::vfs_open(v.P(rel), O_RDONLY);
        ASSERT_GE(fd, 0);
        const trfs_fid *fid = fid_of(file_inode(kstub::vfs_file(fd)));
        const s64 fc = fid->fc, span = fid->seg->num_clus;
        kstub::vfs_close(fd);
        if (first < 0) first = fc;
        const s64 at = (fc - first + span) % span;  // from the recorder's first file, around the ring
        ASSERT_GT(at, last) << rel << " lies before the recorder's earlier file; calls: " << trace;
        last = at;
      }
      // Room for the next order's files (the folder's ring is short on this card).
      for (const auto &[rel, data] : expect) ASSERT_EQ(kstub::vfs_unlink(v.P(rel)), 0) << rel;
    }
    EXPECT_EQ(v.Vol()->vol_error, 0);
  }
}

}  // namespace
}  // namespace glue
}  // namespace TRFS_NS
