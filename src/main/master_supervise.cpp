#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/log.h"
#include "core/port_sockets.h"
#include "core/process_pool.h"
#include "core/settings.h"
#include "main/autocoll.h"
#include "main/master.h"
#include "ring/ring.h"

namespace {

// Children that found no free pool slot in this cycle.
uint32_t g_unplaced = 0;

// A child without a slot is never started: counted and told, once per cycle.
void add_child(int family, int id, PoolEntry entry) {
  if (pool_add(&g_master.pool, family, id, entry, nullptr, 0, id) == 0) return;
  ++g_master.pool_full;
  if (g_unplaced++ == 0) {
    log_write(3, "no free process slot for child [family=%d,id=%d]: the pool holds %d children", family, id,
              kPoolSlots);
  }
}

// Confirms every row's id in `family`, adding a slot for ids the pool does not hold yet.
void confirm_rows(MYSQL_RES* result, int family, PoolEntry entry) {
  mysql_data_seek(result, 0);
  while (MYSQL_ROW row = db_fetch_row(result)) {
    int id = atoi(row[0] != nullptr ? row[0] : "0");
    if (pool_confirm(&g_master.pool, family, id) < 0) add_child(family, id, entry);
  }
}

// Before the data processes of this cycle start: a database id enabled since the start gets its lane
// of the ring (its flows would otherwise have no consumer until a restart), and one disabled gives
// its lane back once its data process is gone.
void update_ring_lanes(MYSQL_RES* result) {
  std::vector<uint32_t> ids;
  mysql_data_seek(result, 0);
  while (MYSQL_ROW row = db_fetch_row(result)) {
    ids.push_back(static_cast<uint32_t>(strtoul(row[0] != nullptr ? row[0] : "0", nullptr, 10)));
  }
  if (ring_map(&g_master.ring) != 0) return;
  ring_update_lanes(&g_master.ring, ids.data(), static_cast<int>(ids.size()));
  ring_detach(&g_master.ring);
}

}  // namespace

void master_supervise() {
  const int unit = g_master.unit_id;
  char sql[256];
  g_unplaced = 0;

  snprintf(sql, sizeof sql, "SELECT distinct id_db from x_coll WHERE id_unit=%d and enabled=1", unit);
  if (db_query(&g_master.db, sql, 1) == 0) {
    MYSQL_RES* result = db_store_result(&g_master.db);
    if (result != nullptr && db_errno(&g_master.db) == 0) {
      update_ring_lanes(result);
      pool_mark_family(&g_master.pool, FAMILY_DATA);
      pool_mark_family(&g_master.pool, FAMILY_AGGREGATE);
      confirm_rows(result, FAMILY_DATA, family_data_main);
      confirm_rows(result, FAMILY_AGGREGATE, family_aggregate_main);
    }
    db_free_result(result);
  }

  snprintf(sql, sizeof sql, "SELECT distinct port from x_coll WHERE id_unit=%d and enabled=1", unit);
  if (db_query(&g_master.db, sql, 1) == 0) {
    MYSQL_RES* result = db_store_result(&g_master.db);
    if (result != nullptr && db_errno(&g_master.db) == 0) {
      pool_mark_family(&g_master.pool, FAMILY_WORKER);
      confirm_rows(result, FAMILY_WORKER, family_worker_main);
      std::vector<int> ports;
      mysql_data_seek(result, 0);
      while (MYSQL_ROW row = db_fetch_row(result)) ports.push_back(atoi(row[0] != nullptr ? row[0] : "0"));
      db_free_result(result);
      // A port that is no longer configured closes once its worker, told so, took what it queued.
      master_mark_port_closing(false);
      master_ensure_worker_sockets();
      pool_refresh(&g_master.pool, 5);
      port_sockets_retain(ports.data(), static_cast<int>(ports.size()));
    } else {
      db_free_result(result);
    }
    snprintf(sql, sizeof sql, "UPDATE x_coll SET enabled=enabled-1 WHERE id_unit=%d and enabled>1", unit);
    db_query(&g_master.db, sql, 1);
  }

  pool_mark_family(&g_master.pool, FAMILY_ANOMALY);
  if (pool_confirm(&g_master.pool, FAMILY_ANOMALY, unit) < 0)
    add_child(FAMILY_ANOMALY, unit, family_anomaly_main);
  pool_refresh(&g_master.pool, 5);
  autocoll_refresh();
}
