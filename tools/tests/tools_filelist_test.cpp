// The user-space per-folder file lists over a formatted, mounted volume: one table of cases
// (paging, the node pool running out, purge, auto-removed names, the drive convention).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fmt_config.h"
#include "trfs_ufilelist.h"
#include "trfs_ucore.h"
#include "ubd.h"

namespace TRFS_NS::uapi {
namespace {

constexpr int kPart = TRFS_PICK(0, 1);
constexpr u32 kCluster = 8192;

struct Card {
  std::string path;
  Card() {
    // In memory where there is a tmpfs: every journal write of the core syncs the image.
    std::string templ = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/trfs_flistXXXXXX";
    char *name = templ.data();
    const int fd = mkstemp(name);
    EXPECT_EQ(ftruncate(fd, off_t{1} << 30), 0);
    close(fd);
    path = name;
  }
  ~Card() { unlink(path.c_str()); }
};

// A freshly formatted volume, mounted and current, with fresh lists.
struct Ctx {
  Card card;
  std::string out;  // what the calls printed
  Ctx() {
    fmt_config_reset();
    EXPECT_EQ(parse_format_config(TOOLS_TEST_DATA "/dashctl-v2.cfg"), 0);
    g_dev_path = card.path.c_str();
    testing::internal::CaptureStdout();
    ::bd_init();
    trfs2_init();
    EXPECT_EQ(::bd_open(TRFS_DRIVE), 0);
    EXPECT_EQ(trfs2_format_vol(TRFS_DRIVE, kPart, kCluster, fmt_cfg.volume_label), 0);
    EXPECT_EQ(trfs2_mount_vol(TRFS_DRIVE, kPart), 0);
    EXPECT_EQ(trfs_set_drv(TRFS_DRIVE, kPart), 0);
    EXPECT_EQ(trfs_filelist_init(), 0);
    testing::internal::GetCapturedStdout();
  }
  ~Ctx() {
    testing::internal::CaptureStdout();
    trfs2_umount_vol(TRFS_DRIVE, kPart);
    ::bd_close(TRFS_DRIVE);
    trfs2_shutdown(1);
    testing::internal::GetCapturedStdout();
  }
  // A file of size bytes on the volume, inserted into its list.
  void File(const std::string &path, u32 size) {
    trfs_handle h;
    ASSERT_EQ(trfs_open_file(path.c_str(), TRFS_O_CREATE | TRFS_O_WRITE, &h), TRFS_OK) << path;
    std::vector<u8> data(size, 0x5A);
    u32 done = 0;
    if (size) {
      ASSERT_EQ(trfs_write_file(&h, data.data(), static_cast<int>(size), &done), TRFS_OK) << path;
    }
    ASSERT_EQ(trfs_close_file(&h), TRFS_OK);
    ASSERT_EQ(Call([&] { return trfs_filelist_insert(("D:" + path).c_str()); }), 0) << out;
  }
  int Call(const std::function<int()> &f) {
    testing::internal::CaptureStdout();
    const int rc = f();
    out = testing::internal::GetCapturedStdout();
    return rc;
  }
  // A listing: the paths, the more flag.
  std::pair<std::vector<std::string>, u32> Get(const char *pattern, u32 max, int restart, bool by_time = false) {
    std::vector<filelist_path> buf(max);
    filelist_request req{max, 0, 0, buf.data()};
    const int rc = by_time ? trfs_filelist_get_by_time(pattern, &req, restart) : trfs_filelist_get(pattern, &req, restart);
    EXPECT_EQ(rc, 0) << pattern;
    std::vector<std::string> names;
    for (u32 k = 0; k < req.count; k++) names.push_back(buf[k].path);
    return {names, req.more};
  }
};

using Strings = std::vector<std::string>;

struct Case {
  const char *name;
  std::function<void(Ctx &)> body;
};

const Case kCases[] = {
    {"PagingTwoAtATime",
     [](Ctx &c) {
       for (int k = 1; k <= 5; k++) c.File("/myfolder/clip" + std::to_string(k) + ".bin", 10);
       EXPECT_EQ(c.Get("D:/myfolder/clip*", 2, 0), std::make_pair(Strings{"D:/myfolder/clip1.bin", "D:/myfolder/clip2.bin"}, 1u));
       EXPECT_EQ(c.Get("D:/myfolder/clip*", 2, 0), std::make_pair(Strings{"D:/myfolder/clip3.bin", "D:/myfolder/clip4.bin"}, 1u));
       EXPECT_EQ(c.Get("D:/myfolder/clip*", 2, 0), std::make_pair(Strings{"D:/myfolder/clip5.bin"}, 0u));
       EXPECT_EQ(c.Get("D:/myfolder/clip*", 2, 1).first, (Strings{"D:/myfolder/clip1.bin", "D:/myfolder/clip2.bin"}))
           << "restart";
       EXPECT_EQ(c.Get("d:\\myfolder\\clip?.bin", 9, 0).first.size(), 5u) << "either separator, either case of drive";
       EXPECT_EQ(c.Get("D:/normal/clip*", 9, 0).first, Strings{});
     }},
    {"PoolRunsOutAtTheLastNode",
     [](Ctx &c) {
       c.File("/pooled.bin", 1);
       for (u32 k = 1; k < FILELIST_POOL; k++) ASSERT_EQ(trfs_filelist_insert("D:/pooled.bin"), 0) << k;
       EXPECT_EQ(filelist_free_nodes(), 0u);
       EXPECT_EQ(c.Call([] { return trfs_filelist_insert("D:/pooled.bin"); }), -1);
       EXPECT_NE(c.out.find("trfs_filelist_insert : no more free nodes error!"), std::string::npos) << c.out;
       EXPECT_EQ(trfs_filelist_delete("D:/pooled.bin"), 0);
       EXPECT_EQ(trfs_filelist_insert("D:/pooled.bin"), 0) << "a deleted node is free again";
     }},
    {"EqualNamesInTwoFoldersAndInOne",
     [](Ctx &c) {
       c.File("/same.bin", 1);
       c.File("/myfolder/same.bin", 1);
       EXPECT_EQ(filelist_count(0), 1u);
       EXPECT_EQ(filelist_count(6), 1u);
       ASSERT_EQ(trfs_filelist_insert("D:/myfolder/same.bin"), 0);
       EXPECT_EQ(filelist_count(6), 2u) << "an equal name goes after the one there";
       EXPECT_EQ(trfs_filelist_exist("D:/myfolder/same.bin"), 0) << "two entries match";
       EXPECT_EQ(trfs_filelist_exist("D:/same.bin"), 1);
     }},
    {"PurgeThatCannotFreeEnough",
     [](Ctx &c) {
       c.File("/keep.bin", 50000);
       for (int k = 1; k <= 3; k++) c.File("/myfolder/old" + std::to_string(k) + ".bin", 20000);
       EXPECT_EQ(c.Call([] { trfs_filelist_scan('D'); return trfs_filelist_purge("D:/*/*", 0, 0, 1); }), -1);
       EXPECT_NE(c.out.find("trfs_filelist_purge : 'D:/myfolder/old1.bin' removed."), std::string::npos) << c.out;
       EXPECT_EQ(filelist_count(6), 0u);
       u8 attr;
       EXPECT_EQ(trfs_get_attr("/myfolder/old3.bin", &attr), TRFS_E_NOT_FOUND) << "removed from the volume";
       EXPECT_EQ(trfs_get_attr("/keep.bin", &attr), TRFS_OK) << "the root's files stay";
       std::vector<filelist_path> buf(2);
       filelist_request req{2, 0, 0, buf.data()};
       ASSERT_EQ(trfs_filelist_get_auto_removed('d', &req), 0);
       EXPECT_EQ(req.count, 2u);
       EXPECT_EQ(req.more, 1u);
       EXPECT_STREQ(buf[0].path, "D:/myfolder/old1.bin") << "oldest first";
       ASSERT_EQ(trfs_filelist_get_auto_removed('D', &req), 0);
       EXPECT_EQ(std::make_pair(req.count, req.more), std::make_pair(1u, 0u));
       EXPECT_EQ(trfs_filelist_get_auto_removed('E', &req), -1);
     }},
    {"PurgeStopsWhenEnoughIsFree",
     [](Ctx &c) {
       for (int k = 1; k <= 3; k++) c.File("/myfolder/old" + std::to_string(k) + ".bin", 20000);
       // Sizes count in whole clusters: one file frees 3 clusters.
       EXPECT_EQ(c.Call([] { trfs_filelist_scan('D'); return trfs_filelist_purge("D:/myfolder/*", 0, 3 * kCluster, 0); }), 0);
       EXPECT_EQ(c.Get("D:/myfolder/*", 9, 0).first, (Strings{"D:/myfolder/old2.bin", "D:/myfolder/old3.bin"}));
     }},
    {"ScanFillsNameAndTimeOrder",
     [](Ctx &c) {
       for (const char *n : {"/zeta.txt", "/alpha.txt", "/myfolder/m.bin"}) {
         trfs_handle h;
         ASSERT_EQ(trfs_open_file(n, TRFS_O_CREATE | TRFS_O_WRITE, &h), TRFS_OK);
         ASSERT_EQ(trfs_close_file(&h), TRFS_OK);
       }
       ASSERT_EQ(c.Call([] { return trfs_filelist_scan('d'); }), 0);
       EXPECT_NE(c.out.find("trfs_filelist_scan : scan ended."), std::string::npos);
       EXPECT_NE(c.out.find("trfs_filelist_scan : trfs_get_vol_info() done."), std::string::npos);
       EXPECT_EQ(c.Get("D:/*.txt", 9, 0).first, (Strings{"D:/alpha.txt", "D:/zeta.txt"}));
       EXPECT_EQ(c.Get("D:/*", 9, 0, true).first.size(), 2u) << "the root keeps a time order";
       EXPECT_EQ(c.Get("D:/myfolder/*", 9, 0, true).first, Strings{"D:/myfolder/m.bin"});
       EXPECT_EQ(trfs_filelist_scan('x'), -1);
     }},
    {"PathsCarryTheirDrive",
     [](Ctx &c) {
       c.File("/drive.bin", 1);
       EXPECT_EQ(c.Call([] { return trfs_filelist_exist("/mnt/extsd/drive.bin"); }), 0);
       EXPECT_NE(c.out.find("trfs_filelist_exist : the file path should start with a valid drive path."),
                 std::string::npos);
       EXPECT_EQ(trfs_filelist_exist("d:/drive.bin"), 1);
       EXPECT_EQ(c.Call([] { return trfs_filelist_insert("/mnt/extsd/drive.bin"); }), -1);
       EXPECT_EQ(c.Call([] { return trfs_filelist_insert("D:/system/none.bin"); }), -1) << "no such file";
       EXPECT_EQ(c.Call([] { return trfs_filelist_delete("D:/nowhere/drive.bin"); }), -1);
       EXPECT_NE(c.out.find("find_list_and_delete_file : find_list_with_dir_name() failed for D:/nowhere/drive.bin"),
                 std::string::npos);
       EXPECT_EQ(c.Call([] { return trfs_filelist_delete("D:/other.bin"); }), -1);
       EXPECT_NE(c.out.find("find_node_to_delete() failed for D:/other.bin"), std::string::npos);
     }},
};

class FileLists : public ::testing::TestWithParam<Case> {};

TEST_P(FileLists, Case) {
  Ctx c;
  GetParam().body(c);
}

INSTANTIATE_TEST_SUITE_P(Table, FileLists, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace TRFS_NS::uapi
