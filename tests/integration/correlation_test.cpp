// Correlation of findings into alerts and incidents, and the retention of the anomaly tables,
// called in-process against the test MariaDB through the daemon's own session; the clock is the
// `now` each pass is given.
#include "anomaly/correlation.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/log_sink.h"
#include "db/db_session.h"
#include "harness.h"

namespace {

// Every session of this suite is opened under an option file that asks the client library for
// several statements per call, as an operator's my.cnf might; the library reads where its option
// files are once, so this is set before the first connection.
struct PermissiveOptionFile {
  // The member initializer runs before the constructor body, so the directory exists when my.cnf
  // is written into it.
  std::string dir = harness::temp_dir("velm-mycnf");
  PermissiveOptionFile() {
    harness::write_file(dir + "/my.cnf", "[client]\nmulti-statements=1\n[mysql]\nmulti-statements=1\n");
    // Client libraries differ in which of these two variables they consult for the directory of
    // my.cnf.
    setenv("MYSQL_HOME", dir.c_str(), 1);
    setenv("MARIADB_HOME", dir.c_str(), 1);
  }
  ~PermissiveOptionFile() { harness::run_command("rm -rf '" + dir + "'", nullptr); }
};
// A namespace-scope object is constructed before main runs the tests, hence before SetUpTestSuite
// and SetUp connect, and is destroyed after the last test.
const PermissiveOptionFile g_option_file;

// The largest time used here is T plus 1000 days, 1800000000 + 86400000 = 1886400000, which still
// fits in an int32_t.
constexpr int32_t T = 1800000000;  // a time well inside the 32-bit range
constexpr int32_t kDay = 86400;

std::string n(int64_t v) {
  return std::to_string(v);
}

std::vector<std::string> g_log;
void capture(int, const char* line) {
  g_log.emplace_back(line);
}
// Counts matching lines, not occurrences: a line that holds the text twice adds one.
int logged(const std::string& text) {
  int count = 0;
  for (const std::string& line : g_log) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// The test database is created once for the whole suite, while each test gets a fresh daemon
// session and emptied tables. Test data goes in through db_, and the code under test works through
// session_, so both see the same tables over different connections.
class Correlation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new harness::TestDatabase("correlation"); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  void SetUp() override {
    // The capture is installed before the log is opened, and level 7 (LOG_DEBUG) lets every
    // priority through, so tests can count messages with logged().
    log_set_syslog_function(capture);
    log_open("test", LOG_TARGET_SYSLOG, LOG_DAEMON);
    log_set_level(7);
    const harness::ServerAddress& a = db_->server();
    session_ = db_open(a.host.c_str(), a.port, db_->name().c_str(), "root", "", 1);
    // A fatal failure in SetUp keeps the test body from running, so the cases use session_ without
    // checking it.
    ASSERT_NE(session_, nullptr);
    reset();
  }
  void TearDown() override {
    db_close(&session_, 1);
    log_set_syslog_function(nullptr);
    log_close();
  }
  // Empty anomaly tables and the same collectors for every case.
  void reset() {
    // Called last in SetUp, this also drops what opening the session logged; tests that loop over
    // cases call reset() again so that neither rows nor log lines carry over.
    g_log.clear();
    // DELETE does not restart the auto-increment counters, so ids assigned by the server differ
    // from case to case and have to be looked up, not written as constants.
    for (const char* table : {"x_coll", "x_na_an", "x_na_al", "x_na_inc", "x_na_cfg", "x_na_opt"}) {
      db_->exec(std::string("DELETE FROM ") + table);
    }
    // Collectors 1, 2, 5 and 6 belong to unit 1, 3 to another unit, 4 is switched off.
    db_->exec(
        "INSERT INTO x_coll (id,id_unit,enabled,port) VALUES "
        "(1,1,1,2055),(2,1,1,2056),(3,2,1,2057),(4,1,0,2058),"
        "(5,1,1,2059),(6,1,1,2060)");
  }

  // A finding between two hosts; returns its id.
  std::string add(int cid, int32_t dt, int na, int nas, uint32_t src, uint32_t dst, double prb) {
    // Both address types are 1, the IPv4 form. LAST_INSERT_ID() belongs to a connection, so the
    // insert and the query after it must go over the same one.
    db_->exec("INSERT INTO x_na_an (cid,dt,na,nas,srct,src,dstt,dst,prb) VALUES (" + n(cid) + "," + n(dt) +
              "," + n(na) + "," + n(nas) + ",1," + n(src) + ",1," + n(dst) + "," + std::to_string(prb) + ")");
    return db_->value("SELECT LAST_INSERT_ID()");
  }
  // Thresholds of (cid, na), e.g. {{"e_war", 2}, {"e_cri", 10}}; the others stay unset.
  void thresholds(int cid, int na, const std::map<std::string, double>& set) {
    // Names and values grow in the same loop and so stay paired. The map sorts its keys: for cid
    // 1, na 3, e_war 2 and e_cri 10 the columns are cid,na,e_cri,e_war and the values
    // 1,3,10.000000,2.000000.
    std::string columns = "cid,na", values = n(cid) + "," + n(na);
    for (const auto& [name, value] : set) {
      columns += "," + name;
      values += "," + std::to_string(value);
    }
    db_->exec("INSERT INTO x_na_cfg (" + columns + ") VALUES (" + values + ")");
  }
  // The texts go between single quotes without escaping, so a condition passed here must not
  // contain a quote. The retention options use cid 0 and v1, the internal_network condition a real
  // collector and v2.
  void option(int cid, const std::string& opt, const std::string& v1, const std::string& v2) {
    db_->exec("INSERT INTO x_na_opt (cid,type,opt,v1,v2) VALUES (" + n(cid) + ",0,'" + opt + "','" + v1 +
              "','" + v2 + "')");
  }
  // Runs the correlation for unit 1. The result must be 0 even in the tests where a table is
  // missing or a condition is broken: such failures are logged or left for later, not returned.
  void pass(int32_t now) { EXPECT_EQ(correlation_pass(&session_, 1, now), 0); }
  std::string value(const std::string& sql) { return db_->value(sql); }
  // SQL NULL comes back as the text NULL. For id_al that differs from 0: NULL is a finding still
  // waiting for correlation, 0 one that was examined and raised no alert.
  std::string finding(const std::string& id, const char* column) {
    return value(std::string("SELECT ") + column + " FROM x_na_an WHERE id=" + id);
  }
  // The default condition 1 is true for every row, so the whole table is counted.
  std::string count(const std::string& table, const std::string& where = "1") {
    return value("SELECT count(*) FROM " + table + " WHERE " + where);
  }

  static harness::TestDatabase* db_;
  DbSession* session_ = nullptr;
};

harness::TestDatabase* Correlation::db_ = nullptr;

// A finding below every threshold is marked as examined and later removed by the pass itself,
// while findings of collectors that the pass does not handle stay untouched.
TEST_F(Correlation, WithoutThresholdsNoAlertAndGoneAfterADay) {
  const std::string id = add(1, T, 1, 0, 0x0A000001, 0x0A000002, 0.9);
  const std::string other_unit = add(3, T, 1, 0, 0x0A000001, 0x0A000002, 0.9);
  const std::string disabled = add(4, T, 1, 0, 0x0A000001, 0x0A000002, 0.9);
  pass(T + 60);
  EXPECT_EQ(finding(id, "id_al"), "0");
  EXPECT_EQ(finding(id, "id_inc"), "NULL");
  EXPECT_EQ(count("x_na_al"), "0");
  EXPECT_EQ(count("x_na_inc"), "0");
  EXPECT_EQ(finding(other_unit, "id_al"), "NULL") << "another unit's collector";
  EXPECT_EQ(finding(disabled, "id_al"), "NULL") << "a disabled collector";

  struct Case {
    int32_t now;
    bool kept;
  };
  // An age of exactly 86400 seconds is still kept; 86401 is too old. The times rise, so the one
  // finding survives two passes before the third deletes it.
  for (const Case& c : {Case{T + kDay - 1, true}, Case{T + kDay, true}, Case{T + kDay + 1, false}}) {
    pass(c.now);
    EXPECT_EQ(count("x_na_an", "id=" + id), c.kept ? "1" : "0") << "now = dt + " << c.now - T;
  }
}

// Later findings of the same kind and pair must raise the existing alert and incident instead of
// adding new ones. With e_war 2 and e_cri 10, three findings give severity 2 and ten give severity
// 5.
TEST_F(Correlation, SeverityGrowsWithRepeats) {
  thresholds(1, 3, {{"e_war", 2}, {"e_cri", 10}});
  struct Step {
    int seen;  // findings stored after this step
    const char* severity;
  };
  int stored = 0;
  for (const Step& step : {Step{3, "2"}, Step{10, "5"}}) {
    // The counter carries over between steps: the first adds findings at T, T+60 and T+120, the
    // second seven more up to T+540.
    for (; stored < step.seen; ++stored) add(1, T + 60 * stored, 3, 1, 0x0A000001, 0x0A000002, 0.5);
    pass(T + 60 * stored);
    SCOPED_TRACE("after " + n(step.seen) + " findings");
    EXPECT_EQ(count("x_na_al"), "1");
    EXPECT_EQ(count("x_na_inc"), "1");
    EXPECT_EQ(value("SELECT severity FROM x_na_al"), step.severity);
    EXPECT_EQ(value("SELECT severity FROM x_na_inc"), step.severity);
    // The end follows the newest finding, T+120 after three of them, while the start stays at T.
    // Internal is 2, the external value, as no internal_network option is set.
    EXPECT_EQ(value("SELECT concat(st,' ',et,' ',internal,' ',state) FROM x_na_inc"),
              n(T) + " " + n(T + 60 * (stored - 1)) + " 2 new");
    EXPECT_EQ(value("SELECT concat(st,' ',et,' ',prb) FROM x_na_al"),
              n(T) + " " + n(T + 60 * (stored - 1)) + " 0.5");
    // Findings linked by the first pass must still point to the same alert and incident after the
    // second.
    EXPECT_EQ(count("x_na_an", "id_al=(SELECT id FROM x_na_al) AND id_inc=(SELECT id FROM x_na_inc)"),
              n(step.seen));
  }
}

TEST_F(Correlation, FirstSightingWithoutProbability) {
  struct Case {
    double threshold;
    bool alert;
  };
  // A single finding with probability 0 reaches a threshold of 1 but not one of 1.5, so equality
  // is enough for an alert.
  for (const Case& c : {Case{1, true}, Case{1.5, false}}) {
    reset();
    thresholds(1, 2, {{"e_inf", c.threshold}});
    const std::string id = add(1, T, 2, 0, 0x0A000001, 0x0A000002, 0);
    pass(T + 60);
    EXPECT_EQ(count("x_na_al"), c.alert ? "1" : "0") << "threshold " << c.threshold;
    EXPECT_EQ(finding(id, "id_al") != "0", c.alert) << "threshold " << c.threshold;
    if (c.alert) {
      EXPECT_EQ(value("SELECT severity FROM x_na_al"), "1");
    }
  }
}

TEST_F(Correlation, IncidentsGatherTypesAndCollectorsWithinADay) {
  for (int cid : {1, 2}) {
    // A threshold of 0 is met by any finding, so these tests can look at the grouping alone.
    for (int na : {1, 2}) thresholds(cid, na, {{"e_inf", 0}});
  }
  const uint32_t src = 0xC0A80101, dst = 0xC0A80202;
  // Two types on one pair, an hour apart: an alert for each type, but a single incident that spans
  // both.
  add(1, T, 1, 0, src, dst, 0.5);
  add(1, T + 3600, 2, 0, src, dst, 0.5);
  pass(T + 3660);
  EXPECT_EQ(count("x_na_inc"), "1");
  EXPECT_EQ(count("x_na_al"), "2");
  EXPECT_EQ(value("SELECT concat(st,' ',et) FROM x_na_inc"), n(T) + " " + n(T + 3600));
  EXPECT_EQ(count("x_na_al", "id_inc=(SELECT id FROM x_na_inc)"), "2");

  // Another collector sees the same pair: the same incident, an alert of its own.
  add(2, T + 7200, 1, 0, src, dst, 0.5);
  pass(T + 7260);
  EXPECT_EQ(count("x_na_inc"), "1");
  EXPECT_EQ(count("x_na_al"), "3");
  EXPECT_EQ(count("x_na_al", "cid=2"), "1");

  // 25 hours after the incident's end: a new incident with its own alert.
  const int32_t later = T + 7200 + 25 * 3600;
  // The gap to the incident's end is 90000 seconds, more than the 86400 of a day. Collector, type
  // and pair equal those of the first alert, yet that alert must not be reused.
  add(1, later, 1, 0, src, dst, 0.5);
  pass(later + 60);
  EXPECT_EQ(count("x_na_inc"), "2");
  EXPECT_EQ(count("x_na_al"), "4");
  EXPECT_EQ(value("SELECT concat(st,' ',et) FROM x_na_inc ORDER BY id DESC LIMIT 1"),
            n(later) + " " + n(later));
  EXPECT_EQ(count("x_na_al", "id_inc=(SELECT max(id) FROM x_na_inc)"), "1");
}

// Findings between IPv6 hosts (srct/dstt 2, src/dst 0) form alerts and incidents of their IPv6
// pair; an IPv4 finding, even between hosts numbered 0, never joins them; the internal-network
// condition may name src6.
TEST_F(Correlation, Ipv6PairsHaveAlertsAndIncidentsOfTheirOwn) {
  // The two thresholds lead to different severities, so the severity also tells which set was
  // applied: 2 from i_war for internal findings, 1 from e_inf for external ones.
  thresholds(1, 12, {{"e_inf", 0}, {"i_war", 0}});
  // LEFT takes the first four bytes of the binary address: hosts a and b match 20010db8, host c
  // starts with 20010db9 and does not.
  option(1, "internal_network", "", "LEFT(src6,4)=0x20010db8");
  const std::string a = "X'20010db8000000000000000000000001'";
  const std::string b = "X'20010db8000000000000000000000002'";
  const std::string c = "X'20010db9000000000000000000000003'";
  // The addresses are inserted as SQL expressions, not quoted strings: a hexadecimal literal
  // yields the 16 bytes, and a pair of quotes an empty address.
  auto add6 = [&](int32_t dt, int srct, const std::string& src6, int dstt, const std::string& dst6) {
    db_->exec("INSERT INTO x_na_an (cid,dt,na,nas,srct,src,dstt,dst,src6,dst6,prb) VALUES (1," + n(dt) +
              ",12,0," + n(srct) + ",0," + n(dstt) + ",0," + src6 + "," + dst6 + ",0.5)");
  };
  add6(T, 2, a, 2, b);
  add6(T + 60, 2, a, 2, b);
  add6(T + 120, 2, a, 2, c);     // another destination
  add6(T + 180, 2, c, 2, b);     // another source, outside the internal prefix
  add6(T + 240, 0, "''", 2, b);  // many sources to b
  // Its src and dst are 0 just as in the IPv6 rows, so only the address types and the IPv6 columns
  // can keep it apart.
  add(1, T + 300, 12, 0, 0, 0, 0.5);
  pass(T + 400);
  EXPECT_EQ(count("x_na_an", "id_al IS NULL OR id_al=0"), "0");
  // Six findings, five pairs: the two from a to b share one, and the other four findings have one
  // each.
  EXPECT_EQ(count("x_na_inc"), "5");
  EXPECT_EQ(count("x_na_al"), "5");
  EXPECT_EQ(value("SELECT concat(st,' ',et,' ',srct,' ',src,' ',dstt,' ',dst,' ',internal,' ',severity) FROM "
                  "x_na_inc WHERE src6=" +
                  a + " AND dst6=" + b),
            n(T) + " " + n(T + 60) + " 2 0 2 0 1 2");
  EXPECT_EQ(count("x_na_an", "id_inc=(SELECT id FROM x_na_inc WHERE src6=" + a + " AND dst6=" + b + ")"),
            "2");
  EXPECT_EQ(count("x_na_al", "src6=" + a + " AND dst6=" + b + " AND srct=2 AND dstt=2"), "1");
  EXPECT_EQ(value("SELECT internal FROM x_na_inc WHERE src6=" + c), "2");
  // The two spaces surround the HEX of an empty address, which is an empty string.
  EXPECT_EQ(value("SELECT concat(srct,' ',HEX(src6),' ',dstt) FROM x_na_inc WHERE srct=0"), "0  2");
  // The IPv4 pair 0.0.0.0 to 0.0.0.0 is an incident of its own, with no IPv6 host.
  EXPECT_EQ(value("SELECT concat(srct,' ',dstt,' ',src6='',' ',dst6='') FROM x_na_inc WHERE srct=1"),
            "1 1 1 1");
  // A later finding of the first pair joins its incident and alert.
  add6(T + 500, 2, a, 2, b);
  pass(T + 600);
  EXPECT_EQ(count("x_na_inc"), "5");
  EXPECT_EQ(count("x_na_an", "id_inc=(SELECT id FROM x_na_inc WHERE src6=" + a + " AND dst6=" + b + ")"),
            "3");
}

TEST_F(Correlation, InternalBeatsExternalNeverTheReverse) {
  struct Case {
    const char* what;
    int32_t first_dt, second_dt;  // findings from T + 1000 on count as internal
  };
  const Case cases[] = {
      {"external, then internal", T, T + 1000},
      {"internal, then external", T + 1000, T},
  };
  // Both orders must end alike: an external incident turns internal when an internal finding joins
  // it, and an internal one stays so when an external finding follows.
  for (const Case& c : cases) {
    reset();
    thresholds(1, 1, {{"e_inf", 0}, {"i_inf", 0}});
    // The condition ends in an SQL comment, which must not swallow the rest of the statement it is
    // placed in; the expected internal value of 1 shows that it still took effect.
    option(1, "internal_network", "", "dt >= " + n(T + 1000) + " -- after the maintenance window");
    add(1, c.first_dt, 1, 0, 0x0A000001, 0x0A000002, 0.5);
    pass(T + 2000);
    add(1, c.second_dt, 1, 0, 0x0A000001, 0x0A000002, 0.5);
    pass(T + 2000);
    EXPECT_EQ(count("x_na_inc"), "1") << c.what;
    EXPECT_EQ(count("x_na_al"), "1") << c.what;
    EXPECT_EQ(value("SELECT internal FROM x_na_inc"), "1") << c.what;
    EXPECT_EQ(value("SELECT internal FROM x_na_al"), "1") << c.what;
    // In the second case the later pass brings the older finding, so the start has to move back
    // from T+1000 to T.
    EXPECT_EQ(value("SELECT concat(st,' ',et) FROM x_na_inc"), n(T) + " " + n(T + 1000)) << c.what;
  }
}

TEST_F(Correlation, BrokenConditionCountsEveryFindingExternal) {
  const std::string before = count("x_coll");
  // Neither an unknown column nor an attempt to end the statement early may stop the correlation,
  // and an attempt must not run anything: the one of collector 1 would drop x_coll on a session that
  // takes several statements at once.
  const std::map<int, std::string> conditions = {
      {1, "1,1,2) FROM x_na_an WHERE 0; DROP TABLE x_coll; -- "},
      {2, "1); DROP TABLE x_coll; --"},
      {5, "no_such_column = 1"},
      // would select every collector's findings, correlated ones included, if the comment hid the rest
      {6, "1,1,2) FROM x_na_an WHERE 1 -- "},
  };
  for (const auto& [cid, condition] : conditions) {
    // Both the external and the internal threshold are 0, so an alert arises whichever way a
    // finding is classed and only its internal column tells the outcome.
    thresholds(cid, 1, {{"e_inf", 0}, {"i_inf", 0}});
    option(cid, "internal_network", "", condition);
    add(cid, T, 1, 0, 0x0A000001, 0x0A000002, 0.5);
    add(cid, T + 60, 1, 1, 0x0A000001, 0x0A000002, 0.5);
  }
  pass(T + 120);
  EXPECT_EQ(count("x_coll"), before);
  EXPECT_EQ(count("x_na_an", "id_al IS NULL OR id_al=0"), "0");
  // Four collectors with two findings each make eight alerts, because the differing nas keeps the
  // two findings of a collector apart.
  EXPECT_EQ(count("x_na_al", "internal=2"), "8");
  // A finding tied to another collector's alert would mean that a condition had widened the
  // selection beyond its own collector.
  EXPECT_EQ(value("SELECT count(*) FROM x_na_an a JOIN x_na_al l ON a.id_al=l.id WHERE a.cid!=l.cid"), "0");
  EXPECT_EQ(value("SELECT internal FROM x_na_inc"), "2");
  for (const auto& [cid, condition] : conditions) {
    // One message for each collector, not one for each of its two findings.
    EXPECT_EQ(logged("internal_network condition of collector " + n(cid) + " failed"), 1) << condition;
  }
}

TEST_F(Correlation, SessionRefusesSeveralStatementsInOneCall) {
  const std::string before = count("x_coll");
  // SELECT 1 alone would succeed, so the failure comes from the second statement. It has to be
  // refused although the option file asks for several statements per call.
  EXPECT_EQ(db_query(&session_, "SELECT 1; DROP TABLE x_coll", 0), -3);
  EXPECT_EQ(count("x_coll"), before);

  // Also after a re-open.
  db_kill(&session_, mysql_thread_id(session_->handle));
  EXPECT_EQ(db_query(&session_, "SELECT 1; DROP TABLE x_coll", 1), -3);
  EXPECT_EQ(count("x_coll"), before);
}

TEST_F(Correlation, FailedStatementLeavesTheFindingForTheNextPass) {
  struct Case {
    const char* table;  // unavailable during the first pass
    const char* incidents_after_failure;
  };
  // The incident is stored before the alert: with x_na_al gone, one incident already exists after
  // the failed pass, and the next pass must take it up instead of creating a second.
  const Case cases[] = {{"x_na_cfg", "0"}, {"x_na_inc", "0"}, {"x_na_al", "1"}};
  for (const Case& c : cases) {
    reset();
    thresholds(1, 1, {{"e_war", 0}});
    const std::string id = add(1, T, 1, 0, 0x0A000001, 0x0A000002, 0.5);
    // Renaming makes every statement on the table fail but keeps its rows, so the thresholds are
    // back for the second pass.
    db_->exec(std::string("RENAME TABLE ") + c.table + " TO away");
    pass(T + 60);
    db_->exec(std::string("RENAME TABLE away TO ") + c.table);
    // It must stay NULL; a 0 would mark the finding as examined without an alert.
    EXPECT_EQ(finding(id, "id_al"), "NULL") << c.table;
    EXPECT_EQ(count("x_na_inc"), c.incidents_after_failure) << c.table;

    pass(T + 120);
    EXPECT_EQ(count("x_na_inc"), "1") << c.table;
    EXPECT_EQ(count("x_na_al"), "1") << c.table;
    EXPECT_EQ(finding(id, "id_al"), value("SELECT id FROM x_na_al")) << c.table;
    EXPECT_EQ(finding(id, "id_inc"), value("SELECT id FROM x_na_inc")) << c.table;
    EXPECT_EQ(value("SELECT severity FROM x_na_al"), "2") << c.table;
  }
}

TEST_F(Correlation, IncidentsExpireByStateRetention) {
  struct Case {
    const char* clean_new;  // nullptr: option not set
    const char* clean_other;
    const char* state;
    int age_days;  // of the incident's end
    bool kept;
  };
  // For new incidents an unset clean_new, 0 and 500 all act alike, keeping 90 days and dropping
  // 92, whereas 10 is applied as given. Each option affects only its own states: clean_new=1
  // leaves a closed incident of 199 days, clean_other=30 a new one of 31. Archived incidents stay
  // even with both at 1.
  const Case cases[] = {
      {nullptr, nullptr, "new", 90, true}, {nullptr, nullptr, "new", 92, false},
      {"0", nullptr, "new", 90, true},     {"0", nullptr, "new", 92, false},
      {"500", nullptr, "new", 90, true},   {"500", nullptr, "new", 92, false},
      {"10", nullptr, "new", 9, true},     {"10", nullptr, "new", 11, false},
      {nullptr, "30", "closed", 29, true}, {nullptr, "30", "closed", 31, false},
      {"1", nullptr, "closed", 199, true}, {nullptr, nullptr, "closed", 201, false},
      {"1", "1", "archive", 1000, true},   {nullptr, "30", "new", 31, true},
  };
  const int32_t now = T + 1000 * kDay;
  for (const Case& c : cases) {
    reset();
    if (c.clean_new != nullptr) option(0, "clean_new", c.clean_new, "");
    if (c.clean_other != nullptr) option(0, "clean_other", c.clean_other, "");
    // One second beyond the full number of days, so an age of 9 days means 777601 seconds.
    const int32_t et = now - c.age_days * kDay - 1;
    // Fixed ids let the three rows refer to each other directly: incident 7 holds alert 8, and the
    // finding points to both.
    db_->exec("INSERT INTO x_na_inc (id,st,et,srct,src,dstt,dst,severity,internal,state) VALUES (7," + n(et) +
              "," + n(et) + ",1,1,1,2,1,2,'" + c.state + "')");
    db_->exec("INSERT INTO x_na_al (id,cid,st,et,srct,src,dstt,dst,severity,id_inc) VALUES (8,1," + n(et) +
              "," + n(et) + ",1,1,1,2,1,7)");
    db_->exec("INSERT INTO x_na_an (cid,dt,srct,src,dstt,dst,id_al,id_inc) VALUES (1," + n(et) +
              ",1,1,1,2,8,7)");
    clean(&session_, now);
    const std::string what = std::string(c.state) + " " + n(c.age_days) +
                             " days, clean_new=" + (c.clean_new ? c.clean_new : "-") +
                             " clean_other=" + (c.clean_other ? c.clean_other : "-");
    const std::string expected = c.kept ? "1" : "0";
    // The three tables must agree: an expired incident takes its alerts and findings along, and a
    // kept one loses none.
    EXPECT_EQ(count("x_na_inc"), expected) << what;
    EXPECT_EQ(count("x_na_al"), expected) << what;
    EXPECT_EQ(count("x_na_an"), expected) << what;
  }
}

// No option is set and the incident is new, so at 100 days it is past its retention.
TEST_F(Correlation, ExpiredIncidentStaysUntilItsRowsAreGone) {
  const int32_t now = T + 1000 * kDay;
  const std::string et = n(now - 100 * kDay);
  db_->exec("INSERT INTO x_na_inc (id,st,et,srct,src,dstt,dst,severity,state) VALUES (7," + et + "," + et +
            ",1,1,1,2,1,'new')");
  db_->exec("INSERT INTO x_na_al (id,cid,st,et,srct,src,dstt,dst,severity,id_inc) VALUES (8,1," + et + "," +
            et + ",1,1,1,2,1,7)");
  db_->exec("INSERT INTO x_na_an (cid,dt,srct,src,dstt,dst,id_al,id_inc) VALUES (1," + et + ",1,1,1,2,8,7)");
  // Without the incident no later cleaning would find its alerts and findings again.
  db_->exec("RENAME TABLE x_na_an TO away");
  clean(&session_, now);
  db_->exec("RENAME TABLE away TO x_na_an");
  // The findings could not be deleted, so the incident has to remain as the way back to them.
  EXPECT_EQ(count("x_na_inc"), "1");
  EXPECT_EQ(count("x_na_an"), "1");

  clean(&session_, now);
  EXPECT_EQ(count("x_na_inc"), "0");
  EXPECT_EQ(count("x_na_al"), "0");
  EXPECT_EQ(count("x_na_an"), "0");
}

// The incident ended a day ago and is kept, but findings beyond the retention go. Alert 1 ran from
// 100 to 95 days ago and vanishes whole; alert 2 loses its finding of 98 days ago and keeps those
// of 50 and 1.
TEST_F(Correlation, LongRunningIncidentLosesOnlyItsOldPart) {
  const int32_t now = T + 1000 * kDay;
  const auto ago = [&](int days) { return n(now - days * kDay); };
  db_->exec("INSERT INTO x_na_inc (id,st,et,srct,src,dstt,dst,severity,state) VALUES (1," + ago(100) + "," +
            ago(1) + ",1,1,1,2,1,'new')");
  db_->exec("INSERT INTO x_na_al (id,cid,st,et,srct,src,dstt,dst,severity,id_inc) VALUES (1,1," + ago(100) +
            "," + ago(95) + ",1,1,1,2,1,1),(2,1," + ago(98) + "," + ago(1) + ",1,1,1,2,1,1)");
  db_->exec("INSERT INTO x_na_an (cid,dt,srct,src,dstt,dst,id_al,id_inc) VALUES (1," + ago(100) +
            ",1,1,1,2,1,1),(1," + ago(95) + ",1,1,1,2,1,1),(1," + ago(98) + ",1,1,1,2,2,1),(1," + ago(50) +
            ",1,1,1,2,2,1),(1," + ago(1) + ",1,1,1,2,2,1)");
  clean(&session_, now);
  EXPECT_EQ(count("x_na_al"), "1");
  // The start moves up to the oldest finding left, 50 days ago, and the incident's start follows.
  EXPECT_EQ(value("SELECT concat(id,' ',st,' ',et) FROM x_na_al"), "2 " + ago(50) + " " + ago(1));
  EXPECT_EQ(value("SELECT group_concat(dt ORDER BY dt) FROM x_na_an"), ago(50) + "," + ago(1));
  EXPECT_EQ(value("SELECT concat(st,' ',et) FROM x_na_inc"), ago(50) + " " + ago(1));
}

TEST_F(Correlation, BacklogGuardDropsTheOlderHalf) {
  struct Case {
    int rows;
    int kept;
  };
  // The limit itself is allowed. With 100001 rows dated T+1 to T+100001 the average is T+50001;
  // the 50001 rows up to and including it go, and 50000 stay.
  for (const Case& c : {Case{100000, 100000}, Case{100001, 50000}}) {
    reset();
    // Half are waiting for correlation, half were found below every threshold (and are younger
    // than a day, so only the guard may remove them).
    db_->exec("INSERT INTO x_na_an (cid,dt,id_al) SELECT 9," + n(T) +
              "+seq, IF(seq%2,NULL,0) FROM seq_1_to_" + n(c.rows));
    // Rows of incidents never count.
    db_->exec("INSERT INTO x_na_an (cid,dt,id_al,id_inc) SELECT 9," + n(T) + ",5,5 FROM seq_1_to_10");
    clean(&session_, T + 1000);
    EXPECT_EQ(count("x_na_an", "id_inc IS NULL"), n(c.kept)) << c.rows << " rows";
    // These ten are dated T, older than the average, and survive only because they have an
    // incident.
    EXPECT_EQ(count("x_na_an", "id_inc IS NOT NULL"), "10") << c.rows << " rows";
    if (c.rows > kUnassignedLimit) {
      EXPECT_EQ(count("x_na_an", "id_inc IS NULL AND dt<=" + n(T + 50001)), "0");
      // The count in the message is 100001, not 100011, so the rows with an incident were left out
      // of it.
      EXPECT_EQ(logged("too many unassigned anomalies. (unassigned 100001, avg_dt = " + n(T + 50001) + ")"),
                1);
    } else {
      EXPECT_EQ(logged("too many unassigned anomalies"), 0);
    }
  }
}

}  // namespace
