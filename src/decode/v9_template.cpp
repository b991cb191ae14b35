/*
 * Keeps the templates that exporters announce and compiles each into a short list of steps that
 * move a record's bytes into a flow. Both announcements and restored templates end in define,
 * which finds or inserts the entry in an AVL tree, makes room at the bounds and builds the steps;
 * decode_steps later runs them once per record. Counts and device lists sit beside the trees in
 * g_trees, keyed by tree pointer, so single removals go through forget, which keeps tree and
 * counts in step. The expiry, the clock and the generation counter are shared by all trees. A
 * template pointer stays usable until a define, sweep, use or withdrawal removes that entry.
 */
#include "decode/v9_template.h"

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

// Mirrors the first four fields of FlowTemplate in type and order, because the comparator reads
// stored templates and lookup probes alike through this type. A change to either struct's leading
// fields must be made in both.
struct TemplateKey {
  ExporterAddress exporter;
  uint32_t source_id;
  uint32_t template_id;
  uint32_t version;
};

// Compares instead of subtracting: 0 - 4294967295 wraps to 1 in unsigned arithmetic and would sort
// 0 as the larger.
int compare_u32(uint32_t a, uint32_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

// The version is part of the order, so a version 9 and an IPFIX template with the same exporter,
// source and id are two separate entries.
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
// Refresh, use and expiry times are all read through this pointer, so that they can be compared
// with each other.
int32_t (*g_clock)() = wall_clock;
int g_expiry = kDefaultTemplateExpiry;
// Raised by forget and define. Stamping a template as used does not raise it, so traffic alone
// gives a saver nothing new to write.
uint64_t g_generation = 0;

// What a template tree keeps beside its templates (one tree per collector).
struct TreeState {
  std::unordered_map<ExporterAddress, int, ExporterAddressHash> per_exporter;  // templates per exporter
  std::vector<ExporterAddress> devices;  // the collector's declared exporters
  // The undeclared side has no counter: it is the tree's count less this one.
  int declared = 0;                      // templates of declared exporters
  uint64_t evicted = 0;                  // made room for since the last sweep
  // Set by templates_sweep and by define, which uses it to run at most one expiry pass per clock
  // second.
  int32_t last_sweep = 0;
};
// Entries appear at the first new template or the first templates_declare of a tree; code that
// merely asks uses find, so that a question creates none.
std::unordered_map<const avltree*, TreeState> g_trees;

// Given to the tree as its item destructor; it must match the allocation in define.
void release_template(void* item) {
  free(item);
}

// Takes one template out of the tree and out of the counts. The key has to be a copy and not a
// view into the template, since key.exporter is read after the delete.
void forget(avltree* templates, const TemplateKey& key) {
  auto* t = static_cast<FlowTemplate*>(avltree_find(templates, avl_key(&key)));
  if (t == nullptr) return;
  // Read before the delete, as the tree frees its items through release_template.
  const bool declared = t->declared;
  // When the delete fails the counts stay as they are, since the template is still held.
  if (avltree_delete(templates, avl_key(&key)) != 0) return;
  g_generation++;
  auto tree = g_trees.find(templates);
  if (tree == g_trees.end()) return;
  if (declared) tree->second.declared -= 1;
  auto n = tree->second.per_exporter.find(key.exporter);
  // An exporter whose last template goes loses its map entry, so the map grows with the exporters
  // that hold templates and not with all those ever seen.
  if (n != tree->second.per_exporter.end() && --n->second <= 0) tree->second.per_exporter.erase(n);
}

// The age must exceed the expiry: at 10800, a template announced at 1000 is still good at 11800
// and expired at 11801. The subtraction is done in 64 bits so that it cannot overflow. A refresh
// time in the future gives a negative age and counts as not expired, which is why template_restore
// tests for that itself.
bool expired_at(const FlowTemplate* t, int32_t now) {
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
  // The rank is the last announcement for unused templates and the last use for the others; the
  // lowest goes first. The key is copied because the template itself is freed during the removal.
  struct Candidate {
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
  // One unused template is enough to spare all the used ones in this pass, even if fewer are then
  // removed than a sixteenth.
  std::vector<Candidate>& from = unused.empty() ? used : unused;
  // With no candidates n would be 0, and n - 1 below would wrap.
  if (from.empty()) return;
  const size_t total = unused.size() + used.size();
  // The sixteenth is taken of all candidates and then capped by the chosen list: 4096 candidates
  // of which 100 are unused remove 100, not 256; 512 candidates, all unused, remove 32. Below 16
  // candidates one still goes.
  const size_t n = std::min(from.size(), std::max<size_t>(1, total / 16));
  // Brings the n lowest ranks to the front without sorting the rest; their order among themselves
  // does not matter, as all n are removed.
  std::nth_element(from.begin(), from.begin() + static_cast<long>(n - 1), from.end(),
                   [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
  for (size_t i = 0; i < n; ++i) forget(templates, from[i].key);
  state.evicted += n;
}

// A linear search through the device list. define runs it just for new templates, so a refresh
// does not pay for it.
bool is_device(const TreeState& state, const ExporterAddress& exporter) {
  return std::find(state.devices.begin(), state.devices.end(), exporter) != state.devices.end();
}

// The field types the collector keeps, with the lengths it accepts for each.
struct FieldMapping {
  uint32_t type;
  uint32_t length;
  V9Op op;
};
// A field is matched by type and exact length together. One that matches no row gets no step, but
// its bytes still count towards the offsets of the fields after it.
constexpr FieldMapping kFieldMappings[] = {
    {1, 4, V9Op::kBytes4},
    {1, 8, V9Op::kBytes8},
    {2, 4, V9Op::kPkts4},
    {2, 8, V9Op::kPkts8},
    {4, 1, V9Op::kProto},
    {5, 1, V9Op::kTos},
    {6, 1, V9Op::kFlags},
    {7, 2, V9Op::kSrcPort},
    {8, 4, V9Op::kSrcAddr},
    {9, 1, V9Op::kSrcMask},
    {10, 2, V9Op::kInput2},
    {10, 4, V9Op::kInput4},
    {11, 2, V9Op::kDstPort},
    {12, 4, V9Op::kDstAddr},
    {13, 1, V9Op::kDstMask},
    {14, 2, V9Op::kOutput2},
    {14, 4, V9Op::kOutput4},
    {15, 4, V9Op::kNextHop},
    {16, 2, V9Op::kSrcAs2},
    {16, 4, V9Op::kSrcAs4},
    {17, 2, V9Op::kDstAs2},
    {17, 4, V9Op::kDstAs4},
    {21, 4, V9Op::kLast},
    {22, 4, V9Op::kFirst},
    {32, 2, V9Op::kIcmpType},
    {139, 2, V9Op::kIcmpType},  // the ICMPv6 type and code
    {27, 16, V9Op::kSrcAddr6},
    {28, 16, V9Op::kDstAddr6},
    {29, 1, V9Op::kSrcMask6},
    {30, 1, V9Op::kDstMask6},
    {62, 16, V9Op::kNextHop6},
    {63, 16, V9Op::kBgpNextHop6},
    // Reduced-size encodings (RFC 7013) of counters, interfaces and AS numbers, the total counters
    // (85, 86: used where the deltas are absent), two-byte TCP flags and the IPFIX time forms.
    {1, 1, V9Op::kBytesN},
    {1, 2, V9Op::kBytesN},
    {1, 3, V9Op::kBytesN},
    {1, 5, V9Op::kBytesN},
    {1, 6, V9Op::kBytesN},
    {1, 7, V9Op::kBytesN},
    {2, 1, V9Op::kPktsN},
    {2, 2, V9Op::kPktsN},
    {2, 3, V9Op::kPktsN},
    {2, 5, V9Op::kPktsN},
    {2, 6, V9Op::kPktsN},
    {2, 7, V9Op::kPktsN},
    {85, 1, V9Op::kBytesN},
    {85, 2, V9Op::kBytesN},
    {85, 3, V9Op::kBytesN},
    {85, 4, V9Op::kBytesN},
    {85, 5, V9Op::kBytesN},
    {85, 6, V9Op::kBytesN},
    {85, 7, V9Op::kBytesN},
    {85, 8, V9Op::kBytesN},
    {86, 1, V9Op::kPktsN},
    {86, 2, V9Op::kPktsN},
    {86, 3, V9Op::kPktsN},
    {86, 4, V9Op::kPktsN},
    {86, 5, V9Op::kPktsN},
    {86, 6, V9Op::kPktsN},
    {86, 7, V9Op::kPktsN},
    {86, 8, V9Op::kPktsN},
    {10, 1, V9Op::kInputN},
    {10, 3, V9Op::kInputN},
    {14, 1, V9Op::kOutputN},
    {14, 3, V9Op::kOutputN},
    {16, 1, V9Op::kSrcAsN},
    {16, 3, V9Op::kSrcAsN},
    {17, 1, V9Op::kDstAsN},
    {17, 3, V9Op::kDstAsN},
    {6, 2, V9Op::kFlags2},
    {150, 4, V9Op::kFirstSeconds},
    {151, 4, V9Op::kLastSeconds},
    {152, 8, V9Op::kFirstMillis},
    {153, 8, V9Op::kLastMillis},
    {154, 8, V9Op::kFirstNtp},
    {155, 8, V9Op::kLastNtp},
    {156, 8, V9Op::kFirstNtp},
    {157, 8, V9Op::kLastNtp},
    {158, 4, V9Op::kFirstDeltaMicros},
    {159, 4, V9Op::kLastDeltaMicros},
    {160, 8, V9Op::kInitMillis},
};

// The mappings of each type, found by indexing: templates are redefined by every exporter refresh.
constexpr uint32_t kMappedTypes = 161;
// The first dimension is one more than the highest type in the table, 160. The second is filled
// completely by types such as 1, which has eight accepted lengths. A row that exceeds either would
// index out of range during constant evaluation, so the build stops instead of the program
// misbehaving.
struct TypeMappings {
  FieldMapping by_type[kMappedTypes][8];
  int count[kMappedTypes];
};
constexpr TypeMappings index_mappings() {
  TypeMappings t{};
  // Appends each row to its type's list: type 10 ends with the lengths 2, 4, 1 and 3 in slots 0 to
  // 3 and a count of 4.
  for (const FieldMapping& m : kFieldMappings) t.by_type[m.type][t.count[m.type]++] = m;
  return t;
}
constexpr TypeMappings kMappingsByType = index_mappings();

// Unsigned big-endian value of 1 to 8 bytes.
inline uint64_t be_uint(const uint8_t* p, uint32_t length) {
  uint64_t v = 0;
  // Each byte moves the earlier ones up by eight bits: 01 02 03 gives 66051. Beyond 8 bytes the
  // first ones would be shifted out.
  for (uint32_t i = 0; i < length; ++i) v = (v << 8) | p[i];
  return v;
}

// Seconds since 1900 (NTP) to seconds since 1970, modulo 2^32 as the NTP era wraps.
constexpr uint32_t kNtpToUnix = 2208988800u;

// define drops these steps from templates that are not IPv6. The masks matter most there: they are
// written to the same smask and dmask as the IPv4 masks and would overwrite them in a record with
// both families.
bool ipv6_op(V9Op op) {
  return op == V9Op::kSrcAddr6 || op == V9Op::kDstAddr6 || op == V9Op::kSrcMask6 || op == V9Op::kDstMask6 ||
         op == V9Op::kNextHop6 || op == V9Op::kBgpNextHop6;
}

// Forms only IPFIX defines: a version 9 template keeps the fields and lengths it always had.
bool ipfix_only(V9Op op) {
  switch (op) {
    case V9Op::kBytesN:
    case V9Op::kPktsN:
    case V9Op::kInputN:
    case V9Op::kOutputN:
    case V9Op::kSrcAsN:
    case V9Op::kDstAsN:
    case V9Op::kFlags2:
    case V9Op::kFirstSeconds:
    case V9Op::kLastSeconds:
    case V9Op::kFirstMillis:
    case V9Op::kLastMillis:
    case V9Op::kFirstNtp:
    case V9Op::kLastNtp:
    case V9Op::kFirstDeltaMicros:
    case V9Op::kLastDeltaMicros:
    // The two uptime forms are not in the mapping table; define puts them in place of kFirst and
    // kLast after it has made this test.
    case V9Op::kFirstUptime:
    case V9Op::kLastUptime:
    case V9Op::kInitMillis:
      return true;
    default:
      return false;
  }
}

bool step_for(uint32_t type, uint32_t length, V9Op* op) {
  // Must come before the indexing. It also turns away enterprise-specific types, whose top bit
  // makes them far larger than any mapped type.
  if (type >= kMappedTypes) return false;
  for (int i = 0; i < kMappingsByType.count[type]; ++i) {
    if (kMappingsByType.by_type[type][i].length == length) {
      *op = kMappingsByType.by_type[type][i].op;
      return true;
    }
  }
  return false;
}

}  // namespace

avltree* v9_templates_create() {
  return avltree_create(nullptr, compare_templates, release_template);
}

void v9_templates_destroy(avltree* templates) {
  // The state is keyed by address, so it has to go with the tree: a later tree allocated at the
  // same address would otherwise start with this one's counts and devices.
  g_trees.erase(templates);
  avltree_destroy(templates);
}

void template_mark_used(FlowTemplate* t) {
  t->used = g_clock();
}

// Replaces the device list and recounts from zero, since any template may change sides. No
// template is removed here, even if a side ends above its bound; the bounds are tested when define
// adds a new template.
void templates_declare(avltree* templates, const ExporterAddress* addresses, int count) {
  if (templates == nullptr) return;
  TreeState& state = g_trees[templates];
  // A count of zero or less empties the list, which makes every exporter undeclared.
  state.devices.assign(addresses, addresses + (count > 0 ? count : 0));
  state.declared = 0;
  AvlIterator it{};
  for (void* p = avltree_first(&it, templates); p != nullptr; p = avltree_next(&it)) {
    auto* t = static_cast<FlowTemplate*>(p);
    t->declared = is_device(state, t->exporter);
    if (t->declared) state.declared += 1;
  }
}

// Answers from the device list and not from the templates, so a device that has announced nothing
// yet is declared too.
bool templates_declared(const avltree* templates, const ExporterAddress& exporter) {
  auto tree = g_trees.find(templates);
  return tree != g_trees.end() && is_device(tree->second, exporter);
}

uint64_t templates_sweep(avltree* templates) {
  if (templates == nullptr) return 0;
  const int32_t now = g_clock();
  uint64_t n = forget_if(templates, [now](const FlowTemplate* t) { return expired_at(t, now); });
  auto tree = g_trees.find(templates);
  if (tree != g_trees.end()) {
    // This includes the expired templates that define removed while making room. Resetting the
    // counter makes each of them count in one sweep's result.
    n += tree->second.evicted;
    tree->second.evicted = 0;
    // Spares define an expiry pass of its own within the same second.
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

// Expiry is tested at the moment of use, so an outdated template is not applied even when no sweep
// has run. Its data sets then find nothing until the exporter announces it again.
FlowTemplate* template_use(avltree* templates, const ExporterAddress& exporter, uint32_t source_id,
                           uint32_t template_id, uint32_t version, uint64_t* expired) {
  FlowTemplate* t = v9_template_find(templates, exporter, source_id, template_id, version);
  if (t == nullptr) return nullptr;
  const int32_t now = g_clock();
  if (!expired_at(t, now)) {
    // Stamps the reading already taken for the expiry test, with the same effect as
    // template_mark_used.
    t->used = now;
    return t;
  }
  forget(templates, TemplateKey{exporter, source_id, template_id, version});
  if (expired != nullptr) *expired += 1;
  return nullptr;
}

// The tree keeps ownership of the result. It must not be held across calls that may remove
// templates, among them define when it makes room for a new one.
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
  // A known template is overwritten in place and skips the bounds, so exporters can refresh theirs
  // even when the collector is full. Its use time and its place in the counts are kept.
  FlowTemplate* t = v9_template_find(templates, key.exporter, key.source_id, key.template_id, key.version);
  if (t == nullptr) {
    // The reference stays valid through the evictions below, because forget looks trees up but
    // adds and removes none.
    TreeState& state = g_trees[templates];
    const bool declared = is_device(state, key.exporter);
    // A lambda, as the answer has to be worked out afresh after each removal below.
    auto side_full = [&] {
      const int side = declared ? state.declared : avltree_count(templates) - state.declared;
      return side >= kMaxTemplatesPerCollector;
    };
    auto exporter_full = [&] {
      auto n = state.per_exporter.find(key.exporter);
      return n != state.per_exporter.end() && n->second >= kMaxTemplatesPerExporter;
    };
    // The exporter's own bound comes first and is relieved from its own templates alone: at 512 it
    // gives up 32 if none has been used, and no other exporter loses any. This may already make
    // room on its side as well.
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
      // The expiry pass covers both sides, so it may have freed nothing on this one.
      if (side_full())
        evict(templates, state, [declared](const FlowTemplate* o) { return o->declared == declared; });
    }
    // Tested again because one eviction need not bring a side below its bound after
    // templates_declare has moved many templates to it.
    if (exporter_full() || side_full()) return kTemplateRefused;
    // The use time is not assigned below; zeroed memory is what makes a new template count as
    // never used.
    t = static_cast<FlowTemplate*>(zalloc(sizeof(FlowTemplate)));
    if (t == nullptr) return -2;
    // The key fields must be set before the insert, which orders the template by them.
    t->exporter = key.exporter;
    t->source_id = key.source_id;
    t->template_id = key.template_id;
    t->version = key.version;
    t->declared = declared;
    if (avltree_insert(templates, t) != 0) {
      // The tree has not taken the template over, so it is freed here, and the counts below have
      // not been raised yet.
      free(t);
      return -3;
    }
    state.per_exporter[key.exporter] += 1;
    if (declared) state.declared += 1;
  }
  // From here on new and known templates are treated alike. Everything derived from the fields is
  // reset, so that a shorter redefinition leaves no steps or flags of the earlier one in effect.
  t->refreshed = g_clock();
  g_generation++;
  t->field_count = 0;
  t->total_length = 0;
  t->step_count = 0;
  t->scope_count = scope_count;
  t->variable = false;
  t->ipv6 = false;
  t->sampler_field = -1;
  t->sampler_offset = 0;
  bool has_v4 = false;
  bool has_v6 = false;
  bool has_next_hop6 = false;
  bool has_bytes = false;
  bool has_pkts = false;
  // Needs a pass of its own: a total counter may come before its delta in the template, and the
  // loop below must already know that the delta follows.
  for (int i = 0; i < field_count; ++i) {
    has_bytes = has_bytes || fields[i].type == 1;
    has_pkts = has_pkts || fields[i].type == 2;
  }
  // Walks the fields in record order with total_length as the running offset. Fields of types 8,
  // 12, 1 and 2 with 4 bytes each get the offsets 0, 4, 8 and 12, and the total is 16.
  for (int i = 0; i < field_count; ++i) {
    const uint32_t type = fields[i].type;
    const uint32_t length = fields[i].length;
    t->fields[i] = fields[i];
    V9Op op;
    // Total and delta would both be written to the same flow counter, and the later step would
    // win; dropping the total makes the result independent of their order.
    const bool shadowed = (type == 85 && has_bytes) || (type == 86 && has_pkts);
    // Options templates get no steps at all, so decoding one of their records fills in no flow
    // values.
    if (length != kVariableLength && !shadowed && scope_count == 0 && step_for(type, length, &op) &&
        (key.version == 10 || !ipfix_only(op))) {
      // IPFIX uptimes cannot be converted while decoding, since the start time they refer to may
      // come later in the same record. These forms put them aside in RecordTimes.
      if (key.version == 10 && op == V9Op::kFirst) op = V9Op::kFirstUptime;
      if (key.version == 10 && op == V9Op::kLast) op = V9Op::kLastUptime;
      has_v4 = has_v4 || op == V9Op::kSrcAddr || op == V9Op::kDstAddr;
      has_v6 = has_v6 || op == V9Op::kSrcAddr6 || op == V9Op::kDstAddr6;
      has_next_hop6 = has_next_hop6 || op == V9Op::kNextHop6;
      // The narrow casts lose nothing: the index is below 128 and the mapped lengths reach at most
      // 16. After a variable-length field the offset is merely the least possible one, and
      // decoding then needs offsets per record.
      t->steps[t->step_count++] = V9Step{static_cast<uint32_t>(t->total_length), op,
                                         static_cast<uint8_t>(length), static_cast<uint8_t>(i)};
    }
    // The first sampler field names the sampler; options records name theirs in their own way.
    if (scope_count == 0 && t->sampler_field < 0 && length >= 1 && length <= 8 &&
        (type == 48 || (type == 302 && key.version == 10))) {
      // The length limits above keep the value within what be_uint can hold and leave out
      // variable-length fields.
      t->sampler_field = i;
      t->sampler_offset = static_cast<uint32_t>(t->total_length);
    }
    if (length == kVariableLength) {
      t->variable = true;
      t->total_length += 1;  // at least its one-byte length
    } else {
      t->total_length += static_cast<int32_t>(length);
    }
    t->field_count += 1;
  }
  // Only an IPv6 template reads IPv6 fields; the BGP next hop stands in for a missing next hop.
  t->ipv6 = has_v6 && !has_v4;
  // The filter has to wait until all fields are seen, as an IPv4 address may follow the IPv6 ones.
  // Steps for types 27, 28, 8 and 12 shrink to the last two. Compacting in place works because
  // kept does not pass i.
  int kept = 0;
  for (int i = 0; i < t->step_count; ++i) {
    const V9Op op = t->steps[i].op;
    if (ipv6_op(op) && !t->ipv6) continue;
    // An IPv6 flow's IPv4 columns stay 0, whatever IPv4 next hop its exporter adds.
    if (op == V9Op::kNextHop && t->ipv6) continue;
    // Both next hops are written to nh6, so without this the one that comes later in the record
    // would win.
    if (op == V9Op::kBgpNextHop6 && has_next_hop6) continue;
    t->steps[kept++] = t->steps[i];
  }
  t->step_count = kept;
  *result = t;
  return 0;
}

}  // namespace

int v9_template_define(avltree* templates, const ExporterAddress& exporter, uint32_t source_id,
                       uint32_t template_id, const uint8_t* pairs, int field_count, FlowTemplate** result) {
  V9Field fields[kMaxTemplateFields];
  if (field_count > kMaxTemplateFields) field_count = kMaxTemplateFields;
  // Each pair takes four bytes: for i = 2 the type is at bytes 8 and 9, the length at 10 and 11.
  // The caller must make sure that all pairs lie within its buffer.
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
  // Looked up first because forget does not report whether it removed something.
  if (v9_template_find(templates, exporter, domain, template_id, version) == nullptr) return 0;
  forget(templates, TemplateKey{exporter, domain, template_id, version});
  return 1;
}

int template_withdraw_all(avltree* templates, const ExporterAddress& exporter, uint32_t domain,
                          uint32_t version, TemplateKind kind) {
  return static_cast<int>(forget_if(templates, [&](const FlowTemplate* t) {
    // Comparing the two conditions covers both kinds: kOptions takes templates with scope fields,
    // kData those without.
    const bool kind_matches =
        kind == TemplateKind::kAny || (kind == TemplateKind::kOptions) == (t->scope_count > 0);
    return t->exporter == exporter && t->source_id == domain && t->version == version && kind_matches;
  }));
}

// Takes the key, the fields and the scope count from the saved copy and lets define compile the
// steps anew, so saved steps, offsets and use times have no effect.
int template_restore(avltree* templates, const FlowTemplate& saved) {
  // A clock set back since the file was written must not make a template live for ever, and one
  // past its expiry may have been changed by its exporter since.
  const int32_t now = g_clock();
  if (saved.refreshed > now || expired_at(&saved, now)) return kTemplateRefused;
  FlowTemplate* t = nullptr;
  const int rc =
      define(templates, TemplateKey{saved.exporter, saved.source_id, saved.template_id, saved.version},
             saved.fields, saved.field_count, saved.scope_count, &t);
  // define has just stamped the current time. Putting the saved one back keeps a restart from
  // prolonging a template's life: announced 10000 seconds ago under an expiry of 10800, it has 800
  // seconds left.
  if (rc == 0) t->refreshed = saved.refreshed;
  return rc;
}

namespace {

// kOffsets: the record has variable-length fields, whose offsets come per record.
template <bool kOffsets>
inline void decode_steps(const FlowTemplate* t, const uint8_t* record, const uint32_t* offsets,
                         const ExportClock& base, FlowBody& f, FlowExt* x, RecordTimes* times) {
  // For IPv4 templates x is left untouched. The flow body is not cleared in either case, so a
  // field without a step keeps what the caller put there.
  if (t->ipv6) {
    *x = FlowExt{};
    x->kind = kFlowExtSlot;
    f.kind = kFlowIpv6;
  }
  for (int i = 0; i < t->step_count; ++i) {
    const V9Step& step = t->steps[i];
    // Without per-record offsets the pointer may be null, and this branch then does not read it.
    const uint8_t* p = record + (kOffsets ? offsets[step.field] : step.offset);
    switch (step.op) {
      case V9Op::kBytes4:
        f.bytes = be32(p);
        break;
      case V9Op::kBytes8:
        f.bytes = be64(p);
        break;
      case V9Op::kPkts4:
        f.pck = be32(p);
        break;
      case V9Op::kPkts8:
        f.pck = be64(p);
        break;
      case V9Op::kProto:
        f.proto = p[0];
        break;
      case V9Op::kTos:
        f.tos = p[0];
        break;
      case V9Op::kFlags:
        f.flags = p[0];
        break;
      case V9Op::kSrcPort:
        f.sp = be16(p);
        break;
      case V9Op::kSrcAddr:
        f.sip = be32(p);
        break;
      case V9Op::kSrcMask:
        f.smask = p[0];
        break;
      case V9Op::kInput2:
        f.sif = be16(p);
        break;
      case V9Op::kInput4:
        set_flow_sif(f, be32(p));
        break;
      case V9Op::kDstPort:
      // The ICMP type and code take the place of the destination port: type 8 with code 0 is
      // stored as 2048.
      case V9Op::kIcmpType:
        f.dp = be16(p);
        break;
      case V9Op::kDstAddr:
        f.dip = be32(p);
        break;
      case V9Op::kDstMask:
        f.dmask = p[0];
        break;
      case V9Op::kOutput2:
        f.dif = be16(p);
        break;
      case V9Op::kOutput4:
        set_flow_dif(f, be32(p));
        break;
      case V9Op::kNextHop:
        f.nh = be32(p);
        break;
      case V9Op::kSrcAs2:
        f.sas = be16(p);
        break;
      case V9Op::kSrcAs4:
        set_flow_sas(f, be32(p));
        break;
      case V9Op::kDstAs2:
        f.das = be16(p);
        break;
      case V9Op::kDstAs4:
        set_flow_das(f, be32(p));
        break;
      case V9Op::kLast:
        // Reached by version 9 templates; for IPFIX define has replaced this step by kLastUptime,
        // and kFirst likewise.
        f.et = uptime_to_epoch(base, be32(p));
        break;
      case V9Op::kFirst:
        f.st = uptime_to_epoch(base, be32(p));
        break;
      case V9Op::kSrcAddr6:
        memcpy(x->sip6, p, 16);
        break;
      case V9Op::kDstAddr6:
        memcpy(x->dip6, p, 16);
        break;
      case V9Op::kSrcMask6:
        f.smask = p[0];  // as sent, even above 128
        break;
      case V9Op::kDstMask6:
        f.dmask = p[0];
        break;
      case V9Op::kNextHop6:
      case V9Op::kBgpNextHop6:
        memcpy(x->nh6, p, 16);
        break;
      case V9Op::kBytesN:
        f.bytes = be_uint(p, step.length);
        break;
      case V9Op::kPktsN:
        f.pck = be_uint(p, step.length);
        break;
      case V9Op::kInputN:
        set_flow_sif(f, static_cast<uint32_t>(be_uint(p, step.length)));
        break;
      case V9Op::kOutputN:
        set_flow_dif(f, static_cast<uint32_t>(be_uint(p, step.length)));
        break;
      case V9Op::kSrcAsN:
        set_flow_sas(f, static_cast<uint32_t>(be_uint(p, step.length)));
        break;
      case V9Op::kDstAsN:
        set_flow_das(f, static_cast<uint32_t>(be_uint(p, step.length)));
        break;
      case V9Op::kFlags2:
        // The low eight flags are in the second byte: 00 12 in hex gives SYN and ACK. The first
        // byte is dropped.
        f.flags = p[1];
        break;
      case V9Op::kFirstSeconds:
        f.st = static_cast<int32_t>(be32(p));
        break;
      case V9Op::kLastSeconds:
        f.et = static_cast<int32_t>(be32(p));
        break;
      case V9Op::kFirstMillis:
        // Division drops the fraction, so 1700000000999 becomes 1700000000.
        f.st = static_cast<int32_t>(be64(p) / 1000);
        break;
      case V9Op::kLastMillis:
        f.et = static_cast<int32_t>(be64(p) / 1000);
        break;
      case V9Op::kFirstNtp:
        // Reads the seconds in the first four bytes and ignores the fraction after them. The
        // unsigned subtraction stays right across the NTP wrap: second 0 of the next era gives
        // 2085978496.
        f.st = static_cast<int32_t>(be32(p) - kNtpToUnix);
        break;
      case V9Op::kLastNtp:
        f.et = static_cast<int32_t>(be32(p) - kNtpToUnix);
        break;
      // Microseconds before the export; a flow ends in the second its last microsecond falls in.
      case V9Op::kFirstDeltaMicros:
        // Rounds the distance up: with an export at second 1000, 1500000 microseconds give 2 and
        // the time 998, the second in which 998.5 falls.
        f.st = static_cast<int32_t>(base.unix_secs - (be32(p) + 999999u) / 1000000u);
        break;
      case V9Op::kLastDeltaMicros:
        f.et = static_cast<int32_t>(base.unix_secs - (be32(p) + 999999u) / 1000000u);
        break;
      case V9Op::kFirstUptime:
        // Null when called from v9_template_decode. The has_ flags are set here but not cleared,
        // so the caller must reset them before each record.
        if (times != nullptr) {
          times->first_uptime = be32(p);
          times->has_first = true;
        }
        break;
      case V9Op::kLastUptime:
        if (times != nullptr) {
          times->last_uptime = be32(p);
          times->has_last = true;
        }
        break;
      case V9Op::kInitMillis:
        if (times != nullptr) {
          times->init_millis = be64(p);
          times->has_init = true;
        }
        break;
    }
  }
}

}  // namespace

void v9_template_decode(const FlowTemplate* t, const uint8_t* record, const ExportClock& base, FlowBody& f,
                        FlowExt& x) {
  decode_steps<false>(t, record, nullptr, base, f, &x, nullptr);
}

// Requires a template with a sampler field: a sampler_field of -1 would index before the start of
// both arrays.
uint64_t template_sampler(const FlowTemplate* t, const uint8_t* record, const uint32_t* offsets) {
  const uint32_t at = offsets != nullptr ? offsets[t->sampler_field] : t->sampler_offset;
  return be_uint(record + at, t->fields[t->sampler_field].length);
}

void template_decode(const FlowTemplate* t, const uint8_t* record, const uint32_t* offsets,
                     const ExportClock& base, FlowBody& f, FlowExt& x, RecordTimes& times) {
  // Chosen once per record, so the loop over the steps has no such test. Templates marked variable
  // need the offsets, since their fixed ones count just one byte for each variable-length field
  // before them.
  if (offsets != nullptr) {
    decode_steps<true>(t, record, offsets, base, f, &x, &times);
  } else {
    decode_steps<false>(t, record, nullptr, base, f, &x, &times);
  }
}
