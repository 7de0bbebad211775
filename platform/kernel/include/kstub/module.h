// Module init/exit and the exported-symbol table. A module's objects register themselves
// when the program starts; a test then loads and unloads the module by name, as insmod and
// rmmod would, and resolves exported symbols by name. The build names the module of each
// source in KBUILD_MODNAME, as the kernel build does.
#pragma once

#include <string>
#include <vector>

namespace kstub {
struct ModuleRegistrar {
  ModuleRegistrar(const char *module, int (*init)(), void (*exit)());
};
struct SymbolRegistrar {
  SymbolRegistrar(const char *module, const char *name, const void *address);
};
}  // namespace kstub

#define KSTUB_CAT_(a, b) a##b
#define KSTUB_CAT(a, b) KSTUB_CAT_(a, b)

#define module_init(fn) \
  static kstub::ModuleRegistrar kstub_module_init_reg(KBUILD_MODNAME, fn, nullptr)
#define module_exit(fn) \
  static kstub::ModuleRegistrar kstub_module_exit_reg(KBUILD_MODNAME, nullptr, fn)
// The extra level lets a name that is itself a macro (a variant name) expand first.
#define EXPORT_SYMBOL(sym) KSTUB_EXPORT_(sym)
#define EXPORT_SYMBOL_GPL(sym) KSTUB_EXPORT_(sym)
#define KSTUB_EXPORT_(sym)                                                               \
  static kstub::SymbolRegistrar KSTUB_CAT(kstub_export_, sym)(KBUILD_MODNAME, #sym, \
                                                              reinterpret_cast<const void *>(&sym))
#define MODULE_LICENSE(x)
#define MODULE_AUTHOR(x)
#define MODULE_DESCRIPTION(x)

// Loads a registered module: refuses (-EEXIST) when it exports a name that a loaded module
// already exports, or when it is loaded; -ENOENT when unknown; else runs its init and
// returns that result (a failed init leaves it unloaded).
int kstub_module_load(const char *name);
// Runs the exit function of a loaded module; -ENOENT when not loaded.
int kstub_module_unload(const char *name);
// Address of a symbol exported by a loaded module, or nullptr.
const void *kstub_symbol_lookup(const char *name);
// Names a registered module exports (loaded or not), in registration order.
std::vector<std::string> kstub_module_exports(const char *name);
