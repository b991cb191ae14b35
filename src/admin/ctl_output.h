// Answers of velmctl as an aligned table, CSV or JSON.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

enum class OutputFormat { kTable, kCsv, kJson };
int output_format_parse(const std::string& text, OutputFormat* format);  // 0 or -1

struct OutputColumn {
  std::string name;
  bool number = false;  // right-aligned, unquoted in JSON
};

struct Output {
  std::vector<OutputColumn> columns;
  std::vector<std::vector<std::string>> rows;
  // Lines about the answer (which tables answered, gaps): above the table, in a "notes" array of
  // the JSON object, and on standard error for CSV so that the data stays clean.
  std::vector<std::string> notes;
  // Extra top-level JSON members, already encoded (name -> JSON value).
  std::vector<std::pair<std::string, std::string>> json_members;
};

void output_write(const Output& out, OutputFormat format, FILE* to);

std::string json_string(const std::string& text);
