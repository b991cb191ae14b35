#include "decode/exporter_sampling.h"

#include <algorithm>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "decode/decode_fixed.h"
#include "decode/v9_ipfix_template_store.h"

namespace {

struct Key {
  ExporterAddress exporter;
  uint32_t domain, version;
  bool operator==(const Key& o) const {
    return exporter == o.exporter && domain == o.domain && version == o.version;
  }
};
struct KeyHash {
  size_t operator()(const Key& k) const {
    return exporter_hash(k.exporter) ^ (uint64_t{k.domain} << 8) ^ k.version;
  }
};

struct SamplerKey {
  ExporterAddress exporter;
  uint32_t domain, version;
  uint64_t sampler;
  bool operator==(const SamplerKey& o) const {
    return exporter == o.exporter && domain == o.domain && version == o.version && sampler == o.sampler;
  }
};
struct SamplerKeyHash {
  size_t operator()(const SamplerKey& k) const {
    return KeyHash{}(Key{k.exporter, k.domain, k.version}) ^ (k.sampler * 0xC2B2AE3D27D4EB4Full);
  }
};

struct DomainRate {
  uint32_t rate;
  bool from_sampler;     // no announcement without a sampler id has come yet
  int32_t refreshed;     // seconds since the epoch of its last announcement
  int32_t noted;         // `refreshed` when the generation last moved for it
  uint32_t template_id;  // of the options template that announced it, 0 when not known
  bool declared;         // announced by one of the collector's devices
};

struct SamplerRate {
  uint32_t rate;
  uint32_t template_id;  // of the options template that announced it
  int32_t refreshed;     // seconds since the epoch of its last announcement
  int32_t noted;
  bool declared;
};

// Bounded like the templates: forged options data must not grow them without end, and one
// exporter's samplers must not lock out the others'. Real exporters announce a handful.
constexpr size_t kMaxEntries = 4096;
constexpr size_t kMaxSamplers = 4096;
constexpr int kMaxSamplersPerExporter = 256;
std::unordered_map<Key, DomainRate, KeyHash> g_rates;
std::unordered_map<SamplerKey, SamplerRate, SamplerKeyHash> g_samplers;
std::unordered_map<ExporterAddress, int, ExporterAddressHash> g_samplers_per_exporter;
int32_t g_last_sweep = 0;
uint64_t g_generation = 0;

// An announcement repeating what is kept moves the generation only once its age has moved on far
// enough to matter to the expiry of a restored rate: exporters repeat their options every few
// seconds to minutes, and the state file is not rewritten for each.
void refresh(int32_t& refreshed, int32_t& noted, bool changed, int32_t now) {
  refreshed = now;
  if (changed || static_cast<int64_t>(now) - noted >= kSavedAgeStep) {
    noted = now;
    g_generation++;
  }
}

uint64_t read_uint(const uint8_t* p, uint32_t length) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < length; ++i) v = (v << 8) | p[i];
  return v;
}

uint32_t clamp_rate(uint64_t rate) {
  return rate > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<uint32_t>(rate);
}

bool expired_at(int32_t refreshed, int32_t now) {
  const int expiry = templates_expiry();
  return expiry > 0 && static_cast<int64_t>(now) - refreshed > expiry;
}
bool expired(const SamplerRate& s, int32_t now) {
  return expired_at(s.refreshed, now);
}

template <typename Drop>
void erase_rates_if(Drop drop) {
  for (auto it = g_rates.begin(); it != g_rates.end();) {
    if (!drop(it->first, it->second)) {
      ++it;
      continue;
    }
    it = g_rates.erase(it);
    g_generation++;
  }
}

// Makes room in a full table: the oldest announcements of undeclared senders go first, a sixteenth of
// the table at a time (one pass per sixteenth however fast forged announcements come); a declared
// device's announcement may also take the room of the oldest declared ones, an undeclared one never.
// `among` narrows the candidates (one exporter's samplers). Returns false when nothing could go.
template <typename Map, typename Among>
bool make_room(Map& map, bool declared, Among among, size_t bound) {
  using Entry = typename Map::const_iterator;
  std::vector<Entry> undeclared_side, declared_side;
  for (auto it = map.cbegin(); it != map.cend(); ++it) {
    if (!among(it->first)) continue;
    (it->second.declared ? declared_side : undeclared_side).push_back(it);
  }
  const bool of_declared = undeclared_side.empty();
  std::vector<Entry>& from = of_declared ? declared_side : undeclared_side;
  if (from.empty() || (of_declared && !declared)) return false;
  const size_t n = std::min(from.size(), std::max<size_t>(1, bound / 16));
  std::nth_element(from.begin(), from.begin() + static_cast<long>(n - 1), from.end(),
                   [](const Entry& a, const Entry& b) { return a->second.refreshed < b->second.refreshed; });
  std::vector<typename Map::key_type> keys;
  for (size_t i = 0; i < n; ++i) keys.push_back(from[i]->first);
  for (const auto& k : keys) {
    if constexpr (std::is_same_v<typename Map::key_type, SamplerKey>) {
      auto e = g_samplers_per_exporter.find(k.exporter);
      if (e != g_samplers_per_exporter.end() && --e->second <= 0) g_samplers_per_exporter.erase(e);
    }
    map.erase(k);
  }
  g_generation++;
  return true;
}

template <typename Drop>
void erase_samplers_if(Drop drop) {
  for (auto it = g_samplers.begin(); it != g_samplers.end();) {
    if (!drop(it->first, it->second)) {
      ++it;
      continue;
    }
    auto n = g_samplers_per_exporter.find(it->first.exporter);
    if (n != g_samplers_per_exporter.end() && --n->second <= 0) g_samplers_per_exporter.erase(n);
    it = g_samplers.erase(it);
    g_generation++;
  }
}

// Makes room held by samplers nobody announces any more; at most once a second, so that a flood of
// new sampler ids costs no more than one pass over the table a second.
void sweep_expired(int32_t now) {
  if (now == g_last_sweep) return;
  g_last_sweep = now;
  erase_samplers_if([now](const SamplerKey&, const SamplerRate& s) { return expired(s, now); });
  erase_rates_if([now](const Key&, const DomainRate& d) { return expired_at(d.refreshed, now); });
}

// Room for a new domain rate; false when the table is full of what it may not push out.
bool room_for_rate(bool declared) {
  if (g_rates.size() < kMaxEntries) return true;
  sweep_expired(templates_now());
  if (g_rates.size() < kMaxEntries) return true;
  return make_room(
      g_rates, declared, [](const Key&) { return true; }, kMaxEntries);
}

void note_sampler(const SamplerKey& key, uint32_t rate, uint32_t template_id, bool declared) {
  const int32_t now = templates_now();
  auto found = g_samplers.find(key);
  if (found != g_samplers.end()) {
    SamplerRate& s = found->second;
    const bool changed = s.rate != rate || s.template_id != template_id;
    s.rate = rate;
    s.template_id = template_id;
    s.declared = declared;
    refresh(s.refreshed, s.noted, changed, now);
    return;
  }
  auto exporter_full = [&key] {
    auto n = g_samplers_per_exporter.find(key.exporter);
    return n != g_samplers_per_exporter.end() && n->second >= kMaxSamplersPerExporter;
  };
  if (exporter_full() || g_samplers.size() >= kMaxSamplers) sweep_expired(now);
  // An exporter at its own bound makes room among its own samplers, the oldest first.
  if (exporter_full()) {
    make_room(
        g_samplers, true, [&key](const SamplerKey& k) { return k.exporter == key.exporter; },
        kMaxSamplersPerExporter);
  }
  if (g_samplers.size() >= kMaxSamplers) {
    make_room(
        g_samplers, declared, [](const SamplerKey&) { return true; }, kMaxSamplers);
  }
  if (exporter_full() || g_samplers.size() >= kMaxSamplers) return;
  g_samplers.emplace(key, SamplerRate{rate, template_id, now, now, declared});
  g_samplers_per_exporter[key.exporter] += 1;
  g_generation++;
}

}  // namespace

uint32_t exporter_sampling_rate(const ExporterAddress& exporter, uint32_t domain, uint32_t version) {
  if (g_rates.empty()) return 0;
  auto found = g_rates.find(Key{exporter, domain, version});
  if (found == g_rates.end()) return 0;
  if (expired_at(found->second.refreshed, templates_now())) {
    g_rates.erase(found);
    g_generation++;
    return 0;
  }
  return found->second.rate;
}

void exporter_sampling_note(const ExporterAddress& exporter, uint32_t domain, uint32_t version, uint32_t rate,
                            uint32_t template_id, bool declared) {
  const Key key{exporter, domain, version};
  const int32_t now = templates_now();
  auto found = g_rates.find(key);
  if (found == g_rates.end()) {
    if (!room_for_rate(declared)) return;
    g_rates.emplace(key, DomainRate{rate, false, now, now, template_id, declared});
    g_generation++;
    return;
  }
  DomainRate& d = found->second;
  const bool changed = d.rate != rate || d.from_sampler;
  d.rate = rate;
  d.from_sampler = false;
  d.template_id = template_id;
  d.declared = declared;
  refresh(d.refreshed, d.noted, changed, now);
}

void exporter_sampling_announce(const ExporterAddress& exporter, uint32_t domain, uint32_t version,
                                uint32_t template_id, const AnnouncedSampling& announced, bool declared) {
  if (announced.rate == 0) return;
  if (!announced.has_sampler) {
    exporter_sampling_note(exporter, domain, version, announced.rate, template_id, declared);
    return;
  }
  note_sampler(SamplerKey{exporter, domain, version, announced.sampler}, announced.rate, template_id,
               declared);
  // Until the domain announces a rate of its own, its flows that name no sampler get what they got
  // before samplers were told apart: the last rate announced.
  const Key key{exporter, domain, version};
  const int32_t now = templates_now();
  auto found = g_rates.find(key);
  if (found == g_rates.end()) {
    if (room_for_rate(declared)) {
      g_rates.emplace(key, DomainRate{announced.rate, true, now, now, template_id, declared});
      g_generation++;
    }
  } else if (found->second.from_sampler) {
    // With several samplers this follows each announcement in turn: a stand-in, not a change
    // worth writing the state file for.
    DomainRate& d = found->second;
    d.rate = announced.rate;
    d.template_id = template_id;
    d.declared = declared;
    refresh(d.refreshed, d.noted, false, now);
  }
}

void exporter_sampling_sweep() {
  const int32_t now = templates_now();
  g_last_sweep = now - 1;
  sweep_expired(now);
}

uint32_t exporter_sampling_sampler_rate(const ExporterAddress& exporter, uint32_t domain, uint32_t version,
                                        uint64_t sampler) {
  if (g_samplers.empty()) return 0;
  auto found = g_samplers.find(SamplerKey{exporter, domain, version, sampler});
  if (found == g_samplers.end()) return 0;
  if (expired(found->second, templates_now())) {
    auto n = g_samplers_per_exporter.find(exporter);
    if (n != g_samplers_per_exporter.end() && --n->second <= 0) g_samplers_per_exporter.erase(n);
    g_samplers.erase(found);
    g_generation++;
    return 0;
  }
  return found->second.rate;
}

void exporter_sampling_withdraw(const ExporterAddress& exporter, uint32_t domain, uint32_t version,
                                uint32_t template_id) {
  if (!g_samplers.empty()) {
    erase_samplers_if([&](const SamplerKey& k, const SamplerRate& s) {
      return k.exporter == exporter && k.domain == domain && k.version == version &&
             (template_id == kAllSamplerTemplates || s.template_id == template_id);
    });
  }
  // The domain's own rate goes with the options template that announced it (one restored from the
  // state file names none, and goes only with all of them).
  auto found = g_rates.find(Key{exporter, domain, version});
  if (found != g_rates.end() &&
      (template_id == kAllSamplerTemplates || found->second.template_id == template_id)) {
    g_rates.erase(found);
    g_generation++;
  }
}

uint32_t sampler_lookup_rate(SamplerLookup& lookup, uint64_t sampler) {
  if (!lookup.valid || lookup.sampler != sampler) {
    lookup.rate = exporter_sampling_sampler_rate(lookup.exporter, lookup.domain, lookup.version, sampler);
    lookup.sampler = sampler;
    lookup.valid = true;
  }
  return lookup.rate;
}

void exporter_sampling_clear() {
  g_rates.clear();
  g_samplers.clear();
  g_samplers_per_exporter.clear();
  g_last_sweep = 0;
  g_generation++;
}

std::vector<SavedRate> exporter_sampling_saved() {
  std::vector<SavedRate> out;
  out.reserve(g_rates.size() + g_samplers.size());
  for (const auto& [k, d] : g_rates) {
    out.push_back(
        SavedRate{k.exporter, k.domain, k.version, false, d.from_sampler, 0, 0, d.rate, d.refreshed});
  }
  for (const auto& [k, s] : g_samplers) {
    out.push_back(SavedRate{k.exporter, k.domain, k.version, true, false, k.sampler, s.template_id, s.rate,
                            s.refreshed});
  }
  return out;
}

int exporter_sampling_restore(const std::vector<SavedRate>& rates) {
  const int32_t now = templates_now();
  int kept = 0;
  for (const SavedRate& r : rates) {
    if (r.rate == 0) continue;
    // A clock set back since the file was written must not make a rate live for ever.
    if (r.refreshed > now || expired_at(r.refreshed, now)) continue;
    const int32_t refreshed = r.refreshed;
    if (!r.has_sampler) {
      const Key key{r.exporter, r.domain, r.version};
      if (g_rates.size() >= kMaxEntries && g_rates.find(key) == g_rates.end()) continue;
      g_rates[key] = DomainRate{r.rate, r.from_sampler, refreshed, refreshed, 0, false};
      kept++;
      continue;
    }
    const SamplerKey key{r.exporter, r.domain, r.version, r.sampler};
    if (g_samplers.find(key) == g_samplers.end()) {
      auto n = g_samplers_per_exporter.find(key.exporter);
      if (g_samplers.size() >= kMaxSamplers ||
          (n != g_samplers_per_exporter.end() && n->second >= kMaxSamplersPerExporter)) {
        continue;
      }
      g_samplers_per_exporter[key.exporter] += 1;
    }
    g_samplers[key] = SamplerRate{r.rate, r.template_id, refreshed, refreshed, false};
    kept++;
  }
  g_generation++;
  return kept;
}

uint64_t exporter_sampling_generation() {
  return g_generation;
}

AnnouncedSampling exporter_sampling_from_options(const FlowTemplate* t, const uint8_t* record,
                                                 const uint32_t* offsets) {
  uint64_t interval = 0, random_interval = 0, packet_interval = 0, packet_space = 0;
  bool has_packet_interval = false;
  AnnouncedSampling out{};
  uint32_t at = 0;
  for (int i = 0; i < t->field_count; ++i) {
    const uint32_t length = t->fields[i].length;
    const uint8_t* p = record + (offsets != nullptr ? offsets[i] : at);
    if (length != kVariableLength) at += length;
    if (length == 0 || length > 8) continue;
    switch (t->fields[i].type) {
      case 34:
        interval = read_uint(p, length);
        break;
      case 48:
      case 302:
        out.sampler = read_uint(p, length);
        out.has_sampler = true;
        break;
      case 50:
        random_interval = read_uint(p, length);
        break;
      case 305:
        packet_interval = read_uint(p, length);
        has_packet_interval = true;
        break;
      case 306:
        packet_space = read_uint(p, length);
        break;
      default:
        break;
    }
  }
  // N packets taken, M skipped: one in (N + M) / N.
  if (has_packet_interval && packet_interval > 0) {
    out.rate = clamp_rate((packet_interval + packet_space) / packet_interval);
  } else if (interval > 0) {
    out.rate = clamp_rate(interval);
  } else if (random_interval > 0) {
    out.rate = clamp_rate(random_interval);
  }
  return out;
}

uint32_t exporter_sampling_from_v5(const uint8_t* header) {
  const uint32_t field = decode_detail::be16(header + 22);
  const uint32_t mode = field >> 14;
  const uint32_t interval = field & 0x3FFF;
  return mode != 0 && interval > 1 ? interval : 0;
}
