// trfs_fuse: mounts a v1 ("trfs") or v2 ("trfs2") recording volume for the running kernel
// through the kernel stand-in and the file-system modules, and serves it until unmounted.
//   trfs_fuse [-t TYPE] [-o OPTIONS] [-r] [--proc DIR] [--ready-fd N] DEVICE MOUNTPOINT
// -r serves the volume read-only and never writes the card (what the mount writes stays in memory).
// With --ready-fd the result of the mount (an int: 0 or the negative errno) is written to
// that descriptor, which is then closed, before requests are served.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuse_host.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: trfs_fuse [-t trfs|trfs2] [-o OPTIONS] [-r] [--proc DIR] [--ready-fd N] DEVICE MOUNTPOINT\n"
                       "  -r  read-only: the card is never written\n");
  return 2;
}

void report(int fd, int rc) {
  if (fd < 0) return;
  (void)!write(fd, &rc, sizeof rc);
  close(fd);
}

}  // namespace

int main(int argc, char **argv) {
  fuse_host::host_options opt;
  opt.type = "trfs2";
  int ready_fd = -1;
  bool proc_given = false;
  std::string args[2];
  int positional = 0;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "-t" && has_value) opt.type = argv[++i];
    else if (a == "-o" && has_value) opt.data = argv[++i];
    else if (a == "-r") opt.read_only = true;
    else if (a == "--proc" && has_value) opt.proc_dir = argv[++i], proc_given = true;
    else if (a == "--ready-fd" && has_value) ready_fd = std::atoi(argv[++i]);
    else if (!a.empty() && a[0] != '-' && positional < 2) args[positional++] = a;
    else return usage();
  }
  if (positional != 2 || args[1].empty() || args[1][0] != '/') return usage();
  opt.device = args[0];
  opt.mountpoint = args[1];
  while (opt.mountpoint.size() > 1 && opt.mountpoint.back() == '/') opt.mountpoint.pop_back();
  if (!proc_given) opt.proc_dir = fuse_host::host_proc_dir_default(opt.type);

  const int rc = fuse_host::host_start(opt);
  report(ready_fd, rc);
  if (rc) {
    std::fprintf(stderr, "trfs_fuse: mounting %s on %s as %s failed: %s\n", opt.device.c_str(),
                 opt.mountpoint.c_str(), opt.type.c_str(), std::strerror(-rc));
    return 1;
  }
  const int run = fuse_host::host_run(true);
  const int fin = fuse_host::host_finish();
  if (fin) std::fprintf(stderr, "trfs_fuse: unmounting %s failed: %s\n", opt.mountpoint.c_str(), std::strerror(-fin));
  return run || fin ? 1 : 0;
}
