// The child families: the master forks one of these entries for every child it supervises.
#include "aggregate/aggregation.h"
#include "anomaly/na_process.h"
#include "core/port_sockets.h"
#include "main/master.h"
#include "main/privileges.h"
#include "store/data_process.h"
#include "worker/worker.h"

// A child keeps only its own port's socket: one the master closes must not stay bound in another.
void family_worker_main(int port) {
  port_sockets_keep_only(port);
  privileges_child(true);
  worker_main(port);
}
void family_data_main(int id_db) {
  port_sockets_keep_only(0);
  privileges_child(false);
  data_process_main(id_db);
}
void family_aggregate_main(int id_db) {
  port_sockets_keep_only(0);
  privileges_child(false);
  aggregation_main(id_db);
}
void family_anomaly_main(int unit_id) {
  port_sockets_keep_only(0);
  privileges_child(false);
  network_anomalies_main(unit_id);
}
