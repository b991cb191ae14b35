/*
 * Formats a message once and sends it to every target whose bit is set. The logger's state is
 * global to the process: log_open replaces the tag and targets, log_close returns to bare lines on
 * standard error, and the level outlives both. No lock guards this state.
 */
#include "core/log.h"

#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/log_sink.h"

namespace {

struct LoggerState {
  int targets = LOG_TARGET_QUICK;
  int max_level = 5;
  char tag[32] = {};
  FILE* console = nullptr;
};

LoggerState g_log;

void default_syslog(int priority, const char* line) {
  // The line goes in as an argument, so a percent sign in a message is not taken for a conversion.
  syslog(priority, "%s", line);
}
LogSyslogFn g_syslog_fn = default_syslog;
const char* g_console_path = "/dev/console";

struct LevelInfo {
  const char* line_tag;
  int priority;
};

// Indexed by level. Levels 0, 1, 2, 5 and 6 share one syslog priority, so there the tag in the
// line is what tells them apart.
constexpr LevelInfo kLevels[8] = {
    {"<EMRG>", LOG_NOTICE},  {"<ALRM>", LOG_NOTICE}, {"<CRIT>", LOG_NOTICE}, {"<ERR>", LOG_ERR},
    {"<WARN>", LOG_WARNING}, {"<NOTE>", LOG_NOTICE}, {"<INFO>", LOG_NOTICE}, {"<DBG>", LOG_DEBUG},
};

void write_full_line(FILE* out, const char* line_tag, const char* message) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  // tm_year counts from 1900 and tm_mon from 0, hence the remainder and the + 1 below: a tm_year
  // of 125 prints as 25.
  tm local{};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &local);
  // One formatted write per line so that lines of different processes interleave whole.
  fprintf(out, "%02d/%02d/%02d %02d:%02d:%02d.%03d [%d]%s%s: %s\n", local.tm_year % 100, local.tm_mon + 1,
          local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 1000),
          static_cast<int>(getpid()), g_log.tag, line_tag, message);
  fflush(out);
}

void close_outputs() {
  if (g_log.targets & LOG_TARGET_SYSLOG) closelog();
  if ((g_log.targets & LOG_TARGET_CONSOLE) && g_log.console != nullptr) {
    fclose(g_log.console);
    // Without the reset, a later write or close would use a stream that is already closed.
    g_log.console = nullptr;
  }
}

}  // namespace

void log_write(int level, const char* format, ...) {
  if (g_log.max_level < 0 || level > g_log.max_level) return;
  char message[1000];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  // Keeps the table index in range: a maximum of 9 would let level 8 past the first check, and a
  // negative level passes it too.
  if (level < 0 || level > 7) return;
  const LevelInfo& info = kLevels[level];

  if (g_log.targets & LOG_TARGET_SYSLOG) {
    // Room for the longest line: 31 characters of tag, 6 of line tag, 2 of separator and 999 of
    // message make 1038, plus the terminator.
    char line[1100];
    snprintf(line, sizeof line, "%s%s: %s", g_log.tag, info.line_tag, message);
    g_syslog_fn(info.priority, line);
  }
  if ((g_log.targets & LOG_TARGET_CONSOLE) && g_log.console != nullptr) {
    write_full_line(g_log.console, info.line_tag, message);
  }
  if (g_log.targets & LOG_TARGET_STDERR) write_full_line(stderr, info.line_tag, message);
  if (g_log.targets & LOG_TARGET_QUICK) {
    fprintf(stderr, "%s\n", message);
    fflush(stderr);
  }
}

int log_open(const char* tag, int targets, int facility) {
  if (g_log.targets != LOG_TARGET_QUICK) {
    close_outputs();
    g_log.targets = LOG_TARGET_QUICK;
  }
  memset(g_log.tag, 0, sizeof g_log.tag);
  // One byte less than the array, so the zero from the memset still ends a cut tag.
  if (tag != nullptr) strncpy(g_log.tag, tag, sizeof g_log.tag - 1);
  g_log.targets = targets;
  if (targets & LOG_TARGET_SYSLOG)
    openlog("velmd", LOG_PID | LOG_CONS | LOG_NDELAY, facility == 0 ? LOG_DAEMON : facility);
  if (targets & LOG_TARGET_CONSOLE) {
    g_log.console = fopen(g_console_path, "w");
    if (g_log.console == nullptr) {
      // The targets are already set, so this reaches syslog if it was asked for; the console is
      // skipped because its stream is null. The logger stays usable despite the -1.
      log_write(2, "error while opening file /dev/console");
      return -1;
    }
  }
  return 0;
}

void log_set_level(int level) {
  g_log.max_level = level;
}

void log_close() {
  close_outputs();
  g_log.targets = LOG_TARGET_QUICK;
}

void log_stderr(const char* format, ...) {
  char message[256];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  fprintf(stderr, "Error: %s\n", message);
  fflush(stderr);
}

int log_targets() {
  return g_log.targets;
}
int log_level() {
  return g_log.max_level;
}
const char* log_tag() {
  return g_log.tag;
}

void log_set_syslog_function(LogSyslogFn fn) {
  g_syslog_fn = fn != nullptr ? fn : default_syslog;
}
void log_set_console_path(const char* path) {
  g_console_path = path != nullptr ? path : "/dev/console";
}
