/*
 * Checks the command-line parser, the number parser and the three output formats on small literal
 * inputs. Parser cases go through parse, which builds an argv, and output cases through written,
 * which captures the stream as a string.
 */
#include "admin/ctl_args.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "admin/ctl_output.h"

namespace {

// Taking words by value gives parse_args writable strings that live through the call. Parsing
// starts at 0, so the first word is an argument and not a program name.
int parse(std::vector<std::string> words, Args* args, std::string* error) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  return parse_args(static_cast<int>(argv.size()), argv.data(), 0,
                    with_common_options({{"by", 0, true}, {"limit", 'n', true}, {"spoof", 0, false}}), args,
                    error);
}

TEST(Options, LongShortInlineAndTheirMistakes) {
  Args args;
  std::string error;
  ASSERT_EQ(
      parse({"list", "--by", "sip", "-n", "5", "--format=csv", "--spoof", "-c", "/x.conf"}, &args, &error), 0)
      << error;
  EXPECT_STREQ(args.get("by"), "sip");
  EXPECT_STREQ(args.get("limit"), "5");
  EXPECT_STREQ(args.get("format"), "csv");
  EXPECT_STREQ(args.get("config"), "/x.conf");
  EXPECT_TRUE(args.has("spoof"));
  EXPECT_EQ(args.positional, std::vector<std::string>{"list"});

  struct Case {
    std::vector<std::string> words;
    const char* says;
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus"},   {{"-x"}, "unknown option -x"},
      {{"--by"}, "--by needs a value"},          {{"--by", "sip", "--by", "dip"}, "--by given twice"},
      {{"--spoof=1"}, "--spoof takes no value"},
  };
  // A fresh Args for each case matters, since a value left from an earlier one would count as
  // given twice.
  for (const Case& c : cases) {
    Args a;
    std::string e;
    EXPECT_EQ(parse(c.words, &a, &e), -1) << c.says;
    EXPECT_NE(e.find(c.says), std::string::npos) << e;
  }
}

// The twenty nines overflow long long and fail through errno, while "11" converts and fails only
// on the bound.
TEST(Options, NumbersWholeAndWithinBounds) {
  struct Case {
    const char* text;
    long long lo, hi;
    int rc;
  } cases[] = {{"5", 1, 10, 0},   {"0", 1, 10, -1},  {"11", 1, 10, -1},
               {"5x", 1, 10, -1}, {"", 1, 10, -1},   {" 5", 1, 10, -1},
               {"-3", -5, 5, 0},  {"+3", 1, 10, -1}, {"99999999999999999999", 0, 10, -1}};
  for (const Case& c : cases) {
    long long v = 0;
    EXPECT_EQ(parse_number(c.text, c.lo, c.hi, &v), c.rc) << c.text;
  }
}

std::string written(const Output& out, OutputFormat format) {
  char* buf = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&buf, &size);
  output_write(out, format, f);
  // The buffer and size are dependable only once the stream is flushed or closed, and the buffer
  // is then the caller's to free.
  fclose(f);
  std::string text(buf, size);
  free(buf);
  return text;
}

TEST(Output, TextFromTheDatabaseIsQuotedForEachFormat) {
  Output out;
  out.columns = {{"name"}, {"bytes", true}};
  out.rows = {{"a,\"b\"\n<x>", "12"}, {"plain", ""}};
  EXPECT_EQ(written(out, OutputFormat::kCsv), "name,bytes\n\"a,\"\"b\"\"\n<x>\",12\nplain,\n");
  // In the column marked true, "12" is written as a bare number, but the empty value becomes "" so
  // that the JSON stays valid.
  EXPECT_EQ(written(out, OutputFormat::kJson),
            "{\"notes\":[],\"rows\":[{\"name\":\"a,\\\"b\\\"\\n<x>\",\"bytes\":12},{\"name\":\"plain\","
            "\"bytes\":\"\"}]}\n");
  // The newline becomes \x0a to keep the row on one line, which makes the name 12 characters wide;
  // "12" is right-aligned under "bytes".
  EXPECT_EQ(written(out, OutputFormat::kTable), "name          bytes\na,\"b\"\\x0a<x>     12\nplain\n");
}

}  // namespace
