// Decoders of NetFlow export datagrams (versions 1, 5, 6, 7 and 9) and IPFIX (version 10).
#pragma once

#include <cstdint>

struct WorkerCollector;
struct avltree;

// Called once per decoded record, with the record in the collector's current flow body.
using FlowCallback = void (*)(WorkerCollector* collector);
using DecodeFn = int (*)(WorkerCollector* collector, FlowCallback callback);

// Each decoder reads the collector's datagram view in place and calls `callback` per record, in
// datagram order. Result: 0, or a negative code when it stopped on malformed input (records already
// handed to the callback stay valid):
//   -1 malformed header or flowset, -2 no memory for a template, -3 template insertion failed,
//   -4 template with more than 50 fields, -5 template longer than its flowset,
//   -6 template flowset with 1 to 4 bytes left over.
int decode_v1(WorkerCollector* collector, FlowCallback callback);
int decode_v5(WorkerCollector* collector, FlowCallback callback);
int decode_v6(WorkerCollector* collector, FlowCallback callback);
int decode_v7(WorkerCollector* collector, FlowCallback callback);
int decode_v9(WorkerCollector* collector, FlowCallback callback);
int decode_v10(WorkerCollector* collector, FlowCallback callback);

// The decoder of an export version, or nullptr when that version is not supported.
DecodeFn decoder_for_version(uint32_t version);

constexpr int kDecodeUnsupportedVersion = 1;
constexpr int kDecodeTooShort = 2;
constexpr uint32_t kMinDatagramLength = 16;

// Decodes the collector's datagram view with the decoder of its version, handing every record to
// process_flow. Returns the decoder's result, kDecodeTooShort for a datagram under 16 bytes or
// kDecodeUnsupportedVersion when the version has no decoder (the caller counts both).
int decode_datagram(WorkerCollector* collector);

// The per-collector tree of version 9 templates; destroying it frees every template.
avltree* v9_templates_create();
void v9_templates_destroy(avltree* templates);
