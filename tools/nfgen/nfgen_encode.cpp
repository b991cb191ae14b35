#include "nfgen_encode.h"

#include <cstring>

namespace {

inline uint8_t* put8(uint8_t* p, uint8_t v) {
  *p = v;
  return p + 1;
}
inline uint8_t* put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}
inline uint8_t* put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
  return p + 4;
}
inline uint8_t* put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v >> 32));
  return put32(p + 4, static_cast<uint32_t>(v));
}

// Shared prefix of the fixed records: addresses, interfaces, counters, times and ports (bytes 0-35).
uint8_t* put_fixed_prefix(uint8_t* p, const NfFlow& f) {
  p = put32(p, f.sip);
  p = put32(p, f.dip);
  p = put32(p, f.nh);
  p = put16(p, static_cast<uint16_t>(f.sif));
  p = put16(p, static_cast<uint16_t>(f.dif));
  p = put32(p, f.pck);
  p = put32(p, static_cast<uint32_t>(f.bytes));
  p = put32(p, f.first);
  p = put32(p, f.last);
  p = put16(p, f.sp);
  return put16(p, f.dp);
}

// Bytes 36-47 of the version 5, 6 and 7 records; byte 36 (pad1, or the v7 validity flags) stays 0.
uint8_t* put_v5_tail(uint8_t* p, const NfFlow& f) {
  p = put8(p, 0);
  p = put8(p, f.flags);
  p = put8(p, f.proto);
  p = put8(p, f.tos);
  p = put16(p, static_cast<uint16_t>(f.sas));
  p = put16(p, static_cast<uint16_t>(f.das));
  p = put8(p, f.smask);
  p = put8(p, f.dmask);
  return put16(p, 0);  // pad2 (v5), in/out encapsulation (v6), flags2 (v7)
}

// Common frame of the fixed formats: checks, header, records, zeroed trailing bytes per record.
template <typename PutRecord>
int encode_fixed(int version, const NfHeader& h, std::span<const NfFlow> flows, std::span<uint8_t> out,
                 PutRecord put_record) {
  const size_t header = static_cast<size_t>(nf_header_length(version));
  const size_t record = static_cast<size_t>(nf_record_length(version));
  if (flows.size() > static_cast<size_t>(nf_max_flows(version))) return kNfErrTooMany;
  const size_t total = header + flows.size() * record;
  if (out.size() < total) return kNfErrNoRoom;
  uint8_t* p = out.data();
  std::memset(p, 0, total);
  p = put16(p, static_cast<uint16_t>(version));
  p = put16(p, static_cast<uint16_t>(flows.size()));
  p = put32(p, h.sys_uptime);
  p = put32(p, h.unix_secs);
  p = put32(p, h.unix_nsecs);
  if (version != 1) {
    p = put32(p, h.sequence);
    if (version == 5 || version == 6) {
      p = put8(p, h.engine_type);
      p = put8(p, h.engine_id);
    }
  }
  p = out.data() + header;
  for (const NfFlow& f : flows) {
    put_record(p, f);
    p += record;
  }
  return static_cast<int>(total);
}

struct V9Field {
  uint16_t type;
  uint16_t length;
};

// The data template; IN_BYTES (type 1) is widened to 8 bytes for the bytes8 layout.
constexpr V9Field kV9Fields[] = {
    {8, 4}, {12, 4}, {15, 4}, {10, 2}, {14, 2}, {2, 4},  {1, 4},  {22, 4}, {21, 4},
    {7, 2}, {11, 2}, {6, 1},  {4, 1},  {5, 1},  {16, 2}, {17, 2}, {9, 1},  {13, 1},
};
constexpr int kV9FieldCount = sizeof(kV9Fields) / sizeof(kV9Fields[0]);
// The IPv6 template: the same fields with IPv6 addresses, next hop and prefix lengths.
constexpr V9Field kV9Fields6[] = {
    {27, 16}, {28, 16}, {62, 16}, {10, 2}, {14, 2}, {2, 4},  {1, 4},  {22, 4}, {21, 4},
    {7, 2},   {11, 2},  {6, 1},   {4, 1},  {5, 1},  {16, 2}, {17, 2}, {29, 1}, {30, 1},
};
static_assert(sizeof(kV9Fields6) == sizeof(kV9Fields));
constexpr int kV9TemplateRecordLength = 4 + kV9FieldCount * 4;

constexpr V9Field kV9SamplerField = {48, 1};

int template_record_length(const NfV9Layout& layout) {
  return kV9TemplateRecordLength + (layout.sampler_count > 0 ? 4 : 0);
}

int template_set_length(const NfV9Layout& layout) {
  return 4 + template_record_length(layout) * (layout.ipv6 ? 2 : 1);
}

// Field lengths as a layout widens them.
uint16_t field_length(const NfV9Layout& layout, const V9Field& f) {
  if (f.type == 1 && layout.bytes8) return 8;
  if (layout.wide && (f.type == 10 || f.type == 14 || f.type == 16 || f.type == 17)) return 4;
  return f.length;
}

uint8_t* put_template(uint8_t* p, const NfV9Layout& layout, uint16_t id, const V9Field* fields) {
  p = put16(p, id);
  p = put16(p, kV9FieldCount + (layout.sampler_count > 0 ? 1 : 0));
  for (int i = 0; i < kV9FieldCount; ++i) {
    p = put16(p, fields[i].type);
    p = put16(p, field_length(layout, fields[i]));
  }
  if (layout.sampler_count > 0) {
    p = put16(p, kV9SamplerField.type);
    p = put16(p, kV9SamplerField.length);
  }
  return p;
}

inline uint8_t* put_wide(uint8_t* p, const NfV9Layout& layout, uint32_t v) {
  return layout.wide ? put32(p, v) : put16(p, static_cast<uint16_t>(v));
}

// One data record of either template; the two differ in the addresses only.
uint8_t* put_v9_record(uint8_t* p, const NfV9Layout& layout, const NfFlow& f) {
  if (f.ipv6) {
    std::memcpy(p, f.sip6, 16);
    std::memcpy(p + 16, f.dip6, 16);
    std::memcpy(p + 32, f.nh6, 16);
    p += 48;
  } else {
    p = put32(p, f.sip);
    p = put32(p, f.dip);
    p = put32(p, f.nh);
  }
  p = put_wide(p, layout, f.sif);
  p = put_wide(p, layout, f.dif);
  p = put32(p, f.pck);
  p = layout.bytes8 ? put64(p, f.bytes) : put32(p, static_cast<uint32_t>(f.bytes));
  p = put32(p, f.first);
  p = put32(p, f.last);
  p = put16(p, f.sp);
  p = put16(p, f.dp);
  p = put8(p, f.flags);
  p = put8(p, f.proto);
  p = put8(p, f.tos);
  p = put_wide(p, layout, f.sas);
  p = put_wide(p, layout, f.das);
  p = put8(p, f.smask);
  p = put8(p, f.dmask);
  return layout.sampler_count > 0 ? put8(p, f.sampler) : p;
}

// Options: scope System (1) of 4 bytes; SAMPLING_INTERVAL (34), SAMPLING_ALGORITHM (35),
// FLOW_ACTIVE_TIMEOUT (36), FLOW_INACTIVE_TIMEOUT (37).
constexpr V9Field kV9OptionScope = {1, 4};
constexpr V9Field kV9OptionFields[] = {{34, 4}, {35, 1}, {36, 2}, {37, 2}};
constexpr int kV9OptionRecordLength = 4 + 4 + 1 + 2 + 2;
constexpr int kV9OptionsTemplateSetLength = (4 + 6 + 4 + 4 * 4 + 3) / 4 * 4;
constexpr int kV9OptionsDataSetLength = (4 + kV9OptionRecordLength + 3) / 4 * 4;
constexpr uint16_t kV9ActiveTimeout = 60;
constexpr uint16_t kV9InactiveTimeout = 15;
// The samplers' options: scope System (1) of 4 bytes; FLOW_SAMPLER_ID (48), FLOW_SAMPLER_MODE (49),
// FLOW_SAMPLER_RANDOM_INTERVAL (50).
constexpr V9Field kV9SamplerOptionFields[] = {{48, 1}, {49, 1}, {50, 4}};
constexpr int kV9SamplerOptionsTemplateLength = 6 + 4 + 3 * 4;
constexpr int kV9SamplerOptionRecordLength = 4 + 1 + 1 + 4;
constexpr uint8_t kV9RandomSampling = 2;

int options_template_set_length(const NfV9Layout& layout) {
  if (layout.sampler_count == 0) return kV9OptionsTemplateSetLength;
  return (4 + 6 + 4 + 4 * 4 + kV9SamplerOptionsTemplateLength + 3) / 4 * 4;
}

int sampler_data_set_length(const NfV9Layout& layout) {
  if (layout.sampler_count == 0) return 0;
  return (4 + kV9SamplerOptionRecordLength * static_cast<int>(layout.sampler_count) + 3) / 4 * 4;
}

int v9_padding(const NfV9Layout& layout, size_t flows, int record_length) {
  if (layout.padding == kNfPadAlign) {
    const size_t content = 4 + flows * static_cast<size_t>(record_length);
    return static_cast<int>((4 - content % 4) % 4);
  }
  return layout.padding;
}

size_t data_set_length(const NfV9Layout& layout, size_t flows, int record_length) {
  if (flows == 0) return 0;
  return 4 + flows * static_cast<size_t>(record_length) +
         static_cast<size_t>(v9_padding(layout, flows, record_length));
}

bool v9_layout_ok(const NfV9Layout& layout) {
  // Padding of a whole record or more would read as one more (zero) record.
  if (layout.sampler_count > kNfMaxSamplers) return false;
  return layout.padding == kNfPadAlign ||
         (layout.padding >= 0 && layout.padding < nf_v9_record_length(layout));
}

size_t v9_fixed_length(const NfV9Layout& layout, NfV9Extras extras) {
  size_t n = 20;
  if (extras.data_template) n += static_cast<size_t>(template_set_length(layout));
  if (extras.options) {
    n += static_cast<size_t>(options_template_set_length(layout) + kV9OptionsDataSetLength +
                             sampler_data_set_length(layout));
  }
  return n;
}

// The exact length for n4 IPv4 and n6 IPv6 flows.
size_t v9_length_of(const NfV9Layout& layout, NfV9Extras extras, size_t n4, size_t n6) {
  return v9_fixed_length(layout, extras) + data_set_length(layout, n4, nf_v9_record_length(layout)) +
         data_set_length(layout, n6, nf_v9_record_length6(layout));
}

// The longest datagram `flows` flows can make: with IPv6 in the mix, any split of them.
size_t v9_length(const NfV9Layout& layout, NfV9Extras extras, size_t flows) {
  if (!layout.ipv6) return v9_length_of(layout, extras, flows, 0);
  size_t most = v9_length_of(layout, extras, flows, 0);
  for (size_t n6 : {flows, flows > 0 ? flows - 1 : 0, size_t{1}}) {
    if (n6 > flows) continue;
    const size_t n = v9_length_of(layout, extras, flows - n6, n6);
    if (n > most) most = n;
  }
  return most;
}

}  // namespace

int nf_header_length(int version) {
  switch (version) {
    case 1:
      return 16;
    case 5:
    case 6:
    case 7:
      return 24;
    case 9:
      return 20;
    default:
      return 0;
  }
}

int nf_record_length(int version) {
  switch (version) {
    case 1:
    case 5:
      return 48;
    case 6:
    case 7:
      return 52;
    default:
      return 0;
  }
}

int nf_max_flows(int version) {
  switch (version) {
    case 1:
      return 24;
    case 5:
      return 30;
    case 6:
    case 7:
      return 27;
    default:
      return 0;
  }
}

int nf_encode_v1(const NfHeader& h, std::span<const NfFlow> flows, std::span<uint8_t> out) {
  return encode_fixed(1, h, flows, out, [](uint8_t* p, const NfFlow& f) {
    p = put_fixed_prefix(p, f);
    p += 2;  // pad1
    p = put8(p, f.proto);
    p = put8(p, f.tos);
    put8(p, f.flags);  // bytes 41-47: pad2 and reserved, left zero
  });
}

int nf_encode_v5(const NfHeader& h, std::span<const NfFlow> flows, std::span<uint8_t> out) {
  return encode_fixed(5, h, flows, out,
                      [](uint8_t* p, const NfFlow& f) { put_v5_tail(put_fixed_prefix(p, f), f); });
}

int nf_encode_v6(const NfHeader& h, std::span<const NfFlow> flows, std::span<uint8_t> out) {
  // Bytes 48-51 (peer_nexthop) stay zero.
  return encode_fixed(6, h, flows, out,
                      [](uint8_t* p, const NfFlow& f) { put_v5_tail(put_fixed_prefix(p, f), f); });
}

int nf_encode_v7(const NfHeader& h, std::span<const NfFlow> flows, std::span<uint8_t> out) {
  // Bytes 48-51 (router_sc, the bypassed router) stay zero.
  return encode_fixed(7, h, flows, out,
                      [](uint8_t* p, const NfFlow& f) { put_v5_tail(put_fixed_prefix(p, f), f); });
}

int nf_v9_record_length(const NfV9Layout& layout) {
  int n = layout.sampler_count > 0 ? kV9SamplerField.length : 0;
  for (const V9Field& f : kV9Fields) n += field_length(layout, f);
  return n;
}

int nf_v9_record_length6(const NfV9Layout& layout) {
  int n = layout.sampler_count > 0 ? kV9SamplerField.length : 0;
  for (const V9Field& f : kV9Fields6) n += field_length(layout, f);
  return n;
}

int nf_v9_template_id(const NfV9Layout& layout) {
  const int step = layout.sampler_count > 0 ? kNfV9SamplerTemplateStep : 0;
  if (layout.wide) return kNfV9TemplateIdWide + (layout.bytes8 ? 1 : 0) + step;
  return (layout.bytes8 ? kNfV9TemplateId8 : kNfV9TemplateId) + step;
}

int nf_v9_template_id6(const NfV9Layout& layout) {
  const int step = layout.sampler_count > 0 ? kNfV9SamplerTemplateStep : 0;
  return kNfV9TemplateId6 + (layout.bytes8 ? 1 : 0) + (layout.wide ? 2 : 0) + step;
}

int nf_v9_datagram_length(const NfV9Layout& layout, NfV9Extras extras, size_t flows) {
  if (!v9_layout_ok(layout)) return kNfErrBadArg;
  const size_t n = v9_length(layout, extras, flows);
  return n > static_cast<size_t>(kNfMaxDatagram) ? kNfErrTooMany : static_cast<int>(n);
}

size_t nf_v9_flows_fitting(const NfV9Layout& layout, NfV9Extras extras, size_t budget) {
  if (!v9_layout_ok(layout) || budget > static_cast<size_t>(kNfMaxDatagram)) return 0;
  const size_t rec =
      static_cast<size_t>(layout.ipv6 ? nf_v9_record_length6(layout) : nf_v9_record_length(layout));
  const size_t fixed = v9_length(layout, extras, 0) + 4;
  if (budget < fixed + rec) return 0;
  size_t n = (budget - fixed) / rec;
  while (n > 0 && v9_length(layout, extras, n) > budget) --n;  // room for the padding
  return n;
}

int nf_encode_v9(const NfHeader& h, const NfV9Layout& layout, NfV9Extras extras,
                 std::span<const NfFlow> flows, std::span<uint8_t> out) {
  if (!v9_layout_ok(layout)) return kNfErrBadArg;
  if (flows.empty() && !extras.data_template && !extras.options) return kNfErrBadArg;
  size_t n6 = 0;
  for (const NfFlow& f : flows) n6 += f.ipv6 ? 1 : 0;
  if (n6 != 0 && !layout.ipv6) return kNfErrBadArg;
  const size_t n4 = flows.size() - n6;
  const size_t total = v9_length_of(layout, extras, n4, n6);
  if (total > static_cast<size_t>(kNfMaxDatagram)) return kNfErrTooMany;
  if (out.size() < total) return kNfErrNoRoom;

  uint8_t* const base = out.data();
  std::memset(base, 0, total);
  unsigned flowsets = 0;
  unsigned records = 0;
  uint8_t* p = base + 20;

  if (extras.data_template) {
    p = put16(p, 0);
    p = put16(p, static_cast<uint16_t>(template_set_length(layout)));
    p = put_template(p, layout, static_cast<uint16_t>(nf_v9_template_id(layout)), kV9Fields);
    ++records;
    if (layout.ipv6) {
      p = put_template(p, layout, static_cast<uint16_t>(nf_v9_template_id6(layout)), kV9Fields6);
      ++records;
    }
    ++flowsets;
  }

  if (extras.options) {
    uint8_t* set = p;
    p = put16(p, 1);
    p = put16(p, static_cast<uint16_t>(options_template_set_length(layout)));
    p = put16(p, kNfV9OptionsTemplateId);
    p = put16(p, 4);  // scope field specifications, in bytes
    p = put16(p, sizeof(kV9OptionFields) / sizeof(kV9OptionFields[0]) * 4);  // option field specifications
    p = put16(p, kV9OptionScope.type);
    p = put16(p, kV9OptionScope.length);
    for (const V9Field& f : kV9OptionFields) {
      p = put16(p, f.type);
      p = put16(p, f.length);
    }
    if (layout.sampler_count > 0) {
      p = put16(p, kNfV9SamplerOptionsTemplateId);
      p = put16(p, 4);
      p = put16(p, sizeof(kV9SamplerOptionFields) / sizeof(kV9SamplerOptionFields[0]) * 4);
      p = put16(p, kV9OptionScope.type);
      p = put16(p, kV9OptionScope.length);
      for (const V9Field& f : kV9SamplerOptionFields) {
        p = put16(p, f.type);
        p = put16(p, f.length);
      }
      ++records;
    }
    p = set + options_template_set_length(layout);

    set = p;
    p = put16(p, kNfV9OptionsTemplateId);
    p = put16(p, kV9OptionsDataSetLength);
    p = put32(p, h.source_id);  // the System scope names the observation domain
    p = put32(p, layout.sampling_interval);
    p = put8(p, 1);  // deterministic sampling
    p = put16(p, kV9ActiveTimeout);
    put16(p, kV9InactiveTimeout);
    p = set + kV9OptionsDataSetLength;
    flowsets += 2;
    records += 2;

    if (layout.sampler_count > 0) {
      set = p;
      p = put16(p, kNfV9SamplerOptionsTemplateId);
      p = put16(p, static_cast<uint16_t>(sampler_data_set_length(layout)));
      for (uint32_t i = 0; i < layout.sampler_count; ++i) {
        p = put32(p, h.source_id);
        p = put8(p, static_cast<uint8_t>(i + 1));
        p = put8(p, kV9RandomSampling);
        p = put32(p, layout.sampler_rates[i]);
      }
      p = set + sampler_data_set_length(layout);
      flowsets += 1;
      records += layout.sampler_count;
    }
  }

  for (const bool six : {false, true}) {
    const size_t n = six ? n6 : n4;
    if (n == 0) continue;
    const int rec = six ? nf_v9_record_length6(layout) : nf_v9_record_length(layout);
    const size_t length = data_set_length(layout, n, rec);
    uint8_t* set = p;
    p = put16(p, static_cast<uint16_t>(six ? nf_v9_template_id6(layout) : nf_v9_template_id(layout)));
    p = put16(p, static_cast<uint16_t>(length));
    for (const NfFlow& f : flows) {
      if (f.ipv6 == six) p = put_v9_record(p, layout, f);
    }
    p = set + length;
    ++flowsets;
    records += static_cast<unsigned>(n);
  }

  uint8_t* q = base;
  q = put16(q, 9);
  q = put16(q, static_cast<uint16_t>(layout.count_flowsets ? flowsets : records));
  q = put32(q, h.sys_uptime);
  q = put32(q, h.unix_secs);
  q = put32(q, h.sequence);
  put32(q, h.source_id);
  return static_cast<int>(p - base);
}

int nf_encode(int version, const NfHeader& h, const NfV9Layout& layout, NfV9Extras extras,
              std::span<const NfFlow> flows, std::span<uint8_t> out) {
  switch (version) {
    case 1:
      return nf_encode_v1(h, flows, out);
    case 5:
      return nf_encode_v5(h, flows, out);
    case 6:
      return nf_encode_v6(h, flows, out);
    case 7:
      return nf_encode_v7(h, flows, out);
    case 9:
      return nf_encode_v9(h, layout, extras, flows, out);
    default:
      return kNfErrBadArg;
  }
}
