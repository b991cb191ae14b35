// NetFlow export datagram builders (versions 1, 5, 6, 7 and 9) and IPFIX (version 10).
// Every builder writes one complete datagram into a caller buffer, big-endian as on the wire,
// and allocates nothing, so benchmarks and tests can call it per datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// One flow as an exporter holds it: times are router uptime in milliseconds.
struct NfFlow {
  uint32_t sip = 0;
  uint32_t dip = 0;
  uint32_t nh = 0;
  uint64_t bytes = 0;  // versions 1-7 and a 4-byte IN_BYTES carry the low 32 bits
  uint32_t pck = 0;
  uint32_t first = 0;  // sysUptime of the first packet
  uint32_t last = 0;   // sysUptime of the last packet
  uint32_t sif = 0;    // versions 1-7 and a 2-byte field carry the low 16 bits
  uint32_t dif = 0;
  uint16_t sp = 0;
  uint16_t dp = 0;   // ICMP: type * 256 + code
  uint32_t sas = 0;  // versions 1-7 and a 2-byte field carry the low 16 bits
  uint32_t das = 0;
  uint8_t proto = 0;
  uint8_t tos = 0;
  uint8_t flags = 0;
  uint8_t smask = 0;
  uint8_t dmask = 0;
  // Versions 9 and 10: an IPv6 flow goes out in records of the IPv6 template, with these addresses
  // (network order) in place of sip, dip and nh, and smask/dmask as prefix lengths.
  bool ipv6 = false;
  uint8_t sip6[16] = {};
  uint8_t dip6[16] = {};
  uint8_t nh6[16] = {};
  // Version 9 with samplers in the layout: the FLOW_SAMPLER_ID (1 to sampler_count) the record names.
  uint8_t sampler = 0;
};

// Export header values that are not derived from the records.
struct NfHeader {
  uint32_t sys_uptime = 0;  // milliseconds since the exporter booted
  uint32_t unix_secs = 0;
  uint32_t unix_nsecs = 0;
  uint32_t sequence = 0;    // v5/v6/v7: flows exported before this datagram; v9: datagrams before it
  uint32_t source_id = 0;   // v9 only
  uint8_t engine_type = 0;  // v5/v6
  uint8_t engine_id = 0;    // v5/v6
};

constexpr int kNfPadAlign = -1;
constexpr uint32_t kNfMaxSamplers = 8;  // NfV9Layout::padding: pad the data flowset to a 4-byte boundary

// Shape of the version 9 data every datagram of one exporter uses.
struct NfV9Layout {
  bool bytes8 = false;             // IN_BYTES as an 8-byte field
  bool count_flowsets = false;     // header count = flowsets; otherwise records as RFC 3954 defines it
  int padding = 0;                 // zero bytes after the last data record, or kNfPadAlign
  uint32_t sampling_interval = 1;  // value carried by the options data record
  bool wide = false;               // 4-byte AS numbers and interface indexes
  // Datagrams may carry IPv6 flows: the template flowset describes both templates, and sizes are
  // planned for IPv6 records.
  bool ipv6 = false;
  // Samplers 1 to sampler_count: data records end in a FLOW_SAMPLER_ID (48) of one byte, and the
  // options announce each sampler's rate (FLOW_SAMPLER_ID, FLOW_SAMPLER_MODE 49 and
  // FLOW_SAMPLER_RANDOM_INTERVAL 50) in records of an options template of their own.
  uint32_t sampler_count = 0;
  uint32_t sampler_rates[kNfMaxSamplers] = {};
};

// Sets a version 9 datagram carries besides its data flowset.
struct NfV9Extras {
  bool data_template = false;  // template flowset (id 0) describing the data records
  bool options = false;        // options template flowset (id 1) and one options data record
};

constexpr int kNfMaxDatagram = 65507;  // largest UDP payload over IPv4
constexpr uint16_t kNfV9TemplateId = 256;
constexpr uint16_t kNfV9TemplateId8 = 257;  // same fields with an 8-byte IN_BYTES
constexpr uint16_t kNfV9OptionsTemplateId = 258;
constexpr uint16_t kNfV9TemplateIdWide = 259;  // 260 with an 8-byte IN_BYTES
constexpr uint16_t kNfV9TemplateId6 = 261;     // IPv6: 262 bytes8, 263 wide, 264 both
constexpr uint16_t kNfV9SamplerOptionsTemplateId = 265;
constexpr uint16_t kNfV9SamplerTemplateStep = 16;  // added to the data template ids with samplers

// Results of the builders besides a positive datagram length.
constexpr int kNfErrTooMany = -1;  // more records than the format allows
constexpr int kNfErrNoRoom = -2;   // the buffer is too small
constexpr int kNfErrBadArg = -3;   // unknown version, bad padding or an empty version 9 datagram

int nf_header_length(int version);  // 16, 24, 24, 24, 20; 0 for other versions
int nf_record_length(int version);  // 48, 48, 52, 52; 0 for version 9 and others
int nf_max_flows(int version);      // most records a fixed-format datagram may carry: 24, 30, 27, 27

int nf_encode_v1(const NfHeader& h, std::span<const NfFlow> flows, std::span<uint8_t> out);
int nf_encode_v5(const NfHeader& h, std::span<const NfFlow> flows, std::span<uint8_t> out);
int nf_encode_v6(const NfHeader& h, std::span<const NfFlow> flows, std::span<uint8_t> out);
int nf_encode_v7(const NfHeader& h, std::span<const NfFlow> flows, std::span<uint8_t> out);

int nf_v9_record_length(const NfV9Layout& layout);   // 45, or 49 with bytes8; 53/57 wide; +1 with samplers
int nf_v9_record_length6(const NfV9Layout& layout);  // the IPv6 record: 36 bytes more
int nf_v9_template_id(const NfV9Layout& layout);
int nf_v9_template_id6(const NfV9Layout& layout);
// Bytes of the datagram nf_encode_v9 would build, or kNfErrBadArg.
int nf_v9_datagram_length(const NfV9Layout& layout, NfV9Extras extras, size_t flows);
// Most records that fit in a datagram of at most budget bytes with the given extras (0 if none).
size_t nf_v9_flows_fitting(const NfV9Layout& layout, NfV9Extras extras, size_t budget);
// Order within the datagram: template(s), options template, options data, IPv4 data, IPv6 data.
int nf_encode_v9(const NfHeader& h, const NfV9Layout& layout, NfV9Extras extras,
                 std::span<const NfFlow> flows, std::span<uint8_t> out);

// How an IPFIX exporter gives the flow times.
enum class NfV10Times {
  kMillis,       // flowStart/EndMilliseconds (152, 153)
  kSeconds,      // flowStart/EndSeconds (150, 151)
  kMicros,       // flowStart/EndMicroseconds (154, 155), NTP format
  kNanos,        // flowStart/EndNanoseconds (156, 157), NTP format
  kDeltaMicros,  // flowStart/EndDeltaMicroseconds (158, 159) before the export time
  kUptime,       // flowStart/EndSysUpTime (22, 21) with systemInitTimeMilliseconds (160)
};

// Shape of the IPFIX data every message of one exporter uses.
struct NfV10Layout {
  NfV10Times times = NfV10Times::kMillis;
  uint32_t counter_bytes = 8;  // octetDeltaCount and packetDeltaCount, 1 to 8 (reduced-size below 8)
  bool variable = false;       // an interfaceName (82) of variable length: 1-byte and 3-byte forms
  bool enterprise = false;     // enterprise elements before and after the counters
  // Messages may carry IPv6 flows (NfFlow::ipv6): the template set describes both templates, the
  // IPv6 flows go in a data set of their own, and sizes are planned for IPv6 records.
  bool ipv6 = false;
};

constexpr uint16_t kNfV10TemplateId = 256;
constexpr uint16_t kNfV10TemplateId6 = 257;
constexpr uint16_t kNfV10OptionsTemplateId = 258;

// Most bytes one record takes, and the message the encoder would build (kNfErrBadArg, kNfErrTooMany).
int nf_v10_record_length_max(const NfV10Layout& layout);
int nf_v10_datagram_length(const NfV10Layout& layout, NfV9Extras extras, size_t flows);
size_t nf_v10_flows_fitting(const NfV10Layout& layout, NfV9Extras extras, size_t budget);
// One IPFIX message: template set, options template set with its sampling data (samplingPacket-
// Interval 1 and samplingPacketSpace sampling_interval - 1), then the data set. The header's
// observation domain is h.source_id, its sequence number h.sequence. kNfErrBadArg also when a
// counter does not fit the reduced size.
int nf_encode_v10(const NfHeader& h, const NfV10Layout& layout, uint32_t sampling_interval, NfV9Extras extras,
                  std::span<const NfFlow> flows, std::span<uint8_t> out);

// Dispatches on version (1, 5, 6, 7, 9); layout and extras matter for version 9 only.
int nf_encode(int version, const NfHeader& h, const NfV9Layout& layout, NfV9Extras extras,
              std::span<const NfFlow> flows, std::span<uint8_t> out);

// sFlow version 5: every flow becomes one flow sample of one packet, the flow's bytes per packet
// long (nf_sflow_ip_length), sampled 1 in `rate`.
constexpr int kNfSflow = 105;  // the export version nfgen and the collector use for sFlow

struct NfSflowLayout {
  uint32_t rate = 1;        // the sampling rate every flow sample announces
  uint32_t vlans = 0;       // 802.1Q tags in the sampled Ethernet header, 0 to 2 (2: 802.1ad outer)
  bool expanded = false;    // expanded flow samples (format 3) with 32-bit interfaces
  bool extended = false;    // switch (1001), router (1002) and gateway (1003) records
  bool counters = false;    // a generic interface counter sample leads every datagram
  uint32_t interfaces = 1;  // the counter samples go round the ifIndexes 1 to this
  bool ip_records = false;  // sampled IPv4/IPv6 records (3, 4) instead of sampled headers
};

struct NfSflowAgent {
  bool ipv6 = false;
  uint32_t ipv4 = 0;  // host order
  uint8_t ipv6_addr[16] = {};
  uint32_t sub_agent = 0;
};

// The generic interface counters the counter sample of round `round` (1 for the interface's first
// report) of interface `if_index` carries: every counter grows with the round, the octets beyond 32
// bits.
struct NfSflowIfCounters {
  uint64_t speed;
  uint64_t in_octets;
  uint32_t in_ucast, in_mcast, in_bcast, in_discards, in_errors;
  uint64_t out_octets;
  uint32_t out_ucast, out_mcast, out_bcast, out_discards, out_errors;
};
NfSflowIfCounters nf_sflow_if_counters(uint32_t if_index, uint32_t round);
// Which interface and round the counter sample of an exporter's datagram `sequence` (from 0) has.
uint32_t nf_sflow_if_index(const NfSflowLayout& layout, uint32_t sequence);
uint32_t nf_sflow_if_round(const NfSflowLayout& layout, uint32_t sequence);

// The IP length of the sampled packet of a flow: its bytes per packet, at least its headers.
uint32_t nf_sflow_ip_length(const NfFlow& f);
// Most flow samples a datagram of at most budget bytes carries.
size_t nf_sflow_flows_fitting(const NfSflowLayout& layout, const NfSflowAgent& agent, size_t budget);
// One datagram: header (h.sequence the datagram sequence, h.sys_uptime the agent uptime), the
// counter sample (of the interface and round h.sequence gives), then one flow sample per flow
// numbered from sample_seq.
int nf_encode_sflow(const NfHeader& h, const NfSflowLayout& layout, const NfSflowAgent& agent,
                    uint32_t sample_seq, std::span<const NfFlow> flows, std::span<uint8_t> out);
