// IPv6 flows and 32-bit AS numbers and interface indexes through the whole daemon: nfgen sends a
// mix of IPv4 and IPv6 flows in version 9, the hourly tables hold each family exactly, and the
// daily aggregation keeps the IPv6 sums and addresses; tables created before the IPv6 columns are
// aggregated into new daily tables, and wide values into old daily tables are clamped and said.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/calendar.h"
#include "db/db_session.h"
#include "harness.h"
#include "store/flow_tables.h"

namespace {

using harness::Process;

std::string n(int64_t v) {
  return std::to_string(v);
}

// The hourly columns as tables had them before the IPv6 columns and the 32-bit values.
constexpr const char* kOldHourlyColumns =
    "st int NOT NULL,bytes bigint unsigned NOT NULL,pck bigint unsigned NOT NULL,sip int unsigned NOT NULL,"
    "dip int unsigned NOT NULL,proto tinyint unsigned NOT NULL,app int unsigned NOT NULL,sp smallint "
    "unsigned "
    "NOT NULL,dp smallint unsigned NOT NULL,nh int unsigned NOT NULL,sif smallint unsigned NOT NULL,dif "
    "smallint unsigned NOT NULL";
constexpr const char* kOldDailyColumns =
    "st int NOT NULL,bytes bigint unsigned NOT NULL,pck bigint unsigned NOT NULL,sip int unsigned NOT NULL,"
    "dip int unsigned NOT NULL,proto tinyint unsigned NOT NULL,app int unsigned NOT NULL,sp smallint "
    "unsigned "
    "NOT NULL,dp smallint unsigned NOT NULL,sif smallint unsigned NOT NULL,dif smallint unsigned NOT NULL";

class Ipv6Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the aggregation suite does: a zone where it is about noon now, whatever the time of the run.
    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    const int offset = 12 - utc.tm_hour;
    setenv("TZ", ("VLM" + std::string(offset >= 0 ? "-" : "+") + n(offset >= 0 ? offset : -offset)).c_str(),
           1);
    tzset();
    dir_ = harness::temp_dir("velm-ipv6");
    port_ = harness::free_port(SOCK_DGRAM);
    const harness::ServerAddress& s = db_.server();
    harness::write_file(dir_ + "/velmd.conf", harness::velmd_config(s, db_.name(), 1, dir_ + "/velmd.pid",
                                                                    "test_time_divisor=15\n"));
    session_ = db_open(s.host.c_str(), s.port, db_.name().c_str(), "root", "", 1);
    ASSERT_NE(session_, nullptr);
  }
  void TearDown() override {
    velmd_.reset();
    unsetenv("TZ");
    tzset();
    db_close(&session_, 1);
    harness::run_command("rm -rf " + dir_, nullptr);
  }

  void start() {
    velmd_ = std::make_unique<Process>(
        std::vector<std::string>{harness::binary_path("velmd"), "-d", "-c", dir_ + "/velmd.conf"},
        dir_ + "/velmd.log");
  }
  void stop() {
    velmd_->signal(SIGTERM);
    ASSERT_EQ(velmd_->wait(30), 0) << velmd_->log();
  }

  int32_t add_collector(const std::string& settings = "") {
    db_.exec("INSERT INTO x_coll SET id_unit=1,id_db=0,name='c',enabled=1,port=" + n(port_) + settings);
    return std::stoi(db_.value("SELECT max(id) FROM x_coll"));
  }

  // The daily table holds every one of `sources` once and nothing is half done.
  bool daily_done(const std::string& daily, const std::vector<std::string>& sources) {
    auto d = db_.rows("SELECT agg_c,agg_w FROM x_table WHERE name='" + daily + "'");
    if (d.empty() || d[0][1] != "") return false;
    std::set<std::string> done;
    std::stringstream list(d[0][0]);
    for (std::string s; std::getline(list, s, ',');) done.insert(s);
    return done == std::set<std::string>(sources.begin(), sources.end());
  }

  // Flows, bytes and packets of the rows matching `where` over `tables`.
  std::vector<uint64_t> family(const std::vector<std::string>& tables, const std::string& where) {
    std::vector<uint64_t> sum(3, 0);
    for (const std::string& t : tables) {
      auto r =
          db_.rows("SELECT COUNT(*),IFNULL(SUM(bytes),0),IFNULL(SUM(pck),0) FROM " + t + " WHERE " + where);
      for (int i = 0; i < 3; ++i) sum[i] += std::stoull(r[0][i]);
    }
    return sum;
  }
  std::vector<uint64_t> sums(const std::vector<std::string>& tables, const std::string& where) {
    std::vector<uint64_t> s = family(tables, where);
    return {s[1], s[2]};
  }

  std::set<std::string> distinct(const std::vector<std::string>& tables, const std::string& expr,
                                 const std::string& where) {
    std::set<std::string> out;
    for (const std::string& t : tables) {
      for (const auto& r : db_.rows("SELECT DISTINCT " + expr + " FROM " + t + " WHERE " + where))
        out.insert(r[0]);
    }
    return out;
  }

  harness::TestDatabase db_{"ipv6"};
  DbSession* session_ = nullptr;
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<Process> velmd_;
};

TEST_F(Ipv6Daemon, MixedFamiliesAreStoredExactlyAndAggregatedWhole) {
  // The default hourly columns and the AS numbers.
  const char* hourly_format = "sip,dip,proto,sp,dp,app,sif,dif,nh,sas,das,sip6,dip6,nh6";
  const int32_t cid = add_collector(",sd=3600,rfd=-1,fh='" + std::string(hourly_format) + "'");
  const std::string c = n(cid);
  start();
  ASSERT_TRUE(velmd_->wait_for_log("udp socket created - port " + n(port_), 30)) << velmd_->log();
  ASSERT_TRUE(velmd_->wait_for_log("using hourly tables", 20)) << velmd_->log();

  std::string out;
  ASSERT_EQ(harness::run_command(harness::binary_path("tools/nfgen/nfgen") +
                                     " --version 9 --v9-wide --ipv6 50 --src-net6 2001:db8:1::/124 "
                                     "--dst-net6 2001:db8:ff::/64 --as 4200000000-4200000003 --ifaces 70000 "
                                     "--flows 20000 --rate 40000 --seed 21 127.0.0.1:" +
                                     n(port_) + " 2>/dev/null",
                                 &out),
            0)
      << out;
  auto sent = harness::printed_totals(out);
  ASSERT_EQ(sent["flows"], 20000u);
  ASSERT_GT(sent["flows_ipv6"], 5000u);
  ASSERT_LT(sent["flows_ipv6"], 15000u);
  stop();

  std::vector<std::string> hourly;
  for (const auto& r : db_.rows("SELECT name FROM x_table WHERE name LIKE 'h" + c + "\\_%'"))
    hourly.push_back(r[0]);
  ASSERT_EQ(hourly.size(), 3u);
  // nfgen keeps every flow inside one minute: one row per flow, per family.
  const std::vector<uint64_t> v6 = family(hourly, "sip6!=''");
  const std::vector<uint64_t> v4 = family(hourly, "sip6=''");
  EXPECT_EQ(v6, (std::vector<uint64_t>{sent["flows_ipv6"], sent["bytes_ipv6"], sent["packets_ipv6"]}));
  EXPECT_EQ(v4, (std::vector<uint64_t>{sent["flows"] - sent["flows_ipv6"], sent["bytes"] - sent["bytes_ipv6"],
                                       sent["packets"] - sent["packets_ipv6"]}));
  // An IPv6 flow's IPv4 columns hold 0; an IPv4 flow's IPv6 columns are empty.
  EXPECT_EQ(
      family(hourly, "sip6!='' AND (sip!=0 OR dip!=0 OR nh!=0 OR length(sip6)!=16 OR length(dip6)!=16)")[0],
      0u);
  EXPECT_EQ(family(hourly, "sip6='' AND (sip=0 OR dip6!='' OR nh6!='')")[0], 0u);
  // The 16 sources of 2001:db8:1::/124, each of them and nothing else.
  std::set<std::string> want;
  for (int i = 0; i < 16; ++i) {
    char text[32];
    snprintf(text, sizeof text, i == 0 ? "2001:db8:1::" : "2001:db8:1::%x", i);
    want.insert(text);
  }
  EXPECT_EQ(distinct(hourly, "INET6_NTOA(sip6)", "sip6!=''"), want);
  EXPECT_EQ(distinct(hourly, "LEFT(INET6_NTOA(dip6),13)", "sip6!=''"),
            std::set<std::string>{"2001:db8:ff::"});
  // 4-byte AS numbers and interface indexes above 65535 are whole.
  EXPECT_EQ(distinct(hourly, "sas", "1"),
            (std::set<std::string>{"4200000000", "4200000001", "4200000002", "4200000003"}));
  EXPECT_GT(std::stoull(db_.value("SELECT GREATEST(MAX(sif),MAX(dif)) FROM " + hourly[1])), 65535u);

  // The stored rows moved into a past day's hour (today's tables wait for their day to end), then
  // the daily aggregation.
  HourlyTables past{};
  past.cid = cid;
  select_columns(hourly_format, kTableHourly, past.definitions, nullptr, nullptr, nullptr, nullptr);
  const int32_t t = hour_start(11, 1, 4, 10);
  ASSERT_EQ(create_hourly_table(&session_, 0, &past, 1, t, 'C'), 0);
  const std::string source = past.names[1];
  for (const std::string& h : hourly) {
    db_.exec("INSERT INTO " + source + " SELECT " + n(t) +
             "+st%3600,bytes,pck,sip,dip,proto,app,sp,dp,nh,sif,dif,sas,das,sip6,dip6,nh6 FROM " + h);
    db_.exec("DROP TABLE " + h);
    db_.exec("DELETE FROM x_table WHERE name='" + h + "'");
  }
  db_.exec("UPDATE x_table SET flag='' WHERE name='" + source + "'");
  const std::string daily = "d" + c + "_110104";
  start();
  ASSERT_TRUE(harness::eventually([&] { return daily_done(daily, {source}); }, 150)) << velmd_->log();
  stop();
  EXPECT_EQ(sums({daily}, "sip6!=''"), (std::vector<uint64_t>{sent["bytes_ipv6"], sent["packets_ipv6"]}));
  EXPECT_EQ(sums({daily}, "sip6=''"), (std::vector<uint64_t>{sent["bytes"] - sent["bytes_ipv6"],
                                                             sent["packets"] - sent["packets_ipv6"]}));
  EXPECT_EQ(distinct({daily}, "INET6_NTOA(sip6)", "sip6!=''"), want);
  // Grouped by the IPv6 columns: no row mixes two sources, and no IPv6 row has an IPv4 address.
  EXPECT_EQ(db_.value("SELECT COUNT(*) FROM " + daily + " WHERE sip6!='' AND sip!=0"), "0");
  EXPECT_GT(std::stoull(db_.value("SELECT MAX(sif) FROM " + daily)), 65535u);
}

TEST_F(Ipv6Daemon, OldShapedTablesAggregate) {
  const int32_t cid = add_collector(",sd=3600,rfd=-1");
  const std::string c = n(cid);
  // A day's hour of a table created before the change: no IPv6 columns, 16-bit indexes.
  const int32_t t1 = hour_start(11, 1, 4, 9);
  const std::string old_hour = "h" + c + "_11010409";
  db_.exec("CREATE TABLE " + old_hour + " (" + kOldHourlyColumns + ") ENGINE=MyISAM");
  db_.exec("INSERT INTO x_table SET name='" + old_hour + "',id_db=0,flag='',st=" + n(t1) +
           ",et=" + n(t1 + 3599));
  db_.exec("INSERT INTO " + old_hour + " SELECT " + n(t1) +
           "+60*(seq%60),100+seq,1+seq%3,seq%5,167772162,6,0,1000,80,5,1+seq%4,65535 FROM seq_1_to_1000");
  const std::vector<uint64_t> old_sums = sums({old_hour}, "1");

  // Another collector whose daily table is old-shaped and already registered, fed by a new-shaped
  // hourly table with interface indexes above 65535.
  const int32_t cid2 = add_collector(",sd=3600,rfd=-1");
  const std::string c2 = n(cid2);
  const std::string old_daily = "d" + c2 + "_110104";
  db_.exec("CREATE TABLE " + old_daily + " (" + kOldDailyColumns + ") ENGINE=MyISAM");
  db_.exec("INSERT INTO x_table SET name='" + old_daily + "',id_db=0,flag='',st=" +
           n(hour_start(11, 1, 4, 0)) + ",et=" + n(hour_start(11, 1, 4, 23) + 3599));
  HourlyTables fresh{};
  fresh.cid = cid2;
  select_columns(nullptr, kTableHourly, fresh.definitions, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(create_hourly_table(&session_, 0, &fresh, 1, t1, 'C'), 0);
  const std::string new_hour = fresh.names[1];
  db_.exec("INSERT INTO " + new_hour +
           " (st,bytes,pck,sip,dip,proto,app,sp,dp,nh,sif,dif,sip6,dip6) SELECT " + n(t1) +
           "+60*(seq%60),100+seq,1+seq%3,seq%5,167772162,6,0,1000,80,5,70000+seq%2,7,'',''" +
           " FROM seq_1_to_400");
  db_.exec("INSERT INTO " + new_hour +
           " (st,bytes,pck,sip,dip,proto,app,sp,dp,nh,sif,dif,sip6,dip6) SELECT " + n(t1) +
           "+60,1000,10,0,0,6,0,1000,443,0,3,4,INET6_ATON('2001:db8::1'),INET6_ATON('2001:db8::2')" +
           " FROM seq_1_to_10");
  db_.exec("UPDATE x_table SET flag='' WHERE name='" + new_hour + "'");
  const std::vector<uint64_t> new_sums = sums({new_hour}, "1");

  start();
  const std::string daily = "d" + c + "_110104";
  ASSERT_TRUE(harness::eventually(
      [&] { return daily_done(daily, {old_hour}) && daily_done(old_daily, {new_hour}); }, 150))
      << velmd_->log();
  stop();
  // The new daily table has the IPv6 columns, empty for the old rows; sums whole.
  EXPECT_EQ(sums({daily}, "1"), old_sums);
  EXPECT_EQ(db_.value("SELECT COUNT(*) FROM " + daily + " WHERE sip6!='' OR dip6!=''"), "0");
  EXPECT_EQ(db_.value("SELECT COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() AND "
                      "TABLE_NAME='" +
                      daily + "' AND COLUMN_NAME='sif'"),
            "int(10) unsigned");
  // The old daily table keeps its shape; the IPv6 rows are summed in it without their addresses,
  // the wide indexes clamped and said.
  EXPECT_EQ(sums({old_daily}, "1"), new_sums);
  EXPECT_EQ(db_.value("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA=DATABASE() AND "
                      "TABLE_NAME='" +
                      old_daily + "'"),
            "11");
  EXPECT_EQ(db_.value("SELECT MAX(sif) FROM " + old_daily), "65535");
  EXPECT_NE(velmd_->log().find("400 rows of " + new_hour + " hold values above 65535 (columns sif,dif)"),
            std::string::npos)
      << velmd_->log();
}

}  // namespace
