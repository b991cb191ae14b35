#include "decode/template_flowset.h"
#include "decode/undecodable.h"
#include "core/helpers.h"

namespace {

using namespace decode_detail;

constexpr uint32_t kHeaderLength = 20;
constexpr uint32_t kSetHeaderLength = 4;
constexpr uint32_t kMinSetLength = 6;
constexpr uint32_t kFirstDataSetId = 256;

int template_flowset(TemplatedDatagram& s, const uint8_t* p, uint32_t left) {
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
      template_withdraw(s.c->templates, s.c->exporter, s.domain, template_id, 9);
      return -4;
    }
    if (left - 4 < field_count * 4) return -5;
    FlowTemplate* t = nullptr;
    int rc = v9_template_define(s.c->templates, s.c->exporter, s.domain, template_id, p + 4,
                                static_cast<int>(field_count), &t);
    if (rc == kTemplateRefused) {
      template_refused(s, template_id, field_count, kMaxTemplateFields);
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
void options_flowset(TemplatedDatagram& s, const uint8_t* p, uint32_t left) {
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
      const int rc = template_define(s.c->templates, s.c->exporter, s.domain, template_id, 9, fields,
                                     static_cast<int>(count), static_cast<int>(scope_bytes / 4), &t);
      if (rc == kTemplateRefused) template_refused(s, template_id, count, kMaxTemplateFields);
      if (rc == 0) s.last = t;
    } else if (template_id >= kFirstDataSetId && scope_bytes > 0) {
      // Too many fields: the layout it replaces must not read its data.
      template_withdraw(s.c->templates, s.c->exporter, s.domain, template_id, 9);
      template_refused(s, template_id, count, kMaxTemplateFields);
      s.last = nullptr;
    }
    p += used;
    left -= used;
  }
  // Fewer than 10 bytes left: padding.
}

// Options data: the exporter's sampling rate for the flows of its source id, or of one of its
// samplers.
void options_data(TemplatedDatagram& s, const FlowTemplate* t, const uint8_t* p, uint32_t left) {
  const uint32_t record_length = static_cast<uint32_t>(t->total_length);
  for (; left >= record_length; p += record_length, left -= record_length)
    sampling_announce(s, t, p, nullptr);
}

void data_flowset(TemplatedDatagram& s, uint32_t set_id, const uint8_t* p, uint32_t left) {
  const FlowTemplate* t = data_set_template(s, set_id);
  if (t == nullptr) return;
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
    f.rt = s.rt;
    v9_template_decode(t, p, s.clock, f, c->flow6);
    record_sampling_rate(s, t, p, nullptr, domain_rate);
    swap_icmp_ports(f);
    s.callback(c);
    p += record_length;
    left -= record_length;
  }
  c->announced_rate = domain_rate;
}

// The flowsets from `p` to the end of the datagram; `sets_read` counts those begun.
int decode_flowsets(TemplatedDatagram& s, const uint8_t* p, uint32_t remaining, uint32_t& sets_read) {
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
  TemplatedDatagram s = templated_datagram(c, callback, 9, be32(data + 16), export_clock(data));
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
