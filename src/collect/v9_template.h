// Version 9 templates: the field lists exporters announce, and their compiled record decoders.
#pragma once

#include <cstdint>

#include "ring/flow_record.h"

struct avltree;
namespace decode_detail {
struct ExportClock;
}

constexpr int kMaxTemplateFields = 50;
// Templates one collector keeps, over all its exporters and source ids. Real exporters announce a
// few dozen; without a bound, datagrams of zero-field templates under ever new source ids (four
// bytes each) would let any accepted or spoofed sender take all of a worker's memory.
constexpr int kMaxTemplatesPerCollector = 4096;
// v9_template_define refused the template: it has no fields, or the collector holds the most
// templates it keeps and this one is new.
constexpr int kTemplateRefused = 1;

struct V9Field {
  uint32_t type;
  uint32_t length;
};

// How one template field lands in the flow body; fields the collector does not use have no step.
enum class V9Op : uint8_t {
  kBytes4,
  kBytes8,
  kPkts4,
  kPkts8,
  kProto,
  kTos,
  kFlags,
  kSrcPort,
  kSrcAddr,
  kSrcMask,
  kInput2,
  kInput4,
  kDstPort,
  kDstAddr,
  kDstMask,
  kOutput2,
  kOutput4,
  kNextHop,
  kSrcAs2,
  kSrcAs4,
  kDstAs2,
  kDstAs4,
  kLast,
  kFirst,
  kIcmpType,
  kSrcAddr6,
  kDstAddr6,
  kSrcMask6,
  kDstMask6,
  kNextHop6,
  kBgpNextHop6,
};

struct V9Step {
  uint32_t offset;  // within the record
  V9Op op;
};

// The first three fields are the tree key: exporter, source id, template id, compared unsigned.
struct FlowTemplate {
  uint32_t exporter;
  uint32_t source_id;
  uint32_t template_id;
  int32_t field_count;
  int32_t total_length;  // bytes of one record
  V9Field fields[kMaxTemplateFields];
  int32_t step_count;
  V9Step steps[kMaxTemplateFields];
  // Records carry IPv6 addresses and no IPv4 ones: they become IPv6 flows. A record with both
  // families is an IPv4 flow, as exporters mean it, and its IPv6 fields are not read.
  bool ipv6;
};

FlowTemplate* v9_template_find(avltree* templates, uint32_t exporter, uint32_t source_id,
                               uint32_t template_id);

// Creates or overwrites the template from `field_count` big-endian (type, length) pairs at `pairs`.
// Returns 0, kTemplateRefused (nothing changed), -2 when no memory is left for a new template, -3
// when it cannot be inserted.
int v9_template_define(avltree* templates, uint32_t exporter, uint32_t source_id, uint32_t template_id,
                       const uint8_t* pairs, int field_count, FlowTemplate** result);

// Fills the flow body fields the template carries from one record of `total_length` bytes; for an
// IPv6 template also `ext` (reset first), and marks the body kFlowIpv6.
void v9_template_decode(const FlowTemplate* t, const uint8_t* record, const decode_detail::ExportClock& clock,
                        FlowBody& flow, FlowExt& ext);
