// The module's procfs directory as a real directory: one file per entry, each open file
// an open file of the entry in the stand-in, read and written at the caller's offsets
// without the page cache (the entries answer anew on every read, as procfs files do).
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "fuse_host_internal.h"
#include "kstub/kthread.h"
#include "kstub/proc_fs.h"
#include "kstub/vfs.h"

namespace fuse_host {
namespace {

std::thread g_thread;
std::atomic<bool> g_stop{false};
int g_wake = -1;  // an eventfd proc_serve_stop writes, so that the loop's poll sees the stop
// The stand-in's files open for callers: used by the serving thread alone, and after it ended.
std::set<int> g_files;

// One thread reads and serves; a poll on the device and the wake lets the loop end while no
// request comes (a plain blocking read ends only when the directory is unmounted, which cannot
// be while a caller holds a file of it).
void serve(fuse_session *se) {
  const int fd = fuse_session_fd(se);
  fuse_buf buf{};
  while (!g_stop.load() && !fuse_session_exited(se)) {
    const int res = fuse_session_receive_buf(se, &buf);
    if (res == -EAGAIN || res == -EINTR) {
      pollfd p[2] = {{fd, POLLIN, 0}, {g_wake, POLLIN, 0}};
      (void)poll(p, 2, -1);
      continue;
    }
    if (res <= 0) break;  // the connection ended
    fuse_session_process_buf(se, &buf);
  }
  std::free(buf.mem);
}

// Entries are numbered from 2 in name order; they do not change while the module is loaded.
std::vector<std::string> entries() { return kstub::proc_children(g_host.proc_rel); }

bool entry_name(fuse_ino_t ino, std::string *name) {
  const auto names = entries();
  if (ino < 2 || ino - 2 >= names.size()) return false;
  *name = names[ino - 2];
  return true;
}

void entry_stat(fuse_ino_t ino, struct stat *st) {
  *st = {};
  st->st_ino = ino;
  if (ino == FUSE_ROOT_ID) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
  } else {
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
  }
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
  const auto names = entries();
  for (size_t i = 0; i < names.size() && parent == FUSE_ROOT_ID; i++) {
    if (names[i] != name) continue;
    fuse_entry_param e{};
    e.ino = i + 2;
    entry_stat(e.ino, &e.attr);
    e.attr_timeout = e.entry_timeout = 1.0;
    return (void)fuse_reply_entry(req, &e);
  }
  fuse_reply_err(req, ENOENT);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
  std::string name;
  if (ino != FUSE_ROOT_ID && !entry_name(ino, &name)) return (void)fuse_reply_err(req, ENOENT);
  struct stat st;
  entry_stat(ino, &st);
  fuse_reply_attr(req, &st, 1.0);
}

// A shell's "> file" truncates first: procfs files have no size to change.
void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *, int, fuse_file_info *fi) {
  op_getattr(req, ino, fi);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *) {
  if (ino != FUSE_ROOT_ID) return (void)fuse_reply_err(req, ENOTDIR);
  auto names = entries();
  names.insert(names.begin(), {".", ".."});
  std::vector<char> out(size);
  size_t used = 0;
  for (size_t i = static_cast<size_t>(off); i < names.size(); i++) {
    struct stat st{};
    st.st_ino = i < 2 ? FUSE_ROOT_ID : i;
    st.st_mode = i < 2 ? S_IFDIR : S_IFREG;
    const size_t n = fuse_add_direntry(req, out.data() + used, size - used, names[i].c_str(), &st,
                                       static_cast<off_t>(i + 1));
    if (n > size - used) break;
    used += n;
  }
  fuse_reply_buf(req, out.data(), used);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
  std::string name;
  if (!entry_name(ino, &name)) return (void)fuse_reply_err(req, ENOENT);
  const int fd = kstub::vfs_open("/proc/" + g_host.proc_rel + "/" + name, fi->flags & O_ACCMODE);
  if (fd < 0) return (void)fuse_reply_err(req, -fd);
  fi->fh = static_cast<uint64_t>(fd);
  fi->direct_io = 1;
  if (fuse_reply_open(req, fi) == -ENOENT) kstub::vfs_close(fd);
  else g_files.insert(fd);
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *fi) {
  std::vector<char> buf(size);
  const ssize_t n = kstub::vfs_pread(static_cast<int>(fi->fh), buf.data(), size, off);
  if (n < 0) return (void)fuse_reply_err(req, static_cast<int>(-n));
  fuse_reply_buf(req, buf.data(), static_cast<size_t>(n));
}

void op_write(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t off, fuse_file_info *fi) {
  const ssize_t n = kstub::vfs_pwrite(static_cast<int>(fi->fh), buf, size, off);
  if (n < 0) return (void)fuse_reply_err(req, static_cast<int>(-n));
  fuse_reply_write(req, static_cast<size_t>(n));
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
  g_files.erase(static_cast<int>(fi->fh));
  (void)kstub::vfs_close(static_cast<int>(fi->fh));
  fuse_reply_err(req, 0);
}

}  // namespace

const fuse_lowlevel_ops &proc_ops() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.lookup = op_lookup;
    o.getattr = op_getattr;
    o.setattr = op_setattr;
    o.readdir = op_readdir;
    o.open = op_open;
    o.read = op_read;
    o.write = op_write;
    o.release = op_release;
    return o;
  }();
  return ops;
}

int proc_serve_start(fuse_session *se) {
  const int fd = fuse_session_fd(se);
  // Reads that find nothing come back to the poll.
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return -errno;
  g_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_wake < 0) return -errno;
  g_stop = false;
  try {
    g_thread = std::thread(serve, se);
  } catch (const std::system_error &) {
    close(g_wake);
    g_wake = -1;
    return -EAGAIN;
  }
  return 0;
}

void proc_serve_stop() {
  if (!g_thread.joinable()) return;
  g_stop = true;
  const uint64_t one = 1;
  (void)!write(g_wake, &one, sizeof one);
  // Waits under no lock of the host's; the serving thread ends it once the request it serves
  // (a read of an entry, which may wait in the file system) is answered.
  g_thread.join();
  close(g_wake);
  g_wake = -1;
  for (const int fd : g_files) (void)kstub::vfs_close(fd);
  g_files.clear();
}

}  // namespace fuse_host
