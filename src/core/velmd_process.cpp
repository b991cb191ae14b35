#include "core/velmd_process.h"

#include <signal.h>
#include <unistd.h>

#include <string>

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

bool pid_is_velmd(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  std::string theirs = exe_of("/proc/" + std::to_string(pid));
  if (theirs.empty()) return false;
  return theirs == exe_of("/proc/self") || base_name(theirs) == "velmd";
}
