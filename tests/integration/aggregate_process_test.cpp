// The aggregation process inside a running daemon: a past day of hourly tables of two collectors is
// aggregated into daily, weekly and monthly tables with every byte and packet accounted for, and
// the same holds when the process is killed again and again in the middle of its work.
#include <gtest/gtest.h>
#include <mysql.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/calendar.h"
#include "core/settings.h"
#include "db/db_session.h"
#include "harness.h"
#include "store/flow_tables.h"

namespace {

using harness::Process;

std::string n(int64_t v) {
  return std::to_string(v);
}

using harness::eventually;

// The log of a process read as it grows.
class LogTail {
 public:
  explicit LogTail(std::string path) : path_(std::move(path)) {}
  // Waits until `text` appears after the current position and moves past it; false after `seconds`.
  bool wait_for(const std::string& text, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      read_more();
      size_t at = buffer_.find(text);
      if (at != std::string::npos) {
        buffer_.erase(0, at + text.size());
        return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void skip_to_end() {
    read_more();
    buffer_.clear();
  }

 private:
  void read_more() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset_ += more.size();
    buffer_ += more;
    // Keep the tail only: a marker may straddle two reads.
    if (buffer_.size() > 65536) buffer_.erase(0, buffer_.size() - 4096);
  }

  std::string path_;
  size_t offset_ = 0;
  std::string buffer_;
};

struct Totals {
  std::string bytes;
  std::string pck;
  bool operator==(const Totals& o) const { return bytes == o.bytes && pck == o.pck; }
};

std::ostream& operator<<(std::ostream& out, const Totals& t) {
  return out << t.bytes << "/" << t.pck;
}

class AggregationDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // Weekly and monthly tables are not made in the first hour of a local day: the daemon and this
    // test run in a zone where it is about noon now, whatever the time of the run.
    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    const int offset = 12 - utc.tm_hour;
    setenv("TZ", ("VLM" + std::string(offset >= 0 ? "-" : "+") + n(offset >= 0 ? offset : -offset)).c_str(),
           1);
    tzset();
    dir_ = harness::temp_dir("velm-aggregate");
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

  int32_t add_collector(const std::string& settings) {
    db_.exec("INSERT INTO x_coll SET id_unit=1,id_db=0,name='c',enabled=1,port=" + n(port_) + "," + settings);
    return std::stoi(db_.value("SELECT max(id) FROM x_coll"));
  }

  // The 24 hourly tables of Tuesday 2011-01-04, made the way the data process makes them and
  // released (flag cleared), with `rows(hour)` rows each: `groups` source addresses, minutes spread
  // over the hour.
  std::vector<std::string> day_of_hours(int32_t cid, const std::function<int(int)>& rows, int groups) {
    HourlyTables tables{};
    tables.cid = cid;
    select_columns(nullptr, kTableHourly, tables.definitions, nullptr, nullptr, nullptr, nullptr);
    std::vector<std::string> names;
    for (int h = 0; h < 24; ++h) {
      const int32_t t = hour_start(11, 1, 4, h);
      EXPECT_EQ(create_hourly_table(&session_, 0, &tables, 1, t, 'C'), 0);
      const std::string name = tables.names[1];
      names.push_back(name);
      db_.exec("INSERT INTO " + name + " (st,bytes,pck,sip,dip,proto,app,sp,dp,nh,sif,dif) SELECT " + n(t) +
               "+60*(seq%60),100+(seq*7919)%90000,1+seq%13,seq%" + n(groups) +
               ",167772162,6,seq%3,1000,80+seq%2,5,1,2 FROM seq_1_to_" + n(rows(h)));
    }
    db_.exec("UPDATE x_table SET flag='' WHERE name LIKE 'h" + n(cid) + "\\_110104%'");
    return names;
  }

  Totals totals(const std::string& table, const std::string& where = "") {
    auto r = db_.rows("SELECT IFNULL(sum(bytes),0),IFNULL(sum(pck),0) FROM " + table + where);
    return {r[0][0], r[0][1]};
  }
  Totals totals_of(const std::vector<std::string>& tables) {
    std::string b = "0";
    std::string p = "0";
    for (const std::string& t : tables) {
      b += "+(SELECT IFNULL(sum(bytes),0) FROM " + t + ")";
      p += "+(SELECT IFNULL(sum(pck),0) FROM " + t + ")";
    }
    auto r = db_.rows("SELECT " + b + "," + p);
    return {r[0][0], r[0][1]};
  }
  std::string registry(const std::string& table, const std::string& column) {
    return db_.value("SELECT " + column + " FROM x_table WHERE name='" + table + "'");
  }
  // Daily, weekly and monthly tables of a collector are complete: every source recorded once.
  bool settled(int32_t cid, const std::vector<std::string>& hours) {
    const std::string c = n(cid);
    auto d = db_.rows("SELECT agg_c,agg_w FROM x_table WHERE name='d" + c + "_110104'");
    if (d.empty() || d[0][1] != "") return false;
    std::vector<std::string> done;
    std::stringstream list(d[0][0]);
    for (std::string s; std::getline(list, s, ',');) done.push_back(s);
    std::sort(done.begin(), done.end());
    std::vector<std::string> want = hours;
    std::sort(want.begin(), want.end());
    if (done != want) return false;
    for (const std::string& t : {"w" + c + "_110102", "m" + c + "_1101"}) {
      auto r = db_.rows("SELECT agg_c,agg_w FROM x_table WHERE name='" + t + "'");
      if (r.empty() || r[0][0] != "d" + c + "_110104" || r[0][1] != "") return false;
    }
    return true;
  }
  std::string temporary_tables() {
    return db_.value(
        "SELECT count(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND TABLE_NAME "
        "LIKE 't1\\_%'");
  }

  harness::TestDatabase db_{"aggproc"};
  DbSession* session_ = nullptr;
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<Process> velmd_;
};

TEST_F(AggregationDaemon, ADayOfTwoCollectorsIsConserved) {
  // Collector a keeps every row, in 10-minute steps; collector b leaves small rows out of one big
  // hour by the default ratios.
  const int32_t a = add_collector("sd=600,rfd=-1,rfw=-1,rfm=-1");
  const int32_t b = add_collector("sd=3600");
  const auto hours_a = day_of_hours(
      a, [](int h) { return 500 + 37 * h; }, 17);
  const auto hours_b = day_of_hours(
      b, [](int h) { return h == 12 ? 160000 : 800; }, 150000);
  const Totals sources_a = totals_of(hours_a);
  std::map<std::string, Totals> hour_b;
  for (const std::string& h : hours_b) hour_b[h] = totals(h);
  const Totals sources_b = totals_of(hours_b);
  // A table of the front end and one of a collector nobody knows.
  db_.exec("CREATE TABLE hosts (ip int unsigned, name varchar(64)) ENGINE=MyISAM");
  db_.exec("INSERT INTO hosts VALUES (1,'router')");
  db_.exec("CREATE TABLE h99_11010100 (st int) ENGINE=MyISAM");

  start();
  ASSERT_TRUE(eventually([&] { return settled(a, hours_a) && settled(b, hours_b); }, 150)) << velmd_->log();

  const std::string ca = n(a);
  const std::string cb = n(b);
  EXPECT_EQ(totals("d" + ca + "_110104"), sources_a);
  EXPECT_EQ(totals("w" + ca + "_110102"), sources_a);
  EXPECT_EQ(totals("m" + ca + "_1101"), sources_a);
  // Per period: every 10-minute step of every hour holds exactly its source rows.
  for (const std::string& h : hours_a) {
    const int32_t st = table_start_time(h.c_str());
    for (int32_t w = st; w < st + 3600; w += 600) {
      EXPECT_EQ(totals("d" + ca + "_110104", " WHERE st=" + n(w)),
                totals(h, " WHERE st>=" + n(w) + " AND st<" + n(w + 600)))
          << h << " " << w;
    }
  }
  // Collector b: the small hours are exact; the big one lost at most 3% of its bytes.
  for (const std::string& h : hours_b) {
    const Totals got = totals("d" + cb + "_110104", " WHERE st=" + n(table_start_time(h.c_str())));
    if (h != hours_b[12]) {
      EXPECT_EQ(got, hour_b[h]) << h;
      continue;
    }
    const double kept = std::stod(got.bytes) / std::stod(hour_b[h].bytes) * 100;
    EXPECT_GE(kept, 97.0) << h;
    EXPECT_LT(kept, 100.0) << h;
  }
  const double daily_b = std::stod(totals("d" + cb + "_110104").bytes);
  for (const std::string& t : {"w" + cb + "_110102", "m" + cb + "_1101"}) {
    const double kept = std::stod(totals(t).bytes) / daily_b * 100;
    EXPECT_GE(kept, 99.5) << t;
    EXPECT_LE(kept, 100.0) << t;
  }
  EXPECT_LT(std::stod(totals("d" + cb + "_110104").bytes), std::stod(sources_b.bytes));

  EXPECT_EQ(temporary_tables(), "0");
  EXPECT_EQ(db_.value("SELECT count(*) FROM x_table WHERE agg_w!=''"), "0");
  EXPECT_EQ(db_.value("SELECT count(*) FROM hosts"), "1");
  EXPECT_EQ(db_.value("SELECT count(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND "
                      "TABLE_NAME='h99_11010100'"),
            "0");
  EXPECT_NE(db_.value("SELECT value FROM x_stat WHERE id='u1_a0' AND name='pid'"), "");
  const std::string log = velmd_->log();
  EXPECT_NE(log.find("Aggregation process id=0 started ..."), std::string::npos);
  EXPECT_NE(log.find("dropping table 'h99_11010100' (unknown collector)"), std::string::npos);
  EXPECT_NE(log.find("aggreg " + hours_a[0] + " => d" + ca + "_110104(t1_agg) (start)"), std::string::npos);

  velmd_->signal(SIGTERM);
  EXPECT_EQ(velmd_->wait(20), 0);
  EXPECT_NE(velmd_->log().find("Aggregation process 0 finished"), std::string::npos);
}

TEST_F(AggregationDaemon, KilledAtAnyMomentNothingIsCountedTwiceOrLost) {
  const int32_t a = add_collector("sd=600,rfd=-1,rfw=-1,rfm=-1");
  const int32_t b = add_collector("sd=1800,rfd=-1,rfw=-1,rfm=-1");
  const auto hours_a = day_of_hours(
      a, [](int h) { return 6000 + 100 * h; }, 400);
  const auto hours_b = day_of_hours(
      b, [](int h) { return 9000 - 100 * h; }, 700);
  const Totals sources_a = totals_of(hours_a);
  const Totals sources_b = totals_of(hours_b);
  const std::string ca = n(a);
  const std::string cb = n(b);

  start();
  LogTail tail(dir_ + "/velmd.log");
  int left_dirty = 0;
  int left_temporary = 0;
  int kills = 0;

  // First a kill certainly in the middle of the move: once the first daily table exists it is locked
  // by a reader, so the next moving INSERT into it waits and is still running on the server when
  // its process dies.
  const std::string first_daily = "d" + ca + "_110104";
  ASSERT_TRUE(tail.wait_for("=> " + first_daily + "(t1_agg) (finish", 60)) << velmd_->log();
  {
    MYSQL* reader = mysql_init(nullptr);
    const harness::ServerAddress& s = db_.server();
    ASSERT_NE(mysql_real_connect(reader, s.host.c_str(), "root", "", db_.name().c_str(), s.port, nullptr, 0),
              nullptr);
    ASSERT_EQ(mysql_query(reader, ("LOCK TABLES " + first_daily + " READ").c_str()), 0);
    EXPECT_TRUE(eventually(
        [&] {
          return db_.value(
                     "SELECT count(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'INSERT INTO " +
                     first_daily + " %'") == "1";
        },
        60));
    ASSERT_EQ(kill(harness::child_pid(velmd_->log(), 2, 0), SIGKILL), 0);
    ++kills;
    EXPECT_EQ(registry(first_daily, "agg_w") != "", true);
    ++left_dirty;
    mysql_query(reader, "UNLOCK TABLES");
    mysql_close(reader);
    tail.skip_to_end();
  }

  for (int k = 0; k < 19; ++k) {
    // Alternate the moment: right after the bookkeeping mark, during the move, or some time after
    // the start of an aggregation (counting, the rounds, the threshold).
    const bool at_move = k % 3 != 2;
    if (!tail.wait_for(at_move ? "moving aggregated data ..." : "_agg) (start)", 60)) break;
    const int delay_ms = at_move ? (k * 7) % 25 : (k * 53) % 400;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    const int pid = harness::child_pid(velmd_->log(), 2, 0);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ++kills;
    tail.skip_to_end();
    if (db_.value("SELECT count(*) FROM x_table WHERE agg_w!=''") != "0") ++left_dirty;
    if (temporary_tables() != "0") ++left_temporary;
  }
  EXPECT_EQ(kills, 20);

  ASSERT_TRUE(eventually([&] { return settled(a, hours_a) && settled(b, hours_b); }, 240)) << velmd_->log();
  for (const auto& [cid, sources] : {std::pair{ca, sources_a}, std::pair{cb, sources_b}}) {
    EXPECT_EQ(totals("d" + cid + "_110104"), sources) << cid;
    EXPECT_EQ(totals("w" + cid + "_110102"), sources) << cid;
    EXPECT_EQ(totals("m" + cid + "_1101"), sources) << cid;
  }
  EXPECT_EQ(temporary_tables(), "0");
  EXPECT_EQ(db_.value("SELECT count(*) FROM x_table WHERE agg_w!=''"), "0");
  // The restarts cleaned up what the kills left.
  EXPECT_NE(velmd_->log().find("clearing dirty aggregation in table"), std::string::npos);
  std::printf("kills %d: %d left a dirty target, %d left temporary tables\n", kills, left_dirty,
              left_temporary);
}

}  // namespace
