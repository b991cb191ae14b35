#include <sys/ipc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/helpers.h"
#include "core/log.h"
#include "core/velmd_process.h"
#include "main/master.h"
#include "ring/ring.h"

namespace {

// The pid a pid file holds, or 0 when it cannot be read.
pid_t pidfile_pid(const char* path) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) return 0;
  char buf[1001];
  size_t n = fread(buf, 1, 1000, f);
  bool read_error = ferror(f) != 0;
  fclose(f);
  if (read_error) return 0;
  buf[n] = '\0';
  return static_cast<pid_t>(atoi(buf));
}

}  // namespace

// Another unit given the same pid file would be stopped by the take-over. Its ring tells it apart
// from an older instance of this unit: it lies under another key than this unit's.
bool pidfile_other_unit(const char* path, int unit_id) {
  const pid_t pid = pidfile_pid(path);
  if (pid == 0 || pid == getpid() || !pid_is_velmd(pid)) return false;
  key_t keys[8];
  const int n = ring_keys_of(pid, keys, 8);
  // No ring to be seen (not made yet, or in another IPC namespace): taken over as ever.
  if (n == 0) return false;
  const key_t own = ftok(path, unit_id & 0xff);
  for (int i = 0; i < n; ++i) {
    if (keys[i] == own || keys[i] == kRingStaticKey) return false;
  }
  log_write(3, "pidfile %s belongs to velmd %d of another unit - each unit needs a pidfile of its own", path,
            static_cast<int>(pid));
  return true;
}

int pidfile_claim(const char* path, int take_over) {
  if (take_over) {
    const pid_t pid = pidfile_pid(path);
    if (pid != 0 && pid != getpid() && pid_is_velmd(pid)) {
      log_write(4, "process %d using my pidfile... sending sigterm", static_cast<int>(pid));
      kill(pid, SIGTERM);
      sleep_seconds(1);
      for (int check = 1; check <= 10; ++check) {
        FILE* still = fopen(path, "r");
        if (still == nullptr) break;
        fclose(still);
        if (check < 10) sleep_seconds(1);
      }
      kill(pid, SIGKILL);
      log_write(4, "pidfile control taken");
    }
  }
  FILE* f = fopen(path, "w");
  if (f == nullptr) {
    log_write(3, "can't open pidfile %s", path);
    return -1;
  }
  int ok = fprintf(f, "%d\n", static_cast<int>(getpid())) > 0;
  if (fclose(f) != 0) ok = 0;
  if (!ok) {
    log_write(3, "can't write into pidfile %s", path);
    return -2;
  }
  return 0;
}
