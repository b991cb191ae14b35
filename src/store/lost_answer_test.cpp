/*
 * Checks both functions that settle a lost answer, with counts and texts passed in directly, so no
 * database is needed. The first test turns row counts into a verdict and a number of stored rows;
 * the second drops leading rows from a statement's text.
 */
#include "store/lost_answer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(LostAnswer, CountAfterTellsWhatTheStatementLeft) {
  struct Case {
    uint64_t before, now;
    uint32_t rows;
    LostAnswer judged;
    uint32_t stored;
  };
  // The two cases at the end guard the 64-bit arithmetic: 2^40 narrowed to 32 bits before the
  // range check would read as 0 added rows and be judged kNotStored.
  const Case cases[] = {
      {300, 1000, 700, LostAnswer::kStored, 700},
      {300, 300, 700, LostAnswer::kNotStored, 0},
      {300, 301, 700, LostAnswer::kPartly, 1},
      {300, 999, 700, LostAnswer::kPartly, 699},
      {300, 1001, 700, LostAnswer::kMismatch, 0},  // someone else wrote
      {300, 299, 700, LostAnswer::kMismatch, 0},   // rows went: a repair, a DELETE
      {0, 0, 1, LostAnswer::kNotStored, 0},
      {0, 1, 1, LostAnswer::kStored, 1},
      {5000000000ull, 5000000000ull + 4294967295ull, 4294967295u, LostAnswer::kStored, 4294967295u},
      {0, 1ull << 40, 7, LostAnswer::kMismatch, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.before) + " -> " + std::to_string(k.now) + " of " + std::to_string(k.rows));
    // Starts at a value no case expects, so a verdict that left the output unwritten would show.
    uint32_t stored = 99;
    EXPECT_EQ(judge_lost_answer(k.before, k.now, k.rows, &stored), k.judged);
    EXPECT_EQ(stored, k.stored);
  }
}

TEST(LostAnswer, StatementWithoutItsFirstRows) {
  const std::string plain = "INSERT INTO h1_27010500 VALUES (1,2),(3,4),(5,6)";
  const std::string named = "INSERT INTO h1_27010500 (st,bytes,sip6) VALUES (1,2,0x0a),(3,4,''),(5,6,'')";
  struct Case {
    const std::string* text;
    uint32_t skip;
    bool ok;
    const char* rest;
  };
  const Case cases[] = {
      {&plain, 0, true, "INSERT INTO h1_27010500 VALUES (1,2),(3,4),(5,6)"},
      {&plain, 1, true, "INSERT INTO h1_27010500 VALUES (3,4),(5,6)"},
      {&plain, 2, true, "INSERT INTO h1_27010500 VALUES (5,6)"},
      {&plain, 3, false, ""},
      {&named, 1, true, "INSERT INTO h1_27010500 (st,bytes,sip6) VALUES (3,4,''),(5,6,'')"},
      {&named, 2, true, "INSERT INTO h1_27010500 (st,bytes,sip6) VALUES (5,6,'')"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(*k.text + " skip " + std::to_string(k.skip));
    std::string rest;
    EXPECT_EQ(insert_without_first_rows(k.text->data(), k.text->size(), k.skip, &rest), k.ok);
    // On failure the function leaves its output alone, so there is no text to compare.
    if (k.ok) {
      EXPECT_EQ(rest, k.rest);
    }
  }
  // The text ends at its length: what follows in the buffer was never part of it.
  const std::string buffer = plain + ",(7,8)";
  std::string rest;
  ASSERT_TRUE(insert_without_first_rows(buffer.data(), plain.size(), 2, &rest));
  EXPECT_EQ(rest, "INSERT INTO h1_27010500 VALUES (5,6)");
  // Skipping three of three rows must fail; a search running past the length would find (7,8) and
  // succeed.
  EXPECT_FALSE(insert_without_first_rows(buffer.data(), plain.size(), 3, &rest));
}

}  // namespace
