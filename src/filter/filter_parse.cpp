// The compact filter syntax: items such as dpA80 or protoA6,dpL80I443I8080 over flow column names.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "filter/filter.h"

// Searched in this order, so that the first name that is a prefix of an item wins.
const FilterColumn kFilterColumns[kFilterColumnCount] = {
    {"st", 4, 0},     {"bytes", 8, 8},  {"pck", 8, 16},   {"sip", 4, 24}, {"dip", 4, 28},
    {"proto", 1, 32}, {"app", 4, 36},   {"sp", 2, 40},    {"dp", 2, 42},  {"nh", 4, 44},
    {"sif", 2, 48},   {"dif", 2, 50},   {"flags", 1, 52}, {"tos", 1, 53}, {"sas", 2, 54},
    {"das", 2, 56},   {"smask", 1, 58}, {"dmask", 1, 59}, {"ver", 1, 60}, {"rt", 4, 64},
};

namespace {

constexpr int kSyntaxError = -1;

// Reads a non-empty run of decimal digits from p up to (not including) `end`; false for an empty run,
// any other character, or a value above 2^64-1.
bool parse_number(const char* p, const char* end, uint64_t* value) {
  if (p == end) return false;
  uint64_t v = 0;
  for (; p != end; ++p) {
    if (*p < '0' || *p > '9') return false;
    unsigned digit = static_cast<unsigned>(*p - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

const FilterColumn* find_column(const char* item, const char* end, int* index) {
  size_t length = static_cast<size_t>(end - item);
  for (int i = 0; i < kFilterColumnCount; ++i) {
    size_t n = strlen(kFilterColumns[i].name);
    if (n <= length && memcmp(item, kFilterColumns[i].name, n) == 0) {
      *index = i;
      return &kFilterColumns[i];
    }
  }
  return nullptr;
}

// An IPv6 address with an optional /length into three list values.
bool parse_address6(const char* p, const char* end, uint64_t* out) {
  const char* slash = static_cast<const char*>(memchr(p, '/', static_cast<size_t>(end - p)));
  uint64_t length = 128;
  if (slash != nullptr && (!parse_number(slash + 1, end, &length) || length > 128)) return false;
  const std::string text(p, slash != nullptr ? slash : end);
  uint8_t a[16];
  if (text.empty() || inet_pton(AF_INET6, text.c_str(), a) != 1) return false;
  uint64_t hi = 0;
  uint64_t lo = 0;
  for (int i = 0; i < 8; ++i) hi = hi << 8 | a[i];
  for (int i = 8; i < 16; ++i) lo = lo << 8 | a[i];
  out[0] = hi;
  out[1] = lo;
  out[2] = length;
  return true;
}

int parse_item6(const char* item, const char* end, FilterCondition* out) {
  *out = FilterCondition{};
  const bool source = item[0] == 's';
  out->column = source ? kFilterColumnSip6 : kFilterColumnDip6;
  out->size = kFilterAddress6Size;
  out->offset = source ? 0 : 16;  // sip6, dip6 in the FlowExt
  const char* p = item + 4;
  if (p == end) return kSyntaxError;
  const char letter = *p++;
  if (letter != 'A' && letter != 'B' && letter != 'L' && letter != 'M') return kSyntaxError;
  out->op = letter == 'A' ? FILTER_EQ : letter == 'B' ? FILTER_NE : letter == 'L' ? FILTER_IN : FILTER_NOT_IN;
  if (letter == 'A' || letter == 'B') {
    if (!parse_address6(p, end, out->list)) return kSyntaxError;
    out->list_count = 3;
    return 0;
  }
  if (p == end) return 0;  // an empty list
  while (true) {
    const char* stop = static_cast<const char*>(memchr(p, 'I', static_cast<size_t>(end - p)));
    if (stop == nullptr) stop = end;
    if (out->list_count + 3 > kFilterListMax) return kSyntaxError;
    if (!parse_address6(p, stop, &out->list[out->list_count])) return kSyntaxError;
    out->list_count = static_cast<uint16_t>(out->list_count + 3);
    if (stop == end) return 0;
    p = stop + 1;
  }
}

int parse_item(const char* item, const char* end, FilterCondition* out) {
  const size_t length = static_cast<size_t>(end - item);
  if (length >= 4 && (memcmp(item, "sip6", 4) == 0 || memcmp(item, "dip6", 4) == 0)) {
    return parse_item6(item, end, out);
  }
  int index = 0;
  const FilterColumn* column = find_column(item, end, &index);
  if (column == nullptr) return kSyntaxError;
  const char* p = item + strlen(column->name);
  if (p == end) return kSyntaxError;
  char letter = *p++;
  *out = FilterCondition{};
  out->column = static_cast<uint8_t>(index);
  out->size = column->size;
  out->offset = column->offset;
  if (letter >= 'A' && letter <= 'F') {
    out->op = static_cast<uint8_t>(letter - 'A');
    return parse_number(p, end, &out->value) ? 0 : kSyntaxError;
  }
  if (letter != 'L' && letter != 'M') return kSyntaxError;
  out->op = letter == 'L' ? FILTER_IN : FILTER_NOT_IN;
  if (p == end) return 0;  // an empty list
  while (true) {
    const char* stop = static_cast<const char*>(memchr(p, 'I', static_cast<size_t>(end - p)));
    if (stop == nullptr) stop = end;
    if (out->list_count == kFilterListMax) return kSyntaxError;
    if (!parse_number(p, stop, &out->list[out->list_count])) return kSyntaxError;
    ++out->list_count;
    if (stop == end) return 0;
    p = stop + 1;
  }
}

}  // namespace

int filter_parse(const char* text, FilterCondition* destination, int capacity) {
  if (text == nullptr || text[0] == '\0') return 0;
  if (capacity < 2) return capacity + 1;
  const int max_items = capacity - 1;
  int count = 0;
  const char* p = text;
  while (true) {
    const char* end = strchr(p, ',');
    if (end == nullptr) end = p + strlen(p);
    if (parse_item(p, end, &destination[count]) != 0) return capacity + 1;
    ++count;
    // A comma at the very end closes the text; a full rule ignores what follows.
    if (*end == '\0' || end[1] == '\0' || count == max_items) break;
    p = end + 1;
  }
  return count;
}
