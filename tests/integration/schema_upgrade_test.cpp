// The upgrade scripts of the anomaly tables bring tables created without their indexes, IPv6
// columns and mark of early findings to exactly the indexes a fresh schema creates, and running
// them again changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

const char* const kTables = "'x_na_an','x_na_al','x_na_inc'";

// "table index: columns" for every secondary index of the anomaly tables.
std::vector<std::string> indexes(harness::TestDatabase& db) {
  std::vector<std::string> out;
  for (const auto& row :
       db.rows("SELECT table_name, index_name, GROUP_CONCAT(column_name ORDER BY seq_in_index) FROM "
               "information_schema.STATISTICS WHERE table_schema=DATABASE() AND table_name IN (" +
               std::string(kTables) +
               ") AND index_name!='PRIMARY' GROUP BY table_name, index_name ORDER BY 1, 2")) {
    out.push_back(row[0] + " " + row[1] + ": " + row[2]);
  }
  return out;
}

TEST(SchemaUpgrade, AnomalyIndexesMatchAFreshSchema) {
  harness::TestDatabase db("schema_upgrade");
  const std::vector<std::string> fresh = indexes(db);
  ASSERT_FALSE(fresh.empty());

  // Tables as a database created without the indexes has them.
  for (const auto& row :
       db.rows("SELECT DISTINCT table_name, index_name FROM information_schema.STATISTICS WHERE "
               "table_schema=DATABASE() AND table_name IN (" +
               std::string(kTables) + ") AND index_name!='PRIMARY'")) {
    db.exec("DROP INDEX " + row[1] + " ON " + row[0]);
  }
  for (const char* table : {"x_na_an", "x_na_al", "x_na_inc"})
    db.exec(std::string("ALTER TABLE ") + table + " DROP COLUMN src6, DROP COLUMN dst6");
  db.exec("ALTER TABLE x_na_an DROP COLUMN early");
  db.exec("INSERT INTO x_na_an (cid,dt,na,src,dst) VALUES (1,100,1,2,3)");
  ASSERT_TRUE(indexes(db).empty());

  const std::string upgrade = harness::read_file(harness::source_path("sql/upgrade-anomaly-indexes.sql")) +
                              harness::read_file(harness::source_path("sql/upgrade-anomaly-ipv6.sql")) +
                              harness::read_file(harness::source_path("sql/upgrade-anomaly-early.sql"));
  for (int run = 1; run <= 2; ++run) {
    db.exec(upgrade);
    EXPECT_EQ(indexes(db), fresh) << "run " << run;
  }
  EXPECT_EQ(db.value("SELECT count(*) FROM x_na_an"), "1");
  EXPECT_EQ(db.value("SELECT CONCAT(srct,' ',src,' ',HEX(src6),'.',HEX(dst6)) FROM x_na_an"), "0 2 .");
  EXPECT_EQ(db.value("SELECT early FROM x_na_an"), "0");
  EXPECT_EQ(db.value("SELECT version FROM x_schema"), "5");
}

}  // namespace
