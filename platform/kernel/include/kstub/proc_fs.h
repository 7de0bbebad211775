// procfs entries: a directory tree of named entries under /proc whose files have plain
// read and write handlers. The VFS driver (kstub/vfs.h) opens them by path.
#pragma once

#include <string>
#include <vector>

#include "kstub/vfs_ops.h"

struct proc_dir_entry;

// "fs/trfs2" style names make each missing level. NULL when it exists or memory runs out.
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                   const struct file_operations *fops);
// Removes the entry (a directory only once it is empty).
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);

namespace kstub {
// Entries that exist now (paths under /proc, directories included).
size_t proc_entry_count();
// Names of the entries directly in the directory (a path below /proc, e.g. "fs/trfs2").
std::vector<std::string> proc_children(const std::string &dir);
}  // namespace kstub
