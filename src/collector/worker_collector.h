// One collector of a worker: its configuration, its decoding state and its counters.
#pragma once

#include <cstdint>

#include "core/avltree.h"
#include "core/collector_counters.h"
#include "core/exporter_address.h"
#include "ring/flow_record.h"
#include "velmd/module.h"

constexpr int kMaxDevices = 20;
constexpr int kMaxForwardTargets = 100;
constexpr int kFlowBatchSize = 1000;

struct DeviceEntry {
  ExporterAddress address;
  int32_t resampling_rate;
  int32_t sampling_rate;
  int32_t resampling_counter;  // survives reloads
};

struct ForwardTarget {
  ExporterAddress address;  // an IPv4 target IPv4-mapped
  uint16_t port;
  int spoof;  // 1: send with the exporter's address through the raw socket
};

struct WorkerCollector;

// The worker's flow batch. When it is full, `flush` hands its records on (to the ring in the
// worker) and empties it, so that no decoded flow is lost however many records a datagram holds.
struct FlowBatch {
  FlowRecord records[kFlowBatchSize];
  int count;
  void (*flush)(WorkerCollector* collector, FlowBatch* batch);
};

struct AppState;     // application classification state, owned by the collector
struct FilterIndex;  // the in-filter rules arranged for matching, or nullptr to walk them

struct WorkerCollector {
  int32_t id;
  uint32_t id_db;
  FlowBody flow;  // the current flow: filled by a decoder, checked and changed in place
  FlowExt flow6;  // its addresses when flow.kind is kFlowIpv6

  // The datagram being processed.
  const uint8_t* data;
  uint32_t length;
  ExporterAddress exporter;  // source address (an IPv4 one IPv4-mapped)
  uint16_t exporter_port;    // source port, host order
  bool exporter6;            // exporter_is_v6(exporter), set by decode_datagram for the datagram's flows
  uint32_t announced_rate;   // sampling rate the exporter announced for this datagram's flows, 0: none

  avltree* templates;  // version 9 templates
  avltree* filters;    // in-filter rules, or nullptr
  FilterIndex* filter_index;
  AppState* app;

  DeviceEntry devices[kMaxDevices];
  int device_count;
  int matched_device;  // index into devices, -1 when none

  ForwardTarget targets[kMaxForwardTargets];
  int target_count;
  int fwd_socket;   // plain UDP socket, always open while the collector lives
  int raw_socket;   // 0 while closed
  int fwd_socket6;  // plain IPv6 UDP socket while a target is IPv6; 0 while closed, -1 when it failed
  int raw_socket6;  // raw IPv6 socket while an IPv6 target asks for the exporter's address; as above

  CollectorCounters counters;
  int32_t hour_stamp;  // seconds since the epoch / 3600 of the hour the _hour twins belong to
  int32_t start_time;

  bool stale;
  void** module_slots;          // one per loaded module, owned here
  ModuleCollector module_view;  // what the modules see; slots set once their init hooks run

  FlowBatch* batch;  // the worker's batch, filled by process_flow
};
