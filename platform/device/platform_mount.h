// Mounting the card's volumes and reading their statfs magic: the one place that knows the
// recording file system may be served by the FUSE host where the kernel lacks its module.
#pragma once

#include <sys/vfs.h>

#include <cstdio>

// mount(2): 0, or -1 with errno. Where the kernel does not know the type (ENODEV) and it is
// "trfs" or "trfs2", the FUSE host is started in its place (the program named by the
// environment variable TRFS_FUSE_HOST, else the build's own); the call returns once the host
// has mounted the volume (0) or given up (-1 with its errno). A host that cannot be started or
// ends without its verdict fails the call with ENODEV, its cause written to stderr. The host
// lives on until the mount point is unmounted.
int platform_mount(const char* source, const char* target, const char* type, unsigned long flags,
                   const void* data);
// statfs(2): 0, or -1 with errno. A volume the FUSE host serves reports the type's own magic
// (0x2020bab0 "trfs", 0x2023bab0 "trfs2") in f_type, as the module would.
int platform_statfs(const char* path, struct statfs* buf);
// "/proc/mounts" as the device's kernel shows it, open for reading: a volume the FUSE host
// serves carries its own type ("trfs", "trfs2") and only its read-write option, not FUSE's
// type and options. nullptr with errno when the table cannot be read.
FILE* platform_mount_table();
