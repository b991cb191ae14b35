// The record decoder of version 9 and IPFIX (version 10) templates: a template's fields compiled into
// steps that land each field in the flow body, and records read through them. Information element
// ids agree between the two for every field kept.
#pragma once

#include <cstdint>

#include "ring/flow_record.h"

struct FlowTemplate;
namespace decode_detail {
struct ExportClock;
}

// An IPFIX field of this length carries its own length before each value.
constexpr uint32_t kVariableLength = 65535;
// Set in the type of an enterprise-specific IPFIX element, which never matches an IANA one.
constexpr uint32_t kEnterpriseType = 0x80000000u;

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
  // Reduced-size (RFC 7013) and IPFIX-only forms.
  kBytesN,
  kPktsN,
  kInputN,
  kOutputN,
  kSrcAsN,
  kDstAsN,
  kFlags2,
  kFirstSeconds,
  kLastSeconds,
  kFirstMillis,
  kLastMillis,
  kFirstNtp,
  kLastNtp,
  kFirstDeltaMicros,
  kLastDeltaMicros,
  kFirstUptime,  // IPFIX: against systemInitTimeMilliseconds, or the export time without it
  kLastUptime,
  kInitMillis,
};

struct V9Step {
  uint32_t offset;  // within the record, for templates of fixed-length fields
  V9Op op;
  uint8_t length;  // of the field, for the reduced-size forms
  uint8_t field;   // index of the field in the template
};

// Times an IPFIX record gives relative to something the record may carry later.
struct RecordTimes {
  uint32_t first_uptime;
  uint32_t last_uptime;
  uint64_t init_millis;
  bool has_first, has_last, has_init;
};

// Compiles the template's `field_count` fields (of export `version`) into its steps, record length,
// family and sampler field.
void template_compile(FlowTemplate* t, uint32_t version, const V9Field* fields, int field_count,
                      int scope_count);

// Fills the flow body fields the template carries from one record of `total_length` bytes; for an
// IPv6 template also `ext` (reset first), and marks the body kFlowIpv6.
void v9_template_decode(const FlowTemplate* t, const uint8_t* record, const decode_detail::ExportClock& clock,
                        FlowBody& flow, FlowExt& ext);
// The same for IPFIX: `offsets` holds each field's offset in a record of variable-length fields
// (nullptr for fixed templates); times relative to the exporter's start land in `times`.
void template_decode(const FlowTemplate* t, const uint8_t* record, const uint32_t* offsets,
                     const decode_detail::ExportClock& clock, FlowBody& flow, FlowExt& ext,
                     RecordTimes& times);
// The sampler id a record of a template with a sampler field names (`offsets` as template_decode).
uint64_t template_sampler(const FlowTemplate* t, const uint8_t* record, const uint32_t* offsets);
