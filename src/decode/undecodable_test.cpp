#include "decode/undecodable.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "collector/worker_collector.h"
#include "core/log.h"
#include "core/log_sink.h"

namespace {

int64_t g_minute = 1000;
int64_t test_minute() {
  return g_minute;
}

std::vector<std::string> g_lines;
void capture(int, const char* line) {
  g_lines.emplace_back(line);
}

int count_lines(const std::string& what) {
  int n = 0;
  for (const std::string& line : g_lines) n += line.find(what) != std::string::npos ? 1 : 0;
  return n;
}

class UndecodableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    g_minute = 1000;
    undecodable_forget();
    undecodable_set_clock(test_minute);
    log_set_syslog_function(capture);
    log_open("w2055", LOG_TARGET_SYSLOG, LOG_DAEMON);
    log_set_level(7);
  }
  void TearDown() override {
    log_close();
    log_set_syslog_function(nullptr);
    undecodable_set_clock(nullptr);
    undecodable_forget();
  }
  // One undecodable data set from each of `senders` addresses.
  static void from_senders(WorkerCollector& c, uint32_t first, int senders) {
    for (int i = 0; i < senders; ++i) {
      c.exporter = exporter_from_v4(first + static_cast<uint32_t>(i));
      undecodable_count(&c, Undecodable::kUnknownTemplate, 10, 256);
    }
  }
};

// Forged source addresses, each new, get a collector no more lines a minute than the bound; the
// rest are counted in every counter and their number is logged once the minute is over. Another
// collector has a bound of its own.
TEST_F(UndecodableTest, LinesArePerCollectorAndMinuteBounded) {
  WorkerCollector a{};
  a.id = 1;
  WorkerCollector b{};
  b.id = 2;
  from_senders(a, 0xC6120000, 500);
  from_senders(b, 0xC6130000, 3);
  EXPECT_EQ(a.counters.total.num_tmpl_unknown, 500u);
  EXPECT_EQ(count_lines("collector 1 - undecodable export data from"), kUndecodableLinesPerMinute);
  EXPECT_EQ(count_lines("collector 2 - undecodable export data from"), 3);
  undecodable_report();  // the minute is not over yet
  EXPECT_EQ(count_lines("not logged"), 0);

  g_minute += 1;
  undecodable_report();
  const std::string held_back = "collector 1 - " + std::to_string(500 - kUndecodableLinesPerMinute) +
                                " more lines about undecodable export data not logged";
  EXPECT_EQ(count_lines(held_back), 1);
  EXPECT_EQ(count_lines("not logged"), 1);
  undecodable_report();
  EXPECT_EQ(count_lines("not logged"), 1);

  // A new minute has its own lines; a sender already logged in it is not logged again.
  from_senders(a, 0xC6140000, 2);
  from_senders(a, 0xC6140000, 2);
  EXPECT_EQ(count_lines("collector 1 - undecodable export data from"), kUndecodableLinesPerMinute + 2);
}

// A held-back count is also reported by the collector's next line in a later minute.
TEST_F(UndecodableTest, HeldBackLinesAreReportedBeforeTheNextMinutesFirst) {
  WorkerCollector a{};
  a.id = 1;
  from_senders(a, 0xC6120000, kUndecodableLinesPerMinute + 7);
  g_minute += 5;
  from_senders(a, 0xC6150000, 1);
  ASSERT_GE(g_lines.size(), 2u);
  EXPECT_NE(g_lines[g_lines.size() - 2].find("collector 1 - 7 more lines"), std::string::npos)
      << g_lines[g_lines.size() - 2];
}

}  // namespace
