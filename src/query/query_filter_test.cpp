/*
 * Checks query_filter_parse through tables of texts. An accepted text must give an exact SQL
 * condition and the list of columns that condition reads; a refused one must give a position and a
 * fragment of the message. Further tests cover the bounds on length and nesting, and how
 * filter_and joins a parsed filter to a condition on time. Conditions are compared as plain text,
 * so a change of brackets or spacing in the generated SQL fails here even where its meaning stays
 * the same.
 */
#include "query/query_filter.h"

#include <gtest/gtest.h>

namespace {

// Both results are compared in full. The columns are expected in alphabetical order, not in the
// order of the condition: "port 443" reads sp first but lists "dp,sp".
struct Compiled {
  const char* text;
  const char* condition;
  const char* columns;  // comma-separated
};

// The comma goes before an item once out holds text, so {"dip","sip"} gives "dip,sip". An empty
// vector gives "", which is what the blank expressions and "any" expect.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST(QueryFilter, ExpressionsCompileToConditionsOnValidatedColumns) {
  // The values are complete application numbers as the app column holds them, so "app backup" must
  // compile to app=300007 with nothing added.
  const FilterAppNames apps = {{"backup", 300007}, {"web servers", 300002}};
  const Compiled cases[] = {
      {"", "", ""},
      {"   ", "", ""},
      {"host 10.0.0.1", "(sip=167772161 OR dip=167772161)", "dip,sip"},
      {"src host 10.0.0.1", "sip=167772161", "sip"},
      {"dst ip 192.0.2.255", "dip=3221226239", "dip"},
      {"src host 2001:db8::1", "sip6=0x20010db8000000000000000000000001", "sip6"},
      {"host ::1", "(sip6=0x00000000000000000000000000000001 OR dip6=0x00000000000000000000000000000001)",
       "dip6,sip6"},
      {"dst net 10.0.0.0/8", "dip BETWEEN 167772160 AND 184549375", "dip"},
      {"net 0.0.0.0/0", "(sip BETWEEN 0 AND 4294967295 OR dip BETWEEN 0 AND 4294967295)", "dip,sip"},
      {"src net 192.0.2.7/32", "sip=3221225991", "sip"},
      {"src net 2001:db8::/32",
       "sip6 BETWEEN 0x20010db8000000000000000000000000 AND 0x20010db8ffffffffffffffffffffffff", "sip6"},
      {"dst net 2001:db8:0:80::/57",
       "dip6 BETWEEN 0x20010db8000000800000000000000000 AND 0x20010db8000000ffffffffffffffffff", "dip6"},
      {"port 443", "(sp=443 OR dp=443)", "dp,sp"},
      {"dst port 1024-2047", "dp BETWEEN 1024 AND 2047", "dp"},
      {"src port > 1023", "sp>1023", "sp"},
      {"dst port != 53", "dp<>53", "dp"},
      {"dst port le 80", "dp<=80", "dp"},
      {"proto tcp", "proto=6", "proto"},
      {"PROTO UDP", "proto=17", "proto"},
      {"proto 47", "proto=47", "proto"},
      {"proto icmp6", "proto=58", "proto"},
      {"app 443", "app=443", "app"},
      {"app tcp/443", "app=443", "app"},
      {"app udp/53", "app=100053", "app"},
      {"app gre", "app=90047", "app"},
      {"app unknown", "app=99999", "app"},
      {"app backup", "app=300007", "app"},
      {"app \"web servers\"", "app=300002", "app"},
      {"in if 3", "sif=3", "sif"},
      {"out if 4294967295", "dif=4294967295", "dif"},
      {"if 7", "(sif=7 OR dif=7)", "dif,sif"},
      {"src as 64512", "sas=64512", "sas"},
      {"as 4200000000", "(sas=4200000000 OR das=4200000000)", "das,sas"},
      {"rt 192.0.2.1", "rt=3221225985", "rt"},
      {"rt6 2001:db8::fe", "rt6=0x20010db80000000000000000000000fe", "rt6"},
      {"bytes > 1000000", "bytes>1000000", "bytes"},
      {"packets <= 3", "pck<=3", "pck"},
      {"bytes >= 18446744073709551615", "bytes>=18446744073709551615", "bytes"},
      {"any", "1", ""},
      {"proto tcp and dst port 443 and dst net 10.0.0.0/8",
       "(proto=6 AND dp=443 AND dip BETWEEN 167772160 AND 184549375)", "dip,dp,proto"},
      {"proto tcp or proto udp and port 53", "(proto=6 OR (proto=17 AND (sp=53 OR dp=53)))", "dp,proto,sp"},
      {"(proto tcp or proto udp) and port 53", "((proto=6 OR proto=17) AND (sp=53 OR dp=53))", "dp,proto,sp"},
      {"not src net 10.0.0.0/8", "NOT (sip BETWEEN 167772160 AND 184549375)", "sip"},
      {"not (host 10.0.0.1 or host 10.0.0.2)",
       "NOT (((sip=167772161 OR dip=167772161) OR (sip=167772162 OR dip=167772162)))", "dip,sip"},
      {"((((proto tcp))))", "proto=6", "proto"},
      {"proto tcp && port 22 || any", "((proto=6 AND (sp=22 OR dp=22)) OR 1)", "dp,proto,sp"},
  };
  // Each case gets a fresh filter and error, so no condition or column can carry over from the
  // case before it.
  for (const Compiled& c : cases) {
    QueryFilter f;
    FilterError e;
    // A failed parse ends the test here, because the two comparisons below would then say nothing
    // about the filter.
    ASSERT_EQ(query_filter_parse(c.text, &apps, &f, &e), 0) << c.text << ": " << filter_error_text(e);
    EXPECT_EQ(f.condition, c.condition) << c.text;
    EXPECT_EQ(joined(f.columns), c.columns) << c.text;
  }
}

// Positions count from 1: the stray bracket of "proto tcp)" follows nine characters and is
// reported at 10. An error at the end of the text points one past the last character, so "not"
// gives 4. The message needs only to contain message_part.
struct Refused {
  const char* text;
  size_t position;
  const char* message_part;
};

TEST(QueryFilter, BadExpressionsAreRefusedWithPositionAndWhatWasExpected) {
  // The position is where the offending word starts, not where the term starts: "port > 10-20" is
  // reported at 8, the range itself. The last two cases hold SQL text: a value must read as a
  // protocol or an address, so such text ends in an error rather than in the condition.
  const Refused cases[] = {
      {"(proto tcp", 1, "this '(' is not closed"},
      {"proto tcp)", 10, "a ')' without its '('"},
      {"proto tcp and", 14, "expected a term"},
      {"hots 10.0.0.1", 1, "unknown term 'hots'"},
      {"src proto tcp", 5, "expected host, ip, net, port, as or if after 'src'"},
      {"proto tcp dst port 1", 11, "expected and, or or the end"},
      {"net 10.0.0.0/33", 5, "must be 0..32 for an IPv4 network"},
      {"net 2001:db8::/129", 5, "must be 0..128 for an IPv6 network"},
      {"net 10.0.0.1/8", 5, "has bits set past /8"},
      {"net 10.0.0.0", 5, "with its prefix length"},
      {"host 10.0.0.0/8", 6, "is a network"},
      {"host 10.0.0.256", 6, "expected an IPv4 or IPv6 address"},
      {"host 2001:db8:::1", 6, "expected an IPv6 address"},
      {"port 65536", 6, "out of range for a port (0..65535)"},
      {"port 99999999999999999999999", 6, "expected a port"},
      {"port 2000-1000", 6, "is empty"},
      {"port > 10-20", 8, "a range takes no comparison"},
      {"port http", 6, "expected a port"},
      {"rt 2001:db8::1", 4, "'rt' takes an IPv4 address: write rt6"},
      {"rt6 192.0.2.1", 5, "'rt6' takes an IPv6 address"},
      {"proto tcpp", 7, "expected a protocol"},
      {"proto 256", 7, "expected a protocol"},
      {"app nosuchapp", 5, "unknown application 'nosuchapp'"},
      {"app tcp/70000", 5, "tcp/PORT or udp/PORT"},
      {"as 4294967296", 4, "out of range for an AS number"},
      {"bytes ! 3", 7, "'!' alone is no operator"},
      {"app \"unterminated", 5, "no closing"},
      {"src port", 9, "expected a port (0..65535) after 'port', found the end"},
      {"not", 4, "expected a term"},
      {"()", 2, "expected a term"},
      {"proto tcp; DROP TABLE x_coll", 7, "expected a protocol"},
      {"host 10.0.0.1' OR '1'='1", 6, "expected an IPv4 or IPv6 address"},
  };
  // No application names are passed, so "app nosuchapp" has nothing to match. EXPECT is used
  // throughout so that one run reports every failing case.
  for (const Refused& c : cases) {
    QueryFilter f;
    FilterError e;
    EXPECT_EQ(query_filter_parse(c.text, nullptr, &f, &e), -1) << c.text;
    EXPECT_EQ(e.position, c.position) << c.text << ": " << e.message;
    EXPECT_NE(e.message.find(c.message_part), std::string::npos) << c.text << ": " << e.message;
  }
}

// The texts are well formed, so only a bound on length or depth can be the reason for refusing
// them.
TEST(QueryFilter, HugeAndDeepExpressionsAreRefusedNotRecursedInto) {
  QueryFilter f;
  FilterError e;
  std::string big;
  while (big.size() < 100 * 1024) big += "port 1 or ";
  // Completes the last "or"; without it the text would also be wrong in its grammar.
  big += "port 2";
  EXPECT_EQ(query_filter_parse(big, nullptr, &f, &e), -1);
  EXPECT_NE(e.message.find("longer than 4096 bytes"), std::string::npos) << e.message;

  // 1000 + 6 + 1000 = 2006 bytes stay below the 4096 of the length bound, so it is the depth bound
  // that has to answer.
  const std::string deep = std::string(1000, '(') + "port 1" + std::string(1000, ')');
  EXPECT_EQ(query_filter_parse(deep, nullptr, &f, &e), -1);
  EXPECT_NE(e.message.find("nested deeper than 32"), std::string::npos) << e.message;
  std::string nots;
  // A chain of "not" nests without any bracket and must count towards the same depth. At 500 * 4 +
  // 6 = 2006 bytes it too passes the length check.
  for (int i = 0; i < 500; ++i) nots += "not ";
  EXPECT_EQ(query_filter_parse(nots + "port 1", nullptr, &f, &e), -1);
  EXPECT_NE(e.message.find("nested deeper"), std::string::npos) << e.message;

  // Within the bounds both still parse.
  const std::string ok =
      std::string(kFilterDepthMax - 1, '(') + "port 1" + std::string(kFilterDepthMax - 1, ')');
  EXPECT_EQ(query_filter_parse(ok, nullptr, &f, &e), 0) << filter_error_text(e);
  // Redundant brackets leave no trace in the condition; the one pair left belongs to the two-sided
  // port test.
  EXPECT_EQ(f.condition, "(sp=1 OR dp=1)");
}

TEST(QueryFilter, JoinsWithARangeCondition) {
  QueryFilter f;
  // A filter that was never parsed has no condition, so the range comes back unchanged, without a
  // dangling AND.
  EXPECT_EQ(filter_and("st BETWEEN 1 AND 2", f), "st BETWEEN 1 AND 2");
  FilterError e;
  ASSERT_EQ(query_filter_parse("port 1 or proto 6", nullptr, &f, &e), 0);
  EXPECT_EQ(filter_and("", f), "((sp=1 OR dp=1) OR proto=6)");
  // The filter's outer brackets matter here: AND binds tighter than OR in SQL, so without them
  // proto=6 would match rows outside the time range.
  EXPECT_EQ(filter_and("st BETWEEN 1 AND 2", f), "st BETWEEN 1 AND 2 AND ((sp=1 OR dp=1) OR proto=6)");
  // The map is turned round from id -> name to name -> number, and 300000 is added to the id: 7
  // becomes 300007.
  EXPECT_EQ(filter_app_names({{7, "backup"}}).at("backup"), 300007u);
}

}  // namespace
