// The port outlives its worker: through the real daemon, nfgen at a steady rate and MariaDB, a
// restart in place (SIGHUP) and a killed worker lose no flow and leave no moment in which the port
// answers "port unreachable" (nfgen counts those as icmp_errors on its own socket, so other traffic
// on the machine does not blur the figure); a worker that dies on every start is started again with
// growing pauses; a descriptor handed over that is not the UDP socket of a configured port is closed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using harness::eventually;

constexpr int kFlowsPerDatagram = 20;

void sleep_s(double s) {
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Milliseconds (local time of day, with the date) of every log line that contains `what`.
std::vector<int64_t> line_times(const std::string& log, const std::string& what) {
  std::vector<int64_t> times;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(what) == std::string::npos) continue;
    tm t{};
    int ms = 0;
    if (sscanf(line.c_str(), "%d/%d/%d %d:%d:%d.%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
               &t.tm_sec, &ms) != 7)
      continue;
    t.tm_year += 100;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    times.push_back(static_cast<int64_t>(mktime(&t)) * 1000 + ms);
  }
  return times;
}

// What descriptor `fd` of `pid` is ("socket:[1234]", "pipe:[99]"), "" when it is not open.
std::string fd_target(pid_t pid, int fd) {
  char target[256];
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = harness::temp_dir("velm-restart");
    db_ = std::make_unique<harness::TestDatabase>("restart");
  }
  void TearDown() override {
    nfgen_.reset();
    velmd_.reset();
    db_.reset();
    harness::run_command("rm -rf " + dir_, nullptr);
  }

  // `main_extra` goes into [main], `modules` into [modules].
  void start_daemon(int cid, const std::string& main_extra = "", const std::string& modules = "") {
    cid_ = cid;
    port_ = harness::free_port(SOCK_DGRAM);
    db_->exec("DELETE FROM x_coll");
    db_->exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (" + std::to_string(cid) +
              ",1,0,'restart',1," + std::to_string(port_) + ")");
    harness::write_file(dir_ + "/velmd.conf",
                        harness::velmd_config(db_->server(), db_->name(), 1, dir_ + "/velmd.pid", main_extra,
                                              "LOG_INFO", modules.empty() ? "" : "[modules]\n" + modules));
    velmd_ = std::make_unique<harness::Process>(
        std::vector<std::string>{harness::binary_path("velmd"), "-d", "-c", dir_ + "/velmd.conf"},
        dir_ + "/velmd.log");
  }

  void wait_ingesting() {
    ASSERT_TRUE(velmd_->wait_for_log("udp socket created - port " + std::to_string(port_), 60))
        << velmd_->log();
    ASSERT_TRUE(velmd_->wait_for_log("using hourly tables", 60)) << velmd_->log();
  }

  void start_nfgen(int rate, int seconds, int seed) {
    nfgen_ = std::make_unique<harness::Process>(
        std::vector<std::string>{harness::binary_path("tools/nfgen/nfgen"), "--version", "5", "--rate",
                                 std::to_string(rate), "--seconds", std::to_string(seconds),
                                 "--flows-per-datagram", std::to_string(kFlowsPerDatagram), "--seed",
                                 std::to_string(seed), "127.0.0.1:" + std::to_string(port_)},
        dir_ + "/nfgen.log");
  }

  std::map<std::string, uint64_t> finish_nfgen() {
    EXPECT_GE(nfgen_->wait(300), 0);
    return harness::printed_totals(nfgen_->log());
  }

  uint64_t stored() {
    uint64_t rows = 0;
    for (const auto& t :
         db_->rows("SELECT name FROM x_table WHERE name LIKE 'h" + std::to_string(cid_) + "\\_%'")) {
      rows += std::stoull(db_->value("SELECT COUNT(*) FROM " + t[0]));
    }
    return rows;
  }

  // Waits until `sent` rows are stored or the stored count stops changing.
  uint64_t settle(uint64_t sent) {
    uint64_t last = stored();
    for (int i = 0, still = 0; i < 600 && still < 10 && last < sent; ++i) {
      sleep_s(0.5);
      const uint64_t now = stored();
      still = now == last ? still + 1 : 0;
      last = now;
    }
    return last;
  }

  std::unique_ptr<harness::TestDatabase> db_;
  std::string dir_;
  int cid_ = 0;
  int port_ = 0;
  std::unique_ptr<harness::Process> velmd_;
  std::unique_ptr<harness::Process> nfgen_;
};

// Each fault hits the daemon in the middle of a steady stream; every flow sent must be stored and
// no datagram may find the port closed.
TEST_F(Restart, ReloadAndKilledWorkerLoseNothing) {
  struct Case {
    const char* fault;
    int sig;
    bool to_worker;
  };
  const Case cases[] = {
      {"SIGHUP restart in place", SIGHUP, false},
      {"SIGKILL of the worker", SIGKILL, true},
      {"SIGTERM of the worker (not through the master)", SIGTERM, true},
  };
  int cid = 300;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fault);
    // The receive buffer holds the gap: 8 MB (the daemon raises the kernel's limit to it) queue about
    // 8 s of this stream (500 datagrams/s of about 1 kB, some 2 kB each in the kernel).
    start_daemon(++cid, "rmem_max=8000000\ntest_time_divisor=2\n");
    wait_ingesting();
    if (HasFatalFailure()) return;
    long limit = 0;
    ASSERT_EQ(sscanf(harness::read_file("/proc/sys/net/core/rmem_max").c_str(), "%ld", &limit), 1);
    ASSERT_GE(limit, 8000000);
    start_nfgen(10000, 12, cid);
    sleep_s(4);
    const int worker = harness::child_pid(velmd_->log(), 0, port_);
    ASSERT_GT(worker, 0);
    if (k.to_worker) {
      kill(worker, k.sig);
      EXPECT_TRUE(eventually(
          [&] {
            const int now = harness::child_pid(velmd_->log(), 0, port_);
            return now > 0 && now != worker;
          },
          30))
          << velmd_->log();
    } else {
      velmd_->signal(k.sig);
      ASSERT_TRUE(velmd_->wait_for_log("Restarting Velmora", 60)) << velmd_->log();
      EXPECT_TRUE(eventually([&] { return count_of(velmd_->log(), "Starting Velmora - version") == 2; }, 30));
      EXPECT_TRUE(velmd_->wait_for_log(
          "udp socket of port " + std::to_string(port_) + " kept across the restart", 30))
          << velmd_->log();
    }
    auto report = finish_nfgen();
    const uint64_t sent = report["flows"];
    settle(sent);
    const uint64_t drops = harness::udp_socket_drops(port_);
    if (k.to_worker) {
      EXPECT_TRUE(eventually(
          [&] {
            return !db_->value(
                           "SELECT value FROM x_stat WHERE id='u1' AND "
                           "name='worker_restarts' AND value>0")
                        .empty();
          },
          30));
    }
    velmd_->signal(SIGTERM);
    EXPECT_EQ(velmd_->wait(120), 0) << velmd_->log();
    const uint64_t rows = stored();  // the stop stores what the data process still held
    const std::string log = velmd_->log();
    printf("%-50s sent %8llu stored %8llu icmp %4llu kernel drops %4llu\n", k.fault,
           static_cast<unsigned long long>(sent), static_cast<unsigned long long>(rows),
           static_cast<unsigned long long>(report["icmp_errors"]), static_cast<unsigned long long>(drops));
    EXPECT_GT(sent, 0u);
    EXPECT_EQ(report["icmp_errors"], 0u) << "the port was closed for a while";
    EXPECT_EQ(drops, 0u);
    // A killed worker takes with it what its last receive pass had read and not yet queued for the
    // data process (at most one pass of 64 datagrams); everything else is stored.
    const uint64_t in_flight = k.sig == SIGKILL ? 64 * kFlowsPerDatagram : 0;
    EXPECT_LE(rows, sent);
    EXPECT_LE(sent - rows, in_flight);
    // Opened once, by the first master; the next worker (or master) took it over.
    EXPECT_EQ(count_of(log, "udp socket created - port " + std::to_string(port_)), 1) << log;
    // Neither a restart nor a single worker's stop lets the worker detach and drain the socket; only the
    // final stop does.
    EXPECT_EQ(count_of(log, "udp socket drained - "), 1) << log;
    velmd_.reset();
  }
}

// A worker that fails on every start (its collector's module init fails) is started again with pauses
// that grow, and never sooner than its pause allows.
TEST_F(Restart, CrashLoopBacksOff) {
  // Pauses, scaled down fourfold: none, 250 ms, 500 ms, 1 s, 2 s, 4 s...
  start_daemon(320, "module_dir=" + harness::binary_path("tests/modules") + "/\ntest_time_divisor=4\n",
               "probe_collector_init_fails.so\n");
  const std::string created = "child [family=0,id=" + std::to_string(port_) + ",pid=";
  // Creation lines only ("...] created"), in order.
  auto creations = [&] {
    std::istringstream lines(velmd_->log());
    std::string line, kept;
    while (std::getline(lines, line)) {
      if (line.find(created) != std::string::npos && line.find("] created") != std::string::npos)
        kept += line + "\n";
    }
    return kept;
  };
  ASSERT_TRUE(eventually([&] { return count_of(creations(), created) >= 6; }, 60)) << velmd_->log();
  const std::string log = velmd_->log();
  const std::vector<int64_t> starts = line_times(creations(), created);
  ASSERT_GE(starts.size(), 6u) << log;
  // The n-th start (n from 1) follows the (n-1)-th after that worker's short life plus the pause after
  // n-1 quick deaths: 0, then 250 ms doubling. Allow 30 ms for the log's clock reading.
  for (size_t n = 2; n < starts.size(); ++n) {
    const int64_t pause = 250LL << (n - 2);
    EXPECT_GE(starts[n] - starts[n - 1], pause - 30) << "start " << n << "\n" << log;
  }
  EXPECT_NE(log.find("died 2 times in a row - next start in 250 ms"), std::string::npos) << log;
  EXPECT_NE(log.find("died 4 times in a row - next start in 1000 ms"), std::string::npos) << log;
  // Bounded: in the time the six starts took, the back-off allows no more than what happened.
  EXPECT_LE(starts.size(), 8u) << log;
  // Counted: the master publishes its restarts (every 5 s here).
  EXPECT_TRUE(eventually(
      [&] {
        const std::string v = db_->value("SELECT value FROM x_stat WHERE id='u1' AND name='worker_restarts'");
        return !v.empty() && std::stoll(v) >= 4;
      },
      30));
  // The socket was opened once and stayed open through every failed worker.
  EXPECT_EQ(count_of(velmd_->log(), "udp socket created - port " + std::to_string(port_)), 1);
  velmd_->signal(SIGTERM);
  EXPECT_EQ(velmd_->wait(60), 0) << velmd_->log();
}

// The new master takes a named descriptor only when it is the UDP socket of its named port as the
// unit listens (here IPv4 only, so that an IPv4 socket is the right one) and that port is
// configured; everything else named is closed and never read.
TEST_F(Restart, HandedOverDescriptorsAreCheckedBeforeUse) {
  auto udp_bound = [](int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  const int other_port = harness::free_port(SOCK_DGRAM);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // Created before start_daemon picks the configured port: that one must stay free for the socket below.
  const int tcp = socket(AF_INET, SOCK_STREAM, 0);
  const int unconfigured = udp_bound(other_port);
  const int udp6 = socket(AF_INET6, SOCK_DGRAM, 0);

  cid_ = 340;
  port_ = harness::free_port(SOCK_DGRAM);
  const int good = udp_bound(port_);
  const int wrong_port = udp_bound(0);  // bound, but not to the port it is named for
  db_->exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (340,1,0,'handed',1," +
            std::to_string(port_) + ")");
  struct Named {
    int fd;
    int port;
    bool taken;
    std::string target;  // what the descriptor is in this process
  };
  std::vector<Named> named = {
      {good, port_, true, ""},  {pipe_fds[0], port_, false, ""},       {tcp, port_, false, ""},
      {udp6, port_, false, ""}, {unconfigured, other_port, false, ""}, {wrong_port, port_ + 1, false, ""}};
  for (Named& n : named) n.target = fd_target(getpid(), n.fd);
  std::string text;
  for (const Named& n : named)
    text += (text.empty() ? "" : ",") + std::to_string(n.fd) + "=" + std::to_string(n.port);
  setenv("VELMD_PORT_SOCKETS", text.c_str(), 1);
  harness::write_file(dir_ + "/velmd.conf",
                      harness::velmd_config(db_->server(), db_->name(), 1, dir_ + "/velmd.pid",
                                            "collector_listen=ipv4\ntest_time_divisor=10\n"));
  velmd_ = std::make_unique<harness::Process>(
      std::vector<std::string>{harness::binary_path("velmd"), "-d", "-c", dir_ + "/velmd.conf"},
      dir_ + "/velmd.log");
  unsetenv("VELMD_PORT_SOCKETS");
  // The test's own copies go; what stays open is the daemon's.
  for (const Named& n : named) close(n.fd);
  close(pipe_fds[1]);

  ASSERT_TRUE(velmd_->wait_for_log("using hourly tables", 60)) << velmd_->log();
  ASSERT_TRUE(velmd_->wait_for_log("udp socket closed - port " + std::to_string(other_port), 30))
      << velmd_->log();
  const std::string log = velmd_->log();
  const pid_t master = velmd_->pid();
  for (const Named& n : named) {
    SCOPED_TRACE("descriptor " + std::to_string(n.fd) + " for port " + std::to_string(n.port));
    if (n.taken) {
      EXPECT_NE(log.find("udp socket of port " + std::to_string(n.port) +
                         " kept across the restart (descriptor " + std::to_string(n.fd) + ")"),
                std::string::npos)
          << log;
      EXPECT_EQ(fd_target(master, n.fd), n.target);
    } else {
      // A UDP socket of an unconfigured port passes the first check and is closed by the first pass
      // that reads the configured ports; anything else is closed at once.
      if (n.fd != unconfigured) {
        EXPECT_NE(log.find("descriptor " + std::to_string(n.fd) + " handed over for port " +
                           std::to_string(n.port) + " is not its udp socket - closed"),
                  std::string::npos)
            << log;
      }
      // Closed: the number may have been reused since, but not for the same object.
      EXPECT_NE(fd_target(master, n.fd), n.target);
    }
  }
  EXPECT_EQ(count_of(log, "udp socket created - port " + std::to_string(port_)), 0) << log;
  // The unconfigured port is free again: nothing holds it.
  const int rebound = udp_bound(other_port);
  EXPECT_GE(rebound, 0);
  close(rebound);

  // The taken socket is the port's: the worker reads from it.
  start_nfgen(1000, 3, 340);
  auto report = finish_nfgen();
  EXPECT_EQ(report["icmp_errors"], 0u);
  settle(report["flows"]);
  velmd_->signal(SIGTERM);
  EXPECT_EQ(velmd_->wait(60), 0) << velmd_->log();
  EXPECT_EQ(stored(), report["flows"]);
}

}  // namespace
