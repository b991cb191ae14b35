// Templates of version 9 and IPFIX (version 10): the field lists exporters announce, and their
// compiled record decoders. Information element ids agree between the two for every field kept.
#pragma once

#include <cstdint>

#include "core/exporter_address.h"
#include "ring/flow_record.h"

struct avltree;
namespace decode_detail {
struct ExportClock;
}

constexpr int kMaxTemplateFields = 50;  // version 9
// IPFIX exporters describe more of a flow; longer templates are refused.
constexpr int kMaxStoredFields = 128;
// An IPFIX field of this length carries its own length before each value.
constexpr uint32_t kVariableLength = 65535;
// Set in the type of an enterprise-specific IPFIX element, which never matches an IANA one.
constexpr uint32_t kEnterpriseType = 0x80000000u;
// Templates one collector keeps, over all its exporters and source ids. Real exporters announce a
// few dozen; without a bound, datagrams of zero-field templates under ever new source ids (four
// bytes each) would let any accepted or spoofed sender take all of a worker's memory.
// Declared exporters (the collector's devices) and undeclared senders each have a bound of their own,
// so that templates from undeclared addresses never take the room of a declared exporter's.
constexpr int kMaxTemplatesPerCollector = 4096;
// Templates of one exporter address, over its source ids and observation domains, so that one
// exporter (or a forged one) that floods templates cannot lock out the templates of the others.
constexpr int kMaxTemplatesPerExporter = 512;
// Default of the template_expiry setting: a template not announced again for this long is
// forgotten. Exporters refresh theirs every few minutes, the slowest every 30 minutes.
constexpr int kDefaultTemplateExpiry = 10800;
// v9_template_define refused the template: it has no fields, or the collector or its exporter holds
// the most templates it keeps, none of them can give way, and this one is new.
constexpr int kTemplateRefused = 1;

// Which templates of a domain an IPFIX withdrawal of all templates takes.
enum class TemplateKind { kAny, kData, kOptions };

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

// The first four fields are the tree key: exporter, source id (IPFIX: observation domain), template
// id, export version, compared unsigned.
struct FlowTemplate {
  ExporterAddress exporter;
  uint32_t source_id;
  uint32_t template_id;
  uint32_t version;
  int32_t field_count;
  int32_t total_length;  // bytes of one record; with variable-length fields, its least length
  int32_t scope_count;   // IPFIX options templates: the scope fields; 0 for flow templates
  bool variable;         // some field carries its own length
  int32_t refreshed;     // seconds since the epoch of its last announcement
  int32_t used;          // seconds since the epoch of its last use by a data set, 0 for never
  bool declared;         // its exporter is one of the collector's devices
  V9Field fields[kMaxStoredFields];
  int32_t step_count;
  V9Step steps[kMaxStoredFields];
  // Records carry IPv6 addresses and no IPv4 ones: they become IPv6 flows. A record with both
  // families is an IPv4 flow, as exporters mean it, and its IPv6 fields are not read.
  bool ipv6;
  // Flow templates: the field naming the sampler that sampled the record (FLOW_SAMPLER_ID 48, or
  // selectorId 302 in IPFIX), -1 for none; its offset within records of fixed-length fields.
  int32_t sampler_field;
  uint32_t sampler_offset;
};

// Times an IPFIX record gives relative to something the record may carry later.
struct RecordTimes {
  uint32_t first_uptime;
  uint32_t last_uptime;
  uint64_t init_millis;
  bool has_first, has_last, has_init;
};

FlowTemplate* v9_template_find(avltree* templates, const ExporterAddress& exporter, uint32_t source_id,
                               uint32_t template_id, uint32_t version = 9);
// The template for a data set: as v9_template_find, but one not announced within the expiry is
// removed (adding 1 to *expired) and not returned.
FlowTemplate* template_use(avltree* templates, const ExporterAddress& exporter, uint32_t source_id,
                           uint32_t template_id, uint32_t version, uint64_t* expired);

// Marks a data set's use of the template: a template in use gives way to unused ones.
void template_mark_used(FlowTemplate* t);

// The collector's devices: templates of these addresses are bounded apart from the others. Called
// whenever the device list is read; existing templates move to their side.
void templates_declare(avltree* templates, const ExporterAddress* addresses, int count);
bool templates_declared(const avltree* templates, const ExporterAddress& exporter);
// Removes every template not announced within the expiry; returns how many. Templates made room
// for (evicted at a bound) since the last call are added to the result too.
uint64_t templates_sweep(avltree* templates);

// Seconds after its last announcement that a template expires (0: never), and the clock used for
// it (nullptr: the wall clock; tests drive time through it).
void templates_set_expiry(int seconds);
void templates_set_clock(int32_t (*now)());
int32_t templates_now();
int templates_expiry();
// Grows whenever any template is created, changed, refreshed or removed, so that a saver can tell
// whether there is anything new to write.
uint64_t templates_generation();
// Inserts a template as a state file kept it (fields as announced, refresh time included); 0, or
// kTemplateRefused / -2 / -3 as template_define. One whose announcement is older than the expiry or
// lies in the future (a clock set back since) is refused.
int template_restore(avltree* templates, const FlowTemplate& saved);

// Creates or overwrites the template from `field_count` big-endian (type, length) pairs at `pairs`.
// Returns 0, kTemplateRefused (nothing changed), -2 when no memory is left for a new template, -3
// when it cannot be inserted.
int v9_template_define(avltree* templates, const ExporterAddress& exporter, uint32_t source_id,
                       uint32_t template_id, const uint8_t* pairs, int field_count, FlowTemplate** result);

// An IPFIX template or options template (scope_count above 0) of `field_count` parsed fields.
// Returns as v9_template_define; kTemplateRefused also for more than kMaxStoredFields fields.
int template_define(avltree* templates, const ExporterAddress& exporter, uint32_t domain,
                    uint32_t template_id, uint32_t version, const V9Field* fields, int field_count,
                    int scope_count, FlowTemplate** result);
// Removes one template; returns 1 when it was known.
int template_withdraw(avltree* templates, const ExporterAddress& exporter, uint32_t domain,
                      uint32_t template_id, uint32_t version);
// Removes every template of the exporter's domain of that version and kind; returns how many.
int template_withdraw_all(avltree* templates, const ExporterAddress& exporter, uint32_t domain,
                          uint32_t version, TemplateKind kind = TemplateKind::kAny);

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
