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
// The entry at the path with a reference taken in the same step (a removal between a look-up
// and a separate reference would free it under the opener), or nullptr.
ProcNode *proc_get(const std::string &path);
void proc_put(ProcNode *node);
}  // namespace kstub
