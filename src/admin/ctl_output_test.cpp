#include "admin/ctl_output.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

std::string written(const Output& out, OutputFormat format) {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  output_write(out, format, f);
  fclose(f);
  std::string s(text, size);
  free(text);
  return s;
}

// A number column goes out unquoted only where its cell is a JSON number: an exporter column holds
// IPv4 exporters as numbers and IPv6 ones as the hex of their address.
TEST(OutputJson, NumberColumnsQuoteCellsThatAreNoNumber) {
  Output out;
  out.columns = {{"rt", true}, {"share", true}};
  const struct {
    const char* cell;
    const char* json;
  } cases[] = {
      {"2130706433", "2130706433"},
      {"0", "0"},
      {"-5", "-5"},
      {"12.50", "12.50"},
      {"", "\"\""},
      {"00000000000000000000000000000001", "\"00000000000000000000000000000001\""},
      {"20010DB8000000000000000000000001", "\"20010DB8000000000000000000000001\""},
      {"1.", "\"1.\""},
      {"-", "\"-\""},
      {"1e5", "\"1e5\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    out.rows = {{c.cell, "1.00"}};
    EXPECT_EQ(written(out, OutputFormat::kJson),
              std::string("{\"notes\":[],\"rows\":[{\"rt\":") + c.json + ",\"share\":1.00}]}\n");
  }
}

}  // namespace
