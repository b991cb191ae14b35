// velmctl against a database filled through the real daemon: nfgen sends known flows to velmd,
// a daily table of an earlier day is added as the aggregation would leave it, and every answer of
// velmctl is compared with sums computed here from the stored rows themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>

#include <unistd.h>

#include "core/calendar.h"
#include "harness.h"

namespace {

// Totals of one key. rows counts stored table rows, not the flows sent: a daily row that merges
// several hourly rows counts once here, and the flow count of velmctl is held to the same rule.
struct Sums {
  uint64_t bytes = 0, packets = 0, rows = 0;
};
using KeyValues = std::vector<uint64_t>;

// Plain split without quoting rules, so a cell that contains the separator would shift the cells
// after it. An empty line gives no cells at all.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string cell;
  std::istringstream in(line);
  while (std::getline(in, cell, sep)) out.push_back(cell);
  // getline reports no cell after a final separator: "a,b," would give two cells. The added empty
  // one makes three, so the cell count can be compared with the heading.
  if (!line.empty() && line.back() == sep) out.push_back("");
  return out;
}

// A final newline adds no empty entry, so size() is the number of printed lines; the tests use
// that to require messages of exactly one line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// One database, filled once and shared by the tests through static members. The daemon has already
// exited when the first test runs, so the flow tables stand still and sums read twice agree. A
// test that writes should add rows of its own and leave collectors 7 and 8 and their tables alone.
class Velmctl : public ::testing::Test {
 protected:
  // The order matters: collectors first, then the daemon, then the flows, then the wait until they
  // are stored, then both status snapshots around the stop, and last the daily table, which is
  // built from the finished hourly ones.
  static void SetUpTestSuite() {
    db_ = new harness::TestDatabase("ctl");
    dir_ = harness::temp_dir("velm-ctl");
    // The port is picked before anything starts because the x_coll row and the nfgen target must
    // name the same one. The field list below includes sas, das and rt, which the daily table
    // later lacks; that difference drives the refusal cases of the top test.
    const int port = harness::free_port(SOCK_DGRAM);
    db_->exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port,fh) VALUES (7,1,0,'edge',1," +
              std::to_string(port) + ",'sip,dip,proto,sp,dp,app,sif,dif,sas,das,rt')");
    // A second collector keeps IPv6 addresses: half of its version 9 flows are IPv6.
    const int port6 = harness::free_port(SOCK_DGRAM);
    db_->exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port,fh) VALUES (8,1,0,'edge6',1," +
              std::to_string(port6) + ",'sip,dip,proto,sp,dp,sip6,dip6')");
    db_->exec("INSERT INTO x_app (id,name) VALUES (3,'backup')");
    harness::write_file(dir_ + "/velmd.conf",
                        harness::velmd_config(*db_, 1, dir_ + "/velmd.pid", "LOG_INFO"));
    harness::Process velmd({harness::binary_path("velmd"), "-d", "-c", dir_ + "/velmd.conf"},
                           dir_ + "/velmd.log");
    // Flows travel over UDP, where a datagram sent before the collector listens is lost without an
    // error. The later checks compare exact byte counts, so sending waits for this line.
    ASSERT_TRUE(velmd.wait_for_log("using hourly tables", 30)) << velmd.log();
    std::string out;
    // A fixed seed and small networks: at most 64 sources (/26) and 32 destinations (/27) for 6000
    // flows, so keys repeat and the ranking has real sums to compare.
    ASSERT_EQ(harness::run_command(harness::binary_path("tools/nfgen/nfgen") +
                                       " --flows 6000 --rate 30000 --seed 21 --ifaces 4 --as 64500-64505"
                                       " --src-net 10.0.0.0/26 --dst-net 192.168.0.0/27 127.0.0.1:" +
                                       std::to_string(port) + " 2>/dev/null",
                                   &out),
              0)
        << out;
    // The leading newline in the pattern makes it match a line that starts with bytes=, not a
    // longer name that ends so. The 7 skips the newline and the six characters of "bytes=".
    sent_bytes_ = std::stoull(out.substr(out.find("\nbytes=") + 7));
    out.clear();
    ASSERT_EQ(harness::run_command(harness::binary_path("tools/nfgen/nfgen") +
                                       " --version 9 --ipv6 50 --flows 3000 --rate 30000 --seed 22"
                                       " --src-net6 2001:db8:1::/120 127.0.0.1:" +
                                       std::to_string(port6) + " 2>/dev/null",
                                   &out),
              0)
        << out;
    sent_bytes6_ = std::stoull(out.substr(out.find("\nbytes=") + 7));
    // The utilization history is published every 20 s: wait until it holds every stored byte.
    ASSERT_TRUE(harness::eventually(
        [] {
          // Equality, not "at least": one lost or doubled flow keeps this false until the time
          // limit. COALESCE turns the NULL sum of a still empty history into 0. Both collectors
          // must match, as their data arrive independently.
          return db_->value("SELECT COALESCE(SUM(v),0) FROM x_util WHERE cid=7 AND t='b'") ==
                     std::to_string(sent_bytes_) &&
                 db_->value("SELECT COALESCE(SUM(v),0) FROM x_util WHERE cid=8 AND t='b'") ==
                     std::to_string(sent_bytes6_);
        },
        90))
        << "collector 7: " << db_->value("SELECT COALESCE(SUM(v),0) FROM x_util WHERE cid=7 AND t='b'")
        << " of " << sent_bytes_
        << ", collector 8: " << db_->value("SELECT COALESCE(SUM(v),0) FROM x_util WHERE cid=8 AND t='b'")
        << " of " << sent_bytes6_ << "\n"
        << velmd.log();
    // Every process of the unit publishes its statistics: status reports health.
    harness::eventually([] { return velmctl("status", &status_running_) == 0; }, 60);
    // Asked once more so that the saved text and exit status belong to the same call. The result
    // of the wait above is not checked here; if the unit never became healthy, the status test
    // reports it with this text.
    status_running_rc_ = velmctl("status", &status_running_);
    velmd.signal(SIGTERM);
    // A clean exit is required before the hourly tables are read below, because a running daemon
    // could still change them between two queries.
    ASSERT_EQ(velmd.wait(30), 0) << velmd.log();
    // Statistics older than --stale: the processes are gone.
    sleep(2);
    // After two seconds of sleep the last statistics are older than the one second allowed here,
    // so the stopped unit must be reported as not healthy.
    status_stopped_rc_ = velmctl("status --stale 1 --format json", &status_stopped_);

    // A daily table of yesterday as the aggregation makes it (no sas, das, rt): the rows of even
    // sources at 10:00, of odd ones at 14:00.
    const int32_t yesterday = static_cast<int32_t>(time(nullptr)) - 86400;
    char name[64];
    // The name comes from the daemon's own calendar code, so the table is named as velmd would
    // name it for collector 7. The buffer stays in use below for the start and end times.
    ASSERT_GT(table_name_for_time('d', 7, yesterday, name, sizeof name), 0);
    daily_ = name;
    // Taken from the table name, not from the current time: this is the first second of the
    // table's day, in Unix seconds, and the tests build their ranges from it.
    day_start_ = table_start_time(name);
    // The backslash makes the underscore literal. Without it LIKE takes any character there, and
    // the tables of a collector such as 70 would match as well.
    auto hourly = db_->rows("SELECT name FROM x_table WHERE name LIKE 'h7\\_%'");
    ASSERT_FALSE(hourly.empty());
    db_->exec("CREATE TABLE " + daily_ +
              " (st int NOT NULL,bytes bigint unsigned NOT NULL,pck bigint unsigned NOT NULL,sip int "
              "unsigned NOT NULL,"
              "dip int unsigned NOT NULL,proto tinyint unsigned NOT NULL,app int unsigned NOT NULL,sp "
              "smallint unsigned "
              "NOT NULL,dp smallint unsigned NOT NULL,sif smallint unsigned NOT NULL,dif smallint unsigned "
              "NOT NULL,"
              "KEY i_st (st)) ENGINE=MyISAM");
    // Each hourly table is grouped on its own, so a key found in two of them gets two daily rows;
    // the sums do not change. The daily table thus holds the same bytes again: over both kinds of
    // table the total is twice what nfgen sent. Even sources land at day start + 36000 s, odd ones
    // at + 50400 s.
    for (const auto& h : hourly)
      db_->exec("INSERT INTO " + daily_ + " SELECT IF(sip%2=0," + std::to_string(day_start_ + 10 * 3600) +
                "," + std::to_string(day_start_ + 14 * 3600) +
                "),SUM(bytes),SUM(pck),sip,dip,proto,app,sp,dp,sif,dif FROM " + h[0] +
                " GROUP BY sip,dip,proto,app,sp,dp,sif,dif");
    // The new table is registered next to the hourly ones in x_table. The field list has to match
    // the columns created above, without sas, das and rt, and st and et give the time it covers.
    db_->exec("INSERT INTO x_table (name,id_db,field,flag,st,et) VALUES ('" + daily_ +
              "',0,'st,bytes,pck,sip,dip,proto,app,sp,dp,sif,dif',''," + std::to_string(day_start_) + "," +
              std::to_string(table_end_time(name)) + ")");
  }
  static void TearDownTestSuite() {
    delete db_;
    harness::run_command("rm -rf " + dir_, nullptr);
  }

  // Runs velmctl; standard output and error apart.
  static int velmctl(const std::string& arguments, std::string* out, std::string* err = nullptr) {
    // The shell truncates this file on each call, so the error text read back belongs to the
    // latest run alone. All calls share the one file, so they must not overlap.
    const std::string err_file = dir_ + "/stderr";
    std::string text;
    const int rc = harness::run_command("{ " + harness::binary_path("src/ctl/velmctl") + " -c " + dir_ +
                                            "/velmd.conf " + arguments + " 2>" + err_file + "; }",
                                        &text);
    *out = text;
    if (err != nullptr) *err = harness::read_file(err_file);
    return rc;
  }

  // The sums per key over the tables (with the condition on st), computed row by row here.
  static std::map<KeyValues, Sums> expected(const std::vector<std::string>& columns,
                                            const std::vector<std::string>& tables, int64_t from,
                                            int64_t to) {
    // An independent reference for velmctl: the server only returns the rows, while range check,
    // grouping and adding happen here. With no columns there is a single, empty key that holds the
    // grand total; the traffic test uses it that way.
    std::map<KeyValues, Sums> sums;
    std::string cols;
    for (const auto& c : columns) cols += c + ",";
    for (const auto& t : tables) {
      for (const auto& r : db_->rows("SELECT " + cols + "bytes,pck,st FROM " + t)) {
        // The key columns come first in the SELECT, so the rest is found by offset: for sip,dip
        // the bytes are r[2], the packets r[3] and st is r[4].
        const int64_t st = std::stoll(r[columns.size() + 2]);
        // The range is half open: a row exactly at from counts, one exactly at to does not.
        if (st < from || st >= to) continue;
        KeyValues k;
        for (size_t i = 0; i < columns.size(); ++i) k.push_back(std::stoull(r[i]));
        // The first row of a key creates its entry with zeros, so no separate insert is needed.
        Sums& s = sums[k];
        s.bytes += std::stoull(r[columns.size()]);
        s.packets += std::stoull(r[columns.size() + 1]);
        s.rows += 1;
      }
    }
    return sums;
  }

  static std::vector<std::string> hourly_tables() {
    std::vector<std::string> out;
    for (const auto& r : db_->rows("SELECT name FROM x_table WHERE name LIKE 'h7\\_%'")) out.push_back(r[0]);
    return out;
  }

  // Static because gtest makes a new fixture object for each test while this state must outlive
  // them. The database is a pointer so that it is created in SetUpTestSuite, not at program start;
  // TearDownTestSuite deletes it.
  static harness::TestDatabase* db_;
  static std::string dir_;
  static std::string daily_;
  static int32_t day_start_;
  // Byte totals as nfgen printed them, for collectors 7 and 8. They are the one figure that does
  // not come from the database, so they show whether flows were lost on the way in.
  static uint64_t sent_bytes_;
  static uint64_t sent_bytes6_;
  // Output of status while the daemon ran and after it stopped, taken during set-up because the
  // tests themselves run without a daemon.
  static std::string status_running_, status_stopped_;
  static int status_running_rc_, status_stopped_rc_;
};

harness::TestDatabase* Velmctl::db_ = nullptr;
std::string Velmctl::dir_;
std::string Velmctl::daily_;
int32_t Velmctl::day_start_ = 0;
uint64_t Velmctl::sent_bytes_ = 0;
uint64_t Velmctl::sent_bytes6_ = 0;
std::string Velmctl::status_running_;
std::string Velmctl::status_stopped_;
// -1 equals neither expected status (0 running, 1 stopped), so a set-up that ended early cannot
// pass for a good result.
int Velmctl::status_running_rc_ = -1;
int Velmctl::status_stopped_rc_ = -1;

// Compares a CSV answer of top with the top N of `sums` (bytes, then packets descending, then key).
void expect_top(const std::string& csv, const std::vector<std::string>& raw_columns,
                std::map<KeyValues, Sums> sums, size_t n) {
  // The answer is compared position by position, so the order must be fully determined. Keys in
  // the map are distinct, hence the last comparison leaves no ties, and velmctl has to break its
  // ties the same way.
  std::vector<std::pair<KeyValues, Sums>> order(sums.begin(), sums.end());
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.second.bytes != b.second.bytes) return a.second.bytes > b.second.bytes;
    if (a.second.packets != b.second.packets) return a.second.packets > b.second.packets;
    return a.first < b.first;
  });
  uint64_t total = 0;
  // The total covers all keys, including those beyond the first n, because a share is a part of
  // the whole traffic and not of the printed rows.
  for (const auto& [k, s] : sums) total += s.bytes;
  auto rows = lines(csv);
  ASSERT_FALSE(rows.empty());
  const auto head = split(rows[0], ',');
  std::vector<size_t> key_at;
  // Key columns are found by heading, since an answer may carry further columns beside the raw
  // values. A missing heading ends the comparison, as the cells could not be located.
  for (const auto& c : raw_columns) {
    auto it = std::find(head.begin(), head.end(), c);
    ASSERT_NE(it, head.end()) << c << " in " << rows[0];
    key_at.push_back(static_cast<size_t>(it - head.begin()));
  }
  const size_t bytes_at = static_cast<size_t>(std::find(head.begin(), head.end(), "bytes") - head.begin());
  ASSERT_EQ(rows.size() - 1, std::min(n, order.size())) << csv;
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    const auto cells = split(rows[i + 1], ',');
    ASSERT_EQ(cells.size(), head.size()) << rows[i + 1];
    for (size_t k = 0; k < key_at.size(); ++k)
      EXPECT_EQ(std::stoull(cells[key_at[k]]), order[i].first[k]) << rows[i + 1];
    EXPECT_EQ(std::stoull(cells[bytes_at]), order[i].second.bytes) << rows[i + 1];
    EXPECT_EQ(std::stoull(cells[bytes_at + 1]), order[i].second.packets) << rows[i + 1];
    EXPECT_EQ(std::stoull(cells[bytes_at + 2]), order[i].second.rows) << rows[i + 1];
    // The share is compared as printed text, so rounding and the two decimals count: 1 byte of 3
    // must read 33.33.
    char share[32];
    snprintf(share, sizeof share, "%.2f",
             100.0 * static_cast<double>(order[i].second.bytes) / static_cast<double>(total));
    // The cells after bytes are taken by position: packets, flows, then the share. Moving a column
    // in the CSV breaks these checks even if the values are right.
    EXPECT_EQ(cells[bytes_at + 3], share) << rows[i + 1];
  }
}

TEST_F(Velmctl, TopByEveryKeyOverHourlyAndDailyTablesEqualsTheRowSums) {
  const int64_t from = day_start_;
  // Two hours past the present, so that rows of the current hour fall inside the exclusive upper
  // end.
  const int64_t to = time(nullptr) + 7200;
  struct Case {
    const char* key;
    std::vector<std::string> columns;  // flow-table columns of the key
    // Needed apart from columns because the headings differ for some keys: sp is printed as
    // "source port" and sif as "input interface".
    std::vector<std::string> raw;      // their CSV headings
    bool daily_keeps;                  // the daily table has the columns
  } cases[] = {
      {"sip", {"sip"}, {"sip"}, true},
      {"dip", {"dip"}, {"dip"}, true},
      {"pair", {"sip", "dip"}, {"sip", "dip"}, true},
      {"sp", {"sp"}, {"source port"}, true},
      {"dp", {"dp"}, {"destination port"}, true},
      {"proto", {"proto"}, {"proto"}, true},
      {"app", {"app"}, {"app"}, true},
      {"sif", {"sif"}, {"input interface"}, true},
      {"dif", {"dif"}, {"output interface"}, true},
      {"sas", {"sas"}, {"sas"}, false},
      {"das", {"das"}, {"das"}, false},
      {"rt", {"rt"}, {"rt"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // For a key the daily table lacks, the reference leaves that table out entirely. velmctl must
    // then rank, and compute shares, from the hourly rows alone instead of mixing in bytes without
    // a key.
    std::vector<std::string> tables = hourly_tables();
    if (c.daily_keeps) tables.push_back(daily_);
    std::string out, err;
    ASSERT_EQ(velmctl(std::string("top --collector edge --by ") + c.key + " -n 15 --format csv --from @" +
                          std::to_string(from) + " --to @" + std::to_string(to),
                      &out, &err),
              0)
        << out << err;
    expect_top(out, c.raw, expected(c.columns, tables, from, to), 15);
    // The answer says which tables answered; a key the daily table lacks is refused for its part.
    EXPECT_NE(err.find("daily " + daily_), std::string::npos) << err;
    EXPECT_NE(err.find("hourly h7_"), std::string::npos) << err;
    // Two truth values are compared, so the word must appear for sas, das and rt and must be
    // absent for the other keys.
    EXPECT_EQ(err.find("refused") != std::string::npos, !c.daily_keeps) << err;
  }
}

// The IPv6 keys rank the IPv6 flows alone, with their addresses printed readably: the same answer
// as the server gives over the stored rows.
TEST_F(Velmctl, TopByIpv6AddressesEqualsTheServersSums) {
  // The tables of collector 8 are joined with UNION ALL; a plain UNION would drop flows that
  // happen to be identical and make the sums too small.
  std::string tables;
  for (const auto& r : db_->rows("SELECT name FROM x_table WHERE name LIKE 'h8\\_%'")) {
    if (!tables.empty()) tables += " UNION ALL ";
    tables += "SELECT sip6,dip6,bytes,pck FROM " + r[0];
  }
  ASSERT_FALSE(tables.empty());
  for (const char* key : {"sip6", "dip6"}) {
    SCOPED_TRACE(key);
    const std::string k = key;
    // The selected columns stand in the order of the CSV cells, so the loop below can compare them
    // by index. The inner query is shared with the total underneath, which has the same filter but
    // no LIMIT, as the share refers to all IPv6 bytes.
    const auto want =
        db_->rows("SELECT INET6_NTOA(" + k + "),HEX(" + k + "),SUM(bytes),SUM(pck),COUNT(*) FROM (" + tables +
                  ") u WHERE " + k + "<>'' GROUP BY " + k + " ORDER BY SUM(bytes) DESC,SUM(pck) DESC," + k +
                  " LIMIT 10");
    const std::string ipv6_bytes =
        db_->value("SELECT SUM(bytes) FROM (" + tables + ") u WHERE " + k + "<>''");
    ASSERT_FALSE(want.empty());
    std::string out, err;
    ASSERT_EQ(velmctl("top --collector edge6 --by " + k + " -n 10 --format csv --last 3h", &out, &err), 0)
        << out << err;
    auto rows = lines(out);
    ASSERT_EQ(rows.size(), want.size() + 1) << out;
    uint64_t total = std::stoull(ipv6_bytes);
    // Columns: the address, its stored bytes in hex, bytes, packets, flows, share of the IPv6 bytes.
    for (size_t i = 0; i < want.size(); ++i) {
      const auto cells = split(rows[i + 1], ',');
      ASSERT_EQ(cells.size(), 6u) << rows[i + 1];
      // Compared as text, so the spelling of the address and the upper case of HEX() must agree
      // too, not just the values.
      for (size_t c = 0; c < 5; ++c) EXPECT_EQ(cells[c], want[i][c]) << rows[i + 1];
      char share[32];
      snprintf(share, sizeof share, "%.2f", 100.0 * std::stod(want[i][2]) / static_cast<double>(total));
      EXPECT_EQ(cells[5], share) << rows[i + 1];
    }
  }
}

TEST_F(Velmctl, RangesPartlyOutsideTheDataAndWithoutAny) {
  // From two days ago to yesterday 12:00: only the even sources (10:00) of the daily table.
  const int64_t from = day_start_ - 86400;
  // Noon cuts the daily table in two: its rows at 10:00 are inside and those at 14:00 outside. The
  // day before it has no table, which must produce the "no data" note without failing the query.
  const int64_t to = day_start_ + 12 * 3600;
  std::string out, err;
  ASSERT_EQ(velmctl("top --collector 7 --by sip -n 5 --format csv --from @" + std::to_string(from) +
                        " --to @" + std::to_string(to),
                    &out, &err),
            0)
      << err;
  auto sums = expected({"sip"}, {daily_}, from, to);
  // Checks the reference itself: an odd source here would mean that the range did not cut the
  // table as the test assumes.
  for (const auto& [k, s] : sums) EXPECT_EQ(k[0] % 2, 0u);
  expect_top(out, {"sip"}, sums, 5);
  EXPECT_NE(err.find("no data: "), std::string::npos) << err;

  // Long before any table: exit status 1 and one line that says so.
  ASSERT_EQ(velmctl("top --collector 7 --by sip --from 2020-01-01 --to 2020-01-02", &out, &err), 1) << out;
  EXPECT_NE(err.find("has no flow tables"), std::string::npos) << err;
  EXPECT_EQ(lines(err).size(), 1u) << err;
}

TEST_F(Velmctl, TrafficSumsEqualTheStoredSums) {
  const int64_t to = time(nullptr) + 7200;
  // The empty column list gives one total under the empty key, read below as all[{}] and day[{}].
  auto all = expected({}, hourly_tables(), 0, to);
  auto day = expected({}, {daily_}, 0, to);
  std::string out, err;
  // The step only changes how rows are grouped in time, so the three answers must add up to the
  // same total.
  for (const char* step : {"minute", "hour", "day"}) {
    SCOPED_TRACE(step);
    ASSERT_EQ(velmctl(std::string("traffic --collector edge --format csv --step ") + step + " --from @" +
                          std::to_string(day_start_) + " --to @" + std::to_string(to),
                      &out, &err),
              0)
        << err;
    uint64_t bytes = 0, packets = 0;
    auto rows = lines(out);
    ASSERT_GE(rows.size(), 2u) << out;
    for (size_t i = 1; i < rows.size(); ++i) {
      auto cells = split(rows[i], ',');
      bytes += std::stoull(cells[2]);
      packets += std::stoull(cells[3]);
    }
    EXPECT_EQ(bytes, all[{}].bytes + day[{}].bytes);
    EXPECT_EQ(packets, all[{}].packets + day[{}].packets);
    // Ties the stored rows to what nfgen sent. Without it both sides of the checks above could
    // lack the same flows.
    EXPECT_EQ(all[{}].bytes, sent_bytes_);
  }
  // The daily part comes from its table at 10:00 and 14:00 of that day.
  ASSERT_EQ(velmctl("traffic --collector edge --format csv --step hour --from @" +
                        std::to_string(day_start_) + " --to @" + std::to_string(day_start_ + 86400),
                    &out, &err),
            0);
  auto rows = lines(out);
  // Heading plus two hours: an hour without flows gets no row. The second cell holds the start of
  // the step in Unix seconds.
  ASSERT_EQ(rows.size(), 3u) << out;
  EXPECT_EQ(split(rows[1], ',')[1], std::to_string(day_start_ + 10 * 3600));
  EXPECT_EQ(split(rows[2], ',')[1], std::to_string(day_start_ + 14 * 3600));
}

TEST_F(Velmctl, BadInputIsRefusedBeforeAnyStatement) {
  struct Case {
    const char* arguments;
    // The exit status separates two kinds of refusal: 2 for arguments that are wrong in
    // themselves, 1 for a well-formed request that names a collector that does not exist.
    int status;
    const char* says;
  } cases[] = {
      {"top --collector edge --by nosuchkey --last 2h", 2, "unknown key 'nosuchkey'"},
      {"top --collector edge --by sip --last 2x", 2, "--last '2x' is not a duration"},
      {"top --collector edge --by sip --last 2h --from 2026-01-01", 2, "not both"},
      {"top --collector edge --by sip --from 2026-13-01", 2, "is not a time"},
      {"top --collector edge --by sip --last 2h -n 0", 2, "-n must be"},
      {"top --collector edge --by sip --last 2h --format xml", 2, "--format must be"},
      {"top --collector \"edge' OR '1'='1\" --by sip --last 2h", 1, "no collector"},
      {"top --collector 99 --by sip --last 2h", 1, "no collector '99'"},
      {"top --by sip --last 2h", 2, "--collector"},
      {"traffic --collector edge --last 2h --step week", 2, "--step must be"},
      {"frobnicate", 2, "unknown command 'frobnicate'"},
      {"top --collector edge --by sip --last 2h --bogus", 2, "unknown option --bogus"},
  };
  // A collector name with quotes and SQL words in it has to be looked up as a plain name and
  // simply not be found. Each refusal is a single line, so a usage text printed after it would
  // fail the count.
  for (const Case& c : cases) {
    std::string out, err;
    EXPECT_EQ(velmctl(c.arguments, &out, &err), c.status) << c.arguments << "\n" << out << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.arguments << "\n" << err;
    EXPECT_EQ(lines(err).size(), 1u) << c.arguments << "\n" << err;
  }
  // An unreachable database: one line, status 2.
  std::string out, err;
  // For top, --port means the port of the database server and overrides the configuration; for
  // collector add the same option is the port of the collector.
  EXPECT_EQ(velmctl("top --collector edge --by sip --last 2h --port 1", &out, &err), 2);
  EXPECT_NE(err.find("cannot connect"), std::string::npos) << err;
}

TEST_F(Velmctl, ConfigurationRoundTripsAndRefusesBadInput) {
  std::string out, err;
  // A name with a quote is stored as given, never as SQL.
  ASSERT_EQ(velmctl("collector add --name \"lab 'b'\" --port 2999 --nd 3 --format csv", &out, &err), 0)
      << err;
  // The doubled backslashes leave \' in the statement, which SQL reads as a quote inside the
  // string. The id found here is used by the commands that follow.
  const std::string id = db_->value("SELECT id FROM x_coll WHERE name='lab \\'b\\''");
  ASSERT_FALSE(id.empty()) << out;
  EXPECT_NE(out.find(id + ",1,0,2999,1,lab 'b',"), std::string::npos) << out;
  EXPECT_EQ(velmctl("collector set " + id + " --nh 48 --fh sip,dip,dp", &out, &err), 0) << err;
  // nd still has the 3 given to add: set writes the named columns and leaves the others.
  EXPECT_EQ(db_->value("SELECT CONCAT(nh,'/',fh,'/',nd) FROM x_coll WHERE id=" + id), "48/sip,dip,dp/3");
  // The collector is addressed by name here and by id in the next call; both forms must reach the
  // same row.
  EXPECT_EQ(velmctl("collector disable \"lab 'b'\"", &out, &err), 0) << err;
  EXPECT_EQ(db_->value("SELECT enabled FROM x_coll WHERE id=" + id), "0");
  EXPECT_EQ(velmctl("collector enable " + id, &out, &err), 0) << err;
  EXPECT_EQ(db_->value("SELECT enabled FROM x_coll WHERE id=" + id), "1");

  ASSERT_EQ(
      velmctl("device add --ip 10.1.2.3 --name core1 --sampling 100 --collector " + id + " --format csv",
              &out, &err),
      0)
      << err;
  const std::string device = db_->value("SELECT id FROM x_device WHERE ip='10.1.2.3'");
  // No resampling rate was given, so the 1 is the value a new device gets without the option.
  EXPECT_EQ(db_->value("SELECT CONCAT(name,'/',sampling_rate,'/',resampling_rate) FROM x_device WHERE id=" +
                       device),
            "core1/100/1");
  // --collector does more than create the device: it also links the two through a row in
  // x_devcoll.
  EXPECT_EQ(db_->value("SELECT COUNT(*) FROM x_devcoll WHERE id_c=" + id + " AND id_d=" + device), "1");

  ASSERT_EQ(velmctl("filter add --filter 4 --cond protoA6,dpL80I443 --action deny --prio 2", &out, &err), 0)
      << err;
  // type and param were not given: a new rule becomes "in", and param stays NULL. IFNULL is needed
  // because CONCAT with a NULL argument returns NULL and would hide the other values.
  EXPECT_EQ(db_->value("SELECT CONCAT(type,'/',prio,'/',cond,'/',action,'/',IFNULL(param,'NULL')) FROM "
                       "x_filterr WHERE fid=4"),
            "in/2/protoA6,dpL80I443/deny/NULL");
  EXPECT_EQ(velmctl("filter check protoA6,dpL80I443", &out, &err), 0) << err;
  ASSERT_EQ(velmctl("forward add --forwarder 5 --ip 127.0.0.1 --target-port 9995", &out, &err), 0) << err;
  EXPECT_EQ(db_->value("SELECT CONCAT(ip,':',port,'/',spoof) FROM x_fwdr WHERE id_fwd=5"),
            "127.0.0.1:9995/0");
  ASSERT_EQ(velmctl("detector set --collector " + id + " --type synflood --p0 50 --e-war 2", &out, &err), 0)
      << err;
  // The name synflood is stored as number 12, so the next call, which uses --type 12, must hit the
  // same row. The critical level was not given and reads -1.
  EXPECT_EQ(db_->value("SELECT CONCAT(p0,'/',e_war,'/',e_cri) FROM x_na_cfg WHERE cid=" + id + " AND na=12"),
            "50/2/-1");
  // A second set changes what it names and keeps the rest.
  ASSERT_EQ(velmctl("detector set --collector " + id + " --type 12 --p0 60", &out, &err), 0) << err;
  EXPECT_EQ(db_->value("SELECT CONCAT(p0,'/',e_war,'/',e_cri) FROM x_na_cfg WHERE cid=" + id + " AND na=12"),
            "60/2/-1");

  // Refused, and nothing written.
  const std::string before = db_->value(
      "SELECT CONCAT((SELECT COUNT(*) FROM x_coll),'/',(SELECT COUNT(*) FROM x_filterr),'/',(SELECT COUNT(*) "
      "FROM "
      "x_na_cfg),'/',(SELECT COUNT(*) FROM x_device))");
  struct Case {
    // A string here, not a pointer as in the other table of cases, because several entries are put
    // together at run time with the collector's id.
    std::string arguments;
    int status;
    const char* says;
  } cases[] = {
      {"filter add --filter 4 --cond spA80x", 2, "item 1 'spA80x'"},
      {"filter add --filter 4 --cond protoA6,foA1", 2, "item 2 'foA1'"},
      {"filter add --filter 4 --cond dpA1,dpA2,dpA3,dpA4,dpA5,dpA6,dpA7,dpA8,dpA9,dpA10", 2,
       "only the first 9"},
      {"filter add --filter 4 --cond dpA80 --action modify", 2, "needs --param"},
      {"filter check spA80x", 1, "refuses it"},
      {"detector set --collector " + id + " --type synflood --p0 5000", 2, "from 5 to 1000"},
      {"detector set --collector " + id + " --type synflood --p3 1", 2, "uses no --p3"},
      {"detector set --collector 999 --type synflood --p0 50", 1, "no collector '999'"},
      {"detector set --collector " + id + " --type nosuch", 2, "unknown --type"},
      {"collector set 999 --nh 3", 1, "no collector '999'"},
      {"collector set " + id + " --port 70000", 2, "--port must be"},
      {"collector add --name x", 2, "needs --name and --port"},
      {"device add --ip 10.0.0.300 --name r", 2, "dotted IPv4"},
      {"device add --ip 10.0.0.3 --name r --collector nosuch", 1, "no collector 'nosuch'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(velmctl(c.arguments, &out, &err), c.status) << c.arguments << "\n" << out << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.arguments << "\n" << err;
  }
  // Row counts before and after are equal, so none of the refused commands added a row to these
  // four tables, even where the fault lay in a later item of a list.
  EXPECT_EQ(
      db_->value(
          "SELECT CONCAT((SELECT COUNT(*) FROM x_coll),'/',(SELECT COUNT(*) FROM x_filterr),'/',(SELECT "
          "COUNT(*) FROM x_na_cfg),'/',(SELECT COUNT(*) FROM x_device))"),
      before);
}

TEST_F(Velmctl, StatusIsHealthyWhileTheDaemonRunsAndNotAfter) {
  EXPECT_EQ(status_running_rc_, 0) << status_running_;
  // One name for each kind of process in the unit; a process that does not publish its statistics
  // is missing here even if the summary line reads healthy.
  for (const char* process : {"master", "worker port", "data process db 0", "aggregation db 0", "anomalies"})
    EXPECT_NE(status_running_.find(process), std::string::npos) << process << "\n" << status_running_;
  EXPECT_NE(status_running_.find("unit 1: healthy"), std::string::npos) << status_running_;
  EXPECT_NE(status_running_.find("edge"), std::string::npos) << status_running_;
  EXPECT_EQ(status_stopped_rc_, 1) << status_stopped_;
  EXPECT_NE(status_stopped_.find("\"healthy\":false"), std::string::npos) << status_stopped_;
  EXPECT_NE(status_stopped_.find("master (u1) is not alive"), std::string::npos) << status_stopped_;
}

TEST_F(Velmctl, QueriesWorkWithAReadOnlyAccountAndWritesSayWhatIsMissing) {
  // Accounts belong to the whole server, not to one database, so the process id keeps test runs at
  // the same time from using the same name.
  const std::string user = "ctlro_" + std::to_string(getpid());
  const std::string account = "'" + user + "'@'127.0.0.1'";
  db_->exec("CREATE USER " + account + " IDENTIFIED BY 'ro-password'");
  db_->exec("GRANT SELECT ON `" + db_->name() + "`.* TO " + account);
  const std::string config = dir_ + "/readonly.conf";
  harness::write_file(config, "[main]\nunit_id=1\n[database]\nhostname=" + db_->server().host + "\nport=" +
                                  std::to_string(db_->server().port) + "\ndatabase=" + db_->name() +
                                  "\nusername=" + user + "\npassword=ro-password\n");
  // Differs from the fixture's velmctl() in using the read-only configuration and in not sending
  // errors to a file; the messages are looked for in out.
  auto run = [&](const std::string& arguments, std::string* out) {
    return harness::run_command(harness::binary_path("src/ctl/velmctl") + " -c " + config + " " + arguments,
                                out);
  };
  std::string out;
  const std::string range =
      " --from @" + std::to_string(day_start_) + " --to @" + std::to_string(time(nullptr) + 3600);
  EXPECT_EQ(run("top --collector edge --by app" + range, &out), 0) << out;
  EXPECT_EQ(run("traffic --collector edge --step hour" + range, &out), 0) << out;
  EXPECT_EQ(run("collector list", &out), 0) << out;
  EXPECT_EQ(run("anomalies", &out), 0) << out;
  EXPECT_EQ(run("incidents", &out), 0) << out;
  EXPECT_EQ(run("schema check", &out), 0) << out;
  // Status 0 or 1 depends on the daemon, which is stopped by now. What matters is that it is not
  // 2, so reading the state works with SELECT alone.
  EXPECT_NE(run("status", &out), 2) << out;
  EXPECT_EQ(run("collector add --name ro --port 3000", &out), 2) << out;
  EXPECT_NE(out.find("nothing written"), std::string::npos) << out;
  EXPECT_NE(out.find("needs INSERT/UPDATE"), std::string::npos) << out;
  // The account would outlive the test database, so it is removed by hand. The checks above are
  // EXPECT and not ASSERT, so a failed one still lets the test get here.
  db_->exec("DROP USER " + account);
}

}  // namespace
