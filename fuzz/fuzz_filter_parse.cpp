// Filter texts come from the database, written by whoever edits x_filterr: any text must parse or be
// rejected without reading past its end, and a parsed rule must run on a flow.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "collector/worker_collector.h"
#include "core/avltree.h"
#include "filter/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that reading past the terminating NUL is caught.
  std::unique_ptr<char[]> text(new char[size + 1]);
  memcpy(text.get(), data, size);
  text[size] = '\0';

  auto items = std::make_unique<FilterCondition[]>(kFilterCapacity);
  int n = filter_parse(text.get(), items.get(), kFilterCapacity);
  if (n == kFilterCapacity + 1) return 0;
  if (n < 0 || n > kFilterCapacity - 1) abort();
  bool address6 = false;
  for (int i = 0; i < n; ++i) {
    const FilterCondition& c = items[i];
    if (c.op > FILTER_NOT_IN || c.list_count > kFilterListMax) abort();
    if (c.column == kFilterColumnSip6 || c.column == kFilterColumnDip6) {
      if (c.size != kFilterAddress6Size || c.list_count % 3 != 0 || c.offset > 16) abort();
      for (unsigned k = 2; k < c.list_count; k += 3) {
        if (c.list[k] > 128) abort();
      }
      address6 = true;
      continue;
    }
    if (c.column >= kFilterColumnCount) abort();
    if (c.size != kFilterColumns[c.column].size || c.offset != kFilterColumns[c.column].offset) abort();
  }
  // The same text as conditions and as modifications of one rule, run on a flow (an IPv6 and an
  // IPv4 one); IPv6 addresses cannot be written, so such a text makes no rule.
  auto c = std::make_unique<WorkerCollector>();
  c->flow.proto = 6;
  c->flow.dp = 80;
  FilterRule* rule = nullptr;
  const int made =
      filter_rule_make(&rule, 1, 1, static_cast<int32_t>(size % 3), text.get(), text.get(), c.get());
  if (address6) {
    if (made != 1) abort();
    // As conditions only, on an IPv6 flow.
    if (filter_rule_make(&rule, 1, 1, 1, text.get(), nullptr, c.get()) != 0) abort();
    if (filter_add(c.get(), rule) != 0) abort();
    c->flow.kind = kFlowIpv6;
    memset(c->flow6.sip6, static_cast<int>(size), sizeof c->flow6.sip6);
    filter_apply(c.get());
    filter_free(c.get());
    return 0;
  }
  if (made != 0) abort();
  if (rule->condition_count != n || rule->modification_count != n) abort();
  if (filter_add(c.get(), rule) != 0) abort();
  filter_apply(c.get());
  filter_apply(c.get());
  filter_free(c.get());
  return 0;
}
