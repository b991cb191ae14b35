#include "decode/decode_sflow.h"

#include <cstring>
#include <initializer_list>

#include "decode/decode_fixed.h"
#include "flow/process_flow.h"
#include "decode/sflow_agents.h"
#include "decode/sflow_counters.h"
#include "decode/sflow_packet.h"
#include "decode/undecodable.h"

namespace {

using decode_detail::be16;
using decode_detail::be32;

constexpr uint32_t kSflowVersion = 5;
constexpr uint32_t kAddressIpv4 = 1;
constexpr uint32_t kAddressIpv6 = 2;

// Sample formats (enterprise 0).
constexpr uint32_t kFlowSample = 1;
constexpr uint32_t kFlowSampleExpanded = 3;
constexpr uint32_t kCounterSample = 2;
constexpr uint32_t kCounterSampleExpanded = 4;

// Counter record formats (enterprise 0).
constexpr uint32_t kGenericInterface = 1;
constexpr uint32_t kGenericInterfaceLength = 88;

// Flow record formats (enterprise 0).
constexpr uint32_t kSampledHeader = 1;
constexpr uint32_t kSampledIpv4 = 3;
constexpr uint32_t kSampledIpv6 = 4;
constexpr uint32_t kExtendedSwitch = 1001;
constexpr uint32_t kExtendedRouter = 1002;
constexpr uint32_t kExtendedGateway = 1003;

// Interface fields: the top two bits of a compact field (or the expanded format word) say what the
// rest holds.
constexpr uint32_t kInterfaceIndex = 0;
constexpr uint32_t kUnknownInterface = 0x3FFFFFFF;

// A bounded reader over one datagram, sample or record: a read past its end marks it bad and
// yields zeros, so that the callers check once at the end instead of at every field.
class Reader {
 public:
  Reader(const uint8_t* p, uint32_t length) : p_(p), left_(length) {}
  uint32_t u32() {
    if (left_ < 4) return fail();
    const uint32_t v = be32(p_);
    p_ += 4;
    left_ -= 4;
    return v;
  }
  // `n` bytes, or nullptr when fewer are left.
  const uint8_t* bytes(uint32_t n) {
    if (left_ < n) {
      fail();
      return nullptr;
    }
    const uint8_t* at = p_;
    p_ += n;
    left_ -= n;
    return at;
  }
  // An opaque field's bytes, padded to 4.
  const uint8_t* opaque(uint32_t n) {
    const uint8_t* at = bytes(n);
    if (at != nullptr) bytes((4 - n % 4) % 4);
    return bad_ ? nullptr : at;
  }
  void skip(uint32_t n) { bytes(n); }
  uint32_t left() const { return left_; }
  bool bad() const { return bad_; }

 private:
  uint32_t fail() {
    bad_ = true;
    left_ = 0;
    return 0;
  }
  const uint8_t* p_;
  uint32_t left_;
  bool bad_ = false;
};

// What the records of one flow sample say about its packet.
struct SampleFlow {
  bool has_packet;
  SampledPacket packet;
  bool has_router;
  uint32_t next_hop;  // IPv4, host order
  uint8_t next_hop6[16];
  bool next_hop_is_v6;
  uint8_t src_mask, dst_mask;
  bool has_gateway;
  uint32_t src_as, dst_as;
};

struct DatagramState {
  WorkerCollector* c;
  FlowCallback callback;
  uint32_t rt;  // the agent's IPv4 address; 0 for an IPv6 agent, whose flows carry it in rt6
  int32_t arrival;
  SflowAgent* agent;
  SflowAgentKey key;
};

void count_loss(WorkerCollector* c, const SflowLoss& loss) {
  for (CounterSet* n : {&c->counters.total, &c->counters.hour}) {
    n->num_sflow_dgram_lost += loss.datagrams;
    n->num_sflow_sample_lost += loss.samples;
    n->num_sflow_drops += loss.drops;
  }
}

void malformed(DatagramState& s, uint32_t format) {
  undecodable_count(s.c, Undecodable::kMalformed, kSflowFlowVersion, format);
}

// An sFlow address: type, then 4 or 16 bytes. Returns false on an unknown type.
bool read_address(Reader& r, uint32_t& v4, uint8_t* v6, bool& is_v6) {
  const uint32_t type = r.u32();
  if (type == kAddressIpv4) {
    v4 = r.u32();
    is_v6 = false;
    return true;
  }
  if (type == kAddressIpv6) {
    const uint8_t* a = r.bytes(16);
    if (a != nullptr) std::memcpy(v6, a, 16);
    is_v6 = true;
    return true;
  }
  return false;
}

// The record's content as far as it is read; false when its own lengths do not hold.
bool flow_record(uint32_t format, Reader r, SampleFlow& out) {
  switch (format) {
    case kSampledHeader: {
      const uint32_t protocol = r.u32();
      r.u32();  // frame length: the octets are the IP packet's, as NetFlow's are
      r.u32();  // bytes stripped
      const uint32_t header_length = r.u32();
      const uint8_t* header = r.opaque(header_length);
      if (r.bad()) return false;
      if (out.has_packet) return true;
      const PacketParse parsed = sflow_parse_header(protocol, header, header_length, out.packet);
      if (parsed == PacketParse::kMalformed) return false;
      out.has_packet = parsed == PacketParse::kIp;
      return true;
    }
    case kSampledIpv4:
    case kSampledIpv6: {
      SampledPacket p{};
      p.ipv6 = format == kSampledIpv6;
      p.ip_length = r.u32();
      p.proto = static_cast<uint8_t>(r.u32());
      if (p.ipv6) {
        const uint8_t* a = r.bytes(32);
        if (a != nullptr) {
          std::memcpy(p.sip6, a, 16);
          std::memcpy(p.dip6, a + 16, 16);
        }
      } else {
        p.sip = r.u32();
        p.dip = r.u32();
      }
      p.sp = static_cast<uint16_t>(r.u32());
      p.dp = static_cast<uint16_t>(r.u32());
      p.flags = static_cast<uint8_t>(r.u32());
      p.tos = static_cast<uint8_t>(r.u32());
      if (r.bad()) return false;
      if (p.proto == 1 || p.proto == 58) {
        // These records carry ICMP type and code as the ports.
        p.dp = static_cast<uint16_t>(p.sp << 8 | (p.dp & 0xFF));
        p.sp = 0;
      }
      if (!out.has_packet) {
        out.packet = p;
        out.has_packet = true;
      }
      return true;
    }
    case kExtendedSwitch:
      // VLANs: the flow tables keep none; the record is only checked for its length.
      r.skip(16);
      return !r.bad();
    case kExtendedRouter: {
      if (!read_address(r, out.next_hop, out.next_hop6, out.next_hop_is_v6)) return false;
      out.src_mask = static_cast<uint8_t>(r.u32());
      out.dst_mask = static_cast<uint8_t>(r.u32());
      out.has_router = !r.bad();
      return out.has_router;
    }
    case kExtendedGateway: {
      uint32_t hop4 = 0;
      uint8_t hop6[16];
      bool hop_v6 = false;
      if (!read_address(r, hop4, hop6, hop_v6)) return false;
      r.u32();  // the router's own AS
      const uint32_t src_as = r.u32();
      r.u32();  // the peer AS: no flow field holds it
      const uint32_t segments = r.u32();
      uint32_t last_as = 0;
      // Each segment takes at least 8 bytes: a count beyond what is left cannot hold.
      if (segments > r.left() / 8) return false;
      for (uint32_t i = 0; i < segments && !r.bad(); ++i) {
        r.u32();  // set or sequence
        const uint32_t n = r.u32();
        if (n > r.left() / 4) return false;
        for (uint32_t j = 0; j < n; ++j) last_as = r.u32();
      }
      if (r.bad()) return false;
      out.src_as = src_as;
      out.dst_as = last_as;
      out.has_gateway = true;
      return true;
    }
    default:
      return true;  // skipped by its length
  }
}

uint32_t input_interface(uint32_t format, uint32_t value) {
  if (format != kInterfaceIndex || value == kUnknownInterface) return 0;
  return value;
}

// A dropped packet's output field holds a reason, a multicast one a count: neither is an interface.
uint32_t output_interface(uint32_t format, uint32_t value) {
  return input_interface(format, value);
}

void emit(DatagramState& s, const SampleFlow& sf, uint32_t in, uint32_t out) {
  WorkerCollector* c = s.c;
  FlowBody& f = c->flow;
  f = FlowBody{};
  f.ver = kSflowFlowVersion;
  f.rt = s.rt;
  f.st = s.arrival;
  f.et = s.arrival;
  const SampledPacket& p = sf.packet;
  f.bytes = p.ip_length;
  f.pck = 1;
  f.proto = p.proto;
  f.tos = p.tos;
  f.flags = p.flags;
  f.sp = p.sp;
  f.dp = p.dp;
  set_flow_sif(f, in);
  set_flow_dif(f, out);
  if (sf.has_router) {
    f.smask = sf.src_mask;
    f.dmask = sf.dst_mask;
  }
  if (sf.has_gateway) {
    set_flow_sas(f, sf.src_as);
    set_flow_das(f, sf.dst_as);
  }
  if (p.ipv6) {
    f.kind = kFlowIpv6;
    FlowExt& e = c->flow6;
    e = FlowExt{};
    e.kind = kFlowExtSlot;
    std::memcpy(e.sip6, p.sip6, 16);
    std::memcpy(e.dip6, p.dip6, 16);
    if (sf.has_router && sf.next_hop_is_v6) std::memcpy(e.nh6, sf.next_hop6, 16);
  } else {
    f.sip = p.sip;
    f.dip = p.dip;
    if (sf.has_router && !sf.next_hop_is_v6) f.nh = sf.next_hop;
  }
  s.callback(c);
}

void flow_sample(DatagramState& s, uint32_t format, Reader r) {
  const uint32_t sequence = r.u32();
  uint32_t in_format, in_value, out_format, out_value;
  uint32_t source = r.u32();
  if (format == kFlowSampleExpanded) source = source << 24 ^ r.u32();  // type, then index
  const uint32_t rate = r.u32();
  r.u32();  // sample pool
  const uint32_t drops = r.u32();
  if (format == kFlowSampleExpanded) {
    in_format = r.u32();
    in_value = r.u32();
    out_format = r.u32();
    out_value = r.u32();
  } else {
    const uint32_t in = r.u32();
    const uint32_t out = r.u32();
    in_format = in >> 30;
    in_value = in & 0x3FFFFFFF;
    out_format = out >> 30;
    out_value = out & 0x3FFFFFFF;
  }
  const uint32_t records = r.u32();
  // A record takes at least its 8-byte header, and a sample that samples 1 in 0 packets is no sample.
  if (r.bad() || rate == 0 || records > r.left() / 8) {
    malformed(s, format);
    return;
  }
  count_loss(s.c, sflow_note_sample(s.agent, source, sequence, drops));
  SampleFlow sf{};
  for (uint32_t i = 0; i < records; ++i) {
    const uint32_t record_format = r.u32();
    const uint32_t length = r.u32();
    const uint8_t* body = r.bytes(length);
    if (r.bad()) {
      malformed(s, format);
      return;
    }
    const uint32_t enterprise = record_format >> 12;
    if (enterprise != 0) continue;
    if (!flow_record(record_format, Reader(body, length), sf)) {
      malformed(s, record_format);
      return;
    }
  }
  if (!sf.has_packet) return;
  s.c->announced_rate = rate;
  emit(s, sf, input_interface(in_format, in_value), output_interface(out_format, out_value));
}

// Agents send all ones for a counter they do not keep: it counts as 0, not as 2^32 - 1 packets.
uint64_t known(uint32_t v) {
  return v == 0xFFFFFFFFu ? 0 : v;
}
uint64_t known64(uint64_t v) {
  return v == ~uint64_t{0} ? 0 : v;
}
uint64_t u64(Reader& r) {
  const uint64_t high = r.u32();
  return high << 32 | r.u32();
}

// The generic interface counters: false when the record is too short for them.
bool generic_interface(DatagramState& s, Reader r) {
  if (r.left() < kGenericInterfaceLength) return false;
  SflowInterfaceKey key{s.key.collector, {}, s.key.sub_agent, 0};
  std::memcpy(key.agent, s.key.agent, sizeof key.agent);
  SflowInterfaceCounters n{};
  key.if_index = r.u32();
  r.u32();  // ifType
  n.speed = known64(u64(r));
  r.u32();  // ifDirection
  r.u32();  // ifStatus
  n.in_octets = known64(u64(r));
  n.in_packets = known(r.u32());
  n.in_packets += known(r.u32());
  n.in_packets += known(r.u32());
  n.in_discards = known(r.u32());
  n.in_errors = known(r.u32());
  r.u32();  // unknown protocols
  n.out_octets = known64(u64(r));
  n.out_packets = known(r.u32());
  n.out_packets += known(r.u32());
  n.out_packets += known(r.u32());
  n.out_discards = known(r.u32());
  n.out_errors = known(r.u32());
  if (!sflow_interface_note(key, n, s.arrival)) {
    for (CounterSet* c : {&s.c->counters.total, &s.c->counters.hour}) c->num_sflow_if_refused++;
  }
  return true;
}

void counter_sample(DatagramState& s, uint32_t format, Reader r) {
  r.u32();  // sequence: a lost counter sample loses nothing that the next one does not bring
  r.u32();  // source id (type and index in one word, or the type)
  if (format == kCounterSampleExpanded) r.u32();  // source index
  const uint32_t records = r.u32();
  if (r.bad() || records > r.left() / 8) {
    malformed(s, format);
    return;
  }
  for (uint32_t i = 0; i < records; ++i) {
    const uint32_t record_format = r.u32();
    const uint32_t length = r.u32();
    const uint8_t* body = r.bytes(length);
    if (r.bad()) {
      malformed(s, format);
      return;
    }
    if (record_format != kGenericInterface) continue;  // other formats and enterprises are not read
    if (!generic_interface(s, Reader(body, length))) {
      malformed(s, record_format);
      return;
    }
  }
}

}  // namespace

bool sflow_recognised(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length < 8 || be32(data) != kSflowVersion) return false;
  const uint32_t type = be32(data + 4);
  return type == kAddressIpv4 || type == kAddressIpv6;
}

ExporterAddress sflow_device_address(const uint8_t* data, uint32_t length, const ExporterAddress& source) {
  if (!sflow_recognised(data, length)) return source;
  if (be32(data + 4) == kAddressIpv4) return length < 12 ? source : exporter_from_v4(be32(data + 8));
  if (length < 24) return source;
  ExporterAddress agent{};
  std::memcpy(agent.bytes, data + 8, sizeof agent.bytes);
  // An IPv4-mapped agent address is the IPv4 agent it names.
  return exporter_is_v4(agent) ? exporter_from_v4(exporter_v4(agent)) : agent;
}

int decode_sflow(WorkerCollector* c, FlowCallback callback) {
  if (!sflow_recognised(c->data, c->length)) return -1;
  Reader r(c->data + 8, c->length - 8);
  const bool agent_v6 = be32(c->data + 4) == kAddressIpv6;
  DatagramState s{c, callback, exporter_v4(c->exporter), process_flow_now(), nullptr, {c->id, {}, 0}};
  SflowAgentKey& key = s.key;
  if (agent_v6) {
    const uint8_t* a = r.bytes(16);
    if (a != nullptr) std::memcpy(key.agent, a, 16);
  } else {
    s.rt = r.u32();
    key.agent[10] = 0xFF;
    key.agent[11] = 0xFF;
    for (int i = 0; i < 4; ++i) key.agent[12 + i] = static_cast<uint8_t>(s.rt >> (24 - 8 * i));
  }
  key.sub_agent = r.u32();
  const uint32_t sequence = r.u32();
  r.u32();  // agent uptime: the flows' times are their arrival
  const uint32_t samples = r.u32();
  if (r.bad()) {
    undecodable_count(c, Undecodable::kCutShort, kSflowFlowVersion, 0);
    return -1;
  }
  s.agent = sflow_agent(key);
  count_loss(c, sflow_note_datagram(s.agent, sequence));
  for (uint32_t i = 0; i < samples; ++i) {
    if (r.left() == 0) {
      // Fewer samples than the header counts: those that came are sound.
      malformed(s, 0);
      return -1;
    }
    const uint32_t format = r.u32();
    const uint32_t length = r.u32();
    const uint8_t* body = r.bytes(length);
    if (r.bad()) {
      malformed(s, format);
      return -1;
    }
    if (format == kFlowSample || format == kFlowSampleExpanded) flow_sample(s, format, Reader(body, length));
    if (format == kCounterSample || format == kCounterSampleExpanded)
      counter_sample(s, format, Reader(body, length));
  }
  return 0;
}
