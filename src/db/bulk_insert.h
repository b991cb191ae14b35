// Prepared INSERT statements executed once for many rows (MariaDB's bulk execution): the rows are
// handed over as an array of fixed-size records, one field per `?` of the statement, and reach the
// server in one binary request instead of as text it has to parse.
#pragma once

#include <cstddef>
#include <cstdint>

#include "db/db_session.h"

enum BulkValueType : uint8_t {
  kBulkU8,  // unsigned integers of 1, 2, 4 and 8 bytes
  kBulkU16,
  kBulkU32,
  kBulkU64,
  kBulkBytes,  // a binary string: `capacity` bytes at `offset`, its length an unsigned long at
               // `length_offset`
  kBulkText,   // the same, taken in the connection's character set
};

// Where one parameter's value sits in each row record.
struct BulkField {
  BulkValueType type;
  uint32_t offset;
  uint32_t length_offset;
  uint32_t capacity;
};

// Whether the session's server and this client take bulk executions: 1 yes, 0 no, -1 when the
// session has no connection to tell by.
int db_bulk_supported(DbSession** slot);

// Whether rows for the session go as bulk executions: the insert_form setting and what the server
// takes. While the session has no connection the last answer for it stands. A server without bulk
// execution is said once per process (an error when the setting asked for binary), the first use
// of the binary form once as information.
bool db_insert_binary(DbSession** slot);

// Executes `statement` (an INSERT with one `?` per field) for `rows` records of `row_size` bytes
// each. Results as db_query: 0, -1, -2 lost (after one re-open with `retries` attempts), -3 failed.
int db_bulk_insert(DbSession** slot, const char* statement, const BulkField* fields, unsigned field_count,
                   const void* records, size_t row_size, uint32_t rows, int retries);

// Closes the statements prepared on the session's connection, before that connection goes.
void db_bulk_forget(DbSession* session);
