// velmctl with filter expressions over what the daemon stored: nfgen streams of IPv4 and IPv6 flows
// from an IPv4 and an IPv6 exporter (127.0.0.1 and ::1) through velmd into the hourly tables of
// collector 7 (main database) and collector 8 (a second server, the scale-out layout). The stored
// hours are then carried two days back and the aggregation process of the same daemon, with its
// timers shortened, makes their daily tables (which keep no sas, das or rt). Every answer is
// compared with a hand-written statement over the same tables whose condition is written here,
// not compiled.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <set>
#include <sstream>

#include "core/calendar.h"
#include "harness.h"

namespace {

std::string n(int64_t v) {
  return std::to_string(v);
}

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

constexpr const char* kHourlyFormat = "sip,dip,proto,sp,dp,app,sif,dif,sas,das,rt,sip6,dip6,rt6";
constexpr const char* kDailyFormat = "sip,dip,proto,sp,dp,app,sif,dif,sip6,dip6,rt6";
// Days the stored hours are carried back: far from the daemon's open hours whatever the time.
constexpr int32_t kDaysBack = 2;

// What one collector's part of the stream became: its hourly tables as the data process left them
// and the daily tables the aggregation process made of the same rows two days earlier.
struct Layout {
  std::vector<std::string> hourly;
  std::vector<std::string> daily;
  int64_t from = 0, to = 0;  // the daily tables' first second; one past the hourly tables' last
};

struct Stored {
  uint64_t rows = 0, bytes = 0;
};

Stored stored(harness::TestDatabase& db, unsigned cid) {
  Stored s;
  for (const auto& t : db.rows("SELECT name FROM x_table WHERE name LIKE 'h" + n(cid) + "\\_%'")) {
    const auto r = db.rows("SELECT COUNT(*),COALESCE(SUM(bytes),0) FROM " + t[0]);
    s.rows += std::stoull(r[0][0]);
    s.bytes += std::stoull(r[0][1]);
  }
  return s;
}

using Copies = std::map<std::string, std::vector<std::string>>;  // daily table -> its hours

// Each stored hour of `cid` copied into the hourly table of the same hour kDaysBack days earlier,
// registered with an empty flag as the data process leaves a closed hour, for the aggregation.
Copies carry_back(harness::TestDatabase& db, unsigned cid, Layout* l) {
  Copies copies;
  for (const auto& r : db.rows("SELECT name,st,et FROM x_table WHERE name LIKE 'h" + n(cid) + "\\_%'")) {
    if (db.value("SELECT COUNT(*) FROM " + r[0]) == "0") continue;
    l->to = std::max<int64_t>(l->to, std::stoll(r[2]) + 1);
    char name[64], daily[64];
    table_name_for_time('h', cid, table_start_time(r[0].c_str()) - kDaysBack * 86400, name, sizeof name);
    const int64_t shift = table_start_time(name) - table_start_time(r[0].c_str());
    db.exec("CREATE TABLE " + std::string(name) + " LIKE " + r[0]);
    db.exec("INSERT INTO " + std::string(name) + " SELECT * FROM " + r[0]);
    db.exec("UPDATE " + std::string(name) + " SET st=st+" + n(shift));
    db.exec("INSERT INTO x_table (name,id_db,field,flag,st,et) SELECT '" + std::string(name) +
            "',id_db,field,'',st+" + n(shift) + ",et+" + n(shift) + " FROM x_table WHERE name='" + r[0] +
            "'");
    table_name_for_time('d', cid, table_start_time(name), daily, sizeof daily);
    copies[daily].push_back(name);
  }
  l->from = INT64_MAX;
  for (const auto& [d, hours] : copies) l->from = std::min<int64_t>(l->from, table_start_time(d.c_str()));
  return copies;
}

// The daily tables hold every hour carried back, and no aggregation into them is unfinished.
bool aggregated(harness::TestDatabase& db, const Copies& copies) {
  for (const auto& [d, hours] : copies) {
    const auto r = db.rows("SELECT agg_c,agg_w FROM x_table WHERE name='" + d + "'");
    if (r.empty() || !r[0][1].empty()) return false;
    for (const std::string& h : hours)
      if (r[0][0].find(h) == std::string::npos) return false;
  }
  return true;
}

class Investigate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    second_ = new harness::PrivateServer();
    ASSERT_TRUE(second_->start());
    db_ = new harness::TestDatabase("inv");
    flows8_ = new harness::TestDatabase("inv8", second_->address());
    dir_ = harness::temp_dir("velm-inv");
    const int port7 = harness::free_port(SOCK_DGRAM);
    const int port8 = harness::free_port(SOCK_DGRAM);
    // No weekly or monthly tables: the days aggregated stay answered by their daily tables alone.
    const std::string levels = std::string(",'") + kHourlyFormat + "','" + kDailyFormat + "',0,0,-1)";
    db_->exec(
        "INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port,fh,fd,nw,nm,rfd) VALUES (7,1,0,'edge',1," +
        n(port7) + levels + ",(8,1,1,'far',1," + n(port8) + levels);
    // Conversations with port 873 are the application "backup".
    db_->exec("INSERT INTO x_app (id,name) VALUES (3,'backup')");
    db_->exec("INSERT INTO x_appr (id_app,proto,dpl) VALUES (3,6,873)");
    const std::string extra = "[database_1]\nhostname=" + second_->address().host +
                              "\nport=" + n(second_->address().port) + "\ndatabase=" + flows8_->name() +
                              "\nusername=root\npassword=\n";
    std::string config = harness::velmd_config(*db_, 1, dir_ + "/velmd.pid", "LOG_INFO", extra);
    config.replace(config.find("[main]\n"), 7, "[main]\ntest_time_divisor=15\n");
    harness::write_file(dir_ + "/velmd.conf", config);

    uint64_t sent7 = 0, sent8 = 0;
    {
      harness::Process velmd({harness::binary_path("velmd"), "-d", "-c", dir_ + "/velmd.conf"},
                             dir_ + "/velmd.log");
      for (int port : {port7, port8})
        ASSERT_TRUE(velmd.wait_for_log("udp socket created - port " + n(port), 30)) << velmd.log();
      ASSERT_TRUE(harness::eventually(
          [&] {
            const std::string log = velmd.log();
            size_t k = 0;
            for (size_t at = log.find("using hourly tables"); at != std::string::npos;
                 at = log.find("using hourly tables", at + 1))
              ++k;
            return k >= 2;
          },
          30))
          << velmd.log();
      // Both families, ports, interfaces and AS numbers that the filters below pick from; some
      // keys shared between the collectors and some not.
      const std::string mix =
          " --version 9 --ipv6 30 --rate 20000 --src-net 10.0.0.0/26 --dst-net 192.168.0.0/27"
          " --src-net6 2001:db8::/119 --dst-net6 2001:db8::100/124 --src-ports 1000-1199"
          " --dst-ports 53,443,873,1050,8080 --ifaces 12 --as 64500-64504 --proto tcp:50,udp:40,icmp:10";
      // 192.168.0.250 leads collector 7 by far and is far below the top of collector 8: a sum of
      // each collector's top N alone would miss its bytes there.
      const std::string big =
          " --version 5 --src-net 10.0.0.1/32 --dst-net 192.168.0.250/32 --proto udp --dst-ports 53";
      const struct {
        std::string args;
        std::string to;
        uint64_t* sent;
      } streams[] = {
          {mix + " --flows 6000 --seed 1", "127.0.0.1:" + n(port7), &sent7},
          {mix + " --flows 3000 --seed 2", "[::1]:" + n(port7), &sent7},
          {big + " --flows 3 --bytes 500000000-500000000 --packets 500000-500000", "127.0.0.1:" + n(port7),
           &sent7},
          {mix + " --flows 6000 --seed 3", "127.0.0.1:" + n(port8), &sent8},
          {big + " --flows 1 --bytes 1000-1000 --packets 1-1", "127.0.0.1:" + n(port8), &sent8},
      };
      for (const auto& s : streams) {
        std::string out;
        ASSERT_EQ(harness::run_command(harness::binary_path("tools/nfgen/nfgen") + s.args + " " + s.to, &out),
                  0)
            << out;
        *s.sent += harness::printed_totals(out)["flows"];
      }
      ASSERT_EQ(sent7, 9003u);
      // Every flow lies within one minute: one stored row each.
      ASSERT_TRUE(harness::eventually([&] { return stored(*db_, 7).rows == sent7; }, 60))
          << stored(*db_, 7).rows << " of " << sent7 << "\n"
          << velmd.log();
      ASSERT_TRUE(harness::eventually([&] { return stored(*flows8_, 8).rows == sent8; }, 60))
          << stored(*flows8_, 8).rows << " of " << sent8 << "\n"
          << velmd.log();
      velmd.signal(SIGTERM);
      ASSERT_EQ(velmd.wait(60), 0) << velmd.log();
    }

    const Copies copies7 = carry_back(*db_, 7, &l7_);
    const Copies copies8 = carry_back(*flows8_, 8, &l8_);
    ASSERT_FALSE(copies7.empty());
    ASSERT_FALSE(copies8.empty());
    {
      harness::Process velmd({harness::binary_path("velmd"), "-d", "-c", dir_ + "/velmd.conf"},
                             dir_ + "/velmd-aggregation.log");
      ASSERT_TRUE(harness::eventually(
          [&] { return aggregated(*db_, copies7) && aggregated(*flows8_, copies8); }, 180))
          << velmd.log();
      velmd.signal(SIGTERM);
      ASSERT_EQ(velmd.wait(60), 0) << velmd.log();
    }
    // The daily tables hold every byte of their hours; without the copies they answer those days.
    for (auto [db, copies, l] : {std::tuple{db_, &copies7, &l7_}, std::tuple{flows8_, &copies8, &l8_}}) {
      for (const auto& [d, hours] : *copies) {
        std::string sum = "0";
        for (const std::string& h : hours) sum += "+(SELECT SUM(bytes) FROM " + h + ")";
        ASSERT_EQ(db->value("SELECT " + sum), db->value("SELECT SUM(bytes) FROM " + d)) << d;
        for (const std::string& h : hours) {
          db->exec("DROP TABLE " + h);
          db->exec("DELETE FROM x_table WHERE name='" + h + "'");
          db_->exec("DELETE FROM x_table WHERE name='" + h + "'");
        }
        l->daily.push_back(d);
      }
      for (const auto& r : db->rows("SELECT name FROM x_table WHERE name LIKE 'h" +
                                    std::string(l == &l7_ ? "7" : "8") + "\\_%' ORDER BY st"))
        l->hourly.push_back(r[0]);
    }
    // One range for every query: the carried-back days and today's hours of both collectors.
    l7_.from = l8_.from = std::min(l7_.from, l8_.from);
    l7_.to = l8_.to = std::max(l7_.to, l8_.to);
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

  static std::string range() { return " --from @" + n(l7_.from) + " --to @" + n(l7_.to); }

  // The union of a collector's tables, for hand-written statements (the daily tables' missing
  // columns as NULL).
  static std::string rows_of(const Layout& l, bool with_daily) {
    std::string u;
    for (const std::string& t : l.hourly)
      u += (u.empty() ? "" : " UNION ALL ") +
           ("SELECT st,bytes,pck,sip,dip,proto,app,sp,dp,sif,dif,sas,das,rt,sip6,dip6,rt6 FROM " + t);
    if (with_daily)
      for (const std::string& t : l.daily)
        u += " UNION ALL SELECT st,bytes,pck,sip,dip,proto,app,sp,dp,sif,dif,NULL,NULL,NULL,sip6,dip6,rt6 "
             "FROM " +
             t;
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
// column the key or the filter names are refused, so the hand-written statement leaves the daily
// tables out.
TEST_F(Investigate, TopWithAFilterEqualsTheHandWrittenStatement) {
  struct Case {
    const char* by;
    const char* where;
    const char* condition;  // written by hand over the same columns
    bool daily;             // the daily tables keep every column the key and the filter name
  } cases[] = {
      {"sip", "proto tcp and dst port 443", "proto=6 AND dp=443", true},
      {"sip", "src net 10.0.0.0/27", "sip BETWEEN INET_ATON('10.0.0.0') AND INET_ATON('10.0.0.31')", true},
      {"dip", "host 10.0.0.5 or dst port 53",
       "sip=INET_ATON('10.0.0.5') OR dip=INET_ATON('10.0.0.5') OR dp=53", true},
      {"dip", "not proto udp and bytes > 2000", "proto<>17 AND bytes>2000", true},
      {"sip", "port 1000-1100 and not (app 443 or app backup)",
       "(sp BETWEEN 1000 AND 1100 OR dp BETWEEN 1000 AND 1100) AND app NOT IN (443,300003)", true},
      {"sip", "app backup", "app=300003", true},
      {"sip", "in if 2 and out if 11", "sif=2 AND dif=11", true},
      {"dp", "src as 64501", "sas=64501", false},
      {"sp", "rt 127.0.0.1 and packets <= 5", "rt=INET_ATON('127.0.0.1') AND pck<=5", false},
      {"sip6", "src net 2001:db8::/120 and proto tcp",
       "sip6 BETWEEN INET6_ATON('2001:db8::') AND INET6_ATON('2001:db8::ff') AND proto=6", true},
      {"dip6", "dst host 2001:db8::105", "dip6=INET6_ATON('2001:db8::105')", true},
      {"sip,dp", "proto tcp", "proto=6", true},
      {"pair,proto", "dst net 192.168.0.0/28",
       "dip BETWEEN INET_ATON('192.168.0.0') AND INET_ATON('192.168.0.15')", true},
      // The exporter of either family beside other keys, and the IPv6 exporters alone.
      {"rt,sip", "proto udp", "proto=17", false},
      {"rt,dp", "rt6 ::1 and dst port 443 or rt 127.0.0.1 and dst port 53",
       "rt6=INET6_ATON('::1') AND dp=443 OR rt=INET_ATON('127.0.0.1') AND dp=53", false},
      {"rt6,dp", "proto tcp", "proto=6", true},
      {"dip6,rt6", "src net 2001:db8::/120",
       "sip6 BETWEEN INET6_ATON('2001:db8::') AND INET6_ATON('2001:db8::ff')", true},
      {"sip,rt6", "rt6 ::1", "rt6=INET6_ATON('::1')", true},
  };
  const std::map<std::string, std::string> csv_column = {{"dp", "destination port"},
                                                         {"sp", "source port"},
                                                         {"sif", "input interface"},
                                                         {"dif", "output interface"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.by) + " where " + c.where);
    std::vector<std::string> cols = split(c.by, ',');
    if (cols[0] == "pair") cols = {"sip", "dip", cols[1]};
    std::string grouped, selected, family;
    std::vector<std::string> csv_columns;
    for (const std::string& k : cols) {
      const bool v6 = k == "sip6" || k == "dip6" || k == "rt6";
      grouped += (grouped.empty() ? "" : ",") + std::string(k == "rt" ? "exporter" : k);
      selected += (selected.empty() ? "" : ",") + (k == "rt" ? "IF(rt6<>'',HEX(rt6),rt) AS exporter"
                                                   : v6      ? "HEX(" + k + ")"
                                                             : k);
      if (v6) family += " AND " + k + "<>''";
      csv_columns.push_back(csv_column.count(k) ? csv_column.at(k) : k);
    }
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
      EXPECT_NE(err.find("cannot be answered for this part"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find("daily " + l7_.daily[0]), std::string::npos) << err;
    }
  }
}

// The exporter key in JSON: an IPv4 exporter as its number, an IPv6 one as the hex of rt6 in a
// string, the whole answer well formed.
TEST_F(Investigate, ExportersOfBothFamiliesInJson) {
  std::string out, err;
  ASSERT_EQ(velmctl("top --collector edge --by rt,proto -n 100 --format json" + range(), &out, &err), 0)
      << err;
  EXPECT_NE(out.find("\"exporter\":\"::1\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"rt\":\"00000000000000000000000000000001\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"exporter\":\"127.0.0.1\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"rt\":2130706433"), std::string::npos) << out;
  harness::write_file(dir_ + "/top.json", out);
  std::string check;
  EXPECT_EQ(harness::run_command(
                "python3 -c 'import json,sys; json.load(open(sys.argv[1]))' " + dir_ + "/top.json", &check),
            0)
      << check << out;
  ASSERT_EQ(velmctl("top --collector edge --by rt6 -n 100 --format json" + range(), &out, &err), 0) << err;
  EXPECT_NE(out.find("\"exporter\":\"::1\",\"rt6\":\"00000000000000000000000000000001\""), std::string::npos)
      << out;
  EXPECT_EQ(out.find("127.0.0.1"), std::string::npos) << out;
}

// The web view's drill-down names an exporter by the term of its family, and that term narrows the
// next answer to it.
TEST_F(Investigate, DrillDownTermsNameExportersOfEitherFamily) {
  const int port = harness::free_port(SOCK_STREAM);
  harness::Process serve({harness::binary_path("src/ctl/velmctl"), "serve", "-c", dir_ + "/velmd.conf",
                          "--listen", "127.0.0.1:" + n(port)},
                         dir_ + "/serve.log");
  ASSERT_TRUE(serve.wait_for_log("listening on", 30)) << serve.log();
  auto get = [&](const std::string& query) {
    std::string out;
    EXPECT_EQ(harness::run_command("curl -s -w '\\n%{http_code}' 'http://127.0.0.1:" + n(port) +
                                       "/api/top?collector=edge&from=" + n(l7_.from) + "&to=" + n(l7_.to) +
                                       query + "'",
                                   &out),
              0)
        << out;
    return out;
  };
  std::string out = get("&by=rt&n=10");
  EXPECT_NE(out.find("\"term\":\"rt6 ::1\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"term\":\"rt 127.0.0.1\""), std::string::npos) << out;
  for (const char* where : {"rt6%20%3A%3A1", "rt%20127.0.0.1"}) {
    SCOPED_TRACE(where);
    out = get(std::string("&by=rt&n=10&where=") + where);
    EXPECT_EQ(out.substr(out.size() - 3), "200") << out;
    EXPECT_EQ(out.find(where[2] == '6' ? "127.0.0.1" : "::1"), std::string::npos) << out;
  }
  out = get("&by=rt6&n=10");
  EXPECT_EQ(out.substr(out.size() - 3), "200") << out;
  EXPECT_NE(out.find("\"key\":[\"::1\"],\"raw\":[\"00000000000000000000000000000001\"],\"term\":\"rt6 ::1\""),
            std::string::npos)
      << out;
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(10), 0) << serve.log();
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
  // IPv6 terms over both levels: the same sum of the IPv6 exporter's IPv6 flows.
  const std::string want6 =
      db_->value("SELECT SUM(bytes) FROM " + rows_of(l7_, true) +
                 " WHERE rt6=INET6_ATON('::1') AND sip6 BETWEEN INET6_ATON('2001:db8::') AND "
                 "INET6_ATON('2001:db8:ffff:ffff:ffff:ffff:ffff:ffff')");
  ASSERT_EQ(velmctl("traffic --collector 7 --step hour --format json" + range() +
                        " rt6 ::1 and src net 2001:db8::/32",
                    &out, &err),
            0)
      << out << err;
  EXPECT_NE(out.find("\"total\":{\"bytes\":" + want6 + ","), std::string::npos) << out;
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
    // The crafted destination: first of the sum, and present on the second server by a single row.
    ASSERT_EQ(order[0].first, "3232235770");
    ASSERT_EQ(flows8_->value("SELECT COUNT(*) FROM " + rows_of(l8_, false) + " WHERE dip=3232235770"), "1");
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
    EXPECT_NE(err.find("collector 8: daily d8_"), std::string::npos) << err;
  }
}

// The stored rows that match, largest first, bounded; IPv6 addresses readable.
TEST_F(Investigate, FlowsListTheMatchingRowsLargestFirst) {
  const auto want =
      db_->rows("SELECT bytes,pck,st,INET6_NTOA(sip6) FROM " + rows_of(l7_, true) +
                " WHERE sip6 BETWEEN INET6_ATON('2001:db8::') AND INET6_ATON('2001:db8::f') AND "
                "dp=443 ORDER BY bytes DESC,st DESC LIMIT 1000");
  ASSERT_GT(want.size(), 3u);
  ASSERT_LT(want.size(), 1000u);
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
  // Every matching row once, largest first (rows of equal bytes in either order).
  std::multiset<std::vector<std::string>> listed, wanted;
  for (size_t i = 0; i < want.size(); ++i) {
    const auto cells = split(rows[i + 1], ',');
    ASSERT_EQ(cells.size(), head.size()) << rows[i + 1];
    EXPECT_EQ(cells[7], want[i][0]) << rows[i + 1];
    EXPECT_EQ(cells[6], "443") << rows[i + 1];
    listed.insert({cells[7], cells[8], cells[1], cells[3]});
    wanted.insert(want[i]);
  }
  EXPECT_EQ(listed, wanted);
  // The bound and the default order (newest first).
  ASSERT_EQ(velmctl("flows --collector edge -n 3 --format csv" + range(), &out, &err), 0) << err;
  rows = lines(out);
  ASSERT_EQ(rows.size(), 4u) << out;
  const std::string newest = db_->value("SELECT MAX(st) FROM " + rows_of(l7_, true));
  EXPECT_EQ(split(rows[1], ',').at(1), newest);
  // Columns a table lacks show as absent, not as zero: the day of the daily tables alone.
  ASSERT_EQ(
      velmctl("flows --collector edge -n 2 --sort bytes --format csv --from @" + n(l7_.from) + " --to @" +
                  n(table_end_time(l7_.daily[0].c_str()) + 1) + " 'src net 10.0.0.0/8 and not rt6 ::1'",
              &out, &err),
      0)
      << err;
  rows = lines(out);
  ASSERT_EQ(rows.size(), 3u) << out;
  const auto cells = split(rows[1], ',');
  EXPECT_EQ(cells.at(12), "") << rows[1];         // sas
  EXPECT_EQ(cells.at(14), "") << rows[1];         // exporter
  EXPECT_EQ(cells.at(3), "10.0.0.1") << rows[1];  // the largest: the crafted flows of 127.0.0.1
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
