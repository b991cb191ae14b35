/*
 * Reads the text of an insert statement back into Finding records, so that tests can compare what
 * a flush would send. A FlushCapture registers a callback with its own address as the context, so
 * it must stay alive and in place until another sender is set. The callback copies each statement,
 * parses the copy and appends the rows to the findings.
 */
#include "anomaly/findings_capture.h"

#include <cstdlib>
#include <cstring>

namespace {

void capture(void* context, const char* statement, size_t length) {
  auto* c = static_cast<FlushCapture*>(context);
  c->statements.emplace_back(statement, length);
  for (Finding& f : parse_insert(c->statements.back())) c->findings.push_back(f);
}

}  // namespace

void FlushCapture::install() {
  anomaly_set_sender(capture, this);
}

// Splits at commas and closing parentheses without regard to quotes, so a value may contain
// neither. Text without "VALUES " gives no findings.
std::vector<Finding> parse_insert(const std::string& statement) {
  std::vector<Finding> out;
  size_t pos = statement.find("VALUES ");
  if (pos == std::string::npos) return out;
  pos += 7;
  while (pos < statement.size() && statement[pos] == '(') {
    const size_t end = statement.find(')', pos);
    const std::string group = statement.substr(pos + 1, end - pos - 1);
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      const size_t comma = group.find(',', start);
      std::string field = group.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (field.size() >= 2 && field.front() == '\'') field = field.substr(1, field.size() - 2);
      fields.push_back(field);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    Finding f;
    if (fields.size() == 21) {
      // The IPv6 form: src6 and dst6 as X'..' after dst.
      for (std::string* address : {&f.src6, &f.dst6}) {
        const std::string& x = fields[8 + (address == &f.dst6)];
        if (x.size() == 35 && x.compare(0, 2, "X'") == 0) {
          *address = x.substr(2, 32);
        } else if (!x.empty()) {  // '' came unquoted
          *address = "?" + x;     // neither an address nor none
        }
      }
      // Without the two addresses both forms have 19 fields: eight numbers, the probability and
      // ten parameters.
      fields.erase(fields.begin() + 8, fields.begin() + 10);
    }
    if (fields.size() == 19) {
      unsigned* numbers[8] = {&f.cid, &f.dt, &f.na, &f.nas, &f.srct, &f.src, &f.dstt, &f.dst};
      for (int i = 0; i < 8; ++i)
        *numbers[i] = static_cast<unsigned>(strtoul(fields[i].c_str(), nullptr, 10));
      f.prb = strtod(fields[8].c_str(), nullptr);
      for (int i = 0; i < 10; ++i) f.p[i] = fields[9 + i];
    }
    // A row with another number of fields is still added, zero-valued, so the count of findings
    // matches the rows.
    out.push_back(f);
    pos = end + 2;  // past "),"
  }
  return out;
}

void configure(CollectorDetectors* d, const std::vector<ConfigEntry>& entries) {
  // Owns the text that the rows point to, and is sized up front so that no reallocation moves it.
  std::vector<std::string> na(entries.size());
  std::vector<DetectorConfigRow> rows(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    na[i] = std::to_string(entries[i].na);
    rows[i].na = na[i].c_str();
    for (size_t k = 0; k < 10; ++k)
      rows[i].p[k] = k < entries[i].p.size() ? entries[i].p[k].c_str() : nullptr;
  }
  detectors_apply_config(d, rows.data(), rows.size(), false);
}
