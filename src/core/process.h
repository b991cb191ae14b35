// What every child process shares: its title in process listings and its crash report.
#pragma once

#include <csignal>

int set_process_title(int argc, char** argv, int* cached_length, const char* title);
// SIGSEGV handler of every child: a bounded report, then _exit(1). Ends the process by SIGALRM
// when the report itself hangs.
void crash_handler(int signal, siginfo_t* info, void* context);
// Called where the handler is installed: readies what the report would otherwise set up in a crash.
void crash_handler_prepare();
void log_backtrace();
