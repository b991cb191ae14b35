/*
 * Turns an answer held as columns, rows and notes into text for a terminal or another program.
 * output_format_parse picks the format, and output_write then runs that format's branch, passing
 * cells through its own escaping: json_string for JSON, csv_field for CSV, printable for the
 * table. JSON and CSV go out row by row, while the table needs two passes, since its column widths
 * are known only after the last row. No state is kept between calls.
 */
#include "admin/ctl_output.h"

#include <algorithm>

// Matching is exact and case-sensitive; on -1 *format keeps the value it had.
int output_format_parse(const std::string& text, OutputFormat* format) {
  if (text == "table")
    *format = OutputFormat::kTable;
  else if (text == "csv")
    *format = OutputFormat::kCsv;
  else if (text == "json")
    *format = OutputFormat::kJson;
  else
    return -1;
  return 0;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {

// A JSON number as stored values write it: digits, perhaps signed, perhaps with a fraction. A
// number column may still hold other text (an exporter of either family is a number or the hex of
// its IPv6 address), and that goes out as a string.
bool json_number(const std::string& v) {
  if (v.empty()) return false;
  size_t i = v[0] == '-' ? 1 : 0;
  const size_t digits = i;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
  // JSON forbids leading zeros: "0" and "0.5" stop after one digit and pass, while "007" has three
  // and is refused, as is a lone "-".
  if (i == digits || (v[digits] == '0' && i > digits + 1)) return false;
  if (i < v.size() && v[i] == '.') {
    const size_t fraction = ++i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == fraction) return false;
  }
  return i == v.size();
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles inner quotes:
// a"b becomes "a""b".
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// Text from the database may hold control characters; a table on a terminal shows them escaped.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" is two bytes but one
// position.
size_t display_width(const std::string& s) {
  size_t w = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++w;
  return w;
}

}  // namespace

void output_write(const Output& out, OutputFormat format, FILE* to) {
  if (format == OutputFormat::kJson) {
    fputs("{", to);
    // The comma after each member needs no special case for the last one, because "notes" always
    // follows.
    for (const auto& [name, value] : out.json_members)
      fprintf(to, "%s:%s,", json_string(name).c_str(), value.c_str());
    fputs("\"notes\":[", to);
    for (size_t i = 0; i < out.notes.size(); ++i)
      fprintf(to, "%s%s", i ? "," : "", json_string(out.notes[i]).c_str());
    fputs("],\"rows\":[", to);
    for (size_t r = 0; r < out.rows.size(); ++r) {
      fputs(r ? ",{" : "{", to);
      for (size_t c = 0; c < out.columns.size() && c < out.rows[r].size(); ++c) {
        const std::string& v = out.rows[r][c];
        fprintf(to, "%s%s:%s", c ? "," : "", json_string(out.columns[c].name).c_str(),
                out.columns[c].number && json_number(v) ? v.c_str() : json_string(v).c_str());
      }
      fputs("}", to);
    }
    fputs("]}\n", to);
    return;
  }
  if (format == OutputFormat::kCsv) {
    for (const std::string& n : out.notes) fprintf(stderr, "# %s\n", n.c_str());
    for (size_t c = 0; c < out.columns.size(); ++c)
      fprintf(to, "%s%s", c ? "," : "", csv_field(out.columns[c].name).c_str());
    fputs("\n", to);
    for (const auto& row : out.rows) {
      for (size_t c = 0; c < row.size(); ++c) fprintf(to, "%s%s", c ? "," : "", csv_field(row[c]).c_str());
      fputs("\n", to);
    }
    return;
  }
  for (const std::string& n : out.notes) fprintf(to, "# %s\n", printable(n).c_str());
  std::vector<size_t> width(out.columns.size());
  for (size_t c = 0; c < out.columns.size(); ++c) width[c] = display_width(out.columns[c].name);
  std::vector<std::vector<std::string>> shown;
  for (const auto& row : out.rows) {
    std::vector<std::string> s;
    // The bound keeps width[c] in range; cells beyond the last column are left out of the table.
    for (size_t c = 0; c < row.size() && c < width.size(); ++c) {
      s.push_back(printable(row[c]));
      width[c] = std::max(width[c], display_width(s.back()));
    }
    shown.push_back(std::move(s));
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (size_t c = 0; c < cells.size(); ++c) {
      // The unsigned subtraction cannot wrap, because width[c] is the largest width of the header
      // and the shown cells.
      const std::string pad(width[c] - display_width(cells[c]), ' ');
      if (c) text += "  ";
      text += out.columns[c].number ? pad + cells[c] : cells[c] + (c + 1 < cells.size() ? pad : "");
    }
    // For a line of blanks alone find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // whole text is erased.
    text.erase(text.find_last_not_of(' ') + 1);
    fprintf(to, "%s\n", text.c_str());
  };
  std::vector<std::string> head;
  for (const auto& c : out.columns) head.push_back(c.name);
  line(head);
  for (const auto& s : shown) line(s);
}
