#include "filter/filter_index.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "collector/worker_collector.h"

namespace {

// Values around the cut points a condition makes, so that conditions both hold and fail.
constexpr uint64_t kValues[] = {0, 1, 2, 79, 80, 81, 254, 255, 256, 65535, 65536, 4294967295u, 4294967296u};

uint64_t pick(std::mt19937_64& rng) {
  if (rng() % 8 == 0) return UINT64_MAX - rng() % 2;
  return kValues[rng() % std::size(kValues)];
}

// Conditions of all operators, or only of those that name values (which the index looks up by value).
bool g_equality_only = false;

std::string item(std::mt19937_64& rng, bool condition) {
  std::string text = kFilterColumns[rng() % kFilterColumnCount].name;
  const char op = !condition ? "AF"[rng() % 2] : g_equality_only ? "ABLM"[rng() % 4] : "ABCDEFLM"[rng() % 8];
  text += op;
  text += std::to_string(pick(rng));
  if (op == 'L' || op == 'M') {
    for (uint64_t n = rng() % 4; n > 0; --n) {
      text += 'I';  // not "I" + std::to_string(...): a false -Wrestrict of GCC 12 at -O3
      text += std::to_string(pick(rng));
    }
  }
  return text;
}

std::string items(std::mt19937_64& rng, unsigned most, bool condition) {
  std::string text;
  for (unsigned n = static_cast<unsigned>(rng() % (most + 1)); n > 0; --n) {
    if (!text.empty()) text += ',';
    text += item(rng, condition);
  }
  return text;
}

void random_flow(std::mt19937_64& rng, FlowBody& flow) {
  auto* bytes = reinterpret_cast<uint8_t*>(&flow);
  for (int i = 0; i < kFilterColumnCount; ++i) {
    const FilterColumn& col = kFilterColumns[i];
    const uint64_t v = pick(rng);
    memcpy(bytes + col.offset, &v, col.size);  // low-order bytes first
  }
}

struct Outcome {
  int dropped;
  FlowBody flow;
  CollectorCounters counters;
};

Outcome apply(WorkerCollector& c, const FlowBody& flow) {
  c.flow = flow;
  c.counters = {};
  const int dropped = filter_apply(&c);
  return {dropped, c.flow, c.counters};
}

// The index must pick exactly the rules the walk through every rule picks, modifications included.
TEST(FilterIndex, AgreesWithTheRuleWalk) {
  std::mt19937_64 rng(20261213);
  for (int rules : {1, 7, 40, 64, 65, 150, -7, -40, -150}) {
    SCOPED_TRACE(rules);
    g_equality_only = rules < 0;
    rules = std::abs(rules);
    auto c = std::make_unique<WorkerCollector>();
    int made = 0;
    while (made < rules) {
      const auto action =
          static_cast<int32_t>(rng() % 4 == 0 ? FILTER_DENY : (rng() % 2 ? FILTER_MODIFY : FILTER_ALLOW));
      const std::string cond = items(rng, 3, true);
      const std::string param = items(rng, 2, false);
      FilterRule* r = nullptr;
      ASSERT_EQ(filter_rule_make(&r, static_cast<int32_t>(rng() % 50) - 10, made, action, cond.c_str(),
                                 param.c_str(), c.get()),
                0)
          << cond << " / " << param;
      ASSERT_EQ(filter_add(c.get(), r), 0);
      ++made;
    }
    ASSERT_NE(c->filter_index, nullptr);
    int matched = 0;
    for (int i = 0; i < 3000; ++i) {
      FlowBody flow{};
      random_flow(rng, flow);
      const Outcome indexed = apply(*c, flow);
      FilterIndex* index = c->filter_index;
      c->filter_index = nullptr;
      const Outcome walked = apply(*c, flow);
      c->filter_index = index;
      ASSERT_EQ(indexed.dropped, walked.dropped) << i;
      ASSERT_EQ(memcmp(&indexed.flow, &walked.flow, sizeof flow), 0) << i;
      ASSERT_EQ(memcmp(&indexed.counters, &walked.counters, sizeof walked.counters), 0) << i;
      matched += walked.counters.total.num_filter > 0;
    }
    EXPECT_GT(matched, 0);  // the table of values makes rules match
    filter_free(c.get());
  }
}

TEST(FilterIndex, RulesWithoutFieldTestsAndOversizedListsAreWalked) {
  auto c = std::make_unique<WorkerCollector>();
  FilterRule* r = nullptr;
  ASSERT_EQ(filter_rule_make(&r, 1, 1, FILTER_MODIFY, "", "tosA7", c.get()), 0);
  ASSERT_EQ(filter_add(c.get(), r), 0);
  EXPECT_EQ(c->filter_index, nullptr);

  // 40 rules that each list 255 values of 8 fields would need more than 1 MB of rule sets.
  for (int i = 2; i <= 40; ++i) {
    std::string cond;
    for (const char* column : {"st", "bytes", "pck", "sip", "dip", "app", "nh", "rt"}) {
      cond += std::string(cond.empty() ? "" : ",") + column + "L" + std::to_string(2 * i);
      for (int v = 2; v <= 255; ++v) {
        cond += 'I';
        cond += std::to_string(v * 1000 + 2 * i);
      }
    }
    ASSERT_EQ(filter_rule_make(&r, 2, i, FILTER_DENY, cond.c_str(), nullptr, c.get()), 0);
    ASSERT_EQ(filter_add(c.get(), r), 0);
  }
  EXPECT_EQ(c->filter_index, nullptr);
  c->flow = FlowBody{};
  c->flow.st = c->flow.bytes = c->flow.pck = c->flow.sip = c->flow.dip = c->flow.app = c->flow.nh =
      c->flow.rt = 3014;
  EXPECT_EQ(filter_apply(c.get()), 1);
  EXPECT_EQ(c->flow.tos, 7);
  c->flow.bytes = 3001;
  EXPECT_EQ(filter_apply(c.get()), 0);
  filter_free(c.get());
}
}  // namespace
