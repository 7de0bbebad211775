// procfs entries: a registry of paths below /proc. An entry removed while a file of it is
// open lives until that file is closed, as the kernel's proc entries do.
#include <map>
#include <mutex>

#include "kstub/proc_fs.h"
#include "kstub/slab.h"
#include "proc_internal.h"

namespace kstub {
namespace {
std::mutex g_lock;
std::map<std::string, ProcNode *> g_nodes;

std::string join(proc_dir_entry *parent, const char *name) {
  return parent ? parent->path + "/" + name : std::string(name);
}

proc_dir_entry *add(const std::string &path, bool dir, const file_operations *fops) {
  void *room = kmalloc(1, GFP_KERNEL);  // the shared failure switch decides
  if (!room) return nullptr;
  kfree(room);
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_nodes.count(path)) return nullptr;
  auto *n = new ProcNode;
  n->path = path;
  n->is_dir = dir;
  n->fops = fops;
  g_nodes[path] = n;
  return n;
}
}  // namespace

ProcNode *proc_get(const std::string &path) {
  std::lock_guard<std::mutex> hold(g_lock);
  auto it = g_nodes.find(path);
  if (it == g_nodes.end()) return nullptr;
  it->second->opens++;
  return it->second;
}

void proc_put(ProcNode *node) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (--node->opens == 0 && node->removed) delete node;
}

std::vector<std::string> proc_children(const std::string &dir) {
  std::lock_guard<std::mutex> hold(g_lock);
  std::vector<std::string> out;
  const std::string prefix = dir + "/";
  for (auto &[p, n] : g_nodes)
    if (p.compare(0, prefix.size(), prefix) == 0 && p.find('/', prefix.size()) == std::string::npos && !n->removed)
      out.push_back(p.substr(prefix.size()));
  return out;
}

size_t proc_entry_count() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_nodes.size();
}

}  // namespace kstub

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent) {
  return kstub::add(kstub::join(parent, name), true, nullptr);
}

struct proc_dir_entry *proc_create(const char *name, umode_t, struct proc_dir_entry *parent,
                                   const struct file_operations *fops) {
  return kstub::add(kstub::join(parent, name), false, fops);
}

void remove_proc_entry(const char *name, struct proc_dir_entry *parent) {
  const std::string path = kstub::join(parent, name);
  std::lock_guard<std::mutex> hold(kstub::g_lock);
  auto it = kstub::g_nodes.find(path);
  if (it == kstub::g_nodes.end()) return;
  for (auto &[p, n] : kstub::g_nodes)
    if (p.size() > path.size() && p.compare(0, path.size() + 1, path + "/") == 0) return;  // not empty
  kstub::ProcNode *node = it->second;
  kstub::g_nodes.erase(it);
  if (node->opens == 0) delete node;
  else node->removed = true;
}
