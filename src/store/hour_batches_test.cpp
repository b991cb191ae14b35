/*
 * Checks the SQL that minute rows are turned into, mostly by comparing whole statements character
 * by character. The first fixture runs build_insert_statements over hand-made rows and gathers
 * what it sends, so column order, grouping by flow family, number widths and the closing limit all
 * show up in the text. The second gives the same random rows to build_insert_statements and
 * build_bulk_inserts, brings both outputs to a common form of statement head plus values, and
 * compares them row by row. The callbacks append to a vector reached through the context pointer,
 * so output order is checked along with content.
 */
#include "store/hour_batches.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// The text is an owned copy, because the builder composes its successive statements in one buffer
// and a pointer into it would not outlast the next statement.
struct Statement {
  std::string text;
  uint32_t rows;
};

// Copies by `length`, as the text need not end in a NUL; `context` must be the vector whose
// address was given to the builder.
void collect(void* context, const char* text, size_t length, uint32_t rows) {
  static_cast<std::vector<Statement>*>(context)->push_back({std::string(text, length), rows});
}

// Goes from a format to column numbers to a layout, the form both builders take. A format names
// only the optional columns: "dp" yields st, bytes, pck, proto and dp, so expected texts hold more
// values than the format has names. An empty format gives the default columns.
ColumnLayout layout_of(const char* format) {
  uint8_t columns[kFlowColumnCount + 1];
  select_columns(format, kTableHourly, nullptr, columns, nullptr, nullptr, nullptr);
  return column_layout(columns);
}

// Fields not set here are zero, including `kind`, so a row counts as an IPv4 flow until a test
// changes it.
MinuteRow row(int32_t st, uint64_t bytes, uint64_t pck) {
  MinuteRow r{};
  r.st = st;
  r.et = st + 59;
  r.bytes = bytes;
  r.pck = pck;
  return r;
}

class InsertText : public ::testing::Test {
 protected:
  // `rows6` is indexed like `rows`, so it must be empty or just as long; empty is passed on as
  // nullptr, which suits batches without IPv6 addresses. Tables of an older shape need `absent`
  // and `narrow`, which stay 0 here, so those tests call the builder directly.
  std::vector<Statement> build(const char* table, const ColumnLayout& layout,
                               const std::vector<MinuteRow>& rows, size_t close_at = kInsertCloseAt,
                               const std::vector<FlowExt>& rows6 = {}) {
    std::vector<Statement> out;
    build_insert_statements(table, layout, rows.data(), rows6.empty() ? nullptr : rows6.data(),
                            static_cast<uint32_t>(rows.size()), buffer_.get(), close_at, collect, &out);
    return out;
  }
  std::unique_ptr<char[]> buffer_{new char[kInsertBufferSize]};
};

TEST_F(InsertText, ValuesInColumnOrderAsUnsignedDecimals) {
  MinuteRow a = row(1293883200, 1500, 3);
  a.sip = 0xC0A80101;  // 192.168.1.1
  a.dip = 0xFFFFFFFF;
  a.proto = 17;
  // Above 2147483647, so a signed conversion would print a negative number.
  a.app = 4000000000u;
  a.sp = 65535;
  a.dp = 53;
  a.nh = 0;
  a.sif = 1;
  a.dif = 65534;
  MinuteRow b = row(-1, 18446744073709551615ull, 0);  // st is written as unsigned too
  b.proto = 255;
  auto out = build("h5_11010112", layout_of(""), {a, b});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rows, 2u);
  // The default hourly columns in column-table order: st,bytes,pck,sip,dip,proto,app,sp,dp,nh,sif,dif,
  // sip6,dip6,nh6,rt6; IPv4 rows leave the IPv6 addresses to the table's default (empty).
  EXPECT_EQ(out[0].text,
            "INSERT INTO h5_11010112 (st,bytes,pck,sip,dip,proto,app,sp,dp,nh,sif,dif) VALUES "
            "(1293883200,1500,3,3232235777,4294967295,17,4000000000,65535,53,0,1,65534),"
            "(4294967295,18446744073709551615,0,0,0,255,0,0,0,0,0,0)");
}

TEST_F(InsertText, Ipv6RowsCarryTheirAddressesAndIpv4ColumnsStayZero) {
  MinuteRow v4 = row(1293883200, 100, 1);
  v4.sip = 1;
  MinuteRow v6 = row(1293883200, 1500, 3);
  v6.kind = kFlowIpv6;
  v6.proto = 6;
  FlowExt x{};
  x.kind = kFlowExtSlot;
  // Each byte differs from its neighbours, so a swapped, shifted or dropped byte changes the
  // literal; byte 0 is printed first.
  for (int i = 0; i < 16; ++i) {
    x.sip6[i] = static_cast<uint8_t>(0x20 + i);
    x.dip6[i] = static_cast<uint8_t>(0xF0 + i);
  }
  // Differs from v4 only in sip, which makes the order of the two IPv4 rows visible in the shared
  // statement.
  MinuteRow v4b = v4;
  v4b.sip = 2;
  // The families interleave in the batch; each gets statements of its own, IPv4 first.
  auto out = build("h5_11010112", layout_of("sip,proto,sip6,dip6,nh6"), {v4, v6, v4b}, kInsertCloseAt,
                   {FlowExt{}, x, FlowExt{}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].rows, 2u);
  EXPECT_EQ(out[0].text,
            "INSERT INTO h5_11010112 (st,bytes,pck,sip,proto) VALUES (1293883200,100,1,1,0),"
            "(1293883200,100,1,2,0)");
  EXPECT_EQ(out[1].rows, 1u);
  // nh6 was left zero, yet it is written as a full 16-byte literal and not as '', because the row
  // is an IPv6 flow. The IPv4 column sip remains and holds 0.
  EXPECT_EQ(out[1].text,
            "INSERT INTO h5_11010112 VALUES "
            "(1293883200,1500,3,0,6,0x202122232425262728292a2b2c2d2e2f,0xf0f1f2f3f4f5f6f7f8f9fafbfcfdfeff,"
            "0x00000000000000000000000000000000)");
  // Only one family: one statement.
  EXPECT_EQ(build("h5_11010112", layout_of("sip,proto,sip6,dip6,nh6"), {v6}, kInsertCloseAt, {x}).size(), 1u);
  EXPECT_EQ(build("h5_11010112", layout_of("sip,proto,sip6,dip6,nh6"), {v4}).size(), 1u);
}

// An exporter that sent over IPv6 has its address in rt6 and rt 0, whatever family its flows are;
// an IPv4 exporter's rows keep rt and leave rt6 empty, in the statements they always had.
TEST_F(InsertText, ExporterOverIpv6FillsRt6) {
  FlowExt none{};
  none.kind = kFlowExtSlot;
  FlowExt exporter6 = none;
  exporter6.rt6[0] = 0x20;
  exporter6.rt6[1] = 0x01;
  exporter6.rt6[15] = 0x01;
  MinuteRow v4 = row(1293883200, 100, 1);
  v4.sip = 1;
  v4.rt = 5;
  MinuteRow v4_of6 = row(1293883200, 200, 2);
  v4_of6.sip = 2;
  // This kind moves an IPv4 flow out of the first group: its rt6 has to be written, and the
  // statements of the first group leave the IPv6 columns out.
  v4_of6.kind = kFlowExporter6;
  MinuteRow v6_of6 = row(1293883200, 300, 3);
  v6_of6.kind = kFlowIpv6;
  FlowExt both = exporter6;
  both.sip6[0] = 0xFE;
  MinuteRow v6_of4 = v6_of6;
  v6_of4.rt = 5;
  FlowExt addresses = none;
  addresses.sip6[0] = 0xFD;
  auto out = build("h5_11010112", layout_of("sip,rt,sip6,rt6"), {v4, v4_of6, v6_of6, v6_of4}, kInsertCloseAt,
                   {FlowExt{}, exporter6, both, addresses});
  // The plain IPv4 row gets a statement of its own; the other three share the second one in batch
  // order, whatever their flow family.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "INSERT INTO h5_11010112 (st,bytes,pck,sip,rt) VALUES (1293883200,100,1,1,5)");
  // The first row is an IPv4 flow, so sip6 is '' while rt6 is filled. The last is an IPv6 flow
  // with an IPv4 exporter, so rt is 5 and rt6 is ''.
  EXPECT_EQ(out[1].text,
            "INSERT INTO h5_11010112 VALUES "
            "(1293883200,200,2,2,0,'',0x20010000000000000000000000000001),"
            "(1293883200,300,3,0,0,0xfe000000000000000000000000000000,0x20010000000000000000000000000001),"
            "(1293883200,300,3,0,5,0xfd000000000000000000000000000000,'')");
}

// A table without the IPv6 columns takes both families in the same statements, in batch order.
TEST_F(InsertText, OldShapedTableTakesBothFamiliesTogether) {
  MinuteRow v4 = row(1293883200, 100, 1);
  v4.sip = 1;
  MinuteRow v6 = row(1293883200, 1500, 3);
  v6.kind = kFlowIpv6;
  // The IPv6 row stands first on purpose: splitting by family would put the IPv4 row ahead of it
  // and change the expected text.
  const std::vector<MinuteRow> rows = {v6, v4};
  const std::vector<FlowExt> rows6(2);
  std::vector<Statement> out;
  // The three bits cover all IPv6 columns of this layout, so no column is left that would need a
  // separate statement for either family.
  build_insert_statements("h5_11010112", layout_of("sip,sip6,dip6,nh6"), rows.data(), rows6.data(), 2,
                          buffer_.get(), kInsertCloseAt, collect, &out, 1u << 20 | 1u << 21 | 1u << 22, 0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text,
            "INSERT INTO h5_11010112 (st,bytes,pck,sip) VALUES (1293883200,1500,3,0),(1293883200,100,1,1)");
}

// A table created before the IPv6 columns and the 32-bit values gets the columns it has.
TEST_F(InsertText, OldShapedTableGetsItsOwnColumns) {
  MinuteRow r = row(1293883200, 1500, 3);
  r.sip = 7;
  // The narrow column caps this at 65535; merely dropping the upper 16 bits would give 59904. The
  // sif value 3 is below the cap and comes out unchanged.
  set_flow_sas(r, 4200000000u);
  set_flow_sif(r, 3);
  std::vector<Statement> out;
  const uint32_t absent = 1u << 20 | 1u << 21 | 1u << 22;  // sip6, dip6, nh6
  const uint32_t narrow = 1u << 10 | 1u << 14;             // sif, sas
  build_insert_statements("h5_11010112", layout_of("sip,sif,sas,sip6,dip6,nh6"), &r, nullptr, 1,
                          buffer_.get(), kInsertCloseAt, collect, &out, absent, narrow);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text,
            "INSERT INTO h5_11010112 (st,bytes,pck,sip,sif,sas) VALUES (1293883200,1500,3,7,3,65535)");
}

TEST_F(InsertText, NarrowAndWideFormats) {
  MinuteRow r = row(1293883260, 42, 1);
  r.proto = 6;
  r.dp = 443;
  r.flags = 0x1B;
  r.tos = 0xB8;
  r.sas = 64512;
  r.das = 3;
  r.smask = 24;
  r.dmask = 32;
  r.ver = 5;
  r.rt = 0x7F000001;
  EXPECT_EQ(build("h1_11010112", layout_of("dp"), {r})[0].text,
            "INSERT INTO h1_11010112 VALUES (1293883260,42,1,6,443)");
  EXPECT_EQ(build("h1_11010112", layout_of("flags,tos,sas,das,smask,dmask,ver,rt"), {r})[0].text,
            "INSERT INTO h1_11010112 VALUES (1293883260,42,1,27,184,64512,3,24,32,5,2130706433)");
  // 4-byte AS numbers and 32-bit interface indexes are written whole.
  set_flow_sas(r, 4200000000u);
  set_flow_das(r, 65536);
  // Upper half 1 and lower half 2 make 65538, so losing or swapping a half would be noticed.
  set_flow_sif(r, 0x00010002);
  set_flow_dif(r, 0xFFFFFFFF);
  EXPECT_EQ(build("h1_11010112", layout_of("sif,dif,sas,das"), {r})[0].text,
            "INSERT INTO h1_11010112 VALUES (1293883260,42,1,65538,4294967295,4200000000,65536)");
}

TEST_F(InsertText, StatementClosesAfterTheRowThatReachesTheLimit) {
  const ColumnLayout l = layout_of("dp");
  std::vector<MinuteRow> rows;
  // Adding 60 per row keeps st at ten digits, so all groups have the same length and the limits
  // below can be computed.
  for (int i = 0; i < 5; ++i) rows.push_back(row(1000000000 + 60 * i, 10, 1));
  // Every group "(10000000x0,10,1,0,0)," is 22 bytes.
  const std::string head = "INSERT INTO h1_00000000 VALUES ";
  // The comma after a group counts towards the limit: after two rows the text is exactly head + 44
  // bytes, which closes the statement. Five rows therefore split into 2, 2 and 1, and the last
  // statement is sent although it never reached the limit.
  auto out = build("h1_00000000", l, rows, head.size() + 2 * 22);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].rows, 2u);
  EXPECT_EQ(out[1].rows, 2u);
  EXPECT_EQ(out[2].rows, 1u);
  EXPECT_EQ(out[0].text, head + "(1000000000,10,1,0,0),(1000000060,10,1,0,0)");
  EXPECT_EQ(out[2].text, head + "(1000000240,10,1,0,0)");
  // One byte below the limit keeps the next row in the statement.
  out = build("h1_00000000", l, rows, head.size() + 2 * 22 + 1);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].rows, 3u);
}

// A full batch (at most 5000 rows) of IPv4 flows with 16-bit AS numbers and indexes fits one
// statement; more rows, or wider ones, are cut into several, none of which leaves the buffer.
TEST_F(InsertText, WidestRowsStayInsideTheBuffer) {
  std::string all;
  for (int i = 0; kFlowColumns[i].name != nullptr; ++i) {
    // Columns without a token cannot be requested by a format; the count check below shows that
    // the layout includes them anyway.
    if (kFlowColumns[i].token == nullptr) continue;
    if (!all.empty()) all += ',';
    all += kFlowColumns[i].token;
  }
  const ColumnLayout l = layout_of(all.c_str());
  ASSERT_EQ(l.count, kFlowColumnCount);
  MinuteRow wide{};
  // All bits set gives each unsigned field its largest value and so its longest decimal.
  memset(&wide, 0xFF, sizeof wide);
  MinuteRow ipv4 = wide;
  // The fill also overwrote `kind`, which has to be a real value again because it decides how the
  // row is grouped.
  ipv4.kind = 0;
  // With the upper halves zero, AS numbers and interface indexes are at most 65535, five digits
  // instead of ten.
  ipv4.sas_hi = ipv4.das_hi = ipv4.sif_hi = ipv4.dif_hi = 0;
  EXPECT_EQ(build("h1_00000000", l, std::vector<MinuteRow>(5000, ipv4)).size(), 1u);
  wide.kind = kFlowIpv6;
  FlowExt wide6;
  memset(&wide6, 0xFF, sizeof wide6);
  std::vector<MinuteRow> rows(12000, wide);
  auto out = build("h2147483647_99123123", l, rows, kInsertCloseAt, std::vector<FlowExt>(12000, wide6));
  ASSERT_GE(out.size(), 2u);
  uint32_t total = 0;
  for (const Statement& s : out) {
    total += s.rows;
    EXPECT_LT(s.text.size(), kInsertBufferSize);
    EXPECT_EQ(s.text.rfind("INSERT INTO h2147483647_99123123 VALUES (", 0), 0u);
    EXPECT_EQ(s.text.back(), ')');
  }
  EXPECT_EQ(total, 12000u);
  // Every statement but the last reached the limit with its last row and not before.
  const size_t head = std::string("INSERT INTO h2147483647_99123123 VALUES ").size();
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    // The comma after the last row is not part of the sent text; adding it back gives the length
    // that was compared with the limit.
    const size_t with_comma = out[i].text.size() + 1;
    // All rows are identical, so the average is the exact length of one group, and subtracting it
    // gives the length before the last row was added.
    const size_t group = (with_comma - head) / out[i].rows;
    EXPECT_GE(with_comma, kInsertCloseAt);
    EXPECT_LT(with_comma - group, kInsertCloseAt);
  }
}

// Every digit count of a 64-bit value, at both ends, and the step from 32-bit to 64-bit values.
TEST_F(InsertText, DecimalsAtEveryLength) {
  std::vector<uint64_t> values = {0, 1, 0xFFFFFFFFull, 0x100000000ull, 18446744073709551615ull};
  for (uint64_t p = 10; p != 0 && p <= 10000000000000000000ull; p *= 10) {
    values.push_back(p - 1);
    values.push_back(p);
    values.push_back(p + 1);
    // This break ends the loop. Another multiplication would wrap around 64 bits to
    // 7766279631452241920, which still passes the loop condition.
    if (p == 10000000000000000000ull) break;
  }
  const ColumnLayout l = layout_of("dp");
  std::vector<MinuteRow> rows;
  std::string expected = "INSERT INTO h1_00000000 VALUES ";
  for (uint64_t v : values) {
    rows.push_back(row(1000000000, v, v));
    expected += "(1000000000," + std::to_string(v) + "," + std::to_string(v) + ",0,0),";
  }
  // Drops the comma after the last group, which the builder does not send either.
  expected.pop_back();
  const auto out = build("h1_00000000", l, rows);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].text, expected);
}

// An empty batch must not reach the callback at all, since a statement without any group would be
// invalid SQL.
TEST_F(InsertText, NoRowsNoStatement) {
  EXPECT_TRUE(build("h1_00000000", layout_of(""), {}).empty());
}

}  // namespace

// The bulk form carries, row by row and column by column, what the text form writes: over every
// column of the column table (whatever it holds), both families, and old-shaped tables.
class InsertForms : public ::testing::Test {
 protected:
  using Rows = std::vector<std::pair<std::string, std::string>>;  // statement head, values

  // Undoes the grouping, giving one entry per row. Splitting at "),(" works because the values are
  // decimals, hexadecimal literals or '', none of which contains a parenthesis.
  static void text_rows(void* context, const char* text, size_t length, uint32_t rows) {
    const std::string s(text, length);
    const size_t values = s.find("VALUES (");
    ASSERT_NE(values, std::string::npos) << s;
    // The 7 characters are "VALUES" and its space, so the head keeps the table and any column
    // list; the body then starts behind the opening parenthesis and ends before the closing one.
    const std::string head = s.substr(0, values + 7);
    const std::string body = s.substr(values + 8, s.size() - values - 9);
    uint32_t found = 0;
    for (size_t at = 0;;) {
      const size_t end = body.find("),(", at);
      // For the last row `end` is npos, and substr cuts the oversized length at the end of the
      // body.
      static_cast<Rows*>(context)->push_back({head, body.substr(at, end - at)});
      ++found;
      if (end == std::string::npos) break;
      at = end + 3;
    }
    EXPECT_EQ(found, rows);
  }

  // Rebuilds from each binary record the text the other builder would write, so both forms can be
  // compared as strings.
  static void bulk_rows(void* context, const BulkBatch& b) {
    const std::string s = b.statement;
    const size_t values = s.find("VALUES (");
    ASSERT_NE(values, std::string::npos) << s;
    std::string marks;
    for (unsigned k = 0; k < b.field_count; ++k) marks += k == 0 ? "?" : ",?";
    // The statement has one group of placeholders, one per field, however many records are sent
    // with it.
    EXPECT_EQ(s.substr(values + 7), "(" + marks + ")");
    const auto* records = static_cast<const uint8_t*>(b.records);
    for (uint32_t r = 0; r < b.rows; ++r) {
      const uint8_t* record = records + r * b.row_size;
      std::string text;
      for (unsigned k = 0; k < b.field_count; ++k) {
        const BulkField& f = b.fields[k];
        if (k > 0) text += ',';
        if (f.type == kBulkBytes) {
          unsigned long n = 0;
          // The length is stored in the record itself, as an unsigned long. memcpy reads it
          // without requiring alignment, and the capacity check comes before any address byte is
          // read.
          memcpy(&n, record + f.length_offset, sizeof n);
          ASSERT_LE(n, f.capacity);
          // Length 0 stands for no address, which the text form writes as ''.
          if (n == 0) {
            text += "''";
            continue;
          }
          static constexpr char kHex[] = "0123456789abcdef";
          text += "0x";
          for (unsigned long i = 0; i < n; ++i) {
            text += kHex[record[f.offset + i] >> 4];
            text += kHex[record[f.offset + i] & 15];
          }
          continue;
        }
        uint64_t v = 0;
        const size_t width = f.type == kBulkU8 ? 1 : f.type == kBulkU16 ? 2 : f.type == kBulkU32 ? 4 : 8;
        ASSERT_LE(f.offset + width, b.row_size);
        // Copying 1, 2, 4 or 8 bytes into a zeroed 64-bit value gives the number on a
        // little-endian machine, where the low byte comes first.
        memcpy(&v, record + f.offset, width);
        text += std::to_string(v);
      }
      static_cast<Rows*>(context)->push_back({s.substr(0, values + 7), text});
    }
  }

  std::unique_ptr<char[]> buffer_{new char[kInsertBufferSize]};
};

TEST_F(InsertForms, BulkRecordsHoldWhatTheTextSays) {
  // Every column the column table has, in its own order.
  std::string every;
  uint32_t wide = 0;
  uint32_t address = 0;
  for (int i = 0; kFlowColumns[i].name != nullptr; ++i) {
    // The masks use the column's index in the table as bit number, and are filled before the token
    // test so that columns without a token are included.
    if (kFlowColumns[i].width == kAddress6Width) address |= 1u << i;
    if (kFlowColumns[i].width == 4 || kFlowColumns[i].hi_offset != 0) wide |= 1u << i;
    if (kFlowColumns[i].token == nullptr) continue;
    every += (every.empty() ? "" : ",") + std::string(kFlowColumns[i].token);
  }
  // The fixed seed makes the rows the same on each run, so a failing row index can be reproduced.
  std::mt19937_64 random(11);
  std::vector<MinuteRow> rows(300);
  std::vector<FlowExt> rows6(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    auto* bytes = reinterpret_cast<uint8_t*>(&rows[i]);
    for (size_t k = 0; k < sizeof(MinuteRow); ++k) bytes[k] = static_cast<uint8_t>(random());
    auto* ext = reinterpret_cast<uint8_t*>(&rows6[i]);
    for (size_t k = 0; k < sizeof(FlowExt); ++k) ext[k] = static_cast<uint8_t>(random());
    // Random bytes would give meaningless kinds, so this is set last: rows 0, 3, 6 and so on are
    // IPv6 flows, 100 of the 300.
    rows[i].kind = i % 3 == 0 ? kFlowIpv6 : 0;
  }
  const struct {
    const char* format;
    uint32_t absent;
    uint32_t narrow;
    size_t close_at;
  } cases[] = {
      {every.c_str(), 0, 0, kInsertCloseAt},
      {every.c_str(), 0, 0, 300},  // many requests, as many statements
      {nullptr, 0, 0, kInsertCloseAt},
      {every.c_str(), address, wide, kInsertCloseAt},  // a table of the old shape
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format != nullptr ? c.format : "default") + " absent " +
                 std::to_string(c.absent) + " close at " + std::to_string(c.close_at));
    const ColumnLayout layout = layout_of(c.format);
    Rows text;
    Rows bulk;
    build_insert_statements("h5_11010112", layout, rows.data(), rows6.data(),
                            static_cast<uint32_t>(rows.size()), buffer_.get(), c.close_at, text_rows, &text,
                            c.absent, c.narrow);
    build_bulk_inserts("h5_11010112", layout, rows.data(), rows6.data(), static_cast<uint32_t>(rows.size()),
                       c.close_at, bulk_rows, &bulk, c.absent, c.narrow);
    // The number of requests is not compared, because one limit counts text bytes and the other
    // record bytes, so the two forms may cut the batch at different rows. Only the sequence of
    // rows has to agree.
    ASSERT_EQ(text.size(), rows.size());
    ASSERT_EQ(bulk.size(), text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      // Equal heads show that both forms put the row in the same group, with the same column list.
      ASSERT_EQ(bulk[i].first, text[i].first) << "row " << i;
      ASSERT_EQ(bulk[i].second, text[i].second) << "row " << i;
    }
  }
}
