// Two units (two velmd daemons with their own unit_id, pid file and ring) on one configuration
// database that is also their flow database: each stores exactly its own flows and aggregates its
// own tables with its own temporary tables, neither touches the other's x_stat or x_table rows, and
// stopping one leaves the other's ring and rows alone. A unit started with another running unit's
// pid file or IPC key ends instead of taking them over.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/calendar.h"
#include "db/db_session.h"
#include "harness.h"
#include "store/flow_tables.h"

namespace {

using harness::eventually;
using harness::Process;

std::string n(int64_t v) {
  return std::to_string(v);
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

struct Unit {
  int id = 0;
  int cid = 0;  // its one collector, database id 0
  int port = 0;
  std::string dir;
  std::string pidfile;
  std::unique_ptr<Process> velmd;
  std::vector<std::string> day;  // hourly tables of a past day, for its aggregation
};

class TwoUnits : public ::testing::Test {
 protected:
  void SetUp() override {
    // Weekly and monthly tables are not made in the first hour of a local day: the daemons run in a
    // zone where it is about noon now, whatever the time of the run.
    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    const int offset = 12 - utc.tm_hour;
    setenv("TZ", ("VLM" + std::string(offset >= 0 ? "-" : "+") + n(offset >= 0 ? offset : -offset)).c_str(),
           1);
    tzset();
    const harness::ServerAddress& s = db_.server();
    session_ = db_open(s.host.c_str(), s.port, db_.name().c_str(), "root", "", 1);
    ASSERT_NE(session_, nullptr);
  }
  void TearDown() override {
    for (Unit* u : {&a_, &b_}) {
      u->velmd.reset();
      if (!u->dir.empty()) harness::run_command("rm -rf " + u->dir, nullptr);
    }
    unsetenv("TZ");
    tzset();
    db_close(&session_, 1);
  }

  std::string config(int unit_id, const std::string& pidfile, const std::string& dir) {
    return harness::velmd_config(db_.server(), db_.name(), unit_id, pidfile,
                                 "state_dir=" + dir + "\ntest_time_divisor=15\n");
  }

  void prepare(Unit* u, int unit_id, int cid) {
    u->id = unit_id;
    u->cid = cid;
    u->port = harness::free_port(SOCK_DGRAM);
    u->dir = harness::temp_dir("velm-unit");
    u->pidfile = u->dir + "/velmd.pid";
    db_.exec("INSERT INTO x_coll SET id=" + n(cid) + ",id_unit=" + n(unit_id) +
             ",id_db=0,name='u',enabled=1,sd=600,rfd=-1,rfw=-1,rfm=-1,port=" + n(u->port));
    u->day = day_of_hours(cid, 300 + 11 * cid);
    harness::write_file(u->dir + "/velmd.conf", config(unit_id, u->pidfile, u->dir));
  }

  void start(Unit* u) {
    u->velmd = std::make_unique<Process>(
        std::vector<std::string>{harness::binary_path("velmd"), "-d", "-c", u->dir + "/velmd.conf"},
        u->dir + "/velmd.log");
    ASSERT_TRUE(u->velmd->wait_for_log("udp socket created - port " + n(u->port), 30)) << u->velmd->log();
    ASSERT_TRUE(u->velmd->wait_for_log("using hourly tables", 30)) << u->velmd->log();
  }

  // The 24 hourly tables of 2011-01-04 of a collector, made the way the data process makes them and
  // released (flag cleared).
  std::vector<std::string> day_of_hours(int32_t cid, int rows) {
    HourlyTables tables{};
    tables.cid = cid;
    select_columns(nullptr, kTableHourly, tables.definitions, nullptr, nullptr, nullptr, nullptr);
    std::vector<std::string> names;
    for (int h = 0; h < 24; ++h) {
      const int32_t t = hour_start(11, 1, 4, h);
      EXPECT_EQ(create_hourly_table(&session_, 0, &tables, 1, t, 'C'), 0);
      names.push_back(tables.names[1]);
      db_.exec("INSERT INTO " + names.back() + " (st,bytes,pck,sip,dip,proto,app,sp,dp,nh,sif,dif) SELECT " +
               n(t) +
               "+60*(seq%60),100+(seq*7919)%90000,1+seq%13,seq%17,167772162,6,seq%3,1000,80+seq%2,5,1,2 FROM "
               "seq_1_to_" +
               n(rows + h));
    }
    db_.exec("UPDATE x_table SET flag='' WHERE name LIKE 'h" + n(cid) + "\\_110104%'");
    return names;
  }

  // Flows, bytes and packets of a collector's hourly tables of today's stream (the past day left out).
  std::vector<uint64_t> stored(int cid) {
    std::vector<uint64_t> sum(3, 0);
    for (const auto& t : db_.rows("SELECT table_name FROM information_schema.tables WHERE table_schema='" +
                                  db_.name() + "' AND table_name LIKE 'h" + n(cid) +
                                  "\\_%' AND table_name NOT LIKE 'h" + n(cid) + "\\_1101%'")) {
      const auto r = db_.rows("SELECT COUNT(*), COALESCE(SUM(bytes),0), COALESCE(SUM(pck),0) FROM " + t[0]);
      for (int i = 0; i < 3; ++i) sum[i] += std::stoull(r[0][i]);
    }
    return sum;
  }

  // The daily table of the past day holds every hourly table once, and nothing is half done.
  bool day_aggregated(const Unit& u) {
    const auto d = db_.rows("SELECT agg_c,agg_w FROM x_table WHERE name='d" + n(u.cid) + "_110104'");
    if (d.empty() || d[0][1] != "") return false;
    for (const std::string& h : u.day) {
      if (("," + d[0][0] + ",").find("," + h + ",") == std::string::npos) return false;
    }
    return true;
  }
  std::string sum_of(const std::string& column, const std::vector<std::string>& tables) {
    std::string sql = "SELECT 0";
    for (const std::string& t : tables) sql += "+(SELECT SUM(" + column + ") FROM " + t + ")";
    return db_.value(sql);
  }

  // The registry rows and x_stat rows that belong to a unit alone.
  std::vector<std::vector<std::string>> registry_of(const Unit& u) {
    return db_.rows("SELECT name,id_db,flag,agg_c,agg_w,st,et FROM x_table WHERE name LIKE '_" + n(u.cid) +
                    "\\_1101%' ORDER BY name");
  }
  std::string stat_pid(const std::string& id) {
    return db_.value("SELECT value FROM x_stat WHERE id='" + id + "' AND name='pid'");
  }

  bool ring_exists(const Unit& u) { return shmget(ftok(u.pidfile.c_str(), u.id & 0xff), 0, 0) >= 0; }

  // Sends `flows` flows to a unit's port; the nfgen report.
  std::map<std::string, uint64_t> send(const Unit& u, int flows, int seed) {
    const std::string out = u.dir + "/nfgen" + n(seed) + ".out";
    Process gen({"/bin/sh", "-c",
                 harness::binary_path("tools/nfgen/nfgen") + " --version 5 --flows " + n(flows) +
                     " --rate 5000 --seed " + n(seed) + " 127.0.0.1:" + n(u.port)},
                out);
    EXPECT_EQ(0, gen.wait(120)) << harness::read_file(out);
    return harness::printed_totals(harness::read_file(out));
  }

  harness::TestDatabase db_{"units"};
  DbSession* session_ = nullptr;
  Unit a_;
  Unit b_;
};

TEST_F(TwoUnits, EachStoresAndAggregatesItsOwnAndStoppingOneLeavesTheOtherAlone) {
  prepare(&a_, 1, 11);
  prepare(&b_, 2, 21);
  const std::string day_a = sum_of("bytes", a_.day);
  const std::string day_b = sum_of("bytes", b_.day);
  start(&a_);
  start(&b_);
  const key_t key_a = ftok(a_.pidfile.c_str(), 1);
  const key_t key_b = ftok(b_.pidfile.c_str(), 2);
  EXPECT_NE(key_a, key_b);
  EXPECT_TRUE(ring_exists(a_));
  EXPECT_TRUE(ring_exists(b_));

  // Both streams at once, while both aggregation processes work through their past day.
  std::map<std::string, uint64_t> sent_a;
  std::map<std::string, uint64_t> sent_b;
  {
    std::thread other([&] { sent_b = send(b_, 60000, 22); });
    sent_a = send(a_, 60000, 12);
    other.join();
  }
  ASSERT_EQ(60000u, sent_a["flows"]);
  ASSERT_EQ(60000u, sent_b["flows"]);
  const std::vector<uint64_t> want_a{sent_a["flows"], sent_a["bytes"], sent_a["packets"]};
  const std::vector<uint64_t> want_b{sent_b["flows"], sent_b["bytes"], sent_b["packets"]};
  EXPECT_TRUE(eventually([&] { return stored(11) == want_a && stored(21) == want_b; }, 60))
      << stored(11)[0] << " and " << stored(21)[0] << " of 60000 each";
  ASSERT_TRUE(eventually([&] { return day_aggregated(a_) && day_aggregated(b_); }, 150))
      << a_.velmd->log() << b_.velmd->log();
  EXPECT_EQ(day_a, sum_of("bytes", {"d11_110104"}));
  EXPECT_EQ(day_b, sum_of("bytes", {"d21_110104"}));

  // Each aggregation used the temporary table of its own unit and killed nobody's statements.
  for (const Unit* u : {&a_, &b_}) {
    const std::string log = u->velmd->log();
    EXPECT_NE(log.find("=> d" + n(u->cid) + "_110104(t" + n(u->id) + "_agg) (finish"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("killing another thread"), std::string::npos) << log;
    EXPECT_EQ(log.find("tables were inconsistent"), std::string::npos) << log;
    EXPECT_EQ(log.find("dropping table 'h"), std::string::npos) << log;
    EXPECT_EQ(0u, count_of(log, "] exited (rt="));  // no child of either unit ended
  }
  EXPECT_EQ("0", db_.value("SELECT count(*) FROM information_schema.tables WHERE table_schema=DATABASE() AND "
                           "table_name LIKE 't%\\_agg%'"));

  // Every process's pid row is under its own unit's statistics id.
  EXPECT_TRUE(eventually(
      [&] {
        return stat_pid("u1") == n(a_.velmd->pid()) && stat_pid("u2") == n(b_.velmd->pid()) &&
               stat_pid("u1_d0") == n(harness::child_pid(a_.velmd->log(), 1, 0)) &&
               stat_pid("u2_d0") == n(harness::child_pid(b_.velmd->log(), 1, 0)) &&
               stat_pid("u1_a0") == n(harness::child_pid(a_.velmd->log(), 2, 0)) &&
               stat_pid("u2_a0") == n(harness::child_pid(b_.velmd->log(), 2, 0)) &&
               stat_pid("u1_n1") == n(harness::child_pid(a_.velmd->log(), 3, 1)) &&
               stat_pid("u2_n2") == n(harness::child_pid(b_.velmd->log(), 3, 2)) &&
               stat_pid("u1_w" + n(a_.port)) == n(harness::child_pid(a_.velmd->log(), 0, a_.port)) &&
               stat_pid("u2_w" + n(b_.port)) == n(harness::child_pid(b_.velmd->log(), 0, b_.port));
      },
      30));
  EXPECT_EQ("", stat_pid("u1_w" + n(b_.port)));
  EXPECT_EQ("", stat_pid("u2_w" + n(a_.port)));

  // Unit 2 stops: unit 1's ring, registry and statistics stay, and it goes on storing every flow.
  const auto registry_a = registry_of(a_);
  const auto stats_a =
      db_.rows("SELECT id,name FROM x_stat WHERE id LIKE 'u1%' OR id='c11' ORDER BY id,name");
  b_.velmd->signal(SIGTERM);
  ASSERT_EQ(0, b_.velmd->wait(60)) << b_.velmd->log();
  EXPECT_FALSE(ring_exists(b_));
  EXPECT_TRUE(ring_exists(a_));
  EXPECT_TRUE(a_.velmd->running());
  auto more = send(a_, 20000, 13);
  const std::vector<uint64_t> want_more{want_a[0] + more["flows"], want_a[1] + more["bytes"],
                                        want_a[2] + more["packets"]};
  EXPECT_TRUE(eventually([&] { return stored(11) == want_more; }, 60)) << stored(11)[0];
  EXPECT_EQ(registry_a, registry_of(a_));
  EXPECT_EQ(stats_a, db_.rows("SELECT id,name FROM x_stat WHERE id LIKE 'u1%' OR id='c11' ORDER BY id,name"));
  EXPECT_EQ(want_b, stored(21));  // and unit 2's flows are where it left them

  a_.velmd->signal(SIGTERM);
  EXPECT_EQ(0, a_.velmd->wait(60)) << a_.velmd->log();
  EXPECT_FALSE(ring_exists(a_));
}

// A second unit given the first one's pid file, or the same IPC key (here both fall back to the static
// key because neither can write its pid file), ends with status 1; the running unit keeps its pid
// file, its ring and its collectors.
TEST_F(TwoUnits, AUnitStartedWithAnotherUnitsPidFileOrKeyEndsInstead) {
  struct Case {
    const char* name;
    bool unwritable_pidfile;
    const char* message;
  };
  const Case cases[] = {
      {"same pid file", false, "belongs to velmd"},
      {"same IPC key", true, "IPC key 0xfedc6789 is in use by velmd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Unit first;
    prepare(&first, 1, c.unwritable_pidfile ? 31 : 11);
    if (c.unwritable_pidfile) {
      first.pidfile = first.dir + "/missing/velmd.pid";
      harness::write_file(first.dir + "/velmd.conf", config(1, first.pidfile, first.dir));
    }
    start(&first);
    const std::string other_dir = harness::temp_dir("velm-unit");
    harness::write_file(other_dir + "/velmd.conf", config(3, first.pidfile, other_dir));
    Process other({harness::binary_path("velmd"), "-d", "-c", other_dir + "/velmd.conf"},
                  other_dir + "/velmd.log");
    EXPECT_EQ(1, other.wait(60)) << other.log();
    EXPECT_NE(other.log().find(c.message), std::string::npos) << other.log();
    EXPECT_TRUE(first.velmd->running());
    if (!c.unwritable_pidfile) {
      EXPECT_EQ(n(first.velmd->pid()) + "\n", harness::read_file(first.pidfile));
      EXPECT_TRUE(ring_exists(first));
    }
    auto sent = send(first, 5000, 14);
    EXPECT_TRUE(eventually([&] { return stored(first.cid)[0] == sent["flows"]; }, 60))
        << stored(first.cid)[0];
    first.velmd->signal(SIGTERM);
    EXPECT_EQ(0, first.velmd->wait(60)) << first.velmd->log();
    db_.exec("UPDATE x_coll SET enabled=0 WHERE id=" + n(first.cid));
    first.velmd.reset();
    harness::run_command("rm -rf " + first.dir + " " + other_dir, nullptr);
  }
}

}  // namespace
