// The device paths of the box: tmpfs over the folders the program writes, the host's
// harmless device nodes, a fresh /proc with fake files bound over the few the program
// writes, and a /sys whose device folders are fakes while the rest stays readable.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "box.h"

namespace {

struct FakeEntry {
  std::string path;
  std::string content;
  bool fifo;
};

// Inputs the program reads (plain files a test rewrites) with values of a healthy device
// at rest: ACC on, battery and car-type readings above their thresholds.
// A healthy device in a car being driven: power switch on (channel 3 at 100 or more), ACC on
// (the ACC line GPIO 360 low) and a 12-V battery at about 12.6 V (channel 1). A test that
// needs parking, a power cut or a low battery writes its own values.
const FakeEntry kDefaultInputs[] = {
    {"/sys/power/state", "", false},
    {"/sys/class/gpadc/adc1_val", "1290\n", false},
    {"/sys/class/gpadc/adc3_val", "1000\n", false},
    {"/sys/class/gpio/gpio226/value", "0\n", false},
    {"/sys/class/gpio/gpio360/value", "0\n", false},
    {"/sys/class/gpio/gpio362/value", "1\n", false},
    {"/sys/class/rtc/rtc1/wakealarm", "", false},
    {"/sys/devices/platform/soc/twi0/i2c-0/0-0027/iio:device0/in_accel_x_raw", "0\n", false},
    {"/sys/devices/platform/soc/twi0/i2c-0/0-0027/iio:device0/in_accel_y_raw", "0\n", false},
    {"/sys/devices/platform/soc/twi0/i2c-0/0-0027/iio:device0/in_accel_z_raw", "0\n", false},
    {"/sys/devices/platform/soc/r_pio/gpiochip0/gpio/gpio360/value", "0\n", false},
    {"/sys/devices/platform/soc/r_pio/gpiochip0/gpio/gpio362/value", "1\n", false},
    {"/sys/devices/platform/soc/pio/gpiochip1/gpio/gpio239/value", "1\n", false},
    {"/sys/devices/platform/soc/pmu0/pmu_ws", "", false},
    {"/sys/devices/platform/soc/rtc/rtc/rtc1/wakealarm", "", false},
    {"/sys/devices/virtual/switch-gpio/gps/state", "0\n", false},
    {"/proc/driver/sensor1/n5_cam_br_ctrl", "", false},
    {"/proc/sys/kernel/printk", "7\t4\t1\t7\n", false},
    {"/proc/sys/vm/drop_caches", "", false},
};

// Folders whose host content is hidden completely.
const char* const kTmpfsDirs[] = {"/tmp", "/mnt", "/proc/fs"};
const char* const kSysReplaced[] = {"/sys/class"};

// Host device nodes a test may use; everything else in /dev is the device's.
const char* const kHostNodes[] = {"null", "zero", "full", "random", "urandom", "tty", "fuse",
                                  "loop-control"};

bool box_under(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

std::vector<FakeEntry> box_fake_entries(const BoxOptions& opt) {
  std::vector<FakeEntry> all(std::begin(kDefaultInputs), std::end(kDefaultInputs));
  for (const std::string& p : box_fifo_paths(opt)) {
    std::erase_if(all, [&](const FakeEntry& e) { return e.path == p; });
    all.push_back({p, "", true});
  }
  for (const auto& input : opt.inputs) {
    const std::string& path = input.first;
    std::erase_if(all, [&](const FakeEntry& e) { return e.path == path; });
    all.push_back({path, input.second, false});
  }
  return all;
}

void box_entry_create(const FakeEntry& e) {
  box_mkdirs(e.path.substr(0, e.path.rfind('/')));
  if (!e.fifo) {
    box_file_write(e.path, e.content);
  } else if (mkfifo(e.path.c_str(), 0666) != 0 && errno != EEXIST) {
    box_die("mkfifo %s", e.path.c_str());
  }
}

// /dev: the host's harmless nodes, a private pts instance, shm and the usual links.
void box_dev_mount() {
  struct Node {
    std::string name;
    mode_t mode;
    dev_t rdev;
  };
  std::vector<Node> nodes;
  auto take = [&](const std::string& name) {
    struct stat st;
    if (stat(("/dev/" + name).c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)))
      nodes.push_back({name, st.st_mode, st.st_rdev});
  };
  for (const char* n : kHostNodes) take(n);
  if (DIR* d = opendir("/dev")) {
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind("loop", 0) == 0 && n != "loop-control") take(n);
    }
    closedir(d);
  }
  box_mount("box", "/dev", "tmpfs", MS_NOSUID, "mode=0755");
  for (const Node& n : nodes) {
    if (mknod(("/dev/" + n.name).c_str(), n.mode, n.rdev) != 0) box_die("mknod /dev/%s", n.name.c_str());
    chmod(("/dev/" + n.name).c_str(), n.mode & 07777);
  }
  box_mkdirs("/dev/pts");
  box_mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620");
  box_mkdirs("/dev/shm");
  box_mount("box", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
  symlink("pts/ptmx", "/dev/ptmx");
  symlink("/proc/self/fd", "/dev/fd");
  symlink("/proc/self/fd/0", "/dev/stdin");
  symlink("/proc/self/fd/1", "/dev/stdout");
  symlink("/proc/self/fd/2", "/dev/stderr");
}

// A plain file of BOX_DIR bound over a /proc file that cannot be replaced otherwise.
void box_proc_fake(const std::string& path, const std::string& content) {
  std::string src = std::string(BOX_DIR) + "/fake" + path;
  box_mkdirs(src.substr(0, src.rfind('/')));
  box_file_write(src, content);
  if (!box_exists(path)) return;  // this kernel lacks it; nothing to stand in for
  box_bind(src, path, false);
}

void box_proc_mount(const std::vector<FakeEntry>& fakes) {
  box_mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
  // The kernel's tunables stay readable; only the fakes below are writable.
  box_bind("/proc/sys", "/proc/sys", true);
  std::string filesystems = box_file_read("/proc/filesystems");
  box_proc_fake("/proc/filesystems", filesystems + "\ttrfs\n\ttrfs2\n");
  box_proc_fake("/proc/partitions", "major minor  #blocks  name\n\n");
  for (const char* dir : kTmpfsDirs)
    if (box_under(dir, "/proc")) box_mount("box", dir, "tmpfs", MS_NOSUID, "mode=0755");
  if (box_is_dir("/proc/driver")) box_mount("box", "/proc/driver", "tmpfs", MS_NOSUID, "mode=0755");
  for (const FakeEntry& e : fakes) {
    if (!box_under(e.path, "/proc")) continue;
    if (box_under(e.path, "/proc/fs") || box_under(e.path, "/proc/driver")) {
      if (box_under(e.path, "/proc/fs") || box_is_dir("/proc/driver")) box_entry_create(e);
    } else if (e.fifo) {
      box_die("--fifo %s: only tmpfs-backed paths can be FIFOs", e.path.c_str());
    } else {
      box_proc_fake(e.path, e.content);
    }
  }
}

// Rebuilds dir (already a fresh tmpfs) from the host view at host: entries on the way to a
// fake are folders of the tmpfs, every other entry is the host's, bound read-only.
void box_sys_mirror(const std::string& dir, const std::string& host,
                    const std::vector<FakeEntry>& fakes) {
  DIR* d = opendir(host.c_str());
  if (!d) box_die("open %s", host.c_str());
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  for (const std::string& n : names) {
    std::string path = dir + "/" + n, src = host + "/" + n;
    bool replaced = std::any_of(std::begin(kSysReplaced), std::end(kSysReplaced),
                                [&](const char* r) { return path == r; });
    bool on_way = std::any_of(fakes.begin(), fakes.end(),
                              [&](const FakeEntry& f) { return box_under(f.path, path); });
    bool is_fake = std::any_of(fakes.begin(), fakes.end(),
                               [&](const FakeEntry& f) { return f.path == path; });
    struct stat st;
    if (replaced || is_fake || lstat(src.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      box_mkdirs(path);
      if (on_way) box_sys_mirror(path, src, fakes);
      else box_bind(src, path, true);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t len = readlink(src.c_str(), target, sizeof target - 1);
      if (len > 0 && symlink(std::string(target, static_cast<size_t>(len)).c_str(), path.c_str()) != 0)
        box_die("symlink %s", path.c_str());
    } else {
      box_file_write(path, "", st.st_mode & 0777);
      box_bind(src, path, true);
    }
  }
}

void box_sys_mount(const std::vector<FakeEntry>& fakes) {
  std::string host = std::string(BOX_DIR) + "/host/sys";
  box_mount("box", "/sys", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
  box_sys_mirror("/sys", host, fakes);
  for (const char* r : kSysReplaced) box_mkdirs(r);
  for (const FakeEntry& e : fakes)
    if (box_under(e.path, "/sys")) box_entry_create(e);
}

}  // namespace

void box_mounts_prepare() {
  box_mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE);
  box_mount("box", "/run", "tmpfs", MS_NOSUID, "mode=0755");
  std::string dir = BOX_DIR;
  for (const char* sub : {"/records", "/answers", "/bin", "/dev", "/fake", "/host/sys"})
    box_mkdirs(dir + sub);
  box_file_write(dir + "/calls.log", "", 0666);
  box_bind("/sys", dir + "/host/sys", true);
}

void box_mounts_devices(const BoxOptions& opt) {
  std::vector<FakeEntry> fakes = box_fake_entries(opt);
  for (const char* dir : kTmpfsDirs)
    if (!box_under(dir, "/proc"))
      box_mount("box", dir, "tmpfs", MS_NOSUID, std::string(dir) == "/tmp" ? "mode=1777" : "mode=0755");
  // The device's mount points: card partitions 1 and 2, and the internal UDISK.
  for (const char* dir : {"/mnt/extsd", "/mnt/sdcard", "/mnt/exUDISK"}) box_mkdirs(dir);
  box_dev_mount();
  box_proc_mount(fakes);
  box_sys_mount(fakes);
  for (const FakeEntry& e : fakes)
    if (!box_under(e.path, "/sys") && !box_under(e.path, "/proc")) box_entry_create(e);
  // The host view of /sys was only needed to rebuild it.
  umount2((std::string(BOX_DIR) + "/host/sys").c_str(), MNT_DETACH);
}

void box_fake_file(const std::string& path, const std::string& content) {
  if (box_under(path, "/proc") && !box_under(path, "/proc/fs")) box_proc_fake(path, content);
  else box_entry_create({path, content, false});
}
