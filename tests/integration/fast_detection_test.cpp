// The fast flood path through the real daemon: a SYN flood of flows exported every second is
// stored as an early finding within its window, correlated into an alert and an incident within
// seconds and handed to the incident hook; the minute's evaluation completes the early row instead
// of adding one; traffic below the thresholds raises nothing; IPv6 floods alike; and a table
// without the column keeps the minute's detection.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "anomaly/detectors.h"
#include "anomaly/early_findings.h"
#include "harness.h"

namespace {

using harness::eventually;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kAttacker = 0xAC100004;  // 172.16.0.4, nfgen's synflood source
constexpr uint32_t kVictim = 0xC0A8CC01;    // 192.168.204.1, its destination
const std::string kVictimText = "192.168.204.1";
const std::string kVictim6 = "20010DB8000B000000000000C0A8CC01";  // 2001:db8:b::c0a8:cc01

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class FastDetection : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = harness::temp_dir("velm-fast");
    chmod(dir_.c_str(), 0777);
    // 1000 SYN packets per evaluation period (20 s under the divisor below): 250 in the default
    // 5-second window. Every finding is at least of severity info.
    db_.exec("INSERT INTO x_na_cfg (cid,na,p0,e_inf) VALUES (7,12,1000,1)");
  }
  void TearDown() override {
    if (sender_.joinable()) sender_.join();
    daemon_.reset();
    harness::run_command("rm -rf '" + dir_ + "'", nullptr);
  }

  void start(const std::string& settings = "") {
    const std::string hook = dir_ + "/hook.sh";
    harness::write_file(
        hook, "#!/bin/sh\nD='" + dir_ +
                  "'\ncat > \"$D/$VELMD_INCIDENT_ID.$VELMD_EVENT.tmp\"\n"
                  "mv \"$D/$VELMD_INCIDENT_ID.$VELMD_EVENT.tmp\" \"$D/$VELMD_INCIDENT_ID.$VELMD_EVENT\"\n");
    chmod(hook.c_str(), 0755);
    // Evaluations and correlation passes every 20 s: an early finding has to beat both.
    daemon_ = std::make_unique<harness::CollectorDaemon>(
        db_, 7, "fast", "", "test_time_divisor=3\nincident_hook=" + hook + "\n" + settings);
    ASSERT_TRUE(daemon_->start()) << daemon_->log();
  }
  // nfgen in the background, from now on; its flows last a second and leave at once.
  void send(const std::string& args) {
    started_ = Clock::now();
    const std::string command = harness::binary_path("tools/nfgen/nfgen") + " --flow-duration 1 " + args +
                                " 127.0.0.1:" + std::to_string(daemon_->port()) + " >/dev/null 2>&1";
    sender_ = std::thread([command] { harness::run_command(command, nullptr); });
  }
  void sent() {
    if (sender_.joinable()) sender_.join();
  }
  // Waits until the data process has evaluated its detectors `windows` more times.
  bool windows(int n, double seconds) {
    const std::string mark = "shm statistic";
    const int target = count_of(daemon_->log(), mark) + n;
    return eventually([&] { return count_of(daemon_->log(), mark) >= target; }, seconds);
  }
  std::string log() { return daemon_->log(); }

  harness::TestDatabase db_{"fast_detection"};
  std::string dir_;
  std::unique_ptr<harness::CollectorDaemon> daemon_;
  std::thread sender_;
  Clock::time_point started_;
};

TEST_F(FastDetection, SynFloodFoundEarlyCorrelatedAndHooked) {
  start();
  // 250 attack flows a second of 20 SYN packets each, for 3 s.
  send("--version 5 --rate 500 --seconds 3 --seed 4 --attack-share 50 --attack synflood");
  const std::string victim = "na=12 AND dstt=1 AND dst=" + std::to_string(kVictim);
  std::string id;
  // Within the window plus a few seconds of the first datagram.
  ASSERT_TRUE(eventually(
      [&] { return !(id = db_.value("SELECT id FROM x_na_an WHERE early>0 AND " + victim)).empty(); }, 5 + 5))
      << log();
  const double found_after = seconds_since(started_);
  RecordProperty("early_finding_seconds", std::to_string(found_after));
  auto row = db_.rows("SELECT srct,src,nas FROM x_na_an WHERE id=" + id);
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], (std::vector<std::string>{"1", std::to_string(kAttacker), "0"}));

  // Correlated within seconds, not at the next 20-second pass.
  std::string incident;
  ASSERT_TRUE(eventually(
      [&] {
        return !(incident = db_.value("SELECT id FROM x_na_inc WHERE dst=" + std::to_string(kVictim)))
                    .empty();
      },
      4))
      << log();
  EXPECT_EQ(db_.value("SELECT COUNT(*) FROM x_na_al WHERE " + victim), "1");
  const std::string hooked = dir_ + "/" + incident + ".new";
  ASSERT_TRUE(eventually([&] { return access(hooked.c_str(), F_OK) == 0; }, 10)) << log();
  const std::string json = harness::read_file(hooked);
  EXPECT_NE(json.find("\"dst\":\"" + kVictimText + "\""), std::string::npos) << json;

  // The evaluations after the flood complete the early rows; none of their own is added.
  sent();
  ASSERT_TRUE(windows(2, 60)) << log();
  EXPECT_EQ(db_.value("SELECT COUNT(*) FROM x_na_an WHERE early=0 AND " + victim), "0");
  EXPECT_NE(db_.value("SELECT COUNT(*) FROM x_na_an WHERE early=2 AND " + victim), "0");
  EXPECT_TRUE(eventually(
      [&] { return db_.value("SELECT COUNT(*) FROM x_na_an WHERE id_al IS NULL AND " + victim) == "0"; },
      30));
  EXPECT_EQ(db_.value("SELECT COUNT(*) FROM x_na_al WHERE " + victim), "1");
  EXPECT_EQ(db_.value("SELECT COUNT(*) FROM x_na_inc WHERE dst=" + std::to_string(kVictim)), "1");
  daemon_->process().signal(SIGTERM);
  EXPECT_EQ(daemon_->process().wait(30), 0) << log();
}

TEST_F(FastDetection, BelowTheThresholdNothingEarly) {
  start();
  // One attack flow a second: 20 SYN packets, 100 a window and 400 a period, under both.
  send("--version 5 --rate 2 --seconds 8 --seed 4 --attack-share 50 --attack synflood");
  sent();
  ASSERT_TRUE(windows(2, 60)) << log();
  EXPECT_EQ(db_.value("SELECT COUNT(*) FROM x_na_an"), "0");
  EXPECT_EQ(count_of(log(), "early finding"), 0) << log();
  // The same collector and path do raise a flood.
  send("--version 5 --rate 500 --seconds 2 --seed 4 --attack-share 50 --attack synflood");
  EXPECT_TRUE(eventually([&] { return db_.value("SELECT COUNT(*) FROM x_na_an WHERE early>0") != "0"; }, 10))
      << log();
}

TEST_F(FastDetection, Ipv6FloodFoundEarly) {
  start();
  send("--version 9 --rate 500 --seconds 3 --seed 6 --attack-share 50 --attack-ipv6 --attack synflood");
  const std::string victim = "na=12 AND dstt=2 AND HEX(dst6)='" + kVictim6 + "'";
  ASSERT_TRUE(eventually(
      [&] { return db_.value("SELECT COUNT(*) FROM x_na_an WHERE early>0 AND " + victim) != "0"; }, 10))
      << log();
  EXPECT_EQ(db_.value("SELECT CONCAT(srct,'/',src,'/',dst) FROM x_na_an WHERE early>0 AND " + victim),
            "2/0/0");
  EXPECT_TRUE(eventually(
      [&] { return db_.value("SELECT COUNT(*) FROM x_na_inc WHERE HEX(dst6)='" + kVictim6 + "'") == "1"; },
      4))
      << log();
  sent();
  ASSERT_TRUE(windows(2, 60)) << log();
  EXPECT_EQ(db_.value("SELECT COUNT(*) FROM x_na_an WHERE early=0 AND " + victim), "0");
}

// A table of the schema before early findings: the minute's findings go on as ever, the daemon says
// what to run, once.
TEST_F(FastDetection, TableWithoutTheColumnKeepsMinuteDetection) {
  db_.exec("ALTER TABLE x_na_an DROP INDEX i_early, DROP COLUMN early");
  start();
  send("--version 5 --rate 500 --seconds 3 --seed 4 --attack-share 50 --attack synflood");
  sent();
  ASSERT_TRUE(windows(2, 60)) << log();
  EXPECT_NE(db_.value("SELECT COUNT(*) FROM x_na_an WHERE na=12 AND dst=" + std::to_string(kVictim)), "0");
  EXPECT_EQ(count_of(log(),
                     "x_na_an has no column early - early flood findings are not stored until "
                     "\"velmctl schema upgrade\" adds it"),
            1)
      << log();
  EXPECT_TRUE(eventually([&] { return db_.value("SELECT COUNT(*) FROM x_na_inc") == "1"; }, 30)) << log();
  daemon_->process().signal(SIGTERM);
  EXPECT_EQ(daemon_->process().wait(30), 0) << log();
}

PendingAnomaly syn_finding(uint32_t src, uint32_t dst, double prb, const char* total) {
  PendingAnomaly a{};
  a.cid = 7;
  a.na = 12;
  a.srct = 1;
  a.src = src;
  a.dstt = 1;
  a.dst = dst;
  a.prb = prb;
  snprintf(a.p[0], sizeof a.p[0], "1");
  snprintf(a.p[1], sizeof a.p[1], "%s", total);
  return a;
}

// The rows themselves, on the process's own session: the minute's finding of an early one's key
// completes it in place; others, and those after the collector's evaluation, are rows of their own.
TEST(EarlyFindings, MinuteFindingCompletesTheEarlyRowOfItsKey) {
  harness::TestDatabase db("early_rows");
  DbSession* session = db_open(db.server().host.c_str(), db.server().port, db.name().c_str(), "root", "", 1);
  ASSERT_NE(session, nullptr);
  avltree* exclusions = exclusion_list_create();
  anomaly_attach(&session, exclusions);

  ASSERT_TRUE(early_record(syn_finding(kAttacker, kVictim, 0.1, "300")));
  EXPECT_EQ(early_held(), 1u);
  const std::string id = db.value("SELECT id FROM x_na_an");
  EXPECT_EQ(db.value("SELECT CONCAT(early,'/',p1,'/',id_al IS NULL) FROM x_na_an"), "1/300/1");
  // Correlated meanwhile.
  db.exec("UPDATE x_na_an SET id_al=5,id_inc=6 WHERE id=" + id);

  *anomaly_reserve() = syn_finding(kAttacker, kVictim, 0.4, "4000");
  *anomaly_reserve() = syn_finding(kAttacker, kVictim + 1, 0.4, "4000");
  anomaly_flush();
  EXPECT_EQ(early_held(), 0u);
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM x_na_an"), "2");
  EXPECT_EQ(db.value("SELECT CONCAT(early,'/',p1,'/',prb,'/',id_al IS NULL,'/',id_inc IS NULL) FROM x_na_an "
                     "WHERE id=" +
                     id),
            "2/4000/0.4/1/1");
  EXPECT_EQ(db.value("SELECT early FROM x_na_an WHERE dst=" + std::to_string(kVictim + 1)), "0");

  // After the collector's evaluation an early row is no longer completed.
  ASSERT_TRUE(early_record(syn_finding(kAttacker, kVictim, 0.1, "300")));
  early_forget(7);
  *anomaly_reserve() = syn_finding(kAttacker, kVictim, 0.4, "4000");
  anomaly_flush();
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM x_na_an WHERE dst=" + std::to_string(kVictim)), "3");
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM x_na_an WHERE early=1"), "1");

  // A row deleted meanwhile: the minute's finding is inserted, not lost.
  ASSERT_TRUE(early_record(syn_finding(kAttacker, kVictim + 2, 0.1, "300")));
  db.exec("DELETE FROM x_na_an WHERE dst=" + std::to_string(kVictim + 2));
  *anomaly_reserve() = syn_finding(kAttacker, kVictim + 2, 0.4, "4000");
  anomaly_flush();
  EXPECT_EQ(db.value("SELECT CONCAT(early,'/',p1) FROM x_na_an WHERE dst=" + std::to_string(kVictim + 2)),
            "0/4000");

  // An excluded early finding is not stored.
  db.exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (7,1,0,'a',1,2055)");
  db.exec("INSERT INTO x_na_ign (cid,na,nas,srct,src,dstt,dst) VALUES ('*','12','*','*','*','*','" +
          std::to_string(kVictim + 3) + "')");
  exclusions_reload(1, 0);
  EXPECT_FALSE(early_record(syn_finding(kAttacker, kVictim + 3, 0.1, "300")));
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM x_na_an WHERE dst=" + std::to_string(kVictim + 3)), "0");

  anomaly_attach(nullptr, nullptr);
  avltree_destroy(exclusions);
  db_close(&session, 1);
}

}  // namespace
