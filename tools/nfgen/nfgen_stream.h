// The datagram sequence of a generator run, apart from sockets and pacing: which exporter and
// version each datagram has, when version 9 templates go out, sequence numbers and the flows.
// For a given configuration and export clock the bytes are always the same.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nfgen_encode.h"
#include "nfgen_flowgen.h"

struct NfStreamConfig {
  std::vector<int> versions{5};     // rotated per datagram of each exporter
  size_t exporters = 1;             // datagrams go round-robin over the exporters
  uint32_t flows_per_datagram = 0;  // 0: as many as fit (version 9: within 1400 bytes)
  uint32_t template_every = 20;     // version 9 data datagrams of an exporter per template; 0: first only
  bool template_alone = false;      // templates in a datagram of their own
  bool v9_options = false;          // options template and data along with every template
  bool templates_known = false;     // the receiver has the templates: none in the first datagram
  uint32_t source_id = 0;
  NfV9Layout layout;
  NfV10Layout v10;  // IPFIX: options with sampling follow v9_options, templates template_every
  NfShape shape;    // must have passed nf_shape_prepare
  uint64_t seed = 1;
  NfSflowLayout sflow;
  // sFlow agent addresses, one per exporter (the last repeats); empty: 127.0.0.1. With sflow_agent6
  // exporter i is the IPv6 agent 2001:db8:ffff::i+1 instead.
  std::vector<uint32_t> sflow_agents;
  bool sflow_agent6 = false;
};

struct NfStreamExporter {
  int64_t boot_s = 0;
  uint32_t flow_seq[11] = {};  // v5/v6/v7/v10: flows exported so far, per version
  uint32_t v9_seq = 0;         // v9: datagrams exported so far
  uint64_t v9_data_datagrams = 0;
  uint64_t v10_data_datagrams = 0;
  uint32_t sflow_seq = 0;      // sFlow: datagrams exported so far
  uint32_t sflow_samples = 0;  // and flow samples
};

struct NfStream {
  NfStreamConfig cfg;
  NfRng rng;
  std::vector<NfStreamExporter> exporters;
  std::vector<NfFlow> flows;  // scratch for one datagram
  uint64_t planned = 0;       // data datagrams built
  uint64_t generated = 0;     // flows built
};

// The next data datagram, worked out without changing the stream.
struct NfNext {
  size_t exporter = 0;
  int version = 0;
  uint32_t flows = 0;
};

// One datagram as built, for the caller's counts.
struct NfBuilt {
  size_t exporter = 0;
  int version = 0;
  uint32_t flows = 0;
  uint64_t bytes = 0;
  uint64_t packets = 0;
  bool with_template = false;  // carries the version 9 or 10 data template
  size_t len = 0;
  uint32_t flows6 = 0;  // of which IPv6 flows, with their bytes and packets
  uint64_t bytes6 = 0;
  uint64_t packets6 = 0;
  // Bytes and packets times the rate of the sampler each flow names, as announced (1 without one).
  uint64_t bytes_scaled = 0;
  uint64_t packets_scaled = 0;
  // sFlow: the interface and round of the datagram's counter sample (0: none).
  uint32_t if_index = 0;
  uint32_t if_round = 0;
};

// The sFlow agent of exporter i.
NfSflowAgent nf_stream_sflow_agent(const NfStreamConfig& cfg, size_t exporter);

constexpr size_t kNfV9Budget = 1400;

// Boot times of the exporters are drawn from the --seed value, relative to start_s. Returns 0, or
// kNfErrBadArg when a version is unknown or the flows per datagram do not fit a version.
int nf_stream_init(NfStream& s, const NfStreamConfig& cfg, int64_t start_s);

// flows_left caps the flow count (0: no cap).
NfNext nf_stream_peek(const NfStream& s, uint64_t flows_left);

// Builds the next data datagram, preceded by a template-only datagram when templates travel alone
// and are due. Datagrams are built in sending order, the first into `first`, a second one into
// `second`, and described in out[]. clock_ms is the export clock in epoch milliseconds.
// Returns the number of datagrams built (1 or 2), or a negative nf_encode result.
int nf_stream_build(NfStream& s, uint64_t flows_left, int64_t clock_ms, std::span<uint8_t> first,
                    std::span<uint8_t> second, NfBuilt out[2]);
