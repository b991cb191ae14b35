// The web view of velmctl serve against a database filled through the real daemon by nfgen: its
// JSON answers refuse what they must, and headless Chromium (web_browser.py) checks from the pages
// themselves the graph, the top talkers (against velmctl top), a click on a bar, the incidents and
// a collector named with markup. Screenshots go to web-view-shots/ in the build tree.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const char kMarkupName[] = "<img src=x onerror=alert(1)>";

struct HttpReply {
  int status = 0;
  std::string body;
};

HttpReply http(int port, const std::string& request) {
  HttpReply r;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return r;
  }
  (void)!write(fd, request.data(), request.size());
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  if (text.rfind("HTTP/1.", 0) == 0) r.status = atoi(text.c_str() + 9);
  const size_t body = text.find("\r\n\r\n");
  if (body != std::string::npos) r.body = text.substr(body + 4);
  return r;
}

HttpReply get(int port, const std::string& path, const std::string& headers = "",
              const std::string& host = "127.0.0.1") {
  return http(port, "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\n" +
                        headers + "Connection: close\r\n\r\n");
}

class WebView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new harness::TestDatabase("web");
    dir_ = harness::temp_dir("velm-web");
    const int port = harness::free_port(SOCK_DGRAM);
    db_->exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (7,1,0,'edge',1," +
              std::to_string(port) + "),(8,1,0,'" + kMarkupName + "',0," + std::to_string(port + 1) + ")");
    // Eight days of per-minute history, as the packaged configuration keeps.
    std::string config = harness::velmd_config(*db_, 1, dir_ + "/velmd.pid", "LOG_INFO");
    const size_t main_at = config.find("[main]\n");
    ASSERT_NE(main_at, std::string::npos) << config;
    config.insert(main_at + 7, "util_history = 691200\n");
    harness::write_file(dir_ + "/velmd.conf", config);
    {
      harness::Process velmd({harness::binary_path("velmd"), "-d", "-c", dir_ + "/velmd.conf"},
                             dir_ + "/velmd.log");
      ASSERT_TRUE(velmd.wait_for_log("using hourly tables", 30)) << velmd.log();
      // Three bursts a few minutes apart in export time: minutes with traffic and minutes without.
      uint64_t sent = 0;
      const long now = time(nullptr);
      for (long back : {540L, 300L, 60L}) {
        std::string out;
        ASSERT_EQ(harness::run_command(harness::binary_path("tools/nfgen/nfgen") +
                                           " --flows 1500 --rate 3000 --seed " + std::to_string(back) +
                                           " --now " + std::to_string(now - back) +
                                           " --src-net 10.0.0.0/27 --dst-net 192.168.0.0/27 127.0.0.1:" +
                                           std::to_string(port) + " 2>/dev/null",
                                       &out),
                  0)
            << out;
        sent += std::stoull(out.substr(out.find("\nbytes=") + 7));
      }
      ASSERT_TRUE(harness::eventually(
          [sent] {
            return db_->value("SELECT COALESCE(SUM(v),0) FROM x_util WHERE cid=7 AND t='b'") ==
                   std::to_string(sent);
          },
          90))
          << velmd.log();
      bytes_ = sent;
      velmd.signal(SIGTERM);
      ASSERT_EQ(velmd.wait(30), 0) << velmd.log();
    }
    first_ = std::stoll(db_->value("SELECT MIN(dt) FROM x_util WHERE cid=7"));
    last_ = std::stoll(db_->value("SELECT MAX(dt) FROM x_util WHERE cid=7"));
    busiest_ = std::stoll(db_->value(
        "SELECT dt FROM x_util WHERE cid=7 AND t='b' GROUP BY dt ORDER BY SUM(v) DESC,dt LIMIT 1"));
    // An incident as the correlation leaves it, with alerts of both collectors and a finding; an
    // older archived one that the incidents page leaves out, and an older open one below it.
    db_->exec(
        "INSERT INTO x_na_inc (id,st,et,srct,src,dstt,dst,severity,internal,state) VALUES "
        "(40," +
        std::to_string(first_ - 7200) + "," + std::to_string(first_ - 3600) +
        ",1,INET_ATON('198.51.100.1'),1,INET_ATON('192.168.0.1'),2,2,'new'),"
        "(41," +
        std::to_string(first_) + "," + std::to_string(last_) +
        ",1,INET_ATON('203.0.113.77'),1,INET_ATON('192.168.0.9'),4,2,'new'),"
        "(42," +
        std::to_string(first_) + "," + std::to_string(last_) +
        ",1,INET_ATON('203.0.113.78'),1,INET_ATON('192.168.0.9'),5,2,'archive')");
    db_->exec(
        "INSERT INTO x_na_al (id,cid,st,et,na,nas,srct,src,dstt,dst,prb,severity,internal,id_inc) VALUES "
        "(50,7," +
        std::to_string(first_) + "," + std::to_string(last_) +
        ",12,0,1,INET_ATON('203.0.113.77'),1,INET_ATON('192.168.0.9'),0.9,4,2,41),"
        "(51,8," +
        std::to_string(first_) + "," + std::to_string(last_) +
        ",1,0,1,INET_ATON('203.0.113.77'),1,INET_ATON('192.168.0.9'),0.5,2,2,41)");
    db_->exec("INSERT INTO x_na_an (cid,dt,na,nas,srct,src,dstt,dst,prb,id_al,id_inc) VALUES (7," +
              std::to_string(busiest_) +
              ",12,0,1,INET_ATON('203.0.113.77'),1,INET_ATON('192.168.0.9'),0.9,50,41)");
    // A closed incident between IPv6 hosts, with a finding of the other collector.
    db_->exec(
        "INSERT INTO x_na_inc (id,st,et,srct,src,dstt,dst,src6,dst6,severity,internal,state) VALUES (43," +
        std::to_string(first_ - 7200) + "," + std::to_string(first_ - 3600) +
        ",2,0,2,0,INET6_ATON('2001:db8::bad'),INET6_ATON('2001:db8:ff::9'),3,2,'closed')");
    db_->exec("INSERT INTO x_na_an (cid,dt,na,nas,srct,src,dstt,dst,src6,dst6,prb,id_al,id_inc) VALUES (8," +
              std::to_string(first_ - 3600) +
              ",12,0,2,0,2,0,INET6_ATON('2001:db8::bad'),INET6_ATON('2001:db8:ff::9'),0.9,0,43)");

    // A day of per-minute history of a third collector as the data process leaves it in x_util
    // (three publications a minute), up to the current minute: the 24-hour graph comes from it.
    day_to_ = time(nullptr) / 60 * 60;
    db_->exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (9,1,0,'history',0," +
              std::to_string(port + 2) + ")");
    db_->exec("INSERT INTO x_util (cid,dt,t,v) SELECT 9," + std::to_string(day_to_ - 86400) +
              "+(seq DIV 3)*60,IF(seq%2,'p','b'),1+(seq DIV 3)%97 FROM seq_0_to_" +
              std::to_string(1440 * 3 - 1));
    day_bytes_ = std::stoull(db_->value("SELECT SUM(v) FROM x_util WHERE cid=9 AND t='b'"));
    // As the aggregation process of unit 1 publishes it after eight days with the setting; the
    // same day of collector 10 (unit 2) whose setting was raised three hours ago.
    db_->exec("INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (10,2,0,'raised',0," +
              std::to_string(port + 3) + ")");
    db_->exec("INSERT INTO x_util (cid,dt,t,v) SELECT 10,dt,t,v FROM x_util WHERE cid=9");
    db_->exec("REPLACE INTO x_stat (id,name,value) VALUES ('u1_a0','util_whole_from','" +
              std::to_string(day_to_ - 691200) + "'),('u2_a0','util_whole_from','" +
              std::to_string(day_to_ - 3 * 3600) + "')");

    // The range of the page: whole minutes around the stored ones.
    from_ = first_ - 600;
    to_ = last_ + 300;
    web_port_ = harness::free_port(SOCK_STREAM);
    // Without --web-dir: the velmctl of a build tree finds the pages of its source tree.
    serve_ = std::make_unique<harness::Process>(
        std::vector<std::string>{harness::binary_path("src/ctl/velmctl"), "serve", "-c", dir_ + "/velmd.conf",
                                 "--listen", "127.0.0.1:" + std::to_string(web_port_)},
        dir_ + "/serve.log");
    ASSERT_TRUE(serve_->wait_for_log("listening on", 30)) << serve_->log();
  }
  static void TearDownTestSuite() {
    if (serve_) {
      serve_->signal(SIGTERM);
      EXPECT_EQ(serve_->wait(10), 0) << serve_->log();
      serve_.reset();
    }
    delete db_;
    harness::run_command("rm -rf " + dir_, nullptr);
  }

  static std::string velmctl(const std::string& arguments) {
    std::string out;
    EXPECT_EQ(harness::run_command(harness::binary_path("src/ctl/velmctl") + " -c " + dir_ + "/velmd.conf " +
                                       arguments + " 2>/dev/null",
                                   &out),
              0)
        << arguments << ": " << out;
    return out;
  }

  static harness::TestDatabase* db_;
  static std::string dir_;
  static uint64_t bytes_, day_bytes_;
  static int64_t first_, last_, busiest_, from_, to_, day_to_;
  static int web_port_;
  static std::unique_ptr<harness::Process> serve_;
};

harness::TestDatabase* WebView::db_ = nullptr;
std::string WebView::dir_;
uint64_t WebView::bytes_ = 0, WebView::day_bytes_ = 0;
int64_t WebView::first_ = 0, WebView::last_ = 0, WebView::busiest_ = 0, WebView::from_ = 0, WebView::to_ = 0,
        WebView::day_to_ = 0;
int WebView::web_port_ = 0;
std::unique_ptr<harness::Process> WebView::serve_;

TEST_F(WebView, PagesInChromiumShowWhatTheDatabaseHolds) {
  const std::string top = velmctl("top --collector 7 --by sip -n 10 --from @" + std::to_string(from_) +
                                  " --to @" + std::to_string(to_) + " --format json");
  const std::string top_minute =
      velmctl("top --collector 7 --by sip -n 10 --from @" + std::to_string(busiest_) + " --to @" +
              std::to_string(busiest_ + 60) + " --format json");
  // The filter box and a drill-down into the first row: velmctl's answers for the same filters.
  const std::string range = " --from @" + std::to_string(from_) + " --to @" + std::to_string(to_);
  const std::string filtered =
      velmctl("top --collector 7 --by sip -n 10 --format json" + range + " proto tcp");
  const size_t at = filtered.find("\"source\":\"");
  ASSERT_NE(at, std::string::npos) << filtered;
  const std::string drill =
      "proto tcp and src host " + filtered.substr(at + 10, filtered.find('"', at + 10) - at - 10);
  const std::string traffic = velmctl("traffic --collector 7 --format json" + range + " proto tcp");
  const size_t total = traffic.find("\"total\":{\"bytes\":");
  ASSERT_NE(total, std::string::npos) << traffic;
  const std::string filter =
      ",\"filter\":{\"where\":\"proto tcp\",\"top\":" + filtered +
      ",\"bytes\":" + traffic.substr(total + 17, traffic.find(',', total) - total - 17) +
      ",\"flows\":" + velmctl("flows --collector 7 -n 100 --format json" + range + " proto tcp") +
      ",\"drill\":\"" + drill +
      "\",\"drill_top\":" + velmctl("top --collector 7 --by sip -n 10 --format json" + range + " " + drill) +
      ",\"drill_flows\":" + velmctl("flows --collector 7 -n 100 --format json" + range + " " + drill) + "}";
  const std::string expect =
      "{\"collector\":7,\"from\":" + std::to_string(from_) + ",\"to\":" + std::to_string(to_) +
      ",\"minutes\":" + std::to_string((to_ - from_) / 60) + ",\"bytes\":" + std::to_string(bytes_) +
      ",\"minute\":" + std::to_string(busiest_) + ",\"top\":" + top + ",\"top_minute\":" + top_minute +
      ",\"incident\":41,\"incident_source\":\"203.0.113.77\",\"open_incidents\":[41,40],"
      "\"collectors\":{\"7\":\"edge\",\"8\":\"<img src=x onerror=alert(1)>\"}" +
      ",\"history\":{\"collector\":9,\"from\":" + std::to_string(day_to_ - 86400) +
      ",\"to\":" + std::to_string(day_to_) + ",\"minutes\":1440,\"bytes\":" + std::to_string(day_bytes_) +
      ",\"old_from\":" + std::to_string(day_to_ - 9 * 86400) + ",\"old_to\":" + std::to_string(day_to_) +
      ",\"hint\":\"per-minute history kept: 8 d; before \"}" + filter + "}";
  harness::write_file(dir_ + "/expect.json", expect);
  std::string out;
  const int rc =
      harness::run_command("python3 " + harness::source_path("tests/integration/web_browser.py") +
                               " --base http://127.0.0.1:" + std::to_string(web_port_) + " --expect " + dir_ +
                               "/expect.json --shots " + harness::binary_path("web-view-shots"),
                           &out);
  EXPECT_EQ(rc, 0) << out << "\nserve log:\n" << serve_->log();
}

TEST_F(WebView, ApiAnswersAndRefusals) {
  const std::string range = "&from=" + std::to_string(from_) + "&to=" + std::to_string(to_);
  struct Case {
    std::string path;
    int status;
    std::string contains;
  } cases[] = {
      {"/api/traffic?collector=7" + range, 200, "\"bytes\":" + std::to_string(bytes_)},
      {"/api/top?collector=edge&by=pair&n=3" + range, 200, "\"key\":\"pair\""},
      {"/api/traffic?collector=7&last=7d&step=hour", 200, "\"bytes\":" + std::to_string(bytes_)},
      {"/api/traffic?collector=edge&last=24h", 200, "\"bytes\":" + std::to_string(bytes_)},
      {"/api/traffic?collector=9&from=" + std::to_string(day_to_ - 86400) + "&to=" + std::to_string(day_to_),
       200, "\"bytes\":" + std::to_string(day_bytes_) + ",\"packets\""},
      {"/api/traffic?collector=9&from=" + std::to_string(day_to_ - 86400) + "&to=" + std::to_string(day_to_),
       200, "\"hint\":\"\""},
      {"/api/traffic?collector=9&last=9d&step=hour", 200, "\"hint\":\"per-minute history kept: 8 d; before "},
      {"/api/traffic?collector=10&from=" + std::to_string(day_to_ - 86400) + "&to=" + std::to_string(day_to_),
       200, "\"whole_from\":" + std::to_string(day_to_ - 3 * 3600) + ","},
      {"/api/traffic?collector=10&from=" + std::to_string(day_to_ - 86400) + "&to=" + std::to_string(day_to_),
       200, "\"hint\":\"per-minute history kept: 3 h; before "},
      {"/api/collectors", 200, "\"name\":\"<img src=x onerror=alert(1)>\""},
      {"/api/incidents", 200, "\"id\":41"},
      {"/api/incidents?state=all", 200,
       "\"source\":\"2001:db8::bad\",\"destination\":\"2001:db8:ff::9\",\"where\":\"external\",\"state\":"
       "\"closed\""},
      {"/api/incidents?state=all", 200,
       "\"source\":\"2001:db8::bad\",\"destination\":\"2001:db8:ff::9\",\"probability\""},
      {"/api/anomalies?collector=7" + range, 200, "203.0.113.77"},
      {"/api/traffic?collector=7&last=30d&step=minute", 400, "more than 20160 points"},
      {"/api/traffic?collector=7&last=20y", 400, "not a duration"},
      {"/api/top?collector=7&by=nope" + range, 400, "unknown key"},
      {"/api/top?collector=7&from=yesterday", 400, "is not a time"},
      {"/api/top?collector=7&from=" + std::to_string(to_) + "&to=" + std::to_string(from_), 400,
       "range is empty"},
      {"/api/top?collector=7&n=0" + range, 400, "n must be"},
      {"/api/top?collector=7&n=1&n=2" + range, 400, "given twice"},
      {"/api/top?collector=7&drop=1" + range, 400, "unknown parameter 'drop'"},
      {"/api/top?collector=7&by=" + std::string(300, 'a'), 400, "too long"},
      {"/api/top?by=sip" + range, 400, "give the collector"},
      {"/api/top?collector=99" + range, 404, "no collector"},
      {"/api/top?collector=%27%20OR%201%3D1%20--" + range, 404, "no collector"},
      {"/api/incidents?state=bogus", 400, "state must be"},
      {"/api/flows?collector=7&n=5&sort=bytes&where=proto%20tcp" + range, 200, "\"proto\":\"tcp\""},
      {"/api/top?collector=7&where=dst%20port%2070000" + range, 400, "the filter is wrong at 10: '70000'"},
      {"/api/traffic?collector=7&where=%28proto%20tcp" + range, 400, "this '(' is not closed"},
      {"/api/flows?collector=7&where=host%2010.0.0.1%27%20OR%201%3D1" + range, 400,
       "expected an IPv4 or IPv6"},
      {"/api/nothing", 404, "no such answer"},
      {"/../../etc/passwd", 404, "no such page"},
  };
  for (const Case& c : cases) {
    const HttpReply r = get(web_port_, c.path);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.path << ": " << r.body;
  }
  // Without a token only this server's own names are answered: no page of another site reaches
  // it through a name that resolves to loopback.
  EXPECT_EQ(get(web_port_, "/api/collectors", "", "localhost").status, 200);
  const HttpReply rebound = get(web_port_, "/api/collectors", "", "attacker.example");
  EXPECT_EQ(rebound.status, 421);
  EXPECT_EQ(rebound.body.find("edge"), std::string::npos) << rebound.body;
  // Read-only: no other method, no request body.
  EXPECT_EQ(http(web_port_, "DELETE /api/top HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").status, 405);
  EXPECT_EQ(http(web_port_,
                 "POST /api/top HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello")
                .status,
            413);
}

TEST_F(WebView, TokenRowLimitAndListenAddressAreEnforced) {
  const std::string token_file = dir_ + "/token";
  harness::write_file(token_file, "0123456789abcdef0123\n");
  std::string out;
  ASSERT_EQ(harness::run_command("chmod 600 " + token_file, &out), 0);
  // Anything but loopback needs a token; a token readable by others is refused.
  EXPECT_EQ(harness::run_command(harness::binary_path("src/ctl/velmctl") + " serve -c " + dir_ +
                                     "/velmd.conf --listen 0.0.0.0:1 --web-dir " +
                                     harness::source_path("src/web/pages"),
                                 &out),
            2);
  EXPECT_NE(out.find("needs --token-file"), std::string::npos) << out;
  harness::write_file(dir_ + "/open-token", "0123456789abcdef0123\n");
  harness::run_command("chmod 644 " + dir_ + "/open-token", nullptr);
  EXPECT_EQ(harness::run_command(harness::binary_path("src/ctl/velmctl") + " serve -c " + dir_ +
                                     "/velmd.conf --token-file " + dir_ + "/open-token --web-dir " +
                                     harness::source_path("src/web/pages"),
                                 &out),
            2);
  EXPECT_NE(out.find("readable by others"), std::string::npos) << out;

  const int port = harness::free_port(SOCK_STREAM);
  harness::Process serve({harness::binary_path("src/ctl/velmctl"), "serve", "-c", dir_ + "/velmd.conf",
                          "--listen", "127.0.0.1:" + std::to_string(port), "--token-file", token_file,
                          "--max-rows", "10", "--web-dir", harness::source_path("src/web/pages")},
                         dir_ + "/serve-token.log");
  ASSERT_TRUE(serve.wait_for_log("listening on", 30)) << serve.log();
  const std::string path =
      "/api/top?collector=7&from=" + std::to_string(from_) + "&to=" + std::to_string(to_);
  EXPECT_EQ(get(port, path).status, 401);
  EXPECT_EQ(get(port, "/", "Authorization: Bearer wrong-token-wrong-token\r\n").status, 401);
  EXPECT_EQ(get(port, "/", "Authorization: Bearer 0123456789abcdef0123\r\n").status, 200);
  // Basic authentication, any user, the token as password (user:0123456789abcdef0123).
  EXPECT_EQ(get(port, "/", "Authorization: Basic dXNlcjowMTIzNDU2Nzg5YWJjZGVmMDEyMw==\r\n").status, 200);
  const HttpReply r = get(port, path, "Authorization: Bearer 0123456789abcdef0123\r\n");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(r.body.find("more than the limit of 10"), std::string::npos) << r.body;
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(10), 0) << serve.log();
}

// What a page of another site in the operator's browser, and clients that trickle their requests,
// can do: cross-site requests to /api are refused, 64 slow clients from all over the loopback range
// hold no request up and end in bounded time though their bytes keep coming, and the statement
// time limit is known to be in force on the server.
TEST_F(WebView, CrossSiteRequestsAndSlowClientsAreHeldOff) {
  EXPECT_NE(serve_->log().find("statements are limited to 30 s by the server (max_statement_time)"),
            std::string::npos)
      << serve_->log();
  const std::string own = "http://127.0.0.1:" + std::to_string(web_port_);
  const struct {
    std::string path;
    std::string headers;
    int status;
  } cases[] = {
      {"/api/collectors", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"/api/collectors", "Sec-Fetch-Site: same-site\r\n", 403},
      {"/api/collectors", "Origin: http://attacker.example\r\n", 403},
      {"/api/collectors", "Origin: https://127.0.0.1:" + std::to_string(web_port_) + "\r\n", 403},
      {"/api/collectors", "Sec-Fetch-Site: same-origin\r\nOrigin: " + own + "\r\n", 200},
      {"/api/collectors", "Sec-Fetch-Site: same-origin\r\n", 200},
      {"/api/collectors", "Sec-Fetch-Site: none\r\n", 200},
      {"/api/collectors", "", 200},
      {"/", "Sec-Fetch-Site: cross-site\r\n", 200},  // a link to the view from elsewhere
  };
  for (const auto& c : cases) {
    const HttpReply r = get(web_port_, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.headers << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body.find("edge"), std::string::npos) << r.body;
    }
  }

  std::vector<int> slow;
  for (int i = 0; i < 64; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<uint32_t>(i));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(web_port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    slow.push_back(fd);
  }
  auto trickle = [&] {
    for (int fd : slow) send(fd, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  };
  for (int round = 0; round < 5; ++round) {
    trickle();
    usleep(200 * 1000);
  }
  const auto asked = std::chrono::steady_clock::now();
  const HttpReply during = get(web_port_, "/api/collectors");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_EQ(during.status, 200) << during.body;
  printf("request during 64 slow clients answered in %.3f s\n", seconds);
  auto ended = [](int fd) {
    char byte;
    const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  };
  EXPECT_TRUE(harness::eventually(
      [&] {
        trickle();
        for (int fd : slow)
          if (!ended(fd)) return false;
        return true;
      },
      40));
  for (int fd : slow) close(fd);
}

// HTTPS from a certificate and key given as options (the key kept from others), and a request
// that needs more statements than allowed refused as such.
TEST_F(WebView, TlsAndTheStatementBudget) {
  const std::string cert = dir_ + "/cert.pem";
  const std::string key = dir_ + "/key.pem";
  std::string out;
  ASSERT_EQ(harness::run_command("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                                 "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
                                     key + " -out " + cert + " 2>&1",
                                 &out),
            0)
      << out;
  const std::string velmctl_serve = harness::binary_path("src/ctl/velmctl") + " serve -c " + dir_ +
                                    "/velmd.conf --web-dir " + harness::source_path("src/web/pages");
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  out.clear();
  EXPECT_EQ(harness::run_command(velmctl_serve + " --tls-cert " + cert + " --tls-key " + key + " 2>&1", &out),
            2);
  EXPECT_NE(out.find("readable by others"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(harness::run_command(velmctl_serve + " --tls-cert " + cert + " 2>&1", &out), 2);
  EXPECT_NE(out.find("--tls-cert and --tls-key go together"), std::string::npos) << out;
  const struct {
    const char* option;
    const char* message;
  } bad[] = {{"--request-seconds 0", "--request-seconds must be"},
             {"--per-address 0", "--per-address must be"},
             {"--max-statements x", "--max-statements must be"}};
  for (const auto& b : bad) {
    out.clear();
    EXPECT_EQ(harness::run_command(velmctl_serve + " " + b.option + " 2>&1", &out), 2) << b.option;
    EXPECT_NE(out.find(b.message), std::string::npos) << out;
  }
  ASSERT_EQ(chmod(key.c_str(), 0600), 0);

  const int port = harness::free_port(SOCK_STREAM);
  harness::Process serve({harness::binary_path("src/ctl/velmctl"), "serve", "-c", dir_ + "/velmd.conf",
                          "--listen", "127.0.0.1:" + std::to_string(port), "--tls-cert", cert, "--tls-key",
                          key, "--max-statements", "3", "--web-dir", harness::source_path("src/web/pages")},
                         dir_ + "/serve-tls.log");
  ASSERT_TRUE(serve.wait_for_log("listening on https://", 30)) << serve.log();
  const std::string base =
      "curl -s --max-time 20 --cacert " + cert + " https://127.0.0.1:" + std::to_string(port);
  out.clear();
  ASSERT_EQ(harness::run_command(base + "/ -o /dev/null -w '%{http_code}'", &out), 0) << out;
  EXPECT_EQ(out, "200");
  out.clear();
  ASSERT_EQ(harness::run_command(base + "/api/collectors -w ' %{http_code}'", &out), 0) << out;
  EXPECT_NE(out.find("the answer needs more than 3 statements"), std::string::npos) << out;
  EXPECT_NE(out.find(" 503"), std::string::npos) << out;
  // Plain HTTP on the TLS port gets no page.
  EXPECT_NE(get(port, "/").status, 200);
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(10), 0) << serve.log();
}

}  // namespace
