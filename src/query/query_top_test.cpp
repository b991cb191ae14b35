/*
 * Checks the ranking code without a database: key lookup and parsing, the exact SQL text built for
 * given pieces, the notes for pieces that cannot be answered, and the merging of answers. Tables
 * and plans are made by hand, and a piece is written as table index, first second, last second and
 * whether the whole table counts. The statements are compared as complete strings, so a change in
 * spacing or column order fails here too. Readable key texts are tested as well.
 */
#include "query/query_top.h"

#include <gtest/gtest.h>

#include "query/query_names.h"

namespace {

// Leaves the period and the other fields at their defaults, because these tests depend on name,
// family and columns. An empty column list is enough for statements on keys other than rt, since
// top_statement looks up no column but rt6.
FlowTableInfo table(const char* name, char family, std::vector<std::string> columns) {
  FlowTableInfo t;
  t.name = name;
  t.family = family;
  t.columns = std::move(columns);
  return t;
}

TEST(TopKeys, KnownKeysAndRefusalOfAKeyATableDoesNotKeep) {
  EXPECT_EQ(top_key_find("bogus"), nullptr);
  // Lookup compares the whole name, so text that merely begins with a known key finds nothing.
  EXPECT_EQ(top_key_find("sip; DROP TABLE x"), nullptr);
  const TopKey* sp = top_key_find("sp");
  ASSERT_NE(sp, nullptr);
  std::vector<FlowTableInfo> tables = {table("h1_26121310", 'h', {"st", "bytes", "pck", "sip", "sp"}),
                                       table("w1_261213", 'w', {"st", "bytes", "pck", "sip", "dip", "app"})};
  RangePlan plan;
  // Piece 0 reads the hourly table, which has sp; piece 1 reads the weekly one, which lacks it and
  // must end up in the refusals.
  plan.pieces = {{0, 10, 20, true}, {1, 21, 30, false}};
  std::vector<RangePiece> usable;
  std::vector<std::string> refused;
  split_pieces_by_key(plan, tables, *sp, &usable, &refused);
  ASSERT_EQ(usable.size(), 1u);
  EXPECT_EQ(usable[0].table, 0u);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("weekly table w1_261213 does not keep sp"), std::string::npos) << refused[0];
}

// One piece gives a plain grouped select; two pieces give a union that is grouped again outside.
TEST(TopStatement, OneUnionAllGroupedAndLimitedOnTheServer) {
  std::vector<FlowTableInfo> tables = {table("h1_26121310", 'h', {}), table("d1_261213", 'd', {})};
  const TopKey* pair = top_key_find("pair");
  const std::string one = top_statement(*pair, tables, {{0, 0, 0, true}}, TopOrder::kBytes, 5);
  EXPECT_EQ(
      one,
      "SELECT sip,dip,SUM(bytes) AS b,SUM(pck) AS p,COUNT(*) AS n,SUM(SUM(bytes)) OVER (),SUM(SUM(pck)) OVER "
      "(),"
      "SUM(COUNT(*)) OVER () FROM `h1_26121310` GROUP BY sip,dip ORDER BY b DESC,p DESC,sip,dip LIMIT 5");
  // The union follows the order of the pieces and not of the tables, so d1_261213 (index 1) comes
  // first. The second piece is whole, so its 200 and 299 do not appear in the SQL.
  const std::string two = top_statement(*top_key_find("dp"), tables,
                                        {{1, 100, 199, false}, {0, 200, 299, true}}, TopOrder::kFlows, 3);
  EXPECT_EQ(two,
            "SELECT dp,SUM(b) AS b,SUM(p) AS p,SUM(n) AS n,SUM(SUM(b)) OVER (),SUM(SUM(p)) OVER "
            "(),SUM(SUM(n)) OVER () "
            "FROM (SELECT dp,SUM(bytes) AS b,SUM(pck) AS p,COUNT(*) AS n FROM `d1_261213` WHERE st BETWEEN "
            "100 AND 199 "
            "GROUP BY dp UNION ALL SELECT dp,SUM(bytes) AS b,SUM(pck) AS p,COUNT(*) AS n FROM `h1_26121310` "
            "GROUP BY "
            "dp) u GROUP BY dp ORDER BY n DESC,b DESC,dp LIMIT 3");
}

// Exporters of both families rank together: rt6 where a table has it and the exporter sent over IPv6.
TEST(TopStatement, ExportersOfBothFamilies) {
  // The daily table has no rt6, so its select must name rt alone; mentioning rt6 there would make
  // the whole statement fail.
  std::vector<FlowTableInfo> tables = {table("h1_26121310", 'h', {"rt", "rt6"}),
                                       table("d1_261213", 'd', {"rt"})};
  const TopKey* rt = top_key_find("rt");
  EXPECT_EQ(
      top_statement(*rt, tables, {{0, 0, 0, true}}, TopOrder::kBytes, 5),
      "SELECT IF(rt6<>'',HEX(rt6),rt) AS exporter,SUM(bytes) AS b,SUM(pck) AS p,COUNT(*) AS "
      "n,SUM(SUM(bytes)) "
      "OVER (),SUM(SUM(pck)) OVER (),SUM(COUNT(*)) OVER () FROM `h1_26121310` GROUP BY exporter ORDER BY b "
      "DESC,p DESC,exporter LIMIT 5");
  // Both inner selects give their expression the alias exporter, which lets the outer query group
  // the two tables by one column.
  EXPECT_EQ(
      top_statement(*rt, tables, {{1, 100, 199, false}, {0, 200, 299, true}}, TopOrder::kBytes, 5),
      "SELECT exporter,SUM(b) AS b,SUM(p) AS p,SUM(n) AS n,SUM(SUM(b)) OVER (),SUM(SUM(p)) OVER "
      "(),SUM(SUM(n)) "
      "OVER () FROM (SELECT rt AS exporter,SUM(bytes) AS b,SUM(pck) AS p,COUNT(*) AS n FROM `d1_261213` "
      "WHERE "
      "st BETWEEN 100 AND 199 GROUP BY exporter UNION ALL SELECT IF(rt6<>'',HEX(rt6),rt) AS "
      "exporter,SUM(bytes) AS b,SUM(pck) AS p,COUNT(*) AS n FROM `h1_26121310` GROUP BY exporter) u GROUP BY "
      "exporter ORDER BY b DESC,p DESC,exporter LIMIT 5");
}

// The IPv6 exporters alone beside another key: rt6 as an address key, refused where a table lacks it.
TEST(TopStatement, Ipv6ExportersBesideAnotherKey) {
  std::vector<const TopKey*> keys;
  std::string error;
  ASSERT_EQ(top_keys_parse("rt6,dp", &keys, &error), 0) << error;
  std::vector<FlowTableInfo> tables = {table("h1_26121310", 'h', {"st", "bytes", "pck", "dp", "rt", "rt6"}),
                                       table("d1_261213", 'd', {"st", "bytes", "pck", "dp", "rt"})};
  // Unlike the rt key, rt6 adds the condition rt6<>'', so flows from IPv4 exporters do not form a
  // group with an empty address.
  EXPECT_EQ(
      top_statement(keys, tables, {{0, 0, 0, true}}, TopOrder::kBytes, 5, QueryFilter{}),
      "SELECT HEX(rt6),dp,SUM(bytes) AS b,SUM(pck) AS p,COUNT(*) AS n,SUM(SUM(bytes)) OVER (),"
      "SUM(SUM(pck)) OVER (),SUM(COUNT(*)) OVER () FROM `h1_26121310` WHERE rt6<>'' GROUP BY rt6,dp ORDER BY "
      "b DESC,p DESC,rt6,dp LIMIT 5");
  // The daily table is listed first in the plan but lacks rt6, so just the second piece, on table
  // 0, remains usable.
  RangePlan plan;
  plan.pieces = {{1, 0, 9, false}, {0, 10, 20, true}};
  std::vector<RangePiece> usable;
  std::vector<std::string> refused;
  split_pieces(plan, tables, keys, QueryFilter{}, &usable, &refused);
  ASSERT_EQ(usable.size(), 1u);
  EXPECT_EQ(usable[0].table, 0u);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("does not keep rt6, so --by rt6,dp cannot"), std::string::npos) << refused[0];
}

TEST(Names, ReadableKeys) {
  // Maps an application number to its name. 300004 is looked up as 300000 + 4 and gives "backup";
  // 300009 has no entry for 9, so its number is shown instead.
  const std::map<uint32_t, std::string> apps = {{4, "backup"}};
  // IPv4 addresses are stored as one decimal number: 167772161 = 10 * 2^24 + 1, which reads
  // 10.0.0.1.
  EXPECT_EQ(key_text(KeyKind::kIpv4, "167772161", apps), "10.0.0.1");
  EXPECT_EQ(key_text(KeyKind::kProto, "6", apps), "tcp");
  EXPECT_EQ(key_text(KeyKind::kProto, "253", apps).empty(), false);
  EXPECT_EQ(key_text(KeyKind::kApp, "300004", apps), "backup");
  EXPECT_EQ(key_text(KeyKind::kApp, "300009", apps), "application 9");
  // 200771 = 200000 + 771, and 771 = 3 * 256 + 3, which gives type 3 and code 3.
  EXPECT_EQ(key_text(KeyKind::kApp, "200771", apps), "icmp type 3 code 3");
  EXPECT_EQ(key_text(KeyKind::kApp, "99999", apps), "unknown");
  // 90047 = 90000 + 47, and 47 is the IP protocol number of GRE.
  EXPECT_EQ(key_text(KeyKind::kApp, "90047", apps), "gre");
  // rfind with position 0 tests the beginning alone, so text after the port is allowed. 100053 =
  // 100000 + 53 is a UDP port, while 8080 without an added base is a TCP port.
  EXPECT_EQ(key_text(KeyKind::kApp, "100053", apps).rfind("udp/53", 0), 0u);
  EXPECT_EQ(key_text(KeyKind::kApp, "8080", apps).rfind("tcp/8080", 0), 0u);
  EXPECT_EQ(key_text(KeyKind::kIpv6, "20010DB8000000000000000000000001", apps), "2001:db8::1");
  EXPECT_EQ(key_text(KeyKind::kAs, "65001", apps), "AS65001");
  // An exporter key can take either form that the rt expression returns: a decimal IPv4 number,
  // here 3221225985 = 192 * 2^24 + 2 * 256 + 1, or 32 hex digits for IPv6.
  EXPECT_EQ(key_text(KeyKind::kRouter, "3221225985", apps), "192.0.2.1");
  EXPECT_EQ(key_text(KeyKind::kRouter, "00000000000000000000000000000001", apps), "::1");
}

}  // namespace

namespace {

TEST(TopKeys, SeveralKeysAtOnceGroupByAllTheirColumnsWithTheFilter) {
  std::vector<const TopKey*> keys;
  std::string error;
  EXPECT_EQ(top_keys_parse("sip,bogus", &keys, &error), -1);
  EXPECT_NE(error.find("unknown key 'bogus'"), std::string::npos) << error;
  // pair already groups by dip, so the clash is between columns although the two key names differ.
  EXPECT_EQ(top_keys_parse("pair,dip", &keys, &error), -1);
  EXPECT_NE(error.find("dip twice"), std::string::npos) << error;
  // All five names are known and their columns differ, so the limit of four keys is what refuses
  // this list.
  EXPECT_EQ(top_keys_parse("sip,dp,proto,app,sas", &keys, &error), -1);
  // The trailing comma leaves an empty last name, which is refused as an unknown key.
  EXPECT_EQ(top_keys_parse("sip,", &keys, &error), -1);
  ASSERT_EQ(top_keys_parse("sip6,dp", &keys, &error), 0) << error;
  EXPECT_EQ(top_keys_text(keys), "sip6,dp");

  QueryFilter filter;
  FilterError fe;
  ASSERT_EQ(query_filter_parse("proto tcp", nullptr, &filter, &fe), 0);
  std::vector<FlowTableInfo> tables = {table("h1_26121310", 'h', {})};
  // The conditions come in a fixed order: time, IPv6 columns not empty, then the filter. The limit
  // of 0 leaves out LIMIT, the form needed when several answers are merged.
  EXPECT_EQ(top_statement(keys, tables, {{0, 5, 9, false}}, TopOrder::kBytes, 0, filter),
            "SELECT HEX(sip6),dp,SUM(bytes) AS b,SUM(pck) AS p,COUNT(*) AS n,SUM(SUM(bytes)) OVER (),"
            "SUM(SUM(pck)) OVER (),SUM(COUNT(*)) OVER () FROM `h1_26121310` WHERE st BETWEEN 5 AND 9 AND "
            "sip6<>'' AND proto=6 GROUP BY sip6,dp ORDER BY b DESC,p DESC,sip6,dp");
}

// The note must name what cannot be answered: the filter, the keys, or both.
TEST(TopKeys, APartWhoseTableLacksAFilterColumnIsRefusedWithTheSameNote) {
  std::vector<FlowTableInfo> tables = {table("h1_26121310", 'h', {"st", "bytes", "pck", "sip", "dip", "dp"}),
                                       table("d1_261213", 'd', {"st", "bytes", "pck", "sip", "dip"})};
  RangePlan plan;
  plan.pieces = {{1, 0, 9, false}, {0, 10, 20, true}};
  QueryFilter filter;
  FilterError fe;
  ASSERT_EQ(query_filter_parse("dst port 443", nullptr, &filter, &fe), 0);
  std::vector<RangePiece> usable;
  std::vector<std::string> refused;
  split_pieces(plan, tables, {top_key_find("sip")}, filter, &usable, &refused);
  ASSERT_EQ(usable.size(), 1u);
  EXPECT_EQ(usable[0].table, 0u);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("daily table d1_261213 does not keep dp, so the filter cannot be answered"),
            std::string::npos)
      << refused[0];
  usable.clear();
  refused.clear();
  // Neither table has sp, so both pieces are refused. The daily one also lacks dp for the filter
  // and its note blames both; the hourly one has dp, so its note blames the key alone.
  split_pieces(plan, tables, {top_key_find("sp")}, filter, &usable, &refused);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_NE(refused[0].find("does not keep sp,dp, so --by sp with this filter"), std::string::npos)
      << refused[0];
  EXPECT_NE(refused[1].find("does not keep sp, so --by sp cannot"), std::string::npos) << refused[1];
}

TEST(TopMerge, SumsOfSeveralCollectorsRankedAsOne) {
  // 10.0.0.9 is second in each collector's answer but first in the sum.
  TopResult a, b, sum;
  // A row is written as key, bytes, packets, flows. The totals are set by hand to match the rows:
  // 100 + 80 + 5 = 185 here and 100 + 80 = 180 below.
  a.rows = {{{"1"}, 100, 1, 1}, {{"9"}, 80, 1, 1}, {{"10"}, 5, 1, 1}};
  a.total_bytes = 185;
  b.rows = {{{"2"}, 100, 1, 1}, {{"9"}, 80, 2, 2}};
  b.total_bytes = 180;
  // The first merge goes into an empty result and copies the rows; the second finds key "9" there
  // and adds to it: 80 + 80 = 160 bytes and 1 + 2 = 3 flows.
  top_merge(a, &sum);
  top_merge(b, &sum);
  // Four groups are left after merging, so a limit of 3 drops key "10" with its 5 bytes.
  top_finish(TopOrder::kBytes, 3, &sum);
  ASSERT_EQ(sum.rows.size(), 3u);
  EXPECT_EQ(sum.rows[0].key[0], "9");
  EXPECT_EQ(sum.rows[0].bytes, 160u);
  EXPECT_EQ(sum.rows[0].flows, 3u);
  // Equal sums in key order, numerically: 1 before 2 (and 2 before 10 would hold as well).
  EXPECT_EQ(sum.rows[1].key[0], "1");
  EXPECT_EQ(sum.rows[2].key[0], "2");
  // 185 + 180 = 365 still includes the 5 bytes of the dropped group, because cutting rows does not
  // change the totals.
  EXPECT_EQ(sum.total_bytes, 365u);
}

}  // namespace
