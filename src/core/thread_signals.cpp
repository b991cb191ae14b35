#include "core/thread_signals.h"

#include <pthread.h>

#include <initializer_list>

void thread_signals_block_for_helper(sigset_t* old) {
  sigset_t all;
  sigfillset(&all);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&all, fault);
  pthread_sigmask(SIG_SETMASK, &all, old);
}
