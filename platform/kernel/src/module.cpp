// Module registry: what insmod/rmmod and the kernel's symbol table do for the stand-in.
#include "kstub/module.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace {

// Keeps a table of modules by name, filled by registrars and then driven by load and unload.
// Registrars only record entry points and exports; a symbol can be looked up only while its module
// is marked loaded. Load checks for clashes, runs init and then sets the mark, while unload clears
// the mark before running exit. One lock guards the table and is not held during init or exit.
struct Module {
  int (*init)() = nullptr;
  void (*exit)() = nullptr;
  std::vector<std::pair<std::string, const void *>> exports;
  bool loaded = false;
};

// Function-local so that registrars of any object file find it built.
std::map<std::string, Module> &registry() {
  static std::map<std::string, Module> modules;
  return modules;
}

std::mutex &registry_lock() {
  static std::mutex lock;
  return lock;
}

// The caller must hold registry_lock; taking it here would deadlock, as the mutex is not
// recursive.
const void *find_loaded_symbol(const std::string &name) {
  for (auto &[module_name, module] : registry()) {
    if (!module.loaded) continue;
    for (auto &[sym, addr] : module.exports)
      if (sym == name) return addr;
  }
  return nullptr;
}

}  // namespace

namespace kstub {

ModuleRegistrar::ModuleRegistrar(const char *module, int (*init)(), void (*exit)()) {
  std::lock_guard<std::mutex> hold(registry_lock());
  Module &m = registry()[module];
  // A null pointer leaves an earlier registration in place, so init and exit may come from
  // separate registrars.
  if (init) m.init = init;
  if (exit) m.exit = exit;
}

SymbolRegistrar::SymbolRegistrar(const char *module, const char *name, const void *address) {
  std::lock_guard<std::mutex> hold(registry_lock());
  registry()[module].exports.emplace_back(name, address);
}

}  // namespace kstub

int kstub_module_load(const char *name) {
  int (*init)() = nullptr;
  {
    std::lock_guard<std::mutex> hold(registry_lock());
    auto it = registry().find(name);
    if (it == registry().end()) return -ENOENT;
    Module &m = it->second;
    if (m.loaded) return -EEXIST;
    // This module is not marked loaded yet, so its own exports cannot match themselves.
    for (auto &[sym, addr] : m.exports)
      if (find_loaded_symbol(sym)) return -EEXIST;  // the kernel refuses duplicate exports
    init = m.init;
  }
  // Runs unlocked so that init can call kstub_symbol_lookup, which takes the same lock.
  int rc = init ? init() : 0;
  // A failed init leaves the module unloaded, so its exports stay hidden and load can be tried
  // again.
  if (rc == 0) {
    std::lock_guard<std::mutex> hold(registry_lock());
    registry()[name].loaded = true;
  }
  return rc;
}

int kstub_module_unload(const char *name) {
  void (*exit)() = nullptr;
  {
    std::lock_guard<std::mutex> hold(registry_lock());
    auto it = registry().find(name);
    if (it == registry().end() || !it->second.loaded) return -ENOENT;
    // Cleared before exit runs, so lookups already miss these exports and a second unload gets
    // -ENOENT.
    it->second.loaded = false;
    exit = it->second.exit;
  }
  if (exit) exit();
  return 0;
}

const void *kstub_symbol_lookup(const char *name) {
  std::lock_guard<std::mutex> hold(registry_lock());
  return find_loaded_symbol(name);
}

// Lists exports whether or not the module is loaded; an unknown name gives an empty list.
std::vector<std::string> kstub_module_exports(const char *name) {
  std::lock_guard<std::mutex> hold(registry_lock());
  std::vector<std::string> names;
  auto it = registry().find(name);
  if (it != registry().end())
    for (auto &[sym, addr] : it->second.exports) names.push_back(sym);
  return names;
}
