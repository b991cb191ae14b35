/*
 * Keeps sampling rates by exporter, domain and version, and extracts such rates from options
 * records and version 5 headers. The extracting functions only return a rate; it enters the table
 * when a caller passes it to exporter_sampling_note. A returned 0 stands for no rate found.
 */
#include "collect/exporter_sampling.h"

#include <unordered_map>

#include "collect/decode_fixed.h"
#include "collect/v9_template.h"

namespace {

struct Key {
  uint32_t exporter, domain, version;
  bool operator==(const Key& o) const {
    return exporter == o.exporter && domain == o.domain && version == o.version;
  }
};
struct KeyHash {
  size_t operator()(const Key& k) const {
    return (uint64_t{k.exporter} * 0x9E3779B97F4A7C15ull) ^ (uint64_t{k.domain} << 8) ^ k.version;
  }
};

// Bounded like the templates: forged options data must not grow it without end.
constexpr size_t kMaxEntries = 4096;
std::unordered_map<Key, uint32_t, KeyHash> g_rates;

uint64_t read_uint(const uint8_t* p, uint32_t length) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < length; ++i) v = (v << 8) | p[i];
  return v;
}

uint32_t clamp_rate(uint64_t rate) {
  return rate > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<uint32_t>(rate);
}

}  // namespace

uint32_t exporter_sampling_rate(uint32_t exporter, uint32_t domain, uint32_t version) {
  if (g_rates.empty()) return 0;
  auto found = g_rates.find(Key{exporter, domain, version});
  return found == g_rates.end() ? 0 : found->second;
}

void exporter_sampling_note(uint32_t exporter, uint32_t domain, uint32_t version, uint32_t rate) {
  const Key key{exporter, domain, version};
  // When the table is full, known keys still take new rates and only new keys are turned away.
  if (g_rates.size() >= kMaxEntries && g_rates.find(key) == g_rates.end()) return;
  g_rates[key] = rate;
}

void exporter_sampling_clear() {
  g_rates.clear();
}

// With null offsets the fields lie back to back, so their lengths are summed in at. A packet
// interval takes precedence over the other two: 1 taken and 99 skipped give (1 + 99) / 1 = 100.
uint32_t exporter_sampling_from_options(const FlowTemplate* t, const uint8_t* record,
                                        const uint32_t* offsets) {
  uint64_t interval = 0, random_interval = 0, packet_interval = 0, packet_space = 0;
  bool has_packet_interval = false;
  uint32_t at = 0;
  for (int i = 0; i < t->field_count; ++i) {
    const uint32_t length = t->fields[i].length;
    const uint8_t* p = record + (offsets != nullptr ? offsets[i] : at);
    if (length != kVariableLength) at += length;
    // An empty field carries no value, and more than 8 bytes would not fit the 64 bits of
    // read_uint.
    if (length == 0 || length > 8) continue;
    switch (t->fields[i].type) {
      case 34:
        interval = read_uint(p, length);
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
  if (has_packet_interval && packet_interval > 0)
    return clamp_rate((packet_interval + packet_space) / packet_interval);
  if (interval > 0) return clamp_rate(interval);
  if (random_interval > 0) return clamp_rate(random_interval);
  return 0;
}

// The top two bits are the mode, the low 14 the interval: 0x4064 gives mode 1 and interval 100. An
// interval of 1 also returns 0, since it skips nothing.
uint32_t exporter_sampling_from_v5(const uint8_t* header) {
  const uint32_t field = decode_detail::be16(header + 22);
  const uint32_t mode = field >> 14;
  const uint32_t interval = field & 0x3FFF;
  return mode != 0 && interval > 1 ? interval : 0;
}
