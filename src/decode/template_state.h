// The templates a worker has learnt, kept in a state file of its port so that a restarted worker
// decodes at once the data of exporters that repeat their templates rarely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode/exporter_sampling.h"
#include "decode/v9_ipfix_template_store.h"

struct avltree;
struct WorkerCollector;

// One template as the file keeps it, with the collector it belongs to.
struct SavedTemplate {
  int32_t collector;
  FlowTemplate t;  // key, field_count, fields, scope_count and refreshed are kept
};

// The file of `port` under `dir`: "templates-PORT.state".
void template_state_path(const char* dir, int port, char* out, size_t size);

// The file's bytes for every template of every collector of the tree (WorkerCollector by id), and
// every sampling rate the exporters announced.
std::vector<uint8_t> template_state_encode(int port, avltree* collectors);
// Reads a file's bytes; 0 with the templates and rates (none from a file of the templates-only
// form), or a negative result for a file that is not a whole state file of `port` (nothing is read
// outside [data, data + size)).
int template_state_parse(const uint8_t* data, size_t size, int port, std::vector<SavedTemplate>& out,
                         std::vector<SavedRate>& rates);

// At worker start, before the first datagram: reads the file of the port into the waiting list and
// keeps its sampling rates; a missing, truncated or foreign file is ignored with one log line.
// Returns the templates read.
int template_state_load(const char* dir, int port);
// Gives a new collector the templates the file kept for it.
void template_state_restore(WorkerCollector* collector);
// Writes the file atomically when templates or rates changed since the last write; 1 written, 0 nothing to
// write, negative on failure (logged).
int template_state_save(const char* dir, int port, avltree* collectors);
