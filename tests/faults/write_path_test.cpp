// The data process's flush against real servers, called in this process: a statement the server
// refuses is discarded and counted, a lost server keeps the rows until it answers, a statement
// whose answer was lost is stored once, and a statement that breaks every connection is given up
// instead of tried for ever; each case with the rows sent as text statements and as prepared bulk
// inserts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "answer_drop_proxy.h"
#include "core/calendar.h"
#include "core/child.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/settings.h"
#include "db/db_session.h"
#include "harness.h"
#include "store/collector_store.h"
#include "store/data_process.h"
#include "store/hour_batches.h"
#include "store/insert_streams.h"
#include "store/utilization.h"

namespace {

constexpr uint32_t kRows = 1000;

using harness::eventually;

// An insert form, and how many connections carry the rows (1: the session itself, each statement
// awaited; more: streams whose answers are read before their next statement or on demand).
struct WriteCase {
  int form;
  int streams;
  const char* name;
};

class WritePath : public ::testing::TestWithParam<WriteCase> {
 protected:
  void open(const harness::ServerAddress& s, const std::string& database) {
    log_open("", LOG_TARGET_QUICK, 0);
    log_set_level(7);
    memset(&g_data, 0, sizeof g_data);
    memset(&g_child, 0, sizeof g_child);
    g_settings.insert_form = GetParam().form;
    snprintf(g_child.stat_id, sizeof g_child.stat_id, "u1_d0");
    g_child.master_pid = getppid();
    g_child.exit_fn = data_process_exit;
    g_child.db = db_open(s.host.c_str(), s.port, database.c_str(), "root", "", 1);
    ASSERT_NE(g_child.db, nullptr);
    g_data.flow = &g_child.db;
    g_data.write_rows = kRows;
    g_data.collectors = collector_tree_create();
    ASSERT_NE(g_data.collectors, nullptr);
    c_ = static_cast<CollectorStore*>(zalloc(sizeof(CollectorStore)));
    c_->id = 41;
    c_->tables.cid = 41;
    c_->tables.hour = epoch_hour(static_cast<int32_t>(time(nullptr)));
    for (HourSlot& slot : c_->slots) slot.rows = static_cast<MinuteRow*>(zalloc(sizeof(MinuteRow) * kRows));
    // One column: the row's bytes, 8 bytes wide.
    c_->layout.count = 1;
    c_->layout.width[0] = 8;
    c_->layout.offset[0] = 8;
    ASSERT_EQ(avltree_insert(g_data.collectors, c_), 0);
    g_data.collector_count = 1;
    ASSERT_EQ(insert_streams_open(GetParam().streams), 0);
    c_->stream = insert_stream_assign();
  }
  // A batch written and, over streams, its answer awaited.
  void flush() {
    flush_slot(c_, 1);
    insert_streams_finish();
  }
  void TearDown() override {
    insert_streams_close();
    avltree_destroy(g_data.collectors);
    g_data.collectors = nullptr;
    db_close(&g_child.db, 1);
  }

  // `count` rows waiting in the current-hour slot for `table`, bytes first..first + count - 1
  // above 10^12.
  void waiting_rows(const std::string& table, uint32_t count, uint32_t first = 0) {
    // Another table in the slot is one the process has not counted, as after a switch.
    if (table != c_->tables.names[1]) c_->tables.counts[1] = TableCount{};
    snprintf(c_->tables.names[1], sizeof c_->tables.names[1], "%s", table.c_str());
    c_->tables.ready[1] = 1;
    HourSlot& s = c_->slots[1];
    for (uint32_t i = 0; i < count; ++i) {
      s.rows[i] = MinuteRow{};
      s.rows[i].bytes = 1000000000000ull + first + i;
    }
    s.row_count = count;
    s.batch_start = static_cast<int32_t>(time(nullptr));
  }

  CollectorStore* c_ = nullptr;
};

TEST_P(WritePath, RefusedStatementIsDiscardedAndCounted) {
  harness::TestDatabase db("writepath");
  open(db.server(), db.name());
  db.exec("CREATE TABLE h41_ok (bytes BIGINT UNSIGNED NOT NULL)");
  struct Case {
    const char* table;
    uint64_t stored, discarded;
  };
  // The refused statement is short enough for one log line and follows a longer one in the same
  // buffer: what was logged must end where the statement ended.
  const Case cases[] = {{"h41_ok", 300, 0}, {"h41_missing", 0, 3}, {"h41_ok", 50, 0}};
  uint64_t stored = 0, discarded = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.table);
    waiting_rows(k.table, static_cast<uint32_t>(k.stored + k.discarded));
    testing::internal::CaptureStderr();
    flush();
    const std::string log = testing::internal::GetCapturedStderr();
    stored += k.stored;
    discarded += k.discarded;
    EXPECT_EQ(c_->slots[1].row_count, 0u);
    EXPECT_EQ(c_->num_rows, stored);
    EXPECT_EQ(c_->num_rows_discarded, discarded);
    EXPECT_EQ(c_->num_rows_discarded_hour, discarded);
    if (k.discarded != 0) {
      EXPECT_NE(log.find("collector 41 - " + std::to_string(k.discarded) + " rows discarded: INSERT into " +
                         k.table + " failed"),
                std::string::npos)
          << log;
      if (GetParam().form == kInsertFormBinary) {
        EXPECT_NE(log.find("query: INSERT INTO h41_missing VALUES (?) (3 rows)\n"), std::string::npos) << log;
        continue;
      }
      // The failed statement is logged exactly as it was sent: it ends with its last row.
      const size_t at = log.find("query: INSERT INTO h41_missing VALUES ");
      ASSERT_NE(at, std::string::npos) << log;
      const size_t end = log.find('\n', at);
      EXPECT_EQ(log.substr(end - 16, 16), ",(1000000000002)") << log.substr(at, 200);
    }
  }
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM h41_ok"), "350");
}

TEST_P(WritePath, LostServerKeepsTheRowsUntilItAnswers) {
  harness::PrivateServer server;
  ASSERT_TRUE(server.start());
  {
    DbSession* admin = db_open(server.address().host.c_str(), server.address().port, "mysql", "root", "", 1);
    ASSERT_NE(admin, nullptr);
    ASSERT_EQ(db_query(&admin, "CREATE DATABASE wp", 0), 0);
    ASSERT_EQ(db_query(&admin, "CREATE TABLE wp.h41_t (bytes BIGINT UNSIGNED NOT NULL)", 0), 0);
    db_close(&admin, 1);
  }
  open(server.address(), "wp");
  waiting_rows("h41_t", 700);
  ASSERT_TRUE(server.stop());
  std::thread back([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    server.start();
  });
  testing::internal::CaptureStderr();
  flush();  // waits for the server
  const std::string log = testing::internal::GetCapturedStderr();
  back.join();
  EXPECT_EQ(c_->num_rows, 700u);
  EXPECT_EQ(c_->num_rows_discarded, 0u);
  EXPECT_NE(log.find("database away - 700 rows kept, no flows taken until it answers"), std::string::npos)
      << log;
  EXPECT_NE(log.find("database connection lost"), std::string::npos) << log;
  EXPECT_NE(log.find("database reopened after "), std::string::npos) << log;
  EXPECT_EQ(log.find("rows discarded"), std::string::npos) << log;
  DbSession* check = db_open(server.address().host.c_str(), server.address().port, "wp", "root", "", 1);
  ASSERT_NE(check, nullptr);
  MYSQL_RES* r = db_select(&check, "SELECT COUNT(*), SUM(bytes) FROM h41_t", 0);
  ASSERT_NE(r, nullptr);
  MYSQL_ROW row = db_fetch_row(r);
  EXPECT_STREQ(row[0], "700");
  EXPECT_STREQ(row[1], std::to_string(700 * 1000000000000ull + 699 * 700 / 2).c_str());
  db_free_result(r);
  db_close(&check, 1);
}

TEST_P(WritePath, UtilizationWaitsForTheServer) {
  harness::PrivateServer server;
  ASSERT_TRUE(server.start());
  harness::TestDatabase schema("wpschema", server.address());
  open(server.address(), schema.name());
  const int32_t minute = c_->tables.hour + 120;
  c_->slots[1].minute_bytes[2] = 5000;
  c_->slots[1].minute_pck[2] = 7;
  ASSERT_TRUE(server.stop());
  testing::internal::CaptureStderr();
  publish_utilization();  // nothing can be written: the counters are kept
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(c_->slots[1].minute_bytes[2], 5000u);
  ASSERT_TRUE(server.start());
  testing::internal::CaptureStderr();
  publish_utilization();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(c_->slots[1].minute_bytes[2], 0u);
  EXPECT_EQ(schema.value("SELECT SUM(v) FROM x_util WHERE cid=41 AND t='b' AND dt=" + std::to_string(minute)),
            "5000");
  EXPECT_EQ(schema.value("SELECT SUM(v) FROM x_util WHERE cid=41 AND t='p' AND dt=" + std::to_string(minute)),
            "7");
}

TEST_P(WritePath, StopWhileTheServerIsAwayEndsWithoutWaiting) {
  harness::PrivateServer server;
  ASSERT_TRUE(server.start());
  {
    DbSession* admin = db_open(server.address().host.c_str(), server.address().port, "mysql", "root", "", 1);
    ASSERT_NE(admin, nullptr);
    ASSERT_EQ(db_query(&admin, "CREATE DATABASE wp", 0), 0);
    ASSERT_EQ(db_query(&admin, "CREATE TABLE wp.h41_t (bytes BIGINT UNSIGNED NOT NULL)", 0), 0);
    db_close(&admin, 1);
  }
  const std::string dir = harness::temp_dir("velm-writepath");
  const std::string log_path = dir + "/d0.log";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    // The data process's own signal handling, as its start installs it.
    child_start('d', 0, "Data process id=%d started ...", data_process_exit);
    open(server.address(), "wp");
    waiting_rows("h41_t", 10);
    server.stop();
    flush();  // waits until the stop ends the process
    _exit(42);
  }
  const bool waiting = eventually(
      [&] { return harness::read_file(log_path).find("database away - 10 rows kept") != std::string::npos; },
      60);
  if (!waiting) kill(pid, SIGKILL);
  ASSERT_TRUE(waiting) << harness::read_file(log_path);
  kill(pid, SIGTERM);
  int status = 0;
  const bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the stop waited for the server";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string text = harness::read_file(log_path);
  EXPECT_NE(text.find("got sigTERM -> terminate"), std::string::npos) << text;
  EXPECT_NE(text.find("database unreachable at stop - waiting rows are not stored"), std::string::npos)
      << text;
  harness::run_command("rm -rf " + dir, nullptr);
}

// "INSERT INTO <table> VALUES" of the rows of bytes 10^12 + first .. + count - 1, as by hand.
std::string rows_by_hand(const std::string& table, uint32_t first, uint32_t count) {
  std::string sql = "INSERT INTO " + table + " VALUES ";
  for (uint32_t i = 0; i < count; ++i) {
    sql += (i == 0 ? "(" : ",(") + std::to_string(1000000000000ull + first + i) + ")";
  }
  return sql;
}

// A proxy between the data process and the server loses one statement's answer, or the statement,
// and closes the connection, as a server that stops after it ran the statement or a cut network
// would. The table's count, known from before, tells what the server kept: the table ends up with
// each row once, or, when someone else wrote to it meanwhile, the statement is sent again and that
// is said.
TEST_P(WritePath, StatementWhoseAnswerWasLostIsStoredOnce) {
  using Cut = harness::AnswerDropProxy::Cut;
  harness::TestDatabase db("resend");
  harness::AnswerDropProxy proxy(db.server().port);
  ASSERT_TRUE(proxy.start());
  open({"127.0.0.1", proxy.port(), ""}, db.name());
  constexpr uint32_t kBefore = 300;
  // A whole number of sixteen-row sets: the binary form sends it in one execution, as the text form
  // sends one statement.
  constexpr uint32_t kStatement = 704;
  // Not one: the binary form sends its first 688 rows in one execution and the last 12 in another,
  // and the cut falls on the first.
  constexpr uint32_t kSplit = 700;
  struct Case {
    const char* table;
    Cut cut;
    uint32_t statement;       // rows of the statement that is cut
    uint32_t stored_by_hand;  // the statement's first rows, as a server that died inside it kept them
    uint32_t others;          // rows written meanwhile by someone else
    bool held;                // the statement waits for a lock on the server until the process is back
    uint64_t rows;            // in the table at the end
    const char* log;
    const char* binary_log;  // what the binary form says instead, when it differs
  };
  const Case cases[] = {
      {"h41_answer", Cut::kAnswer, kStatement, 0, 0, false, kBefore + kStatement,
       "collector 41 - statement into h41_answer was stored before the connection was lost (704 rows)",
       nullptr},
      {"h41_unsent", Cut::kStatement, kStatement, 0, 0, false, kBefore + kStatement,
       "collector 41 - statement into h41_unsent was not stored before the connection was lost: sent again",
       nullptr},
      {"h41_partly", Cut::kStatement, kStatement, 250, 0, false, kBefore + kStatement,
       "collector 41 - 250 of the 704 rows of a statement into h41_partly were stored before the connection "
       "was lost: the other 454 are sent",
       nullptr},
      // The server is still at it when the data process is back: counted once it is done.
      {"h41_running", Cut::kClientSide, kStatement, 0, 0, true, kBefore + kStatement,
       "collector 41 - statement into h41_running was stored before the connection was lost (704 rows)",
       nullptr},
      {"h41_other", Cut::kAnswer, kStatement, 0, 3, false, kBefore + 2 * kStatement + 3,
       "collector 41 - the row count of h41_other does not match (300 before a statement of 704 rows, 1007 "
       "now): the statement is sent again and its rows may be stored twice",
       nullptr},
      {"h41_split", Cut::kAnswer, kSplit, 0, 0, false, kBefore + kSplit,
       "collector 41 - statement into h41_split was stored before the connection was lost (700 rows)",
       "collector 41 - 688 of the 700 rows of a statement into h41_split were stored before the connection "
       "was lost: the other 12 are sent"},
  };
  uint64_t counted = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.table);
    const std::string table = k.table;
    db.exec("CREATE TABLE " + table + " (bytes BIGINT UNSIGNED NOT NULL) ENGINE=MyISAM");
    // The first batch makes the table's count known: counted once, then advanced by the answer.
    waiting_rows(table, kBefore);
    testing::internal::CaptureStderr();
    flush();
    testing::internal::GetCapturedStderr();
    // Held, the statement waits on the server (reads of the table go on) until the process, back,
    // has asked the server twice.
    if (k.held) db.exec("LOCK TABLES " + table + " READ");
    proxy.arm(
        k.cut,
        [&] {
          if (k.stored_by_hand > 0) db.exec(rows_by_hand(table, kBefore, k.stored_by_hand));
          if (k.others > 0) db.exec(rows_by_hand(table, 5000000, k.others));
        },
        [&] {
          if (k.held) db.exec("UNLOCK TABLES");
        });
    waiting_rows(table, k.statement, kBefore);
    testing::internal::CaptureStderr();
    flush();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(proxy.fired());
    counted += kBefore + k.statement;
    EXPECT_EQ(c_->num_rows, counted);
    EXPECT_EQ(c_->num_rows_discarded, 0u);
    const char* said = GetParam().form == kInsertFormBinary && k.binary_log != nullptr ? k.binary_log : k.log;
    EXPECT_NE(log.find(said), std::string::npos) << log;
    if (k.held) {
      EXPECT_NE(log.find("collector 41 - a statement into " + table +
                         " still runs on the server: waited for before the table is counted"),
                std::string::npos)
          << log;
    }
    EXPECT_TRUE(c_->tables.counts[1].known);
    EXPECT_EQ(c_->tables.counts[1].rows, k.rows);
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM " + table), std::to_string(k.rows));
    if (k.others == 0) {
      // Every row of both batches, each once.
      const uint64_t n = kBefore + k.statement;
      EXPECT_EQ(db.value("SELECT COUNT(DISTINCT bytes) FROM " + table), std::to_string(n));
      EXPECT_EQ(db.value("SELECT SUM(bytes) FROM " + table),
                std::to_string(n * 1000000000000ull + n * (n - 1) / 2));
    }
  }
}

TEST_P(WritePath, StatementBreakingEveryConnectionIsDiscarded) {
  harness::PrivateServer server;
  ASSERT_TRUE(server.start());
  {
    DbSession* admin = db_open(server.address().host.c_str(), server.address().port, "mysql", "root", "", 1);
    ASSERT_NE(admin, nullptr);
    ASSERT_EQ(db_query(&admin, "CREATE DATABASE wp", 0), 0);
    ASSERT_EQ(
        db_query(&admin,
                 "CREATE TABLE wp.h41_t (b1 BIGINT UNSIGNED, b2 BIGINT UNSIGNED, b3 BIGINT UNSIGNED, b4 "
                 "BIGINT UNSIGNED, b5 BIGINT UNSIGNED, b6 BIGINT UNSIGNED, b7 BIGINT UNSIGNED, b8 BIGINT "
                 "UNSIGNED)",
                 0),
        0);
    ASSERT_EQ(db_query(&admin, "SET GLOBAL max_allowed_packet=4096", 0), 0);
    db_close(&admin, 1);
  }
  open(server.address(), "wp");
  // 1000 rows of eight 15-digit values: far above the server's packet limit.
  c_->layout.count = 8;
  for (int i = 0; i < 8; ++i) {
    c_->layout.width[i] = 8;
    c_->layout.offset[i] = 8;
  }
  waiting_rows("h41_t", kRows);
  testing::internal::CaptureStderr();
  flush();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(c_->num_rows, 0u);
  EXPECT_EQ(c_->num_rows_discarded, kRows);
  EXPECT_NE(log.find("collector 41 - 1000 rows discarded"), std::string::npos) << log.substr(0, 2000);
  // The server closed the connection on it each time: lost, re-opened at once, lost again.
  EXPECT_NE(log.find("database reopened after 0 tries"), std::string::npos) << log.substr(0, 2000);
}

INSTANTIATE_TEST_SUITE_P(Forms, WritePath,
                         ::testing::Values(WriteCase{kInsertFormText, 1, "Text"},
                                           WriteCase{kInsertFormBinary, 1, "Binary"},
                                           WriteCase{kInsertFormText, 2, "TextOverTwoStreams"}),
                         [](const ::testing::TestParamInfo<WriteCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
