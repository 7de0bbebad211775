// The procfs registry shared by procfs and the VFS driver.
#pragma once

#include <string>

#include "kstub/vfs_ops.h"

struct proc_dir_entry {
  std::string path;  // below /proc, e.g. "fs/trfs2/debug"
  bool is_dir = false;
  const struct file_operations *fops = nullptr;
  int opens = 0;        // open files of the entry
  bool removed = false;  // freed when the last open file goes
};

namespace kstub {
typedef proc_dir_entry ProcNode;
ProcNode *proc_find(const std::string &path);
void proc_get(ProcNode *node);
void proc_put(ProcNode *node);
}  // namespace kstub
