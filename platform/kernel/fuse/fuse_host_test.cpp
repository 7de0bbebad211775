// The FUSE host in this process, serving volumes that the format programs made: what the
// running kernel shows through it (system calls on the mount point) against what the
// stand-in's VFS driver answers in-process for the same volume. Runs in a device box.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <poll.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dashcam/trfs_ioctl.h"
#include "device/platform_mount.h"
#include "fuse_host.h"
#include "fuse_host_internal.h"
#include "kstub/vfs.h"
#include "trfs2_glue.h"
#include "trfs2_test_pattern.h"

namespace {

namespace io = trfs_ioctl;
namespace glue = TRFS_NS::glue;

struct variant_case {
  const char *type;
  const char *mkfs;
  const char *cfg;
  const char *mountpoint;
  uint32_t magic;
  uint32_t base;
};
const variant_case kV1 = {"trfs", MKFS_V1, TOOLS_TEST_DATA "/dashctl-v1.cfg", "/mnt/extsd", io::kSuperMagicV1,
                          io::kBaseV1};
const variant_case kV2 = {"trfs2", MKFS_V2, TOOLS_TEST_DATA "/dashctl-v2.cfg", "/mnt/sdcard", io::kSuperMagicV2,
                          io::kBaseV2};

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool spit(const std::string &path, const std::string &text) {
  const int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

// (The directory iterator leaves out "." and "..".)
std::set<std::string> list_kernel(const std::string &dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto &e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename());
  return out;
}

std::set<std::string> list_standin(const std::string &dir) {
  std::set<std::string> out;
  const int fd = kstub::vfs_open(dir, O_RDONLY);
  if (fd < 0) return out;
  std::vector<kstub::DirEntry> all;
  while (kstub::vfs_getdents(fd, &all, 1000) == 0) {
    const size_t before = out.size();
    for (auto &e : all)
      if (e.name != "." && e.name != "..") out.insert(e.name);
    all.clear();
    if (out.size() == before) break;
  }
  kstub::vfs_close(fd);
  return out;
}

std::string rec_name(unsigned serial) {
  char name[64];
  std::snprintf(name, sizeof name, "2024_0101_%06u_A_F_E.mp4", serial);
  return name;
}

// A volume the format program made on a sparse image, served by the host on its own threads.
struct Hosted {
  const variant_case &v;
  std::string image;
  std::thread loop;
  int run_rc = -1;
  bool finished = false;

  explicit Hosted(const variant_case &vc) : v(vc), image(std::string("/tmp/fuse_host_") + vc.type + ".img") {
    const std::string cmd = "truncate -s 12G " + image + " && " + v.mkfs + " -f " + v.cfg + " " + image + " > /dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    fuse_host::host_options o;
    o.type = v.type;
    o.device = image;
    o.mountpoint = v.mountpoint;
    o.proc_dir = fuse_host::host_proc_dir_default(v.type);
    EXPECT_EQ(fuse_host::host_start(o), 0);
    loop = std::thread([this] { run_rc = fuse_host::host_run(false); });
  }
  // umount(2), as dashctl unmounts; the session ends and the host puts everything away.
  int Unmount() {
    if (finished) return 0;
    finished = true;
    const int u = std::system((std::string("umount ") + v.mountpoint).c_str());
    if (u != 0) fuse_host::host_stop();
    loop.join();
    EXPECT_EQ(run_rc, 0);
    const int f = fuse_host::host_finish();
    return u != 0 ? -EBUSY : f;
  }
  ~Hosted() {
    (void)Unmount();
    unlink(image.c_str());
  }
  std::string Path(const std::string &rel) const { return std::string(v.mountpoint) + "/" + rel; }
};

// Recording channels on (front and rear), as the recorder announces them before it records.
void cameras_on(const variant_case &v, const std::string &folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0) << folder;
  io::cam_status cam{1, 1, 0, 0, 0};
  EXPECT_EQ(ioctl(fd, io::SET_CAM_STATUS(v.base), &cam), 0) << strerror(errno);
  close(fd);
}

class FuseHostServes : public testing::TestWithParam<variant_case> {};

TEST_P(FuseHostServes, KernelSeesWhatTheStandInSees) {
  const variant_case &v = GetParam();
  Hosted h(v);
  // The mount table line that dashctl's mount check reads: device, folder and the type name.
  const std::string mounts = slurp("/proc/mounts");
  bool listed = false;
  for (size_t at = 0, nl; at < mounts.size(); at = nl + 1) {
    nl = mounts.find('\n', at);
    const std::string line = mounts.substr(at, nl - at);
    if (line.find(h.image) != std::string::npos && line.find(v.mountpoint) != std::string::npos)
      listed = line.find(std::string("fuse.") + v.type + " ") != std::string::npos;
  }
  EXPECT_TRUE(listed) << mounts;

  // statfs: the module's own magic through the mount seam, the module's numbers through FUSE.
  struct statfs sf;
  ASSERT_EQ(platform_statfs(v.mountpoint, &sf), 0);
  struct kstatfs k;
  ASSERT_EQ(kstub::vfs_statfs(v.mountpoint, &k), 0);
  EXPECT_EQ(static_cast<uint32_t>(sf.f_type), v.magic);
  EXPECT_EQ(static_cast<uint32_t>(k.f_type), v.magic);
  struct statvfs sv;
  ASSERT_EQ(statvfs(v.mountpoint, &sv), 0);
  EXPECT_EQ(static_cast<long>(sv.f_bsize), k.f_bsize);
  EXPECT_EQ(sv.f_blocks, k.f_blocks);
  EXPECT_EQ(sv.f_bfree, k.f_bfree);
  // The longest name statvfs tells is one a create takes, and one byte more is refused.
  EXPECT_LE(sv.f_namemax, static_cast<unsigned long>(k.f_namelen));
  for (const unsigned long len : {sv.f_namemax, sv.f_namemax + 1}) {
    const std::string name = h.Path("myfolder/" + std::string(len, 'n'));
    const int made = open(name.c_str(), O_CREAT | O_WRONLY, 0644);
    if (len == sv.f_namemax) {
      EXPECT_GE(made, 0) << "a name of " << len << " bytes: " << std::strerror(errno);
    } else {
      EXPECT_EQ(made, -1);
      EXPECT_EQ(errno, ENAMETOOLONG);
    }
    if (made >= 0) {
      close(made);
      unlink(name.c_str());
    }
  }

  // Folder ioctls: the same records as the stand-in's own system call gives.
  const std::string event = h.Path("event");
  const int fd = open(event.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0) << strerror(errno);
  const int kfd = kstub::vfs_open(event, O_RDONLY);
  ASSERT_GE(kfd, 0);
  io::vol_info vi{}, kvi{};
  io::seg_info si{}, ksi{};
  EXPECT_EQ(ioctl(fd, io::GET_VOL_INFO(v.base), &vi), 0) << strerror(errno);
  EXPECT_EQ(kstub::vfs_ioctl(kfd, io::GET_VOL_INFO(v.base), reinterpret_cast<unsigned long>(&kvi)), 0);
  EXPECT_EQ(ioctl(fd, io::GET_SEG_INFO(v.base), &si), 0) << strerror(errno);
  EXPECT_EQ(kstub::vfs_ioctl(kfd, io::GET_SEG_INFO(v.base), reinterpret_cast<unsigned long>(&ksi)), 0);
  EXPECT_EQ(std::memcmp(&vi, &kvi, sizeof vi), 0);
  EXPECT_EQ(std::memcmp(&si, &ksi, sizeof si), 0);
  EXPECT_EQ(vi.cluster_size, static_cast<uint32_t>(k.f_bsize));
  EXPECT_GT(si.share, 0u);
  close(fd);
  kstub::vfs_close(kfd);

  // Names: enough files that a listing takes several requests, one of them removed again.
  cameras_on(v, event);
  for (unsigned i = 1; i <= 150; i++) {
    const int f = open(h.Path("event/" + rec_name(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(f, 0) << i << " " << strerror(errno);
    ASSERT_EQ(close(f), 0) << i << " " << strerror(errno);
  }
  EXPECT_EQ(unlink(h.Path("event/" + rec_name(7)).c_str()), 0) << strerror(errno);
  struct stat st;
  EXPECT_EQ(stat(h.Path("event/" + rec_name(7)).c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(stat(h.Path("event/" + rec_name(8)).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  const std::set<std::string> seen = list_kernel(event);
  EXPECT_EQ(seen.size(), 149u);
  EXPECT_EQ(seen.count(rec_name(7)), 0u);
  EXPECT_EQ(seen, list_standin(event));

  // The module's procfs directory: its entries, a switch and a report.
  const std::string proc = fuse_host::host_proc_dir_default(v.type);
  EXPECT_EQ(list_kernel(proc), (std::set<std::string>{"debug", "file_activity", "fsck", "fsck_status", "waits"}));
  EXPECT_EQ(slurp(proc + "/debug"), "1");
  EXPECT_TRUE(spit(proc + "/debug", "0"));
  EXPECT_EQ(slurp(proc + "/debug"), "0");
  EXPECT_TRUE(spit(proc + "/debug", "1"));
  int percent = -1, left = -1;
  EXPECT_EQ(std::sscanf(slurp(proc + "/fsck_status").c_str(), "%d %d", &percent, &left), 2);

  EXPECT_EQ(h.Unmount(), 0);
  EXPECT_EQ(kstub::live_super_blocks(), 0u);
  EXPECT_EQ(kstub::open_files(), 0u);
  ASSERT_EQ(statfs(proc.c_str(), &sf), 0);
  EXPECT_NE(sf.f_type, 0x65735546) << "the procfs directory is still served";
}

int32_t file_status(const variant_case &v, const std::string &folder, const std::string &name) {
  io::file_status_req req{};
  std::strncpy(req.name, name.c_str(), sizeof req.name - 1);
  req.status = -1;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -1;
  if (ioctl(fd, io::GET_FILE_STATUS(v.base), &req) != 0) req.status = -errno;
  close(fd);
  return req.status;
}

// A file close whose status buffer the caller cannot take is refused before the file is
// closed (the caller learns nothing else); with a good buffer it closes the file.
TEST_P(FuseHostServes, FileCloseWithABadStatusBufferLeavesTheFileOpen) {
  const variant_case &v = GetParam();
  Hosted h(v);
  cameras_on(v, h.Path("event"));
  const std::string name = rec_name(1);
  const int fd = open(h.Path("event/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(write(fd, "data", 4), 4);
  void *ro = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(ro, MAP_FAILED);
  for (void *bad : {reinterpret_cast<void *>(8), ro}) {
    errno = 0;
    EXPECT_EQ(ioctl(fd, io::FIL_CLOSE(v.base), bad), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(file_status(v, h.Path("event"), name), 2) << "closed although the call failed";
  }
  munmap(ro, 4096);
  int32_t status = -1;
  EXPECT_EQ(ioctl(fd, io::FIL_CLOSE(v.base), &status), 0) << strerror(errno);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(file_status(v, h.Path("event"), name), 1);
  EXPECT_EQ(close(fd), 0);
}

// After the urgent close, a recording it closed takes no more data, however small the write
// (the write buffer would have room for it), and is reported closed before its descriptor is.
TEST_P(FuseHostServes, UrgentCloseEndsWritesAtOnce) {
  const variant_case &v = GetParam();
  Hosted h(v);
  cameras_on(v, h.Path("normal"));
  const std::string name = "2024_0101_000001_A_F_N.mp4";
  const int fd = open(h.Path("normal/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  const std::string data = test_pattern(65536, 3);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size())) << strerror(errno);
  const int dfd = open(h.Path("normal").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  int32_t cut = 1;
  ASSERT_EQ(ioctl(dfd, io::REQUEST_URGENT_CLOSE(v.base), &cut), 0) << strerror(errno);
  close(dfd);
  EXPECT_EQ(file_status(v, h.Path("normal"), name), 1);
  for (size_t len : {size_t{1}, data.size()}) {
    errno = 0;
    EXPECT_EQ(write(fd, data.data(), len), -1) << len << " bytes after the urgent close";
    EXPECT_EQ(errno, EBADF);
  }
  EXPECT_EQ(close(fd), -1);
  EXPECT_EQ(slurp(h.Path("normal/" + name)), data);
}

// The calls that change the volume's state are the administrator's: a task without
// CAP_SYS_ADMIN gets EPERM for them and changes nothing, but for the close of a recording it
// writes itself; the queries are anyone's.
TEST_P(FuseHostServes, StateChangingCallsAreTheAdministrators) {
  const variant_case &v = GetParam();
  Hosted h(v);
  const int dir = kstub::vfs_open(h.Path("normal"), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  auto call = [](int fd, uint32_t cmd, void *rec) {
    return kstub::vfs_ioctl(fd, cmd, reinterpret_cast<unsigned long>(rec));
  };
  io::cam_status cam{1, 0, 0, 0, 0};
  ASSERT_EQ(call(dir, io::SET_CAM_STATUS(v.base), &cam), 0);
  const std::string path = h.Path("normal/2024_0101_000001_A_F_N.mp4");
  const int writer = kstub::vfs_open(path, O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(writer, 0);
  const int reader = kstub::vfs_open(path, O_RDONLY);
  ASSERT_GE(reader, 0);
  struct Restore {
    ~Restore() { kstub_current()->cap_effective = ~uint64_t{0}; }
  } restore;
  kstub_current()->cap_effective = ~(uint64_t{1} << CAP_SYS_ADMIN);
  int32_t one = 1, status = -1;
  io::cam_status off{0, 0, 0, 0, 0};
  EXPECT_EQ(call(dir, io::SET_DIR_LOCK(v.base), &one), -EPERM);
  EXPECT_EQ(call(dir, io::SET_CAM_STATUS(v.base), &off), -EPERM);
  EXPECT_EQ(call(dir, io::REQUEST_URGENT_CLOSE(v.base), &one), -EPERM);
  EXPECT_EQ(call(reader, io::FIL_CLOSE(v.base), &status), -EPERM);
  io::lock_info info{};
  EXPECT_EQ(call(dir, io::GET_LCK_INFO(v.base), &info), 0);
  EXPECT_EQ(info.DirLocked, 0u);
  EXPECT_EQ(call(writer, io::FIL_CLOSE(v.base), &status), 0) << "a writer closes its own recording";
  EXPECT_EQ(status, 1) << "the recording was still open";
  kstub_current()->cap_effective = ~uint64_t{0};
  EXPECT_EQ(call(dir, io::SET_DIR_LOCK(v.base), &one), 0);
  EXPECT_EQ(call(dir, io::GET_LCK_INFO(v.base), &info), 0);
  EXPECT_EQ(info.DirLocked, 1u);
  int32_t zero = 0;
  EXPECT_EQ(call(dir, io::SET_DIR_LOCK(v.base), &zero), 0);
  kstub::vfs_close(reader);
  kstub::vfs_close(writer);
  kstub::vfs_close(dir);
}

INSTANTIATE_TEST_SUITE_P(Volumes, FuseHostServes, testing::Values(kV1, kV2),
                         [](const testing::TestParamInfo<variant_case> &i) { return std::string(i.param.type); });

// The file system closes a file at the kernel's last reference to it, whatever closes came
// before: a child's close of an inherited descriptor and the close of a descriptor the opener
// duplicated (a recorder hands a dup() to its writer and closes its own) leave it open. The
// next call of any program after the last close(2) sees it closed.
TEST(FuseHost, TheLastCloseEndsTheFileBeforeTheNextCall) {
  Hosted h(kV2);
  cameras_on(kV2, h.Path("event"));
  unsigned serial = 0;
  for (const int mode : {O_RDWR, O_WRONLY}) {
    SCOPED_TRACE(mode == O_RDWR ? "O_RDWR" : "O_WRONLY");
    const std::string path = h.Path("event/" + rec_name(++serial));
    const int fd = open(path.c_str(), O_CREAT | mode, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat st;
    const size_t open_before = kstub::open_files();
    const pid_t child = fork();
    if (child == 0) _exit(close(fd) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(kstub::open_files(), open_before) << "a child's close ended the file";

    const int dup_fd = dup(fd);
    EXPECT_EQ(close(fd), 0) << strerror(errno);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(kstub::open_files(), open_before) << "the duplicate's file was ended";
    EXPECT_EQ(write(dup_fd, "data", 4), 4) << strerror(errno);
    EXPECT_EQ(close(dup_fd), 0) << strerror(errno);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(kstub::open_files(), open_before - 1) << "the file outlived its last close(2)";
    EXPECT_EQ(st.st_size, 4) << "the next call did not see the close's size";
  }
}

// A reader whose descriptors are all closed but whose open file lives on (a mapping keeps it;
// otherwise the RELEASE on its way) holds no descriptor of the file: the recorder's close of
// its own descriptor, after handing a duplicate to its writer, leaves the file open for the
// duplicate's writes.
TEST(FuseHost, AReaderAwaitingItsReleaseHidesNoDescriptorOfTheWriter) {
  Hosted h(kV2);
  cameras_on(kV2, h.Path("event"));
  const std::string path = h.Path("event/" + rec_name(1));
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(write(fd, "recording", 9), 9);
  const int reader = open(path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0) << strerror(errno);
  void *map = mmap(nullptr, 9, PROT_READ, MAP_SHARED, reader, 0);
  ASSERT_NE(map, MAP_FAILED) << strerror(errno);
  const int writer = dup(fd);
  // The reader's FLUSH: the writer's two descriptors outnumber its open file, so the reader's
  // may be among them and its file stays open; the mapping holds it.
  ASSERT_EQ(close(reader), 0);
  ASSERT_EQ(close(fd), 0) << strerror(errno);
  EXPECT_EQ(write(writer, " goes on", 8), 8) << "the writer's duplicate lost its file: " << strerror(errno);
  EXPECT_EQ(close(writer), 0) << strerror(errno);
  munmap(map, 9);
  char back[32] = {};
  const int check = open(path.c_str(), O_RDONLY);
  ASSERT_GE(check, 0);
  EXPECT_EQ(read(check, back, sizeof back), 17);
  EXPECT_STREQ(back, "recording goes on");
  close(check);
}

// A program that starts another one (system(), posix_spawn) with descriptors of the mount that
// close on exec: each sends a FLUSH from the middle of its execve, which holds the process's
// exec lock until the answer. Looking into that process's descriptors waits for the same lock:
// the exec, and with it the program, would wait for good. The parent's descriptor is still
// there, so the file stays open.
TEST(FuseHost, AnExecClosingItsDescriptorsEnds) {
  Hosted h(kV2);
  cameras_on(kV2, h.Path("event"));
  const std::string path = h.Path("event/" + rec_name(1));
  std::vector<int> fds{open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)};
  ASSERT_GE(fds[0], 0) << strerror(errno);
  ASSERT_EQ(write(fds[0], "recording", 9), 9);
  fds.push_back(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fds[1], 0) << strerror(errno);
  const size_t open_before = kstub::open_files();
  for (int round = 0; round < 3; ++round) {
    const pid_t child = fork();
    if (child == 0) {
      execl("/bin/true", "true", static_cast<char *>(nullptr));
      _exit(127);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    pid_t got = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((got = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(got, child) << "the exec did not end within 30 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(kstub::open_files(), open_before) << "the child's exec ended a file its parent holds";
  }
  for (const int fd : fds) EXPECT_EQ(close(fd), 0) << strerror(errno);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);  // a call after the closes sees them done
  EXPECT_EQ(kstub::open_files(), open_before - fds.size());
}

// A close answers for the bytes written through it (here: bytes a write took into the write
// buffer that do not fit a closed recording's clusters), while another program opens and
// closes the same file: a close answered 0 has put them on the card.
TEST(FuseHost, CloseResultReachesCloseBesideAnOpenOfTheFile) {
  Hosted h(kV2);
  cameras_on(kV2, h.Path("event"));
  const std::string path = h.Path("event/" + rec_name(1));
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(write(fd, "recording", 9), 9);
  ASSERT_EQ(close(fd), 0);
  struct statvfs vs;
  ASSERT_EQ(statvfs(h.Path("event").c_str(), &vs), 0);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      const int r = open(path.c_str(), O_RDONLY);
      if (r >= 0) close(r);
    }
  });
  fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0) << strerror(errno);
  const std::string page(4096, 'x');  // at the end of its one cluster
  ASSERT_EQ(pwrite(fd, page.data(), page.size(), static_cast<off_t>(vs.f_bsize)), 4096) << strerror(errno);
  errno = 0;
  EXPECT_EQ(close(fd), -1) << "the close answered 0 for bytes that are not in the file";
  EXPECT_EQ(errno, ENOSPC);
  stop = true;
  reader.join();
}

// A call made on a thread of its own: whether it ended within the bound, and its result.
struct bounded_call {
  std::atomic<bool> done{false};
  std::atomic<long> rc{0};
  std::atomic<int> err{0};
  std::thread t;  // last: it starts once the rest is set
  template <class F>
  explicit bounded_call(F f) : t([this, f] {
    rc = f();
    err = errno;
    done = true;
  }) {}
  bool ended_within(std::chrono::milliseconds bound) { return ended_by(std::chrono::steady_clock::now() + bound); }
  bool ended_by(std::chrono::steady_clock::time_point until) {
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done;
  }
  ~bounded_call() { t.join(); }
};

// A front recording another process holds open without writing: the next front recording's
// first write (the writer's, this process's) waits in the folder's write gate until it closes.
struct gate_held {
  pid_t holder = -1;
  int go = -1, back = -1;  // pipes to and from the holder
  int writer = -1;
  gate_held(Hosted &h, unsigned serial) {
    cameras_on(h.v, h.Path("event"));
    const std::string held = h.Path("event/" + rec_name(serial));
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) return;
    holder = fork();
    if (holder == 0) {
      // Keeps none of the host's descriptors (its /dev/fuse would keep the connection alive
      // past the host's end). Opens, says so, closes when told, says how it went.
      for (int fd = 3; fd < 4096; fd++)
        if (fd != to[0] && fd != from[1]) close(fd);
      const int fd = open(held.c_str(), O_CREAT | O_WRONLY, 0644);
      char c = fd >= 0 ? 'h' : 'e';
      (void)!write(from[1], &c, 1);
      (void)!read(to[0], &c, 1);
      c = close(fd) == 0 ? 'c' : 'e';
      (void)!write(from[1], &c, 1);
      _exit(0);
    }
    close(to[0]);
    close(from[1]);
    go = to[1];
    back = from[0];
    char c = 0;
    EXPECT_EQ(read(back, &c, 1), 1);
    EXPECT_EQ(c, 'h') << "the holder's open";
    writer = open(h.Path("event/" + rec_name(serial + 1)).c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_GE(writer, 0) << strerror(errno);
  }
  // The holder closes its file: whether its close returned 0 within the bound.
  bool release(std::chrono::seconds bound) {
    char c = 'g';
    if (write(go, &c, 1) != 1) return false;
    pollfd p{back, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(bound.count() * 1000)) == 1 && read(back, &c, 1) == 1 && c == 'c';
  }
  ~gate_held() {
    if (holder > 0) {
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
    }
    for (const int fd : {go, back}) close(fd);
  }
};

const std::string kWaited(1 << 20, 'w');

// Waits until the file system's "waits" entry shows a call of each of the folder's files
// waiting at the write gate: the calls have reached the file system, not only the kernel's
// queue. Read in-process, so that a host that stopped reading cannot hold the test. False
// past the bound.
bool wait_at_gate(const std::string &folder, const std::vector<std::string> &names) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<char> out(16384);
  for (;;) {
    glue::waits_render(out.data(), static_cast<int>(out.size()));
    const std::string all(out.data());
    if (std::all_of(names.begin(), names.end(), [&](const std::string &n) {
          return all.find("the write gate of " + folder + "/" + n + " ") != std::string::npos;
        }))
      return true;
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "waits:\n" << all;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Calls on the open file of a write waiting in the file system go on beside it, and however
// many of them there are, the host reads on: another call is answered, the holder's close ends
// the wait, and the write ends whole.
TEST(FuseHost, CallsBehindAWaitingWriteStopNothing) {
  Hosted h(kV2);
  gate_held g(h, 1);
  bounded_call write_call([&] { return static_cast<long>(write(g.writer, kWaited.data(), kWaited.size())); });
  EXPECT_TRUE(wait_at_gate("event", {rec_name(2)}));
  EXPECT_FALSE(write_call.done) << "the write waits at the gate";
  std::vector<std::unique_ptr<bounded_call>> beside;
  for (int i = 0; i < 80; i++)
    beside.push_back(std::make_unique<bounded_call>([&, i] {
      struct stat st;
      if (i % 2) return static_cast<long>(fstat(g.writer, &st));
      char status[64] = {};
      return static_cast<long>(ioctl(g.writer, io::GET_FILE_STATUS(h.v.base), status));
    }));
  const std::string absent = h.Path("event/absent");
  bounded_call lookup([&] { return static_cast<long>(access(absent.c_str(), F_OK)); });
  const auto answered_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  EXPECT_TRUE(lookup.ended_by(answered_by)) << "another call waits behind the write's";
  for (auto &c : beside) EXPECT_TRUE(c->ended_by(answered_by)) << "a call on the waiting file";
  EXPECT_FALSE(write_call.done) << "the write waits for the held file";
  const bool released = g.release(std::chrono::seconds(20));
  EXPECT_TRUE(released) << "the holder's close";
  EXPECT_TRUE(write_call.ended_within(std::chrono::seconds(20))) << "the write after the holder's close";
  EXPECT_EQ(write_call.rc, static_cast<long>(kWaited.size()));
  if (!lookup.done || !released || !write_call.done) {
    fuse_host::host_stop();  // the waits end with the session, so that the test ends
  } else {
    EXPECT_EQ(close(g.writer), 0) << strerror(errno);
  }
}

// The host reads a waiting caller's /proc files to learn whether it was killed; such a read may
// sleep in the kernel until that caller's own request is answered (its stat, while it dies).
// Meanwhile every other call is served. (The host read them holding its table of requests,
// which every call takes to begin: a dying recorder's open and the whole volume hung.) Played
// by a hook that holds the first such read until the test lets it go.
struct caller_read_stall {
  static inline std::mutex m;
  static inline std::condition_variable cv;
  static inline bool held = false, reached = false;
  static void hook() {
    std::unique_lock<std::mutex> lock(m);
    if (!held) return;
    reached = true;
    cv.notify_all();
    cv.wait(lock, [] { return !held; });
  }
  static void let_go() {
    std::lock_guard<std::mutex> lock(m);
    held = false;
    cv.notify_all();
  }
};

TEST(FuseHost, CallsGoOnWhileACallersProcFilesAreRead) {
  Hosted h(kV2);
  gate_held g(h, 1);
  {
    std::lock_guard<std::mutex> lock(caller_read_stall::m);
    caller_read_stall::held = true;
    caller_read_stall::reached = false;
  }
  fuse_host::g_caller_read_hook = caller_read_stall::hook;
  bounded_call write_call([&] { return static_cast<long>(write(g.writer, kWaited.data(), kWaited.size())); });
  EXPECT_TRUE(wait_at_gate("event", {rec_name(2)}));
  {
    std::unique_lock<std::mutex> lock(caller_read_stall::m);
    EXPECT_TRUE(caller_read_stall::cv.wait_for(lock, std::chrono::seconds(60), [] { return caller_read_stall::reached; }))
        << "the host looks at the waiting writer";
  }
  const std::string absent = h.Path("event/absent");
  bounded_call lookup([&] { return static_cast<long>(access(absent.c_str(), F_OK)); });
  struct stat st;
  bounded_call fstat_call([&] { return static_cast<long>(fstat(g.writer, &st)); });
  const auto answered_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  EXPECT_TRUE(lookup.ended_by(answered_by)) << "a lookup waits behind the read of a caller's /proc files";
  EXPECT_TRUE(fstat_call.ended_by(answered_by)) << "an fstat waits behind the read of a caller's /proc files";
  caller_read_stall::let_go();
  fuse_host::g_caller_read_hook = nullptr;
  const bool released = g.release(std::chrono::seconds(20));
  EXPECT_TRUE(released) << "the holder's close";
  EXPECT_TRUE(write_call.ended_within(std::chrono::seconds(20))) << "the write after the holder's close";
  if (!lookup.done || !released || !write_call.done) {
    fuse_host::host_stop();  // the waits end with the session, so that the test ends
  } else {
    EXPECT_EQ(close(g.writer), 0) << strerror(errno);
  }
}

// Holds the first sync a close or an fsync begins until the test lets it go, and counts the
// syncs begun and the calls that wait for another's sync. One at a time; the host calls it
// from its serving threads.
struct sync_stall {
  std::mutex m;
  std::condition_variable cv;
  int begun = 0, waiting = 0;
  bool held = false;

  static sync_stall &the() {
    static sync_stall s;
    return s;
  }
  static void hook(bool begins) {
    sync_stall &s = the();
    std::unique_lock<std::mutex> lock(s.m);
    if (!begins) {
      s.waiting++;
    } else if (++s.begun == 1) {
      s.cv.notify_all();
      s.cv.wait(lock, [&] { return !s.held; });
    }
    s.cv.notify_all();
  }
  // Counts and holds from now on.
  void arm() {
    std::lock_guard<std::mutex> lock(m);
    begun = waiting = 0;
    held = true;
    fuse_host::g_sync_hook = hook;
  }
  // Waits until the counts pass the test (false past a minute, with the counts shown).
  template <class P>
  bool wait_until(P pass) {
    std::unique_lock<std::mutex> lock(m);
    if (cv.wait_for(lock, std::chrono::seconds(60), [&] { return pass(begun, waiting); })) return true;
    ADD_FAILURE() << "syncs begun " << begun << ", calls waiting " << waiting;
    return false;
  }
  void let_go() {
    std::lock_guard<std::mutex> lock(m);
    held = false;
    cv.notify_all();
  }
  // The hook is taken away, the held sync let go (a call already in the hook ends in it).
  struct armed {
    armed() { the().arm(); }
    ~armed() {
      the().let_go();
      fuse_host::g_sync_hook = nullptr;
    }
  };
};

// A close answers once a sync covering every write before it has ended, whoever began that
// sync: here an fsync's, held in the host until the test lets it go. The fsync writes the
// file's first unit without waiting for its event (the recording another program holds open
// stays open until the end), so only the hold keeps it running. The close's own flush follows
// it (it writes the recording's final size, which an fsync leaves to the close), never beside it.
TEST(FuseHost, ASecondCloseWaitsForTheSyncOfTheFirst) {
  Hosted h(kV2);
  gate_held g(h, 1);
  const std::string ahead(4096, 'a');
  ASSERT_EQ(pwrite(g.writer, ahead.data(), ahead.size(), 8192), 4096) << "buffered, no wait";
  const int kept = dup(g.writer);
  sync_stall &stall = sync_stall::the();
  const sync_stall::armed armed;
  bounded_call first([&] { return static_cast<long>(fsync(g.writer)); });
  EXPECT_TRUE(stall.wait_until([](int begun, int) { return begun >= 1; })) << "the fsync's sync";
  bounded_call second([&] { return static_cast<long>(close(kept)); });
  // The close either waits for the running sync or (wrongly) begins one of its own.
  EXPECT_TRUE(stall.wait_until([](int begun, int waiting) { return waiting >= 1 || begun >= 2; }));
  EXPECT_FALSE(second.ended_within(std::chrono::seconds(1))) << "the close answered before the sync";
  EXPECT_FALSE(first.done) << "the fsync is held";
  stall.let_go();
  EXPECT_TRUE(first.ended_within(std::chrono::seconds(60)));
  EXPECT_TRUE(second.ended_within(std::chrono::seconds(60)));
  EXPECT_EQ(first.rc, 0) << strerror(first.err);
  EXPECT_EQ(second.rc, 0) << strerror(second.err);
  {
    std::lock_guard<std::mutex> lock(stall.m);
    EXPECT_EQ(stall.begun, 2) << "the close's flush after the fsync's sync";
    EXPECT_EQ(stall.waiting, 1);
  }
  EXPECT_TRUE(g.release(std::chrono::seconds(60))) << "the holder's close";
  if (first.done && second.done) {
    EXPECT_EQ(close(g.writer), 0) << strerror(errno);
    const std::string back = slurp(h.Path("event/" + rec_name(2)));
    EXPECT_EQ(back.size(), 8192u + ahead.size());
    EXPECT_TRUE(back.size() < 8192 || back.substr(8192) == ahead) << "the bytes read back";
  } else {
    fuse_host::host_stop();  // so that the test ends
  }
}

// The session's end (SIGTERM, host_stop) ends every wait in the file system as a caller's fatal
// signal does: the loop returns, and the volume is written out and unmounted.
TEST(FuseHost, TheSessionsEndEndsWaitsInTheFileSystem) {
  Hosted h(kV2);
  gate_held g(h, 1);
  // A second waiting write of a file of its own (the kernel sends one write of a file at a time).
  const int second = open(h.Path("event/" + rec_name(3)).c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(second, 0) << strerror(errno);
  std::vector<std::unique_ptr<bounded_call>> writes;
  for (const int fd : {g.writer, second})
    writes.push_back(std::make_unique<bounded_call>(
        [&, fd] { return static_cast<long>(write(fd, kWaited.data(), kWaited.size())); }));
  EXPECT_TRUE(wait_at_gate("event", {rec_name(2), rec_name(3)})) << "both writes reached the file system";
  for (auto &w : writes) EXPECT_FALSE(w->done) << "the write waits at the gate";
  const auto stopped = std::chrono::steady_clock::now();
  fuse_host::host_stop();
  h.loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(60)) << "the loop outlived its waits";
  for (auto &w : writes) {
    EXPECT_TRUE(w->ended_within(std::chrono::seconds(60)));
    EXPECT_NE(w->rc, static_cast<long>(kWaited.size())) << "the write was ended";
  }
  h.finished = true;
  EXPECT_EQ(h.run_rc, 0);
  EXPECT_EQ(fuse_host::host_finish(), 0);
  EXPECT_EQ(kstub::open_files(), 0u) << "the volume's files were closed at its unmount";
  for (const int fd : {g.writer, second}) close(fd);
}

// A caller that holds one of the volume's /proc files and reads it on across the unmount (a
// status poller): the host never closes the file under its own serving thread, the caller's
// reads end with ENOTCONN once the entries are gone (never an answer that does not come), and
// the host is left sound: nothing open in the stand-in, the directory served at the next start.
TEST(FuseHost, AProcFileReadAcrossTheUnmountEndsWithTheConnection) {
  const std::string entry = fuse_host::host_proc_dir_default(kV2.type) + "/fsck_status";
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t reader = -1;
  {
    Hosted h(kV2);
    reader = fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
      // A reader of its own, as a status poller is: not a holder of the host's FUSE devices,
      // which would keep their connections alive.
      (void)close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
      (void)close_range(static_cast<unsigned>(report[1]) + 1, ~0u, 0);
      const int fd = open(entry.c_str(), O_RDONLY);
      int errs[2] = {fd < 0 ? errno : 0, 0};  // the first error, the one that ended the reads
      char buf[256];
      for (bool told = false; fd >= 0;) {
        if (pread(fd, buf, sizeof buf, 0) >= 0) {
          if (!told) told = write(report[1], "r", 1) == 1;
          continue;
        }
        if (!errs[0]) errs[0] = errno;
        if (errno == ENOTCONN || errno == ECONNABORTED) {
          errs[1] = errno;
          break;
        }
      }
      (void)!write(report[1], errs, sizeof errs);
      _exit(0);
    }
    close(report[1]);
    pollfd p{report[0], POLLIN, 0};
    char first = 0;
    ASSERT_EQ(poll(&p, 1, 60000), 1);
    ASSERT_EQ(read(report[0], &first, 1), 1) << "the reader's first read";
    EXPECT_EQ(h.Unmount(), 0);
  }
  pollfd p{report[0], POLLIN, 0};
  int errs[2] = {-1, -1};
  const bool ended = poll(&p, 1, 60000) == 1 && read(report[0], errs, sizeof errs) == sizeof errs;
  EXPECT_TRUE(ended) << "the reader's read is never answered";
  EXPECT_TRUE(errs[0] == ENOTCONN || errs[0] == ECONNABORTED) << "its reads first ended with " << strerror(errs[0]);
  EXPECT_TRUE(errs[1] == ENOTCONN || errs[1] == ECONNABORTED) << strerror(errs[1]);
  kill(reader, SIGKILL);
  int status = 0;
  for (int i = 0; i < 1000 && waitpid(reader, &status, WNOHANG) == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  close(report[0]);
  EXPECT_EQ(kstub::open_files(), 0u);
  Hosted again(kV2);
  int percent = -1, left = -1;
  EXPECT_EQ(std::sscanf(slurp(entry).c_str(), "%d %d", &percent, &left), 2) << "the entries are served again";
}

bool write_file(const std::string &path, int flags, const std::string &data) {
  const int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < data.size(); done += 65536) {
    const size_t n = std::min<size_t>(65536, data.size() - done);
    ok = write(fd, data.data() + done, n) == static_cast<ssize_t>(n);
  }
  return close(fd) == 0 && ok;
}

std::string read_standin(const std::string &path) {
  std::string out;
  const int fd = kstub::vfs_open(path, O_RDONLY);
  if (fd < 0) return out;
  std::vector<char> buf(65536);
  ssize_t n;
  while ((n = kstub::vfs_read(fd, buf.data(), buf.size())) > 0) out.append(buf.data(), static_cast<size_t>(n));
  kstub::vfs_close(fd);
  return out;
}

// An older recording opened again for writing and rewritten from its start, shorter than it
// was: without O_TRUNC it keeps its tail, with O_TRUNC it is made anew. The kernel reads what
// the stand-in holds.
TEST(FuseHost, RewrittenRecordingReadsBack) {
  Hosted h(kV2);
  cameras_on(kV2, h.Path("normal"));
  const std::string first = test_pattern(3 * 131072 + 5000, 1), second = test_pattern(131072 + 77, 2);
  unsigned serial = 0;
  for (const int trunc : {0, O_TRUNC}) {
    SCOPED_TRACE(trunc ? "O_TRUNC" : "kept");
    const std::string path = h.Path("normal/2024_0101_" + std::to_string(100000 + ++serial) + "_A_F_N.mp4");
    ASSERT_TRUE(write_file(path, O_CREAT | O_WRONLY, first)) << strerror(errno);
    ASSERT_TRUE(write_file(h.Path("normal/2024_0101_" + std::to_string(100000 + ++serial) + "_A_F_N.mp4"),
                           O_CREAT | O_WRONLY, "later"))
        << strerror(errno);
    ASSERT_TRUE(write_file(path, O_WRONLY | trunc, second)) << strerror(errno);
    const std::string want = trunc ? second : second + first.substr(second.size());
    EXPECT_TRUE(slurp(path) == want) << "kernel";
    EXPECT_TRUE(read_standin(path) == want) << "stand-in";
  }
}

// A read that the file system ends part way with an error reaches the reader as that error.
// Here the mapping of every cluster past the first fails, as it does once the ring has
// removed the recording under its reader. A short answer would stand for the file's end: the
// kernel would fill the rest of its pages with zeros, and the reader would take them for the
// recording's bytes.
TEST(FuseHost, AReadEndedPartWayByAnErrorIsThatError) {
  Hosted h(kV2);
  cameras_on(kV2, h.Path("event"));
  const std::string path = h.Path("event/" + rec_name(5));
  const std::string data = test_pattern(4 * 65536, 5);
  ASSERT_TRUE(write_file(path, O_CREAT | O_WRONLY, data)) << strerror(errno);
  static std::atomic<uint32_t> fail_from{0};
  static std::atomic<int> failed{0};
  struct Restore {
    ~Restore() { glue::core = glue::core_calls{}; }
  } restore;
  glue::core.map_cluster = [](struct inode *inode, uint32_t index, uint32_t *clu) -> int {
    if (fail_from.load() && index >= fail_from.load()) {
      ++failed;
      *clu = 0xFFFFFFFF;
      return TRFS_NS::TRFS_E_IO;
    }
    return TRFS_NS::trfs2_map_cluster(inode, index, clu);
  };
  fail_from = 1;
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::string got;
  std::vector<char> buf(data.size());
  ssize_t n;
  while ((n = read(fd, buf.data(), buf.size())) > 0) got.append(buf.data(), static_cast<size_t>(n));
  const int err = errno;
  close(fd);
  ASSERT_GT(failed.load(), 0) << "the read never reached the failing clusters";
  EXPECT_EQ(n, -1) << "the read ended as if at the file's end, after " << got.size() << " bytes";
  EXPECT_EQ(err, EIO) << strerror(err);
  EXPECT_LT(got.size(), data.size());
  EXPECT_TRUE(got == data.substr(0, got.size())) << "bytes the file does not hold";
}

// A name the file system drops by itself (here: an in-process removal, as the module removes
// the oldest recording while another is created) leaves the kernel's cache at once, not when
// the kernel's copy times out.
TEST(FuseHost, DroppedNameLeavesKernelCache) {
  Hosted h(kV2);
  cameras_on(kV2, h.Path("event"));
  const std::string path = h.Path("event/" + rec_name(3));
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(close(fd), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);  // now cached by the kernel
  std::string other = path;
  for (size_t i = other.rfind('/') + 1; i < other.size(); i++) other[i] = static_cast<char>(std::tolower(other[i]));
  ASSERT_EQ(stat(other.c_str(), &st), 0);  // and under another name
  ASSERT_EQ(kstub::vfs_unlink(path), 0);
  // Once the host has told the kernel (the limit only ends a stuck notifier), the name is gone
  // at the next look; the kernel's own copy would have lasted up to a second more.
  ASSERT_TRUE(fuse_host::notifier_wait_idle(std::chrono::seconds(60)));
  for (const std::string &name : {path, other}) {
    const bool gone = stat(name.c_str(), &st) != 0 && errno == ENOENT;
    EXPECT_TRUE(gone) << "the kernel still shows a name the file system dropped: " << name;
  }
}

// One file of the volume is one file to the kernel under every name that reaches it (the volume
// ignores case): an O_APPEND descriptor through any name is where its bytes landed, one name's
// lock holds against another's, and a read through a third name sees every write at once. (Each
// name had a node of its own: the kernel took each for a file of its own, appended through one
// at the size it knew, and let their calls run beside each other.)
TEST(FuseHost, AFileIsOneFileUnderEveryNameThatReachesIt) {
  Hosted h(kV2);
  for (const char *folder : {"", "myfolder/"}) {
    SCOPED_TRACE(*folder ? folder : "root");
    const std::string base = h.Path(folder);
    const int a = open((base + "one.txt").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_TRUNC, 0644);
    const int b = open((base + "ONE.TXT").c_str(), O_WRONLY | O_APPEND);
    const int c = open((base + "One.Txt").c_str(), O_RDONLY);
    ASSERT_GE(a, 0) << strerror(errno);
    ASSERT_GE(b, 0) << strerror(errno);
    ASSERT_GE(c, 0) << strerror(errno);
    std::string want;
    for (int i = 0; i < 6; i++) {
      const int fd = i % 2 ? b : a;
      const std::string text = std::string(100 + i * 1000, static_cast<char>('a' + i));
      ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << strerror(errno);
      EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(want.size() + text.size())) << "append " << i;
      want += text;
      std::string got(want.size() + 1, '\0');
      EXPECT_EQ(pread(c, got.data(), got.size(), 0), static_cast<ssize_t>(want.size())) << "read after " << i;
    }
    struct stat sa, sb;
    ASSERT_EQ(fstat(a, &sa), 0);
    ASSERT_EQ(fstat(b, &sb), 0);
    EXPECT_EQ(sa.st_ino, sb.st_ino);
    EXPECT_EQ(sb.st_size, static_cast<off_t>(want.size()));
    ASSERT_EQ(flock(a, LOCK_EX | LOCK_NB), 0) << strerror(errno);
    EXPECT_EQ(flock(c, LOCK_SH | LOCK_NB), -1) << "a lock through another name is another file's";
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(flock(a, LOCK_UN), 0);
    for (const int fd : {a, b, c}) EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(slurp(base + "ONE.txt"), want);
    EXPECT_EQ(unlink((base + "one.TXT").c_str()), 0);
  }
}

// A name of the file removed or renamed while the file is open through another name: the
// open goes on with the file; no other name of it stays behind in the kernel's cache (the host
// tells the kernel once the call has answered); a file made again under another spelling is a
// new file. The names of a folder lead to one folder, and its files are one file through each.
TEST(FuseHost, ANameRemovedOrRenamedWhileAnotherHoldsTheFile) {
  Hosted h(kV2);
  auto gone = [](const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) != 0 && errno == ENOENT;
  };
  auto told = [] { return fuse_host::notifier_wait_idle(std::chrono::seconds(60)); };
  struct stat st;
  {
    SCOPED_TRACE("unlink");
    const int fd = open(h.Path("gone.txt").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, "old", 3), 3);
    ASSERT_EQ(stat(h.Path("GONE.TXT").c_str(), &st), 0);  // both names cached
    ASSERT_EQ(unlink(h.Path("Gone.Txt").c_str()), 0) << strerror(errno);
    ASSERT_TRUE(told());
    EXPECT_TRUE(gone(h.Path("gone.txt")));
    EXPECT_TRUE(gone(h.Path("GONE.TXT")));
    const int fresh = open(h.Path("GONE.TXT").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fresh, 0) << strerror(errno);
    EXPECT_EQ(write(fresh, "new!", 4), 4);
    EXPECT_EQ(write(fd, " file", 5), 5) << strerror(errno);
    char back[16] = {};
    EXPECT_EQ(pread(fd, back, sizeof back, 0), 8);
    EXPECT_STREQ(back, "old file");
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(close(fresh), 0);
    EXPECT_EQ(slurp(h.Path("gone.txt")), "new!");
    EXPECT_EQ(unlink(h.Path("gone.txt").c_str()), 0);
  }
  {
    SCOPED_TRACE("rename");
    const int fd = open(h.Path("myfolder/from.txt").c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, "moved", 5), 5);
    ASSERT_EQ(stat(h.Path("myfolder/FROM.TXT").c_str(), &st), 0);
    ASSERT_EQ(rename(h.Path("myfolder/From.txt").c_str(), h.Path("myfolder/to.txt").c_str()), 0) << strerror(errno);
    ASSERT_TRUE(told());
    EXPECT_TRUE(gone(h.Path("myfolder/from.txt")));
    EXPECT_TRUE(gone(h.Path("myfolder/FROM.TXT")));
    EXPECT_EQ(write(fd, " on", 3), 3) << strerror(errno);
    EXPECT_EQ(fsync(fd), 0);
    EXPECT_EQ(slurp(h.Path("myfolder/TO.TXT")), "moved on");
    EXPECT_EQ(close(fd), 0);
    const int again = open(h.Path("myfolder/FROM.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(again, 0) << strerror(errno);
    EXPECT_EQ(close(again), 0);
    EXPECT_EQ(slurp(h.Path("myfolder/from.txt")), "");
    EXPECT_EQ(slurp(h.Path("myfolder/to.txt")), "moved on");
    EXPECT_EQ(unlink(h.Path("myfolder/from.txt").c_str()), 0);
    EXPECT_EQ(unlink(h.Path("myfolder/to.txt").c_str()), 0);
  }
  {
    SCOPED_TRACE("folders");
    struct stat lower, upper;
    ASSERT_EQ(stat(h.Path("myfolder").c_str(), &lower), 0) << strerror(errno);
    ASSERT_EQ(stat(h.Path("MYFOLDER").c_str(), &upper), 0) << strerror(errno);
    EXPECT_EQ(lower.st_ino, upper.st_ino);
    const int fd = open(h.Path("MyFolder/f.txt").c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    const int other = open(h.Path("MYFOLDER/F.TXT").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(other, 0) << strerror(errno);
    EXPECT_EQ(write(fd, "one ", 4), 4);
    EXPECT_EQ(write(other, "file", 4), 4);
    EXPECT_EQ(lseek(other, 0, SEEK_CUR), 8);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1) << "one file in two folders";
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(close(other), 0);
    EXPECT_EQ(slurp(h.Path("myfolder/f.TXT")), "one file");
    const auto names = list_kernel(h.Path(""));
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string &n) { return strcasecmp(n.c_str(), "myfolder") == 0; }),
              1);
    EXPECT_EQ(unlink(h.Path("MYFOLDER/f.txt").c_str()), 0);
    ASSERT_TRUE(told());
    EXPECT_TRUE(gone(h.Path("myfolder/f.txt")));
    EXPECT_TRUE(gone(h.Path("MyFolder/F.TXT")));
  }
}

// A device in memory whose writes take a while, so that the write cache's writers overlap;
// two writes in flight over the same sector are a fault of the cache.
class slow_store final : public kstub::BlockStore {
 public:
  explicit slow_store(uint32_t sectors) : bytes(size_t{sectors} * 512) {}
  uint64_t size_bytes() const override { return bytes.size(); }
  int read(uint64_t sector, void *buf, uint32_t count) override {
    std::memcpy(buf, &bytes[sector * 512], size_t{count} * 512);
    return 0;
  }
  int write(uint64_t sector, const void *buf, uint32_t count) override {
    {
      std::lock_guard<std::mutex> hold(lock);
      for (auto [first, n] : in_flight)
        if (sector < first + n && first < sector + count) overlapped = true;
      in_flight.insert({sector, count});
    }
    writes++;
    std::this_thread::sleep_for(std::chrono::microseconds(sector % 7 * 40 + extra_us));
    const bool fail = fail_at >= sector && fail_at < sector + count;
    if (fail)
      while (stall) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::memcpy(&bytes[sector * 512], buf, size_t{count} * 512);
    std::lock_guard<std::mutex> hold(lock);
    in_flight.erase({sector, count});
    return fail ? -EIO : 0;
  }
  int flush() override {
    if (fail_flush)
      while (stall) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> hold(lock);
    if (!expect.empty()) {
      if (bytes != expect.front()) misordered = true;
      expect.pop_front();
    }
    flushes++;
    return fail_flush ? -EIO : 0;
  }
  std::vector<char> bytes;
  // What the device must hold at each coming flush, when the test says.
  std::deque<std::vector<char>> expect;
  std::atomic<bool> misordered{false};
  std::mutex lock;
  std::multiset<std::pair<uint64_t, uint32_t>> in_flight;
  std::atomic<bool> overlapped{false};
  std::atomic<uint64_t> fail_at{~uint64_t{0}};
  std::atomic<int> flushes{0};
  std::atomic<int> writes{0};
  std::atomic<uint32_t> extra_us{0};  // a slower device
  std::atomic<bool> fail_flush{false};
  std::atomic<bool> stall{false};  // a failing write or flush waits while set
};

// The write cache's clock, moved by the test: windows go out for being idle only when it says.
struct test_clock {
  static constexpr std::chrono::milliseconds kIdle{250};
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point{}};
  void advance(std::chrono::milliseconds by) { now = now.load() + by; }
  // tick 0: only write_out_idle looks for idle windows.
  fuse_host::write_cache_options options(std::chrono::milliseconds tick = std::chrono::milliseconds(0)) {
    return {kIdle, tick, [this] { return now.load(); }};
  }
};

std::unique_ptr<fuse_host::write_cache> cache_over(std::unique_ptr<kstub::BlockStore> dev, test_clock &clock) {
  return fuse_host::merging_store_over(std::move(dev), clock.options());
}

// Waits until the device has started n writes and none is still in flight: what a cut would
// find on it. Only a store that never writes lets the bound pass.
bool landed(slow_store *dev, int n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(dev->lock);
      if (dev->writes >= n && dev->in_flight.empty()) return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The device store writes behind, several runs open and several written at a time, in
// whatever order its writers take them: a read still sees every write made before it; at
// every flush the device holds the last data written to every sector (streams that append
// as recordings do, mixed with short writes over what is buffered, queued or being written);
// and a barrier, which does not wait, syncs the device when it holds exactly what was written
// before the barrier: nothing after it has gone ahead, not even windows written out for being
// idle.
TEST(FuseHostStore, ReadsAndFlushesSeeTheLastWriteOfEverySector) {
  constexpr uint32_t kSectors = 4096, kSector = 512;
  auto owned = std::make_unique<slow_store>(kSectors);
  slow_store *dev = owned.get();
  test_clock clock;
  auto store = cache_over(std::move(owned), clock);
  ASSERT_TRUE(store);
  std::vector<char> model(size_t{kSectors} * kSector, 0);
  std::mt19937 rng(21);
  auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
  uint32_t cursor[3] = {0, kSectors / 3, 2 * kSectors / 3};
  std::vector<char> buf;
  bool written = false;
  for (int op = 0; op < 800; op++) {
    const uint32_t kind = pick(0, 21);
    if (kind >= 20) {
      clock.advance(std::chrono::milliseconds(pick(0, 300)));
      store->write_out_idle();
    } else if (kind < 14) {
      uint32_t first, count;
      if (kind < 8) {
        uint32_t &at = cursor[pick(0, 2)];
        count = pick(8, 256);
        if (at + count > kSectors) at = 0;
        first = at;
        at += count;
      } else {
        count = pick(1, 64);
        first = pick(0, kSectors - count);
      }
      buf.resize(size_t{count} * kSector);
      for (size_t i = 0; i < buf.size(); i += 8) std::memset(&buf[i], static_cast<int>(op * 7 + i / kSector), 8);
      if (count > 1 && pick(0, 1)) {
        const uint32_t head = pick(1, count - 1);
        struct iovec iov[2] = {{buf.data(), size_t{head} * kSector},
                               {buf.data() + size_t{head} * kSector, buf.size() - size_t{head} * kSector}};
        ASSERT_EQ(store->writev(first, iov, 2), 0);
      } else {
        ASSERT_EQ(store->write(first, buf.data(), count), 0);
      }
      std::memcpy(&model[size_t{first} * kSector], buf.data(), buf.size());
      written = true;
    } else if (kind < 19) {
      const uint32_t count = pick(1, 64), first = pick(0, kSectors - count);
      buf.assign(size_t{count} * kSector, 1);
      ASSERT_EQ(store->read(first, buf.data(), count), 0);
      ASSERT_EQ(std::memcmp(buf.data(), &model[size_t{first} * kSector], buf.size()), 0)
          << "op " << op << ", sector " << first;
    } else if (pick(0, 2)) {
      if (written) {  // (nothing written since the last one: the device is not synced again)
        std::lock_guard<std::mutex> hold(dev->lock);
        dev->expect.push_back(model);
      }
      written = false;
      ASSERT_EQ(store->barrier(), 0);
    } else {
      written = false;
      ASSERT_EQ(store->flush(), 0);
      std::lock_guard<std::mutex> hold(dev->lock);
      ASSERT_TRUE(dev->expect.empty());
      ASSERT_TRUE(dev->bytes == model) << "op " << op;
    }
  }
  ASSERT_EQ(store->flush(), 0);
  EXPECT_TRUE(dev->bytes == model);
  EXPECT_FALSE(dev->overlapped) << "two writes over the same sectors were in flight at once";
  EXPECT_FALSE(dev->misordered) << "a barrier's sync found the device without an earlier write or with a later one";
  // Nothing written since: no second flush of the device.
  const int flushes = dev->flushes;
  ASSERT_EQ(store->flush(), 0);
  EXPECT_EQ(dev->flushes, flushes);
}

// Units that fill a window of the device out of order reach it as one request; a window with
// a hole as one request per filled stretch.
TEST(FuseHostStore, AWindowFilledOutOfOrderIsOneWrite) {
  constexpr uint32_t kWindow = 2048, kUnit = 256;
  auto owned = std::make_unique<slow_store>(3 * kWindow);
  slow_store *dev = owned.get();
  test_clock clock;
  auto store = cache_over(std::move(owned), clock);
  ASSERT_TRUE(store);
  std::vector<char> unit(kUnit * 512);
  for (uint32_t k : {3u, 0u, 7u, 1u, 5u, 2u, 6u, 4u}) {
    std::memset(unit.data(), static_cast<int>('a' + k), unit.size());
    ASSERT_EQ(store->write(kWindow + k * kUnit, unit.data(), kUnit), 0);
  }
  ASSERT_EQ(store->write(2 * kWindow, unit.data(), 8), 0);
  ASSERT_EQ(store->write(2 * kWindow + 16, unit.data(), 8), 0);
  ASSERT_EQ(store->flush(), 0);
  EXPECT_EQ(dev->writes, 3);
  for (uint32_t k = 0; k < 8; k++)
    EXPECT_EQ(dev->bytes[(kWindow + k * kUnit) * size_t{512}], static_cast<char>('a' + k)) << "unit " << k;
}

// A write the device failed reaches the next flush, which does not claim the data durable,
// and the file system's next write or barrier.
TEST(FuseHostStore, WriteErrorReachesTheFlush) {
  auto owned = std::make_unique<slow_store>(4096);
  slow_store *dev = owned.get();
  test_clock clock;
  auto store = cache_over(std::move(owned), clock);
  ASSERT_TRUE(store);
  dev->fail_at = 100;
  std::vector<char> buf(64 * 512, 'x');
  ASSERT_EQ(store->write(64, buf.data(), 64), 0);  // gathered: the device has not seen it yet
  EXPECT_EQ(store->flush(), -EIO);
  EXPECT_EQ(dev->flushes, 0);
  dev->fail_at = ~uint64_t{0};
  // The host's answer does not use the error up: the file system's next write or barrier
  // meets it as well, then it is gone.
  EXPECT_EQ(store->flush(), -EIO);
  EXPECT_EQ(store->write(64, buf.data(), 64), -EIO);
  EXPECT_EQ(store->barrier(), -EIO);
  ASSERT_EQ(store->write(64, buf.data(), 64), 0);
  EXPECT_EQ(store->flush(), 0);
  EXPECT_EQ(dev->flushes, 1);
}

// The barrier after a failed write or sync is not the only one held back: windows of later
// epochs, taken before the error was reported, are not written over the hole, nor synced.
// The device keeps what it holds after a power cut in the failed epoch; writes after the
// error was reported reach it again.
TEST(FuseHostStore, NothingOfALaterEpochGoesOverAFailure) {
  constexpr uint32_t kWindow = 2048;
  struct fault {
    const char *what;
    bool write, sync;
    int flushes;  // the device's syncs up to the report: the failed one alone
  };
  for (const fault &f : {fault{"write", true, false, 0}, fault{"sync", false, true, 1}}) {
    SCOPED_TRACE(f.what);
    auto owned = std::make_unique<slow_store>(3 * kWindow);
    slow_store *dev = owned.get();
    test_clock clock;
    auto store = cache_over(std::move(owned), clock);
    ASSERT_TRUE(store);
    dev->stall = true;
    if (f.write) dev->fail_at = 0;
    dev->fail_flush = f.sync;
    std::vector<char> window(size_t{kWindow} * 512, 'a');
    ASSERT_EQ(store->write(0, window.data(), kWindow), 0);
    ASSERT_EQ(store->barrier(), 0);  // the failure has not come yet
    std::memset(window.data(), 'b', window.size());
    ASSERT_EQ(store->write(kWindow, window.data(), kWindow), 0);
    ASSERT_EQ(store->barrier(), 0);
    dev->stall = false;
    EXPECT_EQ(store->flush(), -EIO);
    EXPECT_EQ(dev->bytes[size_t{kWindow} * 512], 0) << "a later epoch was written after the failed one";
    EXPECT_EQ(dev->flushes, f.flushes);
    dev->fail_at = ~uint64_t{0};
    dev->fail_flush = false;
    EXPECT_EQ(store->barrier(), -EIO);  // the file system is told
    std::memset(window.data(), 'c', window.size());
    ASSERT_EQ(store->write(2 * kWindow, window.data(), kWindow), 0);
    EXPECT_EQ(store->flush(), 0);
    EXPECT_EQ(dev->bytes[size_t{2} * kWindow * 512], 'c');
    EXPECT_EQ(dev->flushes, f.flushes + 1);
  }
}

// Data that waits in the cache while nothing more comes reaches the device once it has been
// idle for the bound, with no barrier or flush: a power cut then finds it there. A window
// written to again meanwhile stays open and goes out whole, once idle itself. The cache's own
// thread looks on the test's clock.
TEST(FuseHostStore, AnIdleWindowReachesTheDeviceWithoutABarrier) {
  constexpr uint32_t kWindow = 2048;
  auto owned = std::make_unique<slow_store>(2 * kWindow);
  slow_store *dev = owned.get();
  test_clock clock;
  auto store = fuse_host::merging_store_over(std::move(owned), clock.options(std::chrono::milliseconds(1)));
  ASSERT_TRUE(store);
  std::vector<char> a(64 * 512, 'a'), b(64 * 512, 'b');
  ASSERT_EQ(store->write(0, a.data(), 64), 0);
  clock.advance(test_clock::kIdle / 2);
  ASSERT_EQ(store->write(kWindow, b.data(), 64), 0);
  clock.advance(test_clock::kIdle / 2);  // the first window idle, the second not yet
  ASSERT_TRUE(landed(dev, 1)) << "an idle window stayed in the cache";
  {
    std::lock_guard<std::mutex> hold(dev->lock);
    EXPECT_EQ(std::memcmp(dev->bytes.data(), a.data(), a.size()), 0);
  }
  ASSERT_EQ(store->write(kWindow + 64, b.data(), 64), 0);  // the second window grows
  clock.advance(test_clock::kIdle);
  ASSERT_TRUE(landed(dev, 2)) << "an idle window stayed in the cache";
  {
    std::lock_guard<std::mutex> hold(dev->lock);
    EXPECT_EQ(std::memcmp(&dev->bytes[size_t{kWindow} * 512], b.data(), b.size()), 0);
    EXPECT_EQ(std::memcmp(&dev->bytes[size_t{kWindow + 64} * 512], b.data(), b.size()), 0);
  }
  EXPECT_EQ(dev->flushes, 0);
  ASSERT_EQ(store->flush(), 0);
  EXPECT_EQ(dev->writes, 2) << "a window still written to went out before it was idle";
}

// A device whose first write waits until the test lets it go; later writes go through and are
// counted as they start.
class held_store final : public kstub::BlockStore {
 public:
  explicit held_store(uint32_t sectors) : bytes(size_t{sectors} * 512) {}
  uint64_t size_bytes() const override { return bytes.size(); }
  int read(uint64_t sector, void *buf, uint32_t count) override {
    std::lock_guard<std::mutex> hold(lock);
    std::memcpy(buf, &bytes[sector * 512], size_t{count} * 512);
    return 0;
  }
  int write(uint64_t sector, const void *buf, uint32_t count) override {
    std::unique_lock<std::mutex> hold(lock);
    const bool first = started++ == 0;
    changed.notify_all();
    if (first) changed.wait(hold, [this] { return released; });
    std::memcpy(&bytes[sector * 512], buf, size_t{count} * 512);
    return 0;
  }
  int flush() override { return 0; }
  // Lets the held write go once a second write has started, or after a while when none does.
  void release_after_second() {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait_for(hold, std::chrono::milliseconds(300), [this] { return started >= 2; });
    released = true;
    changed.notify_all();
  }
  std::vector<char> bytes;
  std::mutex lock;
  std::condition_variable changed;
  int started = 0;
  bool released = false;
};

// A device that logs its writes as they start and its syncs as they end. Its first sync takes
// until a write starts or a while has passed, so that a write let through before the sync
// ended shows up ahead of it in the log.
class logging_store final : public kstub::BlockStore {
 public:
  explicit logging_store(uint32_t sectors) : bytes(size_t{sectors} * 512) {}
  uint64_t size_bytes() const override { return bytes.size(); }
  int read(uint64_t sector, void *buf, uint32_t count) override {
    std::lock_guard<std::mutex> hold(lock);
    std::memcpy(buf, &bytes[sector * 512], size_t{count} * 512);
    return 0;
  }
  int write(uint64_t sector, const void *buf, uint32_t count) override {
    std::lock_guard<std::mutex> hold(lock);
    log.push_back("write " + std::to_string(sector));
    changed.notify_all();
    std::memcpy(&bytes[sector * 512], buf, size_t{count} * 512);
    return 0;
  }
  int flush() override {
    std::unique_lock<std::mutex> hold(lock);
    const size_t before = log.size();
    if (syncs++ == 0) changed.wait_for(hold, std::chrono::milliseconds(300), [&] { return log.size() > before; });
    log.push_back("sync");
    return 0;
  }
  std::vector<char> bytes;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> log;
  int syncs = 0;
};

// A window written out for being idle keeps its place between the barriers: written after a
// barrier whose sync the device has not finished, it goes only after that sync.
TEST(FuseHostStore, AnIdleWindowWaitsForTheBarrierBeforeIt) {
  constexpr uint32_t kWindow = 2048;
  auto owned = std::make_unique<logging_store>(2 * kWindow);
  logging_store *dev = owned.get();
  test_clock clock;
  auto store = cache_over(std::move(owned), clock);
  ASSERT_TRUE(store);
  std::vector<char> a(64 * 512, 'a'), b(64 * 512, 'b');
  ASSERT_EQ(store->write(0, a.data(), 64), 0);
  ASSERT_EQ(store->barrier(), 0);
  ASSERT_EQ(store->write(kWindow, b.data(), 64), 0);
  clock.advance(test_clock::kIdle);
  store->write_out_idle();
  ASSERT_EQ(store->flush(), 0);
  const std::vector<std::string> want = {"write 0", "sync", "write 2048", "sync"};
  EXPECT_EQ(dev->log, want);
}

// Sectors written twice in one epoch, the device still busy with the first copy when the
// second is sent: the second copy waits for the first, so the device ends with the second
// bytes (the writers would otherwise write both at once, and the first could land last).
TEST(FuseHostStore, AWindowWrittenTwiceInOneEpochEndsWithTheSecond) {
  constexpr uint32_t kWindow = 2048;
  struct rewrite {
    const char *what;
    uint32_t at, count;  // the second copy, in sectors of the window
  };
  for (const rewrite &r : {rewrite{"whole window", 0, kWindow}, rewrite{"part of it", 100, 8}}) {
    SCOPED_TRACE(r.what);
    auto owned = std::make_unique<held_store>(2 * kWindow);
    held_store *dev = owned.get();
    test_clock clock;
    auto store = cache_over(std::move(owned), clock);
    ASSERT_TRUE(store);
    std::vector<char> first(size_t{kWindow} * 512, 'a'), second(size_t{r.count} * 512, 'b');
    ASSERT_EQ(store->write(0, first.data(), kWindow), 0);  // full: sent, and held by the device
    ASSERT_EQ(store->write(r.at, second.data(), r.count), 0);
    std::thread releaser([dev] { dev->release_after_second(); });
    EXPECT_EQ(store->flush(), 0);
    releaser.join();
    std::vector<char> want = first;
    std::memcpy(&want[size_t{r.at} * 512], second.data(), second.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), dev->bytes.begin())) << "the first copy landed last";
  }
}

// A close waits for what was written before it, not for what other channels write after it:
// with one channel streaming (and committing) as fast as the device takes it, another
// channel's close still returns, with its data on the device.
TEST(FuseHostStore, FlushDoesNotWaitForLaterWrites) {
  constexpr uint32_t kWindow = 2048, kWindows = 8;
  auto owned = std::make_unique<slow_store>((kWindows + 1) * kWindow);
  slow_store *dev = owned.get();
  test_clock clock;
  auto store = cache_over(std::move(owned), clock);
  ASSERT_TRUE(store);
  dev->extra_us = 2000;
  std::atomic<bool> done{false}, gave_up{false};
  std::thread channel([&] {
    std::vector<char> window(size_t{kWindow} * 512, 'c');
    // Only ends a flush that waits for this channel to stop; a busy machine may be slow.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (uint32_t k = 0; !done; k++) {
      if (std::chrono::steady_clock::now() > until) {
        gave_up = true;
        break;
      }
      ASSERT_EQ(store->write((k % kWindows) * kWindow, window.data(), kWindow), 0);
      ASSERT_EQ(store->barrier(), 0);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the device well behind
  std::vector<char> mine(64 * 512, 'm');
  ASSERT_EQ(store->write(kWindows * kWindow, mine.data(), 64), 0);
  EXPECT_EQ(store->flush(), 0);
  EXPECT_FALSE(gave_up) << "the flush waited for the other channel to stop writing";
  EXPECT_EQ(std::memcmp(&dev->bytes[size_t{kWindows} * kWindow * 512], mine.data(), mine.size()), 0);
  done = true;
  channel.join();
}

}  // namespace
