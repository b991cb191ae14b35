#include "db/sql_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

std::string sql_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  if (length > 0) {
    out.resize(static_cast<size_t>(length) + 1);
    vsnprintf(out.data(), out.size(), format, again);
    out.resize(static_cast<size_t>(length));
  }
  va_end(again);
  return out;
}

std::string sql_literal(DbSession** db, const char* value) {
  if (value == nullptr) return std::string();
  const size_t length = strlen(value);
  std::string out(2 * length + 1, '\0');
  out.resize(db_escape(db, out.data(), value, length));
  return out;
}
