// Filter expressions come from operators and from the web view's address bar: any text must be
// refused with a position inside it, or compile to a condition made only of column names,
// operators, parentheses and numbers.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "query/query_filter.h"

namespace {

bool allowed(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == ' ' || c == '(' || c == ')' || c == '=' ||
         c == '<' || c == '>' || c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const FilterAppNames apps = {{"backup", 300001}};
  QueryFilter filter;
  FilterError error;
  if (query_filter_parse(text, &apps, &filter, &error) != 0) {
    if (error.message.empty() || error.position == 0 || error.position > text.size() + 1) abort();
    return 0;
  }
  // Upper-case only for the SQL words the compiler writes itself.
  for (char c : filter.condition)
    if (!allowed(c) && !(c >= 'A' && c <= 'Z')) abort();
  for (const char* word : {"'", "\"", ";", "--", "/*", "#", "\\"})
    if (filter.condition.find(word) != std::string::npos) abort();
  int depth = 0;
  for (char c : filter.condition) {
    depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    if (depth < 0) abort();
  }
  if (depth != 0) abort();
  return 0;
}
