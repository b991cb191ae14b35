/*
 * Runs flows through flow_to_minutes with a sink that gathers rows and findings into vectors, then
 * compares these with expected values. Times are built as clock times around one fixed noon, and
 * the current hour is derived from the `now` of the test, so nothing depends on the real clock.
 * Tables of cases cover cutting, window and time correction; a sweep checks that no byte or packet
 * is lost, and a few tests call the small helpers directly.
 */
#include "store/minute_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// 2011-01-01 12:00:00 UTC, an epoch hour.
constexpr int32_t kNoon = 1293883200;
// The minutes and slots expected below rely on this: with a noon off the hour, at() would no
// longer give hour and minute starts.
static_assert(kNoon % 3600 == 0);

// The part of a minute row that differs from case to case. The sink checks the end time and some
// of the copied fields itself.
struct Row {
  int slot;
  int32_t st;
  uint64_t bytes;
  uint64_t pck;
  // Lets whole vectors be compared at once, so a missing row, an extra one or a wrong order fails
  // as well.
  bool operator==(const Row&) const = default;
};

// Used by the test library to print rows when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{slot " << r.slot << ", st " << r.st << ", " << r.bytes << " B, " << r.pck << " p}";
}

// Values copied during the callback, because the flow is changed right after the finding is
// reported.
struct Finding {
  BadTimeKind kind;
  int32_t st;
  int32_t et;
  uint64_t bytes;
};

struct Collected {
  std::vector<Row> rows;
  std::vector<Finding> findings;
  // Goes from true to false and not back, so a single bad row is enough to fail the check.
  bool other_fields_kept = true;
};

// The fixed sip, dp and rt are compared again in the sink; a change here has to be made there too.
FlowBody flow(int32_t st, int32_t et, uint64_t bytes, uint64_t pck) {
  FlowBody f{};
  f.st = st;
  f.et = et;
  f.bytes = bytes;
  f.pck = pck;
  f.sip = 0x0A000001;
  f.dip = 0xC0A80102;
  f.proto = 6;
  f.sp = 443;
  f.dp = 51000;
  f.rt = 0x7F000001;
  return f;
}

// The sink keeps a pointer to `out`, which must outlive it. The lambdas capture nothing, since
// they have to convert to plain function pointers; the collector reaches them through the context.
MinuteSink sink_of(Collected& out) {
  return MinuteSink{
      [](void* context, int slot, const MinuteRow& row) {
        auto* c = static_cast<Collected*>(context);
        c->rows.push_back({slot, row.st, row.bytes, row.pck});
        if (row.et != row.st + 59 || row.st % 60 != 0 || row.sip != 0x0A000001 || row.dp != 51000 ||
            row.rt != 0x7F000001) {
          c->other_fields_kept = false;
        }
      },
      [](void* context, BadTimeKind kind, const FlowBody& before) {
        static_cast<Collected*>(context)->findings.push_back({kind, before.st, before.et, before.bytes});
      },
      &out};
}

// The hour comes from `now`, so choosing `now` also chooses the window: 12:30 gives 11:00:00 to
// 13:59:59.
Collected run(const FlowBody& f, int32_t now, bool ctime = false, FlowOutcome* outcome = nullptr) {
  Collected out;
  FlowOutcome o = flow_to_minutes(f, now, epoch_hour(now), ctime, sink_of(out));
  if (outcome != nullptr) *outcome = o;
  return out;
}

uint64_t sum_bytes(const Collected& c) {
  uint64_t s = 0;
  for (const Row& r : c.rows) s += r.bytes;
  return s;
}
uint64_t sum_pck(const Collected& c) {
  uint64_t s = 0;
  for (const Row& r : c.rows) s += r.pck;
  return s;
}

// Hours before noon give a negative offset: at(11, 59) is kNoon - 3600 + 3540, one minute before
// noon.
int32_t at(int hour, int minute, int second = 0) {
  return kNoon + (hour - 12) * 3600 + minute * 60 + second;
}

TEST(MinuteRows, CuttingIntoMinutes) {
  const int32_t now = at(12, 30);
  // In the skipping case 12:01 gets 60/241 of 1000 bytes, 248 after truncation; 12:02 gets 60/181
  // of the remaining 752, 249; 12:03 gets 60/121 of 503, 249; the last row takes the 254 left
  // over.
  const struct Case {
    const char* name;
    FlowBody flow;
    std::vector<Row> rows;
  } cases[] = {
      {"within one minute", flow(at(12, 0, 10), at(12, 0, 50), 1000, 10), {{1, at(12, 0), 1000, 10}}},
      {"small flow ending in the next minute",
       flow(at(12, 0, 50), at(12, 1, 10), 1000, 10),
       {{1, at(12, 0), 1000, 10}}},
      // 12:00 is skipped (share 10/251 and 9 seconds); 12:04 takes the rest, the flow ends in 12:05.
      {"small flow skipping a short first minute",
       flow(at(12, 0, 50), at(12, 5, 0), 1000, 10),
       {{1, at(12, 1), 248, 2}, {1, at(12, 2), 249, 2}, {1, at(12, 3), 249, 2}, {1, at(12, 4), 254, 4}}},
      // 30/120 of the flow, 60/90 of the rest, then everything left.
      {"1000 packets over three minutes",
       flow(at(12, 0, 30), at(12, 2, 29), 1500000, 1000),
       {{1, at(12, 0), 375000, 250}, {1, at(12, 1), 750000, 500}, {1, at(12, 2), 375000, 250}}},
      {"rows of the previous and the next hour go to their slots",
       flow(at(11, 59, 0), at(12, 0, 59), 6000, 60),
       {{0, at(11, 59), 3000, 30}, {1, at(12, 0), 3000, 30}}},
      {"next hour", flow(at(13, 0, 0), at(13, 0, 30), 100, 1), {{2, at(13, 0), 100, 1}}},
      // A share that truncates to no packet stores nothing for that minute.
      {"a minute without a whole packet",
       flow(at(12, 0, 55), at(12, 2, 40), 2000, 20),
       {{1, at(12, 1), 1188, 11}, {1, at(12, 2), 812, 9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowOutcome outcome{};
    Collected out = run(c.flow, now, false, &outcome);
    EXPECT_EQ(out.rows, c.rows);
    EXPECT_TRUE(out.findings.empty());
    EXPECT_FALSE(outcome.dropped);
    EXPECT_TRUE(out.other_fields_kept);
  }
}

TEST(MinuteRows, RowsOfAFlowAddUpToTheFlow) {
  const int32_t now = at(12, 30);
  // 19 and 20 lie on both sides of the limit below which small flows are merged or skip a minute.
  for (uint64_t pck : {1ull, 7ull, 19ull, 20ull, 999ull, 1000ull, 123457ull}) {
    // The longest flow with the largest offset ends at 13:07:38, still inside the window, so no
    // counts are cut away and the sums must match exactly.
    for (int32_t length : {1, 59, 60, 61, 119, 300, 1799, 3999}) {
      for (int32_t offset : {0, 1, 29, 58, 59}) {
        const int32_t st = at(12, 0) + offset;
        // Not a multiple of the packet count, so bytes and packets truncate differently and a lost
        // remainder would show in the sums.
        const uint64_t bytes = pck * 1499 + 17;
        Collected out = run(flow(st, st + length, bytes, pck), now);
        SCOPED_TRACE(std::to_string(pck) + " packets, " + std::to_string(length) + " s from +" +
                     std::to_string(offset));
        EXPECT_EQ(sum_bytes(out), bytes);
        EXPECT_EQ(sum_pck(out), pck);
        // Strictly rising starts also mean that no minute is written twice for one flow.
        for (size_t i = 1; i < out.rows.size(); ++i) EXPECT_LT(out.rows[i - 1].st, out.rows[i].st);
        ASSERT_FALSE(out.rows.empty());
        EXPECT_LE(out.rows.back().st, st + length);
      }
    }
  }
}

TEST(MinuteRows, WindowAroundTheCurrentHour) {
  const int32_t now = at(14, 10);  // window 13:00:00 .. 15:59:59
  const struct Case {
    const char* name;
    FlowBody flow;
    std::vector<BadTimeKind> findings;
    bool dropped;
    uint64_t bytes;  // kept
    uint64_t pck;
    int32_t first_minute;
    int32_t last_minute;
    int slot_of_all;  // -1: several
  } cases[] = {
      {"ends before the window",
       flow(at(12, 50), at(12, 59, 59), 12000, 120),
       {kBadTimeBound},
       true,
       0,
       0,
       0,
       0,
       0},
      {"starts after the window",
       flow(at(16, 0), at(16, 5), 12000, 120),
       {kBadTimeBound},
       true,
       0,
       0,
       0,
       0,
       0},
      {"starts before the window",
       flow(at(12, 50), at(13, 10), 12000, 120),
       {kBadTimeStart},
       false,
       6000,
       60,
       at(13, 0),
       at(13, 9),
       0},
      // 15:50:00 .. 15:59:59 of 15:50 .. 16:10: 599/1200 of the counts.
      {"ends after the window",
       flow(at(15, 50), at(16, 10), 12000, 120),
       {kBadTimeEnd},
       false,
       5990,
       59,
       at(15, 50),
       at(15, 59),
       2},
      // 11400/12000 of the counts after the start is cut, then 10799/11400 of those.
      {"both ends outside",
       flow(at(12, 50), at(16, 10), 120000, 1200),
       {kBadTimeStart, kBadTimeEnd},
       false,
       107990,
       1079,
       at(13, 0),
       at(15, 59),
       -1},
      {"first and last second of the window",
       flow(at(13, 0), at(15, 59, 59), 108000, 1080),
       {},
       false,
       108000,
       1080,
       at(13, 0),
       at(15, 59),
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowOutcome outcome{};
    Collected out = run(c.flow, now, false, &outcome);
    // Stops the case on a wrong number of findings, because the loop below indexes the collected
    // ones by the expected count.
    ASSERT_EQ(out.findings.size(), c.findings.size());
    unsigned mask = 0;
    for (size_t i = 0; i < c.findings.size(); ++i) {
      EXPECT_EQ(out.findings[i].kind, c.findings[i]);
      mask |= 1u << c.findings[i];
    }
    EXPECT_EQ(outcome.findings, mask);
    EXPECT_EQ(outcome.dropped, c.dropped);
    EXPECT_EQ(sum_bytes(out), c.bytes);
    EXPECT_EQ(sum_pck(out), c.pck);
    if (c.dropped) {
      EXPECT_TRUE(out.rows.empty());
      // A dropped flow has no first or last row to look at.
      continue;
    }
    ASSERT_FALSE(out.rows.empty());
    EXPECT_EQ(out.rows.front().st, c.first_minute);
    EXPECT_EQ(out.rows.back().st, c.last_minute);
    // Even where the rows spread over several slots, the slot passed to the sink has to agree with
    // the row's own minute.
    for (const Row& r : out.rows) {
      EXPECT_EQ(r.slot, minute_slot(r.st, at(14, 0)));
      if (c.slot_of_all >= 0) {
        EXPECT_EQ(r.slot, c.slot_of_all);
      }
    }
  }
}

TEST(MinuteRows, FindingsSeeTheFlowBeforeEachCorrection) {
  Collected out = run(flow(at(12, 50), at(16, 10), 120000, 1200), at(14, 10));
  ASSERT_EQ(out.findings.size(), 2u);
  EXPECT_EQ(out.findings[0].st, at(12, 50));
  EXPECT_EQ(out.findings[0].et, at(16, 10));
  EXPECT_EQ(out.findings[0].bytes, 120000u);
  // The end finding comes after the start was cut.
  EXPECT_EQ(out.findings[1].st, at(13, 0));
  EXPECT_EQ(out.findings[1].et, at(16, 10));
  // The counts are already scaled by the first cut: 120000 x 11400/12000.
  EXPECT_EQ(out.findings[1].bytes, 114000u);
}

TEST(MinuteRows, TimeCorrectionMovesTheFlowToEndNow) {
  // The first two flows last 1000 seconds, so ending at 14:10:30 they start at 13:53:50, in minute
  // 13:53. The uncorrected one runs from 15:53:50 to 16:10:30 and crosses the window's end at
  // 16:00.
  const int32_t now = at(14, 10, 30);
  const struct Case {
    const char* name;
    FlowBody flow;
    bool ctime;
    bool corrected;
    unsigned findings;
    int32_t first_minute;
  } cases[] = {
      {"ends two hours ahead", flow(now + 6200, now + 7200, 100000, 1000), true, true, 0, at(13, 53)},
      {"started before the previous hour", flow(at(12, 0), at(12, 16, 40), 100000, 1000), true, true, 0,
       at(13, 53)},
      {"inside the window and in the past", flow(at(14, 0), at(14, 1), 100000, 1000), true, false, 0,
       at(14, 0)},
      {"ends two hours ahead, no correction", flow(now + 6200, now + 7200, 100000, 1000), false, false,
       1u << kBadTimeEnd, at(15, 53)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowOutcome outcome{};
    Collected out = run(c.flow, now, c.ctime, &outcome);
    EXPECT_EQ(outcome.time_corrected, c.corrected);
    EXPECT_EQ(outcome.findings, c.findings);
    ASSERT_FALSE(out.rows.empty());
    EXPECT_EQ(out.rows.front().st, c.first_minute);
    // A flow cut at the window has lost part of its counts, so the full sums hold just for cases
    // without findings.
    if (c.findings == 0) {
      EXPECT_EQ(sum_bytes(out), 100000u);
      EXPECT_EQ(sum_pck(out), 1000u);
    }
    // A moved flow ends at `now`, which puts its last row in the minute of `now`.
    if (c.corrected) {
      EXPECT_EQ(out.rows.back().st, at(14, 10));
    }
  }
}

// Counts above 2^24 keep every unit through the window scaling and the minute shares.
TEST(MinuteRows, LargeCountsStayExact) {
  // The exact half is 500000003.5. The window cut truncates it once; cutting the result into ten
  // minutes must not lose more.
  Collected cut = run(flow(at(12, 50), at(13, 10), 1000000007, 100000), at(14, 10));
  EXPECT_EQ(sum_bytes(cut), 500000003u);  // half of it, truncated

  const uint64_t bytes = 1099511627779ull;  // 2^40 + 3
  Collected split = run(flow(at(12, 0, 30), at(12, 1, 29), bytes, 1000), at(12, 30));
  // Thirty of sixty seconds is a share of one half: the first row truncates 549755813889.5, and
  // the second takes the rest with the odd byte.
  ASSERT_EQ(split.rows.size(), 2u);
  EXPECT_EQ(split.rows[0].bytes, 549755813889ull);
  EXPECT_EQ(split.rows[1].bytes, 549755813890ull);
}

TEST(MinuteRows, ScaleCountStaysBelowTheWhole) {
  EXPECT_EQ(scale_count(1000, 0.25), 250u);
  EXPECT_EQ(scale_count(1000, -0.5), 0u);
  EXPECT_EQ(scale_count(1000, std::nan("")), 0u);
  EXPECT_EQ(scale_count(0, 0.5), 0u);
  // As a double this count rounds up to 2^64, and 2^60 + 1 below rounds down to 2^60. The product
  // therefore starts from a number other than the count, yet the result must stay under the true
  // one.
  const uint64_t most = std::numeric_limits<uint64_t>::max();
  EXPECT_LT(scale_count(most, 0.9999999999), most);
  EXPECT_LT(scale_count((1ull << 60) + 1, 0.99999999999999989), (1ull << 60) + 1);
}

// A record whose end lies before its start cannot come from a worker; it must still end.
TEST(MinuteRows, ReversedFlowEndsInItsStartMinute) {
  // The end minute 12:01 is not after the start minute 12:05, so the first pass of the loop writes
  // everything and returns.
  Collected out = run(flow(at(12, 5, 10), at(12, 1, 0), 5000, 50), at(12, 30));
  ASSERT_EQ(out.rows.size(), 1u);
  EXPECT_EQ(out.rows[0], (Row{1, at(12, 5), 5000, 50}));
}

TEST(MinuteRows, MinuteOfHourAndSlots) {
  EXPECT_EQ(minute_of_hour(at(12, 0)), 0);
  EXPECT_EQ(minute_of_hour(at(12, 59)), 59);
  EXPECT_EQ(minute_of_hour(at(13, 7)), 7);
  // The edges of the slots: the hour's first and last seconds both belong to slot 1, the second
  // before it to slot 0 and the next hour's start to slot 2.
  EXPECT_EQ(minute_slot(at(11, 59, 59), kNoon), 0);
  EXPECT_EQ(minute_slot(kNoon, kNoon), 1);
  EXPECT_EQ(minute_slot(at(12, 59, 59), kNoon), 1);
  EXPECT_EQ(minute_slot(at(13, 0), kNoon), 2);
  EXPECT_EQ(epoch_hour(at(12, 59, 59)), kNoon);
}

}  // namespace
