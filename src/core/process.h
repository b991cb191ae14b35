// What every child process shares: its title in process listings and its crash report.
#pragma once

#include <csignal>

int set_process_title(int argc, char** argv, int* cached_length, const char* title);
void crash_handler(int signal, siginfo_t* info, void* context);
void log_backtrace();
