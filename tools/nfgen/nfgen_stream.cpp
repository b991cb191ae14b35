#include "nfgen_stream.h"

#include <algorithm>

namespace {

// Boot times come from their own stream so that adding an exporter leaves the flows alone.
constexpr uint64_t kBootSeedMix = 0x6E666765'6E626F6Full;

bool version_ok(int v) {
  return v == 1 || v == 5 || v == 6 || v == 7 || v == 9 || v == 10 || v == kNfSflow;
}

bool templated(int v) {
  return v == 9 || v == 10;
}

NfV9Extras due_extras(const NfStream& s, const NfStreamExporter& e, int version) {
  const uint32_t every = s.cfg.template_every;
  const uint64_t sent = version == 10 ? e.v10_data_datagrams : e.v9_data_datagrams;
  const bool due = every == 0 ? sent == 0 : sent % every == 0;
  return {due, due && s.cfg.v9_options};
}

// The encoder of the version, with the layouts the stream was configured with; sFlow, which also
// needs its agent and sample count, is built apart.
int encode_datagram(const NfStream& s, int version, const NfHeader& h, NfV9Extras x,
                    std::span<const NfFlow> flows, std::span<uint8_t> out) {
  if (version == 10) return nf_encode_v10(h, s.cfg.v10, s.cfg.layout.sampling_interval, x, flows, out);
  return nf_encode(version, h, s.cfg.layout, x, flows, out);
}

}  // namespace

NfSflowAgent nf_stream_sflow_agent(const NfStreamConfig& cfg, size_t exporter) {
  NfSflowAgent a;
  a.ipv6 = cfg.sflow_agent6;
  a.ipv4 = cfg.sflow_agents.empty() ? 0x7F000001u
                                    : cfg.sflow_agents[std::min(exporter, cfg.sflow_agents.size() - 1)];
  const uint8_t prefix[6] = {0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff};
  std::copy(prefix, prefix + 6, a.ipv6_addr);
  const uint32_t n = static_cast<uint32_t>(exporter) + 1;
  for (int i = 0; i < 4; ++i) a.ipv6_addr[12 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  a.sub_agent = cfg.source_id;
  return a;
}

int nf_stream_init(NfStream& s, const NfStreamConfig& cfg, int64_t start_s) {
  if (cfg.versions.empty() || cfg.exporters == 0) return kNfErrBadArg;
  for (int v : cfg.versions) {
    if (!version_ok(v)) return kNfErrBadArg;
    if (cfg.flows_per_datagram == 0) continue;
    if (v == 9    ? nf_v9_datagram_length(cfg.layout, {true, cfg.v9_options}, cfg.flows_per_datagram) < 0
        : v == 10 ? nf_v10_datagram_length(cfg.v10, {true, cfg.v9_options}, cfg.flows_per_datagram) < 0
        : v == kNfSflow ? cfg.flows_per_datagram >
                              nf_sflow_flows_fitting(cfg.sflow, nf_stream_sflow_agent(cfg, 0), kNfMaxDatagram)
                        : cfg.flows_per_datagram > static_cast<uint32_t>(nf_max_flows(v))) {
      return kNfErrBadArg;
    }
  }
  if (nf_v9_datagram_length(cfg.layout, {}, 1) < 0) return kNfErrBadArg;
  if (nf_v10_datagram_length(cfg.v10, {}, 1) < 0) return kNfErrBadArg;
  if (cfg.sflow.rate == 0 || cfg.sflow.vlans > 2 || cfg.sflow.interfaces == 0) return kNfErrBadArg;
  s.cfg = cfg;
  nf_rng_seed(s.rng, cfg.seed);
  NfRng boot_rng;
  nf_rng_seed(boot_rng, cfg.seed ^ kBootSeedMix);
  s.exporters.assign(cfg.exporters, NfStreamExporter{});
  for (NfStreamExporter& e : s.exporters) {
    e.boot_s = nf_exporter_boot(boot_rng, start_s);
    // As if one data datagram had followed the last template.
    if (cfg.templates_known) e.v9_data_datagrams = e.v10_data_datagrams = 1;
  }
  s.flows.assign(kNfMaxDatagram / nf_v9_record_length(NfV9Layout{}) + 1, NfFlow{});
  s.planned = 0;
  s.generated = 0;
  return 0;
}

NfNext nf_stream_peek(const NfStream& s, uint64_t flows_left) {
  NfNext n;
  const size_t ne = s.exporters.size();
  n.exporter = s.planned % ne;
  n.version = s.cfg.versions[(s.planned / ne) % s.cfg.versions.size()];
  uint64_t count = s.cfg.flows_per_datagram;
  if (count == 0) {
    if (templated(n.version)) {
      const NfV9Extras with_data =
          s.cfg.template_alone ? NfV9Extras{} : due_extras(s, s.exporters[n.exporter], n.version);
      count = n.version == 10 ? nf_v10_flows_fitting(s.cfg.v10, with_data, kNfV9Budget)
                              : nf_v9_flows_fitting(s.cfg.layout, with_data, kNfV9Budget);
    } else if (n.version == kNfSflow) {
      count = nf_sflow_flows_fitting(s.cfg.sflow, nf_stream_sflow_agent(s.cfg, n.exporter), kNfV9Budget);
    } else {
      count = static_cast<uint64_t>(nf_max_flows(n.version));
    }
  }
  if (flows_left != 0) count = std::min(count, flows_left);
  n.flows = static_cast<uint32_t>(count);
  return n;
}

int nf_stream_build(NfStream& s, uint64_t flows_left, int64_t clock_ms, std::span<uint8_t> first,
                    std::span<uint8_t> second, NfBuilt out[2]) {
  const NfNext next = nf_stream_peek(s, flows_left);
  NfStreamExporter& e = s.exporters[next.exporter];
  NfHeader h;
  nf_header_clock(e.boot_s, clock_ms, h);
  h.source_id = s.cfg.source_id;
  h.engine_id = static_cast<uint8_t>(next.exporter);

  int built = 0;
  std::span<uint8_t> data_buf = first;
  NfV9Extras with_data;
  if (templated(next.version)) {
    const NfV9Extras due = due_extras(s, e, next.version);
    if (s.cfg.template_alone) {
      if (due.data_template || due.options) {
        h.sequence = next.version == 9 ? e.v9_seq : e.flow_seq[10];
        const int len = encode_datagram(s, next.version, h, due, {}, first);
        if (len < 0) return len;
        if (next.version == 9) e.v9_seq++;
        out[0] = NfBuilt{next.exporter, next.version, 0, 0, 0, due.data_template, static_cast<size_t>(len)};
        built = 1;
        data_buf = second;
      }
    } else {
      with_data = due;
    }
  }

  NfBuilt& b = out[built];
  b = NfBuilt{next.exporter, next.version, next.flows, 0, 0, with_data.data_template, 0};
  // Version 9 flows name the samplers in turn; the options announce each one's rate.
  const uint32_t samplers = next.version == 9 ? s.cfg.layout.sampler_count : 0;
  for (uint32_t k = 0; k < next.flows; ++k) {
    NfFlow& f = s.flows[k];
    nf_flow_make(s.cfg.shape, s.rng, e.boot_s, h.unix_secs, f);
    f.sampler = samplers > 0 ? static_cast<uint8_t>((s.generated + k) % samplers + 1) : 0;
    uint64_t rate =
        samplers > 0 && s.cfg.v9_options ? s.cfg.layout.sampler_rates[f.sampler - 1] : uint64_t{1};
    // An sFlow sample is one packet of the flow's size per packet, sampled 1 in the rate.
    uint64_t bytes = f.bytes;
    uint64_t packets = f.pck;
    if (next.version == kNfSflow) {
      rate = s.cfg.sflow.rate;
      bytes = nf_sflow_ip_length(f);
      packets = 1;
    }
    b.bytes += bytes;
    b.packets += packets;
    b.bytes_scaled += bytes * rate;
    b.packets_scaled += packets * rate;
    if (f.ipv6) {
      b.flows6++;
      b.bytes6 += bytes;
      b.packets6 += packets;
    }
  }
  if (next.version == kNfSflow) {
    h.sequence = e.sflow_seq;
    const int len = nf_encode_sflow(h, s.cfg.sflow, nf_stream_sflow_agent(s.cfg, next.exporter),
                                    e.sflow_samples, {s.flows.data(), next.flows}, data_buf);
    if (len < 0) return len;
    b.len = static_cast<size_t>(len);
    if (s.cfg.sflow.counters) {
      b.if_index = nf_sflow_if_index(s.cfg.sflow, e.sflow_seq);
      b.if_round = nf_sflow_if_round(s.cfg.sflow, e.sflow_seq);
    }
    e.sflow_seq++;
    e.sflow_samples += next.flows;
    s.generated += next.flows;
    s.planned++;
    return built + 1;
  }
  h.sequence = next.version == 9 ? e.v9_seq : e.flow_seq[next.version];
  const int len = encode_datagram(s, next.version, h, with_data, {s.flows.data(), next.flows}, data_buf);
  if (len < 0) return len;
  b.len = static_cast<size_t>(len);
  if (next.version == 9) {
    e.v9_seq++;
    e.v9_data_datagrams++;
  } else if (next.version == 10) {
    e.flow_seq[10] += next.flows;
    e.v10_data_datagrams++;
  } else {
    e.flow_seq[next.version] += next.flows;
  }
  s.generated += next.flows;
  s.planned++;
  return built + 1;
}
