// The aggregation process's steps called in this process against a real server: collector reload,
// registry repair, tables of unknown collectors, recovery of interrupted aggregations, retention,
// table checks, and time aggregation with its steps, ratios and bookkeeping.
#include <gtest/gtest.h>
#include <mysql.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "aggregate/aggregation.h"
#include "aggregate/table_maintenance.h"
#include "aggregate/time_aggregation.h"
#include "core/calendar.h"
#include "core/child.h"
#include "core/clock_guard.h"
#include "core/settings.h"
#include "db/table_registry.h"
#include "harness.h"
#include "store/flow_tables.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

std::string n(int64_t v) {
  return std::to_string(v);
}

// Tuesday 2011-03-15 14:30 local time: every table of January is in the past, and levels 1 and 2
// are not held back by the first hour of a day.
int32_t fixed_now() {
  struct tm l {};
  l.tm_year = 111;
  l.tm_mon = 2;
  l.tm_mday = 15;
  l.tm_hour = 14;
  l.tm_min = 30;
  l.tm_isdst = -1;
  return static_cast<int32_t>(mktime(&l));
}

class Aggregation : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    memset(&g_agg, 0, sizeof g_agg);
    memset(&g_child, 0, sizeof g_child);
    g_settings.unit_id = 1;
    g_settings.indexing = 1;
    clock_guard_set_divisor(5);  // the pause between kill rounds
    agg_set_clock(fixed_now);
    snprintf(g_child.stat_id, sizeof g_child.stat_id, "u1_a0");
    const harness::ServerAddress& s = db_.server();
    g_child.db = db_open(s.host.c_str(), s.port, db_.name().c_str(), "root", "", 1);
    ASSERT_NE(g_child.db, nullptr);
    g_agg.flow = &g_child.db;
    g_agg.collectors = agg_collector_tree_create();
    ASSERT_NE(g_agg.collectors, nullptr);
  }
  void TearDown() override {
    avltree_destroy(g_agg.collectors);
    g_agg.collectors = nullptr;
    db_close(&g_child.db, 1);
    clock_guard_set_divisor(1);
    agg_set_clock(nullptr);
  }

  // A collector row (extra columns and values as "col=value,..." for SET) and its reload.
  int32_t add_collector(const std::string& settings = "") {
    db_.exec("INSERT INTO x_coll SET id_unit=1,id_db=0,name='c',enabled=1,port=9" +
             (settings.empty() ? "" : "," + settings));
    const int32_t id = std::stoi(db_.value("SELECT max(id) FROM x_coll"));
    reload_agg_collectors();
    return id;
  }

  // An hourly table with the default hourly columns, registered with `flag`, holding `rows` rows
  // spread over its hour: bytes 1000 + i, pck 1 + i % 7, eleven source addresses.
  void hourly(const std::string& name, int rows, const char* flag = "") {
    char defs[kColumnTextSize];
    select_columns(nullptr, kTableHourly, defs, nullptr, nullptr, nullptr, nullptr);
    ASSERT_EQ(table_create(&g_child.db, name.c_str(), defs, "ENGINE=MyISAM"), 0);
    ASSERT_EQ(table_register(&g_child.db, name.c_str(), 0, nullptr, flag, ""), 0);
    if (rows == 0) return;
    const int32_t st = table_start_time(name.c_str());
    db_.exec("INSERT INTO " + name + " (st,bytes,pck,sip,dip,proto,app,sp,dp,nh,sif,dif) SELECT " + n(st) +
             "+(seq*7)%3600,1000+seq,1+seq%7,seq%11,42,6,0,1000,80,5,1,2 FROM seq_0_to_" + n(rows - 1));
  }

  std::string sums(const std::string& table, const std::string& where = "") {
    auto r = db_.rows("SELECT count(*),sum(bytes),sum(pck) FROM " + table + where);
    return r[0][1] + "/" + r[0][2];
  }
  bool exists(const std::string& table) {
    return db_.value(
               "SELECT count(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND "
               "TABLE_NAME='" +
               table + "'") == "1";
  }
  std::string registry(const std::string& table, const std::string& column) {
    return db_.value("SELECT " + column + " FROM x_table WHERE name='" + table + "'");
  }
  // Runs one level until it has nothing left, as the pass does.
  int plan_all(int32_t cid, int level) {
    AggCollector* c = agg_collector_find(cid);
    EXPECT_NE(c, nullptr);
    static const char* kFamilies[3][2] = {{"h", "d"}, {"d", "w"}, {"d", "m"}};
    const int32_t max = level == 0 ? c->nd : level == 1 ? c->nw : c->nm;
    int calls = 0;
    while (plan_level(c, kFamilies[level][0], kFamilies[level][1], level, max) != 0) ++calls;
    return calls;
  }

  harness::TestDatabase db_{"aggregate"};
};

TEST_F(Aggregation, ReloadTakesDefaultsAndBoundsOfTheSettings) {
  db_.exec(
      "ALTER TABLE x_coll MODIFY nh INT NULL, MODIFY sd INT NULL, MODIFY sw INT NULL, MODIFY rfd DOUBLE "
      "NULL, "
      "MODIFY rfw DOUBLE NULL, MODIFY rfm DOUBLE NULL");
  struct Case {
    std::string settings;
    int32_t nh, sd, sw;
    double rfd, rfw, rfm;
  } cases[] = {
      {"nh=NULL,sd=NULL,sw=NULL,rfd=NULL,rfw=NULL,rfm=NULL", 0, 3600, 86400, 3, 0.5, 0.5},
      {"nh=5,sd=600,sw=900,rfd=35,rfw=0,rfm=20", 5, 600, 900, 20, 0.5, 20},
      {"nh=24,rfd=-1,rfw=-0.5,rfm=7.5", 24, 3600, 86400, -1, -0.5, 7.5},
  };
  for (const Case& c : cases) {
    const int32_t id = add_collector(c.settings);
    const AggCollector* a = agg_collector_find(id);
    ASSERT_NE(a, nullptr) << c.settings;
    EXPECT_EQ(a->nh, c.nh) << c.settings;
    EXPECT_EQ(a->sd, c.sd) << c.settings;
    EXPECT_EQ(a->sw, c.sw) << c.settings;  // 900 stays; the level replaces it when it aggregates
    EXPECT_DOUBLE_EQ(a->rfd, c.rfd) << c.settings;
    EXPECT_DOUBLE_EQ(a->rfw, c.rfw) << c.settings;
    EXPECT_DOUBLE_EQ(a->rfm, c.rfm) << c.settings;
  }
  EXPECT_EQ(g_agg.collector_count, 3);
  // Formats: the daily columns are limited to what the hourly tables have.
  const int32_t id = add_collector("fh='sip,sp',fd='sip,dip,sp',fw='sip,dip',fm='dip'");
  const AggCollector* a = agg_collector_find(id);
  EXPECT_STREQ(a->hourly_names, "st,bytes,pck,sip,proto,sp");
  EXPECT_STREQ(a->daily_names, "st,bytes,pck,sip,proto,sp");
  EXPECT_STREQ(a->daily_group, "sip,proto,sp");
  EXPECT_STREQ(a->weekly_names, "st,bytes,pck,sip");
  EXPECT_STREQ(a->monthly_group, "");
  // A later change of the retention is taken at the next reload.
  db_.exec("UPDATE x_coll SET nd=3,rfd=50 WHERE id=" + n(id));
  reload_agg_collectors();
  EXPECT_EQ(a->nd, 3);
  EXPECT_DOUBLE_EQ(a->rfd, 20);
}

// The maintenance cycle prunes x_util to the util_history setting: without it (and below its
// floor) to 22000 s as always, with eight days to eight days; the two busiest minutes of each kind
// stay either way. It publishes where the history is whole from.
TEST_F(Aggregation, UtilizationHistoryFollowsTheSetting) {
  const int32_t cid = add_collector();
  const int32_t now = fixed_now();
  const int32_t minute = now - now % 60;
  const int32_t busy1 = minute - 20 * 86400, busy2 = minute - 20 * 86400 + 60;  // the maxima
  const int32_t recent = minute - 10000, past_default = minute - 30000, week = minute - 7 * 86400,
                beyond = minute - 8 * 86400 - 3600;
  const struct {
    int setting;
    std::vector<int32_t> kept;
  } cases[] = {{0, {busy1, busy2, recent}},
               {1000, {busy1, busy2, recent}},
               {22000, {busy1, busy2, recent}},
               {691200, {busy1, busy2, week, past_default, recent}}};
  const int saved = g_settings.util_history;
  for (const auto& c : cases) {
    db_.exec("DELETE FROM x_util");
    std::string values;
    for (int32_t dt : {busy1, busy2, recent, past_default, week, beyond}) {
      const std::string v = dt == busy1 || dt == busy2 ? "900000" : "10";
      for (const char* t : {"'b'", "'p'"})
        values += (values.empty() ? "(" : ",(") + n(cid) + "," + n(dt) + "," + t + "," + v + ")";
    }
    db_.exec("INSERT INTO x_util (cid,dt,t,v) VALUES " + values);
    g_settings.util_history = c.setting;
    maintenance_cycle_at(now);
    std::vector<int32_t> sorted = c.kept;
    std::sort(sorted.begin(), sorted.end());
    Rows expected;
    for (const char* t : {"b", "p"})
      for (int32_t dt : sorted) expected.push_back({t, n(dt)});
    EXPECT_EQ(db_.rows("SELECT t,dt FROM x_util WHERE cid=" + n(cid) + " ORDER BY t,dt"), expected)
        << "util_history " << c.setting;
  }
  // Where x_util is whole from, for the graphs: a raised setting keeps the boundary the smaller
  // one left until the larger one passes it; a lowered one moves it at once.
  const std::string whole_from = "SELECT value FROM x_stat WHERE id='u1_a0' AND name='util_whole_from'";
  EXPECT_EQ(db_.value(whole_from), n(now - 22000));
  maintenance_cycle_at(now + 600000);
  EXPECT_EQ(db_.value(whole_from), n(now - 22000));
  maintenance_cycle_at(now + 700000);
  EXPECT_EQ(db_.value(whole_from), n(now + 700000 - 691200));
  g_settings.util_history = 0;
  maintenance_cycle_at(now + 700600);
  EXPECT_EQ(db_.value(whole_from), n(now + 700600 - 22000));
  g_settings.util_history = saved;
}

TEST_F(Aggregation, RegistryRepair) {
  const int32_t cid = add_collector();
  const std::string c = n(cid);
  // The middle of the current hour: a table three hours ahead is then more than 7300 s ahead and
  // one an hour ahead is not, whatever the minute of the run.
  const int32_t wall = static_cast<int32_t>(time(nullptr));
  const int32_t now = wall - wall % 3600 + 1800;
  agg_set_clock(nullptr);
  db_.exec("CREATE TABLE d" + c + "_110101 (st int NOT NULL) ENGINE=MyISAM");  // unregistered remnant
  db_.exec("CREATE TABLE h" + c +
           "_11010112 (st int NOT NULL, bytes bigint) ENGINE=MyISAM");            // unregistered hour
  db_.exec("CREATE TABLE p" + c + "_110101 (st int NOT NULL) ENGINE=MyISAM");     // found, registered plain
  db_.exec("CREATE TABLE d" + c + "_notes (a int) ENGINE=MyISAM");                // not ours
  db_.exec("INSERT INTO x_table (name,st,et) VALUES ('d" + c + "_110102',1,2)");  // table missing

  // In the first three minutes of an hour the registry is left alone.
  maintenance_cycle_at(now - now % 3600 + 120);
  EXPECT_TRUE(exists("d" + c + "_110101"));
  EXPECT_EQ(registry("d" + c + "_110102", "count(*)"), "1");

  EXPECT_EQ(reconcile_registry_at(cid, now), 0);
  EXPECT_FALSE(exists("d" + c + "_110101"));
  EXPECT_TRUE(exists("d" + c + "_notes"));
  EXPECT_EQ(
      db_.rows("SELECT name,flag,field,st FROM x_table ORDER BY name"),
      (Rows{{"h" + c + "_11010112", "W", "st,bytes", n(table_start_time(("h" + c + "_11010112").c_str()))},
            {"p" + c + "_110101", "", "st", n(table_start_time(("p" + c + "_110101").c_str()))}}));

  // A registered table more than 7300 s ahead is cleared, and the call asks for a restart.
  char future[64];
  table_name_for_time('h', static_cast<unsigned>(cid), now + 3 * 3600, future, sizeof future);
  hourly(future, 0);
  char near[64];
  table_name_for_time('h', static_cast<unsigned>(cid), now + 3600, near, sizeof near);
  hourly(near, 0, "B");
  EXPECT_EQ(reconcile_registry_at(cid, now), 10);
  EXPECT_FALSE(exists(future));
  EXPECT_EQ(registry(future, "count(*)"), "0");
  EXPECT_TRUE(exists(near));
  EXPECT_EQ(reconcile_registry_at(cid, now), 0);
}

TEST_F(Aggregation, OnlyTablesOfUnknownCollectorsAreDropped) {
  const int32_t cid = add_collector();
  for (const char* t : {"hosts", "reports", "maps", "hx", "h99_x", "h099_11010100"}) {
    db_.exec(std::string("CREATE TABLE ") + t + " (a int) ENGINE=MyISAM");
  }
  db_.exec("CREATE TABLE h99_11010100 (a int) ENGINE=MyISAM");
  db_.exec("CREATE TABLE h" + n(cid) + "_11010100 (a int) ENGINE=MyISAM");
  // A disabled collector of another unit still owns its tables.
  db_.exec("INSERT INTO x_coll SET id=500,id_unit=2,enabled=0");
  db_.exec("CREATE TABLE d500_110101 (a int) ENGINE=MyISAM");
  EXPECT_EQ(drop_foreign_tables(), 100);
  EXPECT_TRUE(g_agg.foreign_logged);
  for (const std::string& t : {std::string("hosts"), std::string("reports"), std::string("maps"),
                               std::string("hx"), std::string("h99_x"), std::string("h099_11010100"),
                               "h" + n(cid) + "_11010100", std::string("d500_110101")}) {
    EXPECT_TRUE(exists(t)) << t;
  }
  EXPECT_FALSE(exists("h99_11010100"));
  EXPECT_EQ(drop_foreign_tables(), 0);
}

TEST_F(Aggregation, TemporaryTablesOfTheUnitAreCleared) {
  db_.exec("CREATE TABLE t1_agg (st int) ENGINE=MyISAM");
  db_.exec("CREATE TABLE t1_aggq (st int) ENGINE=MyISAM");
  db_.exec("CREATE TABLE t2_agg (st int) ENGINE=MyISAM");  // another unit's
  EXPECT_EQ(clean_temp_tables(), 0);
  EXPECT_FALSE(exists("t1_agg"));
  EXPECT_FALSE(exists("t1_aggq"));
  EXPECT_TRUE(exists("t2_agg"));
}

TEST_F(Aggregation, RecoverDirtyInBothModes) {
  const int32_t cid = add_collector();
  const std::string c = n(cid);
  const std::string kept = "d" + c + "_110101";
  const std::string fresh = "d" + c + "_110102";
  db_.exec("CREATE TABLE " + kept + " (st int NOT NULL, bytes bigint unsigned NOT NULL) ENGINE=MyISAM");
  db_.exec("CREATE TABLE " + fresh + " (st int NOT NULL, bytes bigint unsigned NOT NULL) ENGINE=MyISAM");
  db_.exec("INSERT INTO " + kept + " VALUES (1293836399,1),(1293836400,2),(1293839999,4),(1293840000,8)");
  db_.exec("INSERT INTO " + fresh + " VALUES (1293926400,16)");
  db_.exec("INSERT INTO x_table (name,flag,agg_c,agg_w) VALUES ('" + kept + "','X','h" + c +
           "_11010100','st>=1293836400 AND st<=1293839999'),('" + fresh +
           "','','','st>=1293926400 AND st<=1293929999')");

  // A statement of an earlier instance still waits to insert into the dirty table: it is killed,
  // it must not land after the recovery.
  const harness::ServerAddress& s = db_.server();
  MYSQL* locker = mysql_init(nullptr);
  MYSQL* writer = mysql_init(nullptr);
  ASSERT_NE(mysql_real_connect(locker, s.host.c_str(), "root", "", db_.name().c_str(), s.port, nullptr, 0),
            nullptr);
  ASSERT_NE(mysql_real_connect(writer, s.host.c_str(), "root", "", db_.name().c_str(), s.port, nullptr, 0),
            nullptr);
  ASSERT_EQ(mysql_query(locker, ("LOCK TABLES " + kept + " READ").c_str()), 0);
  int insert_result = 0;
  std::thread stale([&] {
    insert_result = mysql_query(writer, ("INSERT INTO " + kept + " VALUES (1293836500,32)").c_str());
    mysql_query(locker, "UNLOCK TABLES");
  });
  for (int i = 0; i < 200 && db_.value("SELECT count(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                                       "'INSERT INTO " +
                                       kept + " VALUES%'") != "1";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(recover_dirty(cid), 2);
  stale.join();
  EXPECT_NE(insert_result, 0);
  mysql_close(writer);
  mysql_close(locker);

  EXPECT_EQ(db_.rows("SELECT st,bytes FROM " + kept + " ORDER BY st"),
            (Rows{{"1293836399", "1"}, {"1293840000", "8"}}));
  EXPECT_EQ(db_.rows("SELECT agg_w,flag,agg_c FROM x_table WHERE name='" + kept + "'"),
            (Rows{{"", "", "h" + c + "_11010100"}}));
  EXPECT_FALSE(exists(fresh));
  EXPECT_EQ(registry(fresh, "count(*)"), "0");
  EXPECT_EQ(recover_dirty(cid), 0);
}

TEST_F(Aggregation, RetentionDropsTheOldestUnflaggedTables) {
  const int32_t cid = add_collector("nh=24,nm=0");
  const std::string c = n(cid);
  std::vector<std::string> hours;
  for (int day = 1; day <= 2; ++day) {
    for (int h = 0; h < 13; ++h) {
      char name[32];
      snprintf(name, sizeof name, "h%d_1101%02d%02d", cid, day, h);
      hours.push_back(name);
      hourly(name, 0);
    }
  }
  hourly("h" + c + "_10123100", 0, "W");  // older, but flagged: neither counted nor dropped
  db_.exec("CREATE TABLE m" + c + "_1101 (st int) ENGINE=MyISAM");
  ASSERT_EQ(table_register(&g_child.db, ("m" + c + "_1101").c_str(), 0, nullptr, "", ""), 0);

  EXPECT_EQ(drop_old_tables(cid, "h", 24, ("h" + c + "_11010201").c_str()), 0);  // not beyond the 24
  EXPECT_TRUE(exists(hours[0]));
  EXPECT_EQ(drop_old_tables(cid, "h", 24, nullptr), 0);
  EXPECT_FALSE(exists(hours[0]));
  EXPECT_FALSE(exists(hours[1]));
  EXPECT_TRUE(exists(hours[2]));
  EXPECT_TRUE(exists("h" + c + "_10123100"));
  EXPECT_EQ(db_.value("SELECT count(*) FROM x_table WHERE name LIKE 'h" + c + "\\_%'"), "25");
  EXPECT_EQ(drop_old_tables(cid, "m", agg_collector_find(cid)->nm, nullptr), 0);
  EXPECT_FALSE(exists("m" + c + "_1101"));
}

TEST_F(Aggregation, CorruptTableIsRepairedAndAsksForARestart) {
  hourly("h3_11010100", 2000);
  db_.exec("CREATE INDEX i_st ON h3_11010100 (st)");
  db_.exec("FLUSH TABLES");
  const std::string path = db_.value("SELECT @@datadir") + db_.name() + "/h3_11010100.MYI";
  std::string key = harness::read_file(path);
  ASSERT_GT(key.size(), 26u);
  key[26] = 3;  // changed and crashed
  for (size_t i = 1024; i < key.size() && i < 4096; ++i) key[i] = '\xff';
  harness::write_file(path, key);
  EXPECT_EQ(check_all_tables(), 10);
  EXPECT_EQ(check_table("h3_11010100"), 0);
  EXPECT_EQ(count_rows("h3_11010100"), 2000);
  EXPECT_EQ(check_all_tables(), 0);
  EXPECT_EQ(check_system_tables(), 0);
}

TEST_F(Aggregation, RoundsFollowTheDailyStep) {
  struct Case {
    int32_t sd;
    int rounds;
  } cases[] = {{3600, 1}, {600, 6}, {1800, 2}, {900, 1}};
  for (const Case& k : cases) {
    const int32_t cid = add_collector("sd=" + n(k.sd) + ",rfd=-1");
    const std::string c = n(cid);
    const std::string source = "h" + c + "_11010412";
    hourly(source, 5000);
    const std::string before = sums(source);
    EXPECT_EQ(plan_all(cid, 0), 1);
    const std::string target = "d" + c + "_110104";
    EXPECT_EQ(sums(target), before) << k.sd;
    const int32_t st = table_start_time(source.c_str());
    const int32_t step = 3600 / k.rounds;
    // Every row carries the start of its round, and each round holds exactly its source rows.
    EXPECT_EQ(db_.value("SELECT count(DISTINCT st) FROM " + target), n(k.rounds)) << k.sd;
    for (int i = 0; i < k.rounds; ++i) {
      const int32_t w = st + i * step;
      EXPECT_EQ(sums(target, " WHERE st=" + n(w)),
                sums(source, " WHERE st>=" + n(w) + " AND st<" + n(w + step)))
          << k.sd << " round " << i;
    }
    // Grouped by the daily columns: one row per round and source address here.
    EXPECT_EQ(db_.value("SELECT count(*) FROM " + target), n(11 * k.rounds)) << k.sd;
    EXPECT_EQ(db_.rows("SELECT field,agg_c,agg_w,flag,st,et FROM x_table WHERE name='" + target + "'"),
              (Rows{{"st,bytes,pck,sip,dip,proto,app,sp,dp,sif,dif,sip6,dip6,rt6", source, "", "",
                     n(st - 12 * 3600), n(table_end_time(target.c_str()))}}));
    EXPECT_EQ(
        db_.value("SELECT count(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA=DATABASE() AND "
                  "TABLE_NAME='" +
                  source + "' AND INDEX_NAME='i_st'"),
        "1");
    EXPECT_FALSE(exists("t1_agg"));
  }
}

TEST_F(Aggregation, EmptyAndAlreadyAggregatedSources) {
  const int32_t cid = add_collector("rfd=-1");
  const std::string c = n(cid);
  hourly("h" + c + "_11010400", 0);
  hourly("h" + c + "_11010401", 300);
  EXPECT_EQ(plan_all(cid, 0), 1);
  const std::string target = "d" + c + "_110104";
  EXPECT_TRUE(exists(target));
  EXPECT_EQ(registry(target, "agg_c"), "h" + c + "_11010400,h" + c + "_11010401");
  EXPECT_EQ(sums(target), sums("h" + c + "_11010401"));
  // The sources still exist (within nh), but they are done: nothing is added twice.
  EXPECT_EQ(plan_all(cid, 0), 0);
  EXPECT_EQ(sums(target), sums("h" + c + "_11010401"));
  // A new source of the same day is added to the same target.
  hourly("h" + c + "_11010402", 100);
  EXPECT_EQ(plan_all(cid, 0), 1);
  EXPECT_EQ(db_.value("SELECT sum(bytes) FROM " + target),
            db_.value("SELECT (SELECT sum(bytes) FROM h" + c + "_11010401)+(SELECT sum(bytes) FROM h" + c +
                      "_11010402)"));
}

TEST_F(Aggregation, OnlyTheNewestPeriodsAreProduced) {
  const int32_t cid = add_collector("nd=8,rfd=-1");
  const std::string c = n(cid);
  for (int day = 1; day <= 10; ++day) {
    char name[32];
    snprintf(name, sizeof name, "h%d_1101%02d05", cid, day);
    hourly(name, 10);
  }
  EXPECT_EQ(plan_all(cid, 0), 8);
  EXPECT_FALSE(exists("d" + c + "_110101"));
  EXPECT_FALSE(exists("d" + c + "_110102"));
  for (int day = 3; day <= 10; ++day) {
    char name[32];
    snprintf(name, sizeof name, "d%d_1101%02d", cid, day);
    EXPECT_TRUE(exists(name)) << name;
  }
}

TEST_F(Aggregation, WeeklyAndMonthlyTablesFromADailyTable) {
  const int32_t cid = add_collector("rfd=-1,rfw=-1,rfm=-1");
  const std::string c = n(cid);
  hourly("h" + c + "_11010403", 700);
  hourly("h" + c + "_11010417", 900);
  EXPECT_EQ(plan_all(cid, 0), 1);
  const std::string daily = "d" + c + "_110104";
  EXPECT_EQ(plan_all(cid, 1), 1);
  EXPECT_EQ(plan_all(cid, 2), 1);
  const std::string weekly = "w" + c + "_110102";
  const std::string monthly = "m" + c + "_1101";
  EXPECT_EQ(sums(weekly), sums(daily));
  EXPECT_EQ(sums(monthly), sums(daily));
  // One row per day and group: the weekly table groups by sip,dip,app,sip6,dip6, the monthly by
  // sip,dip,sip6,dip6.
  EXPECT_EQ(db_.value("SELECT group_concat(DISTINCT st) FROM " + weekly), n(table_start_time(daily.c_str())));
  EXPECT_EQ(db_.value("SELECT count(*) FROM " + monthly), "11");
  EXPECT_EQ(registry(weekly, "agg_c"), daily);
  EXPECT_EQ(registry(monthly, "field"), "st,bytes,pck,sip,dip,sip6,dip6,rt6");
  EXPECT_EQ(plan_all(cid, 1) + plan_all(cid, 2), 0);
}

TEST_F(Aggregation, ByteThresholdKeepsTheConfiguredShare) {
  db_.exec("CREATE TABLE small (st int, bytes bigint unsigned) ENGINE=MyISAM");
  db_.exec("INSERT INTO small SELECT 0, 1 + seq % 100 FROM seq_1_to_50000");
  int threshold = -1;
  EXPECT_EQ(byte_threshold("small", &threshold, 3), 1);
  EXPECT_EQ(threshold, 0);  // moved whole
  EXPECT_EQ(byte_threshold("small", &threshold, -1), 1);
  EXPECT_EQ(threshold, 0);

  // 200000 rows: many small ones and a long tail of big ones.
  db_.exec("CREATE TABLE big (st int, bytes bigint unsigned) ENGINE=MyISAM");
  db_.exec(
      "INSERT INTO big SELECT 0, IF(seq % 4 = 0, 20000 + seq % 70000, 1 + seq % 3000) FROM seq_1_to_200000");
  for (double ratio : {3.0, 0.5, 20.0, 35.0}) {
    EXPECT_EQ(byte_threshold("big", &threshold, ratio), 1) << ratio;
    EXPECT_GT(threshold, 0) << ratio;
    const double r = ratio < 20 ? ratio : 20;
    const double kept = std::stod(db_.value(
        "SELECT sum(bytes)/(SELECT sum(bytes) FROM big)*100 FROM big WHERE bytes>=" + n(threshold)));
    EXPECT_GE(kept, 100 - r) << ratio << " threshold " << threshold;
    EXPECT_LE(kept, 100 - 0.8 * r + 0.001) << ratio << " threshold " << threshold;
  }
  EXPECT_EQ(byte_threshold("nosuch", &threshold, 3), -1);
}

TEST_F(Aggregation, MeasuresOfATable) {
  hourly("h3_11010100", 3000);
  EXPECT_EQ(count_rows("h3_11010100"), 3000);
  EXPECT_EQ(count_rows("nosuch"), -1);
  const int share = memory_share("h3_11010100");
  EXPECT_GE(share, 0);
  EXPECT_LE(share, 85);
  hourly("h3_11010101", 0);
  EXPECT_EQ(memory_share("h3_11010101"), -3);
  EXPECT_EQ(memory_share("nosuch"), -2);
  ASSERT_EQ(db_query(&g_child.db, "SET SESSION tmp_table_size=16384", 0), 0);
  EXPECT_GT(memory_share("h3_11010100"), 85);  // disk mode
  ASSERT_EQ(db_query(&g_child.db, "SET SESSION tmp_table_size=DEFAULT", 0), 0);
}

}  // namespace
