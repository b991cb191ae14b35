#include <cstring>
#include <span>
#include <vector>

#include "nfgen_encode.h"

namespace {

uint8_t* put(uint8_t* p, uint64_t v, uint32_t length) {
  for (uint32_t i = length; i-- > 0;) *p++ = static_cast<uint8_t>(v >> (8 * i));
  return p;
}

struct Element {
  uint16_t id;
  uint16_t length;
  uint32_t enterprise;  // 0: IANA
};

constexpr uint16_t kVariable = 65535;
constexpr uint32_t kReverseEnterprise = 29305;  // RFC 5103 reverse elements
constexpr uint32_t kSomeEnterprise = 9;
constexpr int64_t kNtpOffset = 2208988800LL;

// The elements of the data template, in record order; the IPv6 template has the IPv6 addresses,
// next hop and prefix lengths (27, 28, 62, 29, 30) where the IPv4 one has 8, 12, 15, 9 and 13.
std::vector<Element> elements(const NfV10Layout& l, bool six = false) {
  std::vector<Element> e = six ? std::vector<Element>{{27, 16, 0}, {28, 16, 0}, {62, 16, 0}}
                               : std::vector<Element>{{8, 4, 0}, {12, 4, 0}, {15, 4, 0}};
  e.insert(e.end(), {{10, 4, 0}, {14, 4, 0}});
  if (l.enterprise) e.push_back({1, 8, kReverseEnterprise});  // reverseOctetDeltaCount, never ours
  e.push_back({1, static_cast<uint16_t>(l.counter_bytes), 0});
  e.push_back({2, static_cast<uint16_t>(l.counter_bytes), 0});
  switch (l.times) {
    case NfV10Times::kMillis:
      e.push_back({152, 8, 0});
      e.push_back({153, 8, 0});
      break;
    case NfV10Times::kSeconds:
      e.push_back({150, 4, 0});
      e.push_back({151, 4, 0});
      break;
    case NfV10Times::kMicros:
      e.push_back({154, 8, 0});
      e.push_back({155, 8, 0});
      break;
    case NfV10Times::kNanos:
      e.push_back({156, 8, 0});
      e.push_back({157, 8, 0});
      break;
    case NfV10Times::kDeltaMicros:
      e.push_back({158, 4, 0});
      e.push_back({159, 4, 0});
      break;
    case NfV10Times::kUptime:
      e.push_back({160, 8, 0});
      e.push_back({22, 4, 0});
      e.push_back({21, 4, 0});
      break;
  }
  if (l.variable) e.push_back({82, kVariable, 0});
  if (l.enterprise) e.push_back({2, 4, kSomeEnterprise});
  e.insert(e.end(), {{7, 2, 0},
                     {11, 2, 0},
                     {6, 2, 0},
                     {4, 1, 0},
                     {5, 1, 0},
                     {16, 4, 0},
                     {17, 4, 0},
                     {static_cast<uint16_t>(six ? 29 : 9), 1, 0},
                     {static_cast<uint16_t>(six ? 30 : 13), 1, 0}});
  return e;
}

bool layout_ok(const NfV10Layout& l) {
  return l.counter_bytes >= 1 && l.counter_bytes <= 8;
}

// The interface name: a short one in the 1-byte form, a longer one in the 3-byte form.
constexpr char kShortName[] = "eth0";
constexpr char kLongName[] = "TenGigE0/0/0/1";
uint32_t variable_bytes(size_t index) {
  return index % 2 == 0 ? 1 + sizeof kShortName - 1 : 3 + sizeof kLongName - 1;
}

size_t template_record_length(const NfV10Layout& l, bool six) {
  size_t n = 4;
  for (const Element& e : elements(l, six)) n += e.enterprise != 0 ? 8 : 4;
  return n;
}

// With IPv6 the set describes both templates, so that every message may carry either family.
size_t template_set_length(const NfV10Layout& l) {
  return 4 + template_record_length(l, false) + (l.ipv6 ? template_record_length(l, true) : 0);
}

// Options: scope observationDomainId (149); samplingPacketInterval (305), samplingPacketSpace (306).
constexpr size_t kOptionsTemplateSetLength = 4 + 6 + 3 * 4;
constexpr size_t kOptionsDataSetLength = 4 + 12;

// An IPv6 record: three addresses of 16 bytes in place of three of 4.
constexpr size_t kIpv6Extra = 3 * 12;

// Bytes of the records at even and odd indexes (they differ in the variable-length name only).
struct RecordLengths {
  size_t even, odd;
  size_t at(size_t index) const { return index % 2 == 0 ? even : odd; }
};

RecordLengths record_lengths(const NfV10Layout& l, bool six = false) {
  RecordLengths r{six ? kIpv6Extra : 0, six ? kIpv6Extra : 0};
  for (const Element& e : elements(l)) {
    r.even += e.length == kVariable ? variable_bytes(0) : e.length;
    r.odd += e.length == kVariable ? variable_bytes(1) : e.length;
  }
  return r;
}

size_t fixed_length(const NfV10Layout& l, NfV9Extras x) {
  size_t n = 16;
  if (x.data_template) n += template_set_length(l);
  if (x.options) n += kOptionsTemplateSetLength + kOptionsDataSetLength;
  return n;
}

// Planned without the flows: an IPv6 layout plans for IPv6 records in a set of their own beside an
// IPv4 one. `r` holds the record lengths of the planned family.
size_t planned_length(size_t fixed, const RecordLengths& r, bool ipv6, size_t flows) {
  if (flows == 0) return fixed;
  return fixed + (ipv6 ? 8 : 4) + (flows + 1) / 2 * r.even + flows / 2 * r.odd;
}

size_t message_length(const NfV10Layout& l, NfV9Extras x, size_t flows) {
  return planned_length(fixed_length(l, x), record_lengths(l, l.ipv6), l.ipv6, flows);
}

// With the flows: exactly what they take.
size_t message_length(const NfV10Layout& l, NfV9Extras x, std::span<const NfFlow> actual) {
  size_t n = fixed_length(l, x);
  if (actual.empty()) return n;
  const RecordLengths r4 = record_lengths(l), r6 = record_lengths(l, true);
  bool v4 = false, v6 = false;
  for (size_t i = 0; i < actual.size(); ++i) {
    const bool six = l.ipv6 && actual[i].ipv6;
    (six ? v6 : v4) = true;
    n += (six ? r6 : r4).at(i);
  }
  return n + (v4 ? 4 : 0) + (v6 ? 4 : 0);
}

// Flows nfgen cannot encode in this layout: an IPv6 flow without the IPv6 template, or counters
// wider than the layout's elements.
bool flows_fit_layout(const NfV10Layout& layout, std::span<const NfFlow> flows) {
  // An IPv6 flow needs a layout that announces its template.
  for (const NfFlow& f : flows) {
    if (f.ipv6 && !layout.ipv6) return false;
  }
  if (layout.counter_bytes < 8) {
    const uint64_t limit = uint64_t{1} << (8 * layout.counter_bytes);
    for (const NfFlow& f : flows) {
      if (f.bytes >= limit || f.pck >= limit) return false;
    }
  }
  return true;
}

uint8_t* put_message_header(uint8_t* p, const NfHeader& h, size_t total) {
  p = put(p, 10, 2);
  p = put(p, total, 2);
  p = put(p, h.unix_secs, 4);
  p = put(p, h.sequence, 4);
  return put(p, h.source_id, 4);
}

uint8_t* put_template_set(uint8_t* p, const NfV10Layout& layout, const std::vector<Element>& els4,
                          const std::vector<Element>& els6) {
  p = put(p, 2, 2);
  p = put(p, template_set_length(layout), 2);
  for (int six = 0; six <= (layout.ipv6 ? 1 : 0); ++six) {
    const std::vector<Element>& els = six ? els6 : els4;
    p = put(p, six ? kNfV10TemplateId6 : kNfV10TemplateId, 2);
    p = put(p, els.size(), 2);
    for (const Element& e : els) {
      p = put(p, e.enterprise != 0 ? e.id | 0x8000u : e.id, 2);
      p = put(p, e.length, 2);
      if (e.enterprise != 0) p = put(p, e.enterprise, 4);
    }
  }
  return p;
}

// The options template and its one record: the domain's sampling interval.
uint8_t* put_options_sets(uint8_t* p, const NfHeader& h, uint32_t sampling_interval) {
  p = put(p, 3, 2);
  p = put(p, kOptionsTemplateSetLength, 2);
  p = put(p, kNfV10OptionsTemplateId, 2);
  p = put(p, 3, 2);  // fields
  p = put(p, 1, 2);  // of which scope
  p = put(p, 149, 2);
  p = put(p, 4, 2);
  p = put(p, 305, 2);
  p = put(p, 4, 2);
  p = put(p, 306, 2);
  p = put(p, 4, 2);
  p = put(p, kNfV10OptionsTemplateId, 2);
  p = put(p, kOptionsDataSetLength, 2);
  p = put(p, h.source_id, 4);
  p = put(p, 1, 4);
  return put(p, sampling_interval > 0 ? sampling_interval - 1 : 0, 4);
}

// The flow's value of one element. `boot_ms`: the exporter's boot in epoch milliseconds, which its
// uptimes are offsets from; `i`: the flow's index, which picks the short or the long name.
uint8_t* put_element(uint8_t* p, const Element& e, const NfFlow& f, size_t i, const NfHeader& h,
                     int64_t boot_ms) {
  if (e.enterprise != 0) return put(p, ~uint64_t{0}, e.length);
  const int64_t first_ms = boot_ms + f.first;
  const int64_t last_ms = boot_ms + f.last;
  switch (e.id) {
    case 8:
      p = put(p, f.sip, 4);
      break;
    case 12:
      p = put(p, f.dip, 4);
      break;
    case 15:
      p = put(p, f.nh, 4);
      break;
    case 10:
      p = put(p, f.sif, 4);
      break;
    case 14:
      p = put(p, f.dif, 4);
      break;
    case 1:
      p = put(p, f.bytes, e.length);
      break;
    case 2:
      p = put(p, f.pck, e.length);
      break;
    case 150:
      p = put(p, static_cast<uint64_t>(first_ms / 1000), 4);
      break;
    case 151:
      p = put(p, static_cast<uint64_t>(last_ms / 1000), 4);
      break;
    case 152:
      p = put(p, static_cast<uint64_t>(first_ms), 8);
      break;
    case 153:
      p = put(p, static_cast<uint64_t>(last_ms), 8);
      break;
    case 154:
    case 156:
      p = put(p, static_cast<uint64_t>(first_ms / 1000 + kNtpOffset), 4);
      p = put(p, static_cast<uint64_t>(first_ms % 1000) * 4294967ull, 4);
      break;
    case 155:
    case 157:
      p = put(p, static_cast<uint64_t>(last_ms / 1000 + kNtpOffset), 4);
      p = put(p, static_cast<uint64_t>(last_ms % 1000) * 4294967ull, 4);
      break;
    // Whole seconds before the export second, so that the collector's second matches.
    case 158:
      p = put(p, static_cast<uint64_t>(h.unix_secs - first_ms / 1000) * 1000000u, 4);
      break;
    case 159:
      p = put(p, static_cast<uint64_t>(h.unix_secs - last_ms / 1000) * 1000000u, 4);
      break;
    case 160:
      p = put(p, static_cast<uint64_t>(boot_ms), 8);
      break;
    case 22:
      p = put(p, f.first, 4);
      break;
    case 21:
      p = put(p, f.last, 4);
      break;
    case 82:
      if (i % 2 == 0) {
        p = put(p, sizeof kShortName - 1, 1);
        std::memcpy(p, kShortName, sizeof kShortName - 1);
        p += sizeof kShortName - 1;
      } else {
        p = put(p, 255, 1);
        p = put(p, sizeof kLongName - 1, 2);
        std::memcpy(p, kLongName, sizeof kLongName - 1);
        p += sizeof kLongName - 1;
      }
      break;
    case 7:
      p = put(p, f.sp, 2);
      break;
    case 11:
      p = put(p, f.dp, 2);
      break;
    case 6:
      p = put(p, f.flags, 2);
      break;
    case 4:
      p = put(p, f.proto, 1);
      break;
    case 5:
      p = put(p, f.tos, 1);
      break;
    case 16:
      p = put(p, f.sas, 4);
      break;
    case 17:
      p = put(p, f.das, 4);
      break;
    case 9:
    case 29:
      p = put(p, f.smask, 1);
      break;
    case 13:
    case 30:
      p = put(p, f.dmask, 1);
      break;
    case 27:
      std::memcpy(p, f.sip6, 16);
      p += 16;
      break;
    case 28:
      std::memcpy(p, f.dip6, 16);
      p += 16;
      break;
    case 62:
      std::memcpy(p, f.nh6, 16);
      p += 16;
      break;
    default:
      p += e.length;
      break;
  }
  return p;
}

// The IPv4 flows in one data set, then the IPv6 flows in another, as the version 9 encoder does.
uint8_t* put_data_sets(uint8_t* p, const NfHeader& h, std::span<const NfFlow> flows,
                       const std::vector<Element>& els4, const std::vector<Element>& els6) {
  const int64_t export_ms = int64_t{h.unix_secs} * 1000 + h.unix_nsecs / 1000000;
  const int64_t boot_ms = export_ms - h.sys_uptime;
  for (int six = 0; six <= 1; ++six) {
    size_t in_set = 0;
    for (const NfFlow& f : flows) in_set += f.ipv6 == (six == 1) ? 1 : 0;
    if (in_set == 0) continue;
    const std::vector<Element>& els = six ? els6 : els4;
    uint8_t* set = p;
    p = put(p, six ? kNfV10TemplateId6 : kNfV10TemplateId, 2);
    p += 2;
    for (size_t i = 0; i < flows.size(); ++i) {
      if (flows[i].ipv6 != (six == 1)) continue;
      for (const Element& e : els) p = put_element(p, e, flows[i], i, h, boot_ms);
    }
    put(set + 2, static_cast<uint64_t>(p - set), 2);
  }
  return p;
}

}  // namespace

int nf_v10_record_length_max(const NfV10Layout& layout) {
  const RecordLengths r = record_lengths(layout);
  return static_cast<int>(r.odd > r.even ? r.odd : r.even);
}

int nf_v10_datagram_length(const NfV10Layout& layout, NfV9Extras extras, size_t flows) {
  if (!layout_ok(layout)) return kNfErrBadArg;
  const size_t n = message_length(layout, extras, flows);
  return n > static_cast<size_t>(kNfMaxDatagram) ? kNfErrTooMany : static_cast<int>(n);
}

size_t nf_v10_flows_fitting(const NfV10Layout& layout, NfV9Extras extras, size_t budget) {
  if (!layout_ok(layout) || budget > static_cast<size_t>(kNfMaxDatagram)) return 0;
  // Computed once: the lengths are needed for every datagram an exporter sends.
  const size_t fixed = fixed_length(layout, extras);
  const RecordLengths r = record_lengths(layout, layout.ipv6);
  size_t n = 0;
  while (planned_length(fixed, r, layout.ipv6, n + 1) <= budget) ++n;
  return n;
}

int nf_encode_v10(const NfHeader& h, const NfV10Layout& layout, uint32_t sampling_interval, NfV9Extras extras,
                  std::span<const NfFlow> flows, std::span<uint8_t> out) {
  if (!layout_ok(layout)) return kNfErrBadArg;
  if (flows.empty() && !extras.data_template && !extras.options) return kNfErrBadArg;
  const size_t total =
      flows.empty() ? message_length(layout, extras, 0) : message_length(layout, extras, flows);
  if (total > static_cast<size_t>(kNfMaxDatagram)) return kNfErrTooMany;
  if (out.size() < total) return kNfErrNoRoom;
  if (!flows_fit_layout(layout, flows)) return kNfErrBadArg;
  const std::vector<Element> els4 = elements(layout);
  const std::vector<Element> els6 = elements(layout, true);
  uint8_t* const base = out.data();
  std::memset(base, 0, total);
  uint8_t* p = put_message_header(base, h, total);
  if (extras.data_template) p = put_template_set(p, layout, els4, els6);
  if (extras.options) p = put_options_sets(p, h, sampling_interval);
  p = put_data_sets(p, h, flows, els4, els6);
  return static_cast<int>(p - base);
}
