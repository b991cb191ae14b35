/*
 * Checks the JSON text functions with tables of inputs and exact expected output. The cases centre
 * on input that could change the structure of the document or make it invalid: quotes, control
 * characters, malformed UTF-8 and texts that merely begin like a number.
 */
#include "anomaly/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string quoted(const std::string& text) {
  std::string out;
  json_append_string(out, text);
  return out;
}

TEST(JsonText, StringsCannotBreakOutOfTheirQuotes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The text with a NUL is built with its length, 8, because a plain literal would end at the NUL.
  // In the backslash-and-quote case both are escaped: with the backslash left alone, the quote
  // after it would close the string.
  const Case cases[] = {
      {"10.0.0.1", "\"10.0.0.1\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"}", "\"a\\\\\\\"}\""},
      {"line\nnext\r\ttab", "\"line\\nnext\\r\\ttab\""},
      {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Not UTF-8: a stray continuation byte, a truncated sequence, an overlong '/', a surrogate,
      // a code point past U+10FFFF, a byte that never starts a sequence.
      {"a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"a\xE2\x82", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xFF", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted(c.in), c.out) << c.in;
}

TEST(JsonText, NumbersOnlyWhenTheyAreJsonNumbers) {
  struct Case {
    const char* text;
    bool number;
  };
  // "1,2" and "5}" start with a valid number but go on with JSON structure, so accepting a prefix
  // would not do.
  const Case cases[] = {
      {"0", true},     {"42", true},  {"-7", true},   {"0.25", true}, {"1e5", true},  {"-1.5E-3", true},
      {"", false},     {"-", false},  {"01", false},  {"1.", false},  {".5", false},  {"1e", false},
      {"0x10", false}, {"1 ", false}, {"NaN", false}, {"inf", false}, {"1,2", false}, {"5}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(json_is_number(c.text), c.number) << c.text;
  EXPECT_FALSE(json_is_number(nullptr));
}

TEST(JsonText, DatabaseValues) {
  struct Case {
    const char* text;
    bool numeric;
    const char* out;
  };
  // The text with "x" in it is marked numeric, yet has to come out quoted: copied as it stands, it
  // would add a member to the object around it.
  const Case cases[] = {
      {nullptr, true, "null"},         {nullptr, false, "null"}, {"12", true, "12"},
      {"12", false, "\"12\""},         {"0.5", true, "0.5"},     {"1,\"x\":2", true, "\"1,\\\"x\\\":2\""},
      {"6/22/4", false, "\"6/22/4\""},
  };
  for (const Case& c : cases) {
    // A fresh string for each case, since the function appends.
    std::string out;
    json_append_value(out, c.text, c.numeric);
    EXPECT_EQ(out, c.out) << (c.text != nullptr ? c.text : "(null)");
  }
}

}  // namespace
