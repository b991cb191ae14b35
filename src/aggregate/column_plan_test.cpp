// What an aggregation reads and writes between tables of old and new shapes.
#include "aggregate/column_plan.h"

#include <gtest/gtest.h>

namespace {

// The narrow shape, used both as source and as target. Its st, bytes and pck never show up in a
// plan because the column list does not name them.
const ColumnTypes kOldHourly = {{"st", "int(11)"},
                                {"bytes", "bigint(20) unsigned"},
                                {"pck", "bigint(20) unsigned"},
                                {"sip", "int(10) unsigned"},
                                {"dip", "int(10) unsigned"},
                                {"sas", "smallint(5) unsigned"},
                                {"sif", "smallint(5) unsigned"}};
// Differs from the old shape in two ways, each driving its own branch: sas and sif are wider, and
// two address columns are added.
const ColumnTypes kNewHourly = {
    {"st", "int(11)"},           {"bytes", "bigint(20) unsigned"}, {"pck", "bigint(20) unsigned"},
    {"sip", "int(10) unsigned"}, {"dip", "int(10) unsigned"},      {"sas", "int(10) unsigned"},
    {"sif", "int(10) unsigned"}, {"sip6", "varbinary(16)"},        {"dip6", "varbinary(16)"}};

TEST(ColumnPlan, TablesOfEveryShape) {
  struct Case {
    const char* name;
    const ColumnTypes* source;
    const ColumnTypes* target;  // nullptr: created with the level's columns
    const char* select;
    const char* group;
    const char* columns;
    const char* clamped;
  } cases[] = {
      {"new into new", &kNewHourly, nullptr, ",sip,dip,sas,sif,sip6,dip6", "sip,dip,sas,sif,sip6,dip6",
       ",sip,dip,sas,sif,sip6,dip6", ""},
      {"old hourly into a new daily table", &kOldHourly, nullptr, ",sip,dip,sas,sif,'' as sip6,'' as dip6",
       "sip,dip,sas,sif", ",sip,dip,sas,sif,sip6,dip6", ""},
      {"new hourly into an old daily table", &kNewHourly, &kOldHourly,
       ",sip,dip,least(sas,65535) as sas,least(sif,65535) as sif", "sip,dip,sas,sif", ",sip,dip,sas,sif",
       "sas>65535 OR sif>65535"},
      {"old into old", &kOldHourly, &kOldHourly, ",sip,dip,sas,sif", "sip,dip,sas,sif", ",sip,dip,sas,sif",
       ""},
  };
  for (const Case& k : cases) {
    // The list is the same for every case, so only the table shapes change the result. With an old
    // source, sip6 and dip6 stay in columns but not in group; with an old target they vanish from
    // both.
    const ColumnPlan p = plan_columns("sip,dip,sas,sif,sip6,dip6", *k.source, k.target);
    EXPECT_EQ(p.select, k.select) << k.name;
    EXPECT_EQ(p.group, k.group) << k.name;
    EXPECT_EQ(p.columns, k.columns) << k.name;
    EXPECT_EQ(p.clamped, k.clamped) << k.name;
  }
  // An empty list must give an empty GROUP BY list, not a stray comma.
  EXPECT_EQ(plan_columns("", kNewHourly, nullptr).group, "");
  // The case table does not cover narrowed; both columns shrink here, so both are listed.
  EXPECT_EQ(plan_columns("sas,sif", kNewHourly, &kOldHourly).narrowed, "sas,sif");
}

}  // namespace
