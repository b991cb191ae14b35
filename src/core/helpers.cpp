/*
 * Thin wrappers over the C library for allocation, sleeping, number parsing and address text, each
 * independent of the others.
 */
#include "core/helpers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

void* zalloc(size_t size) {
  return calloc(1, size == 0 ? 1 : size);
}

void sleep_nanos(long seconds, long nanoseconds) {
  timespec want{seconds, nanoseconds};
  timespec left{};
  while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

void sleep_seconds(unsigned seconds) {
  sleep_nanos(static_cast<long>(seconds), 0);
}

double field_to_double(const char* text) {
  if (text == nullptr || text[0] == '\0') return 0;
  return strtod(text, nullptr);
}

int64_t field_to_int64(const char* text) {
  // Parsing stops at the first character that is not a digit, so "-12abc" gives -12.
  if (text == nullptr || text[0] == '\0') return 0;
  return strtoll(text, nullptr, 10);
}

char* ip_to_string(uint32_t a, char* buf) {
  snprintf(buf, 16, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
  return buf;
}
