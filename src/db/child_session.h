// The last step of a child's start, after child_start: its own database session. It belongs with
// the sessions, not with the process steps of core/child.h, which know nothing of the database.
#pragma once

// Opens the session from the settings into g_child.db; without one the child ends through
// g_child.exit_fn(1).
void child_open_session();
