// The worker's view of its collectors, re-read from the database every 10 seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "classify/app_classify.h"
#include "collector/worker_collector.h"
#include "core/child.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/module.h"
#include "core/port_sockets.h"
#include "core/settings.h"
#include "decode/decode.h"
#include "decode/exporter_sampling.h"
#include "decode/template_state.h"
#include "decode/undecodable.h"
#include "filter/filter.h"
#include "forward/forward.h"
#include "worker/worker.h"
#include "worker/worker_tasks.h"

namespace {

// Keeps the worker's collector tree in step with the x_coll rows of its unit and port. Each reload
// marks the known collectors stale, clears the mark on those the database still lists, creates new
// ones and deletes the rest. Targets, filter and devices are loaded again for every listed
// collector, while its counters and templates live on between reloads. The state is shared through
// g_worker: the tree, the collector count and the UDP socket, which is acquired only after a
// reload has left at least one collector.
int to_int(const char* text) {
  return static_cast<int>(field_to_int64(text));
}

// Builds a collector in steps that collector_destroy can undo at any point: the memory starts
// zeroed, and module_view.slots stays null until the module array exists. Callers rely on the
// collector being in the tree and counted when it is returned.
WorkerCollector* create_collector(int id, int id_db) {
  auto* c = static_cast<WorkerCollector*>(zalloc(sizeof(WorkerCollector)));
  if (c == nullptr) {
    log_write(3, "error while creating collector %d", id);
    worker_exit(1);
    return nullptr;
  }
  c->id = id;
  c->id_db = static_cast<uint32_t>(id_db);
  c->matched_device = -1;
  c->start_time = static_cast<int32_t>(time(nullptr));
  // Number of the clock hour, not of hours since the start: a start at 7300 gives 2, and
  // worker_stats_task clears the hour counters once the clock reaches 10800.
  c->hour_stamp = c->start_time / 3600;
  // Borrowed from the worker, so collector_destroy does not free it.
  c->batch = g_worker.batch;
  // Zeroed memory would read as descriptor 0, which collector_destroy would close; -1 marks that
  // no socket is open yet.
  c->fwd_socket = -1;
  // From here the tree owns the collector and releases it through collector_destroy. When the
  // insertion fails nothing else has been acquired, so a plain free is enough.
  if (avltree_insert(g_worker.collectors, c) != 0) {
    log_write(3, "error while inserting collector %u", static_cast<unsigned>(id));
    free(c);
    worker_exit(1);
    return nullptr;
  }
  c->fwd_socket = socket(AF_INET, SOCK_DGRAM, 0);
  if (c->fwd_socket < 0) {
    log_write(3, "error while creating forwarding socket");
    worker_exit(1);
  }
  c->module_slots = static_cast<void**>(zalloc(sizeof(void*) * static_cast<size_t>(g_modules.count)));
  if (c->module_slots == nullptr) {
    log_write(3, "error while creating module array");
    worker_exit(1);
  }
  c->templates = v9_templates_create();
  if (c->templates == nullptr) {
    log_write(3, "error while creating template tree");
    worker_exit(1);
  }

  app_state_init(c);  // without a cache, flows are still classified
  // The modules get this view instead of the collector itself. It holds copies of id and id_db, so
  // a later change of id_db has to be written to both places.
  c->module_view = {c->id, c->id_db, static_cast<uint16_t>(g_worker.port), g_modules.count, c->module_slots};
  int failed = 0;
  if (module_call_hooks(&g_modules, HOOK_COLLECTOR_INIT, &c->module_view, true, &failed) != 0) {
    log_write(3, "error while collector %d module %d init", id, failed);
    worker_exit(1);
  }
  // Paired with the decrement in collector_reload_now; collector_destroy leaves the count alone.
  g_worker.collector_count++;
  return c;
}

// Device addresses already reported as unusable: each is logged once per worker, not every reload.
std::set<std::string> g_refused_devices;

// A null text is reported as an empty address. The set stops growing at 1000 entries, which bounds
// its memory; an address beyond them is still logged, on every reload that meets it.
void refuse_device(const char* text, int rc) {
  std::string key = text != nullptr ? text : "";
  if (g_refused_devices.count(key) != 0) return;
  if (g_refused_devices.size() < 1000) g_refused_devices.insert(key);
  const char* why = rc == kExporterParseScoped ? "a scoped address names an interface: not supported"
                    : rc == kExporterParseLinkLocal
                        ? "a link-local address may be another router on each link"
                        : "not an IPv4 or IPv6 address";
  log_write(4, "device address '%s' ignored: %s", key.c_str(), why);
}

// Adds what one sweep removed to both the running total and the current hour, which are kept as
// separate sets.
void sweep_templates(WorkerCollector* c) {
  const uint64_t gone = templates_sweep(c->templates);
  c->counters.total.num_tmpl_expired += gone;
  c->counters.hour.num_tmpl_expired += gone;
}

void load_devices(WorkerCollector* c) {
  char sql[256];
  snprintf(sql, sizeof sql,
           "SELECT d.ip,d.sampling_rate,d.resampling_rate from x_device d,x_devcoll c WHERE c.id_c=%u AND "
           "c.id_d=d.id AND c.id_d!=0",
           static_cast<unsigned>(c->id));
  MYSQL_RES* result = db_select(&g_child.db, sql, 1);
  if (result == nullptr) return;  // keep the previous list
  // Reset only once the query has succeeded. The entries are then overwritten in place, field by
  // field, so what is not assigned below stays in its slot.
  c->device_count = 0;
  while (MYSQL_ROW row = db_fetch_row(result)) {
    ExporterAddress address{};
    if (const int rc = exporter_parse(row[0], &address); rc != kExporterParseOk) {
      refuse_device(row[0], rc);
      continue;
    }
    // Rows beyond the limit are still fetched, so the result set is read to its end and unusable
    // addresses among them are still reported. A refused address takes no slot.
    if (c->device_count >= kMaxDevices) continue;
    DeviceEntry& d = c->devices[c->device_count++];
    d.address = address;  // the resampling counter carries over
    d.sampling_rate = to_int(row[1]);
    d.resampling_rate = to_int(row[2]);
  }
  db_free_result(result);
}

}  // namespace

// The modules are told first, because their view points to the slot array freed right after. The
// collector itself goes last, since the other releases read their pointers from it.
void collector_destroy(void* item) {
  auto* c = static_cast<WorkerCollector*>(item);
  // Only a collector the modules have seen is announced to them as going.
  if (c->module_view.slots != nullptr)
    module_call_hooks(&g_modules, HOOK_COLLECTOR_FREE, &c->module_view, false, nullptr);
  free(c->module_slots);
  app_state_free(c);
  if (c->fwd_socket >= 0) close(c->fwd_socket);
  forward_close_raw(c);
  v9_templates_destroy(c->templates);
  filter_free(c);
  free(c);
}

int collector_reload_now() {
  AvlIterator it{};
  for (void* p = avltree_first(&it, g_worker.collectors); p != nullptr; p = avltree_next(&it)) {
    auto* c = static_cast<WorkerCollector*>(p);
    app_reload(&g_child.db, c);
    sweep_templates(c);
    // Provisional: a row found below clears it. If the query fails, the removal loop is skipped
    // too, so a database fault removes no collector.
    c->stale = true;
  }
  exporter_sampling_sweep();
  undecodable_report();

  char sql[256];
  snprintf(sql, sizeof sql,
           "SELECT id,id_db,id_fwd,id_flt from x_coll WHERE id_unit=%d AND port=%d AND enabled=1",
           g_settings.unit_id, g_worker.port);
  if (MYSQL_RES* result = db_select(&g_child.db, sql, 1)) {
    // Rows first, then the per-collector queries: one result set open at a time on the session.
    struct Row {
      int id, id_db, id_fwd, id_flt;
    };
    std::vector<Row> rows;
    while (MYSQL_ROW row = db_fetch_row(result)) {
      rows.push_back({to_int(row[0]), to_int(row[1]), to_int(row[2]), to_int(row[3])});
    }
    db_free_result(result);
    for (const Row& row : rows) {
      // Only the id is filled in, as the tree is searched by it.
      WorkerCollector probe{};
      probe.id = row.id;
      auto* c = static_cast<WorkerCollector*>(avltree_find(g_worker.collectors, avl_key(&probe)));
      const bool fresh = c == nullptr;
      if (fresh) c = create_collector(row.id, row.id_db);
      c->stale = false;
      c->target_count = 0;
      c->id_db = static_cast<uint32_t>(row.id_db);
      // Brings the modules' copy in line, since a known collector may have moved to another
      // database id.
      c->module_view.id_db = c->id_db;
      forward_load(&g_child.db, c, row.id_fwd);
      if (row.id_flt != 0) {
        if (filter_load(&g_child.db, c, row.id_flt) != 0) worker_exit(1);
      } else {
        // Without a filter id in the row, a filter left from an earlier reload is dropped.
        filter_free(c);
      }
      load_devices(c);
      ExporterAddress devices[kMaxDevices];
      // Gathers the bare addresses for templates_declare. If load_devices could not query, these
      // are the devices of the previous list.
      for (int i = 0; i < c->device_count; ++i) devices[i] = c->devices[i].address;
      templates_declare(c->templates, devices, c->device_count);
      // Once its devices are known, so that its declared exporters' templates go to their side.
      if (fresh) template_state_restore(c);
    }
    for (void* p = avltree_first(&it, g_worker.collectors); p != nullptr;) {
      auto* c = static_cast<WorkerCollector*>(p);
      // Moves on before the deletion below, which releases c.
      p = avltree_next(&it);
      if (!c->stale) continue;
      // The key is taken from a local probe and not from c, which is released during the deletion.
      WorkerCollector probe{};
      probe.id = c->id;
      avltree_delete(g_worker.collectors, avl_key(&probe));
      g_worker.collector_count--;
    }
  }
  // Reached when no row is enabled for this port, and also when the very first query fails; after
  // a later failure the old count still stands. The exit code is 0 here, unlike the 1 used for
  // errors.
  if (g_worker.collector_count == 0) {
    log_write(4, "no collector found !!!");
    worker_exit(0);
  }
  worker_socket_acquire();
  return g_worker.collector_count;
}

int udp_open(int port) {
  return udp_port_open(port);
}

// Called on every reload, so it does nothing once a socket is held and tries again while none is.
// socket_kept records whether the descriptor was handed over or opened here.
void worker_socket_acquire() {
  if (g_worker.socket > 0 || g_worker.port <= 0) return;
  const int kept = port_socket_get(g_worker.port);
  if (kept > 0) {
    g_worker.socket = kept;
    g_worker.socket_kept = true;
    log_write(5, "udp socket taken over - port %d", g_worker.port);
    return;
  }
  g_worker.socket = udp_open(g_worker.port);
  g_worker.socket_kept = false;
}
