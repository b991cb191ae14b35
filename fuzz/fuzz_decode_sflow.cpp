// sFlow version 5 datagrams through the decoder and the per-flow step.
//
// The first byte picks whether the collector has a device with a rate and whether the input is a raw
// datagram or a recipe from which a well-framed one is built: lengths that hold, so that the sample
// and record contents (sampled headers with VLAN stacks, IP options and extension chains, extended
// records, and counter samples with generic interface and other counter records) are reached, with
// a chance of one length left as the input gives it. The interfaces that counter samples leave are
// checked against their bound.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "byte_writer.h"
#include "decode/decode_sflow.h"
#include "flow/process_flow.h"
#include "decode/sflow_counters.h"
#include "collector/worker_collector.h"
#include "core/log.h"

namespace {

void drain(WorkerCollector*, FlowBatch* batch) {
  batch->count = 0;
}

void check_flow(WorkerCollector* c) {
  if (c->flow.ver != kSflowFlowVersion) __builtin_trap();
  if (c->flow.kind == kFlowIpv6 && (c->flow6.kind != kFlowExtSlot || c->flow.sip != 0 || c->flow.dip != 0)) {
    __builtin_trap();
  }
  if (c->flow.kind != 0 && c->flow.kind != kFlowIpv6) __builtin_trap();
  if (c->flow.pck != 1 || c->announced_rate == 0) __builtin_trap();
  process_flow(c);
}

class Recipe {
 public:
  Recipe(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool more() const { return i_ < n_; }
  uint8_t next() { return i_ < n_ ? p_[i_++] : 0; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t i_ = 0;
};

using test_support::put16;
using test_support::put32;

// Sets the 32-bit length at `at` to what follows it, or to a byte of the recipe now and then.
void close(std::vector<uint8_t>& out, size_t at, Recipe& r) {
  uint32_t length = static_cast<uint32_t>(out.size() - at - 4);
  const uint8_t spoil = r.next();
  if (spoil == 0xFF) length = r.next() * 4u + r.next();
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
}

void raw_bytes(std::vector<uint8_t>& out, Recipe& r, uint32_t n) {
  for (uint32_t i = 0; i < n && r.more(); ++i) out.push_back(r.next());
}

// A sampled packet: link header with tags, then IPv4 or IPv6 with options or extensions, then bytes.
void packet(std::vector<uint8_t>& out, Recipe& r, uint32_t protocol) {
  static const uint16_t kTypes[8] = {0x0800, 0x86DD, 0x8100, 0x88A8, 0x9100, 0x0806, 0x0800, 0x86DD};
  const uint8_t shape = r.next();
  bool v6 = protocol == 12;
  if (protocol == 1) {
    for (int i = 0; i < 12; ++i) out.push_back(0x02);
    const uint32_t tags = shape % 12;
    for (uint32_t t = 0; t < tags; ++t) {
      put16(out, kTypes[2 + r.next() % 3]);
      put16(out, 100);
    }
    const uint16_t type = kTypes[(shape >> 4) % 8];
    put16(out, type);
    v6 = type == 0x86DD;
  }
  if (v6) {
    out.push_back(0x60);
    out.push_back(0);
    put16(out, 0);
    put16(out, r.next() * 8u);
    static const uint8_t kNext[8] = {0, 43, 60, 44, 6, 17, 58, 0};
    out.push_back(kNext[r.next() % 8]);
    out.push_back(64);
    raw_bytes(out, r, 32);
    const uint32_t extensions = r.next() % 12;
    for (uint32_t e = 0; e < extensions; ++e) {
      out.push_back(kNext[r.next() % 8]);
      out.push_back(r.next() % 4);
      raw_bytes(out, r, 6);
    }
  } else {
    out.push_back(static_cast<uint8_t>(0x40 | (r.next() & 0x0F)));
    raw_bytes(out, r, 19);
  }
  raw_bytes(out, r, r.next() % 48);
}

void record(std::vector<uint8_t>& out, Recipe& r) {
  static const uint32_t kFormats[8] = {1, 1, 3, 4, 1001, 1002, 1003, 2};
  const uint8_t pick = r.next();
  put32(out, kFormats[pick % 8]);
  const size_t at = out.size();
  put32(out, 0);
  switch (kFormats[pick % 8]) {
    case 1: {
      static const uint32_t kProtocols[4] = {1, 11, 12, 7};
      const uint32_t protocol = kProtocols[(pick >> 3) % 4];
      put32(out, protocol);
      put32(out, 1500);
      put32(out, 4);
      const size_t header_at = out.size();
      put32(out, 0);
      packet(out, r, protocol);
      close(out, header_at, r);
      while (out.size() % 4 != 0) out.push_back(0);
      break;
    }
    case 1002:
    case 1003:
      put32(out, 1 + (pick >> 7));
      raw_bytes(out, r, r.next() % 64);
      break;
    default:
      raw_bytes(out, r, r.next() % 64);
      break;
  }
  close(out, at, r);
}

// A counter sample (compact or expanded): generic interface records of 88 bytes (now and then of
// another length) among records of other formats.
void counter_sample(std::vector<uint8_t>& out, Recipe& r, bool expanded, uint32_t sequence) {
  put32(out, expanded ? 4 : 2);
  const size_t at = out.size();
  put32(out, 0);
  put32(out, sequence);
  put32(out, r.next());
  if (expanded) put32(out, r.next());
  const uint32_t records = r.next() % 5;
  put32(out, records);
  for (uint32_t i = 0; i < records; ++i) {
    static const uint32_t kFormats[4] = {1, 1, 2, 0x0000F001};
    const uint8_t pick = r.next();
    put32(out, kFormats[pick % 4]);
    const size_t record_at = out.size();
    put32(out, 0);
    uint32_t length = kFormats[pick % 4] == 1 ? 88 : r.next() % 64;
    if ((pick & 0x80) != 0) length = r.next() % 96;
    raw_bytes(out, r, length);
    while (out.size() % 4 != 0) out.push_back(0);
    close(out, record_at, r);
  }
  close(out, at, r);
}

std::vector<uint8_t> build(Recipe r) {
  std::vector<uint8_t> out;
  const uint8_t head = r.next();
  put32(out, 5);
  put32(out, (head & 1) != 0 ? 2 : 1);
  raw_bytes(out, r, (head & 1) != 0 ? 16 : 4);
  put32(out, 0);
  put32(out, 1);
  put32(out, 1000);
  const size_t count_at = out.size();
  put32(out, 0);
  uint32_t samples = 0;
  while (r.more()) {
    const uint8_t kind = r.next();
    const bool expanded = (kind & 1) != 0;
    if ((kind & 0x60) == 0x60) {
      counter_sample(out, r, expanded, samples++);
      continue;
    }
    put32(out, (kind & 2) != 0 ? 2 : expanded ? 3 : 1);
    const size_t at = out.size();
    put32(out, 0);
    put32(out, samples);
    if (expanded) put32(out, 0);
    put32(out, kind >> 2);
    put32(out, (kind & 0x80) != 0 ? 0 : 1 + r.next());  // rate
    put32(out, 0);
    put32(out, 0);
    if (expanded) {
      put32(out, r.next() % 3);
      put32(out, r.next());
    }
    put32(out, static_cast<uint32_t>(r.next()) << 24 | r.next());
    put32(out, static_cast<uint32_t>(r.next()) << 24 | r.next());
    const uint32_t records = r.next() % 5;
    put32(out, records);
    for (uint32_t i = 0; i < records; ++i) record(out, r);
    close(out, at, r);
    samples++;
  }
  // Now and then more samples counted than sent.
  const uint32_t count = samples + (head >> 6);
  for (int i = 0; i < 4; ++i) out[count_at + i] = static_cast<uint8_t>(count >> (24 - 8 * i));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* batch = new FlowBatch();
  static auto* c = [] {
    log_set_level(-1);
    auto* w = new WorkerCollector();
    w->batch = batch;
    return w;
  }();
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  batch->count = 0;
  batch->flush = drain;
  c->matched_device = -1;
  c->device_count = 0;
  if (selector & 0x4) {
    c->devices[0] = DeviceEntry{exporter_from_v4(0x7F000001), (selector >> 4) & 0x3, selector >> 6, 0};
    c->device_count = 1;
    c->matched_device = 0;
  }
  c->exporter = exporter_from_v4(0x7F000001);
  // Exactly the datagram's bytes in their own block, so that any read past its end is caught.
  std::vector<uint8_t> datagram =
      (selector & 0x1) != 0 ? build(Recipe(data + 1, size - 1)) : std::vector<uint8_t>(data + 1, data + size);
  datagram.shrink_to_fit();
  c->data = datagram.data();
  c->length = static_cast<uint32_t>(datagram.size());
  c->id = selector >> 3;  // interfaces of several collectors, so that both bounds are reached
  decode_sflow(c, check_flow);
  if (sflow_interfaces_kept(c->id) > kMaxSflowInterfacesPerCollector) __builtin_trap();
  return 0;
}
