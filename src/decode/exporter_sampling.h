// Sampling rates the exporters announce: version 5 headers, and options data of version 9 and
// IPFIX. A flow's counts are multiplied by its exporter's rate where its device row sets none.
#pragma once

#include <cstdint>
#include <vector>

#include "core/exporter_address.h"

struct FlowTemplate;

// What one options record announces.
struct AnnouncedSampling {
  uint32_t rate;  // 1 in N packets; 0 when the record announces none
  // The rate is that of one sampler (FLOW_SAMPLER_ID 48, or selectorId 302 in IPFIX), which the
  // data records it sampled name in the same element.
  bool has_sampler;
  uint64_t sampler;
};

// The rate (1 in N packets) announced for an exporter's source id or observation domain of an
// export version without naming a sampler; while it announced none such, the last rate one of its
// samplers announced. 0 when none was.
// A rate not announced again within the template expiry is forgotten.
uint32_t exporter_sampling_rate(const ExporterAddress& exporter, uint32_t domain, uint32_t version);
// `declared`: the exporter is one of its collector's devices (templates_declared).
void exporter_sampling_note(const ExporterAddress& exporter, uint32_t domain, uint32_t version, uint32_t rate,
                            uint32_t template_id = 0, bool declared = false);

// Keeps an options record's announcement: a sampler's rate under the options template that carried
// it, or the domain's rate. A full table makes room by dropping the oldest announcements of
// undeclared senders (an exporter at its own sampler bound: its own oldest); a declared device's
// announcement may push out the oldest declared ones too, so it is never refused. An undeclared
// sender's is refused when only declared ones are left; its records then get the domain's rate.
void exporter_sampling_announce(const ExporterAddress& exporter, uint32_t domain, uint32_t version,
                                uint32_t template_id, const AnnouncedSampling& announced,
                                bool declared = false);
// Forgets every rate not announced within the template expiry (the worker, every 10 s).
void exporter_sampling_sweep();
// The rate of one sampler; 0 when it is unknown or was not announced again within the template
// expiry.
uint32_t exporter_sampling_sampler_rate(const ExporterAddress& exporter, uint32_t domain, uint32_t version,
                                        uint64_t sampler);
// Forgets the samplers and the domain rate announced through a withdrawn options template, or
// through every options template of the domain when `template_id` is kAllSamplerTemplates.
constexpr uint32_t kAllSamplerTemplates = 0;
void exporter_sampling_withdraw(const ExporterAddress& exporter, uint32_t domain, uint32_t version,
                                uint32_t template_id);

// The sampler rates of one datagram's data records: records of one sampler come together, so the
// last one looked up is kept until an announcement changes the rates.
struct SamplerLookup {
  ExporterAddress exporter;
  uint32_t domain, version;
  bool valid;
  uint64_t sampler;
  uint32_t rate;
};
uint32_t sampler_lookup_rate(SamplerLookup& lookup, uint64_t sampler);

// What an options record announces (samplingInterval 34, samplerRandomInterval 50, or
// samplingPacketInterval 305 with samplingPacketSpace 306, for the sampler of element 48 or 302
// where it names one). `offsets` holds each field's offset for templates with variable-length
// fields, nullptr otherwise.
AnnouncedSampling exporter_sampling_from_options(const FlowTemplate* t, const uint8_t* record,
                                                 const uint32_t* offsets);

// The rate of a version 5 header's sampling field (2 bits mode, 14 bits interval); 0 for none.
uint32_t exporter_sampling_from_v5(const uint8_t* header);

// Forgets every announced rate (tests).
void exporter_sampling_clear();

// One announced rate as the worker's state file keeps it across a restart.
struct SavedRate {
  ExporterAddress exporter;
  uint32_t domain, version;
  bool has_sampler;   // a sampler's rate; otherwise the domain's
  bool from_sampler;  // a domain's rate taken from its last sampler's announcement
  uint64_t sampler;
  uint32_t template_id;  // of the options template that announced a sampler's rate
  uint32_t rate;
  int32_t refreshed;  // seconds since the epoch of its last announcement
};
// Every rate kept now.
std::vector<SavedRate> exporter_sampling_saved();
// Keeps the rates a previous worker saved, within the same bounds as announcements; a rate not
// announced again within the template expiry, or announced in the future (a clock set back since),
// is left out. Returns the rates kept.
int exporter_sampling_restore(const std::vector<SavedRate>& rates);
// Changes whenever a rate is added, changed or dropped, and when an unchanged rate's age has
// moved on by kSavedAgeStep since it last changed: the state file need not be written otherwise.
constexpr int kSavedAgeStep = 300;
uint64_t exporter_sampling_generation();
