#include "core/helpers.h"
#include "core/log.h"
#include "decode/decode_fixed.h"
#include "decode/exporter_sampling.h"
#include "decode/undecodable.h"
#include "decode/v9_ipfix_template_store.h"

namespace {

using namespace decode_detail;

constexpr uint32_t kHeaderLength = 20;
constexpr uint32_t kSetHeaderLength = 4;
constexpr uint32_t kMinSetLength = 6;
constexpr uint32_t kFirstDataSetId = 256;

struct DatagramState {
  WorkerCollector* c;
  FlowCallback callback;
  uint32_t source_id;
  ExportClock base;
  FlowTemplate* last;  // the template last defined or used in this datagram
  SamplerLookup samplers;
};

// Counted per collector; logged for the first and every thousandth after it.
void template_refused(const DatagramState& s, uint32_t template_id, uint32_t field_count) {
  CollectorCounters& n = s.c->counters;
  if (n.total.num_tmpl_refused % 1000 == 0) {
    char exporter[kExporterTextSize];
    log_write(4,
              "collector %u - version 9 template refused (%s): exporter %s source id %u template %u, %llu "
              "refused so far",
              static_cast<unsigned>(s.c->id),
              field_count == 0                   ? "no fields"
              : field_count > kMaxTemplateFields ? "too many fields"
                                                 : "template limit reached",
              exporter_to_string(s.c->exporter, exporter), s.source_id, template_id,
              static_cast<unsigned long long>(n.total.num_tmpl_refused));
  }
  n.total.num_tmpl_refused++;
  n.hour.num_tmpl_refused++;
}

int template_flowset(DatagramState& s, const uint8_t* p, uint32_t left) {
  if (left <= 4) return -6;
  while (left > 4) {
    const uint32_t template_id = be16(p);
    const uint32_t field_count = be16(p + 2);
    if (template_id <= 255) {
      // An embedded set: its second value is its length, these 4 bytes included.
      const uint32_t set_length = field_count;
      if (set_length < 4 || template_id == 0) return -1;
      if (set_length > left) return -1;
      p += set_length;
      left -= set_length;
      continue;
    }
    if (field_count > kMaxTemplateFields) {
      // Its data would be misread with the layout it replaces.
      template_withdraw(s.c->templates, s.c->exporter, s.source_id, template_id, 9);
      return -4;
    }
    if (left - 4 < field_count * 4) return -5;
    FlowTemplate* t = nullptr;
    int rc = v9_template_define(s.c->templates, s.c->exporter, s.source_id, template_id, p + 4,
                                static_cast<int>(field_count), &t);
    if (rc == kTemplateRefused) {
      template_refused(s, template_id, field_count);
    } else if (rc != 0) {
      return rc;
    } else {
      s.last = t;
    }
    p += 4 + field_count * 4;
    left -= 4 + field_count * 4;
  }
  return left != 0 ? -6 : 0;
}

// Options templates (flowset 1) are kept for the exporter's sampling rate in their data. Records:
// template id, scope and option lengths in bytes, then the (type, length) pairs of both.
void options_flowset(DatagramState& s, const uint8_t* p, uint32_t left) {
  V9Field fields[kMaxTemplateFields];
  while (left >= 10) {
    const uint32_t template_id = be16(p);
    const uint32_t scope_bytes = be16(p + 2);
    const uint32_t option_bytes = be16(p + 4);
    const uint32_t used = 6 + scope_bytes + option_bytes;
    if (scope_bytes % 4 != 0 || option_bytes % 4 != 0 || used > left) {
      undecodable_count(s.c, Undecodable::kMalformed, 9, template_id);
      return;
    }
    const uint32_t count = (scope_bytes + option_bytes) / 4;
    if (template_id >= kFirstDataSetId && scope_bytes > 0 && count <= kMaxTemplateFields) {
      for (uint32_t i = 0; i < count; ++i) fields[i] = V9Field{be16(p + 6 + 4 * i), be16(p + 8 + 4 * i)};
      FlowTemplate* t = nullptr;
      const int rc = template_define(s.c->templates, s.c->exporter, s.source_id, template_id, 9, fields,
                                     static_cast<int>(count), static_cast<int>(scope_bytes / 4), &t);
      if (rc == kTemplateRefused) template_refused(s, template_id, count);
      if (rc == 0) s.last = t;
    } else if (template_id >= kFirstDataSetId && scope_bytes > 0) {
      // Too many fields: the layout it replaces must not read its data.
      template_withdraw(s.c->templates, s.c->exporter, s.source_id, template_id, 9);
      template_refused(s, template_id, count);
      s.last = nullptr;
    }
    p += used;
    left -= used;
  }
  // Fewer than 10 bytes left: padding.
}

// Options data: the exporter's sampling rate for the flows of its source id, or of one of its
// samplers.
void options_data(DatagramState& s, const FlowTemplate* t, const uint8_t* p, uint32_t left) {
  const uint32_t record_length = static_cast<uint32_t>(t->total_length);
  for (; left >= record_length; p += record_length, left -= record_length) {
    const AnnouncedSampling announced = exporter_sampling_from_options(t, p, nullptr);
    if (announced.rate == 0) continue;
    exporter_sampling_announce(s.c->exporter, s.source_id, 9, t->template_id, announced,
                               templates_declared(s.c->templates, s.c->exporter));
    s.c->announced_rate = exporter_sampling_rate(s.c->exporter, s.source_id, 9);
    s.samplers.valid = false;
  }
}

void data_flowset(DatagramState& s, uint32_t set_id, const uint8_t* p, uint32_t left) {
  FlowTemplate* t = s.last;
  if (t == nullptr || t->template_id != set_id) {
    uint64_t expired = 0;
    t = template_use(s.c->templates, s.c->exporter, s.source_id, set_id, 9, &expired);
    s.c->counters.total.num_tmpl_expired += expired;
    s.c->counters.hour.num_tmpl_expired += expired;
    if (t == nullptr) {  // not announced yet to this collector
      undecodable_count(s.c, Undecodable::kUnknownTemplate, 9, set_id);
      return;
    }
    s.last = t;
  } else {
    template_mark_used(t);
  }
  // Records of length 0 carry nothing and would never consume the set.
  if (t->total_length <= 0) return;
  if (t->scope_count > 0) {
    options_data(s, t, p, left);
    return;
  }
  const uint32_t record_length = static_cast<uint32_t>(t->total_length);
  WorkerCollector* c = s.c;
  // A record that names its sampler gets that sampler's rate; an unknown sampler the domain's.
  const uint32_t domain_rate = c->announced_rate;
  while (left >= record_length) {
    FlowBody& f = c->flow;
    f = FlowBody{};
    f.ver = 9;
    f.rt = exporter_v4(c->exporter);
    v9_template_decode(t, p, s.base, f, c->flow6);
    if (t->sampler_field >= 0) {
      const uint32_t rate = sampler_lookup_rate(s.samplers, template_sampler(t, p, nullptr));
      c->announced_rate = rate != 0 ? rate : domain_rate;
    }
    // ICMP type and code arrive in the source port on some exporters, byte-swapped; ICMPv6 alike.
    if ((f.proto == 1 || f.proto == 58) && f.dp == 0 && f.sp != 0) {
      f.dp = __builtin_bswap16(f.sp);
      f.sp = 0;
    }
    s.callback(c);
    p += record_length;
    left -= record_length;
  }
  c->announced_rate = domain_rate;
}

// The flowsets from `p` to the end of the datagram; `sets_read` counts those begun.
int decode_flowsets(DatagramState& s, const uint8_t* p, uint32_t remaining, uint32_t& sets_read) {
  while (remaining >= kSetHeaderLength) {
    const uint32_t set_id = be16(p);
    const uint32_t set_length = be16(p + 2);
    p += kSetHeaderLength;
    remaining -= kSetHeaderLength;
    ++sets_read;
    if (set_length < kMinSetLength || set_length - kSetHeaderLength > remaining) return -1;
    const uint32_t data_length = set_length - kSetHeaderLength;
    if (set_id == 0) {
      int rc = template_flowset(s, p, data_length);
      if (rc != 0) return rc;
    } else if (set_id == 1) {
      options_flowset(s, p, data_length);
    } else if (set_id >= kFirstDataSetId) {
      data_flowset(s, set_id, p, data_length);
    }  // ids 2 to 255: reserved
    p += data_length;
    remaining -= data_length;
  }
  return 0;
}

}  // namespace

// Exporters disagree on what the header count counts (every record with the templates, data
// records only, or flowsets), so it only hints: every flowset up to the end of the datagram is
// read. A datagram that carries more flowsets than its count says is counted, because a reader
// that trusted the count would have dropped its last ones.
int decode_v9(WorkerCollector* c, FlowCallback callback) {
  const uint8_t* data = c->data;
  if (data == nullptr) return -1;
  if (c->length < kHeaderLength) {
    undecodable_count(c, Undecodable::kCutShort, 9, c->length);
    return -1;
  }
  const uint32_t count = be16(data + 2);
  DatagramState s{c, callback, be32(data + 16), export_clock(data), nullptr, SamplerLookup{}};
  s.samplers = SamplerLookup{c->exporter, s.source_id, 9, false, 0, 0};
  c->announced_rate = exporter_sampling_rate(c->exporter, s.source_id, 9);
  uint32_t sets_read = 0;
  const int rc = decode_flowsets(s, data + kHeaderLength, c->length - kHeaderLength, sets_read);
  if (sets_read > count) {
    c->counters.total.num_v9_count_short++;
    c->counters.hour.num_v9_count_short++;
  }
  // The rest of a datagram after a set that does not hold together cannot be framed.
  if (rc == -1 || rc <= -4) undecodable_count(c, Undecodable::kMalformed, 9, 0);
  return rc;
}
