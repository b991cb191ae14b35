#include "store/lost_answer.h"

#include <cstring>
#include <string_view>

LostAnswer judge_lost_answer(uint64_t before, uint64_t now, uint32_t rows, uint32_t* stored) {
  *stored = 0;
  if (now < before || now - before > rows) return LostAnswer::kMismatch;
  const auto added = static_cast<uint32_t>(now - before);
  if (added == 0) return LostAnswer::kNotStored;
  *stored = added;
  return added == rows ? LostAnswer::kStored : LostAnswer::kPartly;
}

bool insert_without_first_rows(const char* text, size_t length, uint32_t skip, std::string* out) {
  const std::string_view statement(text, length);
  // The column list before it holds no "VALUES (", and no value holds a parenthesis: decimals,
  // hexadecimal literals and '' are all the data process writes.
  const size_t values = statement.find("VALUES (");
  if (values == std::string_view::npos) return false;
  const size_t first = values + 7;
  size_t at = first;
  for (uint32_t i = 0; i < skip; ++i) {
    const size_t close = statement.find(')', at);
    if (close == std::string_view::npos || close + 2 >= length || statement[close + 1] != ',' ||
        statement[close + 2] != '(') {
      return false;
    }
    at = close + 2;
  }
  out->assign(statement.substr(0, first));
  out->append(statement.substr(at));
  return true;
}
