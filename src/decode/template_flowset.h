// The steps the version 9 and IPFIX decoders take alike on a datagram read through the collector's
// templates: finding a data set's template, counting refused templates, keeping announced sampling
// rates, and the per-record corrections both apply.
#pragma once

#include <cstdint>

#include "decode/decode_fixed.h"
#include "decode/exporter_sampling.h"
#include "decode/v9_ipfix_template_store.h"

namespace decode_detail {

struct TemplatedDatagram {
  WorkerCollector* c;
  FlowCallback callback;
  uint32_t version;  // 9 or 10
  uint32_t domain;   // version 9: the source id; IPFIX: the observation domain
  ExportClock clock;
  FlowTemplate* last;  // the template last defined or used in this datagram
  SamplerLookup samplers;
  uint32_t rt;  // every record's rt: the exporter's IPv4 address, 0 for an IPv6 exporter
};

// The state at the start of a datagram; the collector's announced rate becomes the domain's.
TemplatedDatagram templated_datagram(WorkerCollector* c, FlowCallback callback, uint32_t version,
                                     uint32_t domain, ExportClock clock);

// Counted per collector; logged for the first and every thousandth after it. `max_fields` is the
// longest template of the version, which tells a template too long from one over a bound.
void template_refused(const TemplatedDatagram& s, uint32_t template_id, uint32_t field_count,
                      uint32_t max_fields);

// The template of data set `set_id`, counting the expired ones it meets; nullptr (counted as
// undecodable) when the collector has not been sent it yet.
FlowTemplate* data_set_template(TemplatedDatagram& s, uint32_t set_id);

// After the domain's announced rates changed: its rate again, and no sampler's rate kept from before.
void sampling_changed(TemplatedDatagram& s);
// One options data record (`offsets` as template_decode): the rate it announces, if any, is kept.
void sampling_announce(TemplatedDatagram& s, const FlowTemplate* t, const uint8_t* record,
                       const uint32_t* offsets);
// A flow record that names its sampler gets that sampler's rate; an unknown sampler, `domain_rate`.
void record_sampling_rate(TemplatedDatagram& s, const FlowTemplate* t, const uint8_t* record,
                          const uint32_t* offsets, uint32_t domain_rate);

// ICMP type and code arrive in the source port on some exporters, byte-swapped; ICMPv6 alike.
inline void swap_icmp_ports(FlowBody& f) {
  if ((f.proto == 1 || f.proto == 58) && f.dp == 0 && f.sp != 0) {
    f.dp = __builtin_bswap16(f.sp);
    f.sp = 0;
  }
}

}  // namespace decode_detail
