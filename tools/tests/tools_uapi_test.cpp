// The user-space file-access calls on formatted image files, compiled for each build: path
// splitting and resolution, the file calls and their refusals, and (v1) files that an
// independent FAT reader, mtools, reads and writes on the same volume.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fmt_config.h"
#include "trfs_uapi.h"
#include "trfs_ucore.h"
#include "ubd.h"

namespace TRFS_NS::uapi {
namespace {

// TRFS_PICK takes its first argument in the v1 build and its second in the v2 build, so a suite or
// the fixture class gets a name of its own in each: SUITE(Uapi) is UapiV1 or UapiV2.
#define SUITE(name) TRFS_PICK(name##V1, name##V2)
// The partition number that is formatted and mounted, 0 for v1 and 1 for v2. The tests use the
// other of the two as a valid number with nothing mounted on it.
constexpr int kPart = TRFS_PICK(0, 1);

// A 1 GiB volume image formatted with dashctl's v2 sizes (small enough for both builds), in
// 8 KiB clusters: FAT readers tell FAT32 by its cluster count (65525 or more).
struct Volume {
  // g_dev_path is pointed into this string, so it must stay unchanged and alive while the device
  // is in use.
  std::string path;
  // Sizes the file, loads the format settings, formats, then closes and shuts down again, so that
  // nothing is mounted when a test begins. The checks are EXPECT because gtest's ASSERT cannot be
  // used in a constructor; after a failure here the remaining steps still run.
  Volume() {
    // In memory where there is a tmpfs: every journal write of the core syncs the image.
    std::string templ = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/trfs_uapiXXXXXX";
    // mkstemp replaces the X characters in place, so it needs the string's own writable buffer;
    // the final name is copied to path afterwards.
    char *name = templ.data();
    const int fd = mkstemp(name);
    EXPECT_EQ(ftruncate(fd, off_t{1} << 30), 0);
    close(fd);
    path = name;
    // The settings live in the global fmt_cfg, so they are reset before the file is parsed and
    // then read back below for the label.
    fmt_config_reset();
    EXPECT_EQ(parse_format_config(TOOLS_TEST_DATA "/dashctl-v2.cfg"), 0);
    g_dev_path = path.c_str();
    // gtest allows one stdout capture at a time, so each capture must be ended before the next
    // begins. The text of the format is dropped.
    testing::internal::CaptureStdout();
    EXPECT_EQ(::bd_init(), 0);
    EXPECT_EQ(trfs2_init(), 0);
    EXPECT_EQ(::bd_open(TRFS_DRIVE), 0);
    // 1 GiB in clusters of 8192 bytes gives at most 131072 clusters, enough to stay above 65525
    // after the volume's own structures; with 32 KiB clusters it would be at most 32768.
    EXPECT_EQ(trfs2_format_vol(TRFS_DRIVE, kPart, 8192, fmt_cfg.volume_label), 0);
    ::bd_close(TRFS_DRIVE);
    trfs2_shutdown(1);
    testing::internal::GetCapturedStdout();
  }
  ~Volume() { unlink(path.c_str()); }
};

// The volume mounted through the locked calls and made the current volume.
struct Mounted {
  // The result of the mount, or of choosing the current volume if the mount succeeded. A test must
  // assert it before making file calls.
  int rc;
  // What the core printed while mounting, shown when the assertion on rc fails.
  std::string log;
  // Ends its stdout capture before returning, so a test body can start one of its own.
  explicit Mounted(const Volume &v) {
    g_dev_path = v.path.c_str();
    testing::internal::CaptureStdout();
    ::bd_init();
    trfs2_init();
    rc = trfs2_mount_vol(TRFS_DRIVE, kPart);
    // Paths such as "/normal" name no drive, so they need a current volume to be resolved against.
    if (rc == TRFS_OK) rc = trfs_set_drv(TRFS_DRIVE, kPart);
    log = testing::internal::GetCapturedStdout();
  }
  // Also runs when an ASSERT leaves the test early, so the next test can mount again. The volume
  // is unmounted while the device is still open, and the core is shut down last.
  ~Mounted() {
    testing::internal::CaptureStdout();
    trfs2_umount_vol(TRFS_DRIVE, kPart);
    ::bd_close(TRFS_DRIVE);
    trfs2_shutdown(1);
    testing::internal::GetCapturedStdout();
  }
};

// The same size and seed give the same bytes, so a test can regenerate the expected content
// instead of keeping it.
std::vector<u8> Bytes(size_t n, u32 seed) {
  std::vector<u8> out(n);
  std::mt19937 gen(seed);
  for (auto &b : out) b = static_cast<u8>(gen());
  return out;
}

// Writes data in pieces of chunk bytes, the last one shorter: 10000 bytes by 3000 go as 3000,
// 3000, 3000 and 1000. Empty data skips the loop and leaves an empty file. chunk must be above 0,
// or the position would not advance.
int WriteFile(const char *path, const std::vector<u8> &data, u32 chunk) {
  trfs_handle h;
  int rc = trfs_open_file(path, TRFS_O_CREATE | TRFS_O_WRITE | TRFS_O_READ, &h);
  if (rc != TRFS_OK) return rc;
  for (size_t at = 0; at < data.size() && rc == TRFS_OK; at += chunk) {
    const u32 n = static_cast<u32>(std::min<size_t>(chunk, data.size() - at));
    u32 done = 0;
    rc = trfs_write_file(&h, data.data() + at, static_cast<int>(n), &done);
    // A write that reports success but a smaller count is turned into an error, since the loop
    // would otherwise skip the bytes not written.
    if (rc == TRFS_OK && done != n) rc = -1;
  }
  // The file is closed even after a failed write, because an open one would make later volume
  // checks refuse; the first error is the one returned.
  const int close_rc = trfs_close_file(&h);
  return rc != TRFS_OK ? rc : close_rc;
}

// An empty result can mean an empty file or a failed open, so callers have to look at rc_out too.
std::vector<u8> ReadFile(const char *path, int *rc_out) {
  std::vector<u8> out;
  trfs_handle h;
  int rc = trfs_open_file(path, TRFS_O_READ, &h);
  if (rc == TRFS_OK) {
    // 7000 is no multiple of 512, so successive reads start and end in the middle of sectors.
    u8 buf[7000];
    u32 done = 0;
    do {
      rc = trfs_read_file(&h, buf, sizeof buf, &done);
      // Appended before rc is looked at, so bytes that arrive together with the end-of-file result
      // would be kept.
      out.insert(out.end(), buf, buf + done);
    } while (rc == TRFS_OK);
    // Reaching the end is how a complete read finishes; another code is a real failure and is
    // passed on.
    if (rc == TRFS_E_FILE_END) rc = TRFS_OK;
    const int close_rc = trfs_close_file(&h);
    if (rc == TRFS_OK) rc = close_rc;
  }
  *rc_out = rc;
  return out;
}

// Returns what the command printed, or an empty string if it could not be started. The exit status
// is not reported; callers compare file contents instead.
std::string Shell(const std::string &cmd) {
  FILE *p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

std::vector<u8> Slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(f), {});
}

// ---- splitting ----------------------------------------------------------------------------------

TEST(SUITE(UapiPath), SplitTable) {
  // The rows show the rules: a leading slash becomes a component "/", a backslash separates like a
  // slash, repeated separators count once, and blanks around a component go while those inside it
  // stay. Four components are the limit, so "a/b/c/d" passes.
  const struct {
    const char *path;
    int rc;
    std::vector<std::string> parts;
  } rows[] = {
      {"/normal/a.mp4", TRFS_OK, {"/", "normal", "a.mp4"}},
      {"  \t\\event\\b c.txt  ", TRFS_OK, {"/", "event", "b c.txt"}},
      {"/ normal /  x  ", TRFS_OK, {"/", "normal", "x"}},
      {"a/b/c/d", TRFS_OK, {"a", "b", "c", "d"}},
      {"/a//b", TRFS_OK, {"/", "a", "b"}},
      {"/", TRFS_OK, {"/"}},
      {"/a/b/c/d", TRFS_E_NAME, {}},  // the root marker counts: five components
      {"", TRFS_E_NAME, {}},
      {" \t ", TRFS_E_NAME, {}},
  };
  for (const auto &r : rows) {
    split_result out;
    ASSERT_EQ(split_path(r.path, &out), r.rc) << r.path;
    if (r.rc != TRFS_OK) continue;
    std::vector<std::string> got(out.part, out.part + out.count);
    EXPECT_EQ(got, r.parts) << r.path;
  }
  // One component with no separator, longer than the scan limit, so length alone causes the
  // refusal.
  const std::string longest(PATH_MAX_SCAN + 5, 'x');
  split_result out;
  EXPECT_EQ(split_path(longest.c_str(), &out), TRFS_E_NAME);
}

// ---- a mounted volume ---------------------------------------------------------------------------

class SUITE(Uapi) : public ::testing::Test {
 protected:
  // One formatted image serves the whole suite, so files and labels a test leaves behind are there
  // for the tests after it.
  static void SetUpTestSuite() { vol = new Volume; }
  static void TearDownTestSuite() {
    delete vol;
    vol = nullptr;
  }
  static Volume *vol;
};
Volume *SUITE(Uapi)::vol = nullptr;

// resolve_path gives the cluster of the folder holding the last component, and that component's
// name. The last one need not exist; the folders before it must.
TEST_F(SUITE(Uapi), ResolveWalksExistingFoldersOnly) {
  Mounted m(*vol);
  ASSERT_EQ(m.rc, TRFS_OK) << m.log;
  struct super_block *sb = user_volume(TRFS_DRIVE, kPart);
  resolved_path rp;
  ASSERT_EQ(resolve_path(sb, "/normal/x.mp4", &rp), TRFS_OK);
  EXPECT_STREQ(rp.last, "x.mp4");
  const u32 normal = rp.parent;
  EXPECT_NE(normal, FIRST_CLUSTER);
  ASSERT_EQ(resolve_path(sb, "/", &rp), TRFS_OK);
  EXPECT_EQ(rp.parent, FIRST_CLUSTER);
  EXPECT_STREQ(rp.last, ".");
  // The root marker, "normal", ".." and "y" make four components, just within the limit.
  ASSERT_EQ(resolve_path(sb, "/normal/../y", &rp), TRFS_OK);
  EXPECT_EQ(rp.parent, FIRST_CLUSTER) << "the parent of a folder of the root";
  EXPECT_EQ(resolve_path(sb, "/normal/../event/y", &rp), TRFS_E_NAME) << "five components";
  // A folder on the way that does not exist is an error, never skipped over.
  EXPECT_EQ(resolve_path(sb, "/missing/normal/x.mp4", &rp), TRFS_E_NOT_FOUND);
  // A bait in the root: if a missing folder were skipped, "/missing/plain.txt" would reach this
  // file and the removal below would delete it.
  ASSERT_EQ(WriteFile("/plain.txt", Bytes(10, 1), 10), TRFS_OK);
  EXPECT_EQ(resolve_path(sb, "/plain.txt/x", &rp), TRFS_E_NOT_FOUND) << "a file is no folder";
  u8 attr = 0;
  EXPECT_EQ(trfs_get_attr("/missing/normal", &attr), TRFS_E_NOT_FOUND);
  EXPECT_EQ(trfs_remove_file("/missing/plain.txt"), TRFS_E_NOT_FOUND);
  EXPECT_EQ(trfs_get_attr("/plain.txt", &attr), TRFS_OK) << "nothing acted on the file in the root";
  // With the slash the path has 259 characters and still resolves; one more is refused.
  const std::string name(258, 'n');
  EXPECT_EQ(resolve_path(sb, ("/" + name).c_str(), &rp), TRFS_OK);
  EXPECT_EQ(resolve_path(sb, ("/" + name + "n").c_str(), &rp), TRFS_E_NAME) << "260 characters";
  EXPECT_EQ(trfs_remove_file("/plain.txt"), TRFS_OK);
}

TEST_F(SUITE(Uapi), FileCallsAndTheirRefusals) {
  Mounted m(*vol);
  ASSERT_EQ(m.rc, TRFS_OK) << m.log;
  const std::vector<u8> data = Bytes(10000, 2);
  ASSERT_EQ(WriteFile("/seek.bin", data, 3000), TRFS_OK);
  trfs_handle h;
  ASSERT_EQ(trfs_open_file("/seek.bin", TRFS_O_READ, &h), TRFS_OK);
  u32 size = 0, pos = 0, done = 0;
  u8 eof = 0, buf[100];
  EXPECT_EQ(trfs_get_file_size(&h, &size), TRFS_OK);
  EXPECT_EQ(size, 10000u);
  // The second argument is the origin: 0 the start, 1 the current position, 2 the end. The size is
  // 10000, so this stands at the end and the next read delivers nothing.
  EXPECT_EQ(trfs_seek_file(&h, 2, 0, &pos), TRFS_OK);
  EXPECT_EQ(pos, 10000u);
  EXPECT_EQ(trfs_read_file(&h, buf, sizeof buf, &done), TRFS_E_FILE_END);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(trfs_feof(&h, &eof), TRFS_OK);
  EXPECT_EQ(eof, 1);
  // 10000 - 10001 would be position -1. Going before the start is refused, whereas going past the
  // end from origin 0 is cut back to the size.
  EXPECT_EQ(trfs_seek_file(&h, 1, -10001, &pos), TRFS_E_INVAL);
  EXPECT_EQ(trfs_seek_file(&h, 2, 10001, &pos), TRFS_E_INVAL);
  EXPECT_EQ(trfs_seek_file(&h, 7, 0, &pos), TRFS_E_INVAL);
  EXPECT_EQ(trfs_seek_file(&h, 0, 20000, &pos), TRFS_OK);
  EXPECT_EQ(pos, 10000u) << "a position beyond the end becomes the end";
  // From 10000 back to 5000, which is why the bytes read next are compared with data at offset
  // 5000.
  EXPECT_EQ(trfs_seek_file(&h, 1, -5000, &pos), TRFS_OK);
  EXPECT_EQ(trfs_feof(&h, &eof), TRFS_OK);
  EXPECT_EQ(eof, 0) << "a seek clears the end-of-file flag";
  EXPECT_EQ(trfs_read_file(&h, buf, sizeof buf, &done), TRFS_OK);
  EXPECT_EQ(std::memcmp(buf, data.data() + 5000, sizeof buf), 0);
  u32 w = 0;
  EXPECT_EQ(trfs_write_file(&h, buf, 1, &w), TRFS_E_ACCESS) << "opened for reading only";
  EXPECT_EQ(trfs_rewind_dir(&h), TRFS_E_NOT_FILE) << "a file is no open folder";
  // The volume check refuses while a file is open.
  EXPECT_EQ(trfs_check_vol(TRFS_DRIVE, kPart, FSCK_MODE_CHECK), TRFS_E_ACCESS);
  EXPECT_EQ(trfs_close_file(&h), TRFS_OK);
  EXPECT_EQ(trfs_read_file(&h, buf, 1, &done), TRFS_E_NOT_FILE) << "closed";
  // Arguments are refused before anything else, a handle index above 31 with 11.
  const trfs_handle bad{h.slot, 32};
  // The handle keeps a real slot number, so the index of 32 is what gets refused.
  EXPECT_EQ(trfs_read_file(&bad, buf, 1, &done), TRFS_E_OPEN_STATE);
  EXPECT_EQ(trfs_write_file(&bad, buf, 1, &done), TRFS_E_OPEN_STATE);
  EXPECT_EQ(trfs_seek_file(&bad, 0, 0, &pos), TRFS_E_OPEN_STATE);
  EXPECT_EQ(trfs_read_file(nullptr, buf, 1, &done), TRFS_E_INVAL);
  EXPECT_EQ(trfs_get_attr("", &eof), TRFS_E_INVAL);
  // Partition 4 is out of range and gives an argument error; the next line asks for a valid
  // partition that is not mounted and gets a different code.
  EXPECT_EQ(trfs_check_vol(TRFS_DRIVE, 4, 1), TRFS_E_INVAL);
  EXPECT_EQ(trfs_check_vol(TRFS_DRIVE, kPart == 0 ? 1 : 0, 1), TRFS_E_NOT_MOUNTED);
  EXPECT_EQ(trfs_set_drv(TRFS_DRIVE, 5), TRFS_E_INVAL);
  // Attributes: a folder, its dot entries, a file.
  u8 attr = 0;
  EXPECT_EQ(trfs_get_attr("/normal", &attr), TRFS_OK);
  EXPECT_EQ(attr, ATTR_DIR);
  EXPECT_EQ(trfs_get_attr("/", &attr), TRFS_OK);
  EXPECT_EQ(attr, ATTR_DIR);
  EXPECT_EQ(trfs_get_attr("/seek.bin", &attr), TRFS_OK);
  EXPECT_EQ(attr & ATTR_DIR, 0);
  EXPECT_EQ(trfs_get_attr("/nothing", &attr), TRFS_E_NOT_FOUND);
  // The folder listing holds the file; the check finds the volume as the writes left it.
  ASSERT_EQ(trfs_open_dir("/", &h), TRFS_OK);
  trfs_stat st;
  bool seen = false;
  int rc;
  while ((rc = trfs_read_dir(&h, &st)) == TRFS_OK) seen |= std::strcmp(st.name, "seek.bin") == 0 && st.size == 10000;
  // The loop stops at any code but TRFS_OK, so this tells the end of the listing from a read
  // error.
  EXPECT_EQ(rc, TRFS_E_FILE_END);
  EXPECT_TRUE(seen);
  EXPECT_EQ(trfs_rewind_dir(&h), TRFS_OK);
  EXPECT_EQ(trfs_read_dir(&h, &st), TRFS_OK);
  EXPECT_EQ(trfs_close_dir(&h), TRFS_OK);
  EXPECT_EQ(trfs_remove_file("/seek.bin"), TRFS_OK);
  testing::internal::CaptureStdout();
  EXPECT_EQ(trfs_check_vol(TRFS_DRIVE, kPart, FSCK_MODE_CHECK), TRFS_OK);
  testing::internal::GetCapturedStdout();
}

// Long names come back whole from a status read and a listing, a character of four bytes too.
TEST_F(SUITE(Uapi), LongNamesReadBackWhole) {
  Mounted m(*vol);
  ASSERT_EQ(m.rc, TRFS_OK) << m.log;
  // 255 characters is the longest name VFAT allows; with the slash the path has 256, below the
  // limit on paths.
  for (const std::string &name : {std::string("Long Name.txt"), std::string("x\xF0\x9F\x98\x81.bin"),
                                  std::string(255, 'w')}) {
    // Cut to 16 bytes so that a failure does not print the 255-character name.
    SCOPED_TRACE(name.substr(0, 16));
    const std::string path = "/" + name;
    ASSERT_EQ(WriteFile(path.c_str(), Bytes(10, 1), 10), TRFS_OK);
    trfs_stat st;
    ASSERT_EQ(trfs_read_stat(path.c_str(), &st), TRFS_OK);
    EXPECT_EQ(std::string(st.name), name);
    trfs_handle h;
    ASSERT_EQ(trfs_open_dir("/", &h), TRFS_OK);
    bool seen = false;
    while (trfs_read_dir(&h, &st) == TRFS_OK) seen |= name == st.name;
    EXPECT_EQ(trfs_close_dir(&h), TRFS_OK);
    EXPECT_TRUE(seen);
    EXPECT_EQ(trfs_remove_file(path.c_str()), TRFS_OK);
  }
}

// The label goes to the root's label entry and to both copies of the first sector, so that the
// check finds them in agreement; an empty label is "NO NAME" without an entry.
TEST_F(SUITE(Uapi), VolumeLabelAndSegmentTable) {
  // Reads the label from the image file itself, past the core, so it is called only after the
  // volume has been unmounted. Sectors count from the start of the image.
  auto label_at = [&](u32 sector) {
    std::ifstream f(vol->path, std::ios::binary);
    f.seekg(sector * 512 + TRFS_LABEL_OFFSET);
    std::string text(11, '\0');
    f.read(text.data(), 11);
    return text;
  };
  // Set, cleared and set again, so that the label entry is replaced, removed and made anew, with a
  // check after each step.
  for (const char *label : {"NEWLABEL", "", "AGAIN"}) {
    {
      Mounted m(*vol);
      ASSERT_EQ(m.rc, TRFS_OK) << m.log;
      ASSERT_EQ(trfs_set_vol_label(TRFS_DRIVE, kPart, label), TRFS_OK) << label;
      testing::internal::CaptureStdout();
      const int rc = trfs_check_vol(TRFS_DRIVE, kPart, FSCK_MODE_CHECK);
      const std::string text = testing::internal::GetCapturedStdout();
      EXPECT_EQ(rc, TRFS_OK) << label << text;
    }
    std::string want = label[0] ? label : "NO NAME";
    // On disk the label fills 11 characters, padded with blanks: "AGAIN" is followed by six of
    // them.
    want.resize(11, ' ');
    EXPECT_EQ(label_at(0), want);
    EXPECT_EQ(label_at(6), want);
  }
  Mounted m(*vol);
  ASSERT_EQ(m.rc, TRFS_OK) << m.log;
  EXPECT_EQ(trfs_set_vol_label(TRFS_DRIVE, kPart, "BAD*NAME"), TRFS_E_NAME);
  EXPECT_EQ(trfs_set_vol_label(TRFS_DRIVE, 9, "X"), TRFS_E_INVAL);
  testing::internal::CaptureStdout();
  EXPECT_EQ(trfs_print_seg_info(TRFS_DRIVE, kPart), TRFS_OK);
  const std::string table = testing::internal::GetCapturedStdout();
  EXPECT_NE(table.find("Number of Recording Channels = 1"), std::string::npos) << table;
  EXPECT_EQ(trfs_print_seg_info(TRFS_DRIVE, kPart == 0 ? 1 : 0), TRFS_E_NOT_MOUNTED);
}

// Files written through the calls read back identically with mtools, and files mtools puts on
// the volume read back through the calls.
TEST_F(SUITE(Uapi), FatReaderAgreesBothWays) {
  if (TRFS_VARIANT != 1) GTEST_SKIP() << "the v1 volume is the one FAT readers read";
  // Sizes and chunks are chosen around the edges: nothing, one byte, exactly 4096, and lengths
  // that end inside a cluster. 200001 bytes by 3001 take 66 full writes and a last one of 1935.
  const struct {
    const char *path;
    size_t size;
    u32 chunk;
  } files[] = {
      {"/empty.bin", 0, 1},          {"/one.bin", 1, 1},
      {"/block.bin", 4096, 4096},    {"/odd sizes.bin", 200001, 3001},
      {"/vexaDB/big.db", 700000, 65536},  {"/myfolder/clip.bin", 300001, 50000},
      {"/normal/20240523_120000_01_F_N.mp4", 400000, 100000},
  };
  {
    Mounted m(*vol);
    ASSERT_EQ(m.rc, TRFS_OK) << m.log;
    // The index is also the seed, so files differ in content and a mix-up between two of them
    // would show.
    for (size_t k = 0; k < std::size(files); k++)
      ASSERT_EQ(WriteFile(files[k].path, Bytes(files[k].size, static_cast<u32>(k)), files[k].chunk), TRFS_OK)
          << files[k].path;
    testing::internal::CaptureStdout();
    const int rc = trfs_check_vol(TRFS_DRIVE, kPart, FSCK_MODE_CHECK);
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, TRFS_OK) << text;
  }
  const std::string out = vol->path + ".out";
  for (size_t k = 0; k < std::size(files); k++) {
    // The inner quotes keep the blank in "odd sizes.bin" within one argument, "::" stands for the
    // image given with -i, and -o lets each copy replace the previous one in the same output file.
    Shell("MTOOLS_SKIP_CHECK=1 mcopy -n -o -i " + vol->path + " '::" + files[k].path + "' " + out + " 2>&1");
    EXPECT_EQ(Slurp(out), Bytes(files[k].size, static_cast<u32>(k))) << files[k].path;
  }
  // mtools writes a file of its own into the root and into a plain folder.
  const std::vector<u8> theirs = Bytes(123457, 99);
  {
    std::ofstream f(out, std::ios::binary);
    f.write(reinterpret_cast<const char *>(theirs.data()), static_cast<std::streamsize>(theirs.size()));
  }
  // The volume is unmounted at this point; mtools changes the image directly, which a mounted core
  // would not know about.
  Shell("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + vol->path + " " + out + " ::/THEIRS.BIN 2>&1");
  Shell("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + vol->path + " " + out + " ::/vexaDB/THEIRS.BIN 2>&1");
  unlink(out.c_str());
  // A fresh mount, so the core reads the directories and FAT as mtools left them.
  Mounted m(*vol);
  ASSERT_EQ(m.rc, TRFS_OK) << m.log;
  // The second file was stored as THEIRS.BIN and is opened in lower case, so the lookup has to
  // ignore case.
  for (const char *p : {"/THEIRS.BIN", "/vexaDB/theirs.bin"}) {
    int rc;
    EXPECT_EQ(ReadFile(p, &rc), theirs) << p;
    EXPECT_EQ(rc, TRFS_OK) << p;
  }
  // The first files are read once more, now through the calls, to show that what mtools wrote did
  // not damage them.
  for (size_t k = 0; k < std::size(files); k++) {
    int rc;
    EXPECT_EQ(ReadFile(files[k].path, &rc), Bytes(files[k].size, static_cast<u32>(k))) << files[k].path;
  }
}

}  // namespace
}  // namespace TRFS_NS::uapi
