#include "store/hour_batches.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/log.h"
#include "core/metrics_area.h"
#include "core/settings.h"
#include "db/bulk_insert.h"
#include "store/data_process.h"
#include "store/flow_outage.h"
#include "store/insert_streams.h"
#include "store/statement_store.h"
#include "store/utilization.h"

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr uint64_t kPowersOf10[20] = {1ull,
                                      10ull,
                                      100ull,
                                      1000ull,
                                      10000ull,
                                      100000ull,
                                      1000000ull,
                                      10000000ull,
                                      100000000ull,
                                      1000000000ull,
                                      10000000000ull,
                                      100000000000ull,
                                      1000000000000ull,
                                      10000000000000ull,
                                      100000000000000ull,
                                      1000000000000000ull,
                                      10000000000000000ull,
                                      100000000000000000ull,
                                      1000000000000000000ull,
                                      10000000000000000000ull};

// Digits of v >= 1: log10 from the bit length (1233/4096 ~ log10 2), corrected by one comparison.
unsigned decimal_digits(uint64_t v) {
  const auto bits = static_cast<unsigned>(64 - __builtin_clzll(v));
  const unsigned t = bits * 1233 >> 12;
  return t + (v >= kPowersOf10[t] ? 1u : 0u);
}

// Unsigned decimal of v at p; returns the end. The text of every row is made here and the data
// process is the server's only client for it, so the digits are written in place from the end, four
// a step, in 32-bit arithmetic once the value fits (most do: times, addresses, ports, counters).
char* put_decimal(char* p, uint64_t v) {
  if (v < 10) {
    *p = static_cast<char>('0' + v);
    return p + 1;
  }
  char* const end = p + decimal_digits(v);
  char* q = end;
  while (v > 0xFFFFFFFFu) {
    const uint64_t pair = v % 100;
    v /= 100;
    q -= 2;
    memcpy(q, kDigitPairs + 2 * pair, 2);
  }
  auto w = static_cast<uint32_t>(v);
  while (w >= 10000) {
    const uint32_t four = w % 10000;
    w /= 10000;
    q -= 4;
    memcpy(q, kDigitPairs + 2 * (four / 100), 2);
    memcpy(q + 2, kDigitPairs + 2 * (four % 100), 2);
  }
  if (w >= 100) {
    const uint32_t pair = w % 100;
    w /= 100;
    q -= 2;
    memcpy(q, kDigitPairs + 2 * pair, 2);
  }
  if (w >= 10) {
    memcpy(q - 2, kDigitPairs + 2 * w, 2);
  } else {
    q[-1] = static_cast<char>('0' + w);
  }
  return end;
}

// How one written column is read from a row: worked out once per statement run, not per value.
enum class ValueKind : uint8_t { k8, k16, k32, k64, kSplit32, kAddress6 };

struct PlannedColumn {
  ValueKind kind;
  bool clamp16;  // a 32-bit value into an old 16-bit column
  uint32_t offset;
  uint32_t hi_offset;
};

// Inlined into the writers: called for every value of every row.
[[gnu::always_inline]] inline uint64_t planned_value(const uint8_t* body, const PlannedColumn& c) {
  switch (c.kind) {
    case ValueKind::k8:
      return body[c.offset];
    case ValueKind::k16: {
      uint16_t v;
      memcpy(&v, body + c.offset, sizeof v);
      return v;
    }
    case ValueKind::k32: {
      uint32_t v;
      memcpy(&v, body + c.offset, sizeof v);
      return v;
    }
    case ValueKind::kSplit32: {
      uint16_t lo;
      uint16_t hi;
      memcpy(&lo, body + c.offset, sizeof lo);
      memcpy(&hi, body + c.hi_offset, sizeof hi);
      return static_cast<uint64_t>(hi) << 16 | lo;
    }
    default: {
      uint64_t v;
      memcpy(&v, body + c.offset, sizeof v);
      return v;
    }
  }
}

void send_insert(void* context, const char* text, size_t length, uint32_t rows) {
  auto* target = static_cast<FlushTarget*>(context);
  table_count_learn(g_data.flow, target);
  store_statement(g_data.flow, target, rows,
                  [&](uint32_t skip) { return insert_text_from(g_data.flow, text, length, skip); });
}

void send_insert_streamed(void* context, const char* text, size_t length, uint32_t rows) {
  const auto* target = static_cast<const FlushTarget*>(context);
  insert_stream_send(target->collector, target->table, target->count, text, length, rows);
}

void send_bulk(void* context, const BulkBatch& b) {
  auto* target = static_cast<FlushTarget*>(context);
  table_count_learn(g_data.flow, target);
  store_statement(g_data.flow, target, b.rows, [&](uint32_t skip) {
    // Records are fixed-size: the rows not stored yet are the array from the first of them.
    return db_bulk_insert(g_data.flow, b.statement, b.fields, b.field_count,
                          static_cast<const uint8_t*>(b.records) + b.row_size * skip, b.row_size,
                          b.rows - skip, 0);
  });
}

// A table that could not be set up because the server is away is set up once it answers.
bool slot_table_ready(CollectorStore* c, int slot) {
  if (c->tables.ready[slot] == 0) switch_hourly_tables(g_data.flow, g_data.id_db, &c->tables);
  while (c->tables.ready[slot] == 0 && !g_data.exiting && db_reopen(g_data.flow, 0) != 0) {
    wait_for_flow_database();
    switch_hourly_tables(g_data.flow, g_data.id_db, &c->tables);
  }
  return c->tables.ready[slot] != 0 && c->tables.names[slot][0] != '\0';
}

// Once per collector and hour: the operator's formats keep the bytes of IPv6 flows, not their
// addresses.
void warn_no_address6(CollectorStore* c, int32_t now) {
  const int32_t hour = epoch_hour(now);
  if (c->ipv6_warned_hour == hour) return;
  c->ipv6_warned_hour = hour;
  log_write(4,
            "collector %d - IPv6 flows arrive but its hourly format has no sip6/dip6 columns: their bytes "
            "are stored without their addresses",
            c->id);
}

bool any_behind(int32_t hour) {
  AvlIterator it{};
  for (void* p = avltree_first(&it, g_data.collectors); p != nullptr; p = avltree_next(&it)) {
    if (static_cast<CollectorStore*>(p)->tables.hour != hour) return true;
  }
  return false;
}

bool zero_address(const uint8_t* a) {
  uint64_t halves[2];
  memcpy(halves, a, sizeof halves);
  return (halves[0] | halves[1]) == 0;
}

// An IPv6 address as a hexadecimal literal, or '' where the row has none: the flow's addresses of
// a flow that is no IPv6 flow, the exporter's of a flow whose exporter sent over IPv4.
char* put_address6(char* p, const MinuteRow& row, const FlowExt* ext, uint32_t offset) {
  const auto* a = ext != nullptr ? reinterpret_cast<const uint8_t*>(ext) + offset : nullptr;
  const bool exporter = offset == offsetof(FlowExt, rt6);
  if (a == nullptr || !flow_has_ext(row.kind) || (exporter ? zero_address(a) : row.kind != kFlowIpv6)) {
    *p++ = '\'';
    *p++ = '\'';
    return p;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '0';
  *p++ = 'x';
  for (uint32_t i = 0; i < kAddress6Width; ++i) {
    *p++ = kHex[a[i] >> 4];
    *p++ = kHex[a[i] & 15];
  }
  return p;
}

// Which rows one pass over a batch writes.
enum class RowFamily { kAll, kIpv4, kIpv6 };

bool in_family(const MinuteRow& row, RowFamily family) {
  if (family == RowFamily::kAll) return true;
  return flow_has_ext(row.kind) == (family == RowFamily::kIpv6);
}

// How the written columns of one pass are read; false entries of `skip` are written. Returns the
// number of planned columns.
uint8_t plan_columns(const ColumnLayout& layout, const bool* skip, uint32_t narrow, PlannedColumn* plan) {
  uint8_t planned = 0;
  for (uint8_t c = 0; c < layout.count; ++c) {
    if (skip[c]) continue;
    PlannedColumn& pc = plan[planned++];
    pc.offset = layout.offset[c];
    pc.hi_offset = layout.hi_offset[c];
    pc.clamp16 = (narrow >> layout.column[c] & 1u) != 0;
    if (layout.width[c] == kAddress6Width) {
      pc.kind = ValueKind::kAddress6;
    } else if (layout.hi_offset[c] != 0) {
      pc.kind = ValueKind::kSplit32;
    } else {
      pc.kind = layout.width[c] == 1   ? ValueKind::k8
                : layout.width[c] == 2 ? ValueKind::k16
                : layout.width[c] == 4 ? ValueKind::k32
                                       : ValueKind::k64;
    }
  }
  return planned;
}

// "INSERT INTO <table> " and, when columns are left out, the list of the written ones; returns the
// text's length.
size_t statement_head(const char* table, const ColumnLayout& layout, const bool* skip, char* buffer,
                      size_t size) {
  size_t head_length = static_cast<size_t>(snprintf(buffer, size, "INSERT INTO %s ", table));
  bool any_skipped = false;
  for (uint8_t c = 0; c < layout.count; ++c) any_skipped = any_skipped || skip[c];
  if (!any_skipped) return head_length;
  char* q = buffer + head_length;
  *q++ = '(';
  bool first = true;
  for (uint8_t c = 0; c < layout.count; ++c) {
    if (skip[c]) continue;
    if (!first) *q++ = ',';
    first = false;
    const char* name = kFlowColumns[layout.column[c]].name;
    const size_t n = strlen(name);
    memcpy(q, name, n);
    q += n;
  }
  *q++ = ')';
  *q++ = ' ';
  return static_cast<size_t>(q - buffer);
}

// The statements of the rows of one family; the columns in `skip` are left out of them (named in a
// column list, so that the table fills them with their defaults). Returns the rows written.
uint32_t write_rows(const char* table, const ColumnLayout& layout, const MinuteRow* rows,
                    const FlowExt* rows6, uint32_t count, char* buffer, size_t close_at, InsertSendFn send,
                    void* context, const bool* skip, uint32_t narrow, RowFamily family) {
  PlannedColumn plan[kFlowColumnCount];
  const uint8_t planned = plan_columns(layout, skip, narrow, plan);
  size_t head_length = statement_head(table, layout, skip, buffer, kInsertBufferSize);
  memcpy(buffer + head_length, "VALUES ", 7);
  head_length += 7;
  char* p = buffer + head_length;
  uint32_t in_statement = 0;
  uint32_t written = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!in_family(rows[i], family)) continue;
    const auto* body = reinterpret_cast<const uint8_t*>(&rows[i]);
    *p++ = '(';
    for (uint8_t k = 0; k < planned; ++k) {
      const PlannedColumn& c = plan[k];
      if (c.kind == ValueKind::kAddress6) {
        p = put_address6(p, rows[i], rows6 != nullptr ? &rows6[i] : nullptr, c.offset);
      } else {
        uint64_t v = planned_value(body, c);
        if (c.clamp16 && v > 65535) v = 65535;
        p = put_decimal(p, v);
      }
      *p++ = ',';
    }
    if (planned == 0) {
      *p++ = ')';
    } else {
      p[-1] = ')';  // in place of the last value's comma
    }
    *p++ = ',';
    ++in_statement;
    ++written;
    if (static_cast<size_t>(p - buffer) >= close_at) {
      send(context, buffer, static_cast<size_t>(p - buffer) - 1, in_statement);
      p = buffer + head_length;
      in_statement = 0;
    }
  }
  if (in_statement > 0) send(context, buffer, static_cast<size_t>(p - buffer) - 1, in_statement);
  return written;
}

// The fields of a bulk record for the planned columns: integers at the width they are read with,
// an address as 16 bytes and its length (0 for the '' of a row that is no IPv6 flow). Returns the
// record size; `wire` receives the bytes one record takes in the request.
size_t plan_fields(const PlannedColumn* plan, uint8_t planned, BulkField* fields, size_t* wire) {
  size_t at = 0;
  *wire = 0;
  const auto place = [&at](size_t size) {
    at = (at + size - 1) / size * size;
    const size_t here = at;
    at += size;
    return static_cast<uint32_t>(here);
  };
  for (uint8_t k = 0; k < planned; ++k) {
    BulkField& f = fields[k];
    f = BulkField{};
    switch (plan[k].kind) {
      case ValueKind::k8:
        f.type = kBulkU8;
        f.offset = place(1);
        *wire += 2;
        break;
      case ValueKind::k16:
        f.type = kBulkU16;
        f.offset = place(2);
        *wire += 3;
        break;
      case ValueKind::k32:
      case ValueKind::kSplit32:
        f.type = kBulkU32;
        f.offset = place(4);
        *wire += 5;
        break;
      case ValueKind::k64:
        f.type = kBulkU64;
        f.offset = place(8);
        *wire += 9;
        break;
      case ValueKind::kAddress6:
        f.type = kBulkBytes;
        f.length_offset = place(sizeof(unsigned long));
        f.offset = place(1);
        at += kAddress6Width - 1;
        f.capacity = kAddress6Width;
        *wire += 2 + kAddress6Width;
        break;
    }
  }
  return (at + 7) / 8 * 8;
}

void put_field(uint8_t* record, const BulkField& f, uint64_t v) {
  switch (f.type) {
    case kBulkU8:
      record[f.offset] = static_cast<uint8_t>(v);
      break;
    case kBulkU16: {
      const auto x = static_cast<uint16_t>(v);
      memcpy(record + f.offset, &x, sizeof x);
      break;
    }
    case kBulkU32: {
      const auto x = static_cast<uint32_t>(v);
      memcpy(record + f.offset, &x, sizeof x);
      break;
    }
    default:
      memcpy(record + f.offset, &v, sizeof v);
      break;
  }
}

// The bulk executions of the rows of one family, each at most `close_at` bytes of request as a
// text statement is. Returns the rows written.
uint32_t write_records(const char* table, const ColumnLayout& layout, const MinuteRow* rows,
                       const FlowExt* rows6, uint32_t count, size_t close_at, BulkSendFn send, void* context,
                       const bool* skip, uint32_t narrow, RowFamily family) {
  PlannedColumn plan[kFlowColumnCount];
  const uint8_t planned = plan_columns(layout, skip, narrow, plan);
  BulkField fields[kFlowColumnCount];
  size_t wire = 0;
  const size_t record_size = plan_fields(plan, planned, fields, &wire);
  char statement[kColumnTextSize + kTableNameSize + 4 * kFlowColumnCount + 64];
  size_t length = statement_head(table, layout, skip, statement, sizeof statement);
  length += static_cast<size_t>(snprintf(statement + length, sizeof statement - length, "VALUES ("));
  for (uint8_t k = 0; k < planned; ++k) {
    statement[length++] = '?';
    statement[length++] = k + 1 < planned ? ',' : ')';
  }
  if (planned == 0) statement[length++] = ')';
  statement[length] = '\0';
  const auto per_request = static_cast<uint32_t>(
      std::max<size_t>(1, std::min<size_t>(count, close_at / std::max<size_t>(wire, 1))));
  // Every field of a record is written before it is sent; padding and the bytes of an address
  // beyond its length are never read, so the buffer is not cleared.
  static std::vector<uint8_t> records;
  if (records.size() < record_size * per_request) records.resize(record_size * per_request);
  uint32_t in_request = 0;
  uint32_t written = 0;
  const auto flush = [&]() {
    send(context, BulkBatch{statement, fields, planned, records.data(), record_size, in_request});
    in_request = 0;
  };
  for (uint32_t i = 0; i < count; ++i) {
    if (!in_family(rows[i], family)) continue;
    const auto* body = reinterpret_cast<const uint8_t*>(&rows[i]);
    uint8_t* record = records.data() + record_size * in_request;
    for (uint8_t k = 0; k < planned; ++k) {
      const PlannedColumn& c = plan[k];
      const BulkField& f = fields[k];
      if (c.kind == ValueKind::kAddress6) {
        // The same rule as the text form's put_address6: a flow's addresses for an IPv6 flow, the
        // exporter's for one that sent over IPv6, nothing otherwise.
        unsigned long n = 0;
        const uint8_t* a =
            rows6 != nullptr ? reinterpret_cast<const uint8_t*>(&rows6[i]) + c.offset : nullptr;
        const bool exporter = c.offset == offsetof(FlowExt, rt6);
        if (a != nullptr && flow_has_ext(rows[i].kind) &&
            (exporter ? !zero_address(a) : rows[i].kind == kFlowIpv6)) {
          memcpy(record + f.offset, a, kAddress6Width);
          n = kAddress6Width;
        }
        memcpy(record + f.length_offset, &n, sizeof n);
      } else {
        uint64_t v = planned_value(body, c);
        if (c.clamp16 && v > 65535) v = 65535;
        put_field(record, f, v);
      }
    }
    ++written;
    if (++in_request == per_request) flush();
  }
  if (in_request > 0) flush();
  return written;
}

// The passes over a batch: all rows at once, or, when the layout has IPv6 columns, the rows of
// IPv4 flows without them and then those of IPv6 flows. `pass(skip, family)` returns its rows.
template <typename Pass>
void for_each_family(const ColumnLayout& layout, uint32_t absent, uint32_t count, Pass pass) {
  bool skip[kFlowColumnCount] = {};
  bool skip4[kFlowColumnCount] = {};
  bool address6 = false;
  for (uint8_t c = 0; c < layout.count; ++c) {
    skip[c] = (absent >> layout.column[c] & 1u) != 0;
    skip4[c] = skip[c] || layout.width[c] == kAddress6Width;
    address6 = address6 || skip4[c] != skip[c];
  }
  if (!address6) {
    pass(skip, RowFamily::kAll);
    return;
  }
  // Three empty IPv6 values made an IPv4 row cost the server about 30 % more (bench/ipv6_columns.sh);
  // left out, the columns' default fills them and only the dynamic row format's few percent remain.
  // The IPv6 rows follow in statements of their own.
  const uint32_t ipv4 = pass(skip4, RowFamily::kIpv4);
  if (ipv4 < count) pass(skip, RowFamily::kIpv6);
}

}  // namespace

void build_insert_statements(const char* table, const ColumnLayout& layout, const MinuteRow* rows,
                             const FlowExt* rows6, uint32_t count, char* buffer, size_t close_at,
                             InsertSendFn send, void* context, uint32_t absent, uint32_t narrow) {
  for_each_family(layout, absent, count, [&](const bool* skip, RowFamily family) {
    return write_rows(table, layout, rows, rows6, count, buffer, close_at, send, context, skip, narrow,
                      family);
  });
}

void build_bulk_inserts(const char* table, const ColumnLayout& layout, const MinuteRow* rows,
                        const FlowExt* rows6, uint32_t count, size_t close_at, BulkSendFn send, void* context,
                        uint32_t absent, uint32_t narrow) {
  for_each_family(layout, absent, count, [&](const bool* skip, RowFamily family) {
    return write_records(table, layout, rows, rows6, count, close_at, send, context, skip, narrow, family);
  });
}

void store_row(CollectorStore* c, int slot, const MinuteRow& row, const FlowExt* ext, int32_t now) {
  HourSlot& s = c->slots[slot];
  const int minute = minute_of_hour(row.st);
  s.minute_bytes[minute] += row.bytes;
  s.minute_pck[minute] += row.pck;
  if (flow_has_ext(row.kind) && ext != nullptr) s.rows6[s.row_count] = *ext;
  if (row.kind == kFlowIpv6 && !c->layout.address6) warn_no_address6(c, now);
  if (c->detectors.configured_count > 0) detectors_feed(&c->detectors, row, ext);
  s.rows[s.row_count] = row;
  if (s.row_count++ == 0) {
    s.batch_start = now;
  } else if (s.row_count >= g_data.write_rows || s.batch_start + kBatchMaxAge < now) {
    flush_slot(c, slot);
  }
}

void flush_slot(CollectorStore* c, int slot) {
  HourSlot& s = c->slots[slot];
  if (!slot_table_ready(c, slot)) {
    log_write(3, "Hourly table doesn't exists! Unrecoverable problem - restarting process");
    data_process_exit(1);
    // Only reached while the process is already on its way out: the rows cannot be stored.
    s.row_count = 0;
    return;
  }
  FlushTarget target{c, c->tables.names[slot], &c->tables.counts[slot]};
  if (db_insert_binary(g_data.flow)) {
    build_bulk_inserts(c->tables.names[slot], c->layout, s.rows, s.rows6, s.row_count, kInsertCloseAt,
                       send_bulk, &target, c->tables.absent[slot], c->tables.narrow[slot]);
  } else {
    static char buffer[kInsertBufferSize];
    build_insert_statements(c->tables.names[slot], c->layout, s.rows, s.rows6, s.row_count, buffer,
                            kInsertCloseAt, insert_streams_count() > 0 ? send_insert_streamed : send_insert,
                            &target, c->tables.absent[slot], c->tables.narrow[slot]);
  }
  s.row_count = 0;
}

void flush_all_slots() {
  AvlIterator it{};
  for (void* p = avltree_first(&it, g_data.collectors); p != nullptr; p = avltree_next(&it)) {
    auto* c = static_cast<CollectorStore*>(p);
    for (int slot = 0; slot < 3; ++slot) {
      if (c->slots[slot].row_count != 0) flush_slot(c, slot);
    }
  }
  insert_streams_finish();
}

void hour_tick() {
  const auto now = static_cast<int32_t>(time(nullptr));
  const int32_t hour = epoch_hour(now);
  if (any_behind(hour)) {
    // Every row goes into the table of the hour it was sorted into before the tables move.
    flush_all_slots();
    publish_utilization();
  } else {
    AvlIterator it{};
    for (void* p = avltree_first(&it, g_data.collectors); p != nullptr; p = avltree_next(&it)) {
      auto* c = static_cast<CollectorStore*>(p);
      for (int slot = 0; slot < 3; ++slot) {
        const HourSlot& s = c->slots[slot];
        if (s.row_count != 0 && s.batch_start + kBatchMaxAge < now) flush_slot(c, slot);
      }
    }
    // However busy the process, no answer waits longer than a tick.
    insert_streams_finish();
  }
  AvlIterator it{};
  for (void* p = avltree_first(&it, g_data.collectors); p != nullptr; p = avltree_next(&it)) {
    auto* c = static_cast<CollectorStore*>(p);
    const bool unready = c->tables.ready[0] == 0 || c->tables.ready[1] == 0 || c->tables.ready[2] == 0;
    if (c->tables.hour == hour && !unready) continue;
    c->tables.hour = hour;
    switch_hourly_tables(g_data.flow, g_data.id_db, &c->tables);
  }
}
