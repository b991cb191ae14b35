/*
 * Holds what one datagram needs while its sets are read: the template last used, the sampler
 * lookup and the exporter's identity. The sampling rate in force lives in the collector instead,
 * as `announced_rate`: it is set to the domain's rate at the start, refreshed when an announcement
 * arrives, and replaced per record where the template names a sampler.
 */
#include "decode/template_flowset.h"

#include "decode/undecodable.h"
#include "core/log.h"

namespace decode_detail {

TemplatedDatagram templated_datagram(WorkerCollector* c, FlowCallback callback, uint32_t version,
                                     uint32_t domain, ExportClock clock) {
  TemplatedDatagram s{c,     callback, version,         domain,
                      clock, nullptr,  SamplerLookup{}, exporter_v4(c->exporter)};
  s.samplers = SamplerLookup{c->exporter, domain, version, false, 0, 0};
  c->announced_rate = exporter_sampling_rate(c->exporter, domain, version);
  return s;
}

void template_refused(const TemplatedDatagram& s, uint32_t template_id, uint32_t field_count,
                      uint32_t max_fields) {
  CollectorCounters& n = s.c->counters;
  // Tested before the count is raised, so refusals 1, 1001 and 2001 are the ones logged.
  if (n.total.num_tmpl_refused % 1000 == 0) {
    char exporter[kExporterTextSize];
    // The reason is worked out from the field count alone; a count from 1 to `max_fields` is put
    // down to the limit.
    const char* reason = field_count == 0           ? "no fields"
                         : field_count > max_fields ? "too many fields"
                                                    : "template limit reached";
    log_write(4,
              s.version == 9
                  ? "collector %u - version 9 template refused (%s): exporter %s source id %u "
                    "template %u, %llu refused so far"
                  : "collector %u - IPFIX template refused (%s): exporter %s domain %u template %u, "
                    "%llu refused so far",
              static_cast<unsigned>(s.c->id), reason, exporter_to_string(s.c->exporter, exporter), s.domain,
              template_id, static_cast<unsigned long long>(n.total.num_tmpl_refused));
  }
  n.total.num_tmpl_refused++;
  n.hour.num_tmpl_refused++;
}

FlowTemplate* data_set_template(TemplatedDatagram& s, uint32_t set_id) {
  FlowTemplate* t = s.last;
  // The id is enough to compare, because exporter, domain and version are fixed for the datagram.
  // The shortcut skips the store's lookup, so the use has to be marked here.
  if (t != nullptr && t->template_id == set_id) {
    template_mark_used(t);
    return t;
  }
  uint64_t expired = 0;
  t = template_use(s.c->templates, s.c->exporter, s.domain, set_id, s.version, &expired);
  // Added before the null check, so expiries count even when no template is found.
  s.c->counters.total.num_tmpl_expired += expired;
  s.c->counters.hour.num_tmpl_expired += expired;
  if (t == nullptr) {
    undecodable_count(s.c, Undecodable::kUnknownTemplate, s.version, set_id);
    return nullptr;
  }
  s.last = t;
  return t;
}

void sampling_changed(TemplatedDatagram& s) {
  s.c->announced_rate = exporter_sampling_rate(s.c->exporter, s.domain, s.version);
  s.samplers.valid = false;
}

void sampling_announce(TemplatedDatagram& s, const FlowTemplate* t, const uint8_t* record,
                       const uint32_t* offsets) {
  const AnnouncedSampling announced = exporter_sampling_from_options(t, record, offsets);
  // A rate of 0 announces nothing: the rate in force and the sampler lookup stay as they are.
  if (announced.rate == 0) return;
  exporter_sampling_announce(s.c->exporter, s.domain, s.version, t->template_id, announced,
                             templates_declared(s.c->templates, s.c->exporter));
  sampling_changed(s);
}

void record_sampling_rate(TemplatedDatagram& s, const FlowTemplate* t, const uint8_t* record,
                          const uint32_t* offsets, uint32_t domain_rate) {
  if (t->sampler_field < 0) return;
  const uint32_t rate = sampler_lookup_rate(s.samplers, template_sampler(t, record, offsets));
  // The rate outlasts the record, so an unknown sampler must put the domain's back: after a record
  // at 1000, one with an unknown sampler and `domain_rate` 100 gets 100.
  s.c->announced_rate = rate != 0 ? rate : domain_rate;
}

}  // namespace decode_detail
