// Whose socket the database session may talk to when it finds one by searching.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// Whether the socket found at `path` (its stat in `st`) may be used. Sockets found in places any
// local user can write to (the working directory, /tmp) would let that user pose as the database and
// hand the daemon its whole configuration: those are used only when owned by root or by the
// server's account ("mysql"), and skipped with a message (once per path) otherwise. Sockets in the
// server's own directories are always used.
bool db_socket_usable(const char* path, const struct stat& st);

// Whether `uid` is root or the server's account.
bool db_socket_owner_trusted(uid_t uid);
