/* Example velmd module: says hello in the master, and in every worker gives each collector a
 * small record in its slot with the number of collectors this worker has seen so far. Its lines
 * go to syslog and to standard error (the daemon's log when it runs with -d and type STDERR). */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include "velmd/module.h"

struct collector_note {
  int seen_as; /* 1 for the first collector this process saw, 2 for the second ... */
};

static int32_t g_module_id;
static int g_collectors_seen;

static void say(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  syslog(LOG_INFO, "%s", line);
  fprintf(stderr, "%s\n", line);
  fflush(stderr);
}

static int on_master_init(void* unused) {
  (void)unused;
  say("example module %d: master init in pid %d", (int)g_module_id, (int)getpid());
  return 0;
}

static int on_master_exit(void* unused) {
  (void)unused;
  say("example module %d: master exit in pid %d", (int)g_module_id, (int)getpid());
  return 0;
}

static int on_collector_init(void* argument) {
  ModuleCollector* c = (ModuleCollector*)argument;
  struct collector_note* note = (struct collector_note*)calloc(1, sizeof *note);
  if (note == NULL) return 1; /* the worker ends and is started again later */
  note->seen_as = ++g_collectors_seen;
  c->slots[g_module_id] = note;
  say("example module %d: collector %d (db %u, port %u) init in pid %d, seen as %d", (int)g_module_id,
      (int)c->id, (unsigned)c->id_db, (unsigned)c->port, (int)getpid(), note->seen_as);
  return 0;
}

static int on_collector_free(void* argument) {
  ModuleCollector* c = (ModuleCollector*)argument;
  struct collector_note* note = (struct collector_note*)c->slots[g_module_id];
  /* The slot stays empty when another module's init failed before this one ran. */
  say("example module %d: collector %d free in pid %d, seen as %d", (int)g_module_id, (int)c->id,
      (int)getpid(), note != NULL ? note->seen_as : 0);
  free(note);
  c->slots[g_module_id] = NULL;
  return 0;
}

int initialize_20031000(ModuleContext* context) {
  g_module_id = context->module_id;
  if (context->register_hook(context, HOOK_MASTER_INIT, 0, on_master_init) != 0) return 1;
  if (context->register_hook(context, HOOK_MASTER_EXIT, 0, on_master_exit) != 0) return 1;
  if (context->register_hook(context, HOOK_COLLECTOR_INIT, 0, on_collector_init) != 0) return 1;
  if (context->register_hook(context, HOOK_COLLECTOR_FREE, 0, on_collector_free) != 0) return 1;
  return 0;
}
