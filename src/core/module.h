// Extension modules: the loaded shared objects and their hooks, ordered per kind.
#pragma once

#include <cstdint>

#include "core/avltree.h"
#include "velmd/module.h"

constexpr int kMaxModules = 500;
constexpr int kHookKinds = 7;
constexpr int kMaxModulePath = 1000;

struct ModuleHook {
  int32_t priority;  // first two fields are the tree key
  int32_t module_id;
  ModuleHookFn function;
};

struct ModuleEntry {
  void* handle;  // dlopen handle, or nullptr
  char* name;    // the entry name from [modules]
};

struct ModuleSet {
  int count;
  avltree* hooks[kHookKinds];
  ModuleEntry modules[kMaxModules];
};

// The set of this process: filled by the master, inherited by every child at fork.
extern ModuleSet g_modules;

int module_set_init(ModuleSet* set);  // seven empty trees; 0, -1 no memory
int module_register_hook(ModuleContext* context, int kind, int32_t priority, ModuleHookFn function);
int module_load(ModuleSet* set, const char* directory, const char* name);
void module_unload_all(ModuleSet* set);

// Calls the hooks of `kind` in order with `argument`. With `stop_on_failure` the first non-zero
// result ends the walk, is returned and its module id stored in `*failed_module`; otherwise 0.
int module_call_hooks(ModuleSet* set, int kind, void* argument, bool stop_on_failure, int* failed_module);

// Loads every entry of [modules] from `directory`, then runs the master-init hooks. 0, or -1
// after the failure's message.
int modules_start(ModuleSet* set, const char* directory);
