// Seams for tests of the logger: where syslog records and console lines go.
#pragma once

using LogSyslogFn = void (*)(int priority, const char* line);

void log_set_syslog_function(LogSyslogFn fn);  // nullptr restores syslog(3)
void log_set_console_path(const char* path);   // nullptr restores /dev/console
