// velmctl schema: a database created with an earlier schema (no x_schema, no anomaly indexes, no
// graph index of x_util, no IPv6 hosts of findings, narrow exclusion addresses) is brought to exactly what a
// fresh one has, a second upgrade changes nothing, a newer database is refused, and velmd says at start that
// the schema is older than it needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// Every column with its place and type, every index with its columns, of the x_ tables.
std::vector<std::string> structure(harness::TestDatabase& db) {
  std::vector<std::string> out;
  for (const auto& r : db.rows("SELECT TABLE_NAME,ORDINAL_POSITION,COLUMN_NAME,COLUMN_TYPE,IS_NULLABLE,"
                               "IFNULL(COLUMN_DEFAULT,'-') FROM information_schema.COLUMNS WHERE "
                               "TABLE_SCHEMA=DATABASE() ORDER BY 1,2"))
    out.push_back(r[0] + " " + r[1] + " " + r[2] + " " + r[3] + " " + r[4] + " " + r[5]);
  for (const auto& r : db.rows(
           "SELECT TABLE_NAME,INDEX_NAME,NON_UNIQUE,GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX) "
           "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA=DATABASE() GROUP BY 1,2,3 ORDER BY 1,2"))
    out.push_back(r[0] + " index " + r[1] + " " + r[2] + " " + r[3]);
  return out;
}

// The indexes the upgrade scripts add: "CREATE INDEX IF NOT EXISTS name ON table".
std::vector<std::pair<std::string, std::string>> upgrade_indexes() {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(harness::read_file(harness::source_path("sql/upgrade-anomaly-indexes.sql")) +
                        harness::read_file(harness::source_path("sql/upgrade-util-history.sql")) +
                        harness::read_file(harness::source_path("sql/upgrade-anomaly-ipv6.sql")));
  std::string line;
  const std::string head = "CREATE INDEX IF NOT EXISTS ";
  while (std::getline(in, line)) {
    if (line.rfind(head, 0) != 0) continue;
    std::istringstream words(line.substr(head.size()));
    std::string name, on, table;
    words >> name >> on >> table;
    out.emplace_back(name, table);
  }
  return out;
}

int velmctl(const std::string& config, const std::string& arguments, std::string* out) {
  out->clear();
  return harness::run_command(harness::binary_path("src/ctl/velmctl") + " -c " + config + " " + arguments,
                              out);
}

TEST(VelmctlSchema, UpgradeOfThePreviousSchemaEqualsAFreshOneAndIsIdempotent) {
  harness::TestDatabase fresh("ctl_schema_fresh");
  const std::vector<std::string> expected = structure(fresh);
  ASSERT_FALSE(expected.empty());

  harness::TestDatabase old("ctl_schema_old");
  old.exec("DROP TABLE x_schema");
  const auto indexes = upgrade_indexes();
  ASSERT_GE(indexes.size(), 8u);
  for (const auto& [name, table] : indexes) old.exec("DROP INDEX " + name + " ON " + table);
  for (const char* table : {"x_na_an", "x_na_al", "x_na_inc"})
    old.exec(std::string("ALTER TABLE ") + table + " DROP COLUMN src6, DROP COLUMN dst6");
  old.exec(
      "ALTER TABLE x_na_ign MODIFY src VARCHAR(16) NOT NULL DEFAULT '*', MODIFY dst VARCHAR(16) NOT NULL "
      "DEFAULT '*'");
  old.exec("INSERT INTO x_coll (id,id_unit,name,port) VALUES (3,1,'kept',2055)");
  ASSERT_NE(structure(old), expected);

  const std::string dir = harness::temp_dir("velm-ctl-schema");
  const std::string config = dir + "/velmd.conf";
  harness::write_file(config, harness::velmd_config(old, 1, dir + "/velmd.pid", "LOG_INFO"));

  // The daemon names the problem and the remedy at start.
  {
    harness::Process velmd({harness::binary_path("velmd"), "-d", "-c", config}, dir + "/velmd.log");
    EXPECT_TRUE(velmd.wait_for_log(
        "database schema version 0 is older than this velmd needs (5): run velmctl schema upgrade", 30))
        << velmd.log();
    velmd.signal(SIGTERM);
    EXPECT_EQ(velmd.wait(30), 0) << velmd.log();
  }

  std::string out;
  EXPECT_EQ(velmctl(config, "schema check", &out), 1) << out;
  EXPECT_NE(out.find("missing: create table x_schema"), std::string::npos) << out;
  EXPECT_NE(out.find("missing: add index x_na_an.i_queue"), std::string::npos) << out;
  EXPECT_NE(out.find("missing: add index x_util.i_cid_dt"), std::string::npos) << out;
  EXPECT_NE(out.find("missing: add column x_na_inc.src6"), std::string::npos) << out;
  EXPECT_NE(out.find("missing: widen column x_na_ign.dst to 64"), std::string::npos) << out;

  ASSERT_EQ(velmctl(config, "schema upgrade", &out), 0) << out;
  EXPECT_EQ(structure(old), expected);
  EXPECT_EQ(old.value("SELECT version FROM x_schema"), "5");
  EXPECT_EQ(old.value("SELECT name FROM x_coll WHERE id=3"), "kept");

  ASSERT_EQ(velmctl(config, "schema upgrade", &out), 0) << out;
  EXPECT_NE(out.find("nothing to do"), std::string::npos) << out;
  EXPECT_EQ(structure(old), expected);
  EXPECT_EQ(velmctl(config, "schema check", &out), 0) << out;

  // A missing column comes back in its place.
  old.exec("ALTER TABLE x_coll DROP COLUMN fd");
  ASSERT_EQ(velmctl(config, "schema upgrade", &out), 0) << out;
  EXPECT_EQ(structure(old), expected);

  // A newer database is refused, and nothing is changed.
  old.exec("UPDATE x_schema SET version=6");
  old.exec("DROP INDEX i_queue ON x_na_an");
  EXPECT_EQ(velmctl(config, "schema upgrade", &out), 2) << out;
  EXPECT_NE(out.find("newer than this program's 5"), std::string::npos) << out;
  EXPECT_EQ(old.value("SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA=DATABASE() AND "
                      "INDEX_NAME='i_queue'"),
            "0");
  harness::run_command("rm -rf " + dir, nullptr);
}

TEST(VelmctlSchema, ADatabaseWithoutTheSchemaGetsOneClearLine) {
  harness::TestDatabase db("ctl_schema_empty");
  for (const auto& r :
       db.rows("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE()"))
    db.exec("DROP TABLE " + r[0]);
  const std::string dir = harness::temp_dir("velm-ctl-empty");
  const std::string config = dir + "/velmd.conf";
  harness::write_file(config, harness::velmd_config(db, 1, dir + "/velmd.pid"));
  std::string out;
  EXPECT_EQ(velmctl(config, "top --collector 1 --by sip --last 1h", &out), 2) << out;
  EXPECT_NE(out.find("is the schema loaded?"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_EQ(velmctl(config, "schema check", &out), 1) << out;
  EXPECT_NE(out.find("missing: create table x_coll"), std::string::npos) << out;
  harness::run_command("rm -rf " + dir, nullptr);
}

}  // namespace
