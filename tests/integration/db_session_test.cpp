// The database session against real MariaDB servers: failed statements, lost and re-opened
// connections, and what gets logged on the way.
#include <gtest/gtest.h>

#include <string>

#include "core/log.h"
#include "core/settings.h"
#include "db/db_session.h"
#include "db/statement_limits.h"
#include "harness.h"

namespace {

// Everything the session logs goes to standard error as bare lines.
class DbSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_open("", LOG_TARGET_QUICK, 0);
    log_set_level(7);
  }
  DbSession* open(const harness::ServerAddress& a, const std::string& database) {
    return db_open(a.host.c_str(), a.port, database.c_str(), "root", "", 0);
  }
};

TEST_F(DbSessionTest, FailedStatementOnLiveConnectionIsNotRetried) {
  harness::TestDatabase db("dbsession");
  DbSession* s = open(db.server(), db.name());
  ASSERT_NE(s, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(db_query(&s, "SELEC 1", 1), -3);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("query: SELEC 1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("query[err]: You have an error in your SQL syntax"), std::string::npos) << log;
  EXPECT_EQ(log.find("connection lost"), std::string::npos);
  // The session is still usable.
  MYSQL_RES* r = db_select(&s, "SELECT 41+1", 1);
  ASSERT_NE(r, nullptr);
  MYSQL_ROW row = db_fetch_row(r);
  EXPECT_STREQ(row[0], "42");
  db_free_result(r);

  // An error text longer than 254 characters is cut in the log.
  testing::internal::CaptureStderr();
  EXPECT_EQ(
      db_query(&s, ("SELECT * FROM `" + std::string(60, 'x') + "`.`" + std::string(60, 'y') + "`").c_str(),
               1),
      -3);
  log = testing::internal::GetCapturedStderr();
  size_t at = log.find("query[err]: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_LE(log.find('\n', at) - at - 12, 254u);
  db_close(&s, 1);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(db_query(&s, "SELECT 1", 1), -1);
}

TEST_F(DbSessionTest, ConnectErrorNamesTheServer) {
  int dead = harness::free_port(SOCK_STREAM);
  testing::internal::CaptureStderr();
  EXPECT_EQ(db_open("127.0.0.1", dead, "nf", "root", "", 0), nullptr);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("database open ('127.0.0.1':" + std::to_string(dead) + "/nf)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("database connect error ('127.0.0.1':" + std::to_string(dead) + "/nf) ["),
            std::string::npos)
      << log;
}

TEST_F(DbSessionTest, ServerRestartBetweenStatementsIsReopened) {
  harness::PrivateServer server;
  ASSERT_TRUE(server.start());
  DbSession* s = open(server.address(), "mysql");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(db_query(&s, "CREATE DATABASE velm_reopen", 1), 0);
  ASSERT_EQ(db_query(&s, "CREATE TABLE velm_reopen.t (v INT)", 1), 0);

  // Without reconnect attempts a lost connection is reported at once.
  server.kill_hard();
  testing::internal::CaptureStderr();
  EXPECT_EQ(db_query(&s, "INSERT INTO velm_reopen.t VALUES (1)", 0), -2);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("database connection lost"), std::string::npos) << log;

  ASSERT_TRUE(server.start());
  testing::internal::CaptureStderr();
  EXPECT_EQ(db_query(&s, "INSERT INTO velm_reopen.t VALUES (2)", 1), 0);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("query: INSERT INTO velm_reopen.t VALUES (2)"), std::string::npos) << log;
  EXPECT_NE(
      log.find("database connection lost ('127.0.0.1':" + std::to_string(server.address().port) + "/mysql)"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("database reopened after 0 tries"), std::string::npos) << log;

  MYSQL_RES* r = db_select(&s, "SELECT GROUP_CONCAT(v) FROM velm_reopen.t", 1);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(db_fetch_row(r)[0], "2");
  db_free_result(r);

  // During an outage "connection lost" is logged once; the tries go on counting across calls.
  server.kill_hard();
  testing::internal::CaptureStderr();
  EXPECT_EQ(db_reopen(&s, 3), -2);
  EXPECT_EQ(db_reopen(&s, 2), -2);
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("database connection lost"), log.rfind("database connection lost")) << log;
  EXPECT_EQ(s->reconnect_tries, 5);
  ASSERT_TRUE(server.start());
  testing::internal::CaptureStderr();
  EXPECT_EQ(db_reopen(&s, 1), 0);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("database reopened after 5 tries"), std::string::npos) << log;
  db_query(&s, "DROP DATABASE velm_reopen", 1);
  db_close(&s, 1);
}

// A session that serves outside requests: the server's statement time limit is trusted only once
// it reads back as set; without one (here: only a name the server does not know is tried), a
// client-side read time-out bounds the wait instead. A statement budget refuses the statements
// past it without sending them.
TEST_F(DbSessionTest, StatementTimeLimitAndBudget) {
  harness::TestDatabase db("dbsession_limits");
  DbSession* s = open(db.server(), db.name());
  ASSERT_NE(s, nullptr);
  ASSERT_STREQ(db_statement_time_limit(&s, 1), "max_statement_time");
  testing::internal::CaptureStderr();
  MYSQL_RES* r = db_select(&s, "SELECT SLEEP(5)", 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(db_errno(&s), 1969u);  // interrupted by max_statement_time
  if (r != nullptr) db_free_result(r);

  const char* const unknown[] = {"max_execution_time", nullptr};
  EXPECT_EQ(db_statement_time_limit(&s, 1, unknown), nullptr);
  const int read_timeout = g_settings.read_timeout;
  g_settings.read_timeout = 1;
  ASSERT_EQ(db_reopen(&s, 1), 0);
  testing::internal::CaptureStderr();
  r = db_select(&s, "SELECT SLEEP(5)", 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, nullptr);  // lost on this side, not answered "0" after five seconds
  if (r != nullptr) db_free_result(r);
  g_settings.read_timeout = read_timeout;
  ASSERT_EQ(db_reopen(&s, 1), 0);

  db_statement_budget(2);
  EXPECT_EQ(db_query(&s, "SELECT 1", 1), 0);
  EXPECT_FALSE(db_statement_budget_spent());
  EXPECT_EQ(db_query(&s, "SELECT 2", 1), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(db_query(&s, "SELECT 3", 1), -3);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("SELECT 3"), std::string::npos) << log;  // never sent
  EXPECT_TRUE(db_statement_budget_spent());
  db_statement_budget(0);
  EXPECT_FALSE(db_statement_budget_spent());
  EXPECT_EQ(db_query(&s, "SELECT 4", 1), 0);
  db_close(&s, 1);
}

}  // namespace
