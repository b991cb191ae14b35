// The x_table registry: registration, DDL of odd names, and the copy of a data database's rows
// into the master database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "db/db_session.h"
#include "db/table_registry.h"
#include "harness.h"

namespace {

using harness::utc;

// A failed open is recorded with EXPECT, which lets the test run on, and the null pointer is still
// returned. Callers therefore need their own ASSERT before they use the session. The caller also
// owns it and has to close it with db_close.
DbSession* open_session(const harness::TestDatabase& db, const std::string& user = "root") {
  DbSession* s = db_open(db.server().host.c_str(), db.server().port, db.name().c_str(), user.c_str(), "", 1);
  EXPECT_NE(s, nullptr) << "cannot open a session on " << db.name();
  return s;
}

// The number of statements the server has taken from this session so far.
long questions(DbSession** s) {
  // The SHOW statement is itself counted by the server, so two calls with nothing between them
  // differ by one. Tests that compare two readings must allow for that.
  MYSQL_RES* r = db_select(s, "SHOW SESSION STATUS LIKE 'Questions'", 0);
  EXPECT_NE(r, nullptr);
  MYSQL_ROW row = db_fetch_row(r);
  long n = row != nullptr ? atol(row[1]) : -1;
  db_free_result(r);
  return n;
}

class TableRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zone is fixed because table names carry local time while st and et are stored as UTC
    // seconds. In January this zone is one hour ahead of UTC, so local hour 12 is 11:00 UTC.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    session_ = open_session(db_);
    ASSERT_NE(session_, nullptr);
  }
  // TearDown runs before the fixture's members are destroyed, so the session is closed while db_
  // still exists.
  void TearDown() override { db_close(&session_, 1); }

  harness::TestDatabase db_{"registry"};
  DbSession* session_ = nullptr;
};

TEST_F(TableRegistry, RegisterReadsTheColumnsAndThePeriodOfAnHourlyTable) {
  db_.exec(
      "CREATE TABLE h7_11010112 (st int NOT NULL, bytes bigint unsigned NOT NULL, pck bigint unsigned NOT "
      "NULL,"
      " sip int unsigned NOT NULL, dip int unsigned NOT NULL) ENGINE=MyISAM");
  // With a null column list the names are taken from the table itself, in table order. The table
  // must therefore exist before it is registered.
  ASSERT_EQ(table_register(&session_, "h7_11010112", 0, nullptr, "", ""), 0);
  auto rows = db_.rows("SELECT name,id_db,field,flag,agg_c,agg_w,st,et FROM x_table");
  ASSERT_EQ(rows.size(), 1u);
  // The digits 11010112 are year, month, day and hour: 2011-01-01, 12 o'clock local. Both ends of
  // the period belong to it, so et is the last second of the hour, 11:59:59 UTC, and not the start
  // of the next one.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"h7_11010112", "0", "st,bytes,pck,sip,dip", "", "", "",
                                               std::to_string(utc(2011, 1, 1, 11)),
                                               std::to_string(utc(2011, 1, 1, 11, 59, 59))}));
}

TEST_F(TableRegistry, RegisteringTwiceKeepsOneRowWithTheSecondValues) {
  db_.exec("CREATE TABLE d7_110101 (st int NOT NULL) ENGINE=MyISAM");
  ASSERT_EQ(table_register(&session_, "d7_110101", 2, "st,bytes", "A", "st>=1 AND st<=2"), 0);
  // table_register takes no agg_c value, so one is planted by hand here. The second registration
  // has to clear it along with the old flag and agg_w.
  db_.exec("UPDATE x_table SET agg_c='h7_11010100' WHERE name='d7_110101'");
  ASSERT_EQ(table_register(&session_, "d7_110101", 3, nullptr, "", ""), 0);
  auto rows = db_.rows("SELECT name,id_db,field,flag,agg_c,agg_w,st,et FROM x_table");
  ASSERT_EQ(rows.size(), 1u);
  // The null list of the second call replaces "st,bytes" with the one real column, st. The local
  // day begins at 23:00 UTC on 31 December and ends 24 hours later less one second, at 22:59:59
  // UTC on 1 January.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"d7_110101", "3", "st", "", "", "",
                                               std::to_string(utc(2010, 12, 31, 23)),
                                               std::to_string(utc(2011, 1, 1, 22, 59, 59))}));
}

TEST_F(TableRegistry, RegisterKeepsTextsIntactAndCutsALongColumnList) {
  std::string list(300, 'x');
  // A name found in the database may carry quotes: it must be stored as it is, not break the statement.
  ASSERT_EQ(table_register(&session_, "h7_o'dd\\", 1, list.c_str(), "W", "st>='5'"), 0);
  auto rows = db_.rows("SELECT name,field,flag,agg_w,st,et FROM x_table");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "h7_o'dd\\");
  // 300 characters go in and the first 255 are kept. An overlong list is cut and does not make the
  // registration fail.
  EXPECT_EQ(rows[0][1], std::string(255, 'x'));
  EXPECT_EQ(rows[0][2], "W");
  EXPECT_EQ(rows[0][3], "st>='5'");
  EXPECT_EQ(rows[0][4], "0");  // the name fits no family
  EXPECT_EQ(rows[0][5], "0");
  // A table that cannot be described is registered with an empty column list.
  ASSERT_EQ(table_register(&session_, "h7_11010113", 1, nullptr, "", ""), 0);
  // concat gives NULL when an argument is NULL, so "[]" shows that the field is an empty string
  // and not NULL.
  EXPECT_EQ(db_.value("SELECT concat('[',field,']') FROM x_table WHERE name='h7_11010113'"), "[]");
  // Removal needs the same quoting as registration: the quote and the backslash must reach the
  // server as part of the name, or no row would match.
  ASSERT_EQ(table_unregister(&session_, "h7_o'dd\\"), 0);
  ASSERT_EQ(table_unregister(&session_, "h7_11010113"), 0);
  EXPECT_EQ(db_.value("SELECT count(*) FROM x_table"), "0");
}

TEST_F(TableRegistry, CreateAndDropAnyTableName) {
  ASSERT_EQ(table_create(&session_, "h7_11010100", "st int NOT NULL", "ENGINE=MyISAM"), 0);
  // The space and the backtick work only if the name is sent as a quoted identifier with its
  // backtick doubled.
  ASSERT_EQ(table_create(&session_, "h7 odd`name", "st int NOT NULL", "ENGINE=MyISAM"), 0);
  // Here the names are plain string values, in which a backtick means nothing special. A count of
  // 2 shows that both tables got exactly the names asked for.
  EXPECT_EQ(db_.value("SELECT count(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND "
                      "TABLE_NAME IN ('h7_11010100','h7 odd`name')"),
            "2");
  EXPECT_EQ(table_create(&session_, "h7_11010100", "st int NOT NULL", "ENGINE=MyISAM"), 0);  // kept
  // The trailing comma makes the column list invalid SQL. The name is a new one, so the error
  // cannot be hidden by a table that already exists, as in the call above.
  EXPECT_EQ(table_create(&session_, "h7_11010101", "st int NOT NULL,", "ENGINE=MyISAM"), -3);
  ASSERT_EQ(table_drop(&session_, "h7 odd`name"), 0);
  ASSERT_EQ(table_drop(&session_, "h7_11010100"), 0);
  EXPECT_EQ(table_drop(&session_, "h7_11010100"), 0);  // already gone
  // The pattern also covers h7_11010101, so the count of 0 shows that the failed create left no
  // table behind.
  EXPECT_EQ(db_.value("SELECT count(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE()"
                      " AND TABLE_NAME LIKE 'h7%'"),
            "0");
}

class RegistryCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = open_session(master_db_);
    data_ = open_session(data_db_);
    ASSERT_NE(master_, nullptr);
    ASSERT_NE(data_, nullptr);
  }
  void TearDown() override {
    db_close(&master_, 1);
    db_close(&data_, 1);
  }

  harness::TestDatabase master_db_{"copy_master"};
  harness::TestDatabase data_db_{"copy_data"};
  DbSession* master_ = nullptr;
  DbSession* data_ = nullptr;
};

TEST_F(RegistryCopy, ThreeRowsReplaceFiveStaleOnes) {
  // Three rows belong to database 2 and one to database 3, which must not be copied. The values
  // include comma lists, a quote and empty strings, so the comparison below also tests how texts
  // are carried over.
  data_db_.exec(
      "INSERT INTO x_table (name,id_db,field,flag,agg_c,agg_w,st,et) VALUES "
      "('h9_11010100',2,'st,bytes,pck','A','','',1293836400,1293839999),"
      "('d9_110101',2,'st,bytes','','h9_11010000,h9_11010001','st>=1 AND st<=2',1293836400,1293922799),"
      "('w9_101226',2,'it''s','','','',1293318000,1293922799),"
      "('h8_11010100',3,'','C','','',0,0)");
  // Five rows of database 2 are stale. One of them, h9_11010100, has the name of an incoming row
  // but other times, so it must be replaced. The row of database 0 must survive.
  master_db_.exec(
      "INSERT INTO x_table (name,id_db,st,et) VALUES ('h9_10010100',2,0,0),('h9_10010101',2,0,0),"
      "('h9_10010102',2,0,0),('h9_10010103',2,0,0),('h9_11010100',2,5,5),('h1_11010100',0,7,7)");
  EXPECT_EQ(table_registry_copy(&master_, &data_, 2), 0);
  EXPECT_EQ(master_db_.rows("SELECT name,id_db,field,flag,agg_c,agg_w,st,et FROM x_table WHERE id_db=2 "
                            "ORDER BY name"),
            data_db_.rows("SELECT name,id_db,field,flag,agg_c,agg_w,st,et FROM x_table WHERE id_db=2 "
                          "ORDER BY name"));
  EXPECT_EQ(master_db_.value("SELECT count(*) FROM x_table WHERE id_db=2"), "3");
  EXPECT_EQ(master_db_.value("SELECT st FROM x_table WHERE name='h1_11010100'"), "7");
  EXPECT_EQ(master_db_.value("SELECT count(*) FROM x_table WHERE id_db=3"), "0");
  // The master's table is free again: the session can use other tables.
  EXPECT_EQ(db_query(&master_, "SELECT count(*) FROM x_coll", 0), 0);
  // The result has to be fetched and freed before the connection can take another statement.
  db_free_result(db_store_result(&master_));
}

TEST_F(RegistryCopy, NothingIsSentWhenBothSlotsShareOneConnection) {
  master_db_.exec("INSERT INTO x_table (name,id_db) VALUES ('h9_11010100',2)");
  long before = questions(&master_);
  // A second slot holding the same session pointer. The first copy below passes one slot twice,
  // the second passes two slots, so comparing the slots' addresses would miss the second case.
  DbSession* alias = master_;
  EXPECT_EQ(table_registry_copy(&master_, &master_, 2), 0);
  EXPECT_EQ(table_registry_copy(&master_, &alias, 2), 0);
  EXPECT_EQ(questions(&master_), before + 1);  // only the second look at the counter
  EXPECT_EQ(master_db_.value("SELECT count(*) FROM x_table"), "1");
}

TEST_F(RegistryCopy, TwoConnectionsToOneDatabaseAreLeftAlone) {
  // Here the session pointers differ and only the database behind them is the same, so this case
  // has to be recognised by something other than the pointers.
  DbSession* second = open_session(master_db_);
  ASSERT_NE(second, nullptr);
  // Should the copy go ahead, its SELECT would wait on its own lock: give up soon instead of hanging.
  ASSERT_EQ(db_query(&second, "SET SESSION lock_wait_timeout=5", 0), 0);
  master_db_.exec("INSERT INTO x_table (name,id_db) VALUES ('h9_11010100',2),('h9_11010101',2)");
  EXPECT_EQ(table_registry_copy(&master_, &second, 2), 0);
  // Source and target are one table, so a delete of the target's rows would take the source's rows
  // too. Both rows must still be there.
  EXPECT_EQ(master_db_.value("SELECT count(*) FROM x_table WHERE id_db=2"), "2");
  // TearDown closes only master_ and data_, so this session is closed here.
  db_close(&second, 1);
}

TEST_F(RegistryCopy, MissingSessionCopiesNothing) {
  DbSession* none = nullptr;
  // A missing session comes in two forms: a slot that holds null, and a null slot pointer as in
  // the last call. Both count as nothing to do and return 0, not an error.
  EXPECT_EQ(table_registry_copy(&master_, &none, 2), 0);
  EXPECT_EQ(table_registry_copy(&none, &data_, 2), 0);
  EXPECT_EQ(table_registry_copy(nullptr, &data_, 2), 0);
}

TEST_F(RegistryCopy, FailedDeleteReturnsOneAndUnlocks) {
  // Accounts belong to the whole server, not to the test database. The process id keeps test runs
  // going on at the same time from sharing one.
  std::string user = "velm_nodel_" + std::to_string(getpid());
  master_db_.exec("DROP USER IF EXISTS '" + user + "'@'%'");
  master_db_.exec("CREATE USER '" + user + "'@'%'");
  // Everything the copy needs on the master is granted except DELETE, so the lock can be taken and
  // the delete is the step that fails.
  master_db_.exec("GRANT SELECT, INSERT, LOCK TABLES ON " + master_db_.name() + ".* TO '" + user + "'@'%'");
  master_db_.exec("INSERT INTO x_table (name,id_db) VALUES ('h9_10010100',2)");
  data_db_.exec("INSERT INTO x_table (name,id_db) VALUES ('h9_11010100',2)");
  DbSession* limited = open_session(master_db_, user);
  ASSERT_NE(limited, nullptr);
  EXPECT_EQ(table_registry_copy(&limited, &data_, 2), 1);
  // Under a lock the session could reach no other table.
  EXPECT_EQ(db_query(&limited, "SELECT count(*) FROM x_coll", 0), 0);
  db_free_result(db_store_result(&limited));
  db_close(&limited, 1);
  master_db_.exec("DROP USER '" + user + "'@'%'");
  // The old row is still there and the new one was not added: after a failed delete the copy must
  // not go on to insert.
  EXPECT_EQ(master_db_.value("SELECT name FROM x_table"), "h9_10010100");
}

}  // namespace
