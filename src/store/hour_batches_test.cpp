#include "store/hour_batches.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Statement {
  std::string text;
  uint32_t rows;
};

void collect(void* context, const char* text, size_t length, uint32_t rows) {
  static_cast<std::vector<Statement>*>(context)->push_back({std::string(text, length), rows});
}

ColumnLayout layout_of(const char* format) {
  uint8_t columns[kFlowColumnCount + 1];
  select_columns(format, kTableHourly, nullptr, columns, nullptr, nullptr, nullptr);
  ColumnLayout l{};
  for (int i = 0; columns[i] != kColumnEnd; ++i) {
    l.width[l.count] = static_cast<uint8_t>(kFlowColumns[columns[i]].width);
    l.offset[l.count] = kFlowColumns[columns[i]].offset;
    l.count++;
  }
  return l;
}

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
  std::vector<Statement> build(const char* table, const ColumnLayout& layout,
                               const std::vector<MinuteRow>& rows, size_t close_at = kInsertCloseAt) {
    std::vector<Statement> out;
    build_insert_statements(table, layout, rows.data(), static_cast<uint32_t>(rows.size()), buffer_.get(),
                            close_at, collect, &out);
    return out;
  }
  std::unique_ptr<char[]> buffer_{new char[kInsertBufferSize]};
};

TEST_F(InsertText, ValuesInColumnOrderAsUnsignedDecimals) {
  MinuteRow a = row(1293883200, 1500, 3);
  a.sip = 0xC0A80101;  // 192.168.1.1
  a.dip = 0xFFFFFFFF;
  a.proto = 17;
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
  // The default hourly columns in column-table order: st,bytes,pck,sip,dip,proto,app,sp,dp,nh,sif,dif.
  EXPECT_EQ(out[0].text,
            "INSERT INTO h5_11010112 VALUES "
            "(1293883200,1500,3,3232235777,4294967295,17,4000000000,65535,53,0,1,65534),"
            "(4294967295,18446744073709551615,0,0,0,255,0,0,0,0,0,0)");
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
}

TEST_F(InsertText, StatementClosesAfterTheRowThatReachesTheLimit) {
  const ColumnLayout l = layout_of("dp");
  std::vector<MinuteRow> rows;
  for (int i = 0; i < 5; ++i) rows.push_back(row(1000000000 + 60 * i, 10, 1));
  // Every group "(10000000x0,10,1,0,0)," is 22 bytes.
  const std::string head = "INSERT INTO h1_00000000 VALUES ";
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

// A full batch (at most 5000 rows of at most 170 bytes) fits one statement; more rows are cut into
// several, none of which leaves the buffer.
TEST_F(InsertText, WidestRowsStayInsideTheBuffer) {
  std::string all;
  for (int i = 0; kFlowColumns[i].name != nullptr; ++i) {
    if (kFlowColumns[i].token == nullptr) continue;
    if (!all.empty()) all += ',';
    all += kFlowColumns[i].token;
  }
  const ColumnLayout l = layout_of(all.c_str());
  ASSERT_EQ(l.count, kFlowColumnCount);
  MinuteRow wide{};
  memset(&wide, 0xFF, sizeof wide);
  EXPECT_EQ(build("h1_00000000", l, std::vector<MinuteRow>(5000, wide)).size(), 1u);
  std::vector<MinuteRow> rows(12000, wide);
  auto out = build("h2147483647_99123123", l, rows);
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
    const size_t with_comma = out[i].text.size() + 1;
    const size_t group = (with_comma - head) / out[i].rows;
    EXPECT_GE(with_comma, kInsertCloseAt);
    EXPECT_LT(with_comma - group, kInsertCloseAt);
  }
}

TEST_F(InsertText, NoRowsNoStatement) {
  EXPECT_TRUE(build("h1_00000000", layout_of(""), {}).empty());
}

}  // namespace
