/*
 * Checks that plain names pass unchanged, while digits alone, names with other characters, and
 * empty or null names come out as one backticked name.
 */
#include "db/sql_text.h"

#include <gtest/gtest.h>

#include <string>

TEST(SqlText, Identifiers) {
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {
      {"h12_27010100", "h12_27010100"},
      {"x_table", "x_table"},
      {"t1_agg", "t1_agg"},
      {"$x", "$x"},
      {"1a", "1a"},
      {"123", "`123`"},  // digits alone are a number
      {"a-b", "`a-b`"},
      {"a b", "`a b`"},
      {"a`b", "`a``b`"},
      {"tab\xc3\xa9", "`tab\xc3\xa9`"},
      {"", "``"},
      {nullptr, "``"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sql_identifier(c.name), c.expected) << (c.name != nullptr ? c.name : "(null)");
  }
}

TEST(SqlText, Backticked) {
  EXPECT_EQ(sql_backticked("h1_27010100"), "`h1_27010100`");
  // The two inner backticks double to four; the enclosing pair makes six.
  EXPECT_EQ(sql_backticked("``"), "``````");
  EXPECT_EQ(sql_backticked(nullptr), "``");
}
