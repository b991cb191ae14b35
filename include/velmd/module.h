/* Interface between velmd and its extension modules.
 *
 * A module is a shared object named in the [modules] section of velmd.conf. The master loads it
 * with dlopen before it forks any child and calls its entry point initialize_20031000 once; the
 * module registers its hooks from there. Children inherit the loaded modules at fork: the workers
 * call the collector hooks, the master calls the master hooks. Every process is single-threaded.
 *
 * This is the only header a module includes; it compiles as C and as C++. */
#ifndef VELMD_MODULE_H
#define VELMD_MODULE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Hook kinds. Kinds 2, 5 and 6 are accepted and stored, but nothing calls them. */
enum {
  HOOK_MASTER_INIT = 0, /* master, once, after every module is loaded; non-zero stops the master */
  HOOK_MASTER_EXIT = 1, /* master, at every shutdown (also one after a failed start); result ignored */
  HOOK_KIND_2 = 2,
  HOOK_COLLECTOR_INIT = 3, /* worker, for every collector it creates; non-zero ends the worker */
  HOOK_COLLECTOR_FREE = 4, /* worker, for every collector it destroys; result ignored */
  HOOK_COLLECTOR_UPDATE = 5,
  HOOK_KIND_6 = 6
};

/* The collector a collector hook is called for. The record belongs to the worker and stays at the
 * same address for the collector's life, so a module may use its address as a key. A module reads
 * every field and writes only its own slot: slots[module_id], zero when the collector is created.
 * Its collector-free hook must release what it keeps there; the worker frees the array itself.
 * A collector-free hook may meet a slot its collector-init hook never filled: when an init hook
 * of another module fails, the worker ends and destroys its collectors. */
typedef struct ModuleCollector {
  int32_t id;         /* x_coll.id */
  uint32_t id_db;     /* x_coll.id_db */
  uint16_t port;      /* UDP port of the worker */
  int32_t slot_count; /* number of loaded modules, the length of slots */
  void** slots;       /* one pointer per module, indexed by module id */
} ModuleCollector;

/* A hook: master hooks get NULL, collector hooks a ModuleCollector pointer. */
typedef int (*ModuleHookFn)(void* argument);

struct ModuleSet; /* the daemon's; a module never looks inside */

/* Passed to the entry point; valid only during that call. */
typedef struct ModuleContext {
  struct ModuleSet* set;
  int32_t module_id; /* the id this module gets: keep it to find the own slot later */
  /* Registers `function` for `kind` with `priority` (lower runs first; equal priorities run in
   * module id order). Returns 0 when stored, 1 when this module already has a hook of that kind
   * with that priority (the first one stays), -1 for a missing context or lack of memory, -2 when
   * the hook record cannot be allocated, -4 for a kind outside 0 to 6. */
  int (*register_hook)(struct ModuleContext* context, int kind, int32_t priority, ModuleHookFn function);
} ModuleContext;

/* The entry point every module exports; the number is the interface version. Returns 0 on
 * success; any other value stops the master. */
int initialize_20031000(ModuleContext* context);

#ifdef __cplusplus
}
#endif

#endif /* VELMD_MODULE_H */
