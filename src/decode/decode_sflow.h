// sFlow version 5 datagrams: flow samples become flows, the generic interface counters of counter
// samples are kept for the metrics endpoint (decode/sflow_counters.h); other formats are framed
// and skipped. They reach the same collector ports as NetFlow and IPFIX.
#pragma once

#include <cstdint>

#include "core/exporter_address.h"
#include "decode/decode.h"

// sFlow flows carry this in `ver`, apart from every NetFlow and IPFIX version.
constexpr uint8_t kSflowFlowVersion = 105;

// Whether the datagram is sFlow version 5: a 32-bit version 5 (a NetFlow version 5 datagram has its
// record count in the second 16-bit word instead), then agent address type 1 (IPv4) or 2 (IPv6).
bool sflow_recognised(const uint8_t* data, uint32_t length);

// The address that names the device of a datagram: an sFlow agent's address (either family),
// otherwise the datagram's source address.
ExporterAddress sflow_device_address(const uint8_t* data, uint32_t length, const ExporterAddress& source);

// One flow per flow sample (compact and expanded) that samples an IP packet: addresses, ports and
// protocol from its sampled header or sampled IPv4/IPv6 record, 1 packet of the IP length, the
// sample's rate as the announced rate, first and last seen at the arrival time. Lengths that do not
// hold together are counted as undecodable and their sample skipped. Returns 0, or -1 when the
// datagram's own framing broke.
int decode_sflow(WorkerCollector* collector, FlowCallback callback);
