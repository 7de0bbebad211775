// The glue's write layer through the stand-in's system calls on cards from the independent
// builder: writes of plain files through allocation, the page cache and commit, block
// mapping and bmap; recording files gathered into write units (at once and through the write
// thread), the update buffer, holes, pre-allocation and the read-back check; the recording
// write gates; errors reaching the writer; power cuts at every write of file sequences.
#include <sys/sysmacros.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <map>
#include <memory>
#include <ostream>
#include <string_view>
#include <thread>

#include "kstub/printk.h"
#include "kstub/sched.h"
#include "kstub/slab.h"
#include "kstub/time.h"
#include "kstub/vfs.h"
#include "trfs2_glue.h"
#include "trfs2_test_card.h"
#include "trfs2_test_pattern.h"

namespace TRFS_NS {
namespace glue {
namespace {

namespace io = trfs_ioctl;
constexpr u32 B = TRFS_IOCTL_BASE;
const std::string kType = TRFS_FS_TYPE_NAME;

// The core's own file routines, with its stat and folder reading stood in for from the
// identity the core fills (the core does not offer those yet).
void CoreFiles() {
  core = core_calls{};
  core.filelist_init = [] { return 0; };
  core.filelist_shutdown = [] { return 0; };
  core.filelist_scan = [](struct inode *) { return 0; };
  core.filelist_insert = [](struct inode *, const char *, const char *) { return 0; };
  core.filelist_delete = [](const char *, const char *) { return 0; };
  core.read_stat = [](struct inode *inode, trfs_stat *st) -> int {
    const trfs_fid *fid = fid_of(inode);
    *st = trfs_stat{};
    st->attr = fid->type == FID_DIR ? 0x10 : 0x20;
    st->size = fid->size;
    st->alloc_size = fid->dsize;
    st->cdate = fid->date;
    st->ctime = fid->time;
    return 0;
  };
  core.open_dir = [](struct inode *, struct file *) -> int { return 0; };
  core.close_dir = [](struct file *) -> int { return 0; };
}

// Every allocation request the write path makes: (position, bytes, first-of-event flag).
struct AllocCall {
  u32 pos, len;
  int first;
};
std::vector<AllocCall> g_allocs;
std::mutex g_allocs_lock;
int RecordAlloc(struct file *f, int first, u32 len, u32 *granted) {
  {
    std::lock_guard<std::mutex> hold(g_allocs_lock);
    const int slot = fopn_slot_of(f);
    const u32 pos = slot >= 0 && slot < static_cast<int>(FOPN_ENTRIES) ? vol_of(f->f_inode->i_sb)->fopn[slot].pos : 0;
    g_allocs.push_back({pos, len, first});
  }
  return trfs2_alloc_clusters(f, first, len, granted);
}

// "" when equal, else where the two first differ (no megabytes of bytes in a failure).
std::string Diff(const std::string &got, const std::string &want) {
  if (got == want) return "";
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
  return "sizes " + std::to_string(got.size()) + "/" + std::to_string(want.size()) + ", first difference at " +
         std::to_string(i);
}

std::string RecName(int n, char chan = 'F') {
  char name[40];
  std::snprintf(name, sizeof name, "2024_0101_%06d_A_%c_N.mp4", n, chan);
  return name;
}

// A card from the builder on a crash-test device, mounted through the glue.
struct WVolume {
  Card card;
  kstub::CrashBlockDevice dev;
  const std::string dev_name = std::string("/dev/wcard") + TRFS_PICK("1", "2");
  const std::string mnt = std::string("/mnt/w") + TRFS_PICK("1", "2");
  explicit WVolume(const std::string &options = "--sysfiles") : card(options), dev(card.path) {
    CoreFiles();
    g_allocs.clear();
    EXPECT_EQ(kstub::register_block_device(dev_name, &dev, makedev(179, 7)), 0);
  }
  ~WVolume() {
    kstub_printk_capture_begin();
    (void)kstub::close_all_files();
    (void)kstub::vfs_umount(mnt);
    kstub_printk_capture_end();
    kstub::unregister_block_device(dev_name);
    core = core_calls{};
    wl = write_calls{};
    kstub_fail_alloc_after(-1);
  }
  int Mount(const char *options = "") { return kstub::vfs_mount(dev_name, mnt, kType, 0, options); }
  int Umount() { return kstub::vfs_umount(mnt); }
  std::string P(const std::string &rel) const { return mnt + "/" + rel; }
  // Front and back cameras record.
  void TwoCameras() {
    int fd = kstub::vfs_open(P("normal"), O_RDONLY);
    ASSERT_GE(fd, 0);
    io::cam_status cam{};
    cam.front = 1;
    cam.back = 1;
    ASSERT_EQ(kstub::vfs_ioctl(fd, io::SET_CAM_STATUS(B), reinterpret_cast<unsigned long>(&cam)), 0);
    kstub::vfs_close(fd);
  }
  std::string Read(const std::string &rel) {
    int fd = kstub::vfs_open(P(rel), O_RDONLY);
    if (fd < 0) return "open " + std::to_string(fd);
    std::string out;
    std::vector<char> buf(64 * 1024);
    ssize_t n;
    while ((n = kstub::vfs_read(fd, buf.data(), buf.size())) > 0) out.append(buf.data(), static_cast<size_t>(n));
    kstub::vfs_close(fd);
    return out;
  }
  // Writes the text in chunks of the given size. The bytes written, or the first error.
  static ssize_t WriteChunks(int fd, const std::string &text, size_t chunk) {
    size_t done = 0;
    while (done < text.size()) {
      const size_t n = std::min(chunk, text.size() - done);
      const ssize_t r = kstub::vfs_write(fd, text.data() + done, n);
      if (r < 0) return r;
      done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
  }
};

TEST(SUITE(GlueWrite), PlainFilesGoThroughThePageCacheAndTheCore) {
  WVolume v;
  ASSERT_EQ(v.Mount(), 0);
  const std::string data = test_pattern(100000, 1);
  int fd = kstub::vfs_open(v.P("notes.bin"), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kstub::vfs_write(fd, data.data(), 0), 0);
  EXPECT_EQ(WVolume::WriteChunks(fd, data, 7000), static_cast<ssize_t>(data.size()));
  struct kstat st;
  ASSERT_EQ(kstub::vfs_fstat(fd, &st), 0);
  EXPECT_EQ(st.size, static_cast<loff_t>(data.size()));
  const u32 clu = 1u << v.card.Get("cluster_bits");
  EXPECT_EQ(st.blocks, ((data.size() + clu - 1) / clu * clu) / 512) << "whole clusters, in 512-byte units";
  // bmap: the first block lies in the data area, a block past the allocation is a hole.
  struct file *f = kstub::vfs_file(fd);
  const sector_t b0 = f->f_mapping->a_ops->bmap(f->f_mapping, 0);
  EXPECT_GE(b0, (static_cast<u64>(vol_of(f->f_inode->i_sb)->data_sector)));
  EXPECT_EQ(f->f_mapping->a_ops->bmap(f->f_mapping, (st.blocks * 512) >> 12), 0u);
  // A rewrite in the middle, then the data reads back through the cache and, after a
  // remount, from the card.
  ASSERT_EQ(kstub::vfs_lseek(fd, 5000, SEEK_SET), 5000);
  EXPECT_EQ(kstub::vfs_write(fd, "XYZ", 3), 3);
  std::string expect = data;
  expect.replace(5000, 3, "XYZ");
  EXPECT_EQ(kstub::vfs_fsync(fd), 0);
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  EXPECT_EQ(Diff(v.Read("notes.bin"), expect), "");
  ASSERT_EQ(v.Umount(), 0);
  ASSERT_EQ(v.Mount(), 0);
  EXPECT_EQ(Diff(v.Read("NOTES.BIN"), expect), "");
}

TEST(SUITE(GlueWrite), PlainFilesGetWhatTheCoreGrants) {
  WVolume v;
  ASSERT_EQ(v.Mount(), 0);
  int fd = kstub::vfs_open(v.P("short.bin"), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // The card grants 5000 of 8000 bytes: only those are written, and the short count returned.
  core.alloc_clusters = [](struct file *f, int first, u32 len, u32 *granted) -> int {
    const int rc = trfs2_alloc_clusters(f, first, len, granted);
    *granted = std::min<u32>(*granted, 5000);
    return rc;
  };
  const std::string data = test_pattern(8000, 2);
  kstub_printk_capture_begin();
  EXPECT_EQ(kstub::vfs_write(fd, data.data(), data.size()), 5000);
  core.alloc_clusters = [](struct file *, int, u32, u32 *granted) -> int {
    *granted = 0;
    return TRFS_E_NOSPC;
  };
  EXPECT_EQ(kstub::vfs_write(fd, data.data(), data.size()), -ENOSPC);
  const std::string log = kstub_printk_capture_end();
  EXPECT_NE(log.find("1 name=short.bin"), std::string::npos) << log;
  core.alloc_clusters = &trfs2_alloc_clusters;
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  EXPECT_EQ(Diff(v.Read("short.bin"), data.substr(0, 5000)), "");
}

// A gap that a write leaves in a plain file reads as zeros, whatever its new clusters held
// before (here: old bytes laid on the card's free space behind the file's first cluster).
TEST(SUITE(GlueWrite), AGapInAPlainFileReadsAsZeros) {
  WVolume v;
  ASSERT_EQ(v.Mount(), 0);
  int fd = kstub::vfs_open(v.P("gap.bin"), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kstub::vfs_write(fd, "abc", 3), 3);
  struct file *f = kstub::vfs_file(fd);
  const sector_t first = f->f_mapping->a_ops->bmap(f->f_mapping, 0);
  ASSERT_NE(first, 0u);
  const u32 clu_sectors = (1u << v.card.Get("cluster_bits")) / 512;
  const std::string old = test_pattern(200000, 8);
  ASSERT_EQ(v.dev.write(first * 8 + clu_sectors, old.data(), static_cast<u32>(old.size() / 512)), 0);
  ASSERT_EQ(kstub::vfs_lseek(fd, 150000, SEEK_SET), 150000);
  EXPECT_EQ(kstub::vfs_write(fd, "xyz", 3), 3);
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  const std::string want = "abc" + std::string(150000 - 3, '\0') + "xyz";
  EXPECT_EQ(Diff(v.Read("gap.bin"), want), "");
  ASSERT_EQ(v.Umount(), 0);
  ASSERT_EQ(v.Mount(), 0);
  EXPECT_EQ(Diff(v.Read("gap.bin"), want), "");
}

// Plain files grown as POSIX has them: a grow by ftruncate, then a write past the old end (its
// cluster goes after the grown ones), and a write past a gap of more clusters than one journal
// record holds, each reading back as its bytes and zeros, also after a remount. A write past all
// the room answers ENOSPC and leaves the file's size and blocks and the volume's free count as
// they were; the file then takes a write at its start.
TEST(SUITE(GlueWrite), PlainFilesGrownByTruncateAndByFarWrites) {
  WVolume v("--sysfiles --usr-clus 1000");
  ASSERT_EQ(v.Mount(), 0);
  const u32 cs = 1u << v.card.Get("cluster_bits");
  const std::string data = test_pattern(cs + 1, 3);
  int fd = kstub::vfs_open(v.P("grown.bin"), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kstub::vfs_pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  EXPECT_EQ(kstub::vfs_ftruncate(fd, 2 * cs + 1), 0);
  EXPECT_EQ(kstub::vfs_pwrite(fd, "q", 1, 3 * cs), 1);
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  const loff_t far = loff_t{2 * LOG_MAX_RUNS + 3} * cs + 17;
  fd = kstub::vfs_open(v.P("far.bin"), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kstub::vfs_pwrite(fd, "z", 1, far), 1);
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  struct kstatfs before;
  ASSERT_EQ(kstub::vfs_statfs(v.mnt, &before), 0);
  fd = kstub::vfs_open(v.P("none.bin"), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  kstub_printk_capture_begin();
  EXPECT_EQ(kstub::vfs_pwrite(fd, "n", 1, static_cast<loff_t>(before.f_bfree + 10) * cs), -ENOSPC);
  kstub_printk_capture_end();
  struct kstat st;
  ASSERT_EQ(kstub::vfs_fstat(fd, &st), 0);
  EXPECT_EQ(st.size, 0);
  EXPECT_EQ(st.blocks, 0u);
  struct kstatfs after;
  ASSERT_EQ(kstub::vfs_statfs(v.mnt, &after), 0);
  EXPECT_EQ(after.f_bfree, before.f_bfree);
  EXPECT_EQ(kstub::vfs_pwrite(fd, "ok", 2, 0), 2);
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  const std::string grown = data + std::string(3 * cs - data.size(), '\0') + "q";
  const std::string far_bytes = std::string(static_cast<size_t>(far), '\0') + "z";
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(Diff(v.Read("grown.bin"), grown), "");
    EXPECT_EQ(Diff(v.Read("far.bin"), far_bytes), "");
    EXPECT_EQ(v.Read("none.bin"), "ok");
    ASSERT_EQ(v.Umount(), 0);
    ASSERT_EQ(v.Mount(), 0);
  }
}

// A recording file written in chunks of any size reaches the card in whole write units, one
// allocation each, after one pre-allocation of its chain; a rewrite of its first bytes goes
// through the update buffer and lands after the unit it changes; a hole reads as zeros; the
// card holds it all after a remount. Without and with the write thread.
TEST(SUITE(GlueWrite), RecordingFilesReachTheCardInWriteUnits) {
  for (const char *options : {"io_sched=n", "io_sched=y"}) {
    SCOPED_TRACE(options);
    WVolume v;
    ASSERT_EQ(v.Mount(options), 0);
    core.alloc_clusters = RecordAlloc;
    const u32 unit = trfs2_write_unit_size;
    const std::string name = "normal/" + RecName(1);
    int fd = kstub::vfs_open(v.P(name), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    std::string data = test_pattern(3 * unit + 5000, 3);
    ASSERT_EQ(WVolume::WriteChunks(fd, data.substr(0, unit + unit / 2), 3001), static_cast<ssize_t>(unit + unit / 2));
    // A header rewrite below the write buffer.
    ASSERT_EQ(kstub::vfs_lseek(fd, 0, SEEK_SET), 0);
    ASSERT_EQ(kstub::vfs_write(fd, "HEADER!!", 8), 8);
    data.replace(0, 8, "HEADER!!");
    ASSERT_EQ(kstub::vfs_lseek(fd, unit + unit / 2, SEEK_SET), static_cast<loff_t>(unit + unit / 2));
    ASSERT_EQ(WVolume::WriteChunks(fd, data.substr(unit + unit / 2), 3001), static_cast<ssize_t>(data.size() - unit - unit / 2));
    EXPECT_EQ(kstub::vfs_close(fd), 0);
    std::vector<AllocCall> units;
    {
      std::lock_guard<std::mutex> hold(g_allocs_lock);
      ASSERT_FALSE(g_allocs.empty());
      if (trfs2_pre_alloc_enable) {
        EXPECT_EQ(g_allocs[0].pos, 0u);
        EXPECT_EQ(g_allocs[0].len, fid_of(kstub::vfs_cached_dentry(v.P(name))->d_inode)->rec->file_clus
                                       << v.card.Get("cluster_bits"))
            << "the first write takes the whole chain";
      }
      for (const AllocCall &c : g_allocs)
        if (c.len != 8 && !(trfs2_pre_alloc_enable && &c == &g_allocs[0])) units.push_back(c);
    }
    ASSERT_EQ(units.size(), 4u);
    for (u32 k = 0; k < 3; k++) {
      EXPECT_EQ(units[k].pos, k * unit);
      EXPECT_EQ(units[k].len, unit);
    }
    EXPECT_EQ(units[3].pos, 3 * unit);
    EXPECT_EQ(units[3].len, 5000u) << "the last partial unit at close";
    EXPECT_EQ(Diff(v.Read(name), data), "");
    // A write past the end leaves a hole of zeros.
    const std::string holey = "normal/" + RecName(2);
    fd = kstub::vfs_open(v.P(holey), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kstub::vfs_write(fd, "abc", 3), 3);
    ASSERT_EQ(kstub::vfs_lseek(fd, 10000, SEEK_SET), 10000);
    EXPECT_EQ(kstub::vfs_write(fd, "xyz", 3), 3);
    EXPECT_EQ(kstub::vfs_close(fd), 0);
    const std::string with_hole = "abc" + std::string(10000 - 3, '\0') + "xyz";
    EXPECT_EQ(Diff(v.Read(holey), with_hole), "");
    ASSERT_EQ(v.Umount(), 0);
    ASSERT_EQ(v.Mount(options), 0);
    EXPECT_EQ(Diff(v.Read(name), data), "");
    EXPECT_EQ(Diff(v.Read(holey), with_hole), "");
  }
}

// --- write gates -------------------------------------------------------------------------------------
trfs2_sb_info *Sbi(WVolume &v) { return SBI(kstub::vfs_cached_dentry(v.mnt)->d_sb); }

struct GateState {
  int open, next, closed, started, tokens;
  bool operator==(const GateState &) const = default;
};
std::ostream &operator<<(std::ostream &o, const GateState &g) {
  return o << "open " << g.open << " next " << g.next << " closed " << g.closed << " started " << g.started
           << " tokens " << g.tokens;
}
GateState Gate(trfs2_sb_info *sbi, u32 g = 0) {
  std::lock_guard<std::mutex> hold(sbi->gate_sem[g].m);
  return {sbi->gate_open[g], sbi->gate_next[g], sbi->gate_closed[g], sbi->gate_started[g], sbi->gate_sem[g].count};
}

// Whether the condition holds within a minute: what a test waits for, on a machine that may be
// busy, in place of a fixed sleep.
template <class Cond>
bool Eventually(Cond cond) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// How many calls of the file ("folder/name") the "waits" entry names waiting now: at its
// folder's gate, for a write buffer or for the file's buffer.
int CallsWaiting(const std::string &rel) {
  std::vector<char> out(16384);
  waits_render(out.data(), static_cast<int>(out.size()));
  const std::string all(out.data());
  int n = 0;
  for (size_t at = all.find(" " + rel); at != std::string::npos; at = all.find(" " + rel, at + 1)) {
    const size_t end = at + 1 + rel.size();
    if (end == all.size() || all[end] == ' ' || all[end] == '\n') n++;
  }
  return n;
}
bool Waiting(const std::string &rel) { return CallsWaiting(rel) > 0; }

// A write on a thread of its own, for writes that wait at the gate.
struct AsyncWrite {
  std::string rel;  // the file's folder/name, as the waits entry names it
  std::atomic<bool> done{false};
  std::atomic<ssize_t> result{0};
  std::thread t;
  AsyncWrite(int fd, const std::string &text)
      : rel([fd] {
          const struct dentry *d = kstub::vfs_file(fd)->f_dentry;
          return std::string(reinterpret_cast<const char *>(d->d_parent->d_name.name)) + "/" +
                 reinterpret_cast<const char *>(d->d_name.name);
        }()),
        t([this, fd, text] {
          result = kstub::vfs_write(fd, text.data(), text.size());
          done = true;
        }) {}
  ~AsyncWrite() {
    if (t.joinable()) t.join();
  }
  // Whether the write, once it has reached its wait in the file system, is still waiting a
  // moment later (the wait shows in the waits entry before its first try for a token).
  bool WaitsStill() {
    EXPECT_TRUE(Eventually([this] { return done || Waiting(rel); })) << rel << " never reached a wait";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !done;
  }
};

// The events of one folder, step by step: the channels' files of an event each give a token;
// a channel's next file waits at its first write until the event's files are all closed; only
// the event's first write asks the core to allocate for the whole event; a reader of a file
// of the event opens and closes it without ending its part in the event, and so does a second
// open for writing, which is refused: only the close of its writer does; a file opened for
// reading and writing never waits but its close counts; a file whose open failed counts as
// closed; an existing recording opened again for writing is no file of the event and its close
// ends nothing; a remount leaves every gate idle. A wrong state stops the test: a first write
// after it may wait for good.
TEST(SUITE(GlueGates), EventsOfAFolderStepByStep) {
  WVolume v;
  ASSERT_EQ(v.Mount(), 0);
  v.TwoCameras();
  core.alloc_clusters = RecordAlloc;
  trfs2_sb_info *sbi = Sbi(v);
  std::map<std::string, int> fds;
  std::unique_ptr<AsyncWrite> waiting;
  auto first_flags = [] {
    std::lock_guard<std::mutex> hold(g_allocs_lock);
    std::vector<int> f;
    for (auto &c : g_allocs) f.push_back(c.first);
    g_allocs.clear();
    return f;
  };
  enum Op { OPEN_W, OPEN_RW, OPEN_FAILS, REOPEN_W, OTHER_READER, OTHER_WRITER, WRITE, WRITE_WAITS, CLOSE,
            CLOSE_RELEASES, REMOUNT };
  struct Step {
    Op op;
    const char *file;  // channel letter and number: "F1" front, "R1" back
    GateState after;
    std::vector<int> first_of_event;  // flags of the allocations the step made
  };
  const Step steps[] = {
      {OPEN_W, "F1", {1, 0, 0, 0, 1}, {}},
      {OPEN_W, "R1", {2, 0, 0, 0, 2}, {}},
      {OTHER_READER, "F1", {2, 0, 0, 0, 2}, {}},  // opens, reads and closes: F1's part goes on
      {OTHER_WRITER, "R1", {2, 0, 0, 0, 2}, {}},  // refused (open for writing): ends nothing
      {WRITE, "F1", {2, 0, 0, 1, 1}, {1}},
      {WRITE, "R1", {2, 0, 0, 2, 0}, {0}},
      {OPEN_W, "F2", {2, 1, 0, 2, 0}, {}},  // the front's next file: the next event
      {WRITE_WAITS, "F2", {2, 1, 0, 2, 0}, {}},
      {CLOSE, "F1", {2, 1, 1, 2, 0}, {0}},  // (the close writes the buffered bytes)
      {CLOSE_RELEASES, "R1", {1, 0, 0, 1, 0}, {0, 1}},  // the event ends: F2's token, its write goes on
      {CLOSE, "F2", {0, 0, 0, 0, 0}, {0}},
      {OPEN_RW, "F3", {1, 0, 0, 0, 1}, {}},  // read access: never waits for a token
      {CLOSE, "F3", {0, 0, 0, 0, 0}, {}},    // yet its close ends the event
      {OPEN_FAILS, "F4", {0, 0, 0, 0, 0}, {}},
      {OPEN_W, "F5", {1, 0, 0, 0, 1}, {}},
      {REOPEN_W, "F2", {1, 0, 0, 0, 1}, {}},
      {CLOSE, "F2", {1, 0, 0, 0, 1}, {}},  // F5's event goes on
      {REMOUNT, "", {0, 0, 0, 0, 0}, {}},
  };
  int row = 0;
  for (const Step &st : steps) {
    SCOPED_TRACE("step " + std::to_string(++row) + " " + st.file);
    const std::string f = st.file;
    const std::string path = f.empty() ? "" : v.P("normal/" + RecName(f[1] - '0' + 10 * row, f[0]));
    static std::map<std::string, std::string> paths;
    if (!f.empty() && !paths.count(f)) paths[f] = path;
    switch (st.op) {
      case OPEN_W:
      case OPEN_RW:
        fds[f] = kstub::vfs_open(paths[f], O_CREAT | (st.op == OPEN_W ? O_WRONLY : O_RDWR), 0644);
        ASSERT_GE(fds[f], 0);
        break;
      case REOPEN_W:
        fds[f] = kstub::vfs_open(paths[f], O_WRONLY);
        ASSERT_GE(fds[f], 0);
        break;
      case OTHER_READER:
        EXPECT_EQ(v.Read(paths[f].substr(v.mnt.size() + 1)), "");
        break;
      case OTHER_WRITER:
        kstub_printk_capture_begin();
        EXPECT_EQ(kstub::vfs_open(paths[f], O_WRONLY), -EACCES);
        kstub_printk_capture_end();
        break;
      case OPEN_FAILS:
        core.open_file = [](struct inode *, struct file *, int) -> int { return TRFS_E_ACCESS; };
        EXPECT_EQ(kstub::vfs_open(paths[f], O_CREAT | O_WRONLY, 0644), -EACCES);
        core.open_file = &trfs2_open_file;
        break;
      case WRITE:
        EXPECT_EQ(kstub::vfs_write(fds[f], "data", 4), 4);
        break;
      case WRITE_WAITS:
        waiting = std::make_unique<AsyncWrite>(fds[f], "data");
        EXPECT_TRUE(waiting->WaitsStill());
        break;
      case CLOSE:
        EXPECT_EQ(kstub::vfs_close(fds[f]), 0);
        break;
      case CLOSE_RELEASES:
        EXPECT_EQ(kstub::vfs_close(fds[f]), 0);
        waiting.reset();
        break;
      case REMOUNT:
        kstub::close_all_files();
        ASSERT_EQ(v.Umount(), 0);
        ASSERT_EQ(v.Mount(), 0);
        sbi = Sbi(v);
        break;
    }
    ASSERT_EQ(Gate(sbi), st.after);
    EXPECT_EQ(first_flags(), st.first_of_event);
  }
}

// A channel that finishes its file early and creates its next one must not take the token of
// a slower channel's file of the current event: the slow file would then find the event's
// allocation made for a file of the next event, and the next event none at all.
TEST(SUITE(GlueGates), ANextEventFileNeverTakesACurrentFilesToken) {
  WVolume v;
  ASSERT_EQ(v.Mount(), 0);
  v.TwoCameras();
  int f1 = kstub::vfs_open(v.P("normal/" + RecName(1, 'F')), O_CREAT | O_WRONLY, 0644);
  int r1 = kstub::vfs_open(v.P("normal/" + RecName(1, 'R')), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(f1, 0);
  ASSERT_GE(r1, 0);
  EXPECT_EQ(kstub::vfs_write(f1, "front", 5), 5);
  EXPECT_EQ(kstub::vfs_close(f1), 0);
  int f2 = kstub::vfs_open(v.P("normal/" + RecName(2, 'F')), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(f2, 0);
  EXPECT_EQ(Gate(Sbi(v)).tokens, 1) << "the back file's token";
  {
    AsyncWrite next(f2, "next");
    EXPECT_TRUE(next.WaitsStill()) << "a file of the next event waits although a token is free";
    EXPECT_EQ(kstub::vfs_write(r1, "back", 4), 4) << "the back file finds its token and its room";
    EXPECT_TRUE(next.WaitsStill());
    EXPECT_EQ(kstub::vfs_close(r1), 0);
  }
  EXPECT_EQ(kstub::vfs_close(f2), 0);
  EXPECT_EQ(Diff(v.Read("normal/" + RecName(1, 'R')), "back"), "");
  EXPECT_EQ(Diff(v.Read("normal/" + RecName(2, 'F')), "next"), "");
}

// Files of the next event outnumbering the four write buffers, each waiting at the gate for a
// held file of the current event: at its first write (the pre-allocation), at the unit it
// filled after a first write past its start (bytes that wait for nothing), or at its close
// with such bytes. The held file's write finds a buffer, it writes and closes, and the waiters
// then write whole. (A waiter that kept its buffer while it waited left none to the held file,
// whose write then waited for good.) A held write still waiting after a few seconds fails the
// test, whose waiters are then killed, so that it ends.
TEST(SUITE(GlueGates), WaitersLeaveTheWriteBuffersToTheFileTheyWaitFor) {
  enum How { FIRST_WRITE, UNIT_PAST_START, CLOSE_PAST_START };
  // With io_sched the write buffers are many, and a unit that waited goes through the write queue.
  for (int run = 0; run < 6; run++) {
    const char *options = run < 3 ? "io_sched=n" : "io_sched=y";
    const How how = static_cast<How>(run % 3);
    SCOPED_TRACE(std::string(options) + ", " +
                 (how == FIRST_WRITE ? "first write" : how == UNIT_PAST_START ? "unit past its start" : "close"));
    WVolume v;
    ASSERT_EQ(v.Mount(options), 0);
    v.TwoCameras();
    const int held = kstub::vfs_open(v.P("normal/" + RecName(1)), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(held, 0);
    struct Waiter {
      int fd;
      std::string data, want;  // what it writes from its start (zeros: a gap), what it reads back
      std::atomic<task_struct *> task{nullptr};
      std::atomic<ssize_t> result{1};
      std::atomic<bool> done{false};
      std::thread t;
    };
    const u32 unit = trfs2_write_unit_size;
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int k = 2; k <= 6; k++) {
      auto w = std::make_unique<Waiter>();
      w->fd = kstub::vfs_open(v.P("normal/" + RecName(k)), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(w->fd, 0) << k;
      const std::string bytes = test_pattern(how == FIRST_WRITE ? 64 << 10 : how == UNIT_PAST_START ? unit : 4096, k);
      w->data = w->want = how == FIRST_WRITE ? bytes : std::string(100, '\0') + bytes;
      Waiter *me = w.get();
      w->t = std::thread([me, how] {
        me->task = kstub_current();
        if (how == FIRST_WRITE) {
          me->result = kstub::vfs_write(me->fd, me->data.data(), me->data.size());
        } else {
          // The first 4 KiB past the start, then (the unit's worth) the rest or the close.
          const ssize_t first = kstub::vfs_pwrite(me->fd, me->data.data() + 100, 4096, 100);
          me->result = first != 4096 ? -1
                       : how == UNIT_PAST_START
                           ? kstub::vfs_pwrite(me->fd, me->data.data() + 4196, me->data.size() - 4196, 4196)
                           : kstub::vfs_close(me->fd);
        }
        me->done = true;
      });
      waiters.push_back(std::move(w));
    }
    // A close answers at once; its unit waits in the glue's memory. A write waits in the file
    // system.
    for (int k = 2; k <= 6; k++) {
      const Waiter &w = *waiters[k - 2];
      EXPECT_TRUE(Eventually([&] { return how == CLOSE_PAST_START ? w.done.load() : Waiting("normal/" + RecName(k)); }))
          << k;
    }
    for (auto &w : waiters) EXPECT_EQ(w->done, how == CLOSE_PAST_START) << "waits for the held file's close";
    const std::string mine = test_pattern(64 << 10, 1);
    {
      AsyncWrite write(held, mine);
      if (!Eventually([&] { return write.done.load(); })) {
        ADD_FAILURE() << "the held file's write waits for a write buffer";
        kstub_printk_capture_begin();
        for (auto &w : waiters) {
          while (!w->task) std::this_thread::yield();
          kstub_send_fatal_signal(w->task);
          w->t.join();
          if (how != CLOSE_PAST_START) (void)kstub::vfs_close(w->fd);
        }
        kstub_printk_capture_end();
        continue;
      }
      EXPECT_EQ(write.result, static_cast<ssize_t>(mine.size()));
    }
    EXPECT_EQ(kstub::vfs_close(held), 0);
    // A written file keeps its buffer until its close: the fifth waiter goes on after one.
    for (size_t closed = 0; closed < waiters.size();) {
      for (auto &w : waiters) {
        if (w->fd < 0 || !w->done) continue;
        w->t.join();
        if (how == CLOSE_PAST_START) {
          EXPECT_EQ(w->result, 0);
        } else {
          EXPECT_EQ(w->result, static_cast<ssize_t>(w->data.size() - (how == FIRST_WRITE ? 0 : 4196)));
          EXPECT_EQ(kstub::vfs_close(w->fd), 0);
        }
        w->fd = -1;
        closed++;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(Diff(v.Read("normal/" + RecName(1)), mine), "");
    for (int k = 2; k <= 6; k++) {
      const std::string rel = "normal/" + RecName(k);
      Eventually([&] { return v.Read(rel) == waiters[k - 2]->want; });
      EXPECT_EQ(Diff(v.Read(rel), waiters[k - 2]->want), "") << k;
    }
  }
}

// Whether the thread `pid`'s call waits at a write gate now (the waits entry).
bool WaitsAtTheGate(pid_t pid) {
  std::vector<char> out(16384);
  waits_render(out.data(), static_cast<int>(out.size()));
  // (Appended, not "\n" + ...: GCC 12 at -O3 takes that insert at the front for an overlapping copy.)
  std::string all = "\n", head = "\n";
  all += out.data();
  head += std::to_string(pid);
  head += ' ';
  for (size_t at = all.find(head); at != std::string::npos; at = all.find(head, at + 1))
    if (all.compare(all.find(' ', at + head.size()) + 1, 17, "the write gate of") == 0) return true;
  return false;
}

// Polls `done` for up to 60 s (the state itself, not a time standing for it).
template <typename Done>
bool Within60s(Done done) {
  for (int i = 0; i < 6000 && !done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// Joins a test's thread whose kernel task is `task`. When its call is stuck (the failure is
// already reported), a fatal signal first ends the wait it is in.
void JoinEndingIfStuck(std::thread &t, const std::atomic<task_struct *> &task, bool stuck) {
  if (!stuck) {
    t.join();
    return;
  }
  while (!task) std::this_thread::yield();
  kstub_printk_capture_begin();
  kstub_send_fatal_signal(task);
  t.join();
  kstub_printk_capture_end();
}

// An fsync through any open of a file answers for every write of it that returned, whoever made
// it: a reader's fsync writes out the bytes another open holds in its write buffer (a "myfolder"
// file, a recording), and the unit of a close left to the gate, at once, while the current
// event's file stays open (it never waits at the gate); that close then ends. The card as a
// power cut right after the fsync leaves it holds them. (The fsync wrote out the calling open's
// own buffer only; then it waited at the gate for the pending close's event.)
TEST(SUITE(GlueGates), AnFsyncThroughAnyOpenAnswersForEveryWrite) {
  struct Case {
    const char *what;
    std::string path;
    bool pending;
  };
  const std::string data = test_pattern(4096, 5);
  for (const Case &c : {Case{"myfolder", "myfolder/shared.bin", false}, Case{"recording", "normal/" + RecName(1), false},
                        Case{"pending close", "normal/" + RecName(2), true}}) {
    SCOPED_TRACE(c.what);
    WVolume v;
    ASSERT_EQ(v.Mount(), 0);
    v.TwoCameras();
    const int held = c.pending ? kstub::vfs_open(v.P("normal/" + RecName(1)), O_CREAT | O_WRONLY, 0644) : -1;
    const int writer = kstub::vfs_open(v.P(c.path), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(writer, 0);
    std::string want = data;
    if (c.pending) {
      ASSERT_GE(held, 0);
      want = std::string(100, '\0') + data;
      ASSERT_EQ(kstub::vfs_pwrite(writer, data.data(), data.size(), 100), static_cast<ssize_t>(data.size()));
      ASSERT_EQ(kstub::vfs_close(writer), 0) << "the close answers at once, its unit left to the gate";
    } else {
      ASSERT_EQ(kstub::vfs_write(writer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    const int reader = kstub::vfs_open(v.P(c.path), O_RDONLY);
    ASSERT_GE(reader, 0);
    const std::string cut_image = v.card.path + ".cut";
    if (c.pending) {
      std::atomic<int> synced{1};
      std::atomic<bool> waited{false};
      std::atomic<pid_t> pid{0};
      std::thread syncer([&] {
        pid = kstub_current()->pid;
        synced = kstub::vfs_fsync(reader);
      });
      EXPECT_TRUE(Within60s([&] {
        if (pid != 0 && WaitsAtTheGate(pid)) waited = true;
        return synced != 1 || waited;
      }));
      EXPECT_FALSE(waited) << "the fsync waits at the gate";
      if (waited) {
        EXPECT_EQ(kstub::vfs_close(held), 0);
      }
      syncer.join();
      EXPECT_EQ(synced, 0);
      ASSERT_TRUE(v.dev.save(cut_image));  // the card as a power cut then leaves it
      trfs2_sb_info *sbi = SBI(kstub::vfs_cached_dentry(v.mnt)->d_sb);
      EXPECT_TRUE(Within60s([&] { return sbi->gate_closing == 0; })) << "the pending close ends once its unit is written";
      if (!waited) {
        EXPECT_EQ(kstub::vfs_close(held), 0);
      }
    } else {
      EXPECT_EQ(kstub::vfs_fsync(reader), 0);
    }
    if (access(cut_image.c_str(), F_OK) != 0) {
      ASSERT_TRUE(v.dev.save(cut_image));
    }
    EXPECT_EQ(kstub::vfs_close(reader), 0);
    if (!c.pending) {
      EXPECT_EQ(kstub::vfs_close(writer), 0);
    }
    ASSERT_EQ(v.Umount(), 0);
    kstub::CrashBlockDevice cut(cut_image);
    ASSERT_EQ(kstub::register_block_device("/dev/wkept", &cut, makedev(179, 9)), 0);
    kstub_printk_capture_begin();
    EXPECT_EQ(kstub::vfs_mount("/dev/wkept", v.mnt, kType, 0, ""), 0);
    kstub_printk_capture_end();
    // A recording open at the cut holds its bytes as far as its last sync (the mount gives the
    // rest of its reservation back).
    EXPECT_EQ(Diff(v.Read(c.path).substr(0, want.size()), want), "");
    EXPECT_EQ(v.Umount(), 0);
    kstub::unregister_block_device("/dev/wkept");
    unlink(cut_image.c_str());
  }
}

// Closes left to the gate keep no mux buffer: with a held file of the current event of two
// folders and more pending closes of their next events than there are mux buffers, files still
// open for writing in every mux buffer the holders leave. Past MUX_PENDING_MAX a close writes
// its unit at once. Every unit lands once the holders close. (Each pending close kept its mux
// buffer: five of them and a holder refused every open for writing with ENOMEM.)
TEST(SUITE(GlueGates), PendingClosesKeepNoMuxBuffer) {
  WVolume v;
  ASSERT_EQ(v.Mount(), 0);
  v.TwoCameras();
  // Five in "normal" and the rest in "event": each folder's ring holds a few files of the card.
  auto path = [](u32 k) {
    char name[64];
    if (k <= 6)
      std::snprintf(name, sizeof name, "normal/2024_0101_%06u_A_F_N.mp4", k);
    else
      std::snprintf(name, sizeof name, "event/2024_0101_%06u_A_F_E.mp4", k);
    return std::string(name);
  };
  auto want = [](u32 k) { return std::string(100, '\0') + test_pattern(4096, k); };
  std::vector<int> held;
  for (const u32 k : {1u, 7u}) {
    held.push_back(kstub::vfs_open(v.P(path(k)), O_CREAT | O_WRONLY, 0644));
    ASSERT_GE(held.back(), 0) << k;
  }
  std::vector<u32> pending;
  for (u32 k = 2; pending.size() <= MUX_PENDING_MAX; k++)
    if (k != 7) pending.push_back(k);
  for (const u32 k : pending) {
    const int fd = kstub::vfs_open(v.P(path(k)), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << k;
    const std::string bytes = want(k).substr(100);
    ASSERT_EQ(kstub::vfs_pwrite(fd, bytes.data(), bytes.size(), 100), static_cast<ssize_t>(bytes.size())) << k;
    EXPECT_EQ(kstub::vfs_close(fd), 0) << k;
  }
  const u32 last = pending.back();
  EXPECT_EQ(Diff(v.Read(path(last)), want(last)), "") << "past the bound the close writes at once";
  std::vector<int> open_now;
  // Every mux buffer the holders do not hold.
  for (size_t i = 0; i < MUX_BUFS - held.size(); i++) {
    open_now.push_back(kstub::vfs_open(v.P("myfolder/f" + std::to_string(i)), O_CREAT | O_WRONLY, 0644));
    EXPECT_GE(open_now.back(), 0) << "open for writing beside the pending closes";
  }
  for (const int fd : open_now) {
    if (fd >= 0) {
      EXPECT_EQ(kstub::vfs_close(fd), 0);
    }
  }
  for (const int fd : held) EXPECT_EQ(kstub::vfs_close(fd), 0);
  for (const u32 k : pending) EXPECT_TRUE(Within60s([&] { return v.Read(path(k)) == want(k); })) << k;
}

// The first-of-event flag from the folder's ring at the first write: the file is the first
// since the newest allocation when no file holds clusters yet, or when its entry lies after
// the file with the newest clusters (len) and not after the newest file (le).
TEST(SUITE(GlueGates), FirstOfEventFlagFromTheRing) {
  WVolume v;
  ASSERT_EQ(v.Mount(), 0);
  static int flag;
  core.alloc_clusters = [](struct file *, int first, u32, u32 *granted) -> int {
    flag = first;
    *granted = 0;
    return TRFS_E_NOSPC;
  };
  struct Row {
    s32 first_ent, len, le;  // relative to the file's entry e
    int flag;
  };
  const Row rows[] = {
      {-2, -3, -1, 1},  // len before the ring's first entry: nothing holds clusters yet
      {-3, -3, 0, 1},   // first <= len < le, len < e <= le
      {-3, -3, -1, 0},  // ... e after le
      {-3, 0, 2, 0},    // ... e not after len
      {-3, -1, -1, 0},  // len = le
      {-3, -2, -3, 1},  // len > le (the ring wrapped), e after len
      {-3, 3, 0, 1},    // ... e not after le
      {-3, 1, -2, 0},   // ... le < e <= len
  };
  int n = 0;
  for (const Row &r : rows) {
    const std::string path = v.P("normal/" + RecName(++n));
    int fd = kstub::vfs_open(path, O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    const trfs_fid *fid = fid_of(kstub::vfs_file(fd)->f_inode);
    seg_desc *seg = fid->seg;
    const seg_desc saved = *seg;
    const s32 e = fid->entry;
    ASSERT_GE(e, 3);
    seg->first_ent = static_cast<u32>(e + r.first_ent);
    seg->len = e + r.len;
    seg->le = e + r.le;
    flag = -1;
    kstub_printk_capture_begin();
    EXPECT_EQ(kstub::vfs_write(fd, "x", 1), -ENOSPC);
    kstub_printk_capture_end();
    seg->first_ent = saved.first_ent;
    seg->len = saved.len;
    seg->le = saved.le;
    EXPECT_EQ(flag, r.flag) << "row " << n;
    kstub::vfs_close(fd);
  }
}

// --- errors reach the writer ------------------------------------------------------------------------
// Allocations at this file position fail with a device error.
std::atomic<u32> g_fail_pos{0xFFFFFFFF};
int FailAt(struct file *f, int first, u32 len, u32 *granted) {
  const int slot = fopn_slot_of(f);
  if (slot >= 0 && slot < static_cast<int>(FOPN_ENTRIES) && vol_of(f->f_inode->i_sb)->fopn[slot].pos == g_fail_pos) {
    *granted = 0;
    return TRFS_E_IO;
  }
  return trfs2_alloc_clusters(f, first, len, granted);
}

void WaitForTheThread(int fd) {
  mux_buf *mb = mux_of(kstub::vfs_file(fd));
  ASSERT_NE(mb, nullptr);
  while (mb->completed != mb->queued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A unit the write thread fails to write is reported to the file's writer: by its next write,
// its fsync, its close or the close ioctl, once; a failed final flush at close is the close's
// result even when the update buffer's flush after it succeeds.
TEST(SUITE(GlueWrite), WriteErrorsReachTheWriter) {
  WVolume v;
  ASSERT_EQ(v.Mount("io_sched"), 0);
  const u32 unit = trfs2_write_unit_size;
  core.alloc_clusters = FailAt;
  g_fail_pos = unit;
  const std::string data = test_pattern(2 * unit, 4);
  kstub_printk_capture_begin();
  struct Case {
    const char *how;
    std::function<int(int fd)> report;
  };
  const Case cases[] = {
      {"next write",
       [&](int fd) {
         WaitForTheThread(fd);
         return static_cast<int>(kstub::vfs_write(fd, "x", 1));
       }},
      {"fsync", [](int fd) { return kstub::vfs_fsync(fd); }},
      {"close", [](int fd) { return kstub::vfs_close(fd); }},
      {"close ioctl",
       [](int fd) {
         s32 status = -1;
         return static_cast<int>(kstub::vfs_ioctl(fd, io::FIL_CLOSE(B), reinterpret_cast<unsigned long>(&status)));
       }},
  };
  int n = 0;
  for (const Case &c : cases) {
    int fd = kstub::vfs_open(v.P("normal/" + RecName(++n)), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kstub::vfs_write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size())) << c.how;
    EXPECT_EQ(c.report(fd), -EIO) << c.how;
    (void)kstub::vfs_close(fd);
  }
  // A later write that hears of it fails for its own bytes, which does not tell that bytes
  // reported before are gone: the close still does.
  int fd = kstub::vfs_open(v.P("normal/" + RecName(++n)), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kstub::vfs_write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  WaitForTheThread(fd);
  EXPECT_EQ(kstub::vfs_write(fd, "x", 1), -EIO);
  EXPECT_EQ(kstub::vfs_close(fd), -EIO);
  // Once reported by fsync, the error is not reported again.
  fd = kstub::vfs_open(v.P("normal/" + RecName(++n)), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kstub::vfs_write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  EXPECT_EQ(kstub::vfs_fsync(fd), -EIO);
  EXPECT_EQ(kstub::vfs_fsync(fd), 0);
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  // Without the thread: the final unit fails at close while the rewrite of the header that
  // follows it succeeds.
  ASSERT_EQ(v.Umount(), 0);
  ASSERT_EQ(v.Mount("io_sched=n"), 0);
  fd = kstub::vfs_open(v.P("normal/" + RecName(++n)), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kstub::vfs_write(fd, data.data(), unit + 100), static_cast<ssize_t>(unit + 100));
  ASSERT_EQ(kstub::vfs_lseek(fd, 0, SEEK_SET), 0);
  EXPECT_EQ(kstub::vfs_write(fd, "HDR", 3), 3);
  EXPECT_EQ(kstub::vfs_close(fd), -EIO);
  kstub_printk_capture_end();
  g_fail_pos = 0xFFFFFFFF;
}

// An event of two cameras written and held (a, b), and the front's next file (c) with 4 bytes
// written at 100: buffered, no first write yet, its event not begun.
struct HeldEventAndNext {
  WVolume v;
  const std::string f1 = "normal/" + RecName(1, 'F'), r1 = "normal/" + RecName(1, 'R'), f2 = "normal/" + RecName(2, 'F');
  int a = -1, b = -1, c = -1;
  void Start() {
    ASSERT_EQ(v.Mount(), 0);
    v.TwoCameras();
    a = kstub::vfs_open(v.P(f1), O_CREAT | O_WRONLY, 0644);
    b = kstub::vfs_open(v.P(r1), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(kstub::vfs_write(a, "front", 5), 5);
    EXPECT_EQ(kstub::vfs_write(b, "back", 4), 4);
    c = kstub::vfs_open(v.P(f2), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(c, 0);
    ASSERT_EQ(kstub::vfs_lseek(c, 100, SEEK_SET), 100);
    EXPECT_EQ(kstub::vfs_write(c, "next", 4), 4);
  }
};

// The close of a file whose data never reached the card and whose event has not begun answers
// at once (a close must not wait at the gate): the glue keeps the buffered unit and writes it,
// and ends the file, once the files of the current event are closed.
TEST(SUITE(GlueGates), ACloseWhoseFirstUnitWaitsAnswersAtOnce) {
  HeldEventAndNext e;
  ASSERT_NO_FATAL_FAILURE(e.Start());
  WVolume &v = e.v;
  const std::string &f1 = e.f1, &f2 = e.f2;
  const int a = e.a, b = e.b, c = e.c;
  std::atomic<int> closed{1};
  std::thread closer([&] { closed = kstub::vfs_close(c); });
  Eventually([&] { return closed != 1; });
  EXPECT_EQ(closed, 0) << "answers while the event's files are open";
  EXPECT_EQ(kstub::vfs_close(a), 0);
  EXPECT_EQ(kstub::vfs_close(b), 0);
  closer.join();
  const std::string want = std::string(100, '\0') + "next";
  Eventually([&] { return v.Read(f2) == want; });
  EXPECT_EQ(Diff(v.Read(f2), want), "");
  EXPECT_EQ(Diff(v.Read(f1), "front"), "");
  EXPECT_EQ(Gate(Sbi(v)).open + Gate(Sbi(v)).next, 0) << "the gate is idle";
}

// A close(2)'s flush of such a file answers at once too, leaving the unit to the gate, but an
// fsync answers for the unit without waiting for the event (a host holds the file's lock across
// an fsync, and the writer's next write would wait behind it): the bytes are on the card when it
// returns, the writer's next write answers, and the event's files are untouched. (The fsync
// waited at the gate until the event's files closed.)
TEST(SUITE(GlueGates), AnFsyncWritesAFirstUnitThatWaitsForItsEventAtOnce) {
  HeldEventAndNext e;
  ASSERT_NO_FATAL_FAILURE(e.Start());
  WVolume &v = e.v;
  const std::string &f2 = e.f2;
  const int a = e.a, b = e.b, c = e.c;
  std::atomic<int> flushed{1};
  std::thread flusher([&] { flushed = kstub::vfs_flush(c); });
  Eventually([&] { return flushed != 1; });
  EXPECT_EQ(flushed, 0) << "a close's flush answers while the event's files are open";
  flusher.join();
  std::atomic<int> synced{1};
  std::atomic<bool> waited{false};
  std::thread syncer([&] { synced = kstub::vfs_fsync(c); });
  EXPECT_TRUE(Eventually([&] {
    if (Waiting(f2)) waited = true;
    return synced != 1 || waited;
  }));
  EXPECT_FALSE(waited) << "the fsync waits at the gate";
  if (waited) {
    EXPECT_EQ(kstub::vfs_close(a), 0);
    EXPECT_EQ(kstub::vfs_close(b), 0);
  }
  syncer.join();
  EXPECT_EQ(synced, 0);
  // (its size stays the pre-allocation's until its close)
  EXPECT_EQ(Diff(v.Read(f2).substr(0, 104), std::string(100, '\0') + "next"), "") << "on the card when the fsync returned";
  std::atomic<ssize_t> wrote{-1};
  std::thread writer([&] { wrote = kstub::vfs_write(c, "more", 4); });
  EXPECT_TRUE(Eventually([&] { return wrote != -1; })) << "the writer's next write answers";
  writer.join();
  EXPECT_EQ(wrote, 4);
  if (!waited) {
    EXPECT_EQ(kstub::vfs_close(a), 0);
    EXPECT_EQ(kstub::vfs_close(b), 0);
  }
  EXPECT_EQ(kstub::vfs_close(c), 0);
  EXPECT_EQ(Diff(v.Read(f2), std::string(100, '\0') + "nextmore"), "");
  EXPECT_EQ(Diff(v.Read(e.f1), "front"), "");
  EXPECT_EQ(Gate(Sbi(v)).open + Gate(Sbi(v)).next, 0) << "the gate is idle";
}

// A first write waiting at the gate is named in the "waits" entry with the file it waits for,
// its creator and that it has not written; the line goes once the wait ends.
TEST(SUITE(GlueGates), TheWaitsEntryNamesTheFileAWriteWaitsFor) {
  WVolume v;
  ASSERT_EQ(v.Mount(), 0);
  const std::string held = RecName(1), next = RecName(2);
  int a = kstub::vfs_open(v.P("normal/" + held), O_CREAT | O_WRONLY, 0644);
  int b = kstub::vfs_open(v.P("normal/" + next), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const std::string entry = std::string("/proc/") + TRFS_PROC_DIR + "/waits";
  auto waits = [&] {
    int fd = kstub::vfs_open(entry, O_RDONLY);
    if (fd < 0) return "open " + std::to_string(fd);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = kstub::vfs_read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    kstub::vfs_close(fd);
    return out;
  };
  EXPECT_EQ(waits(), "");
  {
    AsyncWrite w(b, "next");
    ASSERT_TRUE(w.WaitsStill());
    const std::string line = waits();
    EXPECT_NE(line.find(" the write gate of normal/" + next + " event "), std::string::npos) << line;
    const std::string me = std::to_string(kstub_current()->pid);
    EXPECT_NE(line.find("behind " + held + " (created by " + me + ", held by " + me + ", open, not written)"),
              std::string::npos) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    EXPECT_EQ(kstub::vfs_close(a), 0);
  }
  EXPECT_EQ(waits(), "");
  EXPECT_EQ(kstub::vfs_close(b), 0);
}

// Where a writer's fatal signal ends its first unit: at the gate, behind a held file of the current
// event; or, its token taken, at a killable lock of the core (its allocation, the mapping of a
// block while its data goes to the card, its commit). From then on the task's other killable
// waits may fail as well.
struct KillPoint {
  const char *where;
  int core_call;  // 0: the gate; else the core call that meets the signal (1 alloc, 2 map, 3 commit)
  int nth;        // its first call by the writer (the pre-allocation's), or its second
};
std::ostream &operator<<(std::ostream &o, const KillPoint &k) { return o << k.where; }
std::atomic<task_struct *> g_victim{nullptr};
std::atomic<int> g_kill_at{0}, g_kill_nth{0};
// The victim's call of the kind meets its signal (the lock it waits for is taken): the call
// fails as a killed caller's does.
bool KilledHere(int call) {
  task_struct *self = kstub_current();
  if (self != g_victim || g_kill_at != call || --g_kill_nth > 0) return false;
  g_kill_at = 0;
  kstub_send_fatal_signal(self);
  return true;
}

class SUITE(GlueKilledWriter) : public ::testing::TestWithParam<KillPoint> {};

// A second writer's recording in a ring folder whose event a created file holds (the killed
// writer of the many-clients mix): written as a recorder writes, 1 MiB in chunks of 128 KiB,
// and killed at its first unit. The writes it made may be lost, but nothing of them reaches
// the card outside the file's clusters: its close (by the host, in a task of its own) answers,
// the volume stays sound, the file holds its own bytes or none, and the folder records on.
TEST_P(SUITE(GlueKilledWriter), ItsCloseLeavesTheFileAndTheVolumeSound) {
  const KillPoint &kill = GetParam();
  for (const char *options : {"io_sched=n", "io_sched=y"}) {
    SCOPED_TRACE(options);
    // The write thread writes the units through the write queues: the writer's own core calls
    // are its pre-allocation's.
    if ((kill.core_call == 2 || kill.nth == 2) && std::string(options) == "io_sched=y") continue;
    WVolume v;
    ASSERT_EQ(v.Mount(options), 0);
    core.alloc_clusters = [](struct file *f, int first, u32 len, u32 *granted) {
      return KilledHere(1) ? TRFS_E_INTR : trfs2_alloc_clusters(f, first, len, granted);
    };
    core.map_cluster = [](struct inode *inode, u32 index, u32 *clu) {
      return KilledHere(2) ? TRFS_E_INTR : trfs2_map_cluster(inode, index, clu);
    };
    core.commit_alloc_clusters = [](struct file *f, u32 allowed, u32 written) {
      return KilledHere(3) ? TRFS_E_INTR : trfs2_commit_alloc_clusters(f, allowed, written);
    };
    const std::string held = "normal/" + RecName(1), name = "normal/" + RecName(2), next = "normal/" + RecName(3);
    int h = -1;
    if (kill.core_call == 0) {
      h = kstub::vfs_open(v.P(held), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(h, 0);
    }
    const int fd = kstub::vfs_open(v.P(name), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    const std::string mib = test_pattern(1 << 20, 2);
    std::atomic<ssize_t> took{0};
    std::atomic<int> failed{0};
    std::atomic<task_struct *> task{nullptr};
    g_kill_at = kill.core_call;
    g_kill_nth = kill.nth;
    kstub_printk_capture_begin();
    std::thread writer([&] {
      task = kstub_current();
      if (kill.core_call) g_victim = kstub_current();
      for (size_t off = 0; off < mib.size(); off += 128 << 10) {
        const ssize_t r = kstub::vfs_write(fd, mib.data() + off, 128 << 10);
        if (r < 0) {
          failed = static_cast<int>(r);
          break;
        }
        took += r;
        if (fatal_signal_pending(kstub_current())) break;  // the process dies as the call returns
      }
    });
    if (kill.core_call == 0) {
      EXPECT_TRUE(Eventually([&] { return task && (failed != 0 || Waiting(name)); })) << "into its wait at the gate";
      EXPECT_EQ(failed, 0) << "no wait at the gate";
      kstub_send_fatal_signal(task);
    }
    writer.join();
    g_victim = nullptr;
    EXPECT_EQ(g_kill_at.exchange(0), 0) << "no call met the signal";
    if (kill.core_call == 0) {
      EXPECT_LT(failed, 0) << "the wait at the gate ends";
    }
    // Closed in a task of its own, as the host's release is.
    int closed = 1;
    std::thread([&] { closed = kstub::vfs_close(fd); }).join();
    if (h >= 0) {
      EXPECT_EQ(kstub::vfs_close(h), 0);
    }
    kstub_printk_capture_end();
    trfs2_volume *vol = vol_of(kstub::vfs_cached_dentry(v.mnt)->d_sb);
    EXPECT_EQ(vol->vol_error, 0) << "the close of the killed writer's file latched the volume";
    EXPECT_TRUE(closed == 0 || closed == -EINTR || closed == -EIO || closed == -ENOSPC) << closed;
    const std::string got = v.Read(name);
    EXPECT_LE(got.size(), static_cast<size_t>(took)) << "bytes no write reported";
    EXPECT_EQ(Diff(got, mib.substr(0, got.size())), "");
    // The folder records on.
    const int n = kstub::vfs_open(v.P(next), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(n, 0);
    EXPECT_EQ(WVolume::WriteChunks(n, mib, 128 << 10), static_cast<ssize_t>(mib.size()));
    EXPECT_EQ(kstub::vfs_close(n), 0);
    EXPECT_EQ(Diff(v.Read(next), mib), "");
    EXPECT_EQ(vol->vol_error, 0);
    ASSERT_EQ(v.Umount(), 0);
    ASSERT_EQ(v.Mount(options), 0);
    EXPECT_EQ(vol_of(kstub::vfs_cached_dentry(v.mnt)->d_sb)->vol_error, 0);
    EXPECT_EQ(Diff(v.Read(next), mib), "");
    EXPECT_EQ(Diff(v.Read(name), got), "");
  }
}

INSTANTIATE(Points, SUITE(GlueKilledWriter),
             ::testing::Values(KillPoint{"at the gate", 0, 1}, KillPoint{"in the pre-allocation", 1, 1},
                               KillPoint{"in the first unit's allocation", 1, 2},
                               KillPoint{"in the first unit's mapping", 2, 1},
                               KillPoint{"in the pre-allocation's commit", 3, 1},
                               KillPoint{"in the first unit's commit", 3, 2}),
             [](const ::testing::TestParamInfo<KillPoint> &i) { return std::to_string(i.index); });

// A writer of a file in "myfolder" (units of 128 KiB through its write buffer) whose unit's
// mapping fails while the unit goes to the card: the writer was killed as it waited for the
// core's lock, or the chain could not be read. The clusters the unit was given are in the
// file's chain already. Whatever the writer was told, after its close and the file's removal
// (or a cut of it) every cluster in use on the card is in a chain, each chain as long as its
// file (the image tool's recount, as the device's check counts).
struct UserKill {
  const char *where;
  int code;     // what the mapping meets: TRFS_E_INTR (a fatal signal) or TRFS_E_IO
  int nth;      // the writer's mapping call that meets it
  bool remove;  // the file is then removed (else cut to half its size and kept)
};
std::ostream &operator<<(std::ostream &o, const UserKill &k) { return o << k.where; }
std::atomic<int> g_map_fail_nth{0};

class SUITE(GlueKilledUserWriter) : public ::testing::TestWithParam<UserKill> {};

TEST_P(SUITE(GlueKilledUserWriter), EveryClusterStaysInAChain) {
  const UserKill &kill = GetParam();
  WVolume v;
  ASSERT_EQ(v.Mount("io_sched=n"), 0);
  if (kill.code == TRFS_E_INTR) {
    core.map_cluster = [](struct inode *inode, u32 index, u32 *clu) {
      return KilledHere(2) ? TRFS_E_INTR : trfs2_map_cluster(inode, index, clu);
    };
    g_kill_at = 2;
    g_kill_nth = kill.nth;
  } else {
    core.map_cluster = [](struct inode *inode, u32 index, u32 *clu) {
      if (kstub_current() == g_victim && --g_map_fail_nth == 0) return static_cast<int>(TRFS_E_IO);
      return trfs2_map_cluster(inode, index, clu);
    };
    g_map_fail_nth = kill.nth;
  }
  const std::string name = "myfolder/clip.bin";
  const std::string data = test_pattern(1 << 20, 7);
  const int fd = kstub::vfs_open(v.P(name), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  std::atomic<ssize_t> took{0};
  kstub_printk_capture_begin();
  std::thread writer([&] {
    g_victim = kstub_current();
    // A write that found part of its room answers a short count: the next one goes on from there.
    for (size_t off = 0; off < data.size();) {
      const ssize_t r = kstub::vfs_write(fd, data.data() + off, std::min<size_t>(128 << 10, data.size() - off));
      if (r <= 0) break;
      off += static_cast<size_t>(r);
      took += r;
      if (fatal_signal_pending(kstub_current())) break;  // the process dies as the call returns
    }
  });
  writer.join();
  g_victim = nullptr;
  EXPECT_EQ(g_kill_at.exchange(0), 0) << "no mapping met the signal";
  EXPECT_LE(g_map_fail_nth.exchange(0), 0) << "no mapping failed";
  std::thread([&] { (void)kstub::vfs_close(fd); }).join();  // the host's release, a task of its own
  kstub_printk_capture_end();
  const std::string got = v.Read(name);
  // (A unit whose mapping failed part way keeps what reached the card, though its write failed.)
  if (kill.code == TRFS_E_INTR) {
    EXPECT_LE(got.size(), static_cast<size_t>(took)) << "bytes no write reported";
  }
  EXPECT_EQ(Diff(got, data.substr(0, got.size())), "");
  if (kill.remove) {
    EXPECT_EQ(kstub::vfs_unlink(v.P(name)), 0);
  } else {
    EXPECT_EQ(kstub::vfs_truncate(v.P(name), static_cast<loff_t>(got.size() / 2)), 0);
  }
  EXPECT_EQ(vol_of(kstub::vfs_cached_dentry(v.mnt)->d_sb)->vol_error, 0);
  ASSERT_EQ(v.Umount(), 0);
  const std::string image = v.card.path + ".killed";
  ASSERT_TRUE(v.dev.save(image));
  const std::string recount = v.card.Tool("recount --image " + image + " --variant " + std::to_string(kVariant));
  EXPECT_EQ(recount.find("problem="), std::string::npos) << recount;
  std::remove(image.c_str());
}

INSTANTIATE(Points, SUITE(GlueKilledUserWriter),
            ::testing::Values(UserKill{"killed in the first unit, removed", TRFS_E_INTR, 1, true},
                              UserKill{"killed in the first unit's write-back, removed", TRFS_E_INTR, 40, true},
                              UserKill{"killed in a later unit, removed", TRFS_E_INTR, 200, true},
                              UserKill{"killed in a later unit, cut", TRFS_E_INTR, 200, false},
                              UserKill{"a failed mapping in the first unit, removed", TRFS_E_IO, 1, true},
                              UserKill{"a failed mapping in a later unit, removed", TRFS_E_IO, 200, true},
                              UserKill{"a failed mapping in a later unit, cut", TRFS_E_IO, 200, false}),
            [](const ::testing::TestParamInfo<UserKill> &i) { return std::to_string(i.index); });

// The recording its recorder writes is cut by name, or through another descriptor: refused as
// a second write-only open of it is, and the recorder writes on. Its own cut through its own
// descriptor is its to make, and its next write is no new event's first write (that one would
// wait for this event's end, that is for its own close).
TEST(SUITE(GlueGates), ACutOfTheRecordingBeingWritten) {
  for (const char *options : {"io_sched=n", "io_sched=y"}) {
    SCOPED_TRACE(options);
    WVolume v;
    ASSERT_EQ(v.Mount(options), 0);
    const std::string name = "normal/" + RecName(1);
    const std::string mib = test_pattern(1 << 20, 5);
    int fd = kstub::vfs_open(v.P(name), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(WVolume::WriteChunks(fd, mib, 65536), static_cast<ssize_t>(mib.size()));
    for (const loff_t size : {loff_t{0}, loff_t{4096}, loff_t{64 << 20}}) {
      EXPECT_EQ(kstub::vfs_truncate(v.P(name), size), -EACCES) << size;
      const int other = kstub::vfs_open(v.P(name), O_RDWR);
      ASSERT_GE(other, 0);
      EXPECT_EQ(kstub::vfs_ftruncate(other, size), -EACCES) << size;
      EXPECT_EQ(kstub::vfs_close(other), 0);
    }
    EXPECT_EQ(kstub::vfs_open(v.P(name), O_RDWR | O_TRUNC), -EACCES) << "an open that cuts";
    // The recorder's next write, bounded: one that waits at the gate for good is given a token
    // by hand, so that the test fails and ends.
    auto write_on = [&](const char *after) {
      AsyncWrite w(fd, mib);
      if (!Eventually([&] { return w.done.load(); })) {
        up(&Sbi(v)->gate_sem[0]);
        ADD_FAILURE() << "the write after " << after << " waits for good";
        return false;
      }
      EXPECT_EQ(w.result, static_cast<ssize_t>(mib.size())) << after;
      return true;
    };
    ASSERT_TRUE(write_on("the others' cuts"));
    // The recorder's own cut.
    ASSERT_EQ(kstub::vfs_ftruncate(fd, 0), 0);
    ASSERT_EQ(kstub::vfs_lseek(fd, 0, SEEK_SET), 0);
    ASSERT_TRUE(write_on("its own cut"));
    EXPECT_EQ(kstub::vfs_close(fd), 0);
    EXPECT_EQ(Diff(v.Read(name), mib), "");
    EXPECT_EQ(vol_of(kstub::vfs_cached_dentry(v.mnt)->d_sb)->vol_error, 0);
    // Closed, it is anybody's to cut.
    EXPECT_EQ(kstub::vfs_truncate(v.P(name), 4096), 0);
    EXPECT_EQ(Diff(v.Read(name), mib.substr(0, 4096)), "");
  }
}

// An append to a recording with no data (new, or cut to nothing by an open or by name) goes to
// offset 0, not past the pre-allocation its first write takes (shown as its size meanwhile):
// the recording holds the appended bytes, and the volume and its folder stay whole.
TEST(SUITE(GlueWrite), AnAppendToAnEmptiedRecordingWritesAtItsStart) {
  struct Cut {
    const char *how;
    std::function<int(WVolume &, const std::string &)> cut;
  };
  const Cut cuts[] = {
      {"new", [](WVolume &, const std::string &) { return 0; }},
      {"O_WRONLY|O_TRUNC", [](WVolume &v, const std::string &n) { return kstub::vfs_close(kstub::vfs_open(v.P(n), O_WRONLY | O_TRUNC)); }},
      {"O_RDONLY|O_TRUNC", [](WVolume &v, const std::string &n) { return kstub::vfs_close(kstub::vfs_open(v.P(n), O_RDONLY | O_TRUNC)); }},
      {"truncate", [](WVolume &v, const std::string &n) { return kstub::vfs_truncate(v.P(n), 0); }},
  };
  for (const char *options : {"io_sched=n", "io_sched=y"}) {
    SCOPED_TRACE(options);
    WVolume v;
    ASSERT_EQ(v.Mount(options), 0);
    const std::string kept = "normal/" + RecName(1);
    int fd = kstub::vfs_open(v.P(kept), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(WVolume::WriteChunks(fd, test_pattern(200000, 1), 65536), 200000);
    ASSERT_EQ(kstub::vfs_close(fd), 0);
    int n = 1;
    for (const Cut &c : cuts) {
      SCOPED_TRACE(c.how);
      const std::string name = "normal/" + RecName(++n);
      fd = kstub::vfs_open(v.P(name), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      if (std::string(c.how) != "new") {
        ASSERT_EQ(WVolume::WriteChunks(fd, test_pattern(100000, n), 65536), 100000);
      }
      ASSERT_EQ(kstub::vfs_close(fd), 0);
      ASSERT_EQ(c.cut(v, name), 0);
      fd = kstub::vfs_open(v.P(name), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(kstub::vfs_write(fd, "hi\n", 3), 3);
      EXPECT_EQ(kstub::vfs_write(fd, "ho\n", 3), 3);
      EXPECT_EQ(kstub::vfs_close(fd), 0);
      EXPECT_EQ(v.Read(name), "hi\nho\n");
      trfs2_volume *vol = vol_of(kstub::vfs_cached_dentry(v.mnt)->d_sb);
      ASSERT_EQ(vol->vol_error, 0);
      EXPECT_NE(log_word(vol->log.blk, LOG_W_FSCK), LOG_FSCK_FORCED);
    }
    EXPECT_EQ(Diff(v.Read(kept), test_pattern(200000, 1)), "");
    ASSERT_EQ(v.Umount(), 0);
    ASSERT_EQ(v.Mount(options), 0);
    EXPECT_EQ(v.Read("normal/" + RecName(n)), "hi\nho\n");
  }
}

// A read through another descriptor while a unit is on the card but its clusters' commit has
// not yet counted its bytes as written: another program's read coming in during a unit's write
// (the write thread's, or the final flush at the close).
int g_read_at_commit = -1;
int ReadThenCommit(struct file *f, u32 granted, u32 written) {
  if (g_read_at_commit >= 0 && written > 0) {
    std::string got(1 << 20, 'x');
    (void)kstub::vfs_pread(g_read_at_commit, got.data(), got.size(), 0);
  }
  return trfs2_commit_alloc_clusters(f, granted, written);
}

// An append to a recording emptied by another program, read meanwhile by a third: once the
// appender's close answered 0, the next open reads every byte it appended. The reader's pages,
// read while a unit's bytes were not yet counted, held zeros for them and stayed in the cache.
TEST(SUITE(GlueWrite), AnAppendReadMeanwhileReadsBackWhole) {
  for (const char *options : {"io_sched=n", "io_sched=y"}) {
    SCOPED_TRACE(options);
    WVolume v;
    ASSERT_EQ(v.Mount(options), 0);
    const std::string name = "normal/" + RecName(1);
    int fd = kstub::vfs_open(v.P(name), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(WVolume::WriteChunks(fd, test_pattern(200000, 1), 65536), 200000);
    ASSERT_EQ(kstub::vfs_close(fd), 0);
    ASSERT_EQ(kstub::vfs_close(kstub::vfs_open(v.P(name), O_RDONLY | O_TRUNC)), 0);
    fd = kstub::vfs_open(v.P(name), O_RDWR | O_APPEND);
    ASSERT_GE(fd, 0);
    const int reader = kstub::vfs_open(v.P(name), O_RDONLY);
    ASSERT_GE(reader, 0);
    struct Unhook {
      ~Unhook() {
        g_read_at_commit = -1;
        core.commit_alloc_clusters = &trfs2_commit_alloc_clusters;
      }
    } unhook;
    g_read_at_commit = reader;
    core.commit_alloc_clusters = ReadThenCommit;
    const std::string data = test_pattern(3 * 65536, 2);
    EXPECT_EQ(WVolume::WriteChunks(fd, data, 65536), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(kstub::vfs_close(fd), 0);
    g_read_at_commit = -1;
    EXPECT_EQ(Diff(v.Read(name), data), "");
    EXPECT_EQ(kstub::vfs_close(reader), 0);
    EXPECT_EQ(Diff(v.Read(name), data), "");
  }
}

// A write past the end of a closed recording opened for reading and writing (such a file does
// not grow past its clusters), sent as the FUSE kernel sends it, in pieces that end at page
// boundaries: what the calls answered is in the file after a clean close, or the close fails.
TEST(SUITE(GlueWrite), AWriteThatFindsNoRoomIsNeverReportedAsDone) {
  WVolume v;
  ASSERT_EQ(v.Mount("io_sched=n"), 0);
  const u32 unit = trfs2_write_unit_size;
  const std::string name = "normal/" + RecName(1);
  const u32 size = (1u << 20) + 100;
  int fd = kstub::vfs_open(v.P(name), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(WVolume::WriteChunks(fd, test_pattern(size, 1), 65536), static_cast<ssize_t>(size));
  ASSERT_EQ(kstub::vfs_close(fd), 0);
  fd = kstub::vfs_open(v.P(name), O_RDWR);
  ASSERT_GE(fd, 0);
  const loff_t at = size + unit / 2;
  const std::string data = test_pattern(unit, 2);
  kstub_printk_capture_begin();
  size_t took = 0;
  while (took < data.size()) {
    const size_t piece = std::min<size_t>(data.size() - took, 4096 - (at + took) % 4096);
    const ssize_t r = kstub::vfs_pwrite(fd, data.data() + took, piece, at + static_cast<loff_t>(took));
    if (r <= 0) break;
    took += static_cast<size_t>(r);
  }
  const int closed = kstub::vfs_close(fd);
  kstub_printk_capture_end();
  ASSERT_GT(took, 0u);
  const std::string got = v.Read(name);
  if (closed == 0) {
    ASSERT_GE(got.size(), at + took) << "the close answered 0";
    EXPECT_EQ(Diff(got.substr(static_cast<size_t>(at), took), data.substr(0, took)), "");
  } else {
    EXPECT_EQ(closed, -ENOSPC);
  }
  EXPECT_EQ(Diff(got.substr(0, size), test_pattern(size, 1)), "");
}

// The folder's room ends at this offset of the file: the allocation grants up to it, then none.
std::atomic<u32> g_room_end{0};
int AllocToRoomEnd(struct file *f, int first, u32 len, u32 *granted) {
  const int rc = trfs2_alloc_clusters(f, first, len, granted);
  const u32 pos = vol_of(f->f_inode->i_sb)->fopn[fopn_slot_of(f)].pos;
  if (rc != 0 || pos + *granted <= g_room_end) return rc;
  *granted = g_room_end > pos ? g_room_end - pos : 0;
  return *granted ? 0 : TRFS_E_NOSPC;
}

// An append to a user-folder file whose unit finds room for part of its bytes: the write answers
// the count of its own bytes in the file (a short write) and -ENOSPC only when none of them is
// in; bytes of an earlier call it could not write fail the close. A program that then finds room
// and appends the rest has the file it wrote, no byte twice. (The write answered -ENOSPC for
// bytes it had put in the file, and the program's next append wrote them again.)
TEST(SUITE(GlueWrite), AWriteThatFindsPartOfItsRoomAnswersTheBytesItTook) {
  struct Case {  // in quarters of the write unit
    const char *what;
    u32 earlier;  // what an earlier call left in the write buffer
    u32 room_end, len;
    int answer;  // or -ENOSPC
    int closed;
  } cases[] = {
      {"part of its one unit", 0, 2, 4, 2, 0},
      {"part of its second unit", 0, 6, 8, 6, 0},
      {"no room", 0, 0, 4, -ENOSPC, 0},
      {"the earlier bytes and part of its own", 1, 2, 4, 1, 0},
      {"part of the earlier bytes", 2, 1, 4, -ENOSPC, -ENOSPC},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    WVolume v;
    ASSERT_EQ(v.Mount("io_sched=n"), 0);
    const u32 q = trfs2_write_unit_size / 4;
    c.earlier *= q;
    c.room_end *= q;
    c.len *= q;
    if (c.answer > 0) c.answer *= static_cast<int>(q);
    core.alloc_clusters = AllocToRoomEnd;
    g_room_end = c.room_end;
    const std::string data = test_pattern(c.earlier + c.len, 7);
    const int fd = kstub::vfs_open(v.P("myfolder/clip.bin"), O_CREAT | O_WRONLY | O_APPEND, 0644);
    ASSERT_GE(fd, 0);
    if (c.earlier) {
      ASSERT_EQ(kstub::vfs_write(fd, data.data(), c.earlier), static_cast<ssize_t>(c.earlier));
    }
    kstub_printk_capture_begin();
    const ssize_t r = kstub::vfs_write(fd, data.data() + c.earlier, c.len);
    kstub_printk_capture_end();
    EXPECT_EQ(r, c.answer);
    if (c.closed == 0) {
      // Room again: the program appends the rest.
      g_room_end = 0xFFFFFFFF;
      const size_t done = c.earlier + static_cast<size_t>(std::max<ssize_t>(r, 0));
      EXPECT_EQ(WVolume::WriteChunks(fd, data.substr(done), c.len), static_cast<ssize_t>(data.size() - done));
    }
    kstub_printk_capture_begin();
    EXPECT_EQ(kstub::vfs_close(fd), c.closed);
    kstub_printk_capture_end();
    if (c.closed == 0) {
      EXPECT_EQ(Diff(v.Read("myfolder/clip.bin"), data), "");
    }
  }
}

// A read of a "myfolder" file open for writing sees every write that returned, through the
// writer's descriptor and another, and stat counts its bytes: whether they wait in the write
// buffer, the update buffer or (io_sched) the write queue, over holes, unit boundaries and
// rewrites. (Reads took only what the card held: nothing, zeros or old bytes.)
TEST(SUITE(GlueWrite), AReadOfAUserFolderFileSeesEveryWriteThatReturned) {
  for (const char *options : {"io_sched=n", "io_sched"}) {
    SCOPED_TRACE(options);
    WVolume v;
    ASSERT_EQ(v.Mount(options), 0);
    const u32 q = trfs2_write_unit_size / 4;  // two units fit the test card's folder
    const struct {
      u32 pos, len;
    } writes[] = {{0, 4096}, {2 * q, 4 * q}, {100, 200}, {6 * q + 7, 5000}, {4 * q - 10, 20}, {0, 6 * q + 1}, {4 * q, 9}};
    const std::string name = "myfolder/clip.bin";
    const int fd = kstub::vfs_open(v.P(name), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    std::string want;
    for (u32 k = 0; k < std::size(writes); k++) {
      SCOPED_TRACE(k);
      const std::string data = test_pattern(writes[k].len, k + 1);
      ASSERT_EQ(kstub::vfs_pwrite(fd, data.data(), data.size(), writes[k].pos), static_cast<ssize_t>(data.size()));
      if (want.size() < writes[k].pos + data.size()) want.resize(writes[k].pos + data.size(), '\0');
      want.replace(writes[k].pos, data.size(), data);
      std::string own(want.size() + 4096, 'x');
      const ssize_t n = kstub::vfs_pread(fd, own.data(), own.size(), 0);
      own.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
      EXPECT_EQ(Diff(own, want), "");
      EXPECT_EQ(Diff(v.Read(name), want), "");
      struct kstat st{};
      ASSERT_EQ(kstub::vfs_fstat(fd, &st), 0);
      EXPECT_EQ(st.size, static_cast<loff_t>(want.size()));
      ASSERT_EQ(kstub::vfs_stat(v.P(name), &st), 0);
      EXPECT_EQ(st.size, static_cast<loff_t>(want.size()));
    }
    EXPECT_EQ(kstub::vfs_close(fd), 0);
    EXPECT_EQ(Diff(v.Read(name), want), "");
  }
}

// The last allocation unit of a nearly full "myfolder" is held for the file whose buffered bytes
// need it: another file's write finds no room (-ENOSPC at the write, not at its close), nor does
// a recording's move into the folder; statfs of the folder counts the unit taken, both closes
// answer 0 and the first file reads back whole, counting one unit in st_blocks. (Both writes
// answered their count, and the second close failed.)
TEST(SUITE(GlueWrite), AUnitHeldForBufferedBytesIsNotGivenTwice) {
  WVolume v;
  ASSERT_EQ(v.Mount("io_sched=n"), 0);
  int rec = kstub::vfs_open(v.P("normal/" + RecName(1)), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(rec, 0);
  EXPECT_EQ(kstub::vfs_write(rec, "clip", 4), 4);
  EXPECT_EQ(kstub::vfs_close(rec), 0);
  struct kstatfs fs{};
  ASSERT_EQ(kstub::vfs_statfs(v.P("myfolder"), &fs), 0);
  const u64 unit = std::max<u64>(TRFS_ALLOC_UNIT, fs.f_bsize);
  const u64 units = fs.f_bavail * fs.f_bsize / unit;
  ASSERT_GE(units, 2u);
  const std::string filler = test_pattern((units - 1) * unit, 3);
  int fd = kstub::vfs_open(v.P("myfolder/filler.bin"), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(WVolume::WriteChunks(fd, filler, 65536), static_cast<ssize_t>(filler.size()));
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  ASSERT_EQ(kstub::vfs_statfs(v.P("myfolder"), &fs), 0);
  EXPECT_EQ(fs.f_bavail * fs.f_bsize, unit);
  const std::string a = test_pattern(5000, 4), b = test_pattern(3000, 5);
  const int fa = kstub::vfs_open(v.P("myfolder/a.bin"), O_CREAT | O_WRONLY, 0644);
  const int fb = kstub::vfs_open(v.P("myfolder/b.bin"), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  EXPECT_EQ(kstub::vfs_write(fa, a.data(), a.size()), static_cast<ssize_t>(a.size()));
  ASSERT_EQ(kstub::vfs_statfs(v.P("myfolder"), &fs), 0);
  EXPECT_EQ(fs.f_bavail, 0u);
  kstub_printk_capture_begin();
  EXPECT_EQ(kstub::vfs_write(fb, b.data(), b.size()), -ENOSPC);
  EXPECT_EQ(kstub::vfs_rename(v.P("normal/" + RecName(1)), v.P("myfolder/clip.mp4")), -ENOSPC);
  kstub_printk_capture_end();
  EXPECT_EQ(kstub::vfs_close(fb), 0);
  EXPECT_EQ(kstub::vfs_close(fa), 0);
  EXPECT_EQ(Diff(v.Read("myfolder/a.bin"), a), "");
  EXPECT_EQ(v.Read("myfolder/b.bin"), "");
  EXPECT_EQ(v.Read("normal/" + RecName(1)), "clip");
  struct kstat st{};
  ASSERT_EQ(kstub::vfs_stat(v.P("myfolder/a.bin"), &st), 0);
  EXPECT_EQ(static_cast<u64>(st.blocks) * 512, unit);
}

// Writes through several opens of one "myfolder" file land as if made in the order they
// answered, with and without the write thread: where two overlap the later one wins, an append
// lands where every open's bytes end, no write-out of one open puts zeros or older bytes over
// another's, a new open reads every returned write, and an fsync that answered holds across a
// power cut. (Each open had a buffer of its own, an image of the unit with zeros wherever that
// open had not written, and its write-out wrote the whole image over the others' bytes.)
struct OpenStep {
  char op;  // w: pwrite, a: write at the descriptor's position, f: fsync, c: close, r: a new open
            // reads, k: the power is cut here (the card kept for the end)
  int fd;
  u32 len, pos;
  char byte;
};
struct OpensCase {
  const char *what;
  std::vector<int> flags;  // one open a descriptor, in order, the first creating and emptying
  std::vector<OpenStep> steps;
};
std::vector<OpensCase> OpensCases(u32 unit) {
  const int RW = O_RDWR, AP = O_WRONLY | O_APPEND;
  return {
      {"two writes in one unit", {RW, RW}, {{'w', 0, 10, 0, 'A'}, {'w', 1, 10, 100, 'B'}, {'r'}, {'c', 0}, {'c', 1}}},
      {"a later write over an earlier one",
       {RW, RW},
       {{'w', 0, 4096, 0x1000, 'A'}, {'w', 1, 0x10000, 0, 'B'}, {'r'}, {'c', 1}, {'c', 0}}},
      {"an earlier write under a later one",
       {RW, RW},
       {{'w', 1, 0x10000, 0, 'B'}, {'w', 0, 4096, 0x1000, 'A'}, {'c', 1}, {'r'}, {'c', 0}}},
      {"an fsync through the other open, then a power cut",
       {RW, RW},
       {{'w', 0, 4096, 0x1000, 'A'}, {'w', 1, 0x10000, 0, 'B'}, {'f', 1}, {'r'}, {'k'}, {'c', 1}, {'c', 0}}},
      {"appends in turns",
       {AP, AP},
       {{'a', 0, 100, 0, 'A'}, {'a', 1, 100, 0, 'B'}, {'a', 0, 100, 0, 'C'}, {'a', 1, 100, 0, 'D'},
        {'r'}, {'a', 0, 100, 0, 'E'}, {'a', 1, 100, 0, 'F'}, {'c', 0}, {'c', 1}}},
      {"a write and a pwrite beside it",
       {RW, RW},
       {{'a', 0, 4096, 0, 'A'}, {'w', 1, 4096, 4096, 'B'}, {'r'}, {'c', 0}, {'r'}, {'c', 1}}},
      {"units apart", {RW, RW}, {{'w', 0, 10, 0, 'A'}, {'w', 1, 10, 0x50000, 'B'}, {'c', 0}, {'c', 1}}},
      // The appender's first unit is on the card; the other open rewrites bytes of it (the update
      // buffer) while the appender goes on past them, and the appender closes first.
      {"a rewrite below an appender's unit",
       {AP, RW},
       {{'a', 0, unit + 1000, 0, 'A'}, {'w', 1, 100, 50, 'B'}, {'a', 0, 100, 0, 'C'}, {'r'}, {'c', 0},
        {'w', 1, 10, 60, 'D'}, {'c', 1}}},
      // The buffer's owner closes while the others write on, through units that fill.
      {"the first open closes, the others write on",
       {RW, RW, AP},
       {{'w', 0, 300, 0, 'A'}, {'w', 1, 300, 200, 'B'}, {'a', 2, 50, 0, 'C'}, {'c', 0}, {'w', 1, unit, 1000, 'D'},
        {'a', 2, 5000, 0, 'E'}, {'r'}, {'f', 2}, {'k'}, {'w', 1, 20, 10, 'F'}, {'c', 1}, {'a', 2, 7, 0, 'G'},
        {'c', 2}}},
  };
}
TEST(SUITE(GlueWrite), OpensOfAUserFolderFileKeepEachOthersBytes) {
  for (const char *options : {"io_sched=n", "io_sched"}) {
    for (size_t n = 0; n < OpensCases(0).size(); n++) {
      WVolume v;
      ASSERT_EQ(v.Mount(options), 0);
      const OpensCase c = OpensCases(trfs2_write_unit_size)[n];  // the card's write unit, set by the mount
      SCOPED_TRACE(std::string(c.what) + ", " + options);
      const std::string name = "myfolder/shared.bin";
      std::vector<int> fds;
      for (size_t k = 0; k < c.flags.size(); k++) {
        fds.push_back(kstub::vfs_open(v.P(name), c.flags[k] | (k == 0 ? O_CREAT | O_TRUNC : 0), 0644));
        ASSERT_GE(fds.back(), 0) << k;
      }
      std::string want, at_cut;
      bool cut = false;
      const std::string cut_image = v.card.path + ".cut";
      for (size_t i = 0; i < c.steps.size(); i++) {
        const OpenStep &s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        const std::string data(s.len, s.byte);
        if (s.op == 'w' || s.op == 'a') {
          const bool append = s.op == 'a' && (c.flags[static_cast<size_t>(s.fd)] & O_APPEND);
          const loff_t pos = append ? static_cast<loff_t>(want.size())
                             : s.op == 'a' ? kstub::vfs_lseek(fds[static_cast<size_t>(s.fd)], 0, SEEK_CUR)
                                           : s.pos;
          const ssize_t r = s.op == 'w' ? kstub::vfs_pwrite(fds[static_cast<size_t>(s.fd)], data.data(), s.len, s.pos)
                                        : kstub::vfs_write(fds[static_cast<size_t>(s.fd)], data.data(), s.len);
          ASSERT_EQ(r, static_cast<ssize_t>(s.len));
          if (want.size() < static_cast<size_t>(pos) + s.len) want.resize(static_cast<size_t>(pos) + s.len, '\0');
          want.replace(static_cast<size_t>(pos), s.len, data);
        } else if (s.op == 'f') {
          EXPECT_EQ(kstub::vfs_fsync(fds[static_cast<size_t>(s.fd)]), 0);
        } else if (s.op == 'c') {
          EXPECT_EQ(kstub::vfs_close(fds[static_cast<size_t>(s.fd)]), 0);
        } else if (s.op == 'r') {
          EXPECT_EQ(Diff(v.Read(name), want), "");
        } else if (s.op == 'k') {
          ASSERT_TRUE(v.dev.save(cut_image));
          at_cut = want;
          cut = true;
        }
      }
      EXPECT_EQ(Diff(v.Read(name), want), "") << "after the closes";
      ASSERT_EQ(v.Umount(), 0);
      ASSERT_EQ(v.Mount(options), 0);
      EXPECT_EQ(Diff(v.Read(name), want), "") << "after a new mount";
      ASSERT_EQ(v.Umount(), 0);
      if (!cut) continue;
      kstub::CrashBlockDevice dev(cut_image);
      ASSERT_EQ(kstub::register_block_device("/dev/wopens", &dev, makedev(179, 9)), 0);
      kstub_printk_capture_begin();
      EXPECT_EQ(kstub::vfs_mount("/dev/wopens", v.mnt, kType, 0, ""), 0);
      kstub_printk_capture_end();
      EXPECT_EQ(Diff(v.Read(name), at_cut), "") << "after the power cut";
      EXPECT_EQ(kstub::vfs_umount(v.mnt), 0);
      kstub::unregister_block_device("/dev/wopens");
      unlink(cut_image.c_str());
    }
  }
}

// A write-out that fails loses bytes of every open that wrote them: each open's next close or
// fsync answers the error once, also that of an open whose own writes all answered in full.
TEST(SUITE(GlueWrite), AFailedWriteOutOfAUserFolderFileReachesEachOpen) {
  for (const char *options : {"io_sched=n", "io_sched"}) {
    SCOPED_TRACE(options);
    WVolume v;
    ASSERT_EQ(v.Mount(options), 0);
    core.alloc_clusters = FailAt;
    g_fail_pos = 0;
    kstub_printk_capture_begin();
    const int a = kstub::vfs_open(v.P("myfolder/lost.bin"), O_CREAT | O_RDWR | O_TRUNC, 0644);
    const int b = kstub::vfs_open(v.P("myfolder/lost.bin"), O_RDWR, 0644);
    const int c = kstub::vfs_open(v.P("myfolder/lost.bin"), O_RDWR, 0644);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    EXPECT_EQ(kstub::vfs_pwrite(b, "bbbb", 4, 100), 4);
    EXPECT_EQ(kstub::vfs_pwrite(c, "cccc", 4, 200), 4);
    EXPECT_EQ(kstub::vfs_pwrite(a, "aaaa", 4, 0), 4);
    EXPECT_EQ(kstub::vfs_fsync(a), -EIO) << "the write-out of all three";
    EXPECT_EQ(kstub::vfs_fsync(a), 0) << "once";
    EXPECT_EQ(kstub::vfs_fsync(b), -EIO);
    EXPECT_EQ(kstub::vfs_close(b), 0) << "b heard of it at its fsync";
    g_fail_pos = 0xFFFFFFFF;
    EXPECT_EQ(kstub::vfs_close(c), -EIO);
    EXPECT_EQ(kstub::vfs_close(a), 0);
    kstub_printk_capture_end();
  }
}

// A card whose writes wait while the test holds them (the write thread then holds its unit, and
// the queued units theirs), over the volume's crash-test device.
struct HeldWrites final : kstub::BlockStore {
  explicit HeldWrites(kstub::BlockStore *d) : dev(d) {}
  u64 size_bytes() const override { return dev->size_bytes(); }
  int read(u64 sector, void *buf, u32 count) override { return dev->read(sector, buf, count); }
  int write(u64 sector, const void *buf, u32 count) override {
    {
      std::unique_lock<std::mutex> hold(lock);
      blocked++;
      cv.wait(hold, [this] { return !held; });
      blocked--;
    }
    return dev->write(sector, buf, count);
  }
  int flush() override { return dev->flush(); }
  void Hold() {
    std::lock_guard<std::mutex> hold(lock);
    held = true;
  }
  void Let() {
    {
      std::lock_guard<std::mutex> hold(lock);
      held = false;
    }
    cv.notify_all();
  }
  bool Blocked() {
    std::lock_guard<std::mutex> hold(lock);
    return blocked > 0;
  }
  kstub::BlockStore *dev;
  std::mutex lock;
  std::condition_variable cv;
  bool held = false;
  int blocked = 0;
};

// Unmounts within a minute; a hung unmount is reported and left behind with its volume.
bool UmountEnds(std::unique_ptr<WVolume> &v) {
  std::atomic<bool> done{false};
  std::atomic<int> rc{-1};
  std::thread t([&v, &done, &rc] {
    rc = v->Umount();
    done = true;
  });
  if (!Within60s([&] { return done.load(); })) {
    t.detach();
    (void)v.release();
    return false;
  }
  t.join();
  EXPECT_EQ(rc, 0);
  return true;
}

// Two writes through two opens of one "myfolder" file reach its shared buffer at once (two names
// the volume folds together are two inodes above the glue, which orders neither against the
// other): the first waits for a free write buffer, and the second comes meanwhile. Both land
// whole, no buffer is installed over another, and the unmount ends with none left taken. Without
// the write thread the pool is short while other files' buffers are busy (their locks held);
// with it, while the thread cannot write its queued units (the card held). (The second write
// took a buffer of its own over the first's: the first's bytes were gone, and its buffer stayed
// taken, so the unmount waited for it for good.)
TEST(SUITE(GlueWrite), TwoWritesMeetingInASharedBufferKeepEveryByte) {
  for (const bool thread : {false, true}) {
    SCOPED_TRACE(thread ? "io_sched" : "io_sched=n");
    auto v = std::make_unique<WVolume>("--sysfiles --myf-units 64");
    HeldWrites card(&v->dev);
    kstub::unregister_block_device(v->dev_name);
    ASSERT_EQ(kstub::register_block_device(v->dev_name, &card, makedev(179, 7)), 0);
    ASSERT_EQ(v->Mount(thread ? "io_sched" : "io_sched=n"), 0);
    const std::string name = "myfolder/x.bin";
    const std::string base(64 * 1024, 'o');
    int fd = kstub::vfs_open(v->P(name), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // With the thread the two writes rewrite bytes on the card (they take no s_lock, which the
    // held thread keeps, before their wait); without it they append to an empty file.
    if (thread) {
      ASSERT_EQ(kstub::vfs_write(fd, base.data(), base.size()), static_cast<ssize_t>(base.size()));
    }
    ASSERT_EQ(kstub::vfs_close(fd), 0);
    const int a = kstub::vfs_open(v->P(name), O_WRONLY, 0);
    const int b = kstub::vfs_open(v->P(name), O_WRONLY, 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    std::vector<int> others;
    std::vector<mux_buf *> busy;
    std::atomic<bool> stop{false};
    std::thread filler;
    if (!thread) {
      // The four write buffers in other files' buffers, each busy.
      for (int k = 0; k < 4; k++) {
        others.push_back(kstub::vfs_open(v->P("myfolder/o" + std::to_string(k)), O_CREAT | O_WRONLY, 0644));
        ASSERT_GE(others.back(), 0);
        ASSERT_EQ(kstub::vfs_write(others.back(), "o", 1), 1);
        busy.push_back(mux_of(kstub::vfs_file(others.back())));
        mutex_lock(&busy.back()->lock);
      }
    } else {
      // A recording queues units until no write buffer is left; the thread holds the first.
      v->TwoCameras();
      others.push_back(kstub::vfs_open(v->P("normal/" + RecName(1)), O_CREAT | O_WRONLY, 0644));
      ASSERT_GE(others.back(), 0);
      ASSERT_EQ(kstub::vfs_write(others.back(), "r", 1), 1);
      card.Hold();
      filler = std::thread([&, fd = others.back()] {
        const std::string unit(trfs2_write_unit_size, 'r');
        while (!stop && kstub::vfs_write(fd, unit.data(), unit.size()) > 0) {
        }
      });
      ASSERT_TRUE(Eventually([&] { return card.Blocked() && Waiting("normal/" + RecName(1)); }))
          << "the pool never ran out";
    }
    const std::string one(4096, 'A'), two(4096, 'B');
    std::atomic<ssize_t> r1{0}, r2{0};
    std::thread w1([&] { r1 = kstub::vfs_pwrite(a, one.data(), one.size(), 0); });
    ASSERT_TRUE(Eventually([&] { return CallsWaiting(name) == 1; })) << "the first write never waited";
    std::thread w2([&] { r2 = kstub::vfs_pwrite(b, two.data(), two.size(), 4096); });
    ASSERT_TRUE(Eventually([&] { return CallsWaiting(name) == 2; })) << "the second write never came";
    stop = true;
    for (mux_buf *mb : busy) mutex_unlock(&mb->lock);
    card.Let();
    w1.join();
    w2.join();
    if (filler.joinable()) filler.join();
    EXPECT_EQ(r1, 4096);
    EXPECT_EQ(r2, 4096);
    EXPECT_EQ(kstub::vfs_close(a), 0);
    EXPECT_EQ(kstub::vfs_close(b), 0);
    for (int o : others) kstub::vfs_close(o);
    std::string want = thread ? base : std::string();
    want.resize(std::max<size_t>(want.size(), 8192));
    want.replace(0, 4096, one);
    want.replace(4096, 4096, two);
    EXPECT_EQ(Diff(v->Read(name), want), "");
    kstub_printk_capture_begin();
    const bool ended = UmountEnds(v);
    const std::string log = kstub_printk_capture_end();
    ASSERT_TRUE(ended) << "the unmount waits for a write buffer no call gives back";
    EXPECT_EQ(log.find("still taken"), std::string::npos) << log;
  }
}

// A cut through another open (or another spelling of the name) while an append that filled its
// unit waits for a free write buffer, its buffer's lock let go: the append answers what it
// placed, or places its rest at the new end; never a hole of zeros and the tail of a record
// whose head the cut took. The pool is short while the other files' buffers are busy (their
// locks held), and the appender's own unit was given back for one of them (it is parked).
// (The rest landed at its old offset, past the new end.)
TEST(SUITE(GlueWrite), ACutBesideAnAppendThatWaitsLeavesNoHole) {
  struct Case {
    const char *what;
    std::function<int(WVolume &, int other)> cut;
    u32 kept;  // of the appender's first 100 bytes
  };
  const Case cases[] = {
      {"ftruncate through another open", [](WVolume &, int other) { return kstub::vfs_ftruncate(other, 0); }, 0},
      {"truncate of another spelling",
       [](WVolume &v, int) { return kstub::vfs_truncate(v.P("myfolder/A.LOG"), 50); }, 50},
      {"an O_TRUNC open of another spelling",
       [](WVolume &v, int) {
         const int fd = kstub::vfs_open(v.P("myfolder/a.LoG"), O_WRONLY | O_TRUNC, 0);
         return fd < 0 ? fd : kstub::vfs_close(fd);
       },
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WVolume v("--sysfiles --myf-units 64");
    ASSERT_EQ(v.Mount("io_sched=n"), 0);
    const std::string name = "myfolder/a.log";
    const u32 unit = trfs2_write_unit_size;
    const std::string head = test_pattern(100, 1), data = test_pattern(unit - 100 + 4096, 2);
    const int a = kstub::vfs_open(v.P(name), O_CREAT | O_WRONLY | O_APPEND, 0644);
    ASSERT_GE(a, 0);
    ASSERT_EQ(kstub::vfs_write(a, head.data(), head.size()), 100);
    const int other = kstub::vfs_open(v.P(name), O_WRONLY, 0);
    ASSERT_GE(other, 0);
    // Three other files take the rest of the pool, a fourth takes the appender's buffer (its
    // unit parked), and all four stay busy.
    std::vector<int> others;
    std::vector<mux_buf *> busy;
    for (int k = 0; k < 4; k++) {
      others.push_back(kstub::vfs_open(v.P("myfolder/o" + std::to_string(k)), O_CREAT | O_WRONLY, 0644));
      ASSERT_GE(others.back(), 0);
      ASSERT_EQ(kstub::vfs_write(others.back(), "o", 1), 1);
      busy.push_back(mux_of(kstub::vfs_file(others.back())));
      mutex_lock(&busy.back()->lock);
    }
    mux_buf *own = mux_of(kstub::vfs_file(a));
    mutex_lock(&own->lock);
    const bool parked = own->w_slot < 0 && own->w_len == 100;
    mutex_unlock(&own->lock);
    ASSERT_TRUE(parked) << "the appender's unit was not given back";
    std::atomic<ssize_t> wrote{0};
    std::thread appender([&] { wrote = kstub::vfs_write(a, data.data(), data.size()); });
    EXPECT_TRUE(Eventually([&] { return CallsWaiting(name) == 1; })) << "the append never waited";
    EXPECT_EQ(c.cut(v, other), 0);
    for (mux_buf *mb : busy) mutex_unlock(&mb->lock);
    appender.join();
    // Its first part filled the unit and is on the card (the cut took it or kept part of it).
    const ssize_t placed = unit - 100;
    EXPECT_TRUE(wrote == placed || wrote == static_cast<ssize_t>(data.size())) << wrote;
    std::string want = head.substr(0, c.kept);
    if (wrote == static_cast<ssize_t>(data.size())) want += data.substr(static_cast<size_t>(placed));
    EXPECT_EQ(kstub::vfs_write(a, "end", 3), 3);
    want += "end";
    EXPECT_EQ(Diff(v.Read(name), want), "");
    EXPECT_EQ(kstub::vfs_close(a), 0);
    EXPECT_EQ(kstub::vfs_close(other), 0);
    for (int o : others) EXPECT_EQ(kstub::vfs_close(o), 0);
    EXPECT_EQ(Diff(v.Read(name), want), "");
  }
}

// A write buffer no call will give back (its mux buffer lost it) does not hold the unmount: the
// unmount ends and its log names the buffer and the file it was taken for.
TEST(SUITE(GlueWrite), TheUnmountEndsWithAWriteBufferStillTaken) {
  for (const char *options : {"io_sched=n", "io_sched"}) {
    SCOPED_TRACE(options);
    auto v = std::make_unique<WVolume>();
    ASSERT_EQ(v->Mount(options), 0);
    const int fd = kstub::vfs_open(v->P("myfolder/lost.bin"), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(kstub::vfs_write(fd, "lost", 4), 4);
    mux_buf *mb = mux_of(kstub::vfs_file(fd));
    ASSERT_NE(mb, nullptr);
    mutex_lock(&mb->lock);
    ASSERT_NE(mb->w_buf, nullptr);
    mb->w_buf = nullptr;  // as a buffer installed over it lost it
    mb->w_slot = -1;
    mb->w_len = mb->w_data_len = 0;
    mutex_unlock(&mb->lock);
    EXPECT_EQ(kstub::vfs_close(fd), 0);
    kstub_printk_capture_begin();
    const bool ended = UmountEnds(v);
    const std::string log = kstub_printk_capture_end();
    ASSERT_TRUE(ended) << "the unmount waits for the lost buffer";
    EXPECT_NE(log.find("still taken at the unmount: name=lost.bin"), std::string::npos) << log;
  }
}

// The append that lands while a close of another open of the file writes its pages out: the
// write-back has chosen its pages and not yet locked them (the hook), in the closer's thread.
struct AppendAtWriteBack {
  int fd = -1;
  std::thread::id closer;
  struct address_space *mapping = nullptr;
  std::string line;
  std::atomic<ssize_t> result{0};
  std::atomic<bool> done{false};
};
AppendAtWriteBack g_wb_append;
void AppendAtTheWriteBack(struct address_space *mapping) {
  AppendAtWriteBack &w = g_wb_append;
  if (mapping != w.mapping || std::this_thread::get_id() != w.closer || w.done.exchange(true)) return;
  w.result = kstub::vfs_write(w.fd, w.line.data(), w.line.size());
}

// A close of one open (its flush, which writes the file's pages out) while another open appends:
// every appended byte stays, in the cache, after an fsync and after a new mount, whether the
// closing open wrote or not. (The write-back read the file's size before it locked the pages and
// zeroed each page past that size: the append that landed in between read back as zeros.)
TEST(SUITE(GlueWrite), ACloseBesideAnAppendKeepsTheAppendedBytes) {
  for (const bool closer_writes : {true, false}) {
    SCOPED_TRACE(closer_writes ? "the closing open appended" : "the closing open wrote nothing");
    WVolume v;
    ASSERT_EQ(v.Mount(), 0);
    const std::string name = "log.txt";
    const int a = kstub::vfs_open(v.P(name), O_CREAT | O_WRONLY | O_APPEND | O_TRUNC, 0644);
    ASSERT_GE(a, 0);
    auto line = [](char c) { return std::string(99, c) + "\n"; };
    std::string want = line('a');
    ASSERT_EQ(kstub::vfs_write(a, want.data(), want.size()), 100);
    const int b = kstub::vfs_open(v.P(name), O_WRONLY | O_APPEND, 0);
    ASSERT_GE(b, 0);
    if (closer_writes) {
      ASSERT_EQ(kstub::vfs_write(b, line('b').data(), 100), 100);
      want += line('b');
    }
    AppendAtWriteBack &w = g_wb_append;
    w.fd = a;
    w.closer = std::this_thread::get_id();
    w.mapping = kstub::vfs_file(a)->f_inode->i_mapping;
    w.line = line('c');
    w.result = 0;
    w.done = false;
    kstub::set_writeback_hook(AppendAtTheWriteBack);
    // The close as the host makes it: the flush of the descriptor, then its release.
    EXPECT_EQ(kstub::vfs_flush(b), 0);
    EXPECT_EQ(kstub::vfs_close(b), 0);
    kstub::set_writeback_hook(nullptr);
    ASSERT_TRUE(w.done) << "no write-back at the close";
    EXPECT_EQ(w.result, 100);
    want += w.line;
    EXPECT_EQ(Diff(v.Read(name), want), "") << "before the fsync";
    EXPECT_EQ(kstub::vfs_fsync(a), 0);
    EXPECT_EQ(kstub::vfs_close(a), 0);
    EXPECT_EQ(Diff(v.Read(name), want), "") << "after the fsync";
    ASSERT_EQ(v.Umount(), 0);
    ASSERT_EQ(v.Mount(), 0);
    EXPECT_EQ(Diff(v.Read(name), want), "") << "after a new mount";
  }
}

// --- buffers: verification, limits, the user folder, urgent close ------------------------------------
// With io_sched and io_verify the unit holding the bytes one I/O block past the first MiB
// leaves a copy of them in the open record, and the read-back at close finds them on the card.
TEST(SUITE(GlueWrite), VerifiedFilePassesTheReadBack) {
  WVolume v;
  ASSERT_EQ(v.Mount("io_sched,io_verify"), 0);
  const std::string data = test_pattern(0x100000 + 4096 + 512 + 2 * trfs2_write_unit_size, 5);
  int fd = kstub::vfs_open(v.P("normal/" + RecName(1)), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(WVolume::WriteChunks(fd, data, 65536), static_cast<ssize_t>(data.size()));
  WaitForTheThread(fd);
  struct file *f = kstub::vfs_file(fd);
  const fopn_entry &oe = vol_of(f->f_inode->i_sb)->fopn[fopn_slot_of(f)];
  const size_t v_at = (size_t{1} << TRFS2_SECTOR_BITS) + 0x100000;
  EXPECT_EQ(Diff(std::string(reinterpret_cast<const char *>(oe.verify_copy), 512), data.substr(v_at, 512)), "");
  trfs2_verify_failed = 0;
  kstub_printk_capture_begin();
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  const std::string log = kstub_printk_capture_end();
  EXPECT_NE(log.find("I/O verification OK."), std::string::npos) << log;
  EXPECT_EQ(trfs2_verify_failed, 0);
  EXPECT_EQ(Diff(v.Read("normal/" + RecName(1)), data), "");
}

// Six files of recording folders and "myfolder" may be open for writing at once; a seventh
// gets -ENOMEM and is not left open. Files of "myfolder" are written without a pre-allocation.
TEST(SUITE(GlueWrite), SixMuxBuffersAndTheUserFolder) {
  WVolume v;
  ASSERT_EQ(v.Mount(), 0);
  core.alloc_clusters = RecordAlloc;
  std::vector<int> fds;
  for (int k = 1; k <= 6; k++) {
    fds.push_back(kstub::vfs_open(v.P(k <= 5 ? "normal/" + RecName(k) : "myfolder/clip.mp4"), O_CREAT | O_WRONLY, 0644));
    ASSERT_GE(fds.back(), 0) << k;
  }
  kstub_printk_capture_begin();
  EXPECT_EQ(kstub::vfs_open(v.P("normal/" + RecName(7)), O_CREAT | O_WRONLY, 0644), -ENOMEM);
  kstub_printk_capture_end();
  const std::string data = test_pattern(trfs2_write_unit_size + 300, 6);
  EXPECT_EQ(kstub::vfs_write(fds[5], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  for (int fd : fds) EXPECT_EQ(kstub::vfs_close(fd), 0);
  {
    std::lock_guard<std::mutex> hold(g_allocs_lock);
    ASSERT_EQ(g_allocs.size(), 2u);
    EXPECT_EQ(g_allocs[0].len, trfs2_write_unit_size) << "no pre-allocation in the user folder";
    EXPECT_EQ(g_allocs[1].len, 300u);
  }
  EXPECT_EQ(Diff(v.Read("myfolder/clip.mp4"), data), "");
  int fd = kstub::vfs_open(v.P("normal/" + RecName(7)), O_CREAT | O_WRONLY, 0644);
  EXPECT_GE(fd, 0) << "the seventh was not left open in the core";
  kstub::vfs_close(fd);
}

// Four write buffers for six files: one thread that writes 4 KiB to each of five or six files
// of "myfolder" (or five descriptors of one) in turn never waits for a buffer, which only its
// own next calls would give back: another file's part of a unit waits in memory of its own for
// it. Every file reads back as its writes and holds the allocation units its size needs, with
// and without the write thread. (The fifth write waited for good; then each part of a unit
// given back went to the card, and the file's next write took a new allocation unit.)
TEST(SUITE(GlueWrite), AWriterNeverWaitsForABufferOnlyItsOwnCallsGiveBack) {
  struct Case {
    const char *what;
    int opens;
    bool one_file;
    const char *options;
  };
  for (const Case c : {Case{"five files", 5, false, "io_sched=n"}, Case{"six files", 6, false, "io_sched=n"},
                       Case{"five opens of one", 5, true, "io_sched=n"}, Case{"six files, io_sched", 6, false, "io_sched"}}) {
    SCOPED_TRACE(c.what);
    WVolume v("--sysfiles --myf-units 64");  // room for every file's units, taken a unit at a time
    ASSERT_EQ(v.Mount(c.options), 0);
    struct kstatfs fs{};
    ASSERT_EQ(kstub::vfs_statfs(v.P("myfolder"), &fs), 0);
    const u64 empty = fs.f_bfree;
    auto name = [&](int k) { return "myfolder/f" + std::to_string(c.one_file ? 0 : k) + ".bin"; };
    std::vector<int> fds;
    for (int k = 0; k < c.opens; k++) {
      fds.push_back(kstub::vfs_open(v.P(name(k)), O_CREAT | O_WRONLY, 0644));
      ASSERT_GE(fds.back(), 0) << k;
    }
    constexpr int ROUNDS = 80;  // more than a write unit a file on either volume
    auto chunk = [](int k, int r) { return std::string(4096, static_cast<char>(1 + (k * ROUNDS + r) % 250)); };
    std::atomic<task_struct *> task{nullptr};
    std::atomic<int> failed{0};
    std::atomic<bool> done{false};
    std::thread writer([&] {
      task = kstub_current();
      for (int r = 0; r < ROUNDS; r++)
        for (int k = 0; k < c.opens; k++)
          if (kstub::vfs_write(fds[k], chunk(k, r).data(), 4096) != 4096) failed++;
      done = true;
    });
    const bool hung = !Within60s([&] { return done.load(); });
    if (hung) ADD_FAILURE() << "a write waits for a write buffer";
    JoinEndingIfStuck(writer, task, hung);
    for (int fd : fds) EXPECT_EQ(kstub::vfs_close(fd), 0);
    if (hung) continue;
    EXPECT_EQ(failed, 0);
    const u64 unit = std::max<u64>(TRFS_ALLOC_UNIT, fs.f_bsize);
    const u64 file_units = (ROUNDS * 4096 + unit - 1) / unit;
    const int files = c.one_file ? 1 : c.opens;
    ASSERT_EQ(kstub::vfs_statfs(v.P("myfolder"), &fs), 0);
    EXPECT_EQ((empty - fs.f_bfree) * fs.f_bsize, files * file_units * unit) << "the folder's room taken";
    for (int k = 0; k < files; k++) {
      struct kstat st{};
      ASSERT_EQ(kstub::vfs_stat(v.P(name(k)), &st), 0);
      EXPECT_EQ(static_cast<u64>(st.blocks) * 512, file_units * unit) << k;
      std::string want;
      for (int r = 0; r < ROUNDS; r++) want += chunk(k, r);
      const std::string got = v.Read(name(k));
      if (!c.one_file) {
        EXPECT_EQ(Diff(got, want), "") << k;
        continue;
      }
      // Each descriptor wrote the same offsets, in turn: every 4 KiB is the last one's.
      want.clear();
      for (int r = 0; r < ROUNDS; r++) want += chunk(c.opens - 1, r);
      EXPECT_EQ(Diff(got, want), "");
    }
  }
}

// A truncating open of an older recording while all six buffers are taken is refused with
// -ENOMEM and leaves the recording as it was. (It was made anew, empty, before the refusal:
// the program's next append through another open landed at 0 where it expected the old end.)
TEST(SUITE(GlueWrite), AnOpenRefusedForWantOfABufferLeavesTheRecording) {
  WVolume v;
  ASSERT_EQ(v.Mount(), 0);
  const std::string old = "normal/" + RecName(1);
  for (const std::string &name : {old, "normal/" + RecName(2)}) {
    const int fd = kstub::vfs_open(v.P(name), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(kstub::vfs_write(fd, "old bytes", 9), 9);
    ASSERT_EQ(kstub::vfs_close(fd), 0);
  }
  std::vector<int> fds;
  for (int k = 3; k <= 8; k++) {
    fds.push_back(kstub::vfs_open(v.P("normal/" + RecName(k)), O_CREAT | O_WRONLY, 0644));
    ASSERT_GE(fds.back(), 0) << k;
  }
  kstub_printk_capture_begin();
  EXPECT_EQ(kstub::vfs_open(v.P(old), O_WRONLY | O_TRUNC), -ENOMEM);
  kstub_printk_capture_end();
  for (int fd : fds) EXPECT_EQ(kstub::vfs_close(fd), 0);
  EXPECT_EQ(v.Read(old), "old bytes");
  const int fd = kstub::vfs_open(v.P(old), O_WRONLY | O_TRUNC);
  EXPECT_GE(fd, 0) << "the refused open was not left open in the core";
  if (fd >= 0) {
    EXPECT_EQ(kstub::vfs_close(fd), 0);
  }
  EXPECT_EQ(v.Read(old), "");
}

// An urgent close writes out what the write thread has queued and what the buffers hold before
// the core closes the files; the stale descriptor then refuses every write at once, however
// small (the write buffer has room for it), and its close reports -EBADF.
TEST(SUITE(GlueWrite), UrgentCloseWritesQueuedAndBufferedData) {
  WVolume v;
  ASSERT_EQ(v.Mount("io_sched"), 0);
  const std::string name = "normal/" + RecName(1);
  int fd = kstub::vfs_open(v.P(name), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  const std::string data = test_pattern(4 * trfs2_write_unit_size + 1234, 7);
  EXPECT_EQ(kstub::vfs_write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  int dfd = kstub::vfs_open(v.P("normal"), O_RDONLY);
  ASSERT_GE(dfd, 0);
  s32 cut = 1;
  ASSERT_EQ(kstub::vfs_ioctl(dfd, io::REQUEST_URGENT_CLOSE(B), reinterpret_cast<unsigned long>(&cut)), 0);
  kstub_printk_capture_begin();
  for (size_t len : {size_t{1}, size_t{65536}})
    EXPECT_EQ(kstub::vfs_write(fd, data.data(), len), -EBADF) << len << " bytes after the urgent close";
  EXPECT_EQ(kstub::vfs_close(fd), -EBADF);
  kstub_printk_capture_end();
  kstub::vfs_close(dfd);
  EXPECT_EQ(Diff(v.Read(name), data), "");
  ASSERT_EQ(v.Umount(), 0);
  ASSERT_EQ(v.Mount(), 0);
  EXPECT_EQ(Diff(v.Read(name), data), "");
}

// A program that keeps open the descriptors the urgent close ended holds no write buffer with
// them: with six such recordings (the current event's two, written past a unit, and four of
// later events whose first units wait in their buffers for the gate) another program records
// its next events, every open, write and close answering, and the ended files read back every
// byte their writes answered; the ended descriptors answer -EBADF. With and without the write
// thread. (Each ended descriptor kept its mux buffer until its close: the recorder's open
// answered -ENOMEM. The later events' units waited for a gate that never opened for them and
// were lost.)
TEST(SUITE(GlueGates), EndedDescriptorsKeepNoMuxBuffer) {
  for (const char *options : {"io_sched=n", "io_sched"}) {
    SCOPED_TRACE(options);
    WVolume v;
    ASSERT_EQ(v.Mount(options), 0);
    v.TwoCameras();
    auto name = [](int k, char ch) { return "normal/" + RecName(k, ch); };
    const std::string big = test_pattern(2 * trfs2_write_unit_size + 4096, 3);
    std::vector<std::pair<std::string, std::string>> ended;  // name, what its writes answered for
    std::vector<int> fds;
    std::thread w([&] {  // program W
      for (int k = 1; k <= 3; k++)
        for (const char ch : {'F', 'R'}) {
          const int fd = kstub::vfs_open(v.P(name(k, ch)), O_CREAT | O_WRONLY, 0644);
          EXPECT_GE(fd, 0) << name(k, ch);
          if (fd < 0) continue;
          fds.push_back(fd);
          if (k == 1) {
            EXPECT_EQ(WVolume::WriteChunks(fd, big, 65536), static_cast<ssize_t>(big.size()));
            ended.emplace_back(name(k, ch), big);
          } else {
            const std::string bytes = test_pattern(4096, static_cast<u32>(k * 2 + (ch == 'R')));
            EXPECT_EQ(kstub::vfs_pwrite(fd, bytes.data(), bytes.size(), 100), 4096);
            ended.emplace_back(name(k, ch), std::string(100, '\0') + bytes);
          }
        }
    });
    w.join();
    ASSERT_EQ(fds.size(), MUX_BUFS);
    int dfd = kstub::vfs_open(v.P("normal"), O_RDONLY);
    ASSERT_GE(dfd, 0);
    s32 cut = 1;
    ASSERT_EQ(kstub::vfs_ioctl(dfd, io::REQUEST_URGENT_CLOSE(B), reinterpret_cast<unsigned long>(&cut)), 0);
    kstub::vfs_close(dfd);
    // (Before the recorder: its recordings take the ring's room of the oldest.)
    for (const auto &[n, data] : ended) EXPECT_EQ(Diff(v.Read(n), data), "") << n;
    // The recorder, W's descriptors still open.
    std::vector<std::pair<std::string, std::string>> recorded;
    std::atomic<task_struct *> task{nullptr};
    std::atomic<bool> done{false};
    std::thread recorder([&] {
      task = kstub_current();
      for (int k = 4; k <= 5; k++) {
        int pair[2];
        for (int c = 0; c < 2; c++) {
          const std::string n = name(k, c ? 'R' : 'F');
          pair[c] = kstub::vfs_open(v.P(n), O_CREAT | O_WRONLY, 0644);
          EXPECT_GE(pair[c], 0) << n;
          recorded.emplace_back(n, test_pattern(trfs2_write_unit_size + 300 * k, static_cast<u32>(10 * k + c)));
        }
        for (int c = 0; c < 2; c++) {
          const std::string &data = recorded[recorded.size() - 2 + static_cast<size_t>(c)].second;
          if (pair[c] >= 0) {
            EXPECT_EQ(WVolume::WriteChunks(pair[c], data, 65536), static_cast<ssize_t>(data.size()));
          }
        }
        for (const int fd : pair) {
          if (fd >= 0) {
            EXPECT_EQ(kstub::vfs_close(fd), 0);
          }
        }
      }
      done = true;
    });
    const bool stuck = !Within60s([&] { return done.load(); });
    if (stuck) ADD_FAILURE() << "a call of the recorder waits";
    JoinEndingIfStuck(recorder, task, stuck);
    for (const auto &[n, data] : recorded) EXPECT_EQ(Diff(v.Read(n), data), "") << n;
    kstub_printk_capture_begin();
    for (const int fd : fds) {
      EXPECT_EQ(kstub::vfs_write(fd, "late", 4), -EBADF);
      EXPECT_EQ(kstub::vfs_close(fd), -EBADF);
    }
    kstub_printk_capture_end();
    EXPECT_EQ(Gate(Sbi(v)).open + Gate(Sbi(v)).next, 0) << "the gate is idle";
  }
}

// A first write that waits at the gate when the urgent close ends its file holds its buffer for
// the wait: the wait ends with the file, the write answers -EBADF (none of its bytes were
// reported written), and the buffer goes back to the pool while the program keeps the ended
// descriptor open: all six buffers serve new files. (The write waited on, holding the buffer.)
TEST(SUITE(GlueGates), AWriteAtTheGateWhenTheUrgentCloseEndsItsFileAnswers) {
  WVolume v;
  ASSERT_EQ(v.Mount(), 0);
  const std::string held = "normal/" + RecName(1), next = "normal/" + RecName(2);
  const int a = kstub::vfs_open(v.P(held), O_CREAT | O_WRONLY, 0644);
  const int b = kstub::vfs_open(v.P(next), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(kstub::vfs_write(a, "front", 5), 5);
  const std::string bytes = test_pattern(8192, 4);
  std::atomic<task_struct *> task{nullptr};
  std::atomic<bool> done{false};
  std::atomic<ssize_t> wrote{0};
  std::thread writer([&] {
    task = kstub_current();
    wrote = kstub::vfs_write(b, bytes.data(), bytes.size());
    done = true;
  });
  ASSERT_TRUE(Within60s([&] { return done || Waiting(next); }));
  ASSERT_FALSE(done) << "the write never waited at the gate";
  int dfd = kstub::vfs_open(v.P("normal"), O_RDONLY);
  ASSERT_GE(dfd, 0);
  s32 cut = 1;
  kstub_printk_capture_begin();
  ASSERT_EQ(kstub::vfs_ioctl(dfd, io::REQUEST_URGENT_CLOSE(B), reinterpret_cast<unsigned long>(&cut)), 0);
  kstub::vfs_close(dfd);
  const bool answered = Within60s([&] { return done.load(); });
  if (!answered) {
    ADD_FAILURE() << "the write waits on after the urgent close ended its file";
    kstub_send_fatal_signal(task);
  }
  writer.join();
  kstub_printk_capture_end();
  if (answered) {
    EXPECT_EQ(wrote, -EBADF);
  }
  std::vector<int> fds;
  for (u32 i = 0; i < MUX_BUFS; i++) {
    fds.push_back(kstub::vfs_open(v.P("myfolder/f" + std::to_string(i)), O_CREAT | O_WRONLY, 0644));
    EXPECT_GE(fds.back(), 0) << i << ": an open for writing beside the ended descriptors";
  }
  for (const int fd : fds) {
    if (fd >= 0) {
      EXPECT_EQ(kstub::vfs_close(fd), 0);
    }
  }
  kstub_printk_capture_begin();
  EXPECT_EQ(kstub::vfs_close(b), -EBADF);
  EXPECT_EQ(kstub::vfs_close(a), -EBADF);
  kstub_printk_capture_end();
  EXPECT_EQ(Diff(v.Read(held), "front"), "");
  EXPECT_EQ(v.Read(next), "");
}

// A recording reopened for writing and rewritten from its start reads back what was written:
// without O_TRUNC it keeps its place and the bytes past the rewrite (the newest recording of
// its type or an older one alike), with O_TRUNC it starts empty; rewrites as long as, shorter
// or longer than the recording, without and with the write thread, and after a remount.
TEST(SUITE(GlueWrite), ARewrittenRecordingReadsBackWhatWasWritten) {
  const u32 k128 = 128 * 1024;  // lengths across several write units
  struct Case {
    const char *what;
    bool older;  // another recording of its type was made after it
    bool trunc;
    u32 first_len, second_len;
  };
  const Case cases[] = {
      {"newest, same length", false, false, 2 * k128 + 5000, 2 * k128 + 5000},
      {"newest, shorter", false, false, 2 * k128 + 5000, k128 + 77},
      {"newest, longer", false, false, k128 + 77, 2 * k128 + 5000},
      {"older, same length", true, false, 2 * k128 + 5000, 2 * k128 + 5000},
      {"older, shorter", true, false, 2 * k128 + 5000, k128 + 77},
      {"older, truncated", true, true, 2 * k128 + 5000, k128 + 77},
      {"newest, truncated", false, true, 2 * k128 + 5000, k128 + 77},
  };
  WVolume v("--sysfiles --files-per-folder 40");  // a ring that does not wrap here
  std::vector<std::pair<std::string, std::string>> written;
  int n = 0;
  for (const char *options : {"io_sched=n", "io_sched=y"}) {
    ASSERT_EQ(v.Mount(options), 0);
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(options) + ", " + c.what);
      const std::string name = "normal/" + RecName(++n);
      const std::string first = test_pattern(c.first_len, n);
      int fd = kstub::vfs_open(v.P(name), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(WVolume::WriteChunks(fd, first, 65536), static_cast<ssize_t>(first.size()));
      EXPECT_EQ(kstub::vfs_close(fd), 0);
      if (c.older) {
        fd = kstub::vfs_open(v.P("normal/" + RecName(++n)), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(kstub::vfs_write(fd, "later", 5), 5);
        EXPECT_EQ(kstub::vfs_close(fd), 0);
      }
      const std::string second = test_pattern(c.second_len, 100 + n);
      fd = kstub::vfs_open(v.P(name), O_WRONLY | (c.trunc ? O_TRUNC : 0));
      ASSERT_GE(fd, 0);
      EXPECT_EQ(WVolume::WriteChunks(fd, second, 65536), static_cast<ssize_t>(second.size()));
      EXPECT_EQ(kstub::vfs_close(fd), 0);
      std::string want = second;
      if (!c.trunc && second.size() < first.size()) want += first.substr(second.size());
      EXPECT_EQ(Diff(v.Read(name), want), "");
      written.emplace_back(name, want);
    }
    ASSERT_EQ(v.Umount(), 0);
  }
  ASSERT_EQ(v.Mount(), 0);
  for (const auto &[name, want] : written) EXPECT_EQ(Diff(v.Read(name), want), "") << name;
}

// A recording reopened for rewriting keeps its place in the ring. When the ring comes round to
// it while it is still open, the next recording is refused for want of space: placed over it,
// the two files would share one entry and the one closed first would be lost at the other's
// close (here: the rewrite, although its close succeeded and it read back until a remount).
TEST(SUITE(GlueWrite), AnOpenOldestRecordingHoldsItsRingPlace) {
  WVolume v;
  ASSERT_EQ(v.Mount(), 0);
  struct Clock {
    ~Clock() { kstub_release_clock(); }
  } clock;
  auto record = [&](int k) {
    kstub_set_clock(1700000000 + 60 * k);  // recordings a minute apart: one event each
    const int fd = kstub::vfs_open(v.P("normal/" + RecName(k)), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return fd;
    const ssize_t w = kstub::vfs_write(fd, test_pattern(1000, k).data(), 1000);
    const int c = kstub::vfs_close(fd);
    return w != 1000 ? -EIO : c;
  };
  auto gone = [&](int k) {
    struct kstat st;
    return kstub::vfs_stat(v.P("normal/" + RecName(k)), &st) == -ENOENT;
  };
  // Until the ring wraps: the first recording made room, the second is the oldest now.
  int n = 0;
  do ASSERT_EQ(record(++n), 0) << n;
  while (n < 40 && !gone(1));
  ASSERT_TRUE(gone(1));
  ASSERT_FALSE(gone(2));
  n++;
  const std::string oldest = "normal/" + RecName(2);
  const std::string rewrite = test_pattern(1000, 99);
  int fd = kstub::vfs_open(v.P(oldest), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kstub::vfs_write(fd, rewrite.data(), rewrite.size()), static_cast<ssize_t>(rewrite.size()));
  kstub_printk_capture_begin();
  EXPECT_EQ(record(n), -ENOSPC);
  const std::string log = kstub_printk_capture_end();
  EXPECT_NE(log.find("the oldest file is open"), std::string::npos) << log;
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  // Closed, it gives its place to the next recording as any oldest one does.
  EXPECT_EQ(Diff(v.Read(oldest), rewrite), "");
  EXPECT_EQ(record(n), 0);
  EXPECT_TRUE(gone(2));
  ASSERT_EQ(v.Umount(), 0);
  ASSERT_EQ(v.Mount(), 0);
  EXPECT_EQ(Diff(v.Read("normal/" + RecName(n)), test_pattern(1000, n)), "");
  EXPECT_EQ(Diff(v.Read("normal/" + RecName(3)), test_pattern(1000, 3)), "");
}

// A folder whose clusters are full (its entries are not), and another program holding the
// oldest recording open for reading and writing: the ring passes the held recording and takes
// the ones behind it, so every new recording gets its room. The held one stays whole for its
// holder; once closed, it goes when the ring comes round to it again.
TEST(SUITE(GlueWrite), AHeldOldestRecordingDoesNotStopTheRing) {
  WVolume v(std::string("--sysfiles ") + TRFS_PICK("--mbr --p1-mib 32", "--mbr --p2-mib 32") +
            " --files-per-folder 128 --file-clus 32");
  ASSERT_EQ(v.Mount(), 0);
  struct Clock {
    ~Clock() { kstub_release_clock(); }
  } clock;
  struct super_block *sb = kstub::vfs_cached_dentry(v.mnt)->d_sb;
  trfs2_volume *vol = vol_of(sb);
  const seg_desc *seg = &vol->seg[SEG_FIRST_REC];
  const u32 len = vol->rec[0].file_clus << vol->cluster_bits;
  auto record = [&](int k) {
    kstub_set_clock(1700000000 + 60 * k);  // a minute apart: one event each
    const int fd = kstub::vfs_open(v.P("normal/" + RecName(k)), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return fd;
    const ssize_t w = WVolume::WriteChunks(fd, test_pattern(len, k), 65536);
    const int c = kstub::vfs_close(fd);
    return w < 0 ? static_cast<int>(w) : w != static_cast<ssize_t>(len) ? -EIO : c;
  };
  auto gone = [&](int k) {
    struct kstat st;
    return kstub::vfs_stat(v.P("normal/" + RecName(k)), &st) == -ENOENT;
  };
  int n = 0;
  do ASSERT_EQ(record(++n), 0) << n;
  while (n < 200 && !gone(1));
  ASSERT_TRUE(gone(1));
  ASSERT_GT(seg->fe, 0u) << "the clusters are the limit: " << n << " recordings of " << len << " bytes, " << seg->num_clus << " clusters";
  const int ring = n;
  const std::string oldest = "normal/" + RecName(2);
  const int held = kstub::vfs_open(v.P(oldest), O_RDWR);
  ASSERT_GE(held, 0);
  for (int k = 0; k < ring; k++) ASSERT_EQ(record(++n), 0) << n << " with the oldest held";
  EXPECT_FALSE(gone(2));
  EXPECT_TRUE(gone(3)) << "the ring went on behind it";
  std::string got(len, '\0');
  EXPECT_EQ(kstub::vfs_pread(held, got.data(), len, 0), static_cast<ssize_t>(len));
  EXPECT_EQ(Diff(got, test_pattern(len, 2)), "");
  EXPECT_EQ(kstub::vfs_close(held), 0);
  EXPECT_EQ(Diff(v.Read(oldest), test_pattern(len, 2)), "");
  for (int k = 0; k < ring && !gone(2); k++) ASSERT_EQ(record(++n), 0) << n;
  EXPECT_TRUE(gone(2));
  EXPECT_EQ(vol->vol_error, 0);
  EXPECT_NE(log_word(vol->log.blk, LOG_W_FSCK), LOG_FSCK_FORCED) << "nothing on the card is wrong";
  ASSERT_EQ(v.Umount(), 0);
  ASSERT_EQ(v.Mount(), 0);
  for (int k = n - ring / 2; k <= n; k++) EXPECT_EQ(Diff(v.Read("normal/" + RecName(k)), test_pattern(len, k)), "") << k;
}

// A recording held open for reading and writing by another program, cut to nothing by name
// while held, and written again through the held descriptor once the ring has gone past it:
// the write's first unit does not start at 0, so it comes without the pre-allocation call and
// asks again after the pre-allocation. The new chain must be the ring's: before, the ring never
// took it, it lay past the newest cluster, and the next recording failed with no space and
// latched the volume (its search met clusters that were neither free nor the ring's).
TEST(SUITE(GlueWrite), AHeldRecordingCutToNothingAndWrittenAgainIsTheRings) {
  WVolume v(std::string("--sysfiles ") + TRFS_PICK("--mbr --p1-mib 32", "--mbr --p2-mib 32") +
            " --files-per-folder 128 --file-clus 32");
  ASSERT_EQ(v.Mount(), 0);
  struct Clock {
    ~Clock() { kstub_release_clock(); }
  } clock;
  struct super_block *sb = kstub::vfs_cached_dentry(v.mnt)->d_sb;
  trfs2_volume *vol = vol_of(sb);
  const seg_desc *seg = &vol->seg[SEG_FIRST_REC];
  const u32 len = vol->rec[0].file_clus << vol->cluster_bits;
  auto record = [&](int k) {
    kstub_set_clock(1700000000 + 60 * k);  // a minute apart: one event each
    const int fd = kstub::vfs_open(v.P("normal/" + RecName(k)), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return fd;
    const ssize_t w = WVolume::WriteChunks(fd, test_pattern(len / 2, k), 65536);
    const int c = kstub::vfs_close(fd);
    return w < 0 ? static_cast<int>(w) : w != static_cast<ssize_t>(len / 2) ? -EIO : c;
  };
  auto gone = [&](int k) {
    struct kstat st;
    return kstub::vfs_stat(v.P("normal/" + RecName(k)), &st) == -ENOENT;
  };
  // Used clusters of the segment that lie outside the ring's run oc..lc.
  auto outside = [&] {
    u32 n = 0;
    for (u32 c = seg->first_clu; c <= seg->last_clu; c++) {
      const bool on = seg->oc <= seg->lc ? c >= seg->oc && c <= seg->lc : c >= seg->oc || c <= seg->lc;
      if (!on && fat_read(sb, c) != FAT_FREE) n++;
    }
    return n;
  };
  int n = 0;
  do ASSERT_EQ(record(++n), 0) << n;
  while (n < 200 && !gone(1));
  ASSERT_TRUE(gone(1));
  const std::string held_rec = "normal/" + RecName(2);
  const int held = kstub::vfs_open(v.P(held_rec), O_RDWR);
  ASSERT_GE(held, 0);
  ASSERT_EQ(kstub::vfs_truncate(v.P(held_rec), 0), 0);
  for (int k = 0; k < 4; k++) ASSERT_EQ(record(++n), 0) << n << " with the cut recording held";
  ASSERT_EQ(outside(), 0u);
  const u32 at = 15 * 65536;
  const std::string again = test_pattern(65536, 99);
  EXPECT_EQ(kstub::vfs_pwrite(held, again.data(), again.size(), at), static_cast<ssize_t>(again.size()));
  EXPECT_EQ(outside(), 0u) << "oc=" << seg->oc << " lc=" << seg->lc;
  EXPECT_EQ(kstub::vfs_close(held), 0);
  EXPECT_EQ(outside(), 0u) << "oc=" << seg->oc << " lc=" << seg->lc;
  auto tail = [&] {
    const std::string got = v.Read(held_rec);
    return got.size() < at ? "read " + got : Diff(got.substr(at), again);
  };
  EXPECT_EQ(tail(), "");
  // The ring goes on: the rewritten recording, the oldest, goes first.
  const int first_after = n + 1;
  for (int k = 0; k < 4; k++) EXPECT_EQ(record(++n), 0) << n;
  EXPECT_TRUE(gone(2));
  EXPECT_EQ(outside(), 0u) << "oc=" << seg->oc << " lc=" << seg->lc;
  EXPECT_EQ(vol->vol_error, 0);
  EXPECT_NE(log_word(vol->log.blk, LOG_W_FSCK), LOG_FSCK_FORCED) << "nothing on the card is wrong";
  ASSERT_EQ(v.Umount(), 0);
  ASSERT_EQ(v.Mount(), 0);
  for (int k = first_after; k <= n; k++)
    EXPECT_EQ(Diff(v.Read("normal/" + RecName(k)), test_pattern(len / 2, k)), "") << k;
}

// A read through another descriptor right after the core's close of a file, before the glue
// publishes what the close made of the file's size: the moment another program's read can
// come in.
struct ReadAtClose {
  int fd = -1;
  loff_t at = 0;
  std::string got;
  ssize_t r = 0;
};
ReadAtClose g_read_at_close;
int CloseThenRead(struct file *f, s32 *status) {
  const int rc = trfs2_close_file(f, status);
  ReadAtClose &c = g_read_at_close;
  if (c.fd >= 0) {
    c.got.assign(65536, 'x');
    c.r = kstub::vfs_pread(c.fd, c.got.data(), c.got.size(), c.at);
    c.got.resize(static_cast<size_t>(std::max<ssize_t>(c.r, 0)));
    c.fd = -1;
  }
  return rc;
}

// A held recording is cut by name to nothing, and another program writes its first bytes
// again: that write takes the file's whole pre-allocation, and the file shows the pre-allocated
// size until that writer's close cuts it to what was written. Meanwhile a reader of the
// pre-allocated range must read zeros, never the bytes the ring left in those clusters (they
// were recordings the ring removed); and a descriptor held across all of it then writes past
// the new end: its write reaches only the file's own clusters.
TEST(SUITE(GlueWrite), AHeldRecordingRewrittenByAnotherProgramKeepsToItsOwnClusters) {
  WVolume v(std::string("--sysfiles ") + TRFS_PICK("--mbr --p1-mib 32", "--mbr --p2-mib 32") +
            " --files-per-folder 128 --file-clus 32");
  ASSERT_EQ(v.Mount(), 0);
  struct Clock {
    ~Clock() { kstub_release_clock(); }
  } clock;
  struct super_block *sb = kstub::vfs_cached_dentry(v.mnt)->d_sb;
  trfs2_volume *vol = vol_of(sb);
  const u32 len = vol->rec[0].file_clus << vol->cluster_bits;
  const u32 clu = 1u << vol->cluster_bits;
  auto record = [&](int k) {
    kstub_set_clock(1700000000 + 60 * k);  // a minute apart: one event each
    const int fd = kstub::vfs_open(v.P("normal/" + RecName(k)), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return fd;
    const ssize_t w = WVolume::WriteChunks(fd, test_pattern(len, k), 65536);
    const int c = kstub::vfs_close(fd);
    return w < 0 ? static_cast<int>(w) : w != static_cast<ssize_t>(len) ? -EIO : c;
  };
  auto gone = [&](int k) {
    struct kstat st;
    return kstub::vfs_stat(v.P("normal/" + RecName(k)), &st) == -ENOENT;
  };
  int n = 0;
  do ASSERT_EQ(record(++n), 0) << n;
  while (n < 200 && !gone(1));
  ASSERT_TRUE(gone(1));
  const std::string rec = "normal/" + RecName(2);
  const std::string head = test_pattern(100, 77);
  // Another program's read-write open, a write at 0 and its close.
  auto rewrite_head = [&](const std::function<void(int)> &meanwhile) {
    const int fd = kstub::vfs_open(v.P(rec), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kstub::vfs_pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    meanwhile(fd);
    EXPECT_EQ(kstub::vfs_fsync(fd), 0);
    EXPECT_EQ(kstub::vfs_close(fd), 0);
  };
  rewrite_head([](int) {});
  const int held = kstub::vfs_open(v.P(rec), O_RDWR);
  ASSERT_GE(held, 0);
  ASSERT_EQ(kstub::vfs_truncate(v.P(rec), 0), 0);
  for (int k = 0; k < 4; k++) ASSERT_EQ(record(++n), 0) << n << " with the cut recording held";
  int reader = -1;
  rewrite_head([&](int) {
    reader = kstub::vfs_open(v.P(rec), O_RDONLY);
    ASSERT_GE(reader, 0);
    struct kstat st;
    ASSERT_EQ(kstub::vfs_fstat(reader, &st), 0);
    ASSERT_GE(st.size, 9 * clu) << "the writer's pre-allocation shows as the size";
    std::string got(2 * clu, 'x');
    const ssize_t r = kstub::vfs_pread(reader, got.data(), got.size(), clu);
    ASSERT_GE(r, 0);
    got.resize(static_cast<size_t>(r));
    EXPECT_EQ(got.find_first_not_of('\0'), std::string::npos)
        << "size " << st.size << ": read " << r << " bytes at " << clu << " that were never written here";
    // The writer's close cuts the file back to its 100 bytes; a read that comes in before the
    // new size is published still sees the pre-allocated size.
    g_read_at_close = ReadAtClose{reader, 8 * clu};
    core.close_file = CloseThenRead;
  });
  core.close_file = trfs2_close_file;
  ASSERT_GE(reader, 0);
  EXPECT_EQ(g_read_at_close.fd, -1) << "no read at the close";
  EXPECT_GE(g_read_at_close.r, 0);
  EXPECT_EQ(g_read_at_close.got.find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(vol->vol_error, 0) << "a read past the cut latched the volume";
  EXPECT_EQ(kstub::vfs_close(reader), 0);
  // The held descriptor reads and writes: it writes only into the clusters its file holds,
  // so past them its write is refused for want of room (at the write, or at the close that
  // flushes the write buffer).
  const loff_t at = 2 * clu + 45056;
  const std::string tail = test_pattern(65536, 99);
  const ssize_t w = kstub::vfs_pwrite(held, tail.data(), tail.size(), at);
  const int c = kstub::vfs_close(held);
  const bool refused = w == -ENOSPC || c == -ENOSPC;
  if (!refused) {
    EXPECT_EQ(w, static_cast<ssize_t>(tail.size()));
    EXPECT_EQ(c, 0);
  }
  EXPECT_EQ(vol->vol_error, 0);
  EXPECT_NE(log_word(vol->log.blk, LOG_W_FSCK), LOG_FSCK_FORCED) << "nothing on the card is wrong";
  // Its first bytes, then zeros up to the held write's bytes, if it was not refused.
  const std::string got = v.Read(rec);
  const std::string whole =
      refused ? head + std::string(std::max(got.size(), head.size()) - head.size(), '\0')
              : head + std::string(static_cast<size_t>(at) - head.size(), '\0') + tail;
  EXPECT_LE(got.size(), static_cast<size_t>(at) + tail.size());
  EXPECT_EQ(Diff(got, whole), "");
  // The recordings made meanwhile keep their bytes, after a remount as well.
  for (int k = n - 3; k <= n; k++) EXPECT_EQ(Diff(v.Read("normal/" + RecName(k)), test_pattern(len, k)), "") << k;
  ASSERT_EQ(v.Umount(), 0);
  ASSERT_EQ(v.Mount(), 0);
  EXPECT_EQ(Diff(v.Read(rec), whole), "");
  for (int k = n - 3; k <= n; k++) EXPECT_EQ(Diff(v.Read("normal/" + RecName(k)), test_pattern(len, k)), "") << k;
}

// Another program opens the recording the recorder is writing for reading and writing, once
// the recorder has written past its pre-allocation: the clusters it grew by are only in the
// bitmap until its close links them into the chain. The other open must leave them the
// recorder's to link: before, it took them for chain already on the card, the recorder's close
// linked nothing, and the file kept its size over a chain of only its pre-allocation (the
// next read-write open of it met the chain's early end and latched the volume).
TEST(SUITE(GlueWrite), AnotherOpenOfARecordingBeingWrittenLeavesItsGrowthToTheRecorder) {
  struct Case {
    const char *what;
    bool closed_before;  // the other descriptor is closed before the recorder's close
    bool writes;         // and writes the recording's own bytes over its start
    bool grown;          // the recorder has written past its pre-allocation before the open
  };
  const Case cases[] = {
      {"opened and closed meanwhile", true, false, true},
      {"written and closed meanwhile", true, true, true},
      {"held until after the recorder's close", false, false, true},
      {"written and closed inside the pre-allocation", true, true, false},
  };
  for (const char *options : {"io_sched=n", "io_sched=y"})
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(options) + ", " + c.what);
      WVolume v(std::string("--sysfiles ") + TRFS_PICK("--mbr --p1-mib 32", "--mbr --p2-mib 32") +
                " --file-clus 32");
      ASSERT_EQ(v.Mount(options), 0);
      trfs2_volume *vol = vol_of(kstub::vfs_cached_dentry(v.mnt)->d_sb);
      const u32 pre = vol->rec[0].file_clus << vol->cluster_bits;
      const std::string name = "normal/" + RecName(1);
      const std::string data = test_pattern(3 * pre + 5000, 1);
      const int fd = kstub::vfs_open(v.P(name), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      const u32 before = c.grown ? 2 * pre : pre / 2;
      ASSERT_EQ(WVolume::WriteChunks(fd, data.substr(0, before), 65536), static_cast<ssize_t>(before));
      const int other = kstub::vfs_open(v.P(name), O_RDWR);
      ASSERT_GE(other, 0);
      if (c.writes) {
        EXPECT_EQ(kstub::vfs_pwrite(other, data.data(), 4096, 0), 4096);
      }
      if (c.closed_before) {
        EXPECT_EQ(kstub::vfs_close(other), 0);
      }
      ASSERT_EQ(WVolume::WriteChunks(fd, data.substr(before), 65536), static_cast<ssize_t>(data.size() - before));
      EXPECT_EQ(kstub::vfs_close(fd), 0);
      if (!c.closed_before) {
        EXPECT_EQ(kstub::vfs_close(other), 0);
      }
      // The next read-write open builds the file's list from its chain on the card.
      const int again = kstub::vfs_open(v.P(name), O_RDWR);
      EXPECT_GE(again, 0);
      if (again >= 0) {
        EXPECT_EQ(kstub::vfs_close(again), 0);
      }
      EXPECT_EQ(vol->vol_error, 0);
      EXPECT_NE(log_word(vol->log.blk, LOG_W_FSCK), LOG_FSCK_FORCED) << "nothing on the card is wrong";
      EXPECT_EQ(Diff(v.Read(name), data), "");
      ASSERT_EQ(v.Umount(), 0);
      ASSERT_EQ(v.Mount(options), 0);
      EXPECT_EQ(Diff(v.Read(name), data), "") << "after a remount";
    }
}

// The ring removes recordings to make room for a write's pre-allocation too, and such a
// removal drops no cached name (only the folder's next creation does). A reader that opens
// such a name (the boot-time check walks the oldest recordings first) finds the file gone,
// and the volume goes on: before, its read met the freed chain and latched the whole volume
// into I/O errors. A recording held open for reading holds no ring place: the next recording
// that needs its room takes it, and the reader's next read fails.
TEST(SUITE(GlueWrite), ARecordingTheRingRemovedIsGoneForItsReaderOnly) {
  WVolume v;
  ASSERT_EQ(v.Mount(), 0);
  struct Clock {
    ~Clock() { kstub_release_clock(); }
  } clock;
  struct super_block *sb = kstub::vfs_cached_dentry(v.mnt)->d_sb;
  trfs2_volume *vol = vol_of(sb);
  // A read past the first cluster follows the chain; a whole write unit each, so that the ring
  // frees the room one recording at a time.
  const u32 len = std::max({3u << vol->cluster_bits, u32{TRFS_ALLOC_UNIT}, u32{write_unit_size}});
  auto record = [&](int k) {
    kstub_set_clock(1700000000 + 60 * k);  // a minute apart: one event each
    const int fd = kstub::vfs_open(v.P("normal/" + RecName(k)), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return fd;
    const ssize_t w = WVolume::WriteChunks(fd, test_pattern(len, k), 65536);
    const int c = kstub::vfs_close(fd);
    return w != static_cast<ssize_t>(len) ? -EIO : c;
  };
  for (int k = 1; k <= 3; k++) ASSERT_EQ(record(k), 0) << k;
  struct kstat st;
  ASSERT_EQ(kstub::vfs_stat(v.P("normal/" + RecName(1)), &st), 0);  // the check listed it
  // Room for a write: the oldest recording goes, its name stays cached.
  seg_desc *seg = &vol->seg[SEG_FIRST_REC];
  ASSERT_EQ(seg_secure_free_ents_and_clus(sb, seg, seg->dir_clu, 0, seg->fc + 1, &vol->rec[0]), TRFS_OK);
  const int stale = kstub::vfs_open(v.P("normal/" + RecName(1)), O_RDONLY);
  EXPECT_EQ(stale, -ENOENT);
  if (stale >= 0) {
    std::vector<char> buf(len);
    (void)kstub::vfs_read(stale, buf.data(), len);
    kstub::vfs_close(stale);
  }
  EXPECT_EQ(kstub::vfs_stat(v.P("normal/" + RecName(1)), &st), -ENOENT) << "the name went with the open";
  EXPECT_EQ(Diff(v.Read("normal/" + RecName(2)), test_pattern(len, 2)), "");
  EXPECT_EQ(record(4), 0);
  EXPECT_EQ(vol->vol_error, 0);
  EXPECT_NE(log_word(vol->log.blk, LOG_W_FSCK), LOG_FSCK_FORCED) << "nothing on the card is wrong";

  // Recording 2, the oldest, open for reading: the ring takes it when its room is needed.
  const int fd = kstub::vfs_open(v.P("normal/" + RecName(2)), O_RDONLY);
  ASSERT_GE(fd, 0);
  int n = 4;
  while (kstub::vfs_stat(v.P("normal/" + RecName(2)), &st) == 0 && n < 60) ASSERT_EQ(record(++n), 0) << n;
  EXPECT_EQ(kstub::vfs_stat(v.P("normal/" + RecName(2)), &st), -ENOENT);
  // Its pages evicted (the page cache still held the whole file), the read goes to the card
  // and fails: the file's clusters may be the new recording's.
  struct inode *held = kstub::vfs_file(fd)->f_inode;
  invalidate_mapping_pages(held->i_mapping, 0, ~pgoff_t{0});
  std::string got(len, '\0');
  EXPECT_EQ(kstub::vfs_read(fd, got.data(), len), -EIO);
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  EXPECT_EQ(Diff(v.Read("normal/" + RecName(n)), test_pattern(len, n)), "");
  EXPECT_EQ(vol->vol_error, 0);
  EXPECT_NE(log_word(vol->log.blk, LOG_W_FSCK), LOG_FSCK_FORCED);
}

// The fault of a folder that holds about one pair of recordings (the parking folder): the
// previous pair closed, a reader (a playback, a download, the file check) holding its back
// file open, and the next pair made, each channel's first write asking for the pre-allocation.
// Both channels record: the reader's file goes, and the reader's next read fails with an I/O
// error; it is never handed the clusters the new pair took. Both channels' recordings read
// back whole, also after a remount, and the card needs no check.
TEST(SUITE(GlueWrite), AReaderOfTheOldestPairDoesNotCostTheNextPairAChannel) {
  // "/event" (its segment: 8,136 clusters in v1, 8,148 in v2) holds one pair of 4,032 each.
  WVolume v("--sysfiles --file-clus 4032");
  ASSERT_EQ(v.Mount(), 0);
  v.TwoCameras();
  struct Clock {
    ~Clock() { kstub_release_clock(); }
  } clock;
  struct super_block *sb = kstub::vfs_cached_dentry(v.mnt)->d_sb;
  trfs2_volume *vol = vol_of(sb);
  const seg_desc *seg = &vol->seg[SEG_FIRST_REC + 1];
  const u32 pair = vol->rec[SEG_CH_SLOTS * seg->rec_type].event_clus;
  ASSERT_LE(pair, seg->num_clus) << "the folder holds a pair";
  ASSERT_GT(pair + pair / 2, seg->num_clus) << "and little more";
  // Each recording fills more than what is left beside one pair.
  const u32 len = (seg->num_clus - pair + 32) << vol->cluster_bits;
  auto path = [&](int k, char chan) {
    char name[40];
    std::snprintf(name, sizeof name, "event/2024_0101_%06d_A_%c_E.mp4", k, chan);
    return std::string(name);
  };
  auto record = [&](int k, int reader = -1, std::string *read_back = nullptr) {
    kstub_set_clock(1700000000 + 60 * k);  // a minute apart: one event each
    const int f = kstub::vfs_open(v.P(path(k, 'F')), O_CREAT | O_WRONLY, 0644);
    const int r = kstub::vfs_open(v.P(path(k, 'R')), O_CREAT | O_WRONLY, 0644);
    EXPECT_GE(f, 0);
    EXPECT_GE(r, 0);
    if (f < 0 || r < 0) return -EIO;
    // The first writes: each channel's pre-allocation.
    const ssize_t wf = WVolume::WriteChunks(f, test_pattern(len, 2 * k), 65536);
    const ssize_t wr = WVolume::WriteChunks(r, test_pattern(len, 2 * k + 1), 65536);
    if (reader >= 0 && read_back != nullptr) {
      read_back->assign(len, '\0');
      const ssize_t got = kstub::vfs_pread(reader, read_back->data(), len, 0);
      read_back->resize(got < 0 ? 0 : static_cast<size_t>(got));
    }
    const int cf = kstub::vfs_close(f), cr = kstub::vfs_close(r);
    EXPECT_EQ(wf, static_cast<ssize_t>(len)) << path(k, 'F');
    EXPECT_EQ(wr, static_cast<ssize_t>(len)) << path(k, 'R');
    EXPECT_EQ(cf, 0);
    EXPECT_EQ(cr, 0);
    return wf == static_cast<ssize_t>(len) && wr == static_cast<ssize_t>(len) && cf == 0 && cr == 0 ? 0 : -EIO;
  };
  ASSERT_EQ(record(1), 0);
  // The reader has read the start of the back file when the next pair begins.
  const int reader = kstub::vfs_open(v.P(path(1, 'R')), O_RDONLY);
  ASSERT_GE(reader, 0);
  std::string head(65536, '\0');
  ASSERT_EQ(kstub::vfs_read(reader, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  EXPECT_EQ(Diff(head, test_pattern(len, 3).substr(0, head.size())), "");
  kstub_printk_capture_begin();
  std::string during;
  const int rc = record(2, reader, &during);
  const std::string log = kstub_printk_capture_end();
  EXPECT_EQ(rc, 0) << log;
  EXPECT_EQ(log.find("ret=-28"), std::string::npos) << log;
  // What the reader still got is its own file's bytes (what the page cache held of it), never
  // the whole file: the rest of its clusters went to the new pair.
  ASSERT_LT(during.size(), len) << "the reader read on after its file went";
  EXPECT_EQ(Diff(during, test_pattern(len, 3).substr(0, during.size())), "");
  const size_t from = std::max(during.size(), head.size());
  std::string rest(len - from, '\0');
  EXPECT_EQ(kstub::vfs_pread(reader, rest.data(), rest.size(), static_cast<loff_t>(from)), -EIO);
  EXPECT_EQ(kstub::vfs_close(reader), 0);
  struct kstat st;
  EXPECT_EQ(kstub::vfs_stat(v.P(path(1, 'R')), &st), -ENOENT);
  EXPECT_EQ(kstub::vfs_stat(v.P(path(1, 'F')), &st), -ENOENT);
  for (char chan : {'F', 'R'})
    EXPECT_EQ(Diff(v.Read(path(2, chan)), test_pattern(len, chan == 'F' ? 4 : 5)), "") << chan;
  EXPECT_EQ(vol->vol_error, 0);
  EXPECT_NE(log_word(vol->log.blk, LOG_W_FSCK), LOG_FSCK_FORCED) << "nothing on the card is wrong";
  ASSERT_EQ(v.Umount(), 0);
  ASSERT_EQ(v.Mount(), 0);
  for (char chan : {'F', 'R'})
    EXPECT_EQ(Diff(v.Read(path(2, chan)), test_pattern(len, chan == 'F' ? 4 : 5)), "") << chan;
}

// The ring of "/normal" full of recordings of two write units, and recordings of 210 units:
// their room takes more removals than the core's four lists of 25 names hold. A creation gets
// it, and so do first writes whose room the creation could not keep (another recording took it
// since), also while the lists still hold names of a write's removals that no creation fetched.
// Every removed recording leaves the dentry cache and the file list once, the oldest first; the
// rest and the new recordings stay whole.
TEST(SUITE(GlueWrite), RoomBeyondTheListsOfRemovedNames) {
  const u32 w = 16;     // clusters of 32 KiB in a write unit: 512 KiB for a recording of 105 MiB
  const u32 big = 210;  // write units of a new recording
  const std::string base =
      "--sysfiles --files-per-folder 420 --file-clus " + std::to_string(2 * w) + " --slot-clus " + std::to_string(big * w);
  u32 units;
  {
    Card probe(base);
    units = (probe.Get("seg3_last") - probe.Get("seg3_first") + 1) / w;
  }
  const u32 n = (units - 4) / 2;  // two-unit recordings; 4 or 5 units stay free
  ASSERT_GE(n, 3 * big / 2 + 20) << "room for the three rounds of removals below";
  ASSERT_LE(n + 8, 420u);
  WVolume v(base + " --rec-files " + std::to_string(n));
  static std::map<std::string, int> dropped;
  dropped.clear();
  core.filelist_delete = [](const char *, const char *name) -> int {
    dropped[name]++;
    return 0;
  };
  ASSERT_EQ(v.Mount(), 0);
  struct super_block *sb = kstub::vfs_cached_dentry(v.mnt)->d_sb;
  seg_desc *seg = &vol_of(sb)->seg[SEG_FIRST_REC];
  ASSERT_EQ(write_unit_size >> vol_of(sb)->cluster_bits, w);
  struct Clock {
    ~Clock() { kstub_release_clock(); }
  } clock;
  auto built = [](u32 k) {
    char name[48];
    std::snprintf(name, sizeof name, "20260101_%06u_00_F_N.mp4", 100000 + k);
    return std::string(name);
  };
  struct kstat st;
  for (u32 k = 0; k < n; k++) ASSERT_EQ(kstub::vfs_stat(v.P("normal/" + built(k)), &st), 0) << k;
  // The built recordings gone: the oldest ones, each without a dentry and dropped once.
  auto gone = [&] {
    u32 g = 0;
    while (g < n && kstub::vfs_stat(v.P("normal/" + built(g)), &st) == -ENOENT) g++;
    for (u32 k = 0; k < g; k++) {
      dentry *d = kstub::vfs_cached_dentry(v.P("normal/" + built(k)));
      EXPECT_TRUE(d == nullptr || d->d_inode == nullptr) << built(k);
    }
    for (u32 k = g; k < n; k++) EXPECT_EQ(kstub::vfs_stat(v.P("normal/" + built(k)), &st), 0) << built(k);
    return g;
  };
  auto open_new = [&](int k, int mode = O_WRONLY) {
    kstub_set_clock(1700000000 + 60 * k);  // a minute apart: one event each
    return kstub::vfs_open(v.P("normal/" + RecName(k)), O_CREAT | mode, 0644);
  };
  auto write_pattern = [&](int fd, int k) { return kstub::vfs_write(fd, test_pattern(1000, k).data(), 1000); };

  // A creation whose room takes about big / 2 removals: the ring lacks big units but the
  // units - 2 * n free behind the built recordings, and each removal frees two.
  const u32 first_need = (big - (units - 2 * n) + 1) / 2;
  kstub_printk_capture_begin();
  int fd = open_new(1);
  std::string log = kstub_printk_capture_end();
  ASSERT_GE(fd, 0) << log;
  u32 g = gone();
  EXPECT_GT(g, FDEL_LISTS * MAX_DEL_FILES);
  EXPECT_LE(g, first_need) << "more removed than the creation lacked";
  EXPECT_EQ(dropped.size(), g);
  EXPECT_EQ(fdel_find(seg), nullptr) << "every name fetched";
  EXPECT_EQ(write_pattern(fd, 1), 1000);
  EXPECT_EQ(kstub::vfs_close(fd), 0);

  // Three recordings created while the room for one is there, opened for reading too (so no
  // write gate makes one wait for the one before to close): the first one's first write takes
  // it, so the second one's needs about big / 2 removals, and leaves the names of its last
  // batch in the lists; the third one's removals start with the lists holding those names.
  int fds[3];
  for (int k = 0; k < 3; k++) {
    fds[k] = open_new(2 + k, O_RDWR);
    ASSERT_GE(fds[k], 0) << k;
  }
  const u32 before = gone();
  EXPECT_EQ(write_pattern(fds[0], 2), 1000);
  EXPECT_EQ(gone(), before) << "the first write found its room";
  kstub_printk_capture_begin();
  EXPECT_EQ(write_pattern(fds[1], 3), 1000);
  log = kstub_printk_capture_end();
  g = gone();
  EXPECT_NE(log.find("auto-delete file list overflow"), std::string::npos) << "past the lists' room: " << log;
  EXPECT_GE(g - before, FDEL_LISTS * MAX_DEL_FILES) << log;
  EXPECT_NE(fdel_find(seg), nullptr) << "the last batch's names wait for a fetch";
  kstub_printk_capture_begin();
  EXPECT_EQ(write_pattern(fds[2], 4), 1000);
  log = kstub_printk_capture_end();
  EXPECT_GT(gone(), g) << log;
  for (int k = 0; k < 3; k++) EXPECT_EQ(kstub::vfs_close(fds[k]), 0) << k;

  // The next creation fetches what is left: each removed recording was dropped once.
  fd = open_new(5);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write_pattern(fd, 5), 1000);
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  g = gone();
  EXPECT_EQ(dropped.size(), g);
  // The three creations and the first one's write took the room recording 1 gave back; the
  // second and the third first write each lacked at most the big units they took, two a
  // removal. Recording 5 had the room the three gave back at their closes.
  EXPECT_LE(g, first_need + 2 * ((big + 1) / 2)) << "more removed than the writes lacked";
  for (const auto &[name, times] : dropped) EXPECT_EQ(times, 1) << name;
  EXPECT_EQ(fdel_find(seg), nullptr);
  ASSERT_EQ(v.Umount(), 0);
  ASSERT_EQ(v.Mount(), 0);
  for (int k = 1; k <= 5; k++) EXPECT_EQ(Diff(v.Read("normal/" + RecName(k)), test_pattern(1000, k)), "") << k;
}

// --- power cuts -----------------------------------------------------------------------------------------
// What a file reads back: its open's error, or its size and whether it holds the expected
// bytes (compared as they come, without keeping them).
struct Found {
  int rc;
  u64 size;
  bool whole;
};
// Reads files back on the cut cards of a sweep, each file's bytes once: a file whose size,
// block map and mapped bytes on the card are those of a file read before reads as that one
// did (the read path maps the same blocks and reads the same bytes), so the answer is reused.
class Reader {
 public:
  Found Read(kstub::CrashBlockDevice &dev, const std::string &path, const std::string &want) {
    const int fd = kstub::vfs_open(path, O_RDONLY);
    if (fd < 0) return {fd, 0, false};
    const u64 key = Fingerprint(dev, path, kstub::vfs_file(fd));
    if (auto it = known_.find(key); it != known_.end()) {
      kstub::vfs_close(fd);
      return it->second;
    }
    u64 size = 0;
    bool same = true;
    ssize_t r;
    while ((r = kstub::vfs_read(fd, buf_.data(), buf_.size())) > 0) {
      same = same && size + static_cast<u64>(r) <= want.size() &&
             std::memcmp(want.data() + size, buf_.data(), static_cast<size_t>(r)) == 0;
      size += static_cast<u64>(r);
    }
    kstub::vfs_close(fd);
    const Found found = r < 0 ? Found{static_cast<int>(r), size, false} : Found{0, size, same && size == want.size()};
    known_.emplace(key, found);
    return found;
  }

 private:
  u64 Fingerprint(kstub::CrashBlockDevice &dev, const std::string &path, struct file *f) {
    struct inode *inode = f->f_inode;
    const u32 bs = 1u << inode->i_blkbits;
    const u64 size = static_cast<u64>(i_size_read(inode));
    u64 h = std::hash<std::string>{}(path);
    auto mix = [&h](u64 v) { h = (h ^ v) * 0x100000001B3ull + (h >> 29); };
    mix(size);
    std::vector<char> block(bs);
    for (u64 b = 0; b < (size + bs - 1) / bs; b++) {
      const sector_t phys = f->f_mapping->a_ops->bmap(f->f_mapping, b);
      mix(phys);
      if (phys != 0 && dev.read(phys * (bs / kstub::kSectorSize), block.data(), bs / kstub::kSectorSize) == 0)
        mix(std::hash<std::string_view>{}(std::string_view(block.data(), bs)));
    }
    return h;
  }
  std::unordered_map<u64, Found> known_;
  std::vector<char> buf_ = std::vector<char>(256 * 1024);
};
std::ostream &operator<<(std::ostream &o, const Found &f) {
  if (f.rc != 0) return o << "error " << f.rc;
  return o << f.size << " bytes" << (f.whole ? ", whole" : ", not the written bytes");
}

// Power lost right after fsync returned leaves the file whole. (Its first clusters were
// journaled before it had any, under no first cluster: the sync could not fold its size into
// that record, and the replay at the next mount emptied the file.)
TEST(SUITE(GlueWrite), AFileFsyncedBeforeAPowerCutKeepsItsBytes) {
  WVolume v;
  ASSERT_EQ(v.Mount(), 0);
  const std::string data = test_pattern(9000, 13);
  int fd = kstub::vfs_open(v.P("kept.txt"), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(kstub::vfs_write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(kstub::vfs_fsync(fd), 0);
  const std::string cut_image = v.card.path + ".cut";
  ASSERT_TRUE(v.dev.save(cut_image));  // the card as the power cut leaves it
  EXPECT_EQ(kstub::vfs_close(fd), 0);
  ASSERT_EQ(v.Umount(), 0);
  kstub::CrashBlockDevice cut(cut_image);
  ASSERT_EQ(kstub::register_block_device("/dev/wkept", &cut, makedev(179, 9)), 0);
  kstub_printk_capture_begin();
  EXPECT_EQ(kstub::vfs_mount("/dev/wkept", v.mnt, kType, 0, ""), 0);
  kstub_printk_capture_end();
  EXPECT_EQ(Diff(v.Read("kept.txt"), data), "");
  EXPECT_EQ(v.Umount(), 0);
  kstub::unregister_block_device("/dev/wkept");
  unlink(cut_image.c_str());
}

// A host killed the moment a recording's close(2) answered: the flush of that close has run, the
// file system's close (the release, which the kernel sends without waiting for it) has not. The
// recording reads back as written, at its own size and not at its pre-allocation's (whose
// clusters held older recordings' bytes past the data), after the journal's replay, and every
// chain on the card is as long as its file. Also when a descriptor of the open file closed
// before and writes went on through another (a dup's close: the file grows again), with the
// write thread, and beside the other channel of the event, still written.
TEST(SUITE(GlueWrite), ARecordingWhoseCloseAnsweredIsWholeBeforeItsRelease) {
  struct Case {
    const char *what;
    const char *options;
    bool rear;
    std::vector<size_t> flushes;  // the bytes written when a descriptor closes; the last: all
  };
  // The card's recordings of "normal" take 2 MiB at their first write.
  const size_t end = (1 << 20) + 3000, half = (600 << 10) + 100, past = (2 << 20) + 5000;
  const Case cases[] = {
      {"one channel", "io_sched=n", false, {end}},
      {"one channel, through the write thread", "io_sched=y", false, {end}},
      {"a dup's close, then writes through the other descriptor", "io_sched=n", false, {half, end}},
      {"the same through the write thread", "io_sched=y", false, {half, end}},
      {"two channels, the other still written", "io_sched=n", true, {end}},
      {"grown past its pre-allocation", "io_sched=n", false, {past}},
      {"a dup's close, then grown past its pre-allocation", "io_sched=y", false, {half, past}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WVolume v;
    ASSERT_EQ(v.Mount(c.options), 0);
    if (c.rear) v.TwoCameras();
    const std::string name = "normal/" + RecName(1), rear = "normal/" + RecName(1, 'R');
    const size_t size = c.flushes.back();
    const std::string data = test_pattern(size, 21), rear_data = test_pattern(size, 22);
    const int fd = kstub::vfs_open(v.P(name), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    const int rfd = c.rear ? kstub::vfs_open(v.P(rear), O_CREAT | O_WRONLY, 0644) : -1;
    if (c.rear) {
      ASSERT_GE(rfd, 0);
    }
    std::vector<std::string> images;
    size_t done = 0;
    for (const size_t at : c.flushes) {
      for (size_t n; done < at; done += n) {  // as a muxer writes, the channels in turns
        n = std::min<size_t>(128 << 10, at - done);
        ASSERT_EQ(kstub::vfs_write(fd, data.data() + done, n), static_cast<ssize_t>(n));
        if (rfd >= 0) {
          ASSERT_EQ(kstub::vfs_write(rfd, rear_data.data() + done, n), static_cast<ssize_t>(n));
        }
      }
      ASSERT_EQ(kstub::vfs_flush(fd), 0);
      images.push_back(v.card.path + ".flushed" + std::to_string(images.size()));
      ASSERT_TRUE(v.dev.save(images.back()));  // the card as the kill leaves it
    }
    EXPECT_EQ(kstub::vfs_close(fd), 0);
    EXPECT_EQ(Diff(v.Read(name), data), "");
    if (rfd >= 0) {
      EXPECT_EQ(kstub::vfs_close(rfd), 0);
      EXPECT_EQ(Diff(v.Read(rear), rear_data), "");
    }
    EXPECT_EQ(vol_of(kstub::vfs_cached_dentry(v.mnt)->d_sb)->vol_error, 0);
    ASSERT_EQ(v.Umount(), 0);
    auto recount = [&](kstub::CrashBlockDevice &dev, const std::string &image) {
      ASSERT_TRUE(dev.save(image));
      const std::string out = v.card.Tool("recount --image " + image + " --variant " + std::to_string(kVariant));
      EXPECT_EQ(out.find("problem="), std::string::npos) << out;
      std::remove(image.c_str());
    };
    recount(v.dev, v.card.path + ".closed");
    for (size_t i = 0; i < images.size(); i++) {
      SCOPED_TRACE("killed after the close at " + std::to_string(c.flushes[i]) + " bytes");
      kstub::CrashBlockDevice cut(images[i]);
      ASSERT_EQ(kstub::register_block_device("/dev/wflushed", &cut, makedev(179, 9)), 0);
      kstub_printk_capture_begin();
      const int mounted = kstub::vfs_mount("/dev/wflushed", v.mnt, kType, 0, "");
      const std::string got = mounted == 0 ? v.Read(name) : "";
      if (mounted == 0) {
        EXPECT_EQ(kstub::vfs_umount(v.mnt), 0);
      }
      kstub_printk_capture_end();
      EXPECT_EQ(mounted, 0);
      EXPECT_EQ(Diff(got, data.substr(0, c.flushes[i])), "");
      recount(cut, images[i] + ".replayed");
      kstub::unregister_block_device("/dev/wflushed");
      std::remove(images[i].c_str());
    }
  }
}

// What each cut card of a power-loss sweep showed ("" when sound), by its content hash: the
// sweep meets the same card at many cuts and checks it once; a card met again stands for what
// it showed the first time.
struct SeenCards {
  std::unordered_map<u64, std::string> shown;
  u64 key = 0;  // the card being checked
  void Record(const std::string &what) { shown[key] = what; }
  std::function<bool(u64, const kstub::CrashBlockDevice::Cut &)> Filter() {
    return [this](u64 hash, const kstub::CrashBlockDevice::Cut &cut) {
      if (auto it = shown.find(hash); it != shown.end()) {
        EXPECT_EQ(it->second, "") << ModeName(cut) << " after write " << cut.after_write;
        return false;
      }
      key = hash;
      return true;
    };
  }
};

// A recording cut while it is written never shows bytes it did not write: its entry on the card
// follows its data a second at a time and at an fsync, behind a flush, and the next mount gives
// the rest of its reservation back to the ring. The older recording old.mp4 filled the clusters
// and was removed; the new one, written into the same clusters at 1 MiB a second (the clock is
// the test's) and fsynced on the way, is cut at every write of its recording and of its close,
// cleanly, torn, or with unflushed writes kept by chance. After the mount it is absent, or holds
// a prefix of its own bytes (some cuts the seconds before the cut; from its fsync on, at least
// what the fsync answered for), and the card's chains end with their sizes. (Before, the entry
// showed the whole reservation from the first write on, with old.mp4's bytes past the new
// recording's data.)
TEST(SUITE(GlueWrite), ARecordingCutWhileWrittenShowsOnlyItsOwnBytes) {
  WVolume v(std::string("--sysfiles ") + TRFS_PICK("--mbr --p1-mib 32", "--mbr --p2-mib 32") + " --file-clus 128");
  ASSERT_EQ(v.Mount(), 0);
  trfs2_volume *vol = vol_of(kstub::vfs_cached_dentry(v.mnt)->d_sb);
  const u32 pre = vol->rec[0].file_clus << vol->cluster_bits;
  ASSERT_GE(pre, 4u << 20) << "room for more than one step";
  const std::string old_name = "normal/" + RecName(1), name = "normal/" + RecName(2);
  const std::string old_data = test_pattern(pre, 1), data = test_pattern(pre / 8 * 5, 2);
  const size_t fsynced = (1u << 20) + 3 * 65536;  // between two steps
  int fd = kstub::vfs_open(v.P(old_name), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(WVolume::WriteChunks(fd, old_data, 65536), static_cast<ssize_t>(old_data.size()));
  ASSERT_EQ(kstub::vfs_close(fd), 0);
  ASSERT_EQ(kstub::vfs_unlink(v.P(old_name)), 0);
  ASSERT_EQ(v.Umount(), 0);
  const std::string base = v.card.path + ".base", image = v.card.path + ".cut";
  ASSERT_TRUE(v.dev.save(base));
  const std::string dev_name = std::string("/dev/wcut") + TRFS_PICK("1", "2");
  u64 synced = 0;  // writes when the fsync answered
  auto op = [&](kstub::CrashBlockDevice &dev) {
    CoreFiles();
    ASSERT_EQ(kstub::register_block_device(dev_name, &dev, makedev(179, 11)), 0);
    kstub_printk_capture_begin();
    time64_t now = 1700000000;
    kstub_set_clock(now);
    ASSERT_EQ(kstub::vfs_mount(dev_name, v.mnt, kType, 0, ""), 0);
    const int w = kstub::vfs_open(v.P(name), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(w, 0);
    // 64 KiB at a time, a second passing with each MiB.
    auto write = [&](size_t from, size_t to) {
      for (size_t off = from; off < to; off += 65536) {
        const size_t n = std::min<size_t>(65536, to - off);
        ASSERT_EQ(kstub::vfs_write(w, data.data() + off, n), static_cast<ssize_t>(n));
        if ((off + n) % (1u << 20) == 0) kstub_set_clock(++now);
      }
    };
    write(0, fsynced);
    ASSERT_EQ(kstub::vfs_fsync(w), 0);
    synced = dev.writes().size();
    write(fsynced, data.size());
    ASSERT_EQ(kstub::vfs_close(w), 0);
    ASSERT_EQ(kstub::vfs_umount(v.mnt), 0);
    kstub_printk_capture_end();
    kstub::unregister_block_device(dev_name);
  };
  SeenCards seen;
  u32 stepped = 0;  // cuts after which the recording holds more than the fsync's, not all
  u32 named = 0;    // mounts that named the recording as cut while written
  kstub_keep_large_blocks(true);
  const u64 writes = kstub::run_powerloss_trace(
      base, op, PowerLossModes(1),
      [&](kstub::CrashBlockDevice &dev, const kstub::CrashBlockDevice::Cut &cut) {
        CoreFiles();
        ASSERT_EQ(kstub::register_block_device(dev_name, &dev, makedev(179, 11)), 0);
        kstub_printk_capture_begin();
        const int mounted = kstub::vfs_mount(dev_name, v.mnt, kType, 0, "");
        std::string shown, got;
        if (mounted == 0) {
          got = v.Read(name);
          if (got.rfind("open ", 0) == 0) {
            if (got != "open " + std::to_string(-ENOENT)) shown = got + "; ";
            got.clear();
          } else if (got.size() > data.size() || data.compare(0, got.size(), got) != 0) {
            shown = name + ": " + Diff(got, data.substr(0, std::min(got.size(), data.size()))) + " of " +
                    std::to_string(got.size()) + " bytes; ";
          }
          if (cut.after_write > synced && !cut.subset_seed && got.size() < fsynced)
            shown += "the fsync answered for " + std::to_string(fsynced) + " bytes, " + std::to_string(got.size()) +
                     " there; ";
          if (vol_of(kstub::vfs_cached_dentry(v.mnt)->d_sb)->vol_error) shown += "volume latched; ";
          EXPECT_EQ(kstub::vfs_umount(v.mnt), 0);
        }
        // The mount names the recording whose reservation it cut.
        named += kstub_printk_capture_end().find("name=" + RecName(2) + " ") != std::string::npos;
        kstub::unregister_block_device(dev_name);
        ASSERT_EQ(mounted, 0) << ModeName(cut) << " after write " << cut.after_write;
        if (shown.empty()) {
          EXPECT_TRUE(dev.save(image));
          const std::string recount = v.card.Tool("recount --image " + image + " --variant " + std::to_string(kVariant));
          if (recount.find("problem=") != std::string::npos) shown = recount;
        }
        stepped += got.size() > fsynced && got.size() < data.size();
        seen.Record(shown);
        EXPECT_EQ(shown, "") << ModeName(cut) << " after write " << cut.after_write;
      },
      seen.Filter());
  kstub_keep_large_blocks(false);
  kstub_release_clock();
  EXPECT_GT(writes, data.size() / (1u << 20));
  EXPECT_GT(stepped, 0u) << "some cut keeps what the recording's data reached a second before";
  EXPECT_GT(named, 0u) << "the mount's line names the recording it cuts";
  std::remove(base.c_str());
  std::remove(image.c_str());
}

// A size or chain on the card never covers bytes that are not the file's: program A writes
// j.bin over the clusters of a removed file and keeps it open, a file is grown by ftruncate over
// them too, and another file's fsync follows. At every write of the sequence, cut cleanly,
// torn or with unflushed writes kept by chance, each file holds its own bytes as far as its
// size goes, or is shorter (or absent, for a creation the cut took back); the fsynced file is
// whole from its fsync on. (That fsync wrote every file's size and chain while their bytes
// waited in the page cache: j.bin came back at its full size over the removed file's bytes.)
TEST(SUITE(GlueWrite), NoSizeReachesTheCardBeforeTheBytesItCovers) {
  Card card("--sysfiles");
  const std::string dev_name = std::string("/dev/word") + TRFS_PICK("1", "2");
  const std::string mnt = std::string("/mnt/word") + TRFS_PICK("1", "2");
  const std::string old_path = mnt + "/old.bin", j = mnt + "/j.bin", g = mnt + "/g.bin", k = mnt + "/k.bin";
  const std::string old_data = test_pattern(256 * 1024, 21), j_data = test_pattern(256 * 1024, 22);
  const std::string k_data = test_pattern(4096, 23);
  std::string g_data = test_pattern(100, 24);
  g_data.resize(200000, '\0');
  u64 synced = 0;  // writes when k.bin's fsync answered
  auto op = [&](kstub::CrashBlockDevice &dev) {
    CoreFiles();
    ASSERT_EQ(kstub::register_block_device(dev_name, &dev, makedev(179, 10)), 0);
    kstub_printk_capture_begin();
    ASSERT_EQ(kstub::vfs_mount(dev_name, mnt, kType, 0, ""), 0);
    int fd = kstub::vfs_open(old_path, O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(WVolume::WriteChunks(fd, old_data, 65536), static_cast<ssize_t>(old_data.size()));
    ASSERT_EQ(kstub::vfs_fsync(fd), 0);
    ASSERT_EQ(kstub::vfs_close(fd), 0);
    ASSERT_EQ(kstub::vfs_unlink(old_path), 0);
    const int a = kstub::vfs_open(j, O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(a, 0);
    ASSERT_EQ(WVolume::WriteChunks(a, j_data, 50000), static_cast<ssize_t>(j_data.size()));
    const int b = kstub::vfs_open(g, O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(b, 0);
    ASSERT_EQ(kstub::vfs_write(b, g_data.data(), 100), 100);
    ASSERT_EQ(kstub::vfs_ftruncate(b, static_cast<loff_t>(g_data.size())), 0);
    fd = kstub::vfs_open(k, O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(kstub::vfs_write(fd, k_data.data(), k_data.size()), static_cast<ssize_t>(k_data.size()));
    ASSERT_EQ(kstub::vfs_fsync(fd), 0);
    synced = dev.writes().size();
    ASSERT_EQ(kstub::vfs_close(fd), 0);
    ASSERT_EQ(kstub::vfs_close(b), 0);
    ASSERT_EQ(kstub::vfs_close(a), 0);
    ASSERT_EQ(kstub::vfs_umount(mnt), 0);
    kstub_printk_capture_end();
    kstub::unregister_block_device(dev_name);
  };
  // What the file holds; "absent" when it is not there, or the error.
  auto read_all = [](const std::string &path) -> std::string {
    const int fd = kstub::vfs_open(path, O_RDONLY);
    if (fd < 0) return fd == -ENOENT ? "absent" : "open " + std::to_string(fd);
    std::string got;
    std::vector<char> buf(65536);
    ssize_t n;
    while ((n = kstub::vfs_read(fd, buf.data(), buf.size())) > 0) got.append(buf.data(), static_cast<size_t>(n));
    kstub::vfs_close(fd);
    return n < 0 ? "read " + std::to_string(n) : got;
  };
  // "" when the file is absent or holds a prefix of its bytes, else what is wrong.
  auto own = [&](const std::string &path, const std::string &want) -> std::string {
    const std::string got = read_all(path);
    if (got == "absent" || (got.size() <= want.size() && want.compare(0, got.size(), got) == 0)) return "";
    return path + ": " + Diff(got, want.substr(0, std::min(got.size(), want.size()))) + " of " +
           std::to_string(got.size()) + " bytes; ";
  };
  SeenCards seen;
  kstub_keep_large_blocks(true);
  const u64 writes = kstub::run_powerloss_trace(
      card.path, op, PowerLossModes(1),
      [&](kstub::CrashBlockDevice &dev, const kstub::CrashBlockDevice::Cut &cut) {
        CoreFiles();
        ASSERT_EQ(kstub::register_block_device(dev_name, &dev, makedev(179, 10)), 0);
        kstub_printk_capture_begin();
        const int mounted = kstub::vfs_mount(dev_name, mnt, kType, 0, "");
        std::string shown;
        if (mounted == 0) {
          shown = own(old_path, old_data) + own(j, j_data) + own(g, g_data) + own(k, k_data);
          if (cut.after_write > synced && !cut.subset_seed && read_all(k) != k_data)
            shown += "the fsynced file is not whole; ";
          EXPECT_EQ(kstub::vfs_umount(mnt), 0);
        }
        kstub_printk_capture_end();
        kstub::unregister_block_device(dev_name);
        ASSERT_EQ(mounted, 0) << ModeName(cut) << " after write " << cut.after_write;
        seen.Record(shown);
        EXPECT_EQ(shown, "") << ModeName(cut) << " after write " << cut.after_write << " of " << synced;
      },
      seen.Filter());
  kstub_keep_large_blocks(false);
  EXPECT_GT(writes, synced);
  core = core_calls{};
}

// Power lost at every write of a sequence of file operations through the glue (create, write,
// close, fsync, rename, unlink; recording and plain files), cut cleanly, torn, or with the
// writes not yet flushed kept by chance: the card mounts again and every operation is either
// undone or done, and each file closed (and flushed) before the cut is whole. The sequence
// runs once with its writes traced; each distinct cut card is mounted and read once.
TEST(SUITE(GlueWrite), PowerCutAtEveryWriteOfFileSequences) {
  Card card("--sysfiles");
  const std::string dev_name = std::string("/dev/wcut") + TRFS_PICK("1", "2");
  const std::string mnt = std::string("/mnt/wcut") + TRFS_PICK("1", "2");
  const std::string a = mnt + "/normal/" + RecName(1), b = mnt + "/b.txt", c = mnt + "/c.txt";
  std::string data_a, data_b;  // sized by the write unit, known once mounted
  u64 prealloc = 0;            // the chain a recording file of the folder takes at its first write
  // The steps, and the number of writes at the end of each.
  enum Step { MOUNTED, CREATED_A, WROTE_A, CREATED_B, SYNCED_B, WROTE_B, RENAMED, UNLINKED, STEPS };
  u64 mark[STEPS] = {};
  std::vector<kstub::CrashBlockDevice::Write> log;
  auto op = [&](kstub::CrashBlockDevice &dev) {
    CoreFiles();
    ASSERT_EQ(kstub::register_block_device(dev_name, &dev, makedev(179, 8)), 0);
    kstub_printk_capture_begin();
    auto at = [&](Step s) { mark[s] = dev.writes().size(); };
    auto put = [&](const std::string &path, const std::string &text, bool sync, Step created) {
      const int fd = kstub::vfs_open(path, O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0) << path;
      at(created);
      ASSERT_EQ(WVolume::WriteChunks(fd, text, 50000), static_cast<ssize_t>(text.size()));
      if (sync) {
        ASSERT_EQ(kstub::vfs_fsync(fd), 0);
        at(static_cast<Step>(created + 1));
      }
      ASSERT_EQ(kstub::vfs_close(fd), 0);
    };
    ASSERT_EQ(kstub::vfs_mount(dev_name, mnt, kType, 0, ""), 0);
    at(MOUNTED);
    data_a = test_pattern(trfs2_write_unit_size + 3000, 11);
    data_b = test_pattern(9000, 12);
    put(a, data_a, false, CREATED_A);
    prealloc = u64{fid_of(kstub::vfs_cached_dentry(a)->d_inode)->rec->file_clus} << card.Get("cluster_bits");
    at(WROTE_A);
    put(b, data_b, true, CREATED_B);
    at(WROTE_B);
    ASSERT_EQ(kstub::vfs_rename(b, c), 0);
    at(RENAMED);
    ASSERT_EQ(kstub::vfs_unlink(a), 0);
    at(UNLINKED);
    ASSERT_EQ(kstub::vfs_umount(mnt), 0);
    kstub_printk_capture_end();
    kstub::unregister_block_device(dev_name);
    log = dev.writes();
  };
  // What a cut card holds, by the card's content hash: identical cards (torn and subset cuts
  // often leave the card of a clean cut) are mounted and read once.
  struct Seen {
    Found a, b, c;
  };
  std::unordered_map<u64, Seen> seen;
  Reader reader;
  u64 card_key = 0;
  // Each cut's card against what the steps whose writes it holds must have left.
  auto expect = [&](const kstub::CrashBlockDevice::Cut &cut, const Seen &got) {
    const u64 n = cut.after_write;
    SCOPED_TRACE(ModeName(cut) + " after write " + std::to_string(n));
    // A step is surely on the card when its writes all survive the cut: a flush came after
    // its last write, or the cut keeps every write up to it.
    auto done = [&](Step s) {
      const u64 m = mark[s];
      if (m == 0) return true;
      if (n > m && log[n - 1].epoch > log[m - 1].epoch) return true;
      if (cut.subset_seed) return false;
      if (cut.tear_sectors) return m < n || (m == n && log[n - 1].count <= *cut.tear_sectors);
      return m <= n;
    };
    // A step may have left something once a write after the step before it survived.
    auto begun = [&](Step s) { return n > mark[s - 1]; };
    const bool absent_a = got.a.rc == -ENOENT, absent_b = got.b.rc == -ENOENT, absent_c = got.c.rc == -ENOENT;
    // The recording file: not there, then whole from its close on, then gone.
    if (done(UNLINKED)) {
      EXPECT_TRUE(absent_a) << "A: " << got.a;
    } else if (done(WROTE_A)) {
      EXPECT_TRUE(got.a.whole || (begun(UNLINKED) && absent_a)) << "A: " << got.a;
    } else if (!begun(CREATED_A)) {
      EXPECT_TRUE(absent_a) << "A: " << got.a;
    } else {
      // Cut before its close was on the card: created empty, or holding the whole
      // pre-allocated chain that a recording file takes at its first write.
      EXPECT_TRUE(got.a.whole || absent_a || (got.a.rc == 0 && (got.a.size == 0 || got.a.size == prealloc)))
          << "A: " << got.a;
    }
    // The plain file: whole from its fsync on, under its old name until the rename and under
    // the new one after it, never under both.
    if (!begun(CREATED_B)) {
      EXPECT_TRUE(absent_b && absent_c) << "B: " << got.b << ", C: " << got.c;
    } else if (done(RENAMED)) {
      EXPECT_TRUE(absent_b && got.c.whole) << "B: " << got.b << ", C: " << got.c;
    } else if (done(SYNCED_B)) {
      if (begun(RENAMED)) {
        EXPECT_TRUE((got.b.whole && absent_c) || (absent_b && got.c.whole)) << "B: " << got.b << ", C: " << got.c;
      } else {
        EXPECT_TRUE(got.b.whole && absent_c) << "B: " << got.b << ", C: " << got.c;
      }
    } else {
      EXPECT_TRUE(absent_c && (absent_b || got.b.whole || (got.b.rc == 0 && got.b.size == 0)))
          << "B: " << got.b << ", C: " << got.c;
    }
  };
  kstub_keep_large_blocks(true);  // hundreds of mounts: the volume record and buffers are reused
  const u64 writes = kstub::run_powerloss_trace(
      card.path, op, PowerLossModes(1),
      [&](kstub::CrashBlockDevice &dev, const kstub::CrashBlockDevice::Cut &cut) {
        CoreFiles();
        ASSERT_EQ(kstub::register_block_device(dev_name, &dev, makedev(179, 8)), 0);
        kstub_printk_capture_begin();
        const int mounted = kstub::vfs_mount(dev_name, mnt, kType, 0, "");
        Seen now{};
        if (mounted == 0) {
          now = {reader.Read(dev, a, data_a), reader.Read(dev, b, data_b), reader.Read(dev, c, data_b)};
          EXPECT_EQ(kstub::vfs_umount(mnt), 0);
        }
        kstub_printk_capture_end();
        kstub::unregister_block_device(dev_name);
        ASSERT_EQ(mounted, 0) << ModeName(cut) << " after write " << cut.after_write;
        expect(cut, seen.emplace(card_key, now).first->second);
      },
      [&](u64 hash, const kstub::CrashBlockDevice::Cut &cut) {
        if (auto it = seen.find(hash); it != seen.end()) {
          expect(cut, it->second);
          return false;
        }
        card_key = hash;
        return true;
      });
  kstub_keep_large_blocks(false);
  EXPECT_GT(writes, 10u);
  core = core_calls{};
}


}  // namespace
}  // namespace glue
}  // namespace TRFS_NS
