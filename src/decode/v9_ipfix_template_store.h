// The templates of version 9 and IPFIX (version 10) a collector keeps: the field lists exporters
// announce, per exporter, source id (IPFIX: observation domain) and template id, within their bounds
// and expiry. How their records are read is in v9_ipfix_template_decoder.h.
#pragma once

#include <cstdint>

#include "core/exporter_address.h"
#include "decode/v9_ipfix_template_decoder.h"

struct avltree;

constexpr int kMaxTemplateFields = 50;  // version 9
// IPFIX exporters describe more of a flow; longer templates are refused.
constexpr int kMaxStoredFields = 128;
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
