/*
 * Checks the pure text and number functions of the flow tables against exact expected strings:
 * column selection, partition counts and clauses, table options and LIKE patterns. No test opens a
 * database session, so the functions that take one are not exercised here. Most selection tests go
 * through select(), which runs select_columns with all its outputs into one Selection that the
 * assertions then read. Since definitions and clauses are compared as whole strings or long
 * pieces, a changed blank or column order in the generated SQL fails a test.
 */
#include "store/flow_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/calendar.h"

namespace {

struct Selection {
  int count = 0;
  char definitions[kColumnTextSize] = {};
  uint8_t columns[kFlowColumnCount + 1] = {};
  char tokens[kColumnTextSize] = {};
  char names[kColumnTextSize] = {};

  // Relies on the kColumnEnd that select_columns writes after the last number. A Selection that
  // was never filled holds zeros and no end mark, so call this on the result of select().
  std::vector<int> numbers() const {
    std::vector<int> out;
    for (int i = 0; columns[i] != kColumnEnd; ++i) out.push_back(columns[i]);
    return out;
  }
};

Selection select(const char* format, TableKind kind, const char* filter = nullptr) {
  Selection s;
  s.count = select_columns(format, kind, s.definitions, s.columns, s.tokens, s.names, filter);
  return s;
}

TEST(FlowColumns, TableMatchesTheFlowBody) {
  // The width is that of the value, not of contiguous bytes at the offset. sif at 48 and dif at 50
  // do not overlap: each keeps a 16-bit low half there and its high half at hi_offset, so halves
  // of 1 and 2 read as 1 * 65536 + 2 = 65538.
  struct Expected {
    const char* name;
    uint32_t width;
    uint32_t offset;
    uint32_t hi_offset;
    bool indexed;
    bool has_token;
  } expected[kFlowColumnCount] = {
      {"st", 4, 0, 0, true, false},
      {"bytes", 8, 8, 0, false, false},
      {"pck", 8, 16, 0, false, false},
      {"sip", 4, 24, 0, true, true},
      {"dip", 4, 28, 0, true, true},
      {"proto", 1, 32, 0, true, true},
      {"app", 4, 36, 0, true, true},
      {"sp", 2, 40, 0, false, true},
      {"dp", 2, 42, 0, false, true},
      {"nh", 4, 44, 0, false, true},
      {"sif", 4, 48, 34, false, true},
      {"dif", 4, 50, 62, false, true},
      {"flags", 1, 52, 0, false, true},
      {"tos", 1, 53, 0, false, true},
      {"sas", 4, 54, 4, false, true},
      {"das", 4, 56, 6, false, true},
      {"smask", 1, 58, 0, false, true},
      {"dmask", 1, 59, 0, false, true},
      {"ver", 1, 60, 0, false, true},
      {"rt", 4, 64, 0, false, true},
      // IPv6 addresses: offsets in the FlowExt
      {"sip6", 16, 0, 0, true, true},
      {"dip6", 16, 16, 0, true, true},
      {"nh6", 16, 36, 0, false, true},
      {"rt6", 16, 52, 0, false, true},
  };
  for (int i = 0; i < kFlowColumnCount; ++i) {
    const FlowColumn& c = kFlowColumns[i];
    EXPECT_STREQ(c.name, expected[i].name);
    EXPECT_EQ(c.width, expected[i].width) << c.name;
    EXPECT_EQ(c.offset, expected[i].offset) << c.name;
    EXPECT_EQ(c.hi_offset, expected[i].hi_offset) << c.name;
    EXPECT_EQ(c.indexed, expected[i].indexed) << c.name;
    EXPECT_EQ(c.token != nullptr, expected[i].has_token) << c.name;
    // The mandatory columns st, bytes and pck have no token; without this guard, comparing their
    // nullptr with the name would fail.
    if (c.token != nullptr) {
      EXPECT_STREQ(c.token, c.name);
    }
  }
  // Code that walks the table without a count stops at this row.
  EXPECT_EQ(kFlowColumns[kFlowColumnCount].name, nullptr);
}

TEST(SelectColumns, DefaultHourlyFormat) {
  // The cast gives both list elements the type const char*; a bare nullptr beside a string literal
  // would leave the loop's list type undeducible.
  for (const char* empty : {static_cast<const char*>(nullptr), ""}) {
    Selection s = select(empty, kTableHourly);
    EXPECT_EQ(s.count, 16);
    // 16 is the three mandatory columns plus 13 tokens. The numbers jump from 11 to 20 because the
    // default leaves out flags to rt, while the IPv6 columns close the table.
    EXPECT_EQ(s.numbers(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 20, 21, 22, 23}));
    EXPECT_STREQ(s.tokens, "sip,dip,proto,app,sp,dp,nh,sif,dif,sip6,dip6,nh6,rt6");
    EXPECT_STREQ(s.names, "st,bytes,pck,sip,dip,proto,app,sp,dp,nh,sif,dif,sip6,dip6,nh6,rt6");
    EXPECT_STREQ(s.definitions,
                 "st int NOT NULL,bytes bigint unsigned NOT NULL,pck bigint unsigned NOT NULL,"
                 "sip int unsigned NOT NULL,dip int unsigned NOT NULL,proto tinyint unsigned NOT NULL,"
                 "app int unsigned NOT NULL,sp smallint unsigned NOT NULL,dp smallint unsigned NOT NULL,"
                 "nh int unsigned NOT NULL,sif int unsigned NOT NULL,dif int unsigned NOT NULL,"
                 "sip6 varbinary(16) NOT NULL DEFAULT '',dip6 varbinary(16) NOT NULL DEFAULT '',"
                 "nh6 varbinary(16) NOT NULL DEFAULT '',rt6 varbinary(16) NOT NULL DEFAULT ''");
  }
}

TEST(SelectColumns, NormalisedDefaultsOfEveryKind) {
  // The temporary Selection lives until the end of the whole assertion, so the pointer to its
  // tokens stays valid during the comparison.
  EXPECT_STREQ(select("", kTableDaily).tokens, "sip,dip,proto,app,sp,dp,sif,dif,sip6,dip6,rt6");
  EXPECT_STREQ(select("", kTableWeekly).tokens, "sip,dip,app,sip6,dip6,rt6");
  EXPECT_STREQ(select("", kTableMonthly).tokens, "sip,dip,sip6,dip6,rt6");
}

// The IPv6 names hold the IPv4 ones; each selects its own column only.
TEST(SelectColumns, Ipv6NamesSelectOnlyThemselves) {
  // The filter has to match whole words too. With the format sip6,dip and a filter holding sip and
  // dip, sip6 must drop out although sip is there; the last case checks the reverse, where sip
  // would be found inside sip6 by a plain substring search.
  struct Case {
    const char* format;
    const char* filter;
    const char* tokens;
  } cases[] = {
      {"sip6,dip6", nullptr, "sip6,dip6"},
      {"nh6", nullptr, "nh6"},
      {"sip,nh", nullptr, "sip,nh"},
      {"sip,sip6", nullptr, "sip,sip6"},
      {"sip6,dip", "st,bytes,pck,sip,dip", "dip"},  // an old-shaped hourly table's names
      {"sip,dip6", "st,bytes,pck,sip6,dip6", "dip6"},
  };
  for (const Case& k : cases) {
    EXPECT_STREQ(select(k.format, kTableDaily, k.filter).tokens, k.tokens) << k.format;
  }
  EXPECT_NE(std::string(select("sip6", kTableDaily).definitions).find("index i_sip6 (sip6)"),
            std::string::npos);
}

TEST(SelectColumns, DestinationPortAloneBringsTheProtocol) {
  Selection s = select("dp", kTableHourly);
  // 0 to 2 are the mandatory columns, 8 is dp and 5 is the proto that the format did not name. The
  // added column also shows up in the normalised tokens.
  EXPECT_EQ(s.numbers(), (std::vector<int>{0, 1, 2, 5, 8}));
  EXPECT_STREQ(s.names, "st,bytes,pck,proto,dp");
  EXPECT_STREQ(s.tokens, "proto,dp");
  EXPECT_STREQ(s.definitions,
               "st int NOT NULL,bytes bigint unsigned NOT NULL,pck bigint unsigned NOT NULL,"
               "proto tinyint unsigned NOT NULL,dp smallint unsigned NOT NULL");
}

TEST(SelectColumns, OrderIsTheColumnTableOrder) {
  Selection s = select("rt,tos,sip", kTableHourly);
  EXPECT_STREQ(s.tokens, "sip,tos,rt");
  EXPECT_STREQ(s.names, "st,bytes,pck,sip,tos,rt");
}

TEST(SelectColumns, DailyColumnsAreFilteredByTheHourlyOnesAndIndexed) {
  char hourly_names[kColumnTextSize];
  select_columns("sip,proto,sp", kTableHourly, nullptr, nullptr, nullptr, hourly_names, nullptr);
  // dip is dropped because the hourly names lack it, and proto and sp stay out because the daily
  // format does not ask for them. That leaves sip as the one selected token.
  Selection s = select("sip,dip", kTableDaily, hourly_names);
  EXPECT_STREQ(s.names, "st,bytes,pck,sip");
  EXPECT_STREQ(s.tokens, "sip");
  // Index clauses come after the last column definition, and st gets one although no format names
  // it.
  EXPECT_STREQ(s.definitions,
               "st int NOT NULL,bytes bigint unsigned NOT NULL,pck bigint unsigned NOT NULL,"
               "sip int unsigned NOT NULL,index i_st (st),index i_sip (sip)");
}

TEST(SelectColumns, EveryIndexedColumnOfAMonthlyTable) {
  Selection s = select("sip,dip,proto,app,sp", kTableMonthly);
  std::string d = s.definitions;
  EXPECT_NE(d.find(",index i_st (st),index i_sip (sip),index i_dip (dip),index i_proto (proto),"
                   "index i_app (app)"),
            std::string::npos)
      << d;
  EXPECT_EQ(d.find("i_sp"), std::string::npos);
  // A trailing comma would make the CREATE TABLE a syntax error.
  EXPECT_NE(d.back(), ',');
}

TEST(SelectColumns, AbsentOutputsAreLeftAlone) {
  // The count must not depend on an output being requested: st, bytes, pck and sip make 4 even
  // with nothing to write to.
  EXPECT_EQ(select_columns("sip", kTableWeekly, nullptr, nullptr, nullptr, nullptr, nullptr), 4);
  char names[kColumnTextSize];
  EXPECT_EQ(select_columns("sip", kTableWeekly, nullptr, nullptr, nullptr, names, nullptr), 4);
  EXPECT_STREQ(names, "st,bytes,pck,sip");
}

TEST(Partitions, CountByEstimateAndMode) {
  // Pairs on both sides of a threshold fix where partitioning starts: in mode 1, 7999999 rows give
  // none and 8000000 give 2. The count moves in steps, as 16000000 and 20000000 both give 4, and
  // the largest estimates expect 6 in mode 1 and 20 in mode 2.
  struct Case {
    uint64_t estimate;
    int part;
    int count;
  } cases[] = {
      {20000000, 1, 4},   {7999999, 1, 0},    {8000000, 1, 2}, {1000000000, 1, 6},
      {100000000, 2, 20}, {3999999, 2, 0},    {4000000, 2, 2}, {12000000, 2, 6},
      {8000000, 3, 2},    {1000000000, 0, 0}, {0, 1, 0},       {16000000, -1, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(partition_count(c.estimate, c.part), c.count) << c.estimate << " part " << c.part;
  }
}

TEST(Partitions, ClauseOfFourHourlyPartitions) {
  char clause[kTableOptionsSize];
  // 3600 s over 4 partitions is 900 s each, so the second starts at 1293840900. Each name carries
  // the partition's lower bound, and the last one ends at MAXVALUE so that a later st still finds
  // a partition.
  partition_clause(clause, sizeof clause, 4, 1293840000, 3600);
  EXPECT_STREQ(clause,
               "/*!50100 PARTITION BY RANGE (st) ("
               "PARTITION p1293840000 VALUES LESS THAN (1293840900) ENGINE=MyISAM,"
               "PARTITION p1293840900 VALUES LESS THAN (1293841800) ENGINE=MyISAM,"
               "PARTITION p1293841800 VALUES LESS THAN (1293842700) ENGINE=MyISAM,"
               "PARTITION p1293842700 VALUES LESS THAN MAXVALUE ENGINE=MyISAM) */");
}

TEST(Partitions, TwentyPartitionsOfPartTwo) {
  char options[kTableOptionsSize];
  // 3600 / 20 gives steps of 180 s; the last partition starts at 1293840000 + 19 * 180 =
  // 1293843420.
  int n = table_options(options, sizeof options, 1, 2, 100000000, 1293840000, 3600);
  EXPECT_EQ(n, 20);
  std::string text = options;
  // rfind with position 0 can match at the start alone, which makes it a prefix test.
  EXPECT_EQ(text.rfind("ENGINE=MyISAM PACK_KEYS=1 /*!50100 PARTITION BY RANGE (st) (", 0), 0u) << text;
  EXPECT_NE(text.find("PARTITION p1293840180 VALUES LESS THAN (1293840360) ENGINE=MyISAM,"),
            std::string::npos);
  EXPECT_NE(text.find(",PARTITION p1293843420 VALUES LESS THAN MAXVALUE ENGINE=MyISAM) */"),
            std::string::npos);
  size_t partitions = 0;
  // The lower-case p in the search text keeps PARTITION BY out of the count.
  for (size_t at = text.find("PARTITION p"); at != std::string::npos; at = text.find("PARTITION p", at + 1)) {
    ++partitions;
  }
  EXPECT_EQ(partitions, 20u);
}

TEST(TableOptions, WithoutPartitions) {
  struct Case {
    int icompress;
    int part;
    uint64_t estimate;
    const char* text;
  } cases[] = {
      {0, 0, 100000000, "ENGINE=MyISAM"},
      {1, 0, 0, "ENGINE=MyISAM PACK_KEYS=1"},
      {0, 1, 0, "ENGINE=MyISAM"},        // no estimate yet
      {0, 1, 7999999, "ENGINE=MyISAM"},  // below two partitions: no clause and no trailing blank
  };
  for (const Case& c : cases) {
    char options[kTableOptionsSize];
    EXPECT_EQ(table_options(options, sizeof options, c.icompress, c.part, c.estimate, 1293840000, 3600), 0);
    EXPECT_STREQ(options, c.text);
  }
  char options[kTableOptionsSize];
  EXPECT_EQ(table_options(options, sizeof options, 0, 1, 20000000, 1293840000, 3600), 4);
  EXPECT_EQ(
      std::string(options).rfind("ENGINE=MyISAM /*!50100 PARTITION BY RANGE (st) (PARTITION p1293840000 ", 0),
      0u);
}

TEST(TableOptions, PatternOfAFamily) {
  char pattern[32];
  table_pattern(pattern, sizeof pattern, 'h', 17);
  // An unescaped underscore is a LIKE wildcard for one character: h17_% would also match the
  // tables of collector 170. The doubled backslash is a single one in the pattern.
  EXPECT_STREQ(pattern, "h17\\_%");
}

// Collector ids are unsigned in x_coll: from 2^31 on, the signed id the processes hold must still be
// written as the unsigned number, so that the LIKE pattern finds the tables named after it.
TEST(TableOptions, PatternAndNameAgreeForEveryCollectorId) {
  const struct {
    int32_t cid;
    const char* prefix;
  } cases[] = {{1, "h1_"},
               {2147483647, "h2147483647_"},
               {static_cast<int32_t>(2147483648u), "h2147483648_"},
               {-1, "h4294967295_"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.prefix);
    char pattern[32];
    table_pattern(pattern, sizeof pattern, 'h', k.cid);
    char name[kTableNameSize];
    // ASSERT rather than EXPECT, since name is uninitialised and must not be read if the call
    // fails.
    ASSERT_GT(table_name_for_time('h', static_cast<unsigned>(k.cid), 1293840000, name, sizeof name), 0);
    const std::string prefix = k.prefix;
    EXPECT_EQ(std::string(name).substr(0, prefix.size()), prefix);
    // Drops the prefix's own underscore and appends the escaped one: h4294967295_ becomes
    // h4294967295\_%.
    EXPECT_EQ(std::string(pattern), prefix.substr(0, prefix.size() - 1) + "\\_%");
  }
}

}  // namespace
