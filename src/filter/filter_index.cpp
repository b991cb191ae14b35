// The in-filter's rule index: cut points per field and rule sets per piece.
#include "filter/filter_index.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "filter/filter_eval.h"

namespace {

// Rule-set words an index may hold (1 MB): beyond this, long value lists on many rules would cost
// more memory, and more building at every reload, than the walk costs time.
constexpr size_t kMaxSetWords = size_t{1} << 17;

// Linear counting beats a search for this many cut points or fewer.
constexpr size_t kLinearCount = 8;

// A field that only equality tests and lists name is looked up by value when it names more than
// this many values: any value it does not name falls in the same rules as any other.
constexpr size_t kHashFrom = 2;
constexpr int kMaxSlotBits = 14;

struct Slot {
  uint64_t value;
  uint64_t row;  // offset of the value's rule set; 0 for an empty slot
};

enum LookupKind : uint8_t {
  kOneCut,    // two pieces: below `cut` and from it on
  kFewCuts,   // counted one by one
  kManyCuts,  // searched
  kByValue,   // named values through `slots`, every other value in the first set
};

// One tested field as the match reads it.
struct Lookup {
  const uint8_t* field = nullptr;
  uint64_t mask = 0;
  LookupKind kind = kOneCut;
  int slot_shift = 0;
  uint64_t cut = 0;                // kOneCut
  const uint64_t* cuts = nullptr;  // ascending; piece k holds values from cuts[k-1] up to cuts[k]
  size_t cut_count = 0;
  const Slot* slots = nullptr;
  uint64_t multiplier = 0;
  const uint64_t* sets = nullptr;  // rule sets, `words` words each
};

// A tested field while the index is built.
struct FieldBuild {
  const uint8_t* field = nullptr;
  uint64_t mask = 0;
  int tested_by = 0;  // rules with a condition on the field
  size_t last_rule = SIZE_MAX;
  bool equality_only = true;
  std::vector<uint64_t> cuts;
  std::vector<uint64_t> named;  // values named by equality tests and lists
  std::vector<uint64_t> sets;   // one rule set per piece
  std::vector<Slot> slots;
  uint64_t multiplier = 0;
  int slot_shift = 0;
};

inline size_t piece_of(const uint64_t* cuts, size_t n, uint64_t v) {
  if (n <= kLinearCount) {
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) k += cuts[i] <= v;
    return k;
  }
  // Everything before `base` is not above v; everything from base + len on is above it.
  const uint64_t* base = cuts;
  size_t len = n;
  while (len > 1) {
    const size_t half = len / 2;
    base = base[half] <= v ? base + half : base;
    len -= half;
  }
  return static_cast<size_t>(base - cuts) + (*base <= v);
}

inline uint64_t slot_hash(uint64_t v, uint64_t multiplier, int shift) {
  return (v * multiplier) >> shift;
}

// The offset of the rule set of the piece v lies in.
inline size_t set_offset(const Lookup& f, uint64_t v, size_t words) {
  switch (f.kind) {
    case kOneCut:
      return v >= f.cut ? words : 0;
    case kByValue: {
      const Slot& slot = f.slots[slot_hash(v, f.multiplier, f.slot_shift)];
      return slot.value == v ? slot.row : 0;  // row 0: the values no test names
    }
    default:
      return piece_of(f.cuts, f.cut_count, v) * words;
  }
}

// Where the outcome of a condition can change: the first value of each piece it makes.
void add_cuts(const FilterTest& t, FieldBuild& f) {
  auto add = [&](uint64_t v) {
    if (v != 0 && v <= t.mask) f.cuts.push_back(v);
  };
  auto add_single = [&](uint64_t v) {  // v alone is a piece
    add(v);
    if (v != UINT64_MAX) add(v + 1);
    f.named.push_back(v);
  };
  switch (t.op) {
    case FILTER_EQ:
    case FILTER_NE:
      add_single(t.value);
      break;
    case FILTER_LT:
    case FILTER_GE:
      f.equality_only = false;
      add(t.value);
      break;
    case FILTER_GT:
    case FILTER_LE:
      f.equality_only = false;
      if (t.value != UINT64_MAX) add(t.value + 1);
      break;
    default:
      for (unsigned i = 0; i < t.list_count; ++i) add_single(t.list[i]);
      break;
  }
}

void sort_unique(std::vector<uint64_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The rule sets of every piece of `f`: a rule is in a piece's set when all its conditions on the
// field hold there (rules without one hold everywhere).
void fill_sets(FieldBuild& f, const std::vector<const FilterRule*>& rules, size_t words) {
  const size_t pieces = f.cuts.size() + 1;
  f.sets.assign(pieces * words, 0);
  std::vector<char> holds;
  std::vector<char> listed;
  for (size_t p = 0; p < rules.size(); ++p) {
    const FilterRule& r = *rules[p];
    holds.assign(pieces, 1);
    for (int i = 0; i < r.condition_count; ++i) {
      const FilterTest& t = r.conditions[i];
      if (t.field != f.field || t.mask != f.mask) continue;
      if (t.op >= FILTER_IN) {
        // Every listed value is a piece of its own.
        listed.assign(pieces, 0);
        for (unsigned v = 0; v < t.list_count; ++v)
          listed[piece_of(f.cuts.data(), f.cuts.size(), t.list[v])] = 1;
        for (size_t k = 0; k < pieces; ++k) holds[k] &= listed[k] == (t.op == FILTER_IN);
      } else {
        // Every value of a piece gets the outcome of its first value.
        for (size_t k = 0; k < pieces; ++k) holds[k] &= filter_holds_value(t, k == 0 ? 0 : f.cuts[k - 1]);
      }
    }
    for (size_t k = 0; k < pieces; ++k) {
      if (holds[k]) f.sets[k * words + p / 64] |= uint64_t{1} << (p % 64);
    }
  }
}

// Rearranges an equality-only field's sets as: the set of values no test names, then one set per
// named value, reached through a table where each named value has a slot of its own (so that a
// lookup is one probe and no branch). False, with nothing changed, when no such table was found.
bool make_slots(FieldBuild& f, size_t words) {
  static constexpr uint64_t kMultipliers[] = {
      0x9E3779B97F4A7C15ull, 0xBF58476D1CE4E5B9ull, 0x94D049BB133111EBull, 0xD6E8FEB86659FD93ull,
      0xFF51AFD7ED558CCDull, 0xC4CEB9FE1A85EC53ull, 0x2545F4914F6CDD1Dull, 0x9FB21C651E98DF25ull};
  const std::vector<uint64_t>& named = f.named;
  const int least = std::max(2, static_cast<int>(std::bit_width(named.size() * 2 - 1)));
  std::vector<Slot> slots;
  for (int bits = least; bits <= std::min(least + 4, kMaxSlotBits) && f.slots.empty(); ++bits) {
    for (uint64_t multiplier : kMultipliers) {
      slots.assign(size_t{1} << bits, Slot{0, 0});
      bool clash = false;
      for (size_t i = 0; i < named.size() && !clash; ++i) {
        Slot& slot = slots[slot_hash(named[i], multiplier, 64 - bits)];
        clash = slot.row != 0;
        slot = Slot{named[i], (i + 1) * words};
      }
      if (!clash) {
        f.slots = std::move(slots);
        f.multiplier = multiplier;
        f.slot_shift = 64 - bits;
        break;
      }
    }
  }
  if (f.slots.empty()) return false;

  const size_t pieces = f.cuts.size() + 1;
  size_t other = 0;  // a piece whose values no test names (there is none when all are named)
  while (other < pieces &&
         std::binary_search(named.begin(), named.end(), other == 0 ? 0 : f.cuts[other - 1])) {
    ++other;
  }
  std::vector<uint64_t> sets((named.size() + 1) * words, 0);
  if (other < pieces) std::copy_n(&f.sets[other * words], words, sets.begin());
  for (size_t i = 0; i < named.size(); ++i) {
    std::copy_n(&f.sets[piece_of(f.cuts.data(), f.cuts.size(), named[i]) * words], words,
                &sets[(i + 1) * words]);
  }
  f.sets = std::move(sets);
  return true;
}

}  // namespace

struct FilterIndex {
  size_t words = 0;
  std::vector<const FilterRule*> rules;  // by chain position
  std::vector<FieldBuild> storage;
  std::vector<Lookup> fields;  // the fields that most rules test first
  std::vector<uint64_t> candidates;
};

FilterIndex* filter_index_build(const FilterRule* first) {
  try {
    auto index = std::make_unique<FilterIndex>();
    for (const FilterRule* r = first; r != nullptr; r = r->next) index->rules.push_back(r);
    const size_t words = (index->rules.size() + 63) / 64;
    index->words = words;

    std::vector<FieldBuild>& fields = index->storage;
    for (size_t p = 0; p < index->rules.size(); ++p) {
      const FilterRule* r = index->rules[p];
      for (int i = 0; i < r->condition_count; ++i) {
        const FilterTest& t = r->conditions[i];
        if (t.size == kFilterAddress6Size) return nullptr;  // prefixes are matched by the walk
        auto it = std::find_if(fields.begin(), fields.end(),
                               [&](const FieldBuild& f) { return f.field == t.field && f.mask == t.mask; });
        FieldBuild& f = it != fields.end() ? *it : fields.emplace_back();
        f.field = t.field;
        f.mask = t.mask;
        if (f.last_rule != p) ++f.tested_by;
        f.last_rule = p;
        add_cuts(t, f);
      }
    }
    if (fields.empty()) return nullptr;

    size_t set_words = 0;
    for (FieldBuild& f : fields) {
      sort_unique(f.cuts);
      sort_unique(f.named);
      set_words += (f.cuts.size() + 1) * words;
    }
    if (set_words > kMaxSetWords) return nullptr;

    for (FieldBuild& f : fields) {
      fill_sets(f, index->rules, words);
      if (f.equality_only && f.named.size() > kHashFrom) make_slots(f, words);
    }
    std::stable_sort(fields.begin(), fields.end(),
                     [](const FieldBuild& a, const FieldBuild& b) { return a.tested_by > b.tested_by; });
    for (const FieldBuild& f : fields) {
      Lookup& l = index->fields.emplace_back();
      l.field = f.field;
      l.mask = f.mask;
      l.cuts = f.cuts.data();
      l.cut_count = f.cuts.size();
      if (!f.slots.empty()) {
        l.kind = kByValue;
        l.slots = f.slots.data();
        l.multiplier = f.multiplier;
        l.slot_shift = f.slot_shift;
      } else if (f.cuts.size() == 1) {
        l.kind = kOneCut;
        l.cut = f.cuts[0];
      } else {
        l.kind = f.cuts.size() <= kLinearCount ? kFewCuts : kManyCuts;
      }
      l.sets = f.sets.data();
    }
    index->candidates.assign(words, 0);
    return index.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void filter_index_free(FilterIndex* index) {
  delete index;
}

const FilterRule* filter_index_match(FilterIndex* index, int from) {
  const size_t words = index->words;
  const size_t start = static_cast<size_t>(from);
  if (start >= index->rules.size()) return nullptr;
  if (words == 1) {
    uint64_t set = ~uint64_t{0} << start;
    for (const Lookup& f : index->fields) {
      set &= f.sets[set_offset(f, filter_read_field(f.field, f.mask), 1)];
      if (set == 0) return nullptr;
    }
    return index->rules[static_cast<size_t>(std::countr_zero(set))];
  }
  uint64_t* set = index->candidates.data();
  for (size_t w = 0; w < words; ++w) set[w] = w < start / 64 ? 0 : ~uint64_t{0};
  set[start / 64] = ~uint64_t{0} << (start % 64);
  for (const Lookup& f : index->fields) {
    const uint64_t* piece = f.sets + set_offset(f, filter_read_field(f.field, f.mask), words);
    uint64_t any = 0;
    for (size_t w = 0; w < words; ++w) any |= set[w] &= piece[w];
    if (any == 0) return nullptr;
  }
  for (size_t w = 0; w < words; ++w) {
    if (set[w] != 0) return index->rules[w * 64 + static_cast<size_t>(std::countr_zero(set[w]))];
  }
  return nullptr;
}
