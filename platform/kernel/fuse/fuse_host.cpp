// The host's life: modules loaded and the volume mounted in the stand-in first (so that a
// card the module refuses is refused before anything shows in the running kernel), then the
// two FUSE sessions, served until the mount point is unmounted, then everything undone.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "fuse_host_internal.h"
#include "kstub/module.h"
#include "kstub/vfs.h"
#include "kstub/vfs_ops.h"

namespace fuse_host {

host_state g_host;

namespace {

std::unique_ptr<kstub::BlockStore> g_store;

// A module this process already has loaded (a test that loaded it) stays as it is.
int module_load(const std::string &name, bool *loaded) {
  const int rc = kstub_module_load(name.c_str());
  *loaded = rc == 0;
  return rc == -EEXIST ? 0 : rc;
}

void modules_unload() {
  if (g_host.loaded_fs) kstub_module_unload((g_host.opt.type + "_fs").c_str());
  if (g_host.loaded_core) kstub_module_unload((g_host.opt.type + "_core").c_str());
  g_host.loaded_fs = g_host.loaded_core = false;
}

void device_release() {
  if (g_host.dev_registered) kstub::unregister_block_device(g_host.opt.device);
  g_host.dev_registered = false;
  g_store.reset();
}

// The store of a read-only mount: the card is opened for reading only, and what the volume
// writes (the mount's journal replay and state, the unmount's) stays in memory over it. The
// volume is served as the replay leaves it; the card keeps every byte it had.
class overlay_store : public kstub::BlockStore {
 public:
  explicit overlay_store(std::unique_ptr<kstub::BlockStore> card) : card_(std::move(card)) {}
  u64 size_bytes() const override { return card_->size_bytes(); }
  int read(u64 sector, void *buf, u32 count) override {
    const int rc = card_->read(sector, buf, count);
    if (rc != 0) return rc;
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = written_.lower_bound(sector); it != written_.end() && it->first < sector + count; ++it)
      std::memcpy(static_cast<u8 *>(buf) + (it->first - sector) * kSector, it->second.data(), kSector);
    return 0;
  }
  int write(u64 sector, const void *buf, u32 count) override {
    if (sector + count > size_bytes() / kSector) return -EIO;
    std::lock_guard<std::mutex> hold(lock_);
    for (u32 k = 0; k < count; k++)
      std::memcpy(written_[sector + k].data(), static_cast<const u8 *>(buf) + u64{k} * kSector, kSector);
    return 0;
  }
  int flush() override { return 0; }

 private:
  static constexpr u32 kSector = 512;
  std::unique_ptr<kstub::BlockStore> card_;
  std::mutex lock_;
  std::map<u64, std::array<u8, kSector>> written_;
};

int device_open() {
  int err = 0;
  g_store = device_store_open(g_host.opt.device, !g_host.opt.read_only, &err);
  if (!g_store) return err;
  if (g_host.opt.read_only) g_store = std::make_unique<overlay_store>(std::move(g_store));
  struct stat st;
  dev_t dev = makedev(7, 0);
  if (::stat(g_host.opt.device.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) dev = st.st_rdev;
  const int rc = kstub::register_block_device(g_host.opt.device, g_store.get(), dev);
  if (rc) {
    g_store.reset();
    return rc;
  }
  g_host.dev_registered = true;
  return 0;
}

bool is_block_device(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

fuse_session *session_new(const fuse_lowlevel_ops &ops, const std::string &mount_opts) {
  std::vector<std::string> argv = {"trfs_fuse", "-o", mount_opts};
  std::vector<char *> args;
  for (auto &a : argv) args.push_back(a.data());
  fuse_args fa = FUSE_ARGS_INIT(static_cast<int>(args.size()), args.data());
  fuse_session *se = fuse_session_new(&fa, &ops, sizeof ops, nullptr);
  fuse_opt_free_args(&fa);
  return se;
}

// The procfs directory: made where it is missing (the device box has a tmpfs there; on a
// machine whose /proc/fs is the real procfs it cannot be, and the entries are not served).
int proc_mount() {
  const std::string &dir = g_host.opt.proc_dir;
  if (dir.empty()) return 0;
  detach_dead_mount(dir);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "trfs_fuse: %s cannot be made (%s); procfs entries not served\n", dir.c_str(),
                 std::strerror(errno));
    return 0;
  }
  // Its entries are root's with mode 0644, as on the device: the kernel refuses other users'
  // writes to them ("debug" switches the volume's logging).
  g_host.proc_se = session_new(proc_ops(), "fsname=" + g_host.opt.type + ",subtype=" + g_host.opt.type +
                                               "_proc,allow_other,default_permissions");
  if (!g_host.proc_se) return -ENOMEM;
  if (fuse_session_mount(g_host.proc_se, dir.c_str()) != 0) {
    fuse_session_destroy(g_host.proc_se);
    g_host.proc_se = nullptr;
    return -EIO;
  }
  const int rc = proc_serve_start(g_host.proc_se);
  if (rc) proc_unmount();
  return rc;
}

int volume_mount() {
  const host_options &o = g_host.opt;
  detach_dead_mount(o.mountpoint);
  // Other users reach the volume (allow_other), and the kernel checks their access against the
  // owner, group and modes the volume's mount options give its files, as on the device.
  std::string fuse_opts = "fsname=" + o.device + ",subtype=" + o.type + ",allow_other,default_permissions";
  if (o.read_only) fuse_opts += ",ro";
  if (is_block_device(o.device)) fuse_opts += ",blkdev";
  g_host.se = session_new(volume_ops(), fuse_opts);
  if (!g_host.se) return -ENOMEM;
  if (fuse_session_mount(g_host.se, o.mountpoint.c_str()) != 0) {
    fuse_session_destroy(g_host.se);
    g_host.se = nullptr;
    return -EIO;
  }
  return 0;
}

}  // namespace

// The session's thread is stopped first, so that no request uses a file closed here. Closing
// the device ends the connection: a caller still holding a file of the directory gets
// ENOTCONN from then on, and the directory (detached while such a file is open) goes.
void proc_unmount() {
  if (!g_host.proc_se) return;
  proc_serve_stop();
  fuse_session_unmount(g_host.proc_se);
  fuse_session_destroy(g_host.proc_se);
  g_host.proc_se = nullptr;
}

int device_sync() { return g_store ? g_store->flush() : 0; }

std::string host_proc_dir_default(const std::string &type) { return "/proc/fs/" + type; }

int host_start(const host_options &opt) {
  g_host.opt = opt;
  g_host.proc_rel = "fs/" + opt.type;
  if (opt.type != "trfs" && opt.type != "trfs2") return -ENODEV;
  int rc = module_load(opt.type + "_core", &g_host.loaded_core);
  if (!rc) rc = module_load(opt.type + "_fs", &g_host.loaded_fs);
  if (!rc) rc = device_open();
  if (!rc) {
    const char *data = opt.data.c_str();
    rc = kstub::vfs_mount(opt.device, opt.mountpoint, opt.type, opt.read_only ? MS_RDONLY : 0, data);
  }
  if (rc) {
    device_release();
    modules_unload();
    return rc;
  }
  g_host.volume_mounted = true;
  g_host.sb = kstub::vfs_cached_dentry(opt.mountpoint)->d_sb;
  volume_nodes_reset();
  rc = proc_mount();
  if (!rc) rc = volume_mount();
  if (rc) {
    (void)host_finish();
    return rc;
  }
  notifier_start();
  interrupts_start();
  return 0;
}

int host_run(bool signals) {
  if (!g_host.se) return -EINVAL;
  if (signals && fuse_set_signal_handlers(g_host.se) != 0) return -EIO;
  const int rc = session_loop();
  if (signals) fuse_remove_signal_handlers(g_host.se);
  return rc < 0 ? rc : 0;
}

void host_stop() {
  if (g_host.se) fuse_session_exit(g_host.se);
  session_wake();
}

int host_finish() {
  interrupts_stop();
  notifier_stop();
  const int rc = volume_unmount();
  if (g_host.se) {
    fuse_session_unmount(g_host.se);
    fuse_session_destroy(g_host.se);
    g_host.se = nullptr;
  }
  proc_unmount();
  device_release();
  modules_unload();
  return rc;
}

}  // namespace fuse_host
