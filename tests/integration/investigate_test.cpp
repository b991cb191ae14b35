// velmctl with filter expressions against flow tables of known content: two hourly tables and a
// daily table (without sas, das, rt) of collector 7 in the main database, the same shape for
// collector 8 on a second server (the scale-out layout). Every answer is compared with a
// hand-written statement over the same tables whose condition is written here, not compiled.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "core/calendar.h"
#include "harness.h"

namespace {

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string cell;
  std::istringstream in(line);
  while (std::getline(in, cell, sep)) out.push_back(cell);
  if (!line.empty() && line.back() == sep) out.push_back("");
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

constexpr const char* kHourlyColumns =
    "st int NOT NULL,bytes bigint unsigned NOT NULL,pck bigint unsigned NOT NULL,sip int unsigned NOT NULL,"
    "dip int unsigned NOT NULL,proto tinyint unsigned NOT NULL,app int unsigned NOT NULL,sp smallint "
    "unsigned "
    "NOT NULL,dp smallint unsigned NOT NULL,sif int unsigned NOT NULL,dif int unsigned NOT NULL,sas int "
    "unsigned NOT NULL,das int unsigned NOT NULL,rt int unsigned NOT NULL,sip6 varbinary(16) NOT NULL "
    "DEFAULT "
    "'',dip6 varbinary(16) NOT NULL DEFAULT '',KEY i_st (st)";
constexpr const char* kDailyColumns =
    "st int NOT NULL,bytes bigint unsigned NOT NULL,pck bigint unsigned NOT NULL,sip int unsigned NOT NULL,"
    "dip int unsigned NOT NULL,proto tinyint unsigned NOT NULL,app int unsigned NOT NULL,sp smallint "
    "unsigned "
    "NOT NULL,dp smallint unsigned NOT NULL,sif int unsigned NOT NULL,dif int unsigned NOT NULL,sip6 "
    "varbinary(16) NOT NULL DEFAULT '',dip6 varbinary(16) NOT NULL DEFAULT '',KEY i_st (st)";

// Rows of one hour: a quarter IPv6 flows (IPv4 columns 0), the rest IPv4; `seed` shifts the values
// so that two collectors share some keys and not others.
std::string hour_rows(int32_t start, int seed) {
  const std::string s = "(seq+" + std::to_string(seed) + ")";
  const std::string v6 = s + "%4=0";
  const std::pair<std::string, const char*> columns[] = {
      {std::to_string(start) + "+seq%3600", "st"},
      {s + "*37%5000+40", "bytes"},
      {s + "%17+1", "pck"},
      {"IF(" + v6 + ",0,167772160+" + s + "%64)", "sip"},
      {"IF(" + v6 + ",0,3232235520+" + s + "%29)", "dip"},
      {"IF(" + s + "%3=0,6,IF(" + s + "%3=1,17,1))", "proto"},
      {"IF(" + s + "%5=0,443,IF(" + s + "%7=0,300003,100053))", "app"},
      {"1000+" + s + "%200", "sp"},
      {"IF(" + s + "%5=0,443,IF(" + s + "%5=1,53," + s + "%1024))", "dp"},
      {"seq%4", "sif"},
      {"10+seq%3", "dif"},
      {"64500+" + s + "%5", "sas"},
      {"64510+seq%3", "das"},
      {"3221225985+" + s + "%2", "rt"},
      {"IF(" + v6 + ",UNHEX(CONCAT('20010db8',REPEAT('0',20),LPAD(HEX(" + s + "%50),4,'0'))),'')", "sip6"},
      {"IF(" + v6 + ",UNHEX(CONCAT('20010db8',REPEAT('0',20),LPAD(HEX(" + s + "%9+256),4,'0'))),'')", "dip6"},
  };
  std::string out;
  for (const auto& [expr, name] : columns) out += (out.empty() ? "SELECT " : ",") + expr + " AS " + name;
  return out + " FROM seq_1_to_3000";
}

struct Layout {
  std::vector<std::string> hourly;
  std::string daily;
  int64_t from = 0, to = 0;  // the range every query asks for: the daily table's day and both hours
};

// Two hourly tables of 2026-12-10 10:00 and 11:00 (local) and the daily table of 2026-12-09, as
// the aggregation would leave it, registered in x_table of `db`.
Layout fill(harness::TestDatabase& db, unsigned cid, int seed) {
  Layout l;
  struct tm tm {};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 10;
  tm.tm_hour = 10;
  tm.tm_isdst = -1;
  const int32_t ten = static_cast<int32_t>(mktime(&tm));
  char name[64];
  for (int h = 0; h < 2; ++h) {
    const int32_t start = ten + h * 3600;
    table_name_for_time('h', cid, start, name, sizeof name);
    l.hourly.push_back(name);
    db.exec(std::string("CREATE TABLE ") + name + " (" + kHourlyColumns + ") ENGINE=MyISAM");
    db.exec(std::string("INSERT INTO ") + name + " " + hour_rows(start, seed + h * 7));
    db.exec(std::string("INSERT INTO x_table (name,id_db,field,flag,st,et) VALUES ('") + name + "',0,'',''," +
            std::to_string(table_start_time(name)) + "," + std::to_string(table_end_time(name)) + ")");
  }
  table_name_for_time('d', cid, ten - 86400, name, sizeof name);
  l.daily = name;
  const int32_t day = table_start_time(name);
  db.exec(std::string("CREATE TABLE ") + name + " (" + kDailyColumns + ") ENGINE=MyISAM");
  db.exec(std::string("INSERT INTO ") + name + " SELECT " + std::to_string(day) +
          "+(sip%24)*3600,SUM(bytes),SUM(pck),sip,dip,proto,app,sp,dp,sif,dif,sip6,dip6 FROM (" +
          hour_rows(day, seed + 3) + ") r GROUP BY sip,dip,proto,app,sp,dp,sif,dif,sip6,dip6");
  db.exec(std::string("INSERT INTO x_table (name,id_db,field,flag,st,et) VALUES ('") + name + "',0,'',''," +
          std::to_string(day) + "," + std::to_string(table_end_time(name)) + ")");
  l.from = day;
  l.to = ten + 2 * 3600;
  return l;
}

class Investigate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    second_ = new harness::PrivateServer();
    ASSERT_TRUE(second_->start());
    db_ = new harness::TestDatabase("inv");
    flows8_ = new harness::TestDatabase("inv8", second_->address());
    dir_ = harness::temp_dir("velm-inv");
    db_->exec(
        "INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (7,1,0,'edge',1,42055),"
        "(8,1,1,'far',1,42056)");
    db_->exec("INSERT INTO x_app (id,name) VALUES (3,'backup')");
    const std::string extra = "[database_1]\nhostname=" + second_->address().host +
                              "\nport=" + std::to_string(second_->address().port) +
                              "\ndatabase=" + flows8_->name() + "\nusername=root\npassword=\n";
    harness::write_file(dir_ + "/velmd.conf",
                        harness::velmd_config(*db_, 1, dir_ + "/velmd.pid", "LOG_INFO", extra));
    l7_ = fill(*db_, 7, 0);
    l8_ = fill(*flows8_, 8, 11);
    // 192.168.0.250 leads collector 7 and is far below the top of collector 8: a sum of each
    // collector's top N alone would miss its bytes there.
    const std::string row = " (st,bytes,pck,sip,dip,proto,app,sp,dp,sif,dif,sas,das,rt) VALUES (";
    db_->exec("INSERT INTO " + l7_.hourly[0] + row +
              std::to_string(table_start_time(l7_.hourly[0].c_str()) + 5) +
              ",1000000000,1000,167772161,3232235770,17,100053,1000,53,0,10,64500,64510,3221225985)");
    flows8_->exec("INSERT INTO " + l8_.hourly[0] + row +
                  std::to_string(table_start_time(l8_.hourly[0].c_str()) + 5) +
                  ",1000,1,167772161,3232235770,17,100053,1000,53,0,10,64500,64510,3221225985)");
  }
  static void TearDownTestSuite() {
    delete flows8_;
    delete db_;
    delete second_;
    harness::run_command("rm -rf " + dir_, nullptr);
  }

  static int velmctl(const std::string& arguments, std::string* out, std::string* err) {
    const std::string err_file = dir_ + "/stderr";
    std::string text;
    const int rc = harness::run_command("{ " + harness::binary_path("src/ctl/velmctl") + " -c " + dir_ +
                                            "/velmd.conf " + arguments + " 2>" + err_file + "; }",
                                        &text);
    *out = text;
    *err = harness::read_file(err_file);
    return rc;
  }

  static std::string range() {
    return " --from @" + std::to_string(l7_.from) + " --to @" + std::to_string(l7_.to);
  }

  // The union of a collector's tables, for hand-written statements (the daily table's missing
  // columns as NULL).
  static std::string rows_of(const Layout& l, bool with_daily) {
    std::string u;
    for (const std::string& t : l.hourly)
      u += (u.empty() ? "" : " UNION ALL ") +
           ("SELECT st,bytes,pck,sip,dip,proto,app,sp,dp,sif,dif,sas,das,rt,sip6,dip6 FROM " + t);
    if (with_daily)
      u += " UNION ALL SELECT st,bytes,pck,sip,dip,proto,app,sp,dp,sif,dif,NULL,NULL,NULL,sip6,dip6 FROM " +
           l.daily;
    return "(" + u + ") u";
  }

  static harness::PrivateServer* second_;
  static harness::TestDatabase* db_;
  static harness::TestDatabase* flows8_;
  static std::string dir_;
  static Layout l7_, l8_;
};

harness::PrivateServer* Investigate::second_ = nullptr;
harness::TestDatabase* Investigate::db_ = nullptr;
harness::TestDatabase* Investigate::flows8_ = nullptr;
std::string Investigate::dir_;
Layout Investigate::l7_, Investigate::l8_;

using Groups = std::map<std::vector<std::string>, std::vector<std::string>>;  // key -> bytes,packets,flows

// The groups of a top answer in CSV, by the named key columns.
Groups top_groups(const std::string& csv, const std::vector<std::string>& key_columns) {
  Groups g;
  auto rows = lines(csv);
  if (rows.empty()) return g;
  const auto head = split(rows[0], ',');
  std::vector<size_t> at;
  for (const std::string& c : key_columns)
    at.push_back(std::find(head.begin(), head.end(), c) - head.begin());
  const size_t b = std::find(head.begin(), head.end(), "bytes") - head.begin();
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto cells = split(rows[i], ',');
    std::vector<std::string> key;
    for (size_t a : at) key.push_back(a < cells.size() ? cells[a] : "?");
    g[key] = {cells.at(b), cells.at(b + 1), cells.at(b + 2)};
  }
  return g;
}

Groups sql_groups(const std::vector<std::vector<std::string>>& rows, size_t keys) {
  Groups g;
  for (const auto& r : rows)
    g[std::vector<std::string>(r.begin(), r.begin() + keys)] = {r[keys], r[keys + 1], r[keys + 2]};
  return g;
}

// Each filter against the same question written by hand; parts of the range whose table lacks a
// column the filter names are refused, so the hand-written statement leaves the daily table out.
TEST_F(Investigate, TopWithAFilterEqualsTheHandWrittenStatement) {
  struct Case {
    const char* by;
    const char* where;
    const char* condition;  // written by hand over the same columns
    bool daily;             // the daily table keeps every column the filter names
  } cases[] = {
      {"sip", "proto tcp and dst port 443", "proto=6 AND dp=443", true},
      {"sip", "src net 10.0.0.0/27", "sip BETWEEN INET_ATON('10.0.0.0') AND INET_ATON('10.0.0.31')", true},
      {"dip", "host 10.0.0.5 or dst port 53",
       "sip=INET_ATON('10.0.0.5') OR dip=INET_ATON('10.0.0.5') OR dp=53", true},
      {"dip", "not proto udp and bytes > 2000", "proto<>17 AND bytes>2000", true},
      {"sip", "port 1000-1100 and not (app 443 or app backup)",
       "(sp BETWEEN 1000 AND 1100 OR dp BETWEEN 1000 AND 1100) AND app NOT IN (443,300003)", true},
      {"sip", "in if 2 and out if 11", "sif=2 AND dif=11", true},
      {"dp", "src as 64501", "sas=64501", false},
      {"sp", "rt 192.0.2.2 and packets <= 5", "rt=INET_ATON('192.0.2.2') AND pck<=5", false},
      {"sip6", "src net 2001:db8::/120 and proto tcp",
       "sip6 BETWEEN INET6_ATON('2001:db8::') AND INET6_ATON('2001:db8::ff') AND proto=6", true},
      {"dip6", "dst host 2001:db8::105", "dip6=INET6_ATON('2001:db8::105')", true},
      {"sip,dp", "proto tcp", "proto=6", true},
      {"pair,proto", "dst net 192.168.0.0/28",
       "dip BETWEEN INET_ATON('192.168.0.0') AND INET_ATON('192.168.0.15')", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.by) + " where " + c.where);
    std::vector<std::string> cols = split(c.by, ',');
    if (cols[0] == "pair") cols = {"sip", "dip", cols[1]};
    std::string grouped, selected;
    std::vector<std::string> csv_columns;
    for (const std::string& k : cols) {
      const bool v6 = k == "sip6" || k == "dip6";
      grouped += (grouped.empty() ? "" : ",") + k;
      selected += (selected.empty() ? "" : ",") + (v6 ? "HEX(" + k + ")" : k);
      csv_columns.push_back(k == "dp" ? "destination port" : k == "sp" ? "source port" : k);
    }
    const std::string family =
        cols[0] == "sip6" || cols[0] == "dip6" ? " AND " + cols[0] + "<>''" : std::string();
    const auto want =
        db_->rows("SELECT " + selected + ",SUM(bytes),SUM(pck),COUNT(*) FROM " + rows_of(l7_, c.daily) +
                  " WHERE (" + c.condition + ")" + family + " GROUP BY " + grouped);
    ASSERT_FALSE(want.empty());
    std::string out, err;
    ASSERT_EQ(velmctl(std::string("top --collector edge --by ") + c.by + " -n 100000 --format csv" + range() +
                          " --where '" + c.where + "'",
                      &out, &err),
              0)
        << out << err;
    EXPECT_EQ(top_groups(out, csv_columns), sql_groups(want, cols.size())) << err;
    EXPECT_EQ(err.find("refused: ") == std::string::npos, c.daily) << err;
    if (!c.daily) {
      EXPECT_NE(err.find("so the filter cannot be answered for this part"), std::string::npos) << err;
    }
  }
}

// The trailing words are the filter as well; traffic sums every minute of the tables it keeps.
TEST_F(Investigate, TrafficAndTrailingFilterWordsEqualTheHandWrittenSums) {
  const std::string want_bytes =
      db_->value("SELECT SUM(bytes) FROM " + rows_of(l7_, true) + " WHERE proto=6 AND dp=443");
  std::string out, err;
  ASSERT_EQ(
      velmctl("traffic --collector 7 --step day --format json" + range() + " proto tcp and dst port 443",
              &out, &err),
      0)
      << out << err;
  EXPECT_NE(out.find("\"total\":{\"bytes\":" + want_bytes + ","), std::string::npos) << out;
  EXPECT_EQ(out.find("x_util: "), std::string::npos) << out;
  // Top takes the same words after its options.
  ASSERT_EQ(velmctl("top --collector 7 --by proto --format csv" + range() + " proto tcp and dst port 443",
                    &out, &err),
            0)
      << err;
  auto rows = lines(out);
  ASSERT_EQ(rows.size(), 2u) << out;
  EXPECT_EQ(split(rows[1], ',').at(2), want_bytes) << out;
}

// Several collectors, each answered from its own server, summed exactly: the hand-written sums of
// both servers added up here.
TEST_F(Investigate, TopOverCollectorsOnTwoServersSumsEachOnesOwnTables) {
  for (const char* which : {"all", "7,far"}) {
    SCOPED_TRACE(which);
    std::map<std::string, std::vector<uint64_t>> sums;
    for (auto [db, l] : {std::pair{db_, &l7_}, std::pair{flows8_, &l8_}})
      for (const auto& r : db->rows("SELECT dip,SUM(bytes),SUM(pck),COUNT(*) FROM " + rows_of(*l, true) +
                                    " WHERE proto=17 GROUP BY dip")) {
        auto& s = sums[r[0]];
        s.resize(3);
        for (int i = 0; i < 3; ++i) s[i] += std::stoull(r[i + 1]);
      }
    std::vector<std::pair<std::string, std::vector<uint64_t>>> order(sums.begin(), sums.end());
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      if (a.second[0] != b.second[0]) return a.second[0] > b.second[0];
      if (a.second[1] != b.second[1]) return a.second[1] > b.second[1];
      return std::stoull(a.first) < std::stoull(b.first);
    });
    std::string out, err;
    ASSERT_EQ(velmctl(std::string("top --collector ") + which + " --by dip -n 5 --format csv" + range() +
                          " --where 'proto udp'",
                      &out, &err),
              0)
        << out << err;
    auto rows = lines(out);
    ASSERT_EQ(rows.size(), 6u) << out << err;
    for (size_t i = 0; i < 5; ++i) {
      const auto cells = split(rows[i + 1], ',');
      EXPECT_EQ(cells.at(1), order[i].first) << rows[i + 1];
      EXPECT_EQ(cells.at(2), std::to_string(order[i].second[0])) << rows[i + 1];
      EXPECT_EQ(cells.at(3), std::to_string(order[i].second[1])) << rows[i + 1];
      EXPECT_EQ(cells.at(4), std::to_string(order[i].second[2])) << rows[i + 1];
    }
    EXPECT_NE(err.find("collector 8: hourly h8_"), std::string::npos) << err;
  }
}

// The stored rows that match, largest first, bounded; IPv6 addresses readable.
TEST_F(Investigate, FlowsListTheMatchingRowsLargestFirst) {
  const auto want =
      db_->rows("SELECT bytes,pck,st FROM " + rows_of(l7_, true) +
                " WHERE sip6 BETWEEN INET6_ATON('2001:db8::') AND INET6_ATON('2001:db8::f') AND "
                "dp=443 ORDER BY bytes DESC,st DESC,sip,dip,sp,dp,proto LIMIT 1000");
  ASSERT_GT(want.size(), 3u);
  std::string out, err;
  ASSERT_EQ(velmctl("flows --collector edge --sort bytes -n 1000 --format csv" + range() +
                        " src net 2001:db8::/124 and dst port 443",
                    &out, &err),
            0)
      << out << err;
  auto rows = lines(out);
  ASSERT_EQ(rows.size(), want.size() + 1) << out;
  const auto head = split(rows[0], ',');
  ASSERT_EQ(head.at(0), "time");
  ASSERT_EQ(head.at(1), "st");
  for (size_t i = 0; i < want.size(); ++i) {
    const auto cells = split(rows[i + 1], ',');
    ASSERT_EQ(cells.size(), head.size()) << rows[i + 1];
    EXPECT_EQ(cells[7], want[i][0]) << rows[i + 1];
    EXPECT_EQ(cells[8], want[i][1]) << rows[i + 1];
    EXPECT_EQ(cells[3].rfind("2001:db8::", 0), 0u) << rows[i + 1];
    EXPECT_EQ(cells[6], "443") << rows[i + 1];
  }
  // The bound and the default order (newest first).
  ASSERT_EQ(velmctl("flows --collector edge -n 3 --format csv" + range(), &out, &err), 0) << err;
  rows = lines(out);
  ASSERT_EQ(rows.size(), 4u) << out;
  const std::string newest = db_->value("SELECT MAX(st) FROM " + rows_of(l7_, true));
  EXPECT_EQ(split(rows[1], ',').at(1), newest);
  // Columns a table lacks show as absent, not as zero.
  ASSERT_EQ(
      velmctl("flows --collector edge -n 2 --sort bytes --format csv --from @" + std::to_string(l7_.from) +
                  " --to @" + std::to_string(l7_.from + 86400) + " 'src net 10.0.0.0/8'",
              &out, &err),
      0)
      << err;
  rows = lines(out);
  ASSERT_EQ(rows.size(), 3u) << out;
  const auto cells = split(rows[1], ',');
  EXPECT_EQ(cells.at(12), "") << rows[1];  // sas
  EXPECT_EQ(cells.at(14), "") << rows[1];  // exporter
}

// Mistakes in a filter are refused with their position, before any statement; the filter never
// becomes SQL text.
TEST_F(Investigate, BadFiltersAreRefusedWithTheirPosition) {
  struct Case {
    const char* args;
    const char* message;
  } cases[] = {
      {"top --by sip --where '(proto tcp'", "the filter is wrong at 1: this '(' is not closed"},
      {"top --by sip 'dst port 70000'", "at 10: '70000' is out of range for a port"},
      {"flows 'net 10.0.0.0/40'", "at 5: the prefix length of '10.0.0.0/40' must be 0..32"},
      {"traffic 'rt 2001:db8::1'", "at 4: 'rt' takes an IPv4 address"},
      {"flows 'app nosuch'", "at 5: unknown application 'nosuch'"},
      {"flows \"host 10.0.0.1' OR 1=1 -- \"", "at 6: expected an IPv4 or IPv6 address"},
      {"top --by sip --where 'port 1' 'port 2'", "either with --where or after the options"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out, err;
    EXPECT_EQ(velmctl(std::string(c.args) + " --collector edge" + range(), &out, &err), 2) << out << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(lines(err).size(), 1u) << err;
  }
}

}  // namespace
