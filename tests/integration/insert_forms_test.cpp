// The two forms of sending flow rows through the whole daemon: the same export streams stored as
// text INSERT statements, as prepared bulk inserts, and through the fallback to text of a server
// that takes no bulk inserts, must leave identical tables: IPv4 and IPv6 rows, wide AS numbers and
// interface indexes, tables created before the IPv6 columns (where wide values are clamped), the
// current and the next hour's tables, and the per-minute utilization.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/db_session.h"
#include "harness.h"
#include "store/flow_tables.h"
#include "store/minute_rows.h"

namespace {

using harness::Process;

std::string n(int64_t v) {
  return std::to_string(v);
}

// The hourly columns as tables had them before the IPv6 columns and the 32-bit values.
constexpr const char* kOldHourlyColumns =
    "st int NOT NULL,bytes bigint unsigned NOT NULL,pck bigint unsigned NOT NULL,sip int unsigned NOT NULL,"
    "dip int unsigned NOT NULL,proto tinyint unsigned NOT NULL,app int unsigned NOT NULL,sp smallint "
    "unsigned NOT NULL,dp smallint unsigned NOT NULL,nh int unsigned NOT NULL,sif smallint unsigned NOT "
    "NULL,dif smallint unsigned NOT NULL";

// One daemon run: its settings and what it should have said about the form it used.
struct FormCase {
  const char* name;
  const char* settings;  // lines of [database]
  bool binary;           // the rows went as bulk inserts
  const char* fallback;  // the one line said about the fallback, or nullptr
  int streams = 1;       // connections of the hourly rows (the bulk inserts always use one)
};

const FormCase kCases[] = {
    {"text", "insert_form=text\ninsert_streams=1\n", false, nullptr},
    {"binary", "insert_form=binary\n", true, nullptr},
    // Text statements by the fallback go over the two connections asked for.
    {"automatic without bulk", "insert_form=automatic\ntest_server_no_bulk=1\ninsert_streams=2\n", false,
     "the database server takes no bulk inserts - rows are sent as text INSERT statements", 2},
    {"binary without bulk", "insert_form=binary\ntest_server_no_bulk=1\ninsert_streams=2\n", false,
     "the database server takes no bulk inserts - rows are sent as text INSERT statements", 2},
    // Two of the three collectors share a connection, the third has one of its own.
    {"text over two connections", "insert_form=text\ninsert_streams=2\n", false, nullptr, 2},
};

// Collectors of every run: the default hourly columns; wide AS numbers; tables of the old shape.
constexpr int kCollectors = 3;
const char* const kFormats[kCollectors] = {"", "sip,dip,proto,sp,dp,app,sif,dif,nh,sas,das,sip6,dip6,nh6",
                                           ""};
constexpr int kOldShaped = 3;  // the collector id whose tables are made before the daemon starts

size_t occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

class InsertForms : public ::testing::Test {
 protected:
  void SetUp() override {
    // A zone where it is about noon now: the daily aggregation leaves today's hourly tables alone.
    const time_t now = time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    const int offset = 12 - utc.tm_hour;
    setenv("TZ", ("VLM" + std::string(offset >= 0 ? "-" : "+") + n(offset >= 0 ? offset : -offset)).c_str(),
           1);
    tzset();
    // Every stream lies in the hour of the start or the next one: in the window of a daemon that
    // runs in either of them, and in tables of the same names whichever it is.
    // Flows start a few seconds before their export: not before the hour of the start.
    start_ = std::max(static_cast<int32_t>(now), epoch_hour(static_cast<int32_t>(now)) + 120);
    next_hour_ = epoch_hour(start_) + kHourSeconds + 600;
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }

  // Tables of the old shape for the hours around the start, registered as the daemon would.
  void old_shaped_tables(harness::TestDatabase& db) {
    DbSession* session =
        db_open(db.server().host.c_str(), db.server().port, db.name().c_str(), "root", "", 1);
    ASSERT_NE(session, nullptr);
    HourlyTables old{};
    old.cid = kOldShaped;
    snprintf(old.definitions, sizeof old.definitions, "%s", kOldHourlyColumns);
    for (int k = -1; k <= 2; ++k) {
      ASSERT_EQ(create_hourly_table(&session, 0, &old, 1, epoch_hour(start_) + k * kHourSeconds, 'C'), 0);
    }
    db_close(&session, 1);
    db.exec("UPDATE x_table SET flag=''");
  }

  // Runs the daemon with `c`'s settings over the streams; returns its log.
  std::string run(harness::TestDatabase& db, const FormCase& c, std::map<std::string, uint64_t>* sent) {
    const std::string dir = harness::temp_dir("velm-forms");
    int ports[kCollectors];
    for (int i = 0; i < kCollectors; ++i) {
      ports[i] = harness::free_port(SOCK_DGRAM);
      db.exec("INSERT INTO x_coll SET id=" + n(i + 1) +
              ",id_unit=1,id_db=0,name='c',enabled=1,sd=3600,port=" + n(ports[i]) + ",fh='" + kFormats[i] +
              "'");
    }
    old_shaped_tables(db);
    harness::write_file(dir + "/velmd.conf",
                        harness::velmd_config(db, 1, dir + "/velmd.pid", "LOG_INFO", c.settings));
    Process velmd({harness::binary_path("velmd"), "-d", "-c", dir + "/velmd.conf"}, dir + "/velmd.log");
    const bool ready = harness::eventually(
        [&] { return occurrences(velmd.log(), "using hourly tables") >= static_cast<size_t>(kCollectors); },
        60);
    EXPECT_TRUE(ready) << velmd.log();
    for (int i = 0; ready && i < kCollectors; ++i) {
      for (int32_t at : {start_, next_hour_}) {
        std::string out;
        EXPECT_EQ(harness::run_command(harness::binary_path("tools/nfgen/nfgen") +
                                           " --version 9 --v9-wide --ipv6 40 --src-net6 2001:db8:80::/120 "
                                           "--dst-net6 2001:db8:ff::/64 --as 60000-4200000003 --ifaces 70000 "
                                           "--cross-minute --flows 3000 --rate 30000 --seed " +
                                           n(7 + i) + " --now " + n(at) + " 127.0.0.1:" + n(ports[i]) +
                                           " 2>/dev/null",
                                       &out),
                  0)
            << out;
        for (const auto& [key, value] : harness::printed_totals(out))
          (*sent)["c" + n(i + 1) + "_" + key] += value;
      }
    }
    velmd.signal(SIGTERM);
    EXPECT_EQ(velmd.wait(60), 0) << velmd.log();
    const std::string log = velmd.log();
    harness::run_command("rm -rf " + dir, nullptr);
    return log;
  }

  // Every hourly table that holds rows, as ordered rows of all its columns in hexadecimal, and its
  // checksum; the utilization minutes summed (a minute may be published in parts).
  std::map<std::string, std::vector<std::string>> contents(harness::TestDatabase& db) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& t : db.rows("SELECT name FROM x_table WHERE name LIKE 'h%' ORDER BY name")) {
      const std::string& table = t[0];
      if (db.value("SELECT COUNT(*) FROM " + table) == "0") continue;
      std::string columns;
      for (const auto& col : db.rows("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE "
                                     "TABLE_SCHEMA=DATABASE() AND TABLE_NAME='" +
                                     table + "' ORDER BY ORDINAL_POSITION")) {
        columns += (columns.empty() ? "HEX(" : ",HEX(") + col[0] + ")";
      }
      std::vector<std::string>& rows = out[table];
      rows.push_back("columns " + columns);
      for (const auto& r :
           db.rows("SELECT CONCAT_WS('|'," + columns + ") AS v FROM " + table + " ORDER BY v"))
        rows.push_back(r[0]);
      rows.push_back("checksum " + db.rows("CHECKSUM TABLE " + table)[0][1]);
      // The order the rows were stored in (MyISAM returns them so): a table's statements follow
      // one another whatever carries them. The rows of IPv4 and of IPv6 flows of a batch go in
      // statements of their own, so each family's order is compared apart.
      const bool address6 = columns.find("HEX(sip6)") != std::string::npos;
      for (const char* family : {"sip6=''", "sip6<>''"}) {
        const std::string where = address6 ? std::string(" WHERE ") + family : "";
        for (const auto& r : db.rows("SELECT CONCAT_WS('|'," + columns + ") FROM " + table + where))
          rows.push_back(std::string("stored ") + family + " " + r[0]);
        if (!address6) break;
      }
    }
    std::vector<std::string>& util = out["x_util"];
    for (const auto& r :
         db.rows("SELECT CONCAT_WS('|',cid,dt,t,SUM(v)) FROM x_util GROUP BY cid,dt,t ORDER BY "
                 "cid,dt,t"))
      util.push_back(r[0]);
    return out;
  }

  int32_t start_ = 0;
  int32_t next_hour_ = 0;
};

TEST_F(InsertForms, EveryFormStoresTheSameTables) {
  std::map<std::string, std::vector<std::string>> reference;
  for (const FormCase& c : kCases) {
    SCOPED_TRACE(c.name);
    harness::TestDatabase db("forms");
    std::map<std::string, uint64_t> sent;
    const std::string log = run(db, c, &sent);
    if (HasFailure()) return;
    EXPECT_EQ(occurrences(log, "rows are sent as prepared bulk inserts"), c.binary ? 1u : 0u) << log;
    EXPECT_EQ(c.fallback != nullptr ? occurrences(log, c.fallback) : 0u, c.fallback != nullptr ? 1u : 0u)
        << log;
    EXPECT_EQ(occurrences(log, "rows of the hourly tables go over 2 connections"), c.streams == 2 ? 1u : 0u)
        << log;
    EXPECT_EQ(log.find("rows discarded"), std::string::npos) << log;
    EXPECT_EQ(log.find("query[err]"), std::string::npos) << log;

    // Nothing was lost on the way, and the streams reached what the comparison is meant to cover.
    for (int cid = 1; cid <= kCollectors; ++cid) {
      SCOPED_TRACE("collector " + n(cid));
      uint64_t bytes = 0;
      uint64_t v6 = 0;
      uint32_t tables = 0;
      uint64_t max_if = 0;
      for (const auto& t : db.rows("SELECT name FROM x_table WHERE name LIKE 'h" + n(cid) + "\\_%'")) {
        const auto r = db.rows("SELECT COUNT(*),IFNULL(SUM(bytes),0),IFNULL(MAX(sif),0) FROM " + t[0]);
        if (r[0][0] != "0") ++tables;
        bytes += std::stoull(r[0][1]);
        max_if = std::max<uint64_t>(max_if, std::stoull(r[0][2]));
        if (cid != kOldShaped)
          v6 += std::stoull(db.value("SELECT COUNT(*) FROM " + t[0] + " WHERE sip6!=''"));
      }
      EXPECT_EQ(bytes, sent["c" + n(cid) + "_bytes"]);
      EXPECT_EQ(tables, 2u);
      if (cid == kOldShaped) {
        EXPECT_EQ(max_if, 65535u);  // clamped into the old 16-bit column
      } else {
        EXPECT_GT(v6, 0u);
        EXPECT_GT(max_if, 65535u);
      }
    }
    const auto stored = contents(db);
    EXPECT_FALSE(stored.at("x_util").empty());
    if (reference.empty()) {
      reference = stored;
      continue;
    }
    ASSERT_EQ(stored.size(), reference.size());
    for (const auto& [table, rows] : reference) {
      SCOPED_TRACE(table);
      ASSERT_EQ(stored.count(table), 1u);
      const std::vector<std::string>& mine = stored.at(table);
      ASSERT_EQ(mine.size(), rows.size());
      for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(mine[i], rows[i]) << "row " << i;
    }
  }
}

}  // namespace
