// Builders of multi-row "REPLACE x_stat" statements: every process publishes its figures this way.
#pragma once

#include <cstdint>
#include <string>

// Each appends one (id, name, value) row; an empty buffer starts a new statement.
void stat_append_str(std::string& statement, const char* id, const char* name, const char* value);
void stat_append_int(std::string& statement, const char* id, const char* name, int32_t value);
void stat_append_uint(std::string& statement, const char* id, const char* name, uint32_t value);
void stat_append_u64(std::string& statement, const char* id, const char* name, uint64_t value);
