// Signal masks for the helper threads that some processes start beside their main loop.
#pragma once

#include <signal.h>

// Blocks every signal in the calling thread but the synchronous faults, and keeps the mask it had
// in `old`. A thread started while this mask holds inherits it: signals stay with the process's own
// thread, whose waits they are meant to interrupt, while a fault of the helper's own making still
// reaches the crash handler (blocked, the kernel would end the process at once, without the crash
// line and back-trace). Restore `old` with pthread_sigmask once the thread is started.
void thread_signals_block_for_helper(sigset_t* old);
