/*
 * Runs schema_parse over the schema text built into the program and spot-checks the result:
 * tables, column positions, definitions and index lists. A change to that schema can therefore
 * need a change here.
 */
#include "admin/schema_model.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "db/schema_version.h"

namespace {

// The pointer leads into the caller's vector, so that vector must outlive it; nullptr means no
// such table.
const SchemaTable* find(const std::vector<SchemaTable>& tables, const std::string& name) {
  for (const SchemaTable& t : tables)
    if (t.name == name) return &t;
  return nullptr;
}

TEST(SchemaModel, TheBuiltInSchemaIsReadWhole) {
  const auto tables = schema_parse(schema_expected_text());
  for (const char* name :
       {"x_coll", "x_device", "x_devcoll", "x_fwdr", "x_filterr", "x_app", "x_appr", "x_stat", "x_table",
        "x_util", "x_na_cfg", "x_na_an", "x_na_ign", "x_na_al", "x_na_inc", "x_na_opt", "x_schema"})
    EXPECT_NE(find(tables, name), nullptr) << name;
  const SchemaTable* coll = find(tables, "x_coll");
  ASSERT_NE(coll, nullptr);
  EXPECT_EQ(coll->columns.front().name, "id");
  // Columns keep file order, so a column inserted before port shifts this position. The definition
  // must come without its trailing comma.
  EXPECT_EQ(coll->columns[4].definition, "port SMALLINT UNSIGNED NOT NULL DEFAULT 0");
  // ASSERT stops the test here if the count is wrong, before the elements below are read.
  ASSERT_EQ(coll->indexes.size(), 3u);
  EXPECT_EQ(coll->indexes[0].name, "PRIMARY");
  EXPECT_EQ(coll->indexes[1].name, "i_unit_enabled_port");
  EXPECT_EQ(coll->indexes[1].columns, "id_unit,enabled,port");
  // A comment on a column survives in its definition; a comment line is no column.
  const SchemaTable* an = find(tables, "x_na_an");
  ASSERT_NE(an, nullptr);
  EXPECT_EQ(an->indexes.size(), 7u);
  // An empty name would mean that a line which is no column was taken for one.
  EXPECT_TRUE(std::none_of(an->columns.begin(), an->columns.end(),
                           [](const SchemaColumn& c) { return c.name.empty(); }));
  const SchemaTable* app = find(tables, "x_app");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->columns[3].name, "enable");
  // The file records the version this program expects.
  EXPECT_NE(schema_expected_text().find("INSERT IGNORE INTO x_schema (id, version) VALUES (1, " +
                                        std::to_string(kSchemaVersion) + ")"),
            std::string::npos);
}

}  // namespace
