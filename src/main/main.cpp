#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/port_sockets.h"
#include "core/settings.h"
#include "main/cmdline.h"
#include "main/master.h"

int main(int argc, char** argv) {
  // An ignored SIGCHLD survives exec: children would then be reaped by the kernel and every wait
  // fail, so the master could neither collect nor restart them.
  signal(SIGCHLD, SIG_DFL);
  memset(&g_settings, 0, sizeof g_settings);
  g_settings.argc = argc;
  g_settings.argv = argv;
  if (getcwd(g_settings.start_dir, sizeof g_settings.start_dir) == nullptr) g_settings.start_dir[0] = '\0';

  log_open("init", LOG_TARGET_SYSLOG | LOG_TARGET_QUICK, LOG_DAEMON);
  parse_command_line(argc, argv, &g_settings);
  // A restart in place hands over the ports' sockets, with what their kernel queues hold; each is
  // checked before it is used. The name goes no further than this process.
  port_sockets_import(getenv(kPortSocketsVariable));
  unsetenv(kPortSocketsVariable);
  if (!g_settings.foreground) {
    // Nothing else inherited (for example from the process that executed a restart) stays open.
    for (int fd = 1000; fd >= 3; --fd) {
      if (!port_sockets_holds_fd(fd)) close(fd);
    }
  }
  if (g_settings.quiet) log_open("init", LOG_TARGET_SYSLOG, LOG_DAEMON);

  master_init();
  master_run();
  return 0;
}
