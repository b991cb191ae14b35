/*
 * Compiles the field lists of version 9 templates into short step lists, then uses these to decode
 * records. The templates live in a tree ordered by exporter, source id and template id, which owns
 * them. Defining a template looks up or inserts its entry, notes the offset and operation of each
 * usable field, and drops the steps that do not suit the address family. Decoding just walks the
 * remaining steps and checks no bounds, so the caller must supply a whole record of total_length
 * bytes.
 */
#include "collect/v9_template.h"

#include <cstdlib>
#include <cstring>

#include "collect/decode.h"
#include "collect/decode_fixed.h"
#include "core/avltree.h"
#include "core/helpers.h"

using namespace decode_detail;

namespace {

// Must match the first three members of FlowTemplate in type and order: the tree compares probes
// of this type with whole templates through the same cast.
struct TemplateKey {
  uint32_t exporter;
  uint32_t source_id;
  uint32_t template_id;
};

// Compares instead of subtracting: 0xC0000001 - 0x0A000001 is 0xB6000000, which is negative as an
// int although the first value is greater.
int compare_u32(uint32_t a, uint32_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

int compare_templates(AvlKey a, AvlKey b) {
  const auto* x = reinterpret_cast<const TemplateKey*>(a);
  const auto* y = reinterpret_cast<const TemplateKey*>(b);
  int c = compare_u32(x->exporter, y->exporter);
  if (c == 0) c = compare_u32(x->source_id, y->source_id);
  if (c == 0) c = compare_u32(x->template_id, y->template_id);
  return c;
}

// A template is one flat block without pointers of its own, so a plain free releases all of it.
void release_template(void* item) {
  free(item);
}

// The field types the collector keeps, with the lengths it accepts for each.
struct FieldMapping {
  uint32_t type;
  uint32_t length;
  V9Op op;
};
constexpr FieldMapping kFieldMappings[] = {
    {1, 4, V9Op::kBytes4},        {1, 8, V9Op::kBytes8},     {2, 4, V9Op::kPkts4},
    {2, 8, V9Op::kPkts8},         {4, 1, V9Op::kProto},      {5, 1, V9Op::kTos},
    {6, 1, V9Op::kFlags},         {7, 2, V9Op::kSrcPort},    {8, 4, V9Op::kSrcAddr},
    {9, 1, V9Op::kSrcMask},       {10, 2, V9Op::kInput2},    {10, 4, V9Op::kInput4},
    {11, 2, V9Op::kDstPort},      {12, 4, V9Op::kDstAddr},   {13, 1, V9Op::kDstMask},
    {14, 2, V9Op::kOutput2},      {14, 4, V9Op::kOutput4},   {15, 4, V9Op::kNextHop},
    {16, 2, V9Op::kSrcAs2},       {16, 4, V9Op::kSrcAs4},    {17, 2, V9Op::kDstAs2},
    {17, 4, V9Op::kDstAs4},       {21, 4, V9Op::kLast},      {22, 4, V9Op::kFirst},
    {32, 2, V9Op::kIcmpType},     {27, 16, V9Op::kSrcAddr6}, {28, 16, V9Op::kDstAddr6},
    {29, 1, V9Op::kSrcMask6},     {30, 1, V9Op::kDstMask6},  {62, 16, V9Op::kNextHop6},
    {63, 16, V9Op::kBgpNextHop6},
};

// The mappings of each type, found by indexing: templates are redefined by every exporter refresh.
constexpr uint32_t kMappedTypes = 64;
// Two slots suffice because no type is listed with more than two lengths. The table is built at
// compile time, so a third length, or a type of 64 or more, would index out of bounds and fail to
// compile.
struct TypeMappings {
  FieldMapping by_type[kMappedTypes][2];
  int count[kMappedTypes];
};
constexpr TypeMappings index_mappings() {
  TypeMappings t{};
  // Type 10, for example, puts its 2-byte mapping in slot 0 and its 4-byte one in slot 1, and ends
  // with a count of 2.
  for (const FieldMapping& m : kFieldMappings) t.by_type[m.type][t.count[m.type]++] = m;
  return t;
}
constexpr TypeMappings kMappingsByType = index_mappings();

// The length must match exactly: type 8 with 16 bytes gets no step. On false, *op is left unset
// and must not be read.
bool step_for(uint32_t type, uint32_t length, V9Op* op) {
  // Types come from 16-bit wire values, so they can lie far beyond the table.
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
  avltree_destroy(templates);
}

// The result belongs to the tree. A later definition of the same key rewrites it in place, so a
// held pointer then shows the new layout.
FlowTemplate* v9_template_find(avltree* templates, uint32_t exporter, uint32_t source_id,
                               uint32_t template_id) {
  if (templates == nullptr) return nullptr;
  TemplateKey probe{exporter, source_id, template_id};
  return static_cast<FlowTemplate*>(avltree_find(templates, avl_key(&probe)));
}

int v9_template_define(avltree* templates, uint32_t exporter, uint32_t source_id, uint32_t template_id,
                       const uint8_t* pairs, int field_count, FlowTemplate** result) {
  // A template without fields describes nothing a data flowset could use.
  if (field_count <= 0) return kTemplateRefused;
  FlowTemplate* t = v9_template_find(templates, exporter, source_id, template_id);
  if (t == nullptr) {
    // The limit applies to new keys only; a full collector can still refresh the templates it has.
    if (avltree_count(templates) >= kMaxTemplatesPerCollector) return kTemplateRefused;
    t = static_cast<FlowTemplate*>(zalloc(sizeof(FlowTemplate)));
    if (t == nullptr) return -2;
    // The key has to be set before the insert, which orders the entry by it.
    t->exporter = exporter;
    t->source_id = source_id;
    t->template_id = template_id;
    if (avltree_insert(templates, t) != 0) {
      free(t);
      return -3;
    }
  }
  // Starts the compiled part afresh, since a refresh may bring fewer or different fields. Nothing
  // from here on can fail, so no entry stays half rebuilt.
  t->field_count = 0;
  t->total_length = 0;
  t->step_count = 0;
  t->ipv6 = false;
  bool has_v4 = false;
  bool has_v6 = false;
  bool has_next_hop6 = false;
  for (int i = 0; i < field_count && i < kMaxTemplateFields; ++i) {
    const uint32_t type = be16(pairs + 4 * i);
    const uint32_t length = be16(pairs + 4 * i + 2);
    t->fields[i] = V9Field{type, length};
    V9Op op;
    if (step_for(type, length, &op)) {
      has_v4 = has_v4 || op == V9Op::kSrcAddr || op == V9Op::kDstAddr;
      has_v6 = has_v6 || op == V9Op::kSrcAddr6 || op == V9Op::kDstAddr6;
      has_next_hop6 = has_next_hop6 || op == V9Op::kNextHop6;
      // The offset is the total length before this field is added. Fields (8, 4), (99, 3), (1, 4)
      // give steps at 0 and 7 and a total of 11.
      t->steps[t->step_count++] = V9Step{static_cast<uint32_t>(t->total_length), op};
    }
    // Fields without a step count too, or all later offsets would be wrong. Fifty fields of 65535
    // bytes make 3276750, which fits easily.
    t->total_length += static_cast<int32_t>(length);
    t->field_count += 1;
  }
  // Only an IPv6 template reads IPv6 fields; the BGP next hop stands in for a missing next hop.
  t->ipv6 = has_v6 && !has_v4;
  // A second pass is needed because the family is known only after the last field. It compacts in
  // place, as kept never passes i. With source address, IPv6 source address and 4-byte octets, the
  // template is IPv4: the middle step goes, the octets move from step 2 to step 1, and their
  // offset stays.
  int kept = 0;
  for (int i = 0; i < t->step_count; ++i) {
    const V9Op op = t->steps[i].op;
    const bool v6_op = op == V9Op::kSrcAddr6 || op == V9Op::kDstAddr6 || op == V9Op::kSrcMask6 ||
                       op == V9Op::kDstMask6 || op == V9Op::kNextHop6 || op == V9Op::kBgpNextHop6;
    // This drops the IPv6 masks as well, which would otherwise overwrite the IPv4 masks in the
    // same smask and dmask.
    if (v6_op && !t->ipv6) continue;
    // An IPv6 flow's IPv4 columns stay 0, whatever IPv4 next hop its exporter adds.
    if (op == V9Op::kNextHop && t->ipv6) continue;
    // Both next hops are written to nh6, so with both kept the later one in the template would
    // win.
    if (op == V9Op::kBgpNextHop6 && has_next_hop6) continue;
    t->steps[kept++] = t->steps[i];
  }
  t->step_count = kept;
  *result = t;
  return 0;
}

void v9_template_decode(const FlowTemplate* t, const uint8_t* record, const ExportClock& base, FlowBody& f,
                        FlowExt& x) {
  // Clears the previous record's addresses, which a template with only some of the IPv6 fields
  // would leave standing. For an IPv4 template, neither x nor f.kind is touched.
  if (t->ipv6) {
    x = FlowExt{};
    x.kind = kFlowExtSlot;
    f.kind = kFlowIpv6;
  }
  // Body fields without a step keep the value the caller gave them; when a template repeats a
  // field, the last one counts.
  for (int i = 0; i < t->step_count; ++i) {
    const uint8_t* p = record + t->steps[i].offset;
    switch (t->steps[i].op) {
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
      // ICMP type and code take the place of the destination port: bytes 08 00, an echo request,
      // give 2048.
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
        // Switch times arrive as exporter uptime and need the clock of the same datagram to become
        // epoch times.
        f.et = uptime_to_epoch(base, be32(p));
        break;
      case V9Op::kFirst:
        f.st = uptime_to_epoch(base, be32(p));
        break;
      case V9Op::kSrcAddr6:
        // Addresses of 16 bytes stay in network order, while IPv4 ones are converted to host
        // integers.
        memcpy(x.sip6, p, 16);
        break;
      case V9Op::kDstAddr6:
        memcpy(x.dip6, p, 16);
        break;
      case V9Op::kSrcMask6:
        f.smask = p[0];  // as sent, even above 128
        break;
      case V9Op::kDstMask6:
        f.dmask = p[0];
        break;
      case V9Op::kNextHop6:
      case V9Op::kBgpNextHop6:
        memcpy(x.nh6, p, 16);
        break;
    }
  }
}
