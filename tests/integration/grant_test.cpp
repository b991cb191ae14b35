// The database account of the README's production quick start: a daemon that runs under exactly
// the GRANT printed there stores flows and keeps its tables, the statements of its table
// maintenance all pass, and the account can do nothing beyond its database.
#include <gtest/gtest.h>
#include <mysql.h>

#include <chrono>
#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

// The account exactly as the README's GRANT spells it. SetUpTestSuite checks that the statement
// names it before swapping in kTestAccount; without that check a GRANT for some other account
// would pass through replace_all unchanged.
constexpr char kReadmeAccount[] = "'velmd'@'localhost'";
// The test server is reached over TCP from 127.0.0.1, where 'localhost' does not match.
constexpr char kTestAccount[] = "'velmd'@'127.0.0.1'";
// Used twice, in CREATE USER and by the clients that log in (AccountSession and the daemon's
// configuration file), so both sides have to take it from here. It is put into SQL between single
// quotes and therefore must not contain one.
constexpr char kPassword[] = "grant-test-password";

// Every GRANT statement of README.md that begins a line (code blocks may be indented), joined to one
// line each, without the final ";".
std::vector<std::string> readme_grants() {
  // The scan goes line by line and not statement by statement: after a match it moves on to the
  // next line, and the remaining lines of a wrapped GRANT are passed over because they do not
  // begin with "GRANT ".
  const std::string readme = harness::read_file(harness::source_path("README.md"));
  std::vector<std::string> grants;
  size_t line = 0;
  while (line < readme.size()) {
    size_t next = readme.find('\n', line);
    if (next == std::string::npos) next = readme.size();
    // find_first_not_of skips spaces but not newlines, so on a blank line text equals next and on
    // trailing spaces at the end of the file it is npos. Both fail the text < next test below,
    // which keeps a blank line from matching a GRANT further down.
    const size_t text = readme.find_first_not_of(' ', line);
    const size_t end = readme.find(';', line);
    if (text < next && readme.compare(text, 6, "GRANT ") == 0 && end != std::string::npos) {
      std::string statement = readme.substr(text, end - text);
      // A statement wrapped over two lines has to match " ON nf.* TO " plus the account later, so
      // its newlines become spaces. Indentation inside the statement is kept as it is.
      for (char& c : statement) {
        if (c == '\n') c = ' ';
      }
      grants.push_back(statement);
    }
    line = next + 1;
  }
  return grants;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. With "aa", "a" and "aa", the first step gives "aaa" and looks on from
  // index 2, the second gives "aaaa" and the search ends at index 4.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A plain client connection as the daemon's account.
class AccountSession {
 public:
  explicit AccountSession(const harness::ServerAddress& server) : conn_(mysql_init(nullptr)) {
    // A failed login is kept in error_ and not thrown, since a constructor cannot use ASSERT; each
    // test compares connect_error() with "" before it sends anything. The client flags are 0, so
    // unlike the root connection of TestDatabase this one takes a single statement per call.
    if (mysql_real_connect(conn_, server.host.c_str(), "velmd", kPassword, "nf",
                           static_cast<unsigned>(server.port), nullptr, 0) == nullptr) {
      error_ = mysql_error(conn_);
    }
  }
  ~AccountSession() { mysql_close(conn_); }
  AccountSession(const AccountSession&) = delete;
  AccountSession& operator=(const AccountSession&) = delete;

  MYSQL* handle() { return conn_; }
  const std::string& connect_error() const { return error_; }

  // Runs a statement; returns "" on success, else the server's error text. Result rows go to `rows`.
  std::string run(const std::string& sql, std::vector<std::vector<std::string>>* rows = nullptr) {
    if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) return mysql_error(conn_);
    // The whole result is buffered on the client here, which leaves the connection ready for the
    // next statement even when the caller passes no rows pointer.
    MYSQL_RES* r = mysql_store_result(conn_);
    // A null result has two meanings: the statement produces no rows, as with CREATE or DELETE, or
    // fetching its result failed. Only the error number tells them apart.
    if (r == nullptr) return mysql_errno(conn_) != 0 ? mysql_error(conn_) : "";
    const unsigned n = mysql_num_fields(r);
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
      std::vector<std::string> cells;
      // An SQL NULL becomes the text "NULL", so a cell can be searched without a null check. The
      // kill test depends on this, because the statement column of an idle thread is NULL.
      for (unsigned i = 0; i < n; ++i) cells.emplace_back(row[i] != nullptr ? row[i] : "NULL");
      if (rows != nullptr) rows->push_back(std::move(cells));
    }
    mysql_free_result(r);
    return "";
  }

 private:
  MYSQL* conn_;
  std::string error_;
};

// One private server and one nf database serve the whole suite. Tests therefore have to drop the
// tables they create, and the account keeps the privileges given in SetUpTestSuite throughout.
class Grant : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new harness::PrivateServer();
    ASSERT_TRUE(server_->start());
    root_ = new harness::TestDatabase("grant", server_->address());
    // TestDatabase has already made a database of its own, but the GRANT names nf, so the schema
    // is loaded a second time there. Later statements still write nf. in front of table names,
    // because a reopened root connection selects TestDatabase's own database again and not nf.
    root_->exec("CREATE DATABASE nf; USE nf; " + harness::read_file(harness::source_path("sql/schema.sql")));
    root_->exec(std::string("CREATE USER ") + kTestAccount + " IDENTIFIED BY '" + kPassword + "'");
    const std::vector<std::string> grants = readme_grants();
    ASSERT_EQ(grants.size(), 1u) << "README.md should hold one GRANT statement for the daemon's account";
    grant_ = grants[0];
    ASSERT_NE(grant_.find(std::string(" ON nf.* TO ") + kReadmeAccount), std::string::npos) << grant_;
    // The statement printed in the README is executed with nothing but the account changed, so
    // adding or removing a privilege in the README changes what all these tests run under.
    root_->exec(replace_all(grant_, kReadmeAccount, kTestAccount));
  }
  static void TearDownTestSuite() {
    // The root connection goes first because its destructor still sends a DROP DATABASE, which
    // needs a live server. If start() failed, root_ is still null and deleting it does nothing.
    delete root_;
    root_ = nullptr;
    delete server_;
    server_ = nullptr;
  }

  static harness::PrivateServer* server_;
  static harness::TestDatabase* root_;
  static std::string grant_;
};

harness::PrivateServer* Grant::server_ = nullptr;
harness::TestDatabase* Grant::root_ = nullptr;
std::string Grant::grant_;

TEST_F(Grant, TheAccountHoldsOnlyTheReadmePrivilegesOnItsDatabase) {
  AccountSession velmd(server_->address());
  ASSERT_EQ(velmd.connect_error(), "");
  std::vector<std::vector<std::string>> grants;
  ASSERT_EQ(velmd.run("SHOW GRANTS", &grants), "");
  // The server lists the global level and the database level as separate rows. A third row would
  // mean that the README hands out something more.
  ASSERT_EQ(grants.size(), 2u);
  // rfind with position 0 is a test for a prefix. The rest of the row is left open because the
  // server may print the password hash after the account.
  EXPECT_EQ(grants[0][0].rfind(std::string("GRANT USAGE ON *.* TO `velmd`@`127.0.0.1`"), 0), 0u)
      << grants[0][0];
  EXPECT_NE(grants[1][0].find("ON `nf`.* TO `velmd`@`127.0.0.1`"), std::string::npos) << grants[1][0];

  // Nothing outside the database, and no server administration.
  EXPECT_NE(velmd.run("CREATE DATABASE velmd_elsewhere"), "");
  EXPECT_NE(velmd.run("SELECT User FROM mysql.user"), "");
  EXPECT_NE(velmd.run("FLUSH TABLES"), "");
  EXPECT_NE(velmd.run("SET GLOBAL max_connections = 100"), "");
  EXPECT_NE(velmd.run("GRANT SELECT ON nf.* TO 'someone'@'%'"), "");
  // Without PROCESS, the process list shows the account's own threads only.
  AccountSession other(server_->address());
  std::vector<std::vector<std::string>> threads;
  ASSERT_EQ(velmd.run("SHOW PROCESSLIST", &threads), "");
  for (const auto& t : threads)
    EXPECT_EQ(t[1], "velmd") << "thread " << t[0] << " of " << t[1] << " is visible";
  EXPECT_GE(threads.size(), 2u);
}

TEST_F(Grant, MaintenanceStatementsPassUnderTheAccount) {
  // Two rows one minute apart, the first at 2026-01-01 00:00:00 UTC. The aggregating statements
  // below turn them into one row with 4000 bytes and 6 packets.
  root_->exec(
      "CREATE TABLE nf.h9_26010100 (st INT, bytes BIGINT UNSIGNED, pck BIGINT UNSIGNED) ENGINE=MyISAM;"
      "INSERT INTO nf.h9_26010100 VALUES (1767225600, 1000, 2), (1767225660, 3000, 4)");
  AccountSession velmd(server_->address());
  ASSERT_EQ(velmd.connect_error(), "");
  // What the data and aggregation processes send about their tables, in the order a pass sends it.
  const char* statements[] = {
      "SELECT GET_LOCK('velmd_grant_test',0),CONNECTION_ID(),DATABASE(),@@lower_case_table_names",
      "SHOW TABLES",
      "SHOW TABLES LIKE 't1\\_%'",
      "SHOW TABLE STATUS LIKE 'x_coll'",
      "SHOW VARIABLES",
      "SHOW INDEX FROM h9_26010100",
      "CREATE INDEX i_st ON h9_26010100 (st)",
      "CREATE TABLE IF NOT EXISTS t1_agg (st int,bytes bigint unsigned,pck bigint unsigned) ENGINE=MyISAM "
      "SELECT SQL_NO_CACHE (1767225600)as st,sum(bytes)as bytes,sum(pck)as pck FROM h9_26010100",
      "INSERT INTO t1_agg SELECT SQL_NO_CACHE (1767225600)as st,sum(bytes)as bytes,sum(pck)as pck FROM "
      "h9_26010100",
      "CREATE TABLE IF NOT EXISTS d9_260101 (st int,bytes bigint unsigned,pck bigint unsigned) ENGINE=MyISAM",
      "INSERT INTO d9_260101 SELECT SQL_NO_CACHE * FROM t1_agg",
      "LOCK TABLES d9_260101 WRITE",
      "DELETE FROM d9_260101 WHERE st>=1767225600 AND st<=1767225600",
      "UNLOCK TABLES",
      "LOCK TABLES x_table WRITE",
      "DELETE FROM x_table WHERE id_db=99",
      "UNLOCK TABLES",
      "REPLACE x_table SET "
      "name='d9_260101',id_db='0',field='st,bytes,pck',flag='',agg_c='',agg_w='',st='0',et='0'",
      "UPDATE x_table SET agg_w='',flag='' WHERE name='d9_260101'",
      "DELETE FROM x_table WHERE name='d9_260101'",
      "SELECT TABLE_NAME as name,sum(TABLE_ROWS)as `rows` FROM information_schema.PARTITIONS WHERE "
      "TABLE_NAME "
      "like 'h9\\_%' GROUP BY TABLE_NAME ORDER BY TABLE_NAME DESC",
      "SELECT count(*) FROM h9_26010100",
      "DROP TABLE IF EXISTS t1_agg",
      "DROP TABLE IF EXISTS d9_260101",
      "SELECT RELEASE_LOCK('velmd_grant_test')",
  };
  // EXPECT and not ASSERT, so that one missing privilege does not hide the statements after it.
  // The statement is printed with the failure.
  for (const char* sql : statements) EXPECT_EQ(velmd.run(sql), "") << sql;

  // CHECK, REPAIR and OPTIMIZE report a missing privilege as a result row, not as a failed statement.
  for (const char* name : {"x_coll", "x_table", "x_util", "h9_26010100"}) {
    const std::string table = name;
    for (const std::string& sql : {"CHECK TABLE " + table + " QUICK FAST", "REPAIR TABLE `" + table + "`",
                                   "OPTIMIZE TABLE `" + table + "`"}) {
      std::vector<std::vector<std::string>> result;
      ASSERT_EQ(velmd.run(sql, &result), "") << sql;
      ASSERT_FALSE(result.empty()) << sql;
      // The columns are table, operation, message type and message text. The type is compared in
      // two spellings because std::string comparison is case-sensitive.
      for (const auto& row : result) {
        EXPECT_NE(row[2], "error") << sql << ": " << row[3];
        EXPECT_NE(row[2], "Error") << sql << ": " << row[3];
      }
    }
  }

  // The information schema shows the account its flow tables, which is how the data process sizes
  // new partitions.
  std::vector<std::vector<std::string>> sizes;
  ASSERT_EQ(velmd.run("SELECT TABLE_NAME,sum(TABLE_ROWS) FROM information_schema.PARTITIONS WHERE TABLE_NAME "
                      "like 'h9\\_%' GROUP BY TABLE_NAME",
                      &sizes),
            "");
  // MyISAM keeps an exact row count, so the estimate column holds precisely the 2 rows inserted
  // above.
  EXPECT_EQ(sizes, (std::vector<std::vector<std::string>>{{"h9_26010100", "2"}}));
  root_->exec("DROP TABLE nf.h9_26010100");
}

TEST_F(Grant, TheAccountKillsItsOwnStaleStatement) {
  // The single row is needed: SLEEP is evaluated per row, so on an empty table the statement below
  // would return at once and there would be nothing to kill.
  root_->exec("CREATE TABLE nf.t1_aggq (st INT) ENGINE=MyISAM; INSERT INTO nf.t1_aggq VALUES (1)");
  AccountSession stale(server_->address());
  AccountSession velmd(server_->address());
  ASSERT_EQ(stale.connect_error(), "");
  ASSERT_EQ(velmd.connect_error(), "");
  const std::string sleeping = "SELECT SLEEP(120) FROM t1_aggq";
  // mysql_send_query does not wait for the answer, so this thread is free to look for the
  // statement and kill it. The answer is collected with mysql_read_query_result further down.
  ASSERT_EQ(mysql_send_query(stale.handle(), sleeping.data(), sleeping.size()), 0);

  // Find it the way the aggregation process does: by its statement text in the process list.
  std::string id;
  // The statement may not have reached the server yet, so the list is read up to 200 times with 50
  // ms between, about 10 seconds in all.
  for (int attempt = 0; attempt < 200 && id.empty(); ++attempt) {
    std::vector<std::vector<std::string>> threads;
    ASSERT_EQ(velmd.run("SHOW PROCESSLIST", &threads), "");
    for (const auto& t : threads) {
      // Column 7 holds the statement text and column 0 the thread id. The leading space matches
      // "FROM t1_aggq", while the SHOW PROCESSLIST of the searching session does not contain it.
      if (t[7].find(" t1_") != std::string::npos) id = t[0];
    }
    if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(id.empty()) << "the account's own statement is not in its process list";
  EXPECT_EQ(velmd.run("KILL " + id), "");
  // KILL ends the whole connection, so reading the pending answer fails. Had the statement
  // survived, this call would block until the sleep ended and then return 0.
  EXPECT_NE(mysql_read_query_result(stale.handle()), 0) << "the stale statement was not killed";
  root_->exec("DROP TABLE nf.t1_aggq");
}

TEST_F(Grant, ADaemonUnderTheAccountStoresFlowsAndKeepsItsTables) {
  const std::string dir = harness::temp_dir("velm-grant");
  const int port = harness::free_port(SOCK_DGRAM);
  const harness::ServerAddress db = server_->address();
  // The collector id 7 comes back in the names of the flow tables, h7_..., and the port in the
  // worker's statistics id, u1_w followed by the port.
  root_->exec("INSERT INTO nf.x_coll (id,id_unit,id_db,name,enabled,port) VALUES (7,1,0,'grant',1," +
              std::to_string(port) + ")");
  std::ostringstream conf;
  conf << "[main]\nunit_id = 1\npidfile = " << dir
       << "/velmd.pid\nshm_size = 10000000\ntest_time_divisor = 10\n"
       << "[log]\ntype = STDERR\nlevel = LOG_INFO\n"
       << "[database]\nhostname = " << db.host << "\nport = " << db.port << "\ndatabase = nf\n"
       << "username = velmd\npassword = " << kPassword << "\n";
  harness::write_file(dir + "/velmd.conf", conf.str());

  harness::Process velmd({harness::binary_path("velmd"), "-d", "-c", dir + "/velmd.conf"},
                         dir + "/velmd.log");
  // Both log lines are awaited before any flow is sent, since UDP datagrams sent to a port that
  // nobody has bound yet are simply lost.
  ASSERT_TRUE(velmd.wait_for_log("udp socket created - port " + std::to_string(port), 30)) << velmd.log();
  ASSERT_TRUE(velmd.wait_for_log("using hourly tables", 20)) << velmd.log();

  std::string out;
  ASSERT_EQ(harness::run_command(harness::binary_path("tools/nfgen/nfgen") +
                                     " --version 5,9 --flows 6000 --rate 30000 --seed 5 127.0.0.1:" +
                                     std::to_string(port) + " 2>/dev/null",
                                 &out),
            0)
      << out;
  const auto sent = harness::printed_totals(out);
  // at() throws if the generator printed no flows total, which fails the test just as a wrong
  // number does.
  ASSERT_EQ(sent.at("flows"), 6000u);

  const std::string worker_stat = "u1_w" + std::to_string(port);
  // The daemon is stopped before anything is counted, so the log and the tables are read after the
  // process has ended. The exit status must be 0; death by a signal would show as 128 plus its
  // number.
  velmd.signal(SIGTERM);
  ASSERT_EQ(velmd.wait(30), 0) << velmd.log();

  const std::string log = velmd.log();
  EXPECT_EQ(log.find("denied"), std::string::npos) << log;
  EXPECT_EQ(log.find("query[err]"), std::string::npos) << log;

  // The three open hourly tables exist, are registered with their flags, and hold every flow.
  const auto tables = root_->rows("SELECT name, flag FROM nf.x_table WHERE name LIKE 'h7\\_%' ORDER BY flag");
  ASSERT_EQ(tables.size(), 3u);
  std::set<std::string> flags;
  uint64_t rows = 0;
  for (const auto& t : tables) {
    flags.insert(t[1]);
    EXPECT_EQ(root_->value(
                  "SELECT count(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA='nf' AND TABLE_NAME='" +
                  t[0] + "'"),
              "1")
        << t[0];
    rows += std::stoull(root_->value("SELECT count(*) FROM nf." + t[0]));
  }
  // With exactly three tables, a set equal to A, B and C also proves that no flag occurs twice.
  // The flows may be spread over the tables in any way, so only the sum of their rows is compared
  // with the 6000 sent.
  EXPECT_EQ(flags, (std::set<std::string>{"A", "B", "C"}));
  EXPECT_EQ(rows, sent.at("flows"));
  // Statistics of the master, the worker and the data process were written under the account.
  EXPECT_NE(root_->value("SELECT count(*) FROM nf.x_stat WHERE id='u1'"), "0");
  EXPECT_NE(root_->value("SELECT count(*) FROM nf.x_stat WHERE id='" + worker_stat + "'"), "0");
  EXPECT_NE(root_->value("SELECT count(*) FROM nf.x_stat WHERE id='u1_d0'"), "0");
  harness::run_command("rm -rf " + dir, nullptr);
}

}  // namespace
