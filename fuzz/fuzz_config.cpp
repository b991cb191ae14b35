// The configuration loader on arbitrary file contents: it must reject or accept, never crash, and
// never leave partial settings behind.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/config.h"
#include "core/log.h"
#include "core/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = [] {
    log_open("", LOG_TARGET_NONE, 0);
    log_set_level(-1);
    return memfd_create("velmd.conf", 0);
  }();
  if (fd < 0) return 0;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

  Settings s{};
  ConfigVariable table[32];
  int rows = settings_variable_table(&s, table, 32);
  FILE* saved = stderr;
  stderr = fopen("/dev/null", "w");
  int rc = config_load(path, table, rows);
  fclose(stderr);
  stderr = saved;
  if (rc != 0 && (s.unit_id != 0 || s.pidfile != nullptr || s.hostname != nullptr)) abort();
  if (rc == 0) {
    for (ConfigEntry* e = config_section_entries("main"); e != nullptr; e = e->next) {
      if (e->name[0] == '\0') abort();  // an empty name is never accepted
    }
  }
  config_free();
  return 0;
}
