#include "main/state_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/settings.h"

namespace {

void report_unusable(const char* dir, const char* why) {
  log_write(4, "state directory %s: %s - templates will not be kept across restarts", dir, why);
}

// The account the processes run as once the master drops root; -1 when they keep running as now.
bool account_ids(uid_t* uid, gid_t* gid) {
  const char* user = g_settings.user;
  if (geteuid() != 0 || user == nullptr || user[0] == '\0') return false;
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwnam_r(user, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
  *uid = found->pw_uid;
  *gid = found->pw_gid;
  return true;
}

}  // namespace

void state_dir_prepare() {
  const char* dir = g_settings.state_dir;
  if (dir == nullptr || dir[0] == '\0') return;
  struct stat st {};
  if (lstat(dir, &st) == 0) {
    if (!S_ISDIR(st.st_mode)) report_unusable(dir, "not a directory");
    return;
  }
  if (errno != ENOENT) {
    report_unusable(dir, strerror(errno));
    return;
  }
  // Only the last component is made: a missing parent is a mistake in the configuration, not
  // something to build a tree for.
  if (mkdir(dir, 0750) != 0) {
    report_unusable(dir, strerror(errno));
    return;
  }
  uid_t uid;
  gid_t gid;
  if (account_ids(&uid, &gid) && chown(dir, uid, gid) != 0) {
    report_unusable(dir, strerror(errno));
    return;
  }
  log_write(5, "state directory %s created", dir);
}
