#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "core/log.h"
#include "main/master.h"

void daemonize() {
  log_write(5, "switching to background mode");
  signal(SIGTTOU, SIG_IGN);
  signal(SIGTTIN, SIG_IGN);
  signal(SIGTSTP, SIG_IGN);

  pid_t child = fork();
  if (child < 0) {
    log_stderr("fork() failed, can't run as daemon ...");
    master_shutdown(1);
  }
  if (child > 0) {
    int status = 0;
    pid_t got = -1;
    do {
      got = waitpid(child, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got == child && WIFEXITED(status) && WEXITSTATUS(status) == 3) _exit(0);
    log_stderr("2nd fork() failed, can't run as daemon ...");
    master_shutdown(1);
  }
  setpgid(0, 0);
  pid_t grandchild = fork();
  if (grandchild < 0) _exit(255);
  if (grandchild > 0) _exit(3);

  int in = open("/dev/null", O_RDONLY);
  int out = open("/dev/null", O_WRONLY);
  if (in >= 0) dup2(in, 0);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
  }
  if (in > 2) close(in);
  if (out > 2) close(out);
  setsid();
  if (chdir("/") != 0) {
    // Nothing depends on the directory any more; the restart changes back to the start directory.
  }
  log_write(5, "background mode started");
}
