#include "core/module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/helpers.h"
#include "core/log.h"

ModuleSet g_modules;

namespace {

void release_hook(void* item) {
  free(item);
}

// The module file or its directory when other users may write to it, else nullptr. A bare name is
// searched by the loader in the system's library directories.
const char* module_path_unsafe(const std::string& path) {
  static std::string unsafe;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return nullptr;
  const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
  for (const std::string* p : {&path, &directory}) {
    struct stat st {};
    if (stat(p->c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0) {
      unsafe = *p;
      return unsafe.c_str();
    }
  }
  return nullptr;
}

}  // namespace

int module_set_init(ModuleSet* set) {
  memset(set, 0, sizeof *set);
  for (avltree*& tree : set->hooks) {
    tree = avltree_create(nullptr, avl_cmp_i32_i32, release_hook);
    if (tree == nullptr) return -1;
  }
  return 0;
}

int module_register_hook(ModuleContext* context, int kind, int32_t priority, ModuleHookFn function) {
  if (context == nullptr || context->set == nullptr) return -1;
  auto* hook = static_cast<ModuleHook*>(zalloc(sizeof(ModuleHook)));
  if (hook == nullptr) return -2;
  hook->priority = priority;
  hook->module_id = context->module_id;
  hook->function = function;
  if (kind < 0 || kind >= kHookKinds) {
    free(hook);
    return -4;
  }
  int result = avltree_insert(context->set->hooks[kind], hook);
  if (result != 0) free(hook);  // a refused duplicate or a failed insert leaves it ours
  return result < 0 ? -1 : result;
}

int module_load(ModuleSet* set, const char* directory, const char* name) {
  if (set->count >= kMaxModules) {
    log_write(3, "too many modules, only %d modules allowed", kMaxModules);
    return -1;
  }
  if (strlen(directory) + strlen(name) > static_cast<size_t>(kMaxModulePath)) {
    log_write(3, "error while loading module '%s': filepath too long", name);
    return -2;
  }
  // A module runs as the master: it is loaded only by a plain name from a place no other user can
  // write to.
  if (strchr(name, '/') != nullptr || strstr(name, "..") != nullptr) {
    log_write(3, "error while loading module '%s': a module name may not contain '/' or '..'", name);
    return -6;
  }
  // No separator: module_dir carries its own trailing slash, or is empty for the loader's search.
  std::string path = std::string(directory) + name;
  if (const char* unsafe = module_path_unsafe(path)) {
    log_write(3, "error while loading module '%s': %s is writable by other users", name, unsafe);
    return -7;
  }
  ModuleEntry& entry = set->modules[set->count];
  free(entry.name);
  entry.name = strdup(name);
  entry.handle = dlopen(path.c_str(), RTLD_NOW);
  if (entry.handle == nullptr) {
    const char* why = dlerror();
    log_write(3, "error while opening module '%s': %s", name, why != nullptr ? why : "");
    return -3;
  }
  dlerror();
  void* symbol = dlsym(entry.handle, "initialize_20031000");
  if (dlerror() != nullptr || symbol == nullptr) {
    log_write(3, "error while opening module '%s': bad version", name);
    return -4;
  }
  auto entry_point = reinterpret_cast<int (*)(ModuleContext*)>(symbol);
  ModuleContext context{set, set->count, module_register_hook};
  if (entry_point(&context) != 0) {
    log_write(3, "error while init module '%s'", name);
    return -5;
  }
  log_write(6, "module %s opened (id=%d)", name, set->count);
  set->count++;
  return 0;
}

void module_unload_all(ModuleSet* set) {
  for (avltree*& tree : set->hooks) {
    avltree_destroy(tree);
    tree = nullptr;
  }
  // A module that failed in its entry point sits just past the loaded ones, still open.
  for (ModuleEntry& entry : set->modules) {
    if (entry.handle != nullptr) {
      dlclose(entry.handle);
      log_write(6, "module %s closed", entry.name != nullptr ? entry.name : "");
      entry.handle = nullptr;
    }
    free(entry.name);
    entry.name = nullptr;
  }
  set->count = 0;
}

int module_call_hooks(ModuleSet* set, int kind, void* argument, bool stop_on_failure, int* failed_module) {
  if (kind < 0 || kind >= kHookKinds || set->hooks[kind] == nullptr) return 0;
  AvlIterator it{};
  for (void* p = avltree_first(&it, set->hooks[kind]); p != nullptr; p = avltree_next(&it)) {
    auto* hook = static_cast<ModuleHook*>(p);
    int result = hook->function(argument);
    if (stop_on_failure && result != 0) {
      if (failed_module != nullptr) *failed_module = hook->module_id;
      return result;
    }
  }
  return 0;
}

int modules_start(ModuleSet* set, const char* directory) {
  log_write(6, "searching modules ...");
  for (ConfigEntry* e = config_section_entries("modules"); e != nullptr; e = e->next) {
    if (module_load(set, directory != nullptr ? directory : "", e->name) != 0) return -1;
  }
  int failed = 0;
  if (module_call_hooks(set, HOOK_MASTER_INIT, nullptr, true, &failed) != 0) {
    log_write(3, "error while master module %d init", failed);
    return -1;
  }
  return 0;
}
