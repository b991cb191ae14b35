// Faults of aggregation and retention through the real daemon and a private MariaDB: a collector
// whose formats changed while its target exists, a target that cannot take the source's columns, a
// table that REPAIR cannot mend, two database ids sharing one database, and tables of other
// applications whose names begin like flow tables. None of them may stop the other collectors, make
// the process restart in a loop, or lose a source's rows.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/calendar.h"
#include "harness.h"

namespace {

using harness::eventually;

std::string n(int64_t v) {
  return std::to_string(v);
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// A fault that stays is reported once in each clock hour: once, unless the run crossed the full
// hour, when the next hour's pass may have reported it again (its own first).
void expect_once_an_hour(size_t reports, int64_t first_hour, const std::string& log) {
  const int64_t hours = static_cast<int64_t>(time(nullptr)) / 3600 - first_hour + 1;
  if (hours == 1) {
    EXPECT_EQ(reports, 1u) << log;
  } else {
    EXPECT_GE(reports, 1u) << log;
    EXPECT_LE(reports, static_cast<size_t>(hours)) << log;
  }
}

class AggregationFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new harness::PrivateServer();
    ASSERT_TRUE(server_->start());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // Weekly and monthly tables are not made in the first hour of a local day, and the hours
    // around now are never aggregated: the daemon and this test run in a zone where it is about
    // noon now, whatever the time of the run.
    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    const int offset = 12 - utc.tm_hour;
    setenv("TZ", ("VLM" + std::string(offset >= 0 ? "-" : "+") + n(offset >= 0 ? offset : -offset)).c_str(),
           1);
    tzset();
    db_ = std::make_unique<harness::TestDatabase>("aggfaults", server_->address());
    dir_ = harness::temp_dir("velm-aggfaults");
    port_ = harness::free_port(SOCK_DGRAM);
    harness::write_file(dir_ + "/velmd.conf",
                        harness::velmd_config(server_->address(), db_->name(), 1, dir_ + "/velmd.pid",
                                              "test_time_divisor=15\n"));
  }
  void TearDown() override {
    velmd_.reset();
    db_.reset();
    unsetenv("TZ");
    tzset();
    harness::run_command("rm -rf " + dir_, nullptr);
  }

  void start() {
    velmd_ = std::make_unique<harness::Process>(
        std::vector<std::string>{harness::binary_path("velmd"), "-d", "-c", dir_ + "/velmd.conf"},
        dir_ + "/velmd.log");
  }

  int32_t add_collector(int id, int id_db, const std::string& fd) {
    db_->exec("INSERT INTO x_coll SET id=" + n(id) + ",id_unit=1,id_db=" + n(id_db) +
              ",name='c',enabled=1,nh=0,nw=0,nm=0,rfd=-1,sd=3600,fh='sip,dip,proto,sp,dp',fd='" + fd +
              "',port=" + n(port_));
    return id;
  }

  static std::string hour_name(int cid, int h) {
    char name[64];
    snprintf(name, sizeof name, "h%d_110104%02d", cid, h);
    return name;
  }

  // An hourly table of Tuesday 2011-01-04 as the data process makes them, released (flag cleared).
  void hour_table(int cid, int h, int rows, const std::string& columns = "sip,dip,proto,sp,dp") {
    const std::string name = hour_name(cid, h);
    const int32_t t = hour_start(11, 1, 4, h);
    std::string defs = "st int NOT NULL,bytes bigint unsigned NOT NULL,pck bigint unsigned NOT NULL";
    std::string values = n(t) + "+60*(seq%60),100+(seq*7919)%90000,1+seq%13";
    std::stringstream list(columns);
    for (std::string c; std::getline(list, c, ',');) {
      defs += "," + c + " int unsigned NOT NULL";
      values += ",seq%" + n(c == "sip" ? 17 : 3);
    }
    db_->exec("CREATE TABLE " + name + " (" + defs + ") ENGINE=MyISAM");
    db_->exec("INSERT INTO " + name + " (st,bytes,pck," + columns + ") SELECT " + values + " FROM seq_1_to_" +
              n(rows));
    register_table(name, "st,bytes,pck," + columns);
  }
  void register_table(const std::string& name, const std::string& fields, const std::string& agg_c = "") {
    db_->exec("REPLACE x_table SET name='" + name + "',id_db=0,field='" + fields + "',flag='',agg_c='" +
              agg_c + "',agg_w='',st='" + n(table_start_time(name.c_str())) + "',et='" +
              n(table_end_time(name.c_str())) + "'");
  }
  std::string sum(const std::string& table) {
    return db_->value("SELECT IFNULL(sum(bytes),0) FROM " + table);
  }
  std::string sum_of_hours(int cid, int skip = -1) {
    std::string total = "0";
    for (int h = 0; h < 24; ++h) {
      if (h != skip) total += "+(SELECT IFNULL(sum(bytes),0) FROM " + hour_name(cid, h) + ")";
    }
    return db_->value("SELECT " + total);
  }
  int done(int cid) {
    const std::string agg_c = db_->value("SELECT agg_c FROM x_table WHERE name='d" + n(cid) + "_110104'");
    return agg_c.empty() ? 0 : static_cast<int>(occurrences(agg_c, ",") + 1);
  }
  bool exists(const std::string& table) {
    return db_->value(
               "SELECT count(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND "
               "TABLE_NAME='" +
               table + "'") == "1";
  }

  static harness::PrivateServer* server_;
  std::unique_ptr<harness::TestDatabase> db_;
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<harness::Process> velmd_;
};

harness::PrivateServer* AggregationFaults::server_ = nullptr;

TEST_F(AggregationFaults, NoFaultStopsTheOthersOrLosesASource) {
  // A: its daily format gained dip after its target was made with sip only; hour 00 is in it.
  const int a = add_collector(71, 0, "sip,dip");
  // Hour 07 was written before the hourly format had dip: it cannot give the daily rows their dip.
  for (int h = 0; h < 24; ++h) hour_table(a, h, 1500, h == 7 ? "sip,proto,sp,dp" : "sip,dip,proto,sp,dp");
  const std::string target_a = "d71_110104";
  db_->exec("CREATE TABLE " + target_a +
            " (st int,bytes bigint unsigned,pck bigint unsigned,sip int unsigned)");
  db_->exec("INSERT INTO " + target_a + " SELECT st,sum(bytes),sum(pck),sip FROM " + hour_name(a, 0) +
            " GROUP BY sip");
  register_table(target_a, "st,bytes,pck,sip", hour_name(a, 0));
  // Tables of another application whose names begin like A's flow tables.
  db_->exec("CREATE TABLE h71_notes (note varchar(64)) ENGINE=MyISAM");
  db_->exec("INSERT INTO h71_notes VALUES ('keep me')");
  register_table("h71_notes", "note");
  db_->exec("CREATE TABLE q71_misc (v int) ENGINE=MyISAM");
  db_->exec(
      "REPLACE x_table SET name='d71_notes',id_db=0,field='v',flag='',agg_c='',agg_w='st>=1 AND st<=2'");
  db_->exec("CREATE TABLE d71_notes (v int) ENGINE=MyISAM");

  // B: its target has a column that B's sources cannot fill; C lacks dip in its sources' format.
  const int b = add_collector(72, 0, "sip");
  for (int h = 0; h < 24; ++h) hour_table(b, h, 300);
  db_->exec(
      "CREATE TABLE d72_110104 (st int,bytes bigint unsigned,pck bigint unsigned,sip int unsigned,"
      "dip int unsigned)");
  register_table("d72_110104", "st,bytes,pck,sip,dip");

  // C: one hourly table is broken beyond what REPAIR can mend.
  const int c = add_collector(73, 0, "sip,dip");
  for (int h = 0; h < 24; ++h) {
    if (h != 5) hour_table(c, h, 800);
  }
  db_->exec("CREATE TABLE " + hour_name(c, 5) +
            " (st int NOT NULL,bytes bigint unsigned NOT NULL,pck bigint unsigned NOT NULL,sip int unsigned "
            "NOT NULL,dip int unsigned NOT NULL) ENGINE=MERGE UNION=(gone_away)");
  register_table(hour_name(c, 5), "st,bytes,pck,sip,dip");

  // D: a second database id without a section of its own shares the database with A, B and C.
  const int d = add_collector(74, 1, "sip,dip");
  for (int h = 0; h < 24; ++h) hour_table(d, h, 1500);

  const std::string sources_a = sum_of_hours(a, 7);
  const std::string sources_c = sum_of_hours(c, 5);
  const std::string sources_d = sum_of_hours(d);

  const int64_t first_hour = static_cast<int64_t>(time(nullptr)) / 3600;
  start();
  ASSERT_TRUE(eventually([&] { return done(a) == 23 && done(c) == 23 && done(d) == 24; }, 240))
      << velmd_->log();
  ASSERT_TRUE(velmd_->wait_for_log("table d72_110104 cannot take the rows of", 60)) << velmd_->log();
  // A few more passes: nothing restarts, nothing held is dropped.
  std::this_thread::sleep_for(std::chrono::seconds(15));

  EXPECT_EQ(sum(target_a), sources_a);
  EXPECT_EQ(sum("d73_110104"), sources_c);
  EXPECT_EQ(sum("d74_110104"), sources_d);
  EXPECT_EQ(db_->value("SELECT count(*) FROM d72_110104"), "0");
  for (int h = 0; h < 24; ++h) {
    EXPECT_TRUE(exists(hour_name(b, h))) << hour_name(b, h);  // held: their rows reached no target
    // Aggregated, then dropped (nh=0); hour 07 is held.
    EXPECT_EQ(exists(hour_name(a, h)), h == 7) << hour_name(a, h);
  }
  EXPECT_TRUE(exists(hour_name(c, 5)));
  EXPECT_TRUE(exists("h71_notes"));
  EXPECT_TRUE(exists("q71_misc"));
  EXPECT_TRUE(exists("d71_notes"));
  EXPECT_EQ(db_->value("SELECT count(*) FROM h71_notes"), "1");
  EXPECT_EQ(db_->value("SELECT count(*) FROM x_table WHERE name='q71_misc'"), "0");
  EXPECT_EQ(db_->value("SELECT count(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND "
                       "TABLE_NAME LIKE 't1%'"),
            "0");

  const std::string log = velmd_->log();
  EXPECT_EQ(occurrences(log, "Aggregation process id=0 started ..."), 1u) << log;
  EXPECT_EQ(occurrences(log, "Aggregation process id=1 started ..."), 1u) << log;
  // Both processes check the tables of the database they share, each reports once.
  expect_once_an_hour(occurrences(log, "a0<ERR>: repair table '" + hour_name(c, 5) + "' FAILED"), first_hour,
                      log);
  expect_once_an_hour(occurrences(log, "table d72_110104 cannot take the rows of"), first_hour, log);
  expect_once_an_hour(occurrences(log, "table h71_11010407 has no column dip for d71_110104"), first_hour,
                      log);
  EXPECT_NE(log.find("(t1_1_agg) (start)"), std::string::npos) << log;
  EXPECT_NE(log.find("(t1_agg) (start)"), std::string::npos) << log;
  EXPECT_EQ(log.find("killing another thread"), std::string::npos) << log;

  velmd_->signal(SIGTERM);
  EXPECT_EQ(velmd_->wait(30), 0);
}

}  // namespace
