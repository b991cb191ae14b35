/*
 * Decides by path and owner whether a socket may serve the database session: paths outside the
 * open places pass at once, the others only when their owner passes db_socket_owner_trusted.
 */
#include "db/socket_owner.h"

#include <pwd.h>

#include <cstring>
#include <set>
#include <string>

#include "core/log.h"

namespace {

bool in_open_place(const char* path) {
  return strncmp(path, "./", 2) == 0 || strncmp(path, "/tmp/", 5) == 0 || strchr(path, '/') == nullptr;
}

}  // namespace

bool db_socket_owner_trusted(uid_t uid) {
  if (uid == 0) return true;
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  // A missing account is no error for getpwnam_r: it returns 0 and leaves `found` null, hence both
  // checks.
  return getpwnam_r("mysql", &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
         found->pw_uid == uid;
}

bool db_socket_usable(const char* path, const struct stat& st) {
  if (!in_open_place(path) || db_socket_owner_trusted(st.st_uid)) return true;
  // The search runs at every re-open: one message per path is enough.
  static std::set<std::string> told;
  if (told.insert(path).second) {
    log_write(4, "MySQL socket [%s] skipped: owned by uid %u, neither root nor the server's account", path,
              static_cast<unsigned>(st.st_uid));
  }
  return false;
}
