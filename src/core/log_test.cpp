/*
 * Drives the logger through its public calls and reads back what each target received. Syslog
 * records go to a vector through the replaceable function, console lines to a temporary file, and
 * standard error is captured by the test framework. Logger state is global, so the fixture puts
 * back the targets, function and path after each test, but not the level.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/log_sink.h"

namespace {

std::vector<std::pair<int, std::string>> g_syslog;
void capture_syslog(int priority, const char* line) {
  g_syslog.emplace_back(priority, line);
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_syslog.clear();
    log_set_syslog_function(capture_syslog);
    char tmpl[] = "/tmp/velm-console-XXXXXX";
    int fd = mkstemp(tmpl);
    // Only the name is needed: log_open opens the file itself by path.
    close(fd);
    console_ = tmpl;
    log_set_console_path(console_.c_str());
  }
  void TearDown() override {
    log_close();
    log_set_syslog_function(nullptr);
    log_set_console_path(nullptr);
    unlink(console_.c_str());
  }
  std::string console() {
    log_close();  // flushes and closes the console stream
    std::ifstream in(console_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string console_;
};

TEST_F(LogTest, LevelFilteringAndTargets) {
  log_open("w2055", LOG_TARGET_SYSCON | LOG_TARGET_QUICK, 0);
  // Of the three writes below, 5 and 8 lie above this maximum, and only 4 passes.
  log_set_level(4);
  testing::internal::CaptureStderr();
  log_write(5, "not shown");
  log_write(4, "shown %d", 4);
  log_write(8, "never");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "shown 4\n");  // QUICK: the bare message only
  ASSERT_EQ(g_syslog.size(), 1u);
  EXPECT_EQ(g_syslog[0].first, LOG_WARNING);
  EXPECT_EQ(g_syslog[0].second, "w2055<WARN>: shown 4");
  std::regex full(R"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d \[\d+\]w2055<WARN>: shown 4\n)");
  EXPECT_TRUE(std::regex_match(console(), full));
}

TEST_F(LogTest, SyslogPrioritiesAndLineTags) {
  log_open("master", LOG_TARGET_SYSLOG, 0);
  log_set_level(7);
  // Level 7 as the maximum lets all eight through, so record i belongs to level i.
  for (int level = 0; level <= 7; ++level) log_write(level, "m");
  const std::pair<int, const char*> expect[] = {
      {LOG_NOTICE, "master<EMRG>: m"}, {LOG_NOTICE, "master<ALRM>: m"},  {LOG_NOTICE, "master<CRIT>: m"},
      {LOG_ERR, "master<ERR>: m"},     {LOG_WARNING, "master<WARN>: m"}, {LOG_NOTICE, "master<NOTE>: m"},
      {LOG_NOTICE, "master<INFO>: m"}, {LOG_DEBUG, "master<DBG>: m"},
  };
  ASSERT_EQ(g_syslog.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(g_syslog[i].first, expect[i].first);
    EXPECT_EQ(g_syslog[i].second, expect[i].second);
  }
}

TEST_F(LogTest, StderrFullLineLongMessagesTagsAndClose) {
  log_open("a-tag-that-is-much-longer-than-thirty-one", LOG_TARGET_STDERR, 0);
  log_set_level(7);
  // The tag array has 32 bytes, which leaves 31 characters and the terminator.
  EXPECT_STREQ(log_tag(), "a-tag-that-is-much-longer-than-");
  std::string longmsg(1500, 'x');
  testing::internal::CaptureStderr();
  log_write(3, "%s", longmsg.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  // The message buffer has 1000 bytes, so 999 of the 1500 characters survive. The newline right
  // after them shows that the line is still ended properly, and the next check that not one more
  // came through.
  EXPECT_NE(err.find("]a-tag-that-is-much-longer-than-<ERR>: " + std::string(999, 'x') + "\n"),
            std::string::npos);
  EXPECT_EQ(err.find(std::string(1000, 'x')), std::string::npos);

  log_close();
  EXPECT_EQ(log_targets(), LOG_TARGET_QUICK);
  testing::internal::CaptureStderr();
  // The level is still 7 after the close, so this passes and comes out bare.
  log_write(3, "after close");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "after close\n");

  // A negative maximum silences even level 0, the most urgent.
  log_set_level(-1);
  testing::internal::CaptureStderr();
  log_write(0, "dropped");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(LogTest, StderrHelperIgnoresTargetsAndCutsAt255) {
  log_open("x", LOG_TARGET_NONE, 0);
  // Would silence log_write altogether; log_stderr looks at neither level nor targets.
  log_set_level(-1);
  testing::internal::CaptureStderr();
  log_stderr("%s", std::string(400, 'e').c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: " + std::string(255, 'e') + "\n");
}

TEST_F(LogTest, UnopenableConsoleKeepsOtherTargets) {
  // The directory does not exist, so opening the file for writing fails.
  log_set_console_path("/nonexistent-dir/console");
  // Must come before log_open, which reports the failure at level 2: a maximum of -1 left by
  // another test in the same process would drop that message.
  log_set_level(7);
  EXPECT_EQ(log_open("m", LOG_TARGET_SYSCON, 0), -1);
  ASSERT_FALSE(g_syslog.empty());
  EXPECT_EQ(g_syslog.back().second, "m<CRIT>: error while opening file /dev/console");
  log_write(4, "still");
  EXPECT_EQ(g_syslog.back().second, "m<WARN>: still");
}

}  // namespace
