#include "main/cmdline.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/version.h"

void print_usage(const char* program, const char* format, ...) {
  printf("%s v%s\n", kDisplayName, kVersion);
  printf("\n");
  printf("Usage: %s [-dhqtv] [-c config_file]\n", program);
  printf(" -d\tRun on the foreground (don't daemonize).\n");
  printf(" -h\tDisplay help/usage screen.\n");
  printf(" -q\tQuiet mode - don't write messages to stderr during initialization.\n");
  printf(" -v\tDisplay program name, version and build date.\n");
  printf(" -c\tSpecify another configuration filename.\n\n");
  char message[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (message[0] != '\0') printf("%s\n\n", message);
  fflush(stdout);
  exit(1);
}

void parse_command_line(int argc, char** argv, Settings* s) {
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "velmd";
  opterr = 0;
  optind = 0;
  int c;
  while ((c = getopt(argc, argv, "-dhqvVc:")) != -1) {
    switch (c) {
      case 'd':
        s->foreground = true;
        break;
      case 'h':
        print_usage(program, "%s", "");
      case 'q':
        s->quiet = true;
        break;
      case 'v':
      case 'V':
        printf("%s v%s %s\n", kDisplayName, kVersion, kBuildDate);
        fflush(stdout);
        exit(0);
      case 'c':
        if (optarg != nullptr && optarg[0] != '\0') s->config_path = optarg;
        break;
      case 1:
        print_usage(program, "Error: unknown parameter %s", optarg);
      case '?':
        print_usage(program, "Error: unknown option -%c or missing argument...", optopt);
      default:
        print_usage(program, "Error: getopt() returned character code 0%o", static_cast<unsigned>(c));
    }
  }
}
