/*
 * Connects a child process to the configured database, treating failure as fatal.
 */
#include "db/child_session.h"

#include "core/child.h"
#include "core/settings.h"
#include "db/db_session.h"

void child_open_session() {
  g_child.db = db_open(g_settings.hostname, g_settings.port, g_settings.database, g_settings.username,
                       g_settings.password, 0);
  // No message is needed here: db_open, called with quiet 0, has logged the reason.
  if (g_child.db == nullptr) g_child.exit_fn(1);
}
