#include <fcntl.h>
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

// The pid file is often in a directory that others can write to (/tmp, a shared /run): what lies
// at its path is only used when it is a plain file there, never through a link to another file,
// and never a fifo or a device that would block the start.
int open_plain(const char* path, int flags) {
  const int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

// The pid a pid file holds, or 0 when it cannot be read.
pid_t pidfile_pid(const char* path) {
  const int fd = open_plain(path, O_RDONLY);
  if (fd < 0) return 0;
  char buf[1001];
  const ssize_t n = read(fd, buf, 1000);
  close(fd);
  if (n < 0) return 0;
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
  const int fd = open_plain(path, O_WRONLY | O_CREAT);
  if (fd < 0) {
    struct stat st {};
    if (lstat(path, &st) == 0 && (!S_ISREG(st.st_mode) || st.st_nlink != 1)) {
      log_write(3, "pidfile %s is %s - refused: remove it, or set pidfile to a path of its own", path,
                S_ISLNK(st.st_mode)   ? "a symbolic link"
                : S_ISREG(st.st_mode) ? "a hard link to another file"
                                      : "not a regular file");
      return -3;
    }
    log_write(3, "can't open pidfile %s", path);
    return -1;
  }
  char text[24];
  const int length = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  bool ok = ftruncate(fd, 0) == 0 && write(fd, text, static_cast<size_t>(length)) == length;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    log_write(3, "can't write into pidfile %s", path);
    return -2;
  }
  return 0;
}
