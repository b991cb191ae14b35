// The network anomalies process as a real forked process against the test MariaDB: it correlates
// on start and then periodically, publishes its pid, and ends with the messages operators look for
// on a stop signal, a lost master or an unreachable database. Intervals are shortened through the
// test time divisor.
#include "anomaly/na_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "core/clock_guard.h"
#include "core/log.h"
#include "core/settings.h"
#include "harness.h"

namespace {

constexpr int kUnit = 1;

using harness::eventually;

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

volatile sig_atomic_t g_hups = 0;
void count_hup(int) {
  g_hups = g_hups + 1;
}

// Forks the process of `kUnit` with its output in `log`, as the master's pool would. With a
// `middle` process in between, the returned pid is the middle one's and the process's own is read
// from the log; the middle process exits when its standard input is closed, so that the test can
// take the master away.
class AnomalyProcess {
 public:
  AnomalyProcess(const harness::TestDatabase& db, int db_port, const std::string& log, bool middle)
      : log_(log) {
    int gate[2];
    if (pipe(gate) != 0) return;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ != 0) {
      close(gate[0]);
      gate_ = gate[1];
      return;
    }
    close(gate[1]);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    g_settings = Settings{};
    g_settings.unit_id = kUnit;
    g_settings.type = LOG_TARGET_STDERR;
    g_settings.level = LOG_DEBUG;
    g_settings.facility = LOG_DAEMON;
    g_settings.hostname = strdup(db.server().host.c_str());
    g_settings.port = db_port;
    g_settings.database = strdup(db.name().c_str());
    g_settings.username = "root";
    g_settings.password = "";
    clock_guard_set_divisor(60);
    if (middle && fork() != 0) {
      char byte;
      while (read(gate[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    close(gate[0]);
    network_anomalies_main(kUnit);
  }
  ~AnomalyProcess() {
    if (gate_ >= 0) close(gate_);
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void release_master() {
    close(gate_);
    gate_ = -1;
  }
  // Exit status, 128 + signal, or -1 when it did not end within `seconds`.
  int wait(double seconds, pid_t pid = 0) {
    int status = 0;
    const pid_t target = pid != 0 ? pid : pid_;
    if (!eventually([&] { return waitpid(target, &status, WNOHANG) == target; }, seconds)) return -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  std::string log() const { return harness::read_file(log_); }
  bool wait_for_log(const std::string& text, double seconds) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, seconds);
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int gate_ = -1;
  int status_ = -1;
};

class NaProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = harness::temp_dir("velm-na");
    db_.exec("INSERT INTO x_coll (id,id_unit,enabled,port) VALUES (1," + std::to_string(kUnit) + ",1,2055)");
    db_.exec("INSERT INTO x_na_cfg (cid,na,e_inf) VALUES (1,1,0)");
  }
  void TearDown() override { harness::run_command("rm -rf '" + dir_ + "'", nullptr); }
  void add_finding(int32_t dt) {
    db_.exec("INSERT INTO x_na_an (cid,dt,na,srct,src,dstt,dst,prb) VALUES (1," + std::to_string(dt) +
             ",1,1,167772161,1,167772162,0.5)");
  }
  std::string uncorrelated() { return db_.value("SELECT count(*) FROM x_na_an WHERE id_al IS NULL"); }

  harness::TestDatabase db_{"na_process"};
  std::string dir_;
};

TEST_F(NaProcess, CorrelatesPeriodicallyAndStopsOnSignals) {
  struct Case {
    int sig;
    const char* message;
  };
  const Case cases[] = {{SIGTERM, "got sigTERM -> terminate"},
                        {SIGINT, "got sigINT -> terminate"},
                        {SIGQUIT, "got sigQUIT -> terminate"}};
  signal(SIGHUP, count_hup);
  const auto now = static_cast<int32_t>(time(nullptr));
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    add_finding(now - 600 + round++);
    AnomalyProcess p(db_, db_.server().port, dir_ + "/n1.log", false);
    ASSERT_TRUE(p.wait_for_log("Network anomalies process id=1 started ...", 30)) << p.log();
    EXPECT_TRUE(eventually([&] { return uncorrelated() == "0"; }, 30)) << p.log();
    // Later findings are picked up by the periodic pass.
    add_finding(now - 300 + round);
    EXPECT_TRUE(eventually([&] { return uncorrelated() == "0"; }, 30)) << p.log();
    EXPECT_TRUE(eventually(
        [&] {
          return db_.value("SELECT value FROM x_stat WHERE id='u1_n1' AND name='pid'") ==
                 std::to_string(p.pid());
        },
        30));

    // SIGHUP goes to the master (this test) and the process carries on.
    const int hups = g_hups;
    kill(p.pid(), SIGHUP);
    EXPECT_TRUE(eventually([&] { return g_hups == hups + 1; }, 30));
    EXPECT_TRUE(p.wait_for_log("got sigHUP -> sent to master", 30));

    kill(p.pid(), c.sig);
    EXPECT_EQ(p.wait(30), 0) << p.log();
    const std::string log = p.log();
    EXPECT_EQ(count_of(log, c.message), 1) << log;
    EXPECT_EQ(count_of(log, "Netwok anomalies process 1 finished"), 1) << log;
  }
  signal(SIGHUP, SIG_DFL);
  EXPECT_EQ(db_.value("SELECT count(*) FROM x_na_al"), "1");
  EXPECT_EQ(db_.value("SELECT count(*) FROM x_na_an WHERE id_al=(SELECT id FROM x_na_al)"), "6");
}

TEST_F(NaProcess, EndsWhenItsMasterIsGone) {
  // Orphans come back to this test, which can then see how the process ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  AnomalyProcess p(db_, db_.server().port, dir_ + "/n1.log", true);
  ASSERT_TRUE(p.wait_for_log("Network anomalies process id=1 started ...", 30)) << p.log();
  ASSERT_TRUE(
      eventually([&] { return !db_.value("SELECT value FROM x_stat WHERE id='u1_n1'").empty(); }, 30));
  const pid_t child = std::stoi(db_.value("SELECT value FROM x_stat WHERE id='u1_n1' AND name='pid'"));
  p.release_master();
  EXPECT_EQ(p.wait(30), 0);  // the master
  EXPECT_EQ(p.wait(30, child), 1) << p.log();
  const std::string log = p.log();
  EXPECT_EQ(count_of(log, "master process lost... exiting"), 1) << log;
  EXPECT_EQ(count_of(log, "Netwok anomalies process 1 finished"), 1) << log;
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(NaProcess, EndsWithoutDatabase) {
  AnomalyProcess p(db_, harness::free_port(SOCK_STREAM), dir_ + "/n1.log", false);
  EXPECT_EQ(p.wait(30), 1) << p.log();
  const std::string log = p.log();
  EXPECT_EQ(count_of(log, "Network anomalies process id=1 started ..."), 1) << log;
  EXPECT_EQ(count_of(log, "database connect error"), 1) << log;
  EXPECT_EQ(count_of(log, "Netwok anomalies process 1 finished"), 1) << log;
}

}  // namespace
