/*
 * Runs the loader on small files written to a temporary directory and checks the settings, the
 * kept sections and the messages on stderr. The load helper of the fixture writes the text, builds
 * the real settings table over a fresh Settings and keeps the captured output in err_. String
 * settings point into the loader's own storage, so each test looks at them before its next load
 * and before TearDown frees them.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "core/log.h"
#include "core/settings.h"

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velm-config-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/velmd.conf";
    log_open("", LOG_TARGET_QUICK, 0);
    log_set_level(5);
  }
  void TearDown() override {
    config_free();
    std::string cmd = "rm -rf " + dir_;
    (void)system(cmd.c_str());
  }

  // Loads `text` into a fresh Settings; returns config_load's result and keeps what went to stderr.
  int load(const std::string& text) {
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete before config_load opens it.
    std::ofstream(path_, std::ios::binary) << text;
    // Reset before each load, so a value left by an earlier case cannot pass for one that this
    // file set.
    s_ = Settings{};
    ConfigVariable table[64];
    int rows = settings_variable_table(&s_, table, 64);
    testing::internal::CaptureStderr();
    int rc = config_load(path_.c_str(), table, rows);
    err_ = testing::internal::GetCapturedStderr();
    return rc;
  }

  std::string dir_, path_, err_;
  Settings s_{};
};

struct BadCase {
  std::string text;
  const char* message;
};

// Most cases have a valid unit_id ahead of the fault, yet unit_id must stay 0: this shows that
// nothing is written until the whole file and every row have passed. The line of 1022 characters
// is one above the limit.
TEST_F(ConfigTest, RejectedFilesSayWhyAndLeaveSettingsUntouched) {
  const BadCase cases[] = {
      {"[main]\npidfile=/x\n", "config: variable 'unit_id' in section [main] is required"},
      {"[main]\nunit_id=1\n[database]\nport=3306x\n",
       "config: variable 'port' in section [database] has bad format"},
      {"[main]\nunit_id=1\n[database]\nport=\n",
       "config: variable 'port' in section [database] has bad format"},
      {"[main]\nunit_id=1\n[log]\nlevel=4\n", "config: variable 'level' in section [log] has bad format"},
      {"[main]\nunit_id=1\n[log]\ntype=FILE\n", "config: variable 'type' in section [log] has bad format"},
      {"[main]\nunit_id=1\n[log]\nfacility=LOG_KERN\n",
       "config: variable 'facility' in section [log] has bad format"},
      {"[main]\nunit_id=1\nunit_id=2\n",
       "Error: while parsing config file, line 3: problem with reading variable 'unit_id'"},
      {"[main]\nunit_id=1\n[Main]\n",
       "Error: while parsing config file, line 3: problem with reading section [Main]"},
      {"[main\nunit_id=1\n", "Error: while parsing config file, line 1: missing closing bracket"},
      {"unit_id=1\n[main]\n",
       "Error: while parsing config file, line 1: data 'unit_id=1' occurs with no section"},
      {"[main]\n=5\n", "Error: while parsing config file, line 2: problem with reading variable ''"},
      // An unnamed header adds no section: the entries after it belong to none.
      {"[ ]\nunit_id=1\n", "config: variable 'unit_id' in section [main] is required"},
      {"[main]\nunit_id=1\n" + std::string(1022, 'x') + "\n",
       "Error: while parsing config file, line 3: too long line"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(load(c.text), -1);
    EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
    EXPECT_EQ(s_.unit_id, 0);
    EXPECT_EQ(s_.pidfile, nullptr);
    // A section that was read correctly before the fault must not be kept either.
    EXPECT_EQ(config_section_entries("main"), nullptr);
  }
}

// A header with nothing but whitespace between its brackets adds no section and does not refuse
// the file; what follows it up to the next header is read but belongs to no section.
TEST_F(ConfigTest, UnnamedSectionIsSkippedWithItsEntries) {
  struct Case {
    std::string text;
    int unit_id;
    const char* pidfile;
  };
  // In the third case the header holds only the byte 0xa0, which trims to nothing, and the
  // repeated x is no error because entries there are skipped before the check for duplicates. The
  // fourth has two headers without a name, which do not count as a repeated section.
  const Case cases[] = {
      {"[]\nunit_id=9\n[main]\nunit_id=2\n", 2, "/var/run/velmd.pid"},
      {"[main]\nunit_id=3\n[ \t ]\npidfile=/ignored\n", 3, "/var/run/velmd.pid"},
      {"[main]\nunit_id=4\n[\xa0]\nx\nx\n[database]\nport=1\n", 4, "/var/run/velmd.pid"},
      {"[]\n[main]\nunit_id=5\npidfile=/p\n[]\nunit_id=6\n", 5, "/p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(load(c.text), 0) << err_;
    EXPECT_EQ(s_.unit_id, c.unit_id);
    EXPECT_STREQ(s_.pidfile, c.pidfile);
    EXPECT_EQ(config_section_entries(""), nullptr);
    EXPECT_NE(err_.find("section without a name, its entries are ignored"), std::string::npos) << err_;
  }
}

// Only the required key is given, so every other value checked here comes from the table's default
// text and has passed through the row's parser like text from a file.
TEST_F(ConfigTest, DefaultsApplyWhenKeysAreMissing) {
  ASSERT_EQ(load("[main]\nunit_id=7\n"), 0) << err_;
  EXPECT_EQ(s_.unit_id, 7);
  EXPECT_STREQ(s_.module_dir, "");
  EXPECT_STREQ(s_.pidfile, "/var/run/velmd.pid");
  EXPECT_EQ(s_.rmem_max, 10000000);
  EXPECT_EQ(s_.write_rows, 2000);
  EXPECT_EQ(s_.insert_streams, 2);
  EXPECT_EQ(s_.insert_form, kInsertFormAutomatic);
  EXPECT_EQ(s_.shm_size, 50000000);
  EXPECT_EQ(s_.indexing, 1);
  EXPECT_EQ(s_.type, LOG_TARGET_SYSLOG);
  EXPECT_EQ(s_.level, 4);
  EXPECT_EQ(s_.facility, LOG_DAEMON);
  EXPECT_STREQ(s_.hostname, "");
  EXPECT_EQ(s_.port, 3306);
  EXPECT_STREQ(s_.database, "nf");
  EXPECT_STREQ(s_.username, "root");
  EXPECT_STREQ(s_.password, "");
  EXPECT_EQ(s_.util_history, 22000);
}

// Values below 22000 are raised to it and values above 7776000 are cut to it; both bounds
// themselves are kept. The load at the end shows that a value between them reaches the settings as
// written.
TEST_F(ConfigTest, UtilHistoryIsKeptWithinItsBounds) {
  const struct {
    int set, kept;
  } cases[] = {{0, 22000},       {-5, 22000},        {21999, 22000},    {22000, 22000},
               {691200, 691200}, {7776000, 7776000}, {7776001, 7776000}};
  for (const auto& c : cases) EXPECT_EQ(util_history_kept(c.set), c.kept) << c.set;
  ASSERT_EQ(load("[main]\nunit_id=1\nutil_history = 691200\n"), 0) << err_;
  EXPECT_EQ(s_.util_history, 691200);
}

// One file exercises the forgiving side of the parser: blanks around names, words after a header,
// comments at the end of a line, a line of only white space, and names and keywords in other case
// than the table's.
TEST_F(ConfigTest, CaseCommentsTrimmingAndValues) {
  ASSERT_EQ(load("  # heading comment\n"
                 "[ MAIN ]  trailing words\n"
                 "UNIT_ID = 3 ; the unit\n"
                 "pidfile=/run/a#b\n"
                 "x = 1 = 2\n"
                 "lonely\n"
                 "\t\r\n"
                 "[LOG]\n"
                 "Type=syscon\n"
                 "level=log_debug\n"
                 "facility=log_local3\n"
                 "[database]\n"
                 "password = p\xe9\n"),
            0)
      << err_;
  EXPECT_EQ(s_.unit_id, 3);
  EXPECT_STREQ(s_.pidfile, "/run/a");
  EXPECT_EQ(s_.type, LOG_TARGET_SYSCON);
  EXPECT_EQ(s_.level, 7);
  EXPECT_EQ(s_.facility, LOG_LOCAL3);
  EXPECT_STREQ(s_.password, "p");  // bytes above 0x7f count as white space when trimming
  std::string seen;
  // The list keeps file order and the key's spelling from the file, and includes keys that no
  // table row asks for, such as x and lonely.
  for (ConfigEntry* e = config_section_entries("main"); e != nullptr; e = e->next) {
    seen += std::string(e->name) + "=" + e->value + ";";
  }
  EXPECT_EQ(seen, "UNIT_ID=3;pidfile=/run/a;x=1 = 2;lonely=;");
}

// The counterpart of the refused line of 1022 characters: together they fix the limit at 1021, not
// counting the newline.
TEST_F(ConfigTest, LongestAcceptedLine) {
  std::string value(1021 - 8, 'v');  // "pidfile=" plus value is 1021 characters
  ASSERT_EQ(load("[main]\nunit_id=1\npidfile=" + value + "\n"), 0) << err_;
  EXPECT_EQ(std::string(s_.pidfile), value);
}

// A path that was given and cannot be opened fails without trying the default places; the second
// half then loads with no path at all.
TEST_F(ConfigTest, OpeningFailures) {
  ConfigVariable table[64];
  int rows = settings_variable_table(&s_, table, 64);
  std::string missing = dir_ + "/absent.conf";
  testing::internal::CaptureStderr();
  EXPECT_EQ(config_load(missing.c_str(), table, rows), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error: while opening config file '" + missing + "'"), std::string::npos) << err;

  // Without a path, velmd.conf in the working directory wins over the system-wide file.
  std::ofstream(path_) << "[main]\nunit_id=42\n";
  char old[1024];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // The working directory belongs to the whole process, so it is set back right after the load,
  // before the result is checked.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  int rc = config_load(nullptr, table, rows);
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(s_.unit_id, 42);
}

TEST_F(ConfigTest, RandomBytesNeverCrash) {
  // A fixed seed gives the same 300 inputs on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string junk(rng() % 3000, '\0');
    for (char& ch : junk) ch = static_cast<char>(rng());
    // Random bytes alone mostly fail at the first entry that stands before a section. Every third
    // input therefore starts with a valid section and the required key, to take the junk further
    // into the parser.
    if (i % 3 == 0) junk = "[main]\nunit_id=1\n" + junk;
    // The result is ignored, as either outcome is fine; the test fails only if the process does.
    load(junk);
  }
}

}  // namespace
