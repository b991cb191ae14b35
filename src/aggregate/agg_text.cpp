#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "aggregate/agg_state.h"

namespace {
int32_t wall_clock() {
  return static_cast<int32_t>(time(nullptr));
}
int32_t (*g_clock)() = wall_clock;
}  // namespace

int32_t agg_now() {
  return g_clock();
}

void agg_set_clock(int32_t (*source)()) {
  g_clock = source != nullptr ? source : wall_clock;
}

std::string sqlf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

std::string sql_literal(const char* text) {
  if (text == nullptr) return "";
  size_t length = strlen(text);
  std::vector<char> buffer(2 * length + 1);
  size_t n = db_escape(g_agg.flow, buffer.data(), text, length);
  return std::string(buffer.data(), n);
}

std::string sql_identifier(const char* name) {
  bool plain = name != nullptr && name[0] != '\0';
  for (const char* p = name; plain && *p != '\0'; ++p) {
    char c = *p;
    plain =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
  }
  if (plain) return name;
  std::string quoted = "`";
  for (const char* p = name != nullptr ? name : ""; *p != '\0'; ++p) {
    if (*p == '`') quoted += '`';
    quoted += *p;
  }
  quoted += '`';
  return quoted;
}
