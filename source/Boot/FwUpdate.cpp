// The firmware image writer: boot0 and u-boot through the NAND driver's burn requests, then
// the partitions of the download map to the NAND partition devices, each synced.
#include "Boot/FwUpdate.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Boot/FwImage.h"
#include "Boot/UpdFiles.h"
#include "Boot/boot.h"
#include "Setting/BbxConfig.h"
#include "dashcam/log.h"
#include "device/platform_ioctl.h"

// An update runs on its own detached thread, started by startUpdatePkg, and reports through these
// atomics, which other threads may poll. The thread calls ota_update_pkg, which opens the image
// and checks the download map and its items before it touches the flash. It then writes the update
// mark, burns boot0 and u-boot, and writes, syncs and reads back each selected partition. The mark
// is cleared only after those steps, so an update that stops partway leaves it behind with its
// failure count.
std::atomic<int> update_state;
// Within this file it moves only while rootfs is written and the ENABLE_ORG_UPDATE marker exists.
std::atomic<int> update_progress;
// 0 from the start of an update until it ends, then 1 for success or -1 for failure.
std::atomic<int> update_result;
// Optional hook, called synchronously on the updating thread. The text may be a temporary string,
// so a hook that keeps it must copy it.
void (*fw_update_step)(const char* step);

namespace {

// The advance check, the allocation and the read in the partition writer all rely on this one
// limit, so they have to change together.
constexpr size_t PART_BUF_SIZE = 0x2300000;  // 35 MiB
constexpr size_t BOOT0_BUF_SIZE = 3u << 20;
constexpr size_t UBOOT_BUF_SIZE = 4u << 20;
constexpr char NAND_DEV[] = "/dev/nanda";
constexpr char PART_MAIN_TYPE[] = "PARTITIO";
constexpr char ORG_UPDATE_MARKER[] = "/mnt/extsd/ENABLE_ORG_UPDATE";
// Kept apart from -1 because ota_update_pkg aborts on this value only.
constexpr int BURN_FAILED = -2;
constexpr size_t VERIFY_CHUNK = 1u << 20;

void step(const char* what) {
  if (fw_update_step) fw_update_step(what);
}
void step(const char* what, const char* part) {
  if (fw_update_step) fw_update_step((std::string(what) + " " + part).c_str());
}

struct NandTarget {
  const char* name;
  int type;
  const char* dev;
  int state_after;  // -1: not selected by this update
};
// In the order the partitions are written.
constexpr NandTarget kNandTargets[] = {
    {"boot-res", 3, "/dev/nanda", 5}, {"extend", 7, "/dev/nande", 1}, {"misc", 6, "/dev/nandf", -1},
    {"boot", 1, "/dev/nandc", 3},     {"env", 4, "/dev/nandb", 6},    {"private", 5, "/dev/nande", -1},
    {"rootfs", 8, "/dev/nandd", 7},
};

std::string name16(const char* s) { return std::string(s, strnlen(s, 16)); }

// The buffers come from malloc and calloc, so they must go back through free rather than delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

// Owns one descriptor. A negative value is allowed, so the result of open can be wrapped before it
// is tested; copying is disabled because two owners would close the same descriptor twice.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::string mark_folder() {
  const std::string mark = FW_UPDATE_MARK;
  return mark.substr(0, mark.rfind('/'));
}

// Syncing the directory is what makes a rename or unlink inside it survive a power cut; syncing
// the file alone does not cover its name.
int sync_folder(const std::string& dir) {
  Fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return d.fd >= 0 && fsync(d.fd) == 0 ? 0 : -1;
}

// Reads back what was just written to the device and compares it: a flash that did not keep
// the bytes fails the update instead of booting a damaged system.
bool verify_written(int fd, const char* data, size_t len) {
  // The written pages are dropped from the cache first, so the read reaches the device.
  posix_fadvise(fd, 0, off_t(len), POSIX_FADV_DONTNEED);
  Buffer back(static_cast<char*>(std::malloc(VERIFY_CHUNK)));
  if (!back) return false;
  // Only the n bytes that arrived are compared, so short reads are fine, while a device that ends
  // before len fails. For 2.5 MiB the requests are 1, 1 and 0.5 MiB.
  for (size_t done = 0; done < len;) {
    const size_t want = std::min(VERIFY_CHUNK, len - done);
    const ssize_t n = pread(fd, back.get(), want, off_t(done));
    if (n <= 0 || std::memcmp(back.get(), data + done, size_t(n)) != 0) return false;
    done += size_t(n);
  }
  return true;
}

bool write_full(int fd, const char* p, size_t len) {
  while (len) {
    ssize_t n = write(fd, p, len);
    if (n <= 0) return false;
    p += n;
    len -= size_t(n);
  }
  return true;
}

// Visits entries in table order, then map order; names not in the table or not selected are
// skipped, and a repeated name is visited each time. ota_update_normal_part_nand repeats this
// selection in its own loops, so a change to one must be made in the other, or parts would be
// written unchecked.
template <typename F>
void for_each_selected(const FwDlMap* map, F f) {
  for (const NandTarget& t : kNandTargets) {
    if (t.state_after < 0) continue;
    for (uint32_t i = 0; i < map->download_count && i < FWIMG_MAP_MAX_PARTS; ++i)
      if (name16(map->one_part_info[i].name) == t.name) f(t, map->one_part_info[i]);
  }
}

// Every item the partition writer will need exists and fits its buffer and the file: a hostile
// or damaged image is refused before the first byte reaches the flash.
bool nand_parts_check(const FwDlMap* map) {
  // A refusal only clears this flag and the walk goes on, so every bad item gets logged.
  bool ok = true;
  for_each_selected(map, [&](const NandTarget&, const FwDlEntry& e) {
    const std::string file = name16(e.dl_filename);
    const FwImgItem* item = fwimg_item_open(PART_MAIN_TYPE, file.c_str());
    // The length needs its own test because fwimg_item_check accepts an empty item, which the
    // writer would reject only after the flash had been changed.
    if (!item || fwimg_item_length(item) == 0 || fwimg_item_check(item, PART_BUF_SIZE) != 0) {
      std::printf("error: ota item of part %s refused, file name: %s \n", name16(e.name).c_str(),
                  file.c_str());
      ok = false;
    }
    fwimg_item_close(item);
  });
  return ok;
}

// -1: the item is missing or unreadable (the update goes on); BURN_FAILED: the driver refused.
int nand_burn_item(const char* what, const char* sub_type, size_t cap, unsigned long request) {
  const FwImgItem* item = fwimg_item_open("BOOT", sub_type);
  if (!item) {
    std::printf("sprite update error: fail to open %s item\n", what);
    return -1;
  }
  if (fwimg_item_length(item) == 0) {
    std::printf("sprite update error: fail to get %s item size\n", what);
    return -1;
  }
  Buffer buf(static_cast<char*>(std::calloc(1, cap)));
  // A failed allocation also gives 0 and shares the error path below. On every path that returns
  // -1 the driver has not been called yet.
  const size_t n = buf ? fwimg_item_read(item, buf.get(), cap) : 0;
  fwimg_item_close(item);
  if (n == 0) {
    std::printf("update error: fail to read data from for %s\n", what);
    return -1;
  }
  // n is the item's true length without the padding, and it fits 32 bits because the caps are a
  // few MiB.
  const int rc = platform_nand_burn(NAND_DEV, request, buf.get(), uint32_t(n));
  if (rc == PLATFORM_IOCTL_NODEV) {
    std::printf("Failed to open nanda device \n");
    return BURN_FAILED;
  }
  if (rc < 0) {
    std::printf("update error: %s burn request failed (%s)\n", what, std::strerror(errno));
    return BURN_FAILED;
  }
  std::printf("ota_update_%s nand ok\n", what);
  return 0;
}

}  // namespace

int ota_update_boot0_nand() { return nand_burn_item("boot0", FWIMG_SUB_BOOT0, BOOT0_BUF_SIZE, NAND_BURN_BOOT0); }
int ota_update_uboot_nand() { return nand_burn_item("uboot", FWIMG_SUB_UBOOT, UBOOT_BUF_SIZE, NAND_BURN_UBOOT); }

// Writes one map entry to its device. A refused or unreadable item, or a short write or sync,
// writes nothing more and fails.
namespace {

// The whole item is read into buf before the device is opened, so an unreadable item leaves the
// partition as it was. buf must hold PART_BUF_SIZE bytes.
int download_normal_part_nand(const FwDlEntry& e, const NandTarget& t, char* buf, bool progress) {
  const std::string file = name16(e.dl_filename);
  const FwImgItem* item = fwimg_item_open(PART_MAIN_TYPE, file.c_str());
  if (!item) {
    std::printf("error: ota open image item failed, file name: %s \n", file.c_str());
    return -1;
  }
  const uint64_t len = fwimg_item_length(item);
  if (len == 0 || (len >> 32) != 0) {
    std::printf("error: ota get item partition size failed, file name: %s \n", file.c_str());
    return -1;
  }
  const size_t n = fwimg_item_read(item, buf, PART_BUF_SIZE);
  fwimg_item_close(item);
  if (n != len) {
    std::printf("error: ota read item failed, file name: %s \n", file.c_str());
    return -1;
  }
  // Opened for reading as well, because verify_written reads back through the same descriptor.
  Fd dev(open(t.dev, O_RDWR | O_CLOEXEC));
  if (dev.fd < 0) {
    std::printf("error: ota open %s failed: %s\n", t.dev, std::strerror(errno));
    return -1;
  }
  if (progress) update_progress = 0;
  // The values are fixed milestones, not byte counts: 60 before the write, 80 after it and 90 once
  // synced.
  if (progress) update_progress = 60;
  if (!write_full(dev.fd, buf, n)) {
    std::printf("error: ota write %s failed: %s\n", t.dev, std::strerror(errno));
    return -1;
  }
  step("written", t.name);
  if (progress) update_progress = 80;
  // write may return while the data is still in the page cache; the sync pushes it to the device
  // and reports late write errors.
  if (fdatasync(dev.fd) != 0) {
    std::printf("error: ota sync %s failed: %s\n", t.dev, std::strerror(errno));
    return -1;
  }
  if (progress) update_progress = 90;
  step("synced", t.name);
  // Has to follow the sync: POSIX_FADV_DONTNEED does not drop dirty pages, so an earlier check
  // could compare the data with its own cached copy.
  if (!verify_written(dev.fd, buf, n)) {
    std::printf("error: ota verify %s failed, file name: %s \n", t.dev, file.c_str());
    return -1;
  }
  std::printf("write %zu bytes\n", n);
  std::printf("successed in writting a file to flash partition, file name is: %s\n", file.c_str());
  return 0;
}

}  // namespace

int ota_update_normal_part_nand(const FwDlMap* map) {
  // The marker changes only the log line and whether rootfs reports progress, not what is written.
  const bool org = upd_exists(ORG_UPDATE_MARKER);
  std::printf(org ? ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>ENABLE ORG UPDATE\n"
                  : ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>NORMAL UPDATE\n");
  // One buffer serves all partitions and is allocated before the first write, so running out of
  // memory here leaves them untouched.
  Buffer buf(static_cast<char*>(std::calloc(1, PART_BUF_SIZE)));
  if (!buf) {
    std::printf("error, malloc buffer failed...\n");
    return -1;
  }
  if (map->download_count == 0) {
    std::printf("ota update normal partition error: no part need to write\n");
    return -1;
  }
  // The table drives the outer loop, so the write order does not depend on the map: even if the
  // map lists rootfs first, boot-res is written first and rootfs last.
  for (const NandTarget& t : kNandTargets) {
    if (t.state_after < 0) continue;
    const bool rootfs = std::strcmp(t.name, "rootfs") == 0;
    for (uint32_t i = 0; i < map->download_count && i < FWIMG_MAP_MAX_PARTS; ++i) {
      const FwDlEntry& e = map->one_part_info[i];
      if (name16(e.name) != t.name) continue;
      // A failed write stops here: the partitions after it keep what they held.
      if (download_normal_part_nand(e, t, buf.get(), org && rootfs) != 0) {
        std::printf(rootfs ? "err: ota_update_normal_part, download normal failed\n"
                           : "error: ota_update_normal_part, download normal failed\n");
        return -1;
      }
      std::printf("successed in download part %s\n", t.name);
    }
    // Set even when the map has no entry for this partition. The values do not rise steadily: a
    // full run goes 5, 1, 3, 6, 7.
    update_state = t.state_after;
  }
  return 0;
}

int ota_update_pkg(const char* path) {
  const UpdVersion v = upd_version_parse(upd_file_read("/tmp/version.info", 1024), BBX_CFG_MODEL_NAME);
  std::printf("Old Firmware version : %d.%d.%d\n", BBX_CFG_VERSION_MAJOR, BBX_CFG_VERSION_MINOR,
              BBX_CFG_VERSION_PATCH);
  std::printf("New Firmware version : %d.%d.%d\n", v.v[0], v.v[1], v.v[2]);
  // Only 0.0.0 is refused here; 0.0.1 passes.
  if (v.v[0] == 0 && v.v[1] == 0 && v.v[2] == 0) {
    std::printf("Version error\n");
    return -1;
  }
  std::printf("ota begin......\n");
  if (ota_open_firmware(path) != 0) {
    std::printf("error, get image file failed!\n");
    return -1;
  }
  auto map = std::make_unique<FwDlMap>();
  // Without a usable map nothing can be written: fail at once rather than burn the boot
  // area of an image whose partitions cannot follow.
  if (ota_get_partition_info(map.get()) != 0) {
    std::printf("error : fetch download map error\n");
    ota_close_firmware();
    return -1;
  }
  fwimg_dump_map(map.get());
  // Tested before the mark and the boot burn, so an image with no parts leaves the flash
  // unchanged.
  if (map->download_count == 0) {
    std::printf("ota update normal partition error: no part need to write\n");
    ota_close_firmware();
    return -1;
  }
  if (!nand_parts_check(map.get())) {
    std::printf("error : download part error\n");
    ota_close_firmware();
    return -1;
  }
  // From the first flash write on, a cut must leave a mark the next boot finds.
  if (fw_update_mark_write(std::max(fw_update_mark_read(), 0)) != 0) {
    std::printf("error : update mark %s not written\n", FW_UPDATE_MARK);
    ota_close_firmware();
    return -1;
  }
  step("marked");
  std::printf("trying downloading uboot\n");
  std::printf("ota_update_boot\n");
  if (upd_exists(NAND_DEV)) {
    std::printf("ota_partition_flag.nand_flag = %d  \n", 1);
    int rc = ota_update_boot0_nand();
    if (rc < 0) std::printf("error : download boot0 error\n");
    // A result of -1 falls through and the update continues. On BURN_FAILED the early return
    // leaves the mark in place for the next boot.
    if (rc == BURN_FAILED) {
      ota_close_firmware();
      return -1;
    }
    std::printf("success ota update boot0...\n");
    step("boot0");
    rc = ota_update_uboot_nand();
    if (rc < 0) std::printf("error : download uboot error\n");
    if (rc == BURN_FAILED) {
      ota_close_firmware();
      return -1;
    }
    std::printf("success in downloading uboot\n");
    step("uboot");
  }
  std::printf("successed in downloading uboot\n");
  if (upd_exists("/dev/mtdblock1")) {
    std::printf("flash_type is nor\n");
  } else if (upd_exists(NAND_DEV)) {
    std::printf("flash_type is nand\n");
    std::printf("begin to download normal part to nand flash\n");
    if (ota_update_normal_part_nand(map.get()) != 0) {
      std::printf("error : download part error\n");
      ota_close_firmware();
      return -1;
    }
    std::printf("successed in downloading normal partition to nand flash\n");
  }
  ota_close_firmware();
  // Comes after all writes and before the image is deleted, so if the mark cannot be cleared, the
  // image is still there.
  if (fw_update_mark_clear() != 0) {
    std::printf("error : update mark %s not removed\n", FW_UPDATE_MARK);
    return -1;
  }
  step("unmarked");
  // The result is ignored: by now the update is complete, and a leftover image does not make it
  // fail.
  unlink("/mnt/extsd/FIRMWARE.bin");
  step("image removed");
  std::printf("ota update success\n");
  return 0;
}

int fw_update_mark_read() {
  const std::string text = upd_file_read(FW_UPDATE_MARK, 64);
  // Empty text can mean a missing file or an empty one. Only the missing file returns -1; an empty
  // mark counts as 0 failures.
  if (text.empty() && !upd_exists(FW_UPDATE_MARK)) return -1;
  // "failures=3" gives 3, while damaged text or "failures=-4" gives 0.
  int failures = 0;
  // An unreadable count still marks an unfinished update.
  if (std::sscanf(text.c_str(), "failures=%d", &failures) != 1 || failures < 0) failures = 0;
  return failures;
}

// The text goes to a side file that is synced and then renamed over the mark. ota_update_pkg
// passes the larger of the old count and 0, so a missing mark (-1) starts at 0 and a count of 2
// stays 2.
int fw_update_mark_write(int failures) {
  const std::string tmp = std::string(FW_UPDATE_MARK) + ".new";
  // Large enough for any int: 9 characters for "failures=", up to 11 for the number, the newline
  // and the terminator make 22.
  char text[32];
  const int len = std::snprintf(text, sizeof text, "failures=%d\n", failures);
  {
    // O_TRUNC discards what an interrupted attempt left, and O_NOFOLLOW refuses a symbolic link
    // under this name. The block closes the file before the rename.
    Fd f(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (f.fd < 0 || !write_full(f.fd, text, size_t(len)) || fsync(f.fd) != 0) {
      unlink(tmp.c_str());
      return -1;
    }
  }
  // Replaced in one step: a cut leaves the old mark or the new one, never none.
  if (rename(tmp.c_str(), FW_UPDATE_MARK) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  // A failure here returns -1 although the new mark is already in place; only its durability is in
  // doubt.
  return sync_folder(mark_folder());
}

int fw_update_mark_clear() {
  // A mark that is already gone counts as cleared, so calling this twice is harmless.
  if (unlink(FW_UPDATE_MARK) != 0 && errno != ENOENT) return -1;
  return sync_folder(mark_folder());
}

namespace {

// The thread outlives the call that starts it, so the path is copied here instead of pointing at
// the caller's string. There is one buffer, so updates must not overlap.
char g_pkg_path[256];

void* otaUpdatePkgThread(void*) {
  boot_hooks.sleep_ms(1000);
  if (ota_update_pkg(g_pkg_path) != 0) {
    update_result = -1;
    std::printf("otaUpdatePkgThread: upgrade fail exit\n");
    return nullptr;
  }
  // Set before the long sleep, so pollers see the success at once rather than 30 seconds later.
  update_result = 1;
  boot_hooks.sleep_ms(30000);
  std::printf("otaUpdatePkgThread: upgrade finish\n");
  return nullptr;
}

}  // namespace

// Returning 0 means only that the thread was started; the outcome arrives later in update_result.
int startUpdatePkg(const char* path) {
  BBX_SPRINTF("startUpdatePkg: str=%s\n", path);
  // Reset before the thread exists; done later, this could overwrite what the thread had already
  // reported.
  update_state = 0;
  update_result = 0;
  std::snprintf(g_pkg_path, sizeof g_pkg_path, "%s", path);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nothing joins the thread, so it is detached and its resources are released when it ends.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  const int rc = pthread_create(&tid, &attr, otaUpdatePkgThread, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    BBX_SPRINTF("otaUpdatePkgThread creation failed (%d)\n", rc);
    update_result = -1;
    return -1;
  }
  prctl(PR_SET_NAME, "OtaUpdatePkg", 0, 0, 0);
  return 0;
}

// The two values are loaded separately, so the pair may straddle an update.
void ota_get_state_progress(int* state, int* progress) {
  *state = update_state;
  *progress = update_progress;
}
