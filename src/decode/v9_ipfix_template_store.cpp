/*
 * Keeps each collector's templates in an AVL tree ordered by exporter, source id, template id and
 * version, and bounds how many it holds. define() is the path by which templates are added or
 * refreshed: it makes room when a limit is reached, then has template_compile rebuild the steps.
 * Single removals go through forget(), which keeps the counts in g_trees in line with the tree.
 * Clock, expiry and generation are shared by all trees. A template pointer is good only until its
 * template is removed, which a later define, use, sweep or withdrawal can do.
 */
#include "decode/v9_ipfix_template_store.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <vector>

#include "core/avltree.h"
#include "core/helpers.h"
#include "decode/decode.h"
#include "decode/decode_fixed.h"

using namespace decode_detail;

namespace {

// Templates are inserted without a separate key and compared through this type, so FlowTemplate
// must begin with the same members in the same order.
struct TemplateKey {
  ExporterAddress exporter;
  uint32_t source_id;
  uint32_t template_id;
  uint32_t version;
};

int compare_u32(uint32_t a, uint32_t b) {
  // Compared rather than subtracted: 4294967295 - 0 would become -1 as an int and reverse the
  // order.
  return a < b ? -1 : (a > b ? 1 : 0);
}

int compare_templates(AvlKey a, AvlKey b) {
  const auto* x = reinterpret_cast<const TemplateKey*>(a);
  const auto* y = reinterpret_cast<const TemplateKey*>(b);
  int c = exporter_compare(x->exporter, y->exporter);
  if (c == 0) c = compare_u32(x->source_id, y->source_id);
  if (c == 0) c = compare_u32(x->template_id, y->template_id);
  if (c == 0) c = compare_u32(x->version, y->version);
  return c;
}

int32_t wall_clock() {
  return static_cast<int32_t>(time(nullptr));
}
int32_t (*g_clock)() = wall_clock;
int g_expiry = kDefaultTemplateExpiry;
// Raised by define() and forget(), so a caller holding on to a template pointer can tell that it
// may be stale. Marking a template used does not change it.
uint64_t g_generation = 0;

// What a template tree keeps beside its templates (one tree per collector).
struct TreeState {
  std::unordered_map<ExporterAddress, int, ExporterAddressHash> per_exporter;  // templates per exporter
  std::vector<ExporterAddress> devices;  // the collector's declared exporters
  int declared = 0;                      // templates of declared exporters
  uint64_t evicted = 0;                  // made room for since the last sweep
  // Second of the last expiry pass; define() makes no further pass within the same second.
  int32_t last_sweep = 0;
};
std::unordered_map<const avltree*, TreeState> g_trees;

void release_template(void* item) {
  free(item);
}

// The key must be a copy, not a reference into the template, because it is still read after the
// delete has freed the template. The declared mark is saved first for the same reason.
void forget(avltree* templates, const TemplateKey& key) {
  auto* t = static_cast<FlowTemplate*>(avltree_find(templates, avl_key(&key)));
  if (t == nullptr) return;
  const bool declared = t->declared;
  if (avltree_delete(templates, avl_key(&key)) != 0) return;
  g_generation++;
  auto tree = g_trees.find(templates);
  if (tree == g_trees.end()) return;
  if (declared) tree->second.declared -= 1;
  auto n = tree->second.per_exporter.find(key.exporter);
  // Dropping the entry at zero keeps the map from growing with exporters that have no templates
  // left.
  if (n != tree->second.per_exporter.end() && --n->second <= 0) tree->second.per_exporter.erase(n);
}

bool expired_at(const FlowTemplate* t, int32_t now) {
  // An expiry of 0 turns expiry off. With 1800, a template refreshed at 1000 is still good at 2800
  // and expired at 2801. The 64-bit difference cannot overflow.
  return g_expiry > 0 && static_cast<int64_t>(now) - t->refreshed > g_expiry;
}

TemplateKey key_of(const FlowTemplate* t) {
  return TemplateKey{t->exporter, t->source_id, t->template_id, t->version};
}

// Removes the templates `drop` picks; collected first, the tree must not change under its iterator.
template <typename Drop>
uint64_t forget_if(avltree* templates, Drop drop) {
  std::vector<TemplateKey> keys;
  AvlIterator it{};
  for (void* p = avltree_first(&it, templates); p != nullptr; p = avltree_next(&it)) {
    const auto* t = static_cast<const FlowTemplate*>(p);
    if (drop(t)) keys.push_back(key_of(t));
  }
  for (const TemplateKey& k : keys) forget(templates, k);
  return keys.size();
}

// Makes room among the templates `among` picks: those no data set has used go first, oldest
// announcement first; only when none is left unused do the least recently used give way. A sixteenth
// of them at a time, so that a flood of new templates at a bound costs one pass per sixteenth.
template <typename Among>
void evict(avltree* templates, TreeState& state, Among among) {
  struct Candidate {
    // Refresh time for unused templates, last use for the others; the two are kept in separate
    // lists and never compared.
    int64_t rank;
    TemplateKey key;
  };
  std::vector<Candidate> unused;
  std::vector<Candidate> used;
  AvlIterator it{};
  for (void* p = avltree_first(&it, templates); p != nullptr; p = avltree_next(&it)) {
    const auto* t = static_cast<const FlowTemplate*>(p);
    if (!among(t)) continue;
    if (t->used == 0) {
      unused.push_back({t->refreshed, key_of(t)});
    } else {
      used.push_back({t->used, key_of(t)});
    }
  }
  std::vector<Candidate>& from = unused.empty() ? used : unused;
  if (from.empty()) return;
  const size_t total = unused.size() + used.size();
  // With 800 candidates, 300 of them unused, 50 go; with only 20 unused, those 20 go and no used
  // one is touched. Below 16 candidates one goes, so n is at least 1.
  const size_t n = std::min(from.size(), std::max<size_t>(1, total / 16));
  std::nth_element(from.begin(), from.begin() + static_cast<long>(n - 1), from.end(),
                   [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
  for (size_t i = 0; i < n; ++i) forget(templates, from[i].key);
  state.evicted += n;
}

bool is_device(const TreeState& state, const ExporterAddress& exporter) {
  return std::find(state.devices.begin(), state.devices.end(), exporter) != state.devices.end();
}

}  // namespace

avltree* v9_templates_create() {
  return avltree_create(nullptr, compare_templates, release_template);
}

void v9_templates_destroy(avltree* templates) {
  // Without this a later tree allocated at the same address would inherit the old counts.
  g_trees.erase(templates);
  avltree_destroy(templates);
}

void template_mark_used(FlowTemplate* t) {
  t->used = g_clock();
}

void templates_declare(avltree* templates, const ExporterAddress* addresses, int count) {
  if (templates == nullptr) return;
  TreeState& state = g_trees[templates];
  state.devices.assign(addresses, addresses + (count > 0 ? count : 0));
  // Recounted from the tree, since templates may have arrived before their exporter was declared
  // or may now belong to one no longer listed.
  state.declared = 0;
  AvlIterator it{};
  for (void* p = avltree_first(&it, templates); p != nullptr; p = avltree_next(&it)) {
    auto* t = static_cast<FlowTemplate*>(p);
    t->declared = is_device(state, t->exporter);
    if (t->declared) state.declared += 1;
  }
}

bool templates_declared(const avltree* templates, const ExporterAddress& exporter) {
  auto tree = g_trees.find(templates);
  return tree != g_trees.end() && is_device(tree->second, exporter);
}

uint64_t templates_sweep(avltree* templates) {
  if (templates == nullptr) return 0;
  const int32_t now = g_clock();
  // The result also covers what define() removed to make room since the last sweep; evicted is
  // then reset so that nothing is reported twice.
  uint64_t n = forget_if(templates, [now](const FlowTemplate* t) { return expired_at(t, now); });
  auto tree = g_trees.find(templates);
  if (tree != g_trees.end()) {
    n += tree->second.evicted;
    tree->second.evicted = 0;
    tree->second.last_sweep = now;
  }
  return n;
}

void templates_set_expiry(int seconds) {
  g_expiry = seconds > 0 ? seconds : 0;
}

void templates_set_clock(int32_t (*now)()) {
  g_clock = now != nullptr ? now : wall_clock;
}

uint64_t templates_generation() {
  return g_generation;
}

int32_t templates_now() {
  return g_clock();
}

int templates_expiry() {
  return g_expiry;
}

FlowTemplate* template_use(avltree* templates, const ExporterAddress& exporter, uint32_t source_id,
                           uint32_t template_id, uint32_t version, uint64_t* expired) {
  FlowTemplate* t = v9_template_find(templates, exporter, source_id, template_id, version);
  if (t == nullptr) return nullptr;
  const int32_t now = g_clock();
  // Unlike v9_template_find, this checks the age and records the use. An expired template is
  // removed and reported as absent, so the exporter has to announce it again.
  if (!expired_at(t, now)) {
    t->used = now;
    return t;
  }
  forget(templates, TemplateKey{exporter, source_id, template_id, version});
  if (expired != nullptr) *expired += 1;
  return nullptr;
}

FlowTemplate* v9_template_find(avltree* templates, const ExporterAddress& exporter, uint32_t source_id,
                               uint32_t template_id, uint32_t version) {
  if (templates == nullptr) return nullptr;
  TemplateKey probe{exporter, source_id, template_id, version};
  return static_cast<FlowTemplate*>(avltree_find(templates, avl_key(&probe)));
}

namespace {

// Creates or finds the template and fills in its fields and compiled steps.
int define(avltree* templates, const TemplateKey& key, const V9Field* fields, int field_count,
           int scope_count, FlowTemplate** result) {
  // A template without fields describes nothing a data flowset could use.
  if (field_count <= 0 || field_count > kMaxStoredFields) return kTemplateRefused;
  FlowTemplate* t = v9_template_find(templates, key.exporter, key.source_id, key.template_id, key.version);
  if (t == nullptr) {
    TreeState& state = g_trees[templates];
    const bool declared = is_device(state, key.exporter);
    auto side_full = [&] {
      // Declared exporters and the rest each have the full limit to themselves: with 1000
      // templates, 300 of them declared, an undeclared newcomer is measured against 700. A flood
      // from undeclared addresses thus cannot push out a declared exporter's templates.
      const int side = declared ? state.declared : avltree_count(templates) - state.declared;
      return side >= kMaxTemplatesPerCollector;
    };
    auto exporter_full = [&] {
      auto n = state.per_exporter.find(key.exporter);
      return n != state.per_exporter.end() && n->second >= kMaxTemplatesPerExporter;
    };
    if (exporter_full()) {
      evict(templates, state, [&key](const FlowTemplate* o) { return o->exporter == key.exporter; });
    }
    if (side_full()) {
      // Expired ones first (a pass at most once a second), then the side's least used.
      const int32_t now = g_clock();
      if (state.last_sweep != now) {
        state.last_sweep = now;
        state.evicted += forget_if(templates, [now](const FlowTemplate* o) { return expired_at(o, now); });
      }
      // Tested again because the expired templates may all have been on the other side.
      if (side_full())
        evict(templates, state, [declared](const FlowTemplate* o) { return o->declared == declared; });
    }
    if (exporter_full() || side_full()) return kTemplateRefused;
    // Zeroed memory leaves used at 0, which marks the template as not yet used by any data set.
    t = static_cast<FlowTemplate*>(zalloc(sizeof(FlowTemplate)));
    if (t == nullptr) return -2;
    t->exporter = key.exporter;
    t->source_id = key.source_id;
    t->template_id = key.template_id;
    t->version = key.version;
    t->declared = declared;
    if (avltree_insert(templates, t) != 0) {
      free(t);
      return -3;
    }
    // Counted only once the insert has succeeded, so a failure leaves the counts as they were.
    state.per_exporter[key.exporter] += 1;
    if (declared) state.declared += 1;
  }
  // A known template comes straight here: refreshing it is not subject to the limits and keeps its
  // time of last use.
  t->refreshed = g_clock();
  g_generation++;
  template_compile(t, key.version, fields, field_count, scope_count);
  *result = t;
  return 0;
}

}  // namespace

int v9_template_define(avltree* templates, const ExporterAddress& exporter, uint32_t source_id,
                       uint32_t template_id, const uint8_t* pairs, int field_count, FlowTemplate** result) {
  V9Field fields[kMaxTemplateFields];
  if (field_count > kMaxTemplateFields) field_count = kMaxTemplateFields;
  // Each pair is four bytes, type then length: 00 08 00 04 is type 8 with length 4.
  for (int i = 0; i < field_count; ++i) fields[i] = V9Field{be16(pairs + 4 * i), be16(pairs + 4 * i + 2)};
  return define(templates, TemplateKey{exporter, source_id, template_id, 9}, fields, field_count, 0, result);
}

int template_define(avltree* templates, const ExporterAddress& exporter, uint32_t domain,
                    uint32_t template_id, uint32_t version, const V9Field* fields, int field_count,
                    int scope_count, FlowTemplate** result) {
  return define(templates, TemplateKey{exporter, domain, template_id, version}, fields, field_count,
                scope_count, result);
}

int template_withdraw(avltree* templates, const ExporterAddress& exporter, uint32_t domain,
                      uint32_t template_id, uint32_t version) {
  // Looked up first because forget() does not tell whether there was anything to remove.
  if (v9_template_find(templates, exporter, domain, template_id, version) == nullptr) return 0;
  forget(templates, TemplateKey{exporter, domain, template_id, version});
  return 1;
}

int template_withdraw_all(avltree* templates, const ExporterAddress& exporter, uint32_t domain,
                          uint32_t version, TemplateKind kind) {
  return static_cast<int>(forget_if(templates, [&](const FlowTemplate* t) {
    // A template with scope fields is an options template; any kind other than kAny and kOptions
    // selects those without.
    const bool kind_matches =
        kind == TemplateKind::kAny || (kind == TemplateKind::kOptions) == (t->scope_count > 0);
    return t->exporter == exporter && t->source_id == domain && t->version == version && kind_matches;
  }));
}

int template_restore(avltree* templates, const FlowTemplate& saved) {
  // A clock set back since the file was written must not make a template live for ever, and one
  // past its expiry may have been changed by its exporter since.
  const int32_t now = g_clock();
  if (saved.refreshed > now || expired_at(&saved, now)) return kTemplateRefused;
  FlowTemplate* t = nullptr;
  const int rc =
      define(templates, TemplateKey{saved.exporter, saved.source_id, saved.template_id, saved.version},
             saved.fields, saved.field_count, saved.scope_count, &t);
  // define() stamped the current time; putting the saved one back keeps a restore from prolonging
  // the template's life. Refreshed 600 seconds ago under an expiry of 1800, it has 1200 left.
  if (rc == 0) t->refreshed = saved.refreshed;
  return rc;
}
