// Faults under a steady NetFlow stream, through the real daemon, a private MariaDB and nfgen:
// the database stopped and started again, children killed and crashed, signals mid-ingest. Each
// case compares what nfgen handed to the kernel with what the hourly tables hold and what was
// counted as dropped (full ring, the worker socket's kernel drops, datagrams that reached no open
// socket as reported back to nfgen), and prints one table at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

constexpr int kFlowsPerDatagram = 20;  // fits versions 5 and 9 alike
constexpr int kWriteRows = 100;        // rows per INSERT: a killed data process holds few
constexpr int kTakeMax = 10000;        // records one pass of the data process takes from the ring
constexpr int kReceiveBatch = 64;      // datagrams a worker reads from its socket in one pass

struct Row {
  std::string fault;
  uint64_t sent = 0;
  uint64_t stored = 0;
  uint64_t dropped = 0;
  int64_t unaccounted = 0;
  std::string bound;  // empty: must be 0
};

std::vector<Row>& table() {
  static std::vector<Row> rows;
  return rows;
}

void print_table() {
  if (table().empty()) return;
  printf("\n%-44s %10s %10s %10s %12s  %s\n", "fault", "sent", "stored", "dropped", "unaccounted",
         "bound on unaccounted");
  for (const Row& r : table()) {
    printf("%-44s %10llu %10llu %10llu %12lld  %s\n", r.fault.c_str(),
           static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.stored),
           static_cast<unsigned long long>(r.dropped), static_cast<long long>(r.unaccounted),
           r.bound.empty() ? "0" : r.bound.c_str());
  }
  fflush(stdout);
}

using harness::eventually;

void sleep_s(double s) {
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

class IngestFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new harness::PrivateServer();
    ASSERT_TRUE(server_->start());
    db_ = new harness::TestDatabase("faults", server_->address());
  }
  static void TearDownTestSuite() {
    print_table();
    delete db_;
    delete server_;
  }

  void SetUp() override { dir_ = harness::temp_dir("velm-faults"); }
  void TearDown() override {
    nfgen_.reset();
    velmd_.reset();
    harness::run_command("rm -rf " + dir_, nullptr);
  }

  // The outage cases hold for both insert forms: VELM_TEST_INSERT_FORM=text (or binary) runs them
  // with that one instead of the automatic choice.
  static std::string insert_form() {
    const char* form = getenv("VELM_TEST_INSERT_FORM");
    return form != nullptr && form[0] != '\0' ? "insert_form=" + std::string(form) + "\n" : "";
  }

  // `database` adds lines to [database]; a `second` collector id takes every flow of the port too.
  void start_daemon(int cid, int shm_size = 10000000, const std::string& database = "", int second = 0) {
    cid_ = cid;
    port_ = harness::free_port(SOCK_DGRAM);
    db_->exec("DELETE FROM x_coll");
    for (int id : {cid, second}) {
      if (id == 0) continue;
      db_->exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (" + std::to_string(id) +
                ",1,0,'fault',1," + std::to_string(port_) + ")");
    }
    harness::write_file(dir_ + "/velmd.conf",
                        harness::velmd_config(server_->address(), db_->name(), 1, dir_ + "/velmd.pid",
                                              "shm_size=" + std::to_string(shm_size) + "\nwrite_rows=" +
                                                  std::to_string(kWriteRows) + "\ntest_time_divisor=10\n",
                                              "LOG_INFO", insert_form() + database));
    velmd_ = std::make_unique<harness::Process>(
        std::vector<std::string>{harness::binary_path("velmd"), "-d", "-c", dir_ + "/velmd.conf"},
        dir_ + "/velmd.log");
    ASSERT_TRUE(velmd_->wait_for_log("udp socket created - port " + std::to_string(port_), 60))
        << velmd_->log();
    ASSERT_TRUE(velmd_->wait_for_log("using hourly tables", 60)) << velmd_->log();
    if (second != 0) {
      ASSERT_TRUE(velmd_->wait_for_log("h" + std::to_string(second) + "_", 60)) << velmd_->log();
    }
  }

  // `template_every`: how often an exporter repeats its version 9 template, in its datagrams.
  void start_nfgen(int rate, int seconds, int seed, int template_every = 20) {
    rate_ = rate;
    nfgen_ = std::make_unique<harness::Process>(
        std::vector<std::string>{harness::binary_path("tools/nfgen/nfgen"), "--version", "5,9", "--rate",
                                 std::to_string(rate), "--seconds", std::to_string(seconds),
                                 "--flows-per-datagram", std::to_string(kFlowsPerDatagram), "--seed",
                                 std::to_string(seed), "--v9-template-every", std::to_string(template_every),
                                 "127.0.0.1:" + std::to_string(port_)},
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

  uint64_t stat(const std::string& name) {
    std::string v = db_->value("SELECT value FROM x_stat WHERE id='c" + std::to_string(cid_) +
                               "' AND name='" + name + "'");
    return v.empty() ? 0 : std::stoull(v);
  }

  // Waits until the data process has written what it can: the stored rows stop changing.
  void settle() {
    uint64_t last = stored();
    int still = 0;
    for (int i = 0; i < 600 && still < 8; ++i) {
      sleep_s(0.5);
      const uint64_t now = stored();
      still = now == last ? still + 1 : 0;
      last = now;
    }
    sleep_s(2.5);  // one more worker statistics publication (every 2 s here)
  }

  int child(int family, int id) { return harness::child_pid(velmd_->log(), family, id); }

  // Kills the child of (family, id) and returns the seconds until the master had started its successor.
  double kill_and_wait_restart(int family, int id, int sig) {
    const int old = child(family, id);
    EXPECT_GT(old, 0);
    if (old <= 0) return -1;
    const auto t0 = std::chrono::steady_clock::now();
    kill(old, sig);
    const bool restarted = eventually(
        [&] {
          int now = child(family, id);
          return now > 0 && now != old;
        },
        60);
    EXPECT_TRUE(restarted) << "family " << family << " id " << id << "\n" << velmd_->log();
    EXPECT_NE(velmd_->log().find("child [family=" + std::to_string(family) + ",id=" + std::to_string(id) +
                                 ",pid=" + std::to_string(old) + "] exited"),
              std::string::npos);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  void stop_daemon() {
    velmd_->signal(SIGTERM);
    EXPECT_EQ(velmd_->wait(120), 0) << velmd_->log();
  }

  // Records the case: sent by nfgen, stored, counted drops (full ring, socket, no socket).
  Row account(const std::string& fault, const std::map<std::string, uint64_t>& report, uint64_t kernel_drops,
              const std::string& bound) {
    Row r;
    r.fault = fault;
    r.sent = report.count("flows") ? report.at("flows") : 0;
    r.stored = stored();
    const uint64_t icmp = report.count("icmp_errors") ? report.at("icmp_errors") : 0;
    r.dropped = stat("num_fullbuf") + stat("num_nocons") + (kernel_drops + icmp) * kFlowsPerDatagram;
    r.unaccounted =
        static_cast<int64_t>(r.sent) - static_cast<int64_t>(r.stored) - static_cast<int64_t>(r.dropped);
    r.bound = bound;
    table().push_back(r);
    EXPECT_GT(r.sent, 0u);
    return r;
  }

  // After a stop the published figures agree with the tables: the row counter where one data
  // process stored everything, the utilization history where no publication fell into an outage
  // or died with a killed process.
  void expect_published(bool row_counter, bool utilization) {
    uint64_t rows = 0, packets = 0;
    for (const auto& t :
         db_->rows("SELECT name FROM x_table WHERE name LIKE 'h" + std::to_string(cid_) + "\\_%'")) {
      auto r = db_->rows("SELECT COUNT(*), COALESCE(SUM(pck),0) FROM " + t[0]);
      rows += std::stoull(r[0][0]);
      packets += std::stoull(r[0][1]);
    }
    if (row_counter) {
      EXPECT_EQ(stat("num_rows"), rows);
    }
    if (!utilization) return;
    EXPECT_EQ(
        db_->value("SELECT COALESCE(SUM(v),0) FROM x_util WHERE cid=" + std::to_string(cid_) + " AND t='p'"),
        std::to_string(packets));
  }

  static harness::PrivateServer* server_;
  static harness::TestDatabase* db_;
  std::string dir_;
  int cid_ = 0;
  int port_ = 0;
  int rate_ = 0;
  std::unique_ptr<harness::Process> velmd_;
  std::unique_ptr<harness::Process> nfgen_;
};

harness::PrivateServer* IngestFaults::server_ = nullptr;
harness::TestDatabase* IngestFaults::db_ = nullptr;

TEST_F(IngestFaults, DatabaseStoppedForTenSecondsLosesNothing) {
  start_daemon(101);
  start_nfgen(5000, 24, 101);
  sleep_s(5);
  ASSERT_TRUE(server_->stop());
  sleep_s(10);
  ASSERT_TRUE(server_->start());
  auto report = finish_nfgen();
  settle();
  const uint64_t kernel = harness::udp_socket_drops(port_);
  stop_daemon();
  Row r = account("MariaDB stopped 10 s mid-ingest", report, kernel, "");
  EXPECT_EQ(kernel, 0u);  // the worker kept reading its socket through the outage
  EXPECT_EQ(r.unaccounted, 0);
  expect_published(true, false);
  EXPECT_EQ(r.stored, r.sent);
  const std::string log = velmd_->log();
  EXPECT_NE(log.find("database away - "), std::string::npos);
  EXPECT_NE(log.find("database reopened after "), std::string::npos);
  EXPECT_EQ(log.find("rows discarded"), std::string::npos);
}

// Over two insert streams each of two collectors writes through a connection of its own, and the
// data process does not wait for a statement's answer before it goes on: a stop of the server
// breaks both connections, each keeps the statement it had sent, and nothing is lost. Every flow is
// a record for each of the two collectors: the ring is twice the one-collector case's, so that it
// holds the outage with the same room (on two cores the 10 MB ring filled while the server came
// back).
TEST_F(IngestFaults, DatabaseStoppedForTenSecondsLosesNothingOverTwoInsertStreams) {
  start_daemon(106, 20000000, "insert_form=text\ninsert_streams=2\n", 107);
  start_nfgen(5000, 24, 106);
  sleep_s(5);
  ASSERT_TRUE(server_->stop());
  sleep_s(10);
  ASSERT_TRUE(server_->start());
  auto report = finish_nfgen();
  settle();
  const uint64_t kernel = harness::udp_socket_drops(port_);
  stop_daemon();
  Row r = account("MariaDB stopped 10 s, two insert streams", report, kernel, "");
  EXPECT_EQ(kernel, 0u);
  EXPECT_EQ(r.unaccounted, 0);
  EXPECT_EQ(r.stored, r.sent);
  expect_published(true, false);
  cid_ = 107;  // the other collector, on the other connection
  EXPECT_EQ(stored(), r.sent);
  expect_published(true, false);
  const std::string log = velmd_->log();
  EXPECT_NE(log.find("rows of the hourly tables go over 2 connections"), std::string::npos) << log;
  EXPECT_NE(log.find("database away - "), std::string::npos);
  EXPECT_EQ(log.find("rows discarded"), std::string::npos) << log;
}

TEST_F(IngestFaults, DatabaseAwayLongerThanTheRingLosesOnlyCountedDrops) {
  start_daemon(102);
  // The 10 MB ring holds 124,996 records: 22 s at 10,000 flows/s overflow it.
  start_nfgen(10000, 30, 102);
  sleep_s(4);
  ASSERT_TRUE(server_->stop());
  sleep_s(22);
  ASSERT_TRUE(server_->start());
  auto report = finish_nfgen();
  settle();
  const uint64_t kernel = harness::udp_socket_drops(port_);
  stop_daemon();
  Row r = account("MariaDB stopped longer than the ring holds", report, kernel, "");
  EXPECT_GT(stat("num_fullbuf"), 0u);
  EXPECT_EQ(kernel, 0u);  // what was lost, the worker counted
  EXPECT_EQ(r.unaccounted, 0);
  expect_published(true, false);
}

// A server that stops answering without closing its connections (SIGSTOP: a hung disk, a dead
// link) holds every statement until it answers again. The worker's statements wait, its socket does
// not: nothing is lost to the kernel, and the ring holds the flows until the data process can write.
TEST_F(IngestFaults, DatabaseBlackHoledFor25SecondsLosesNothing) {
  // 25 s at 20,000 flows/s are 500,000 records: a ring of 100 MB holds them with room to spare.
  start_daemon(103, 100000000);
  start_nfgen(20000, 40, 103);
  sleep_s(8);
  ASSERT_TRUE(server_->signal(SIGSTOP));
  sleep_s(25);
  ASSERT_TRUE(server_->signal(SIGCONT));
  auto report = finish_nfgen();
  settle();
  const uint64_t kernel = harness::udp_socket_drops(port_);
  stop_daemon();
  Row r = account("MariaDB black-holed 25 s at 20,000 flows/s", report, kernel, "");
  EXPECT_EQ(kernel, 0u);  // the worker's socket was read all along
  EXPECT_EQ(stat("num_fullbuf"), 0u);
  EXPECT_EQ(r.unaccounted, 0);
  EXPECT_EQ(r.stored, r.sent);
}

// Findings the server does not take wait in the data process's buffer and are stored, with the time
// they were found, once it takes them again. (A stopped server makes the data process wait before
// it evaluates anything, so the flush meets a server that refuses the findings' table: here
// x_na_an is moved away for a while, with the flow tables still written.)
TEST_F(IngestFaults, FindingsTheServerRefusesAreStoredWhenItTakesThemAgain) {
  start_daemon(104);
  db_->exec("DELETE FROM x_na_an");
  db_->exec("DELETE FROM x_na_cfg");
  db_->exec("INSERT INTO x_na_cfg (cid,na,p0) VALUES (104,12,1000)");
  rate_ = 2000;
  nfgen_ = std::make_unique<harness::Process>(
      std::vector<std::string>{harness::binary_path("tools/nfgen/nfgen"), "--version", "5", "--rate", "2000",
                               "--seconds", "40", "--seed", "104", "--attack", "synflood", "--attack-share",
                               "30", "127.0.0.1:" + std::to_string(port_)},
      dir_ + "/nfgen.log");
  ASSERT_TRUE(eventually([&] { return db_->value("SELECT count(*) FROM x_na_an") != "0"; }, 30))
      << velmd_->log();
  const auto away = static_cast<int64_t>(time(nullptr));
  db_->exec("RENAME TABLE x_na_an TO x_na_an_away");
  sleep_s(15);
  const auto back = static_cast<int64_t>(time(nullptr));
  db_->exec("RENAME TABLE x_na_an_away TO x_na_an");
  finish_nfgen();
  const std::string during = "SELECT count(*) FROM x_na_an WHERE dt>" + std::to_string(away + 1) +
                             " AND dt<" + std::to_string(back - 1);
  EXPECT_TRUE(eventually([&] { return db_->value(during) != "0"; }, 60)) << velmd_->log();
  EXPECT_NE(velmd_->log().find("anomalies kept until the database takes them"), std::string::npos);
  stop_daemon();
}

TEST_F(IngestFaults, KilledChildrenAreRestartedAndLoseOnlyWhatTheyHeld) {
  struct Case {
    const char* fault;
    int family;
    bool with_port;  // id is the worker's port, else the database id 0 or the unit 1
    int sig;
    int64_t bound;
    const char* bound_text;
  };
  // A worker loses what its socket queue and its one receive pass held; a data process the rows of
  // its batches and of one take from the ring; the other two hold no flows.
  const int64_t worker_bound = 2 * kReceiveBatch * kFlowsPerDatagram;
  const int64_t data_bound = 3 * kWriteRows + kTakeMax;
  const Case cases[] = {
      {"SIGKILL of the worker", 0, true, SIGKILL, worker_bound, "socket queue + one receive pass"},
      {"SIGKILL of the data process", 1, false, SIGKILL, data_bound, "3 batches + one ring take"},
      {"SIGKILL of the aggregation process", 2, false, SIGKILL, 0, ""},
      {"SIGKILL of the network anomalies process", 3, false, SIGKILL, 0, ""},
  };
  int cid = 110;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fault);
    start_daemon(++cid);
    start_nfgen(5000, 12, cid);
    sleep_s(4);
    const int id = k.with_port ? port_ : (k.family == 3 ? 1 : 0);
    const double restart = kill_and_wait_restart(k.family, id, k.sig);
    auto report = finish_nfgen();
    settle();
    const uint64_t kernel = harness::udp_socket_drops(port_);
    stop_daemon();
    char name[96];
    snprintf(name, sizeof name, "%s (back in %.1f s)", k.fault, restart);
    Row r = account(name, report, kernel, k.bound_text);
    EXPECT_GE(r.unaccounted, 0);
    EXPECT_LE(r.unaccounted, k.bound);
    expect_published(k.family != 1, k.family != 1);
    velmd_.reset();
  }
}

TEST_F(IngestFaults, CrashedWorkerIsLoggedEndsAndIsRestarted) {
  start_daemon(120);
  start_nfgen(2000, 16, 120);
  sleep_s(4);
  const int worker = child(0, port_);
  const double restart = kill_and_wait_restart(0, port_, SIGSEGV);
  auto report = finish_nfgen();
  settle();
  const uint64_t kernel = harness::udp_socket_drops(port_);
  stop_daemon();
  const std::string log = velmd_->log();
  EXPECT_NE(log.find("got sigSEGV at address: 0x"), std::string::npos);
  // What reached the crashed worker's socket during its report and pause is gone with it.
  const int64_t bound = static_cast<int64_t>(rate_) * 7 + 2 * kReceiveBatch * kFlowsPerDatagram;
  char name[96];
  snprintf(name, sizeof name, "SIGSEGV of the worker (back in %.1f s)", restart);
  Row r = account(name, report, kernel, "flows sent during the 5 s crash pause");
  EXPECT_GE(r.unaccounted, 0);
  EXPECT_LE(r.unaccounted, bound);
  EXPECT_NE(
      log.find("child [family=0,id=" + std::to_string(port_) + ",pid=" + std::to_string(worker) + "] exited"),
      std::string::npos);
}

// A stopping worker reads what its socket queued before it closes, and the data processes stop only
// after the workers: every datagram reached either an open socket, and is stored, or no socket, and
// comes back to nfgen as port unreachable.
TEST_F(IngestFaults, StopAndRestartLoseOnlyDatagramsThatReachedNoSocket) {
  // SIGHUP: the daemon stops (storing what it holds) and starts again in place, handing the port's
  // open socket to the new master: no datagram finds the port closed. The restarted worker knows no
  // version 9 template yet and cannot decode data sent before the exporter repeats it: with the
  // template in every datagram, what remains is the loss that the restart itself causes.
  start_daemon(130);
  start_nfgen(5000, 14, 130, 1);
  sleep_s(4);
  velmd_->signal(SIGHUP);
  ASSERT_TRUE(velmd_->wait_for_log("Restarting Velmora", 60)) << velmd_->log();
  EXPECT_TRUE(
      velmd_->wait_for_log("udp socket of port " + std::to_string(port_) + " kept across the restart", 60))
      << velmd_->log();
  auto report = finish_nfgen();
  settle();
  uint64_t kernel = harness::udp_socket_drops(port_);
  stop_daemon();
  Row r = account("SIGHUP restart, template in each datagram", report, kernel, "");
  EXPECT_EQ(report["icmp_errors"], 0u);  // the port stayed open
  EXPECT_EQ(r.unaccounted, 0);
  expect_published(false, true);  // the restarted data process counts its rows anew
  // Only the final stop detaches and drains the socket; the restart leaves its queue to the next worker.
  EXPECT_EQ(velmd_->log().find("udp socket drained - "), velmd_->log().rfind("udp socket drained - "));
  velmd_.reset();

  // SIGTERM: everything after it reaches no socket and comes back to nfgen as port unreachable. The
  // worker is behind its traffic when the stop comes, as a busy one would be: held from 0.3 s before
  // the signal until the master has passed it on (a second or two on a busy machine, a few hundred
  // datagrams), it still takes what its socket queued.
  start_daemon(131);
  start_nfgen(5000, 10, 131);
  sleep_s(4);
  const int worker = child(0, port_);
  ASSERT_GT(worker, 0);
  kill(worker, SIGSTOP);
  sleep_s(0.3);
  velmd_->signal(SIGTERM);
  EXPECT_TRUE(velmd_->wait_for_log("sending sigterm to process " + std::to_string(worker), 10));
  kernel = harness::udp_socket_drops(port_);
  kill(worker, SIGCONT);
  EXPECT_EQ(velmd_->wait(120), 0) << velmd_->log();
  report = finish_nfgen();
  const std::string log = velmd_->log();
  const size_t drained = log.find("udp socket drained - ");
  ASSERT_NE(drained, std::string::npos) << log;
  const int taken = std::stoi(log.substr(drained + 21));
  EXPECT_GE(taken, 50);
  char name[96];
  snprintf(name, sizeof name, "SIGTERM, worker behind (%d datagrams drained)", taken);
  r = account(name, report, kernel, "");
  EXPECT_GT(report["icmp_errors"], 0u);
  EXPECT_EQ(r.unaccounted, 0);
  expect_published(true, true);
}

}  // namespace
