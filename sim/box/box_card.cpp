// The card: a sparse image on loop devices. "/dev/mmcblk0" is the whole image; its two
// partitions are loop devices at the offsets the MBR gives (the kernel here parses no
// partition table), re-read before a tool's BLKRRPART returns, as the device's kernel does,
// and whenever a writer closes the card; as there, a table that would move a partition in use
// is refused (the BLKRRPART fails) and taken at a later re-read, and a partition's size and its
// line in "/proc/partitions" are never seen apart. The loop
// devices clear themselves when the last descriptor closes, so a box that dies any way
// leaves none behind. Internal flash is plain files.
#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "box.h"

namespace {

const std::string kCardImage = std::string(BOX_DIR) + "/card.img";
// Held while the table is re-read: the box's threads and a test's own re-read take turns.
const std::string kCardLock = std::string(BOX_DIR) + "/card.lock";
// Private nodes of the three loop devices: whole card, partition 1, partition 2.
const std::string kCardNodes[3] = {std::string(BOX_DIR) + "/dev/card",
                                   std::string(BOX_DIR) + "/dev/card-p1",
                                   std::string(BOX_DIR) + "/dev/card-p2"};
constexpr size_t MBR_ENTRIES = 446;
constexpr size_t MBR_ENTRY_SIZE = 16;

uint32_t box_le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void box_le32_put(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void box_mbr_write(int fd, const std::vector<BoxPartition>& parts) {
  uint8_t mbr[512] = {};
  for (size_t i = 0; i < parts.size(); ++i) {
    uint8_t* e = mbr + MBR_ENTRIES + i * MBR_ENTRY_SIZE;
    e[4] = parts[i].type;
    box_le32_put(e + 8, parts[i].start);
    box_le32_put(e + 12, parts[i].sectors);
  }
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  if (pwrite(fd, mbr, sizeof mbr, 0) != sizeof mbr) box_die("write card MBR");
}

// Attaches the image to a free loop device; another box may take the same free device
// between the query and the attach, then the next free one is tried.
int box_loop_attach(int image_fd, const std::string& node, int report_fd) {
  int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (ctl < 0) box_die("open /dev/loop-control");
  for (int attempt = 0; attempt < 100; ++attempt) {
    int n = ioctl(ctl, LOOP_CTL_GET_FREE);
    if (n < 0) box_die("LOOP_CTL_GET_FREE");
    unlink(node.c_str());
    if (mknod(node.c_str(), S_IFBLK | 0660, makedev(7, n)) != 0) box_die("mknod %s", node.c_str());
    int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) box_die("open loop%d", n);
    struct stat st;
    // With max_part set the minor is not the index; take the device the kernel made.
    if (fstat(fd, &st) == 0 && minor(st.st_rdev) != static_cast<unsigned>(n)) {
      close(fd);
      std::string host = "/dev/loop" + std::to_string(n);
      if (stat(host.c_str(), &st) != 0) box_die("stat %s", host.c_str());
      unlink(node.c_str());
      if (mknod(node.c_str(), S_IFBLK | 0660, st.st_rdev) != 0) box_die("mknod %s", node.c_str());
      fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) box_die("open loop%d", n);
    }
    loop_config cfg{};
    cfg.fd = static_cast<uint32_t>(image_fd);
    cfg.info.lo_sizelimit = node == kCardNodes[0] ? 0 : BOX_SECTOR;
    // The whole card accepts BLKRRPART as a card does (the partitions the box uses are its
    // own loop devices, whatever the kernel makes of the table).
    if (node == kCardNodes[0]) cfg.info.lo_flags = LO_FLAGS_PARTSCAN;
    loop_info64 info{};
    if (ioctl(fd, LOOP_CONFIGURE, &cfg) == 0 && ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
      // The backing file's identity lets the janitor tell this attachment from a later one.
      std::string line = std::to_string(n) + " " + std::to_string(info.lo_device) + " " +
                         std::to_string(info.lo_inode) + "\n";
      if (write(report_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        box_die("report loop%d", n);
      close(ctl);
      close(fd);
      return n;
    }
    if (errno != EBUSY) box_die("LOOP_CONFIGURE loop%d", n);
    close(fd);
  }
  box_die("no free loop device");
}

// The "/proc/partitions" line of a loop device; `bytes` its size when given (the size the device
// is about to take), else the size it has.
std::string box_partitions_line(const std::string& node, const std::string& name,
                                std::optional<uint64_t> bytes = std::nullopt) {
  struct stat st {};
  int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
  uint64_t has = 0;
  if (fd >= 0) {
    ioctl(fd, BLKGETSIZE64, &has);
    fstat(fd, &st);
    close(fd);
  }
  char line[128];
  std::snprintf(line, sizeof line, "%4u  %7u %10llu %s\n", major(st.st_rdev), minor(st.st_rdev),
                static_cast<unsigned long long>(bytes.value_or(has) / 1024), name.c_str());
  return line;
}

// Whether a partition's loop device lies at `start` for `sectors` already.
bool box_partition_at(const std::string& node, uint64_t start, uint64_t sectors) {
  int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
  loop_info64 info{};
  const bool at = fd >= 0 && ioctl(fd, LOOP_GET_STATUS64, &info) == 0 && info.lo_offset == start * BOX_SECTOR &&
                  info.lo_sizelimit == sectors * BOX_SECTOR;
  if (fd >= 0) close(fd);
  return at;
}

// Moves a partition's loop device, `fd` its claim on it. 0, or -1 with errno.
int box_partition_set(int fd, uint64_t start, uint64_t sectors) {
  loop_info64 info{};
  if (ioctl(fd, LOOP_GET_STATUS64, &info) != 0) return -1;
  info.lo_offset = start * BOX_SECTOR;
  info.lo_sizelimit = sectors * BOX_SECTOR;
  if (ioctl(fd, LOOP_SET_STATUS64, &info) != 0) return -1;
  // Blocks cached under the old mapping (a prober's read of the new device, say) would
  // otherwise be served for the new one.
  return ioctl(fd, BLKFLSBUF, 0);
}

// A reader of "/proc/partitions" never finds it emptied by a re-read that changes nothing
// (a redundant one follows every table write: one at BLKRRPART, one at the close).
void box_partitions_publish(const std::string& table) {
  if (box_file_read("/proc/partitions") == table) return;
  int fd = open("/proc/partitions", O_WRONLY | O_CLOEXEC);
  if (fd < 0 || pwrite(fd, table.data(), table.size(), 0) != static_cast<ssize_t>(table.size()) ||
      ftruncate(fd, static_cast<off_t>(table.size())) != 0)
    std::perror("box: write /proc/partitions");
  if (fd >= 0) close(fd);
}

// One re-read or label refresh at a time across the box (an exclusive flock on kCardLock).
class BoxCardLock {
 public:
  BoxCardLock() : fd_(open(kCardLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~BoxCardLock() {
    if (fd_ >= 0) close(fd_);
  }
  BoxCardLock(const BoxCardLock&) = delete;
  BoxCardLock& operator=(const BoxCardLock&) = delete;

 private:
  int fd_;
};

void box_node_replace(const std::string& path, const std::string& from) {
  struct stat st;
  unlink(path.c_str());
  if (stat(from.c_str(), &st) == 0) mknod(path.c_str(), S_IFBLK | 0660, st.st_rdev);
}

}  // namespace

void box_card_create(const BoxOptions& opt, int report_fd) {
  if (!opt.card) return;
  int img = open(kCardImage.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (img < 0 || ftruncate(img, static_cast<off_t>(opt.card_bytes)) != 0) box_die("card image");
  if (!opt.partitions.empty()) box_mbr_write(img, opt.partitions);
  for (const std::string& node : kCardNodes) box_loop_attach(img, node, report_fd);
  close(img);
}

void box_flash_create(const BoxOptions& opt) {
  for (char c = 'a'; c <= 'g'; ++c) {
    std::string path = std::string("/dev/nand") + c;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(opt.flash_bytes)) != 0) box_die("%s", path.c_str());
    close(fd);
  }
}

namespace {

void box_card_label_refresh_locked();

// The table this process last read: the re-read at a close acts only when the table changed
// since (after a tool's BLKRRPART it has been read already, and a test that stands in for a
// removed card in "/proc/partitions" is not overruled by a late look at an old write). A table
// is read once it is in place: one refused is tried again at the next look.
std::string g_last_mbr;

struct BoxEntry {
  bool present;
  uint64_t start, sectors;
};

void box_claims_close(const int (&claims)[2]) {
  for (int fd : claims)
    if (fd >= 0) close(fd);
}

// 0, or a negative errno with a message.
int box_card_reread_locked(bool changed_only) {
  std::string table = "major minor  #blocks  name\n\n";
  if (access(kCardNodes[0].c_str(), F_OK) != 0) {
    box_partitions_publish(table);
    return 0;
  }
  if (!box_exists("/dev/mmcblk0")) box_node_replace("/dev/mmcblk0", kCardNodes[0]);
  uint8_t mbr[512] = {};
  int fd = open(kCardNodes[0].c_str(), O_RDONLY | O_CLOEXEC);
  // Flushed first: the partitions read the image, not the whole card's cache.
  if (fd >= 0) fsync(fd);
  const ssize_t got = fd >= 0 ? pread(fd, mbr, sizeof mbr, 0) : -1;
  if (got != sizeof mbr) {
    const int err = got < 0 ? errno : EIO;
    std::fprintf(stderr, "box: read card MBR: %s\n", std::strerror(err));
    if (fd >= 0) close(fd);
    return -err;
  }
  uint64_t card_sectors = 0;
  ioctl(fd, BLKGETSIZE64, &card_sectors);
  card_sectors /= BOX_SECTOR;
  close(fd);
  const std::string read_mbr(reinterpret_cast<const char*>(mbr), sizeof mbr);
  if (changed_only && read_mbr == g_last_mbr) {
    box_card_label_refresh_locked();
    return 0;
  }
  bool signed_mbr = mbr[510] == 0x55 && mbr[511] == 0xAA;
  BoxEntry entries[2];
  for (int i = 0; i < 2; ++i) {
    const uint8_t* e = mbr + MBR_ENTRIES + i * MBR_ENTRY_SIZE;
    uint64_t start = box_le32(e + 8), sectors = box_le32(e + 12);
    // A type byte of 0 still names a partition here: the card tools mark one that way.
    bool present = signed_mbr && sectors > 0 && start > 0 && start < card_sectors;
    if (present && start + sectors > card_sectors) sectors = card_sectors - start;
    entries[i] = {present, start, sectors};
  }
  // The device's kernel refuses to re-read a card while a partition of it is in use (EBUSY):
  // no volume is moved or dropped under its mount, nor under a tool that holds its partition.
  // Every partition the table moves or drops is claimed first, so a refused table changes
  // nothing.
  int claims[2] = {-1, -1};
  for (int i = 0; i < 2; ++i) {
    const std::string dev = "/dev/mmcblk0p" + std::to_string(i + 1);
    const BoxEntry& e = entries[i];
    const bool changes = e.present ? !box_partition_at(kCardNodes[i + 1], e.start, e.sectors) : box_exists(dev);
    if (!changes) continue;
    claims[i] = open(kCardNodes[i + 1].c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    if (claims[i] < 0) {
      const int err = errno;
      std::fprintf(stderr, "box: partition %d not re-read: %s\n", i + 1, std::strerror(err));
      box_claims_close(claims);
      return -err;
    }
  }
  // On the device both the sizes and the listing come from the kernel's one table, and a
  // partition it re-reads is dropped before it comes back. Here they are two things, put in
  // place in an order no reader can catch apart: the node of every partition that moves or goes
  // leaves first, the listing shows the new table before any loop device moves (a size a reader
  // sees, by any descriptor, is never newer than the listing), and the nodes come back last,
  // free (a partition that opens by its name is never older than the listing).
  for (int i = 0; i < 2; ++i)
    if (claims[i] >= 0 || !entries[i].present) unlink(("/dev/mmcblk0p" + std::to_string(i + 1)).c_str());
  auto listing = [&](bool as_table) {
    std::string lines = table + box_partitions_line(kCardNodes[0], "mmcblk0");
    for (int i = 0; i < 2; ++i) {
      if (!entries[i].present) continue;
      std::optional<uint64_t> bytes;
      if (as_table) bytes = entries[i].sectors * BOX_SECTOR;
      lines += box_partitions_line(kCardNodes[i + 1], "mmcblk0p" + std::to_string(i + 1), bytes);
    }
    return lines;
  };
  box_partitions_publish(listing(true));
  int err = 0;
  for (int i = 0; i < 2 && err == 0; ++i) {
    const BoxEntry& e = entries[i];
    if (e.present && claims[i] >= 0 && box_partition_set(claims[i], e.start, e.sectors) != 0) {
      err = errno;
      std::fprintf(stderr, "box: set partition %d: %s\n", i + 1, std::strerror(err));
    }
  }
  box_claims_close(claims);
  if (err != 0) box_partitions_publish(listing(false));  // the devices as they stand
  for (int i = 0; i < 2; ++i) {
    const std::string dev = "/dev/mmcblk0p" + std::to_string(i + 1);
    if (entries[i].present && !box_exists(dev)) box_node_replace(dev, kCardNodes[i + 1]);
  }
  if (err != 0) return -err;
  g_last_mbr = read_mbr;
  box_card_label_refresh_locked();
  return 0;
}

// The board's udev names partition 1 by its volume label: "/dev/disk/by-label/<label>" from
// blkid, refreshed whenever the partition is written or the table changes. As udev does, the
// link is replaced in one step (a new link renamed over it): a reader never finds it missing
// while the label stays; only a label that changed or went away loses its old link.
void box_card_label_refresh_locked() {
  mkdir("/dev/disk", 0755);
  mkdir("/dev/disk/by-label", 0755);
  std::string label;
  if (box_exists("/dev/mmcblk0p1")) {
    // blkid's status comes through the shell's output: this process's PID 1 may reap any child
    // before pclose can, so pclose's own answer is not to be trusted.
    FILE* p = popen("blkid -c /dev/null -s LABEL -o value /dev/mmcblk0p1 2>/dev/null; echo \"status $?\"", "re");
    if (!p) return;  // nothing learnt: the links stay as they are
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    // blkid answers 2 when the partition has no label; any other failure teaches nothing.
    const size_t at = out.rfind("status ");
    const std::string status = at == std::string::npos ? "" : out.substr(at);
    if (status != "status 0\n" && status != "status 2\n") return;
    label = out.substr(0, at);  // blkid's own line, or nothing
  }
  while (!label.empty() && (label.back() == '\n' || label.back() == ' ')) label.pop_back();
  if (label.find('/') != std::string::npos || (!label.empty() && label[0] == '.')) label.clear();
  if (!label.empty()) {
    const std::string link = "/dev/disk/by-label/" + label;
    // Named per thread, should two refreshes ever meet (each holds kCardLock).
    const std::string fresh = "/dev/disk/by-label/.new-" + std::to_string(gettid());
    unlink(fresh.c_str());
    if (symlink("../../mmcblk0p1", fresh.c_str()) != 0 || rename(fresh.c_str(), link.c_str()) != 0) {
      std::perror("box: by-label link");
      unlink(fresh.c_str());
    }
  }
  if (DIR* d = opendir("/dev/disk/by-label")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.' && label != e->d_name) unlinkat(dirfd(d), e->d_name, 0);
    closedir(d);
  }
}

}  // namespace

int box_card_reread() {
  int rc;
  {
    BoxCardLock hold;
    rc = box_card_reread_locked(false);
  }
  if (rc == 0) return 0;
  errno = -rc;
  return -1;
}

void box_card_label_refresh() {
  BoxCardLock hold;
  box_card_label_refresh_locked();
}

// Tools write a new table and ask the kernel to re-read it (BLKRRPART), which moves none
// of the box's partition loop devices. The device's kernel has its partitions in place before
// BLKRRPART returns, and the tools use them at once: the box holds each BLKRRPART of its
// processes until it has re-read the table itself. A seccomp filter, installed in the box's
// first process before the command is forked (so every process of the box inherits it), hands
// each such ioctl to a thread of that process, which re-reads and lets the kernel go on
// with the call. Any other system call passes the filter untouched.
int box_card_rrpart_filter() {
  if (!box_exists("/dev/mmcblk0")) return -1;
  // Only the syscall number and the request are compared: another ABI's ioctl number or a
  // request of the same value to another device costs one needless re-read, nothing else.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),  // the request (low word, little-endian)
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, BLKRRPART, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  // The listener comes close-on-exec: the command never holds it.
  int fd = static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
  // A kernel or container without user notification: the re-read at the close stays.
  if (fd < 0) std::perror("box: BLKRRPART filter (re-reads follow the card's close only)");
  return fd;
}

void box_card_rrpart_serve(int listener) {
  if (listener < 0) return;
  std::thread([listener] {
    for (;;) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return;
      seccomp_notif req{};
      // ENOENT: the caller went away before its call was taken.
      if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) continue;
      // A table the box could not put in place fails the call with the re-read's error (EBUSY
      // for a partition in use, as the kernel answers): the caller learns the partitions are
      // not where its table says.
      seccomp_notif_resp resp{};
      resp.id = req.id;
      if (box_card_reread() == 0)
        resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      else
        resp.error = -errno;
      ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }
  }).detach();
}

// A writer that writes the table without asking (or a volume written on partition 1, for the
// label's link) is followed once it closes the device, on the box's own time, as udev would.
int box_card_watch_open() {
  if (!box_exists("/dev/mmcblk0")) return -1;
  int fd = inotify_init1(IN_CLOEXEC);
  // The folder is watched, not the nodes: the partition nodes come and go with the table.
  if (fd < 0 || inotify_add_watch(fd, "/dev", IN_CLOSE_WRITE) < 0) box_die("inotify");
  return fd;
}

void box_card_watch_start(int fd) {
  if (fd < 0) return;
  std::thread([fd] {
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      bool card = false, p1 = false;
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        if (e->len && std::strcmp(e->name, "mmcblk0") == 0) card = true;
        if (e->len && std::strcmp(e->name, "mmcblk0p1") == 0) p1 = true;
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
      if (card) {
        BoxCardLock hold;
        box_card_reread_locked(true);  // a refusal has its message; the next close tries again
      } else if (p1) {
        box_card_label_refresh();
      }
    }
  }).detach();
}

// The janitor runs outside the box in a session of its own: it learns each loop device
// the box attaches, waits until the launcher has gone and detaches them (a loop device
// still open is detached by the kernel at its last close).
BoxJanitor box_janitor_start() {
  int report[2], life[2];
  if (pipe2(report, O_CLOEXEC) != 0 || pipe2(life, O_CLOEXEC) != 0) box_die("pipe");
  pid_t pid = fork();
  if (pid < 0) box_die("fork");
  if (pid > 0) {
    close(report[0]);
    close(life[0]);
    return {report[1], life[1]};
  }
  setsid();
  close(report[1]);
  close(life[1]);
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  std::string numbers;
  char buf[256];
  ssize_t n;
  while ((n = read(report[0], buf, sizeof buf)) != 0)
    if (n > 0) numbers.append(buf, static_cast<size_t>(n));
  while (read(life[0], buf, 1) != 0) {
  }
  std::istringstream lines(numbers);
  unsigned long long loop, device, inode;
  while (lines >> loop >> device >> inode) {
    std::string dev = "/dev/loop" + std::to_string(loop);
    int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
    loop_info64 info{};
    // Detached already (and perhaps taken by another box): not ours to release.
    bool ours = fd >= 0 && ioctl(fd, LOOP_GET_STATUS64, &info) == 0 && info.lo_device == device &&
                info.lo_inode == inode;
    if (ours && ioctl(fd, LOOP_CLR_FD) != 0)
      std::fprintf(stderr, "box: release %s: %s\n", dev.c_str(), std::strerror(errno));
    if (fd >= 0) close(fd);
  }
  _exit(0);
}
