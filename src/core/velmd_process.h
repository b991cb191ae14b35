// Whether a pid names a running instance of this daemon: asked before a pid file or an IPC key that
// another process holds is taken over.
#pragma once

#include <sys/types.h>

// True for a live process whose executable is this program's or is named velmd (a stale pid may
// name any process by now).
bool pid_is_velmd(pid_t pid);
