/*
 * Compares the SQL of flows_statement with expected text, first for a single piece and then for
 * two merged ones, and checks how flow_address picks the address family of a row. No database is
 * needed, as tables and rows are built by hand.
 */
#include "query/query_flows.h"

#include <gtest/gtest.h>

namespace {

// st and et stay 0: flows_statement takes its time bounds from the pieces.
FlowTableInfo table(const char* name, char family, std::vector<std::string> columns) {
  FlowTableInfo t;
  t.name = name;
  t.family = family;
  t.columns = std::move(columns);
  return t;
}

TEST(Flows, EachPieceLimitedOnTheServerWithNullForColumnsATableLacks) {
  std::vector<FlowTableInfo> tables = {
      table("h1_26121310", 'h', {"st", "bytes", "pck", "proto", "sip", "sp", "dip", "dp", "sip6", "dip6"}),
      table("m1_2612", 'm', {"st", "bytes", "pck", "sip", "dip"})};
  QueryFilter filter;
  FilterError e;
  ASSERT_EQ(query_filter_parse("src host 10.0.0.1", nullptr, &filter, &e), 0);
  // The piece reads as table index 1, from 0 to 9, not whole. As the only piece it must come
  // without an outer SELECT.
  const std::string one = flows_statement(tables, {{1, 0, 9, false}}, FlowsOrder::kBytes, 5, filter);
  EXPECT_EQ(
      one,
      "SELECT st AS st,bytes AS bytes,pck AS pck,NULL AS proto,sip AS sip,NULL AS sp,dip AS dip,NULL AS "
      "dp,NULL AS sip6,NULL AS dip6,NULL AS app,NULL AS sif,NULL AS dif,NULL AS sas,NULL AS das,NULL AS "
      "rt,NULL AS rt6 FROM `m1_2612` WHERE st BETWEEN 0 AND 9 AND sip=167772161 ORDER BY bytes DESC,st "
      "DESC,sip,dip,sp,dp,proto LIMIT 5");
  const std::string two =
      flows_statement(tables, {{1, 0, 9, false}, {0, 10, 20, true}}, FlowsOrder::kNewest, 3, QueryFilter{});
  EXPECT_NE(two.find("HEX(sip6) AS sip6"), std::string::npos);
  // rfind with position 0 finds the text only at the very start.
  EXPECT_EQ(two.rfind("SELECT * FROM ((SELECT ", 0), 0u) << two;
  EXPECT_NE(two.find("LIMIT 3) UNION ALL (SELECT "), std::string::npos) << two;
  // The outer query must sort and limit again, because a UNION keeps no order of its own.
  EXPECT_EQ(two.substr(two.rfind(") u ")), ") u ORDER BY st DESC,bytes DESC,sip,dip,sp,dp,proto LIMIT 3");

  FlowsOrder order;
  EXPECT_EQ(flows_order_parse("packets", &order), 0);
  EXPECT_EQ(order, FlowsOrder::kPackets);
  EXPECT_EQ(flows_order_parse("size", &order), -1);
}

TEST(Flows, AddressesReadableInEitherFamily) {
  FlowRow v6;
  for (const std::string& c : flows_columns()) {
    v6.cells.push_back(c == "sip6" ? "20010DB8000000000000000000000001" : c == "sip" ? "0" : "");
    v6.present.push_back(c == "sip6" || c == "sip");
  }
  EXPECT_EQ(flow_address(v6, true), "2001:db8::1");
  FlowRow v4 = v6;
  // The indexes are positions in flows_columns and shift if a column is inserted before them.
  // present stays true for sip6, so the empty text alone must lead to the IPv4 address.
  v4.cells[4] = "167772161";  // sip
  v4.cells[8] = "";           // sip6 of an IPv4 flow
  EXPECT_EQ(flow_address(v4, true), "10.0.0.1");
}

}  // namespace
