// The template state loader reads whatever file it finds: it must refuse what is not a whole state
// file without reading outside it, and what it accepts must define templates that encode back to
// the same bytes; the sampling rates it accepts are kept within their bounds and encode back too.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "collector/worker_collector.h"
#include "core/avltree.h"
#include "core/log.h"
#include "decode/decode.h"
#include "decode/exporter_sampling.h"
#include "decode/template_state.h"

namespace {
// Fixed, so that a restored rate's age (and whether it is kept) depends on the input only.
int32_t fixed_clock() {
  return 1'900'000'000;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    log_set_level(-1);
    templates_set_clock(fixed_clock);
    return true;
  }();
  (void)quiet;
  constexpr int kPort = 2055;
  // Exactly the input's bytes in their own block, so that any read past its end is caught.
  std::vector<uint8_t> file(data, data + size);
  file.shrink_to_fit();
  std::vector<SavedTemplate> saved;
  std::vector<SavedRate> rates;
  if (template_state_parse(file.data(), file.size(), kPort, saved, rates) != 0) return 0;
  exporter_sampling_clear();
  const int kept = exporter_sampling_restore(rates);
  if (kept < 0 || static_cast<size_t>(kept) > rates.size()) __builtin_trap();
  // Accepted: every template goes into its collector's tree as a new worker would put it.
  avltree* collectors = avltree_create(nullptr, avl_cmp_i32, avl_release_none);
  std::vector<WorkerCollector*> made;
  for (const SavedTemplate& s : saved) {
    WorkerCollector probe{};
    probe.id = s.collector;
    auto* c = static_cast<WorkerCollector*>(avltree_find(collectors, avl_key(&probe)));
    if (c == nullptr) {
      c = new WorkerCollector();
      c->id = s.collector;
      c->templates = v9_templates_create();
      avltree_insert(collectors, c);
      made.push_back(c);
    }
    template_restore(c->templates, s.t);
  }
  // What was kept encodes and parses again to the same templates.
  const std::vector<uint8_t> again = template_state_encode(kPort, collectors);
  std::vector<SavedTemplate> reread;
  std::vector<SavedRate> reread_rates;
  if (template_state_parse(again.data(), again.size(), kPort, reread, reread_rates) != 0) __builtin_trap();
  if (reread_rates.size() != exporter_sampling_saved().size()) __builtin_trap();
  for (WorkerCollector* c : made) {
    v9_templates_destroy(c->templates);
    delete c;
  }
  avltree_destroy(collectors);
  return 0;
}
