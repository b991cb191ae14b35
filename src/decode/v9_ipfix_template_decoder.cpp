/*
 * Turns a template's field list into steps once, then runs those steps on each data record to fill
 * a flow body. template_compile picks a step for each usable field from a table indexed by type,
 * then drops the steps that do not suit the template's address family. decode_steps does the
 * reading for both decode functions; IPFIX uptimes are only collected in RecordTimes, because the
 * start time they count from may come later in the record. Callers must pass a record of at least
 * total_length bytes, or offsets that lie within it.
 */
#include "decode/v9_ipfix_template_decoder.h"

#include <cstdint>

#include "decode/decode_fixed.h"
#include "decode/v9_ipfix_template_store.h"

using namespace decode_detail;

namespace {

// The field types the collector keeps, with the lengths it accepts for each.
struct FieldMapping {
  uint32_t type;
  uint32_t length;
  V9Op op;
};
// A field whose type and length have no row here gets no step, but its length still counts towards
// the record. A type has room for eight rows, which 1, 2, 85 and 86 already fill; a repeated pair
// would never be reached, as step_for takes the first match.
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
// Lets a lookup scan the few rows of one type instead of the whole table. Mapping a type above 160
// needs a larger kMappedTypes.
struct TypeMappings {
  FieldMapping by_type[kMappedTypes][8];
  int count[kMappedTypes];
};
constexpr TypeMappings index_mappings() {
  TypeMappings t{};
  // The count is also the next free slot: the rows of type 10, for 2, 4, 1 and 3 bytes, go to
  // slots 0 to 3 and leave a count of 4.
  for (const FieldMapping& m : kFieldMappings) t.by_type[m.type][t.count[m.type]++] = m;
  return t;
}
// Built at compile time, so a row outside the array bounds stops the build.
constexpr TypeMappings kMappingsByType = index_mappings();

// Unsigned big-endian value of 1 to 8 bytes.
inline uint64_t be_uint(const uint8_t* p, uint32_t length) {
  uint64_t v = 0;
  // The bytes 01 02 03 give 1, then 258, then 66051. A length of 0 gives 0; above 8 the leading
  // bytes would be shifted out.
  for (uint32_t i = 0; i < length; ++i) v = (v << 8) | p[i];
  return v;
}

// Seconds since 1900 (NTP) to seconds since 1970, modulo 2^32 as the NTP era wraps.
constexpr uint32_t kNtpToUnix = 2208988800u;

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
    case V9Op::kFirstUptime:
    case V9Op::kLastUptime:
    case V9Op::kInitMillis:
      return true;
    // kFirst and kLast end up here, so both versions accept types 21 and 22; template_compile
    // turns them into the uptime forms for IPFIX only after this check.
    default:
      return false;
  }
}

bool step_for(uint32_t type, uint32_t length, V9Op* op) {
  // Also turns away enterprise-specific types, whose top bit puts them far above the table. On
  // false, *op is left unset.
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

// Rebuilds everything derived from the field list, so a redefined template can reuse its object.
// The key, the refresh and use times and the declared mark belong to the store and stay as they
// are. The caller makes sure that field_count fits t->fields.
void template_compile(FlowTemplate* t, uint32_t version, const V9Field* fields, int field_count,
                      int scope_count) {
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
  // The delta counters must be known before the main loop, since a total counter may precede its
  // delta in the template.
  for (int i = 0; i < field_count; ++i) {
    has_bytes = has_bytes || fields[i].type == 1;
    has_pkts = has_pkts || fields[i].type == 2;
  }
  for (int i = 0; i < field_count; ++i) {
    const uint32_t type = fields[i].type;
    const uint32_t length = fields[i].length;
    t->fields[i] = fields[i];
    V9Op op;
    const bool shadowed = (type == 85 && has_bytes) || (type == 86 && has_pkts);
    // A template with scope fields is an options template: it keeps its fields and record length
    // but gets no steps. The shadowed test drops type 85 wherever the template has type 1, as both
    // would write f.bytes and the later one would win.
    if (length != kVariableLength && !shadowed && scope_count == 0 && step_for(type, length, &op) &&
        (version == 10 || !ipfix_only(op))) {
      // IPFIX uptimes cannot be converted while decoding, so they get steps that only store the
      // raw value.
      if (version == 10 && op == V9Op::kFirst) op = V9Op::kFirstUptime;
      if (version == 10 && op == V9Op::kLast) op = V9Op::kLastUptime;
      has_v4 = has_v4 || op == V9Op::kSrcAddr || op == V9Op::kDstAddr;
      has_v6 = has_v6 || op == V9Op::kSrcAddr6 || op == V9Op::kDstAddr6;
      has_next_hop6 = has_next_hop6 || op == V9Op::kNextHop6;
      // total_length is still the sum of the fields before this one: after fields of 4, 4 and 2
      // bytes the next step reads at offset 10.
      t->steps[t->step_count++] = V9Step{static_cast<uint32_t>(t->total_length), op,
                                         static_cast<uint8_t>(length), static_cast<uint8_t>(i)};
    }
    // The first sampler field names the sampler; options records name theirs in their own way.
    if (scope_count == 0 && t->sampler_field < 0 && length >= 1 && length <= 8 &&
        (type == 48 || (type == 302 && version == 10))) {
      // The length test above keeps the value within the 64 bits that template_sampler returns.
      t->sampler_field = i;
      t->sampler_offset = static_cast<uint32_t>(t->total_length);
    }
    if (length == kVariableLength) {
      // From here on the fixed offsets and total_length are only minimums, so records of this
      // template must be read through per-record offsets.
      t->variable = true;
      t->total_length += 1;  // at least its one-byte length
    } else {
      t->total_length += static_cast<int32_t>(length);
    }
    t->field_count += 1;
  }
  // Only an IPv6 template reads IPv6 fields; the BGP next hop stands in for a missing next hop.
  t->ipv6 = has_v6 && !has_v4;
  int kept = 0;
  // The family is known only after the whole field list, hence a second pass. It compacts in
  // place, which works because kept never passes i. A template with both IPv4 and IPv6 addresses
  // counts as IPv4 and loses its IPv6 steps.
  for (int i = 0; i < t->step_count; ++i) {
    const V9Op op = t->steps[i].op;
    if (ipv6_op(op) && !t->ipv6) continue;
    // An IPv6 flow's IPv4 columns stay 0, whatever IPv4 next hop its exporter adds.
    if (op == V9Op::kNextHop && t->ipv6) continue;
    // Both next hops are written to nh6, so without this the one later in the record would win.
    if (op == V9Op::kBgpNextHop6 && has_next_hop6) continue;
    t->steps[kept++] = t->steps[i];
  }
  t->step_count = kept;
}

namespace {

// kOffsets: the record has variable-length fields, whose offsets come per record.
template <bool kOffsets>
inline void decode_steps(const FlowTemplate* t, const uint8_t* record, const uint32_t* offsets,
                         const ExportClock& base, FlowBody& f, FlowExt* x, RecordTimes* times) {
  // For an IPv4 template x is left untouched. Body fields without a step also keep what the caller
  // put there, so the caller has to initialize them.
  if (t->ipv6) {
    *x = FlowExt{};
    x->kind = kFlowExtSlot;
    f.kind = kFlowIpv6;
  }
  for (int i = 0; i < t->step_count; ++i) {
    const V9Step& step = t->steps[i];
    // offsets is indexed by the field's place in the template, not by the step number, since
    // fields without a step have offsets too.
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
      case V9Op::kIcmpType:
        // An ICMP flow carries type and code in the destination port: echo request, type 8 and
        // code 0, gives 8 * 256 + 0 = 2048.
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
        f.et = uptime_to_epoch(base, be32(p));
        break;
      case V9Op::kFirst:
        f.st = uptime_to_epoch(base, be32(p));
        break;
      case V9Op::kSrcAddr6:
        // x was reset above, as only an IPv6 template keeps the steps that write to it.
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
        // The value is big-endian, so the eight classic TCP flags are in the second byte.
        f.flags = p[1];
        break;
      case V9Op::kFirstSeconds:
        f.st = static_cast<int32_t>(be32(p));
        break;
      case V9Op::kLastSeconds:
        f.et = static_cast<int32_t>(be32(p));
        break;
      case V9Op::kFirstMillis:
        f.st = static_cast<int32_t>(be64(p) / 1000);
        break;
      case V9Op::kLastMillis:
        f.et = static_cast<int32_t>(be64(p) / 1000);
        break;
      case V9Op::kFirstNtp:
        // Only the first four bytes, the whole seconds, are read; the fraction is dropped.
        // Unsigned wrapping carries over the era change: 0 seconds in the new era gives
        // 2085978496.
        f.st = static_cast<int32_t>(be32(p) - kNtpToUnix);
        break;
      case V9Op::kLastNtp:
        f.et = static_cast<int32_t>(be32(p) - kNtpToUnix);
        break;
      // Microseconds before the export; a flow ends in the second its last microsecond falls in.
      case V9Op::kFirstDeltaMicros:
        f.st = static_cast<int32_t>(base.unix_secs - (be32(p) + 999999u) / 1000000u);
        break;
      case V9Op::kLastDeltaMicros:
        f.et = static_cast<int32_t>(base.unix_secs - (be32(p) + 999999u) / 1000000u);
        break;
      case V9Op::kFirstUptime:
        // v9_template_decode passes no times; steps of this form exist only in version 10
        // templates.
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

uint64_t template_sampler(const FlowTemplate* t, const uint8_t* record, const uint32_t* offsets) {
  // Valid only when sampler_field is not -1. The stored offset is exact only if no variable-length
  // field comes before the sampler.
  const uint32_t at = offsets != nullptr ? offsets[t->sampler_field] : t->sampler_offset;
  return be_uint(record + at, t->fields[t->sampler_field].length);
}

void template_decode(const FlowTemplate* t, const uint8_t* record, const uint32_t* offsets,
                     const ExportClock& base, FlowBody& f, FlowExt& x, RecordTimes& times) {
  // The choice is made once per record, so the loop over the steps has no test for it.
  if (offsets != nullptr) {
    decode_steps<true>(t, record, offsets, base, f, &x, &times);
  } else {
    decode_steps<false>(t, record, nullptr, base, f, &x, &times);
  }
}
