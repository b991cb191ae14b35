/*
 * Turns values and names into parts of SQL statements: sql_printf formats, sql_literal escapes a
 * value but leaves the surrounding quotes to the caller, and sql_identifier adds backticks only
 * where plain_identifier refuses the name.
 */
#include "db/sql_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

std::string sql_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up `args`, so the second pass needs its own copy.
  va_copy(again, args);
  const int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  if (length > 0) {
    // One byte more for the terminator vsnprintf writes; the last resize drops it.
    out.resize(static_cast<size_t>(length) + 1);
    vsnprintf(out.data(), out.size(), format, again);
    out.resize(static_cast<size_t>(length));
  }
  va_end(again);
  return out;
}

namespace {

bool plain_identifier(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  bool all_digits = true;
  for (const char* p = name; *p != '\0'; ++p) {
    char c = *p;
    bool digit = c >= '0' && c <= '9';
    if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '_' && c != '$') return false;
    all_digits = all_digits && digit;
  }
  return !all_digits;
}

}  // namespace

std::string sql_backticked(const char* name) {
  std::string quoted = "`";
  for (const char* p = name != nullptr ? name : ""; *p != '\0'; ++p) {
    if (*p == '`') quoted += '`';
    quoted += *p;
  }
  quoted += '`';
  return quoted;
}

std::string sql_identifier(const char* name) {
  return plain_identifier(name) ? std::string(name) : sql_backticked(name);
}

std::string sql_literal(DbSession** db, const char* value) {
  if (value == nullptr) return std::string();
  const size_t length = strlen(value);
  // Escaping can double every byte and adds a terminator: 3 bytes need room for 7.
  std::string out(2 * length + 1, '\0');
  out.resize(db_escape(db, out.data(), value, length));
  return out;
}
