// IPFIX (RFC 7011) over UDP: one message per datagram, template and options template sets, data
// sets decoded through the same compiled templates as version 9.
#include "decode/template_flowset.h"
#include "decode/undecodable.h"
#include "core/helpers.h"

namespace {

using namespace decode_detail;

constexpr uint32_t kVersion = 10;
constexpr uint32_t kHeaderLength = 16;
constexpr uint32_t kSetHeaderLength = 4;
constexpr uint32_t kTemplateSetId = 2;
constexpr uint32_t kOptionsTemplateSetId = 3;
constexpr uint32_t kFirstDataSetId = 256;
constexpr uint32_t kEnterpriseBit = 0x8000;

void malformed(TemplatedDatagram& s, uint32_t id) {
  undecodable_count(s.c, Undecodable::kMalformed, kVersion, id);
}

// One template set (2) or options template set (3). Records whose own lengths hold are taken or
// skipped one by one; a record that runs past the set ends it. Returns 0, or a negative code when
// a template could not be stored.
int template_set(TemplatedDatagram& s, uint32_t set_id, const uint8_t* p, uint32_t left) {
  const bool options = set_id == kOptionsTemplateSetId;
  static V9Field fields[kMaxStoredFields];
  while (left >= 4) {
    const uint32_t template_id = be16(p);
    const uint32_t field_count = be16(p + 2);
    uint32_t used = 4;
    if (field_count == 0) {
      // A withdrawal: of one template, or under the set's own id of all templates of the domain of
      // that kind (2: data templates, 3: options templates). The rates the withdrawn options
      // templates announced go with them.
      if (template_id == set_id) {
        template_withdraw_all(s.c->templates, s.c->exporter, s.domain, kVersion,
                              options ? TemplateKind::kOptions : TemplateKind::kData);
        if (options) {
          exporter_sampling_withdraw(s.c->exporter, s.domain, kVersion, kAllSamplerTemplates);
          sampling_changed(s);
        }
      } else if (template_id >= kFirstDataSetId) {
        template_withdraw(s.c->templates, s.c->exporter, s.domain, template_id, kVersion);
        exporter_sampling_withdraw(s.c->exporter, s.domain, kVersion, template_id);
        sampling_changed(s);
      } else {
        malformed(s, template_id);
      }
      s.last = nullptr;
      p += used;
      left -= used;
      continue;
    }
    uint32_t scope_count = 0;
    if (options) {
      if (left < 6) break;  // padding
      scope_count = be16(p + 4);
      used = 6;
    }
    uint32_t stored = 0;
    bool whole = true;
    for (uint32_t i = 0; i < field_count; ++i) {
      if (left - used < 4) {
        whole = false;
        break;
      }
      uint32_t id = be16(p + used);
      const uint32_t length = be16(p + used + 2);
      used += 4;
      if ((id & kEnterpriseBit) != 0) {
        if (left - used < 4) {
          whole = false;
          break;
        }
        id = kEnterpriseType | (id & ~kEnterpriseBit);
        used += 4;  // the enterprise number: such elements are only skipped
      }
      if (stored < kMaxStoredFields) fields[stored] = V9Field{id, length};
      stored++;
    }
    if (!whole) {
      // Runs past its set: nothing after it in the set can be framed.
      malformed(s, template_id);
      return 0;
    }
    if (template_id < kFirstDataSetId || (options && (scope_count == 0 || scope_count > field_count))) {
      malformed(s, template_id);
    } else {
      FlowTemplate* t = nullptr;
      const int rc = template_define(s.c->templates, s.c->exporter, s.domain, template_id, kVersion, fields,
                                     static_cast<int>(field_count), static_cast<int>(scope_count), &t);
      if (rc == kTemplateRefused) {
        template_refused(s, template_id, field_count, kMaxStoredFields);
        // A refused redefinition leaves no stale layout behind to misread the data with.
        template_withdraw(s.c->templates, s.c->exporter, s.domain, template_id, kVersion);
        s.last = nullptr;
      } else if (rc != 0) {
        return rc;
      } else {
        s.last = t;
      }
    }
    p += used;
    left -= used;
  }
  return 0;  // fewer than 4 bytes left: padding
}

// Offsets of every field of one record of a template with variable-length fields; the record's
// length, or 0 when it does not fit in `left` bytes.
uint32_t frame_record(const FlowTemplate* t, const uint8_t* p, uint32_t left, uint32_t* offsets) {
  uint32_t at = 0;
  for (int i = 0; i < t->field_count; ++i) {
    uint32_t length = t->fields[i].length;
    if (length == kVariableLength) {
      if (left - at < 1) return 0;
      length = p[at];
      at += 1;
      if (length == 255) {
        if (left - at < 2) return 0;
        length = be16(p + at);
        at += 2;
      }
    }
    if (length > left - at) return 0;
    offsets[i] = at;
    at += length;
  }
  return at;
}

// Times a record gives relative to the exporter's start: against systemInitTimeMilliseconds when
// the record carries it, otherwise the flow is taken to end at the export time.
void resolve_uptime(const TemplatedDatagram& s, const RecordTimes& times, FlowBody& f) {
  if (!times.has_first && !times.has_last) return;
  if (times.has_init) {
    if (times.has_first) f.st = static_cast<int32_t>((times.init_millis + times.first_uptime) / 1000);
    if (times.has_last) f.et = static_cast<int32_t>((times.init_millis + times.last_uptime) / 1000);
    return;
  }
  const auto export_time = static_cast<int32_t>(s.clock.unix_secs);
  if (times.has_last) f.et = export_time;
  if (times.has_first) {
    const uint32_t span_ms = times.has_last ? times.last_uptime - times.first_uptime : 0;
    f.st = static_cast<int32_t>(static_cast<uint32_t>(export_time) - span_ms / 1000);
  }
}

// `domain_rate`: the rate of records that name no sampler, or one not announced.
void emit(TemplatedDatagram& s, const FlowTemplate* t, const uint8_t* record, const uint32_t* offsets,
          uint32_t domain_rate) {
  WorkerCollector* c = s.c;
  record_sampling_rate(s, t, record, offsets, domain_rate);
  FlowBody& f = c->flow;
  f = FlowBody{};
  f.ver = kVersion;
  f.rt = s.rt;
  RecordTimes times{};
  template_decode(t, record, offsets, s.clock, f, c->flow6, times);
  resolve_uptime(s, times, f);
  swap_icmp_ports(f);
  s.callback(c);
}

void data_set(TemplatedDatagram& s, uint32_t set_id, const uint8_t* p, uint32_t left) {
  const FlowTemplate* t = data_set_template(s, set_id);
  if (t == nullptr) return;
  if (t->total_length <= 0) return;
  const uint32_t least = static_cast<uint32_t>(t->total_length);
  // Options data describe the exporter, not flows: its sampling rate is kept.
  const bool options = t->scope_count > 0;
  const uint32_t domain_rate = s.c->announced_rate;
  if (!t->variable && !options) {
    for (; left >= least; p += least, left -= least) emit(s, t, p, nullptr, domain_rate);
    s.c->announced_rate = domain_rate;
    return;
  }
  uint32_t offsets[kMaxStoredFields];
  while (left >= least) {
    const uint32_t length = frame_record(t, p, left, offsets);
    if (length == 0) {
      // A variable-length field longer than what is left of its set.
      malformed(s, set_id);
      return;
    }
    if (options) {
      sampling_announce(s, t, p, offsets);
    } else {
      emit(s, t, p, offsets, domain_rate);
    }
    p += length;
    left -= length;
  }
  if (!options) s.c->announced_rate = domain_rate;
}

}  // namespace

int decode_v10(WorkerCollector* c, FlowCallback callback) {
  const uint8_t* data = c->data;
  if (data == nullptr || c->length < kHeaderLength) return -1;
  const uint32_t message_length = be16(data + 2);
  // IPFIX headers carry no uptime: the clock is the export time alone.
  TemplatedDatagram s =
      templated_datagram(c, callback, kVersion, be32(data + 12), ExportClock{be32(data + 4), 0});
  if (message_length < kHeaderLength) {
    malformed(s, 0);
    return -1;
  }
  uint32_t end = message_length;
  if (message_length > c->length) {
    // Cut short on the way: the sets that arrived whole are still sound.
    undecodable_count(c, Undecodable::kCutShort, kVersion, message_length);
    end = c->length;
  } else if (message_length < c->length) {
    malformed(s, message_length);  // bytes after the message are not read
  }
  const uint8_t* p = data + kHeaderLength;
  uint32_t remaining = end - kHeaderLength;
  while (remaining >= kSetHeaderLength) {
    const uint32_t set_id = be16(p);
    const uint32_t set_length = be16(p + 2);
    if (set_length < kSetHeaderLength || set_length > remaining) {
      // Past this point no set boundary can be trusted; a datagram cut short is counted already.
      if (end == message_length) malformed(s, set_id);
      return -1;
    }
    const uint8_t* body = p + kSetHeaderLength;
    const uint32_t body_length = set_length - kSetHeaderLength;
    if (set_id == kTemplateSetId || set_id == kOptionsTemplateSetId) {
      const int rc = template_set(s, set_id, body, body_length);
      if (rc != 0) return rc;
    } else if (set_id >= kFirstDataSetId) {
      data_set(s, set_id, body, body_length);
    } else {
      malformed(s, set_id);  // reserved set ids
    }
    p += set_length;
    remaining -= set_length;
  }
  if (remaining != 0 && end == message_length) {
    malformed(s, 0);
    return -1;
  }
  return 0;
}
