/* Small modules for the tests, one per PROBE_* variant. The order probes append a tag to the
 * text buffer they are called with, so a test sees which hooks ran and in which order. */
#include <string.h>

#include "velmd/module.h"

/* Results of the registrations made by the entry point, for the test to read with dlsym. */
int probe_results[4];

static __attribute__((unused)) int append(void* buffer, const char* tag) {
  if (buffer != NULL) strcat((char*)buffer, tag);
  return 0;
}

#if defined(PROBE_ORDER0)
static int m0p10(void* b) {
  return append(b, "m0p10 ");
}
static int m0p5(void* b) {
  return append(b, "m0p5 ");
}
static int m0dup(void* b) {
  return append(b, "m0dup ");
}
int initialize_20031000(ModuleContext* context) {
  probe_results[0] = context->register_hook(context, HOOK_COLLECTOR_INIT, 10, m0p10);
  probe_results[1] = context->register_hook(context, HOOK_COLLECTOR_INIT, 5, m0p5);
  probe_results[2] = context->register_hook(context, HOOK_COLLECTOR_INIT, 10, m0dup);
  probe_results[3] = context->register_hook(context, 7, 1, m0dup);
  return 0;
}
#elif defined(PROBE_ORDER1)
static int m1p10(void* b) {
  return append(b, "m1p10 ");
}
int initialize_20031000(ModuleContext* context) {
  probe_results[0] = context->register_hook(context, HOOK_COLLECTOR_INIT, 10, m1p10);
  return 0;
}
#elif defined(PROBE_NO_ENTRY)
int initialize_20031001(ModuleContext* context) {
  (void)context;
  return 0;
}
#elif defined(PROBE_ENTRY_FAILS)
int initialize_20031000(ModuleContext* context) {
  (void)context;
  return 1;
}
#elif defined(PROBE_MASTER_INIT_FAILS)
static int fail(void* unused) {
  (void)unused;
  return 1;
}
int initialize_20031000(ModuleContext* context) {
  return context->register_hook(context, HOOK_MASTER_INIT, 0, fail);
}
#elif defined(PROBE_COLLECTOR_INIT_FAILS)
static int fail(void* unused) {
  (void)unused;
  return 1;
}
int initialize_20031000(ModuleContext* context) {
  return context->register_hook(context, HOOK_COLLECTOR_INIT, 0, fail);
}
#else
#error "no PROBE_* variant chosen"
#endif
