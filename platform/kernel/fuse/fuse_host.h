// The FUSE host: binds the kernel stand-in and a file-system module to the running kernel.
// It mounts one volume of a module loaded in this process (through mount_bdev and the
// module's fill_super, as the kernel would) over a real mount point, serves each FUSE
// request by the system calls of the stand-in's VFS driver, and serves the module's procfs
// entries as files in a real directory.
#pragma once

#include <string>

namespace fuse_host {

struct host_options {
  std::string type;        // registered file-system type: "trfs" or "trfs2"
  std::string device;      // block device or image file
  std::string mountpoint;  // absolute
  std::string data;        // the file system's mount options ("" none)
  bool read_only = false;
  // Real directory where the module's procfs entries are served ("" serves none);
  // by default "/proc/fs/<type>".
  std::string proc_dir;
};

// "/proc/fs/<type>".
std::string host_proc_dir_default(const std::string &type);

// Loads the type's core and glue modules (unless loaded), mounts the volume in the stand-in,
// then over the mount point (a block device as "fuseblk", so that umount(2) waits for the
// volume's last write) and the procfs directory. 0, or the negative errno of the step that
// failed (everything before it undone).
int host_start(const host_options &opt);
// Serves requests until the mount point is unmounted or host_stop is called (with signals, also
// at SIGTERM, SIGINT and SIGHUP), then ends every wait of a request still served as a fatal
// signal of its caller would, and returns once each is answered. 0, or a negative errno of the
// session.
int host_run(bool signals);
// Makes host_run return (signal-safe).
void host_stop();
// Unmounts whatever host_run left mounted (the stand-in volume, the procfs directory, the
// mount point), unloads the modules host_start loaded. 0, or the stand-in unmount's error.
int host_finish();

}  // namespace fuse_host
