// Namespaces and rights of the box. A PID namespace comes with the four the box needs for
// the device's world: `killall` inside reaches only the box's processes, and the whole box
// dies with its first process, which releases its loop devices.
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <cstdlib>
#include <string>

#include "box.h"

// Loop devices, FUSE and overlayfs may be modules the host has not loaded yet; their
// device nodes are taken from the host when the box starts, so they are loaded first.
void box_kernel_prepare() {
  struct Need {
    const char* module;
    bool present;
  };
  std::string filesystems = box_file_read("/proc/filesystems");
  const Need needs[] = {{"loop", access("/dev/loop-control", F_OK) == 0},
                        {"fuse", access("/dev/fuse", F_OK) == 0},
                        {"overlay", filesystems.find("\toverlay\n") != std::string::npos}};
  for (const Need& n : needs)
    if (!n.present && std::system(("modprobe -q " + std::string(n.module)).c_str()) != 0)
      std::fprintf(stderr, "box: kernel module %s not available\n", n.module);
}

void box_ns_enter() {
  if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWPID) != 0)
    box_die("unshare (the box must run as root)");
}

// The device may not set the clock, power the machine off or load modules from inside a
// test; the bounding set keeps the rights from coming back on exec.
void box_caps_drop() {
  static const int dropped[] = {CAP_SYS_TIME, CAP_SYS_BOOT, CAP_SYS_MODULE, CAP_WAKE_ALARM};
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &hdr, data) != 0) box_die("capget");
  for (int cap : dropped) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) box_die("drop capability %d", cap);
    unsigned bit = 1u << (cap % 32);
    data[cap / 32].effective &= ~bit;
    data[cap / 32].permitted &= ~bit;
    data[cap / 32].inheritable &= ~bit;
  }
  if (syscall(SYS_capset, &hdr, data) != 0) box_die("capset");
}

int box_status_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 125;
}
