// Hourly tables against a real server: creation, registration with flags, the hourly switch,
// partitions, the rows estimate, and flow tables kept in a database of their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/calendar.h"
#include "core/config.h"
#include "core/settings.h"
#include "db/db_session.h"
#include "db/flow_session.h"
#include "db/table_registry.h"
#include "harness.h"
#include "store/flow_tables.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

using harness::utc;

std::string n(int64_t v) {
  return std::to_string(v);
}

// Partition name of a start time. Appended rather than "p" + n(v), which GCC 12 warns about
// falsely (-Wrestrict) at -O3.
std::string partition(int64_t v) {
  std::string name = "p";
  name += n(v);
  return name;
}

DbSession* open_session(const harness::TestDatabase& db, const std::string& user = "root") {
  DbSession* s = db_open(db.server().host.c_str(), db.server().port, db.name().c_str(), user.c_str(), "", 1);
  EXPECT_NE(s, nullptr) << "cannot open a session on " << db.name();
  return s;
}

HourlyTables hourly_tables(int cid, int32_t hour, const char* format = "") {
  HourlyTables t{};
  t.cid = cid;
  t.hour = hour;
  select_columns(format, kTableHourly, t.definitions, nullptr, nullptr, nullptr, nullptr);
  return t;
}

class FlowTables : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    session_ = open_session(db_);
    ASSERT_NE(session_, nullptr);
  }
  void TearDown() override { db_close(&session_, 1); }

  Rows registry(const std::string& like) {
    return db_.rows("SELECT name,id_db,flag,st,et FROM x_table WHERE name LIKE '" + like + "' ORDER BY name");
  }
  std::string columns_of(const std::string& table) {
    return db_.value(
        "SELECT group_concat(COLUMN_NAME ORDER BY ORDINAL_POSITION) FROM information_schema.COLUMNS "
        "WHERE TABLE_SCHEMA=DATABASE() AND TABLE_NAME='" +
        table + "'");
  }

  harness::TestDatabase db_{"flowtables"};
  DbSession* session_ = nullptr;
};

TEST_F(FlowTables, SwitchCreatesAndFlagsThreeHourlyTables) {
  db_.exec(
      "INSERT INTO x_table (name,id_db,flag) VALUES ('h5_11010100',4,'W'),('h5_11010101',4,'A'),"
      "('d5_101231',4,'C'),('h51_11010100',4,'A'),('h6_11010100',4,'B')");
  HourlyTables t = hourly_tables(5, utc(2011, 1, 1, 11));  // 12:00 local
  ASSERT_EQ(switch_hourly_tables(&session_, 4, &t), 0);
  EXPECT_STREQ(t.names[0], "h5_11010111");
  EXPECT_STREQ(t.names[1], "h5_11010112");
  EXPECT_STREQ(t.names[2], "h5_11010113");
  EXPECT_EQ(t.ready[0] + t.ready[1] + t.ready[2], 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(columns_of(t.names[i]), "st,bytes,pck,sip,dip,proto,app,sp,dp,nh,sif,dif,sip6,dip6,nh6,rt6")
        << t.names[i];
    EXPECT_EQ(t.absent[i] | t.narrow[i], 0u) << t.names[i];
  }
  EXPECT_EQ(registry("h5\\_1101011%"),
            (Rows{{"h5_11010111", "4", "A", n(utc(2011, 1, 1, 10)), n(utc(2011, 1, 1, 10, 59, 59))},
                  {"h5_11010112", "4", "C", n(utc(2011, 1, 1, 11)), n(utc(2011, 1, 1, 11, 59, 59))},
                  {"h5_11010113", "4", "B", n(utc(2011, 1, 1, 12)), n(utc(2011, 1, 1, 12, 59, 59))}}));
  // Every other table of the collector loses its flag, 'W' included; other collectors keep theirs.
  EXPECT_EQ(db_.rows("SELECT name,flag FROM x_table WHERE name NOT LIKE 'h5\\_1101011%' ORDER BY name"),
            (Rows{{"d5_101231", ""},
                  {"h51_11010100", "A"},
                  {"h5_11010100", ""},
                  {"h5_11010101", ""},
                  {"h6_11010100", "B"}}));

  // The next hour: the tables move on, existing tables and their rows stay.
  db_.exec(
      "INSERT INTO h5_11010113 (st,bytes,pck,sip,dip,proto,app,sp,dp,nh,sif,dif) "
      "VALUES (1,2,3,4,5,6,7,8,9,10,11,12)");
  t.hour += 3600;
  ASSERT_EQ(switch_hourly_tables(&session_, 4, &t), 0);
  EXPECT_STREQ(t.names[0], "h5_11010112");
  EXPECT_STREQ(t.names[2], "h5_11010114");
  EXPECT_EQ(db_.rows("SELECT name,flag FROM x_table WHERE name LIKE 'h5\\_110101%' ORDER BY name"),
            (Rows{{"h5_11010100", ""},
                  {"h5_11010101", ""},
                  {"h5_11010111", ""},
                  {"h5_11010112", "A"},
                  {"h5_11010113", "C"},
                  {"h5_11010114", "B"}}));
  EXPECT_EQ(db_.value("SELECT bytes FROM h5_11010113"), "2");
}

// A table that stays open across a switch keeps the row count the data process knows for it, in
// whichever slot it lands; a new table is not counted yet.
TEST_F(FlowTables, SwitchCarriesTheRowCountsWithTheTables) {
  HourlyTables t = hourly_tables(5, utc(2011, 1, 1, 11));
  ASSERT_EQ(switch_hourly_tables(&session_, 4, &t), 0);
  for (const TableCount& c : t.counts) EXPECT_FALSE(c.known);
  struct Step {
    int32_t hours;  // the clock moves on by this many
    int from[3];    // the slot each table was in before, -1 new
  };
  const Step steps[] = {{1, {1, 2, -1}}, {2, {2, -1, -1}}, {-1, {-1, 0, 1}}, {0, {0, 1, 2}}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.hours);
    const TableCount before[3] = {{true, 10}, {true, 20}, {true, 30}};
    for (int slot = 0; slot < 3; ++slot) t.counts[slot] = before[slot];
    t.hour += step.hours * 3600;
    ASSERT_EQ(switch_hourly_tables(&session_, 4, &t), 0);
    for (int slot = 0; slot < 3; ++slot) {
      const int from = step.from[slot];
      EXPECT_EQ(t.counts[slot].known, from >= 0) << slot;
      if (from >= 0) {
        EXPECT_EQ(t.counts[slot].rows, before[from].rows) << slot;
      }
    }
  }
}

// A table of the hour made before the IPv6 columns and the 32-bit values keeps its shape; the
// switch finds which columns it lacks and which it holds in 16 bits.
TEST_F(FlowTables, SwitchFindsTheShapeOfAnOlderTable) {
  db_.exec(
      "CREATE TABLE h5_11010112 (st int NOT NULL,bytes bigint unsigned NOT NULL,pck bigint unsigned NOT NULL,"
      "sip int unsigned NOT NULL,dip int unsigned NOT NULL,proto tinyint unsigned NOT NULL,app int unsigned "
      "NOT NULL,sp smallint unsigned NOT NULL,dp smallint unsigned NOT NULL,nh int unsigned NOT NULL,sif "
      "smallint unsigned NOT NULL,dif smallint unsigned NOT NULL) ENGINE=MyISAM");
  HourlyTables t = hourly_tables(5, utc(2011, 1, 1, 11));
  ASSERT_EQ(switch_hourly_tables(&session_, 4, &t), 0);
  EXPECT_EQ(columns_of("h5_11010112"), "st,bytes,pck,sip,dip,proto,app,sp,dp,nh,sif,dif");
  // Not there of the hourly format's columns: the IPv6 addresses (rt6 among them); 16 bits: sif, dif.
  EXPECT_EQ(t.absent[1], 1u << 20 | 1u << 21 | 1u << 22 | 1u << 23);
  EXPECT_EQ(t.narrow[1], 1u << 10 | 1u << 11);
  EXPECT_EQ(t.absent[0] | t.narrow[0] | t.absent[2] | t.narrow[2], 0u);
}

TEST_F(FlowTables, RepeatedHourIsOneTableWithATwoHourPeriod) {
  // 2011-10-30: 02:00..02:59 local happens twice. Both epoch hours write into one table.
  HourlyTables t = hourly_tables(5, utc(2011, 10, 30, 1), "dp");  // the second 02:00
  ASSERT_EQ(switch_hourly_tables(&session_, 0, &t), 0);
  EXPECT_STREQ(t.names[0], "h5_11103002");
  EXPECT_STREQ(t.names[1], "h5_11103002");
  EXPECT_STREQ(t.names[2], "h5_11103003");
  EXPECT_EQ(columns_of("h5_11103002"), "st,bytes,pck,proto,dp");
  EXPECT_EQ(registry("h5\\_%"),
            (Rows{{"h5_11103002", "0", "C", n(utc(2011, 10, 30, 0)), n(utc(2011, 10, 30, 1, 59, 59))},
                  {"h5_11103003", "0", "B", n(utc(2011, 10, 30, 2)), n(utc(2011, 10, 30, 2, 59, 59))}}));
}

TEST_F(FlowTables, LargeEstimatesGiveRangePartitions) {
  HourlyTables t = hourly_tables(6, utc(2011, 1, 1, 11));
  t.part = 1;
  t.rows_estimate = 20000000;
  t.icompress = 1;
  ASSERT_EQ(create_hourly_table(&session_, 0, &t, 1, t.hour, 'C'), 0);
  int32_t h = t.hour;
  EXPECT_EQ(
      db_.rows("SELECT PARTITION_NAME,PARTITION_DESCRIPTION FROM information_schema.PARTITIONS WHERE "
               "TABLE_SCHEMA=DATABASE() AND TABLE_NAME='h6_11010112' ORDER BY PARTITION_ORDINAL_POSITION"),
      (Rows{{partition(h), n(h + 900)},
            {partition(h + 900), n(h + 1800)},
            {partition(h + 1800), n(h + 2700)},
            {partition(h + 2700), "MAXVALUE"}}));
  EXPECT_NE(db_.value("SELECT CREATE_OPTIONS FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() "
                      "AND TABLE_NAME='h6_11010112'")
                .find("partitioned"),
            std::string::npos);

  t.part = 2;
  t.rows_estimate = 100000000;
  ASSERT_EQ(create_hourly_table(&session_, 0, &t, 2, t.hour + 3600, 'B'), 0);
  EXPECT_EQ(db_.value("SELECT count(*) FROM information_schema.PARTITIONS WHERE TABLE_SCHEMA=DATABASE() "
                      "AND TABLE_NAME='h6_11010113'"),
            "20");
}

TEST_F(FlowTables, RowsEstimateTakesTheLargestOfTheNewestTables) {
  char pattern[32];
  table_pattern(pattern, sizeof pattern, 'h', 8);
  EXPECT_EQ(rows_estimate(&session_, pattern, 5), 0u);  // no table yet
  const char* names[] = {"h8_11010100", "h8_11010101", "h8_11010102",
                         "h8_11010103", "h8_11010104", "h8_11010105"};
  const int counts[] = {9, 2, 4, 3, 1, 0};
  for (int i = 0; i < 6; ++i) {
    db_.exec(std::string("CREATE TABLE ") + names[i] + " (st int) ENGINE=MyISAM");
    for (int r = 0; r < counts[i]; ++r) db_.exec(std::string("INSERT INTO ") + names[i] + " VALUES (1)");
  }
  db_.exec("CREATE TABLE h88_11010199 (st int) ENGINE=MyISAM");
  for (int r = 0; r < 20; ++r) db_.exec("INSERT INTO h88_11010199 VALUES (1)");
  // A table of the same name in another database of the server is not this collector's.
  harness::TestDatabase other("flowtables_other");
  other.exec("CREATE TABLE h8_11010199 (st int) ENGINE=MyISAM");
  for (int r = 0; r < 30; ++r) other.exec("INSERT INTO h8_11010199 VALUES (1)");
  EXPECT_EQ(rows_estimate(&session_, pattern, 5), 4u);  // the oldest table, with 9 rows, is beyond the limit
  EXPECT_EQ(rows_estimate(&session_, pattern, 6), 9u);
}

TEST_F(FlowTables, FailedCreateLeavesTheSlotsNotReady) {
  HourlyTables t = hourly_tables(7, utc(2011, 1, 1, 11));
  snprintf(t.definitions, sizeof t.definitions, "%s", "st int NOT NULL,");
  EXPECT_EQ(switch_hourly_tables(&session_, 0, &t), -1);
  EXPECT_EQ(t.ready[0] + t.ready[1] + t.ready[2], 0);
  EXPECT_STREQ(t.names[1], "h7_11010112");
  EXPECT_EQ(db_.value("SELECT count(*) FROM x_table"), "0");
}

TEST_F(FlowTables, FailedFlagUpdateLeavesAllSlotsNotReady) {
  std::string user = "velm_noupd_" + std::to_string(getpid());
  db_.exec("DROP USER IF EXISTS '" + user + "'@'%'");
  db_.exec("CREATE USER '" + user + "'@'%'");
  db_.exec("GRANT SELECT, INSERT, DELETE, CREATE ON " + db_.name() + ".* TO '" + user + "'@'%'");
  DbSession* limited = open_session(db_, user);
  ASSERT_NE(limited, nullptr);
  HourlyTables t = hourly_tables(7, utc(2011, 1, 1, 11));
  EXPECT_EQ(switch_hourly_tables(&limited, 0, &t), -1);
  EXPECT_EQ(t.ready[0] + t.ready[1] + t.ready[2], 0);
  EXPECT_EQ(db_.value("SELECT group_concat(flag ORDER BY name SEPARATOR '') FROM x_table"), "ACB");
  db_close(&limited, 1);
  db_.exec("DROP USER '" + user + "'@'%'");
}

// The configuration of a run whose flow tables of database id 3 live in a database of their own.
class FlowSession : public FlowTables {
 protected:
  void SetUp() override {
    FlowTables::SetUp();
    dir_ = harness::temp_dir("velm-flowsession");
    config_path_ = dir_ + "/velmd.conf";
    const harness::ServerAddress& server = db_.server();
    harness::write_file(config_path_, "[main]\nunit_id = 1\n[database]\nhostname = " + server.host +
                                          "\nport = " + n(server.port) + "\ndatabase = " + db_.name() +
                                          "\nusername = root\npassword =\n[database_3]\ndatabase = " +
                                          flow_db_.name() + "\n[database_5]\nport = 33x\n");
    ConfigVariable rows[32];
    int count = settings_variable_table(&g_settings, rows, 32);
    ASSERT_EQ(config_load(config_path_.c_str(), rows, count), 0);
  }
  void TearDown() override {
    config_free();
    harness::run_command("rm -rf '" + dir_ + "'", nullptr);
    FlowTables::TearDown();
  }

  harness::TestDatabase flow_db_{"flowtables_flow"};
  std::string dir_;
  std::string config_path_;
};

TEST_F(FlowSession, SectionOfADatabaseIdTakesItsFlowTablesElsewhere) {
  DbSession* separate = nullptr;
  EXPECT_EQ(flow_session_open(0, &session_, &separate), &session_);
  EXPECT_EQ(flow_session_open(4, &session_, &separate), &session_);
  EXPECT_EQ(flow_session_open(5, &session_, &separate), nullptr);  // bad port
  EXPECT_EQ(separate, nullptr);

  DbSession** flow = flow_session_open(3, &session_, &separate);
  ASSERT_EQ(flow, &separate);
  ASSERT_NE(separate, nullptr);
  EXPECT_STREQ(separate->database, flow_db_.name().c_str());
  EXPECT_STREQ(separate->host, db_.server().host.c_str());  // missing keys come from [database]
  EXPECT_EQ(db_same_database(&session_, flow), 0);
  EXPECT_EQ(db_same_database(&session_, &session_), 1);

  HourlyTables t = hourly_tables(9, utc(2011, 1, 1, 11));
  ASSERT_EQ(switch_hourly_tables(flow, 3, &t), 0);
  EXPECT_EQ(flow_db_.value("SELECT count(*) FROM x_table WHERE id_db=3"), "3");
  EXPECT_EQ(flow_db_.value("SELECT count(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND "
                           "TABLE_NAME LIKE 'h9\\_%'"),
            "3");
  EXPECT_EQ(db_.value("SELECT count(*) FROM x_table"), "0");

  // The master database's registry mirrors them.
  EXPECT_EQ(table_registry_copy(&session_, flow, 3), 0);
  EXPECT_EQ(db_.rows("SELECT name,flag,st,et FROM x_table ORDER BY name"),
            flow_db_.rows("SELECT name,flag,st,et FROM x_table ORDER BY name"));

  flow_session_close(flow, &session_);
  EXPECT_EQ(separate, nullptr);
  flow_session_close(&session_, &session_);  // the own session stays open
  EXPECT_NE(session_, nullptr);
}

}  // namespace
