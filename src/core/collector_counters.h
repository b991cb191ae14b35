// What one collector of a worker counts, as running totals and as totals of the current hour.
#pragma once

#include <cstdint>

struct CounterSet {
  uint64_t num_bytes;
  uint64_t num_pcks;
  uint64_t num_fwd;
  uint64_t num_flows;
  uint64_t num_flen_min;
  uint64_t num_flen_max;
  double num_flen_avg;
  uint64_t num_flat_min;
  uint64_t num_flat_max;
  double num_flat_avg;
  uint64_t num_flat_future;
  uint64_t num_filter;
  uint64_t num_filter_deny;
  uint64_t num_filter_allow;
  uint64_t num_filter_modify;
  uint64_t num_badsrc;
  uint64_t num_badver;
  uint64_t num_badflows;
  uint64_t num_fullbuf;
  uint64_t num_fullbufb;
  uint64_t num_fullbufp;
  uint64_t num_nocons;             // flows whose database id had no data process to take them
  uint64_t num_app_evicted;        // conversations dropped from the full classification cache
  uint64_t num_tmpl_refused;       // templates not kept: without fields, too many fields, or over a bound
  uint64_t num_tmpl_expired;       // templates forgotten because the exporter stopped announcing them
  uint64_t num_tmpl_unknown;       // data sets (v9, v10) whose template the collector does not know
  uint64_t num_set_malformed;      // sets and templates whose lengths or ids do not hold together
  uint64_t num_dgram_short;        // datagrams shorter than their header says
  uint64_t num_v9_count_short;     // version 9 datagrams with more flowsets than their header count
  uint64_t num_sflow_dgram_lost;   // sFlow datagrams missing from their agent's sequence
  uint64_t num_sflow_sample_lost;  // sFlow flow samples missing from their source's sequence
  uint64_t num_sflow_drops;        // sFlow samples the agent says it dropped
  uint64_t num_fwd_refused;        // copies with the exporter's address not sent: target of another family
  uint64_t num_sflow_if_refused;   // sFlow interface counters not kept: beyond the interface bound
};

// `total` holds the running totals (num_bytes ...), `hour` their _hour twins (num_bytes_hour ...).
struct CollectorCounters {
  CounterSet total;
  CounterSet hour;
};
