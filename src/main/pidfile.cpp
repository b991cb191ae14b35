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
#include "main/master.h"

namespace {

std::string exe_of(const std::string& proc_dir) {
  char buf[4096];
  ssize_t n = readlink((proc_dir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  std::string path(buf);
  const std::string deleted = " (deleted)";  // an executable replaced by an upgrade
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.resize(path.size() - deleted.size());
  }
  return path;
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// A stale pid file may name any process by now: only an instance of this daemon is signalled.
bool pid_is_velmd(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::string theirs = exe_of("/proc/" + std::to_string(pid));
  if (theirs.empty()) return false;
  return theirs == exe_of("/proc/self") || base_name(theirs) == "velmd";
}

int pidfile_claim(const char* path, int take_over) {
  if (take_over) {
    if (FILE* f = fopen(path, "r")) {
      char buf[1001];
      size_t n = fread(buf, 1, 1000, f);
      bool read_error = ferror(f) != 0;
      fclose(f);
      if (!read_error) {
        buf[n] = '\0';
        pid_t pid = static_cast<pid_t>(atoi(buf));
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
