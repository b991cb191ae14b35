// The command line of velmd.
#pragma once

#include "core/settings.h"

// Parses "-dhqvVc:" into `settings`; prints the version or usage screen and exits where asked to.
void parse_command_line(int argc, char** argv, Settings* settings);
[[noreturn]] void print_usage(const char* program, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
