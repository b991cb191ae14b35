#include "core/process.h"

#include <execinfo.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/helpers.h"
#include "core/log.h"

namespace {
// Longest the crash report may take before the process is ended without it.
constexpr unsigned kCrashReportSeconds = 3;
constexpr time_t kCrashPauseSeconds = 5;
}  // namespace

int set_process_title(int argc, char** argv, int* cached_length, const char* title) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return 1;
  if (*cached_length == 0) {
    const char* last = argv[argc - 1];
    *cached_length = static_cast<int>(last + strlen(last) - argv[0]);
  }
  int length = *cached_length;
  if (static_cast<int>(strlen(title)) >= length) return 1;
  memset(argv[0], 0, static_cast<size_t>(length));
  memcpy(argv[0], title, strlen(title));
  return 0;
}

void log_backtrace() {
  void* frames[200];
  int n = backtrace(frames, 200);
  char** symbols = backtrace_symbols(frames, n);
  int lines = 0;
  if (symbols != nullptr) {
    const char* previous = nullptr;
    for (int i = 0; i < n && lines < 8; ++i) {
      if (previous != nullptr && strcmp(previous, symbols[i]) == 0) continue;
      log_write(0, "backtrace %s", symbols[i]);
      previous = symbols[i];
      ++lines;
    }
    free(symbols);
    return;
  }
  for (int i = 0; i < n && lines < 8; ++i) {
    if (i > 0 && frames[i] == frames[i - 1]) continue;
    log_write(0, "backtrace %02d [0x%lx]", i, reinterpret_cast<unsigned long>(frames[i]));
    ++lines;
  }
}

void crash_handler(int signal, siginfo_t* info, void* context) {
  static volatile sig_atomic_t seen = 0;
  if (signal != SIGSEGV || seen) return;
  seen = 1;
  // The report uses calls that are not safe in a signal handler (formatting, syslog, the symbol
  // texts): a crash inside malloc or syslog could leave them waiting on a lock for good, and a
  // hung child would look alive to its master and keep its port. The alarm ends the process in
  // that case; the master then restarts it as it restarts any child that died.
  ::signal(SIGALRM, SIG_DFL);
  alarm(kCrashReportSeconds);
  if (context != nullptr) {
    unsigned long ip = 0;
#if defined(__x86_64__)
    ip = static_cast<unsigned long>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    ip = static_cast<unsigned long>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#endif
    unsigned long address = info != nullptr ? reinterpret_cast<unsigned long>(info->si_addr) : 0;
    log_write(0, "got sigSEGV at address: 0x%lx 0x%lx\n", address, ip);
    log_backtrace();
  }
  alarm(0);
  // The pause keeps a child that crashes at once from being restarted in a tight loop.
  timespec pause{kCrashPauseSeconds, 0};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
  _exit(1);
}

void crash_handler_prepare() {
  // backtrace() loads its unwinder on first use, which allocates: do that now, not in a crash.
  void* frame[1];
  backtrace(frame, 1);
}
