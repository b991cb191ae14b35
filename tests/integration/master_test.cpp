// The master as a real process against the test MariaDB: children follow x_coll, die and come back,
// SIGHUP restarts in place, SIGTERM stops everything and leaves nothing behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "harness.h"

namespace {

using harness::Process;

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string cmdline(int pid) {
  std::string s = harness::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  return s.substr(0, s.find('\0'));
}

using harness::eventually;

// Whether a semaphore set ("sem") or segment ("shm") with this id exists, from the kernel's own list.
bool ipc_exists(const std::string& kind, const std::string& id) {
  std::istringstream lines(harness::read_file("/proc/sysvipc/" + kind));
  std::string line;
  std::getline(lines, line);  // heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string key, ipc_id;
    fields >> key >> ipc_id;
    if (ipc_id == id) return true;
  }
  return false;
}

std::string logged_id(const std::string& log, const std::string& what) {
  std::smatch m;
  std::regex re("assigned " + what + " with id (\\d+)");
  std::string last;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
    last = (*it)[1];
  }
  return last;
}

class MasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = harness::temp_dir("velm-master");
    pidfile_ = dir_ + "/velmd.pid";
    conf_ = dir_ + "/velmd.conf";
    harness::write_file(conf_, harness::velmd_config(db_, 1, pidfile_));
  }
  void TearDown() override { harness::run_command("rm -rf " + dir_, nullptr); }

  std::unique_ptr<Process> start() {
    return std::make_unique<Process>(
        std::vector<std::string>{harness::binary_path("velmd"), "-d", "-c", conf_}, dir_ + "/velmd.log");
  }

  harness::TestDatabase db_{"master"};
  std::string dir_, pidfile_, conf_;
};

TEST_F(MasterTest, SupervisesChildrenRestartsAndStopsCleanly) {
  db_.exec(
      "INSERT INTO x_coll (id_unit,id_db,name,enabled,port) VALUES "
      "(1,0,'a',1,2055),(1,0,'b',1,2055),(1,2,'c',1,9996),(1,0,'d',3,9997),(1,5,'e',0,9998),(2,7,'f',1,"
      "7777)");
  auto velmd = start();
  ASSERT_TRUE(velmd->wait_for_log("child [family=3,id=1,pid=", 30)) << velmd->log();
  std::string log = velmd->log();
  EXPECT_NE(log.find("Starting Velmora - version 4.2.3"), std::string::npos);
  EXPECT_NE(log.find("prepared ring buffer for 124996 flows"), std::string::npos);
  EXPECT_NE(log.find("unit 1 initialized"), std::string::npos);

  // One worker per distinct enabled port, one data and aggregation process per database id.
  for (auto [family, id] :
       std::vector<std::pair<int, int>>{{0, 2055}, {0, 9996}, {1, 0}, {1, 2}, {2, 0}, {2, 2}}) {
    EXPECT_NE(harness::child_pid(log, family, id), 0) << family << "/" << id;
  }
  for (auto [family, id] :
       std::vector<std::pair<int, int>>{{0, 9997}, {0, 9998}, {0, 7777}, {1, 5}, {1, 7}}) {
    EXPECT_EQ(harness::child_pid(log, family, id), 0) << family << "/" << id;
  }
  EXPECT_EQ(count_of(log, "child [family=0,id=2055,pid="), 1);
  // A child sets its title right after the fork that the log line reports: give it a moment.
  for (auto [family, id, title] : std::vector<std::tuple<int, int, std::string>>{
           {0, 2055, "velmd: w2055"}, {1, 2, "velmd: d2"}, {2, 0, "velmd: a0"}, {3, 1, "velmd: n1"}}) {
    const int pid = harness::child_pid(log, family, id);
    EXPECT_TRUE(eventually([&] { return cmdline(pid) == title; }, 5)) << title << ": " << cmdline(pid);
  }
  EXPECT_EQ(db_.value("SELECT enabled FROM x_coll WHERE name='d'"), "2");

  // The master's statistics rows.
  EXPECT_EQ(db_.value("SELECT value FROM x_stat WHERE id='u1' AND name='pid'"), std::to_string(velmd->pid()));
  EXPECT_NE(db_.value("SELECT value FROM x_stat WHERE id='u1' AND name='start'"), "");
  EXPECT_TRUE(std::regex_match(db_.value("SELECT value FROM x_stat WHERE id='u1' AND name='load'"),
                               std::regex(R"(\d+\.\d\d \d+\.\d\d \d+\.\d\d)")));
  EXPECT_NE(db_.value("SELECT value FROM x_stat WHERE id='u1' AND name='udp_in'"), "");

  // enabled=3 counts down and its port gets a worker on the third cycle.
  ASSERT_TRUE(velmd->wait_for_log("child [family=0,id=9997,pid=", 40)) << velmd->log();
  EXPECT_EQ(db_.value("SELECT enabled FROM x_coll WHERE name='d'"), "1");

  // Disabling the only row of a port stops its worker in the next cycle.
  int w9996 = harness::child_pid(velmd->log(), 0, 9996);
  db_.exec("UPDATE x_coll SET enabled=0 WHERE name='c'");
  // The worker finds no collector at its own reload and ends, or the master's cycle stops it first.
  ASSERT_TRUE(velmd->wait_for_log("child [family=0,id=9996,pid=" + std::to_string(w9996) + "] exited", 30))
      << velmd->log();
  EXPECT_TRUE(velmd->wait_for_log("child [family=1,id=2,pid=", 1));

  // A child killed with SIGKILL is started again.
  int d0 = harness::child_pid(velmd->log(), 1, 0);
  kill(d0, SIGKILL);
  ASSERT_TRUE(eventually(
      [&] {
        int p = harness::child_pid(velmd->log(), 1, 0);
        return p != 0 && p != d0;
      },
      35))
      << velmd->log();

  // SIGHUP to a child restarts the whole daemon in place: same pid, fresh children.
  int w2055 = harness::child_pid(velmd->log(), 0, 2055);
  kill(w2055, SIGHUP);
  ASSERT_TRUE(velmd->wait_for_log("Restarting Velmora", 20)) << velmd->log();
  ASSERT_TRUE(eventually([&] { return count_of(velmd->log(), "Starting Velmora - version") == 2; }, 10));
  ASSERT_TRUE(eventually(
      [&] {
        int p = harness::child_pid(velmd->log(), 0, 2055);
        return p != 0 && p != w2055;
      },
      30))
      << velmd->log();
  EXPECT_TRUE(velmd->running());
  EXPECT_EQ(kill(w2055, 0), -1) << "old worker still alive";
  EXPECT_NE(velmd->log().find("got sigHUP -> restart"), std::string::npos);

  // SIGTERM ends everything with status 0 and leaves no pid file and no IPC objects.
  log = velmd->log();
  std::string sem = logged_id(log, "semaphore");
  std::string shm = logged_id(log, "shared memory");
  ASSERT_FALSE(sem.empty());
  ASSERT_FALSE(shm.empty());
  EXPECT_TRUE(ipc_exists("sem", sem));
  std::set<int> children;
  for (auto [family, id] : std::vector<std::pair<int, int>>{{0, 2055}, {0, 9997}, {1, 0}, {2, 0}, {3, 1}}) {
    children.insert(harness::child_pid(log, family, id));
  }
  const size_t before_stop = velmd->log().size();
  velmd->signal(SIGTERM);
  EXPECT_EQ(velmd->wait(20), 0) << velmd->log();
  EXPECT_NE(velmd->log().find("got sigTERM -> terminate"), std::string::npos);
  EXPECT_NE(velmd->log().find("Exiting Velmora"), std::string::npos);
  // The workers end first, so that the data processes still store what the workers took last.
  const std::string stop_log = velmd->log().substr(before_stop);
  size_t last_worker = 0, first_other = std::string::npos;
  for (int family = 0; family <= 3; ++family) {
    const std::string exited = "child [family=" + std::to_string(family) + ",";
    for (size_t at = stop_log.find(exited); at != std::string::npos; at = stop_log.find(exited, at + 1)) {
      if (stop_log.compare(stop_log.find(']', at), 9, "] exited ") != 0) continue;
      if (family == 0) last_worker = std::max(last_worker, at);
      if (family != 0) first_other = std::min(first_other, at);
    }
  }
  EXPECT_GT(last_worker, 0u) << stop_log;
  EXPECT_LT(last_worker, first_other) << stop_log;
  struct stat st {};
  EXPECT_NE(stat(pidfile_.c_str(), &st), 0);
  EXPECT_FALSE(ipc_exists("sem", sem));
  EXPECT_FALSE(ipc_exists("shm", shm));
  for (int pid : children) EXPECT_EQ(kill(pid, 0), -1) << "child " << pid << " survived";
}

TEST_F(MasterTest, PidFileTakeOverOnlySignalsVelmd) {
  // A stale pid file naming an unrelated process: overwritten, the process left alone.
  Process bystander({"/bin/sleep", "60"}, dir_ + "/sleep.log");
  harness::write_file(pidfile_, std::to_string(bystander.pid()) + "\n");
  auto first = start();
  ASSERT_TRUE(first->wait_for_log("unit 1 initialized", 20)) << first->log();
  EXPECT_TRUE(bystander.running());
  EXPECT_EQ(first->log().find("using my pidfile"), std::string::npos);
  EXPECT_EQ(harness::read_file(pidfile_), std::to_string(first->pid()) + "\n");

  // A second instance takes over from a running older one.
  auto second = std::make_unique<Process>(
      std::vector<std::string>{harness::binary_path("velmd"), "-d", "-c", conf_}, dir_ + "/second.log");
  ASSERT_TRUE(second->wait_for_log("pidfile control taken", 20)) << second->log();
  EXPECT_NE(
      second->log().find("process " + std::to_string(first->pid()) + " using my pidfile... sending sigterm"),
      std::string::npos);
  EXPECT_EQ(first->wait(10), 0);
  ASSERT_TRUE(second->wait_for_log("unit 1 initialized", 20)) << second->log();
  EXPECT_EQ(harness::read_file(pidfile_), std::to_string(second->pid()) + "\n");
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(20), 0);
}

TEST_F(MasterTest, RestartThatCannotExecuteEndsWithAnError) {
  // Started from a copy that is gone by the time SIGHUP asks for the re-execution (a package upgrade
  // that moved the program): the master cleans up and reports the failure with its exit status.
  const std::string copy = dir_ + "/velmd-copy";
  ASSERT_EQ(harness::run_command("cp " + harness::binary_path("velmd") + " " + copy, nullptr), 0);
  Process velmd({copy, "-d", "-c", conf_}, dir_ + "/velmd.log");
  ASSERT_TRUE(velmd.wait_for_log("unit 1 initialized", 20)) << velmd.log();
  ASSERT_EQ(unlink(copy.c_str()), 0);
  velmd.signal(SIGHUP);
  EXPECT_EQ(velmd.wait(30), 1) << velmd.log();
  EXPECT_NE(velmd.log().find("Restarting Velmora"), std::string::npos);
  EXPECT_NE(velmd.log().find("restart failed: cannot execute " + copy + " [2]"), std::string::npos)
      << velmd.log();
  struct stat st {};
  EXPECT_NE(stat(pidfile_.c_str(), &st), 0);
}

}  // namespace
