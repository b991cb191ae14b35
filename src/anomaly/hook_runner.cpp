#include "anomaly/hook_runner.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "core/log.h"

namespace {

struct Run {
  pid_t pid;
  int stderr_fd;  // non-blocking read end, -1 once closed
  std::string label;
  std::string stderr_text;  // at most kHookStderrKept bytes
  timespec deadline;
  int timeout_seconds;
  bool killed;
};

std::vector<Run> g_runs;
HookFigures g_figures{};
bool g_reaping = false;

timespec monotonic_now() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

bool passed(const timespec& deadline, const timespec& now) {
  return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// The anomalies process ignores SIGCHLD, which would have the kernel reap the runs before their
// status could be read: the default disposition keeps them for waitpid.
void keep_children_for_waitpid() {
  if (g_reaping) return;
  signal(SIGCHLD, SIG_DFL);
  g_reaping = true;
}

void drain(Run& run) {
  if (run.stderr_fd < 0) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(run.stderr_fd, buffer, sizeof buffer);
    if (n > 0) {
      const size_t room = kHookStderrKept - run.stderr_text.size();
      run.stderr_text.append(buffer, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) {
      close(run.stderr_fd);
      run.stderr_fd = -1;
    }
    return;
  }
}

// What the program wrote, on one log line: line breaks and other control characters become spaces
// so that it cannot forge lines of its own.
std::string printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7F ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void report_end(const Run& run, int status) {
  const std::string err = printable(run.stderr_text);
  if (run.killed) {
    ++g_figures.timeouts;
    log_write(4, "incident hook for %s killed after %d s; stderr: %s", run.label.c_str(), run.timeout_seconds,
              err.c_str());
    return;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    log_write(6, "incident hook for %s ended with status 0", run.label.c_str());
    return;
  }
  ++g_figures.failures;
  if (WIFEXITED(status)) {
    log_write(3, "incident hook for %s failed with status %d; stderr: %s", run.label.c_str(),
              WEXITSTATUS(status), err.c_str());
  } else {
    log_write(3, "incident hook for %s ended by signal %d; stderr: %s", run.label.c_str(),
              WIFSIGNALED(status) ? WTERMSIG(status) : 0, err.c_str());
  }
}

// In the child between fork and execve: only calls that are safe there.
[[noreturn]] void exec_child(const char* path, int input_fd, int null_fd, int err_fd, char* const* argv,
                             char* const* envp, pid_t parent) {
  setpgid(0, 0);
  // Killed with the process, which can then no longer hold it to its time limit.
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (getppid() != parent) _exit(126);
  if (dup2(input_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(126);
  if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < 65536; ++fd) close(fd);  // kernels before close_range
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ignored signals stay ignored across execve: the program gets the ordinary dispositions.
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  // No rights beyond the account's: no set-user-id or file-capability gains, no capabilities kept
  // through the execve, and for an account that is still root, none gained from being root.
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  if (geteuid() == 0 || getuid() == 0) {
    prctl(PR_SET_SECUREBITS,
          SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED |
              SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED,
          0, 0, 0);
    for (int cap = 0; cap <= 63; ++cap) {
      if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) break;
    }
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capset, &header, data) != 0) _exit(126);
  if (chdir("/") != 0) _exit(126);
  execve(path, argv, envp);
  _exit(127);
}

}  // namespace

pid_t hook_start(const char* path, const std::string& input, const std::vector<std::string>& env,
                 const std::string& label, int timeout_seconds) {
  keep_children_for_waitpid();
  // The input sits in an unlinked memory file: the program reads it at its own pace and the
  // process never waits on a full pipe.
  const int input_fd = memfd_create("velmd-hook-input", MFD_CLOEXEC);
  int err_pipe[2] = {-1, -1};
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  bool ready = input_fd >= 0 && null_fd >= 0 && pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) == 0;
  for (size_t done = 0; ready && done < input.size();) {
    const ssize_t n = write(input_fd, input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ready = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (ready) ready = lseek(input_fd, 0, SEEK_SET) == 0;

  // Everything the child needs is in place before the fork: it allocates nothing.
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(path), nullptr};

  pid_t pid = -1;
  int error = errno;
  if (ready) {
    const pid_t self = getpid();
    pid = fork();
    error = errno;
    if (pid == 0) exec_child(path, input_fd, null_fd, err_pipe[1], argv, envp.data(), self);
  }
  if (input_fd >= 0) close(input_fd);
  if (null_fd >= 0) close(null_fd);
  if (err_pipe[1] >= 0) close(err_pipe[1]);
  if (pid < 0) {
    if (err_pipe[0] >= 0) close(err_pipe[0]);
    ++g_figures.failures;
    log_write(3, "incident hook for %s not started [%d]", label.c_str(), error);
    return -1;
  }
  // Also here, so that a kill at the time limit reaches the group even before the child ran.
  setpgid(pid, pid);
  ++g_figures.runs;
  Run run{pid, err_pipe[0], label, {}, monotonic_now(), timeout_seconds, false};
  run.deadline.tv_sec += timeout_seconds;
  g_runs.push_back(std::move(run));
  log_write(6, "incident hook for %s started (pid %d)", label.c_str(), static_cast<int>(pid));
  return pid;
}

void hook_poll() {
  const timespec now = monotonic_now();
  for (size_t i = 0; i < g_runs.size();) {
    Run& run = g_runs[i];
    drain(run);
    int status = 0;
    const pid_t ended = waitpid(run.pid, &status, WNOHANG);
    if (ended == run.pid || (ended < 0 && errno == ECHILD)) {
      // Whatever a left-behind member of its group still writes is not waited for.
      drain(run);
      if (run.stderr_fd >= 0) close(run.stderr_fd);
      if (ended == run.pid) {
        report_end(run, status);
      } else {
        ++g_figures.failures;
        log_write(3, "incident hook for %s: its status was lost", run.label.c_str());
      }
      g_runs.erase(g_runs.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (!run.killed && passed(run.deadline, now)) {
      kill(-run.pid, SIGKILL);
      kill(run.pid, SIGKILL);  // in case it had not yet made its group
      run.killed = true;
    }
    ++i;
  }
}

int hook_running() {
  return static_cast<int>(g_runs.size());
}

const HookFigures& hook_figures() {
  return g_figures;
}

void hook_kill_all() {
  for (Run& run : g_runs) {
    kill(-run.pid, SIGKILL);
    kill(run.pid, SIGKILL);
    waitpid(run.pid, nullptr, 0);
    if (run.stderr_fd >= 0) close(run.stderr_fd);
    log_write(4, "incident hook for %s killed at the process's end", run.label.c_str());
  }
  g_runs.clear();
}
