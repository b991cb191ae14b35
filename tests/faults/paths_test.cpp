// Fault paths that must end instead of hanging: a crash report that cannot be written, a statement
// that breaks every connection it arrives on, a daemon started with SIGCHLD ignored.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "anomaly/detectors.h"
#include "anomaly/feed_thread.h"
#include "core/log.h"
#include "core/process.h"
#include "db/db_session.h"
#include "harness.h"

namespace {

// Waits for a child up to `seconds`; its raw wait status, or -1 (the child is then killed).
int wait_bounded(pid_t pid, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void install_crash_handler() {
  struct sigaction segv {};
  segv.sa_sigaction = crash_handler;
  segv.sa_flags = SA_SIGINFO;
  sigemptyset(&segv.sa_mask);
  sigaction(SIGSEGV, &segv, nullptr);
  crash_handler_prepare();
}

TEST(CrashHandler, ReportsTheFaultAndExitsWithStatusOne) {
  const std::string dir = harness::temp_dir("velm-crash");
  const std::string log = dir + "/child.log";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    log_open("w9", LOG_TARGET_STDERR, 0);
    log_set_level(7);
    install_crash_handler();
    raise(SIGSEGV);
    _exit(42);  // not reached: the handler ends the process
  }
  const int status = wait_bounded(pid, 60);
  ASSERT_NE(status, -1) << "the crashed child did not end";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string text = harness::read_file(log);
  EXPECT_NE(text.find("got sigSEGV at address: 0x"), std::string::npos) << text;
  EXPECT_NE(text.find("backtrace "), std::string::npos) << text;
  harness::run_command("rm -rf " + dir, nullptr);
}

// A fault on the detector thread of a data process: the crash line and back-trace are written and
// the process ends with status 1, as for a fault on its main thread.
void fault_while_counting(CollectorDetectors*, const DetectorRow&, const FlowExt*) {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

TEST(CrashHandler, AFaultOnTheDetectorThreadIsReported) {
  const std::string dir = harness::temp_dir("velm-crash-thread");
  const std::string log = dir + "/child.log";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    log_open("d0", LOG_TARGET_STDERR, 0);
    log_set_level(7);
    install_crash_handler();
    if (!feeder_start(fault_while_counting)) _exit(40);
    feeder_push(nullptr, DetectorRow{}, nullptr);
    feeder_wait();
    _exit(42);  // not reached: the fault ends the process
  }
  const int status = wait_bounded(pid, 60);
  ASSERT_NE(status, -1) << "the crashed child did not end";
  const std::string text = harness::read_file(log);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                 << text;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(text.find("got sigSEGV at address: 0x"), std::string::npos) << text;
  EXPECT_NE(text.find("backtrace "), std::string::npos) << text;
  harness::run_command("rm -rf " + dir, nullptr);
}

TEST(CrashHandler, AReportThatCannotBeWrittenDoesNotHangTheProcess) {
  // The log goes to a pipe that is full and never read: writing the report blocks, as a crash
  // inside syslog or malloc would. The process must still end, so that its master restarts it.
  pid_t pid = fork();
  if (pid == 0) {
    int fds[2];
    if (pipe(fds) != 0) _exit(40);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    char junk[4096] = {};
    while (write(fds[1], junk, sizeof junk) > 0) {
    }
    fcntl(fds[1], F_SETFL, 0);
    dup2(fds[1], 2);
    log_open("w9", LOG_TARGET_STDERR, 0);
    log_set_level(7);
    install_crash_handler();
    raise(SIGSEGV);
    _exit(42);
  }
  const int status = wait_bounded(pid, 60);
  ASSERT_NE(status, -1) << "the crash report hung the process";
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGALRM);
}

TEST(DbQuery, AStatementThatBreaksEveryConnectionReturns) {
  harness::PrivateServer server;
  ASSERT_TRUE(server.start());
  const harness::ServerAddress a = server.address();
  {
    DbSession* admin = db_open(a.host.c_str(), a.port, "mysql", "root", "", 1);
    ASSERT_NE(admin, nullptr);
    ASSERT_EQ(db_query(&admin, "SET GLOBAL max_allowed_packet=4096", 0), 0);
    db_close(&admin, 1);
  }
  // The server answers a statement above its packet limit by closing the connection: re-opening
  // and sending it again can never succeed, so the call must give up after its one re-open.
  const std::string huge = "SELECT '" + std::string(200000, 'x') + "'";
  for (int retries : {1, 3}) {
    SCOPED_TRACE(retries);
    pid_t pid = fork();
    if (pid == 0) {
      log_open("", LOG_TARGET_QUICK, 0);
      DbSession* s = db_open(a.host.c_str(), a.port, "mysql", "root", "", 1);
      if (s == nullptr) _exit(100);
      const int rc = db_query(&s, huge.c_str(), retries);
      // The session is usable afterwards.
      const int after = db_query(&s, "SELECT 1", 1);
      _exit(after == 0 ? -rc : 101);
    }
    const int status = wait_bounded(pid, 120);
    ASSERT_NE(status, -1) << "db_query kept re-opening";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(WEXITSTATUS(status) == 2 || WEXITSTATUS(status) == 3) << WEXITSTATUS(status);
  }
}

// velmd started the way a shell that ignores SIGCHLD would start it: the ignored disposition is
// inherited through exec.
pid_t start_with_sigchld_ignored(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    signal(SIGCHLD, SIG_IGN);
    std::vector<char*> args;
    for (const std::string& s : argv) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

using harness::eventually;

class SigchldIgnored : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = harness::temp_dir("velm-sigchld");
    port_ = harness::free_port(SOCK_DGRAM);
    db_.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (31,1,0,'chld',1," +
             std::to_string(port_) + ")");
    harness::write_file(
        dir_ + "/velmd.conf",
        harness::velmd_config(db_.server(), db_.name(), 1, dir_ + "/velmd.pid", "test_time_divisor=10\n"));
  }
  void TearDown() override { harness::run_command("rm -rf " + dir_, nullptr); }

  harness::TestDatabase db_{"sigchld"};
  std::string dir_;
  int port_ = 0;
};

TEST_F(SigchldIgnored, MasterStillCollectsAndRestartsItsChildren) {
  const std::string log = dir_ + "/velmd.log";
  pid_t master =
      start_with_sigchld_ignored({harness::binary_path("velmd"), "-d", "-c", dir_ + "/velmd.conf"}, log);
  int worker = 0;
  ASSERT_TRUE(
      eventually([&] { return (worker = harness::child_pid(harness::read_file(log), 0, port_)) > 0; }, 60))
      << harness::read_file(log);
  kill(worker, SIGKILL);
  int again = 0;
  EXPECT_TRUE(eventually(
      [&] {
        again = harness::child_pid(harness::read_file(log), 0, port_);
        return again > 0 && again != worker;
      },
      60))
      << harness::read_file(log);
  const std::string text = harness::read_file(log);
  EXPECT_NE(text.find("child [family=0,id=" + std::to_string(port_) + ",pid=" + std::to_string(worker) +
                      "] exited"),
            std::string::npos)
      << text;
  kill(master, SIGTERM);
  EXPECT_NE(wait_bounded(master, 60), -1);
}

TEST_F(SigchldIgnored, BackgroundStartReturnsAndTheDaemonRuns) {
  const std::string log = dir_ + "/start.log";
  pid_t first = start_with_sigchld_ignored({harness::binary_path("velmd"), "-c", dir_ + "/velmd.conf"}, log);
  // The first process waits for the intermediate one and returns once the daemon is on its way.
  const int status = wait_bounded(first, 60);
  ASSERT_NE(status, -1) << "the starting process never returned";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << harness::read_file(log);
  int daemon = 0;
  ASSERT_TRUE(eventually(
      [&] {
        daemon = atoi(harness::read_file(dir_ + "/velmd.pid").c_str());
        return daemon > 0 && daemon != first && kill(daemon, 0) == 0;
      },
      30));
  kill(daemon, SIGTERM);
  // Its shutdown removes the pid file last.
  EXPECT_TRUE(eventually([&] { return access((dir_ + "/velmd.pid").c_str(), F_OK) != 0; }, 60));
}

}  // namespace
