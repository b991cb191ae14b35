// Small helpers shared by every process role.
#pragma once

#include <cstddef>
#include <cstdint>

void* zalloc(size_t size);  // zero-filled; size 0 allocates 1 byte; nullptr when memory runs out
void sleep_seconds(unsigned seconds);
void sleep_nanos(long seconds, long nanoseconds);  // sleeps the full time, resuming after signals
double field_to_double(const char* text);          // nullptr or "" gives 0
int64_t field_to_int64(const char* text);
// Host-order address as dotted text, most significant byte first; buf holds at least 16 bytes.
char* ip_to_string(uint32_t address, char* buf);
