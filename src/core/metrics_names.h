// The collector figures carried in a MetricsCollector's values, by kind, with the names the
// metrics endpoint gives them. Writers fill values in this order; the endpoint reads the same table.
#pragma once

#include <iterator>

// A row carries no enumerator: row i describes value[i] purely by its position in its table.
// Swapping two rows still compiles and publishes both figures under each other's name, so a new
// figure needs its enumerator and its row at the same place.
struct MetricsName {
  const char* name;  // without the velmd_ prefix
  const char* help;
  // Set by hand beside the name, so the two have to agree: rows with true end in _total, and a
  // gauge such as collector_sflow_interfaces has neither the suffix nor the flag.
  bool counter;  // a running total (named ..._total); otherwise a gauge
};

// A worker's collector ('w'): the x_stat totals of the collector.
enum WorkerValue : int {
  WV_BYTES,
  // Counts accepted datagrams, so WV_BADVER is a part of it, while WV_BADSRC counts datagrams that
  // no collector accepted and lies outside it.
  WV_PCKS,
  WV_FWD,
  WV_FLOWS,
  WV_FLAT_FUTURE,
  WV_FILTER,
  WV_FILTER_DENY,
  WV_FILTER_ALLOW,
  WV_FILTER_MODIFY,
  WV_BADSRC,
  WV_BADVER,
  WV_BADFLOWS,
  // This and the next two measure the same loss at the full ring in three units: flows, then their
  // bytes, then their packets. They belong together and should be raised for the same flows.
  WV_FULLBUF,
  WV_FULLBUFB,
  WV_FULLBUFP,
  // A separate cause of loss from WV_FULLBUF: the flow had no data process to go to, however empty
  // the ring was.
  WV_NOCONS,
  WV_APP_EVICTED,
  WV_TMPL_REFUSED,
  WV_TMPL_EXPIRED,
  WV_TMPL_UNKNOWN,
  WV_SET_MALFORMED,
  WV_DGRAM_SHORT,
  WV_V9_COUNT_SHORT,
  // Loss is seen from gaps in sequence numbers here and in the next value, by agent for datagrams
  // and by source for samples. WV_SFLOW_DROPS is instead what the agent itself says it dropped.
  WV_SFLOW_DGRAM_LOST,
  WV_SFLOW_SAMPLE_LOST,
  WV_SFLOW_DROPS,
  WV_FWD_REFUSED,
  WV_SFLOW_IF_REFUSED,
  // The gauges start here, at index 28: the values before it are running totals, while this one
  // and the six after it can fall as well as rise.
  WV_SFLOW_IF_KEPT,
  WV_FLEN_MIN,
  WV_FLEN_MAX,
  WV_FLEN_AVG,
  WV_FLAT_MIN,
  WV_FLAT_MAX,
  WV_FLAT_AVG,
  WV_COUNT
};

// Being inline, the table is one object shared by the writers and the endpoint, however many
// sources include this header; being constexpr, its size can be checked at compile time.
inline constexpr MetricsName kWorkerValueNames[] = {
    {"collector_bytes_total", "Bytes of the export datagrams the collector accepted (num_bytes).", true},
    {"collector_datagrams_total", "Export datagrams the collector accepted (num_pcks).", true},
    {"collector_forwarded_total", "Datagrams forwarded to the collector's targets (num_fwd).", true},
    {"collector_flows_total", "Flow records decoded and handed to flow processing (num_flows).", true},
    {"collector_flows_future_total", "Flows ending more than 11 s in the future (num_flat_future).", true},
    {"collector_filter_matches_total", "Flows that matched an in-filter rule (num_filter).", true},
    {"collector_filter_deny_total", "Flows dropped by a deny rule (num_filter_deny).", true},
    {"collector_filter_allow_total", "Flows kept by an allow rule (num_filter_allow).", true},
    {"collector_filter_modify_total", "Flows changed by a modify rule (num_filter_modify).", true},
    {"collector_bad_source_total", "Datagrams no collector of the port accepted (num_badsrc).", true},
    {"collector_bad_version_total", "Accepted datagrams of an unsupported version (num_badver).", true},
    {"collector_bad_flows_total", "Flows dropped by the time or size check (num_badflows).", true},
    {"collector_ring_dropped_flows_total", "Flows dropped because the ring was full (num_fullbuf).", true},
    {"collector_ring_dropped_bytes_total", "Bytes of the flows dropped at the full ring (num_fullbufb).",
     true},
    {"collector_ring_dropped_packets_total", "Packets of the flows dropped at the full ring (num_fullbufp).",
     true},
    {"collector_no_consumer_dropped_flows_total",
     "Flows dropped because their database id had no data process to take them (num_nocons).", true},
    {"collector_app_evicted_total",
     "Conversations dropped from the full classification cache (num_app_evicted).", true},
    {"collector_templates_refused_total", "Version 9 and IPFIX templates not kept (num_tmpl_refused).", true},
    {"collector_templates_expired_total",
     "Templates forgotten because they were not announced again (num_tmpl_expired).", true},
    {"collector_unknown_template_sets_total",
     "Data sets whose template the collector does not know (num_tmpl_unknown).", true},
    {"collector_malformed_sets_total",
     "Sets and templates whose lengths or ids do not hold together (num_set_malformed).", true},
    {"collector_short_datagrams_total", "Datagrams shorter than their header says (num_dgram_short).", true},
    {"collector_v9_count_short_total",
     "Version 9 datagrams with more flowsets than their header count (num_v9_count_short).", true},
    {"collector_sflow_datagrams_lost_total",
     "sFlow datagrams missing from their agent's sequence numbers (num_sflow_dgram_lost).", true},
    {"collector_sflow_samples_lost_total",
     "sFlow flow samples missing from their source's sequence numbers (num_sflow_sample_lost).", true},
    {"collector_sflow_samples_dropped_total", "sFlow samples the agent reports it dropped (num_sflow_drops).",
     true},
    {"collector_forward_refused_total",
     "Copies with the exporter's address not sent: exporter and target of different families "
     "(num_fwd_refused).",
     true},
    {"collector_sflow_interfaces_refused_total",
     "sFlow interface counter records not kept because the collector or worker holds as many interfaces "
     "as it may (num_sflow_if_refused).",
     true},
    {"collector_sflow_interfaces", "sFlow interfaces whose counters the collector keeps.", false},
    {"collector_flow_length_min_seconds", "Shortest flow length seen (num_flen_min).", false},
    {"collector_flow_length_max_seconds", "Longest flow length seen (num_flen_max).", false},
    {"collector_flow_length_avg_seconds", "Mean flow length (num_flen_avg).", false},
    {"collector_flow_age_min_seconds", "Smallest flow age at arrival (num_flat_min).", false},
    {"collector_flow_age_max_seconds", "Largest flow age at arrival (num_flat_max).", false},
    {"collector_flow_age_avg_seconds", "Mean flow age at arrival (num_flat_avg).", false},
};
// Stops the build when a figure is added to the enum without a row, or the reverse. It compares
// counts alone, not the order of the rows.
static_assert(std::size(kWorkerValueNames) == WV_COUNT);

// A data process's collector ('d').
enum DataValue : int {
  DV_BADTIME,
  DV_CBADTIME,
  DV_ROWS,
  DV_ROWS_DISCARDED,
  DV_UNTRACKED,
  // From here to DV_FAST_ENTRY_BOUND the values are gauges in pairs, a peak followed by its bound:
  // 5 with 6, 7 with 8, 9 with 10. Keeping a pair together lets a reader set the use against the
  // limit, for example 900 entries of 1000 as 90 percent full.
  DV_ENTRIES,
  DV_ENTRY_BOUND,
  DV_HOSTS6,
  DV_HOST6_BOUND,
  DV_FAST_ENTRIES,
  DV_FAST_ENTRY_BOUND,
  // Counts flows, whereas DV_UNTRACKED counts rows, so the two do not add up to one total. It is a
  // counter again after the six gauges.
  DV_FAST_UNTRACKED,
  DV_EARLY_FINDINGS,
  DV_COUNT
};

inline constexpr MetricsName kDataValueNames[] = {
    {"stored_bad_time_total", "Flows dropped by the data process's time window (num_badtime).", true},
    {"stored_corrected_time_total", "Flows whose times the data process corrected (num_cbadtime).", true},
    {"stored_rows_total", "Minute rows written to the flow tables (num_rows).", true},
    {"stored_rows_discarded_total", "Minute rows the server refused and that were discarded.", true},
    {"detector_untracked_rows_total", "Rows a detector could not count because its state was at its bound.",
     true},
    {"detector_entries",
     "Most entries one detector of the collector held in its window when it took or was refused a new one "
     "(peak of the last 10 s).",
     false},
    {"detector_entry_bound", "Entries one detector may create for one collector in one window.", false},
    {"detector_ipv6_hosts",
     "Most IPv6 hosts the detectors of the collector had numbered in their window (peak of the last 10 s).",
     false},
    {"detector_ipv6_host_bound",
     "IPv6 hosts the detectors may number for one collector in one window; rows with further hosts are "
     "untracked.",
     false},
    {"detector_fast_entries",
     "Most entries one table of the fast flood path held for the collector in its evaluation window (peak of "
     "the last second).",
     false},
    {"detector_fast_entry_bound",
     "Entries one table of the fast flood path may hold for one collector in one window.", false},
    {"detector_fast_untracked_flows_total",
     "Flows the fast flood path could not count because a table was at its bound.", true},
    {"detector_early_findings_total", "Early flood findings the fast path stored in x_na_an.", true},
};
static_assert(std::size(kDataValueNames) == DV_COUNT);

// An sFlow interface series ('interfaces' of the area): the generic interface counters of an
// agent's counter samples, as the agent last reported them.
enum SflowInterfaceValue : int {
  // The one gauge of the series; the other eight are totals taken from the agent.
  SV_SPEED,
  SV_IN_OCTETS,
  // One figure made of three agent counters, so with 100 unicast, 20 multicast and 5 broadcast
  // packets it is 125. SV_OUT_PACKETS is summed in the same way.
  SV_IN_PACKETS,
  SV_IN_ERRORS,
  SV_IN_DISCARDS,
  SV_OUT_OCTETS,
  SV_OUT_PACKETS,
  SV_OUT_ERRORS,
  SV_OUT_DISCARDS,
  SV_COUNT
};

inline constexpr MetricsName kSflowInterfaceValueNames[] = {
    {"sflow_interface_speed_bits", "Interface speed the sFlow agent reports (ifSpeed), bits per second.",
     false},
    {"sflow_interface_in_octets_total", "Octets received on the interface (ifInOctets).", true},
    {"sflow_interface_in_packets_total",
     "Packets received on the interface: unicast, multicast and broadcast (ifInUcastPkts + "
     "ifInMulticastPkts + ifInBroadcastPkts).",
     true},
    {"sflow_interface_in_errors_total", "Inbound packets with errors (ifInErrors).", true},
    {"sflow_interface_in_discards_total", "Inbound packets discarded (ifInDiscards).", true},
    {"sflow_interface_out_octets_total", "Octets sent on the interface (ifOutOctets).", true},
    {"sflow_interface_out_packets_total",
     "Packets sent on the interface: unicast, multicast and broadcast (ifOutUcastPkts + "
     "ifOutMulticastPkts + ifOutBroadcastPkts).",
     true},
    {"sflow_interface_out_errors_total", "Outbound packets with errors (ifOutErrors).", true},
    {"sflow_interface_out_discards_total", "Outbound packets discarded (ifOutDiscards).", true},
};
// As for the other tables, a missing or surplus row fails the build here.
static_assert(std::size(kSflowInterfaceValueNames) == SV_COUNT);
