// Sampling rates the exporters announce: version 5 headers, and options data of version 9 and
// IPFIX. A flow's counts are multiplied by its exporter's rate where its device row sets none.
#pragma once

#include <cstdint>

struct FlowTemplate;

// The rate (1 in N packets) last announced for an exporter's source id or observation domain of an
// export version; 0 when none was.
uint32_t exporter_sampling_rate(uint32_t exporter, uint32_t domain, uint32_t version);
void exporter_sampling_note(uint32_t exporter, uint32_t domain, uint32_t version, uint32_t rate);

// The rate an options record announces (samplingInterval 34, samplerRandomInterval 50, or
// samplingPacketInterval 305 with samplingPacketSpace 306); 0 when it announces none. `offsets`
// holds each field's offset for templates with variable-length fields, nullptr otherwise.
uint32_t exporter_sampling_from_options(const FlowTemplate* t, const uint8_t* record,
                                        const uint32_t* offsets);

// The rate of a version 5 header's sampling field (2 bits mode, 14 bits interval); 0 for none.
uint32_t exporter_sampling_from_v5(const uint8_t* header);

// Forgets every announced rate (tests).
void exporter_sampling_clear();
