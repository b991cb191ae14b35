// Process-wide logging: one logger per process, re-opened by every child with its own tag.
#pragma once

// Target bits; the configuration names them NONE, QUICK, STDERR, SYSLOG, CONSOLE, SYSCON.
enum LogTarget : int {
  LOG_TARGET_NONE = 0,
  LOG_TARGET_QUICK = 1,    // bare message on standard error
  LOG_TARGET_STDERR = 2,   // time-stamped line on standard error
  LOG_TARGET_SYSLOG = 4,   // one syslog record
  LOG_TARGET_CONSOLE = 8,  // time-stamped line on /dev/console
  LOG_TARGET_SYSCON = LOG_TARGET_SYSLOG | LOG_TARGET_CONSOLE,
};

void log_write(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int log_open(const char* tag, int targets, int facility);
void log_set_level(int level);
void log_close();
void log_stderr(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Read-only views for callers that must know where lines go (tests, the crash path).
int log_targets();
int log_level();
const char* log_tag();
