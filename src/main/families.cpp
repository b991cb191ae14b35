// The child families: the master forks one of these entries for every child it supervises.
#include "aggregate/aggregation.h"
#include "anomaly/na_process.h"
#include "collect/worker.h"
#include "main/master.h"
#include "main/privileges.h"
#include "store/data_process.h"

void family_worker_main(int port) {
  privileges_child(true);
  worker_main(port);
}
void family_data_main(int id_db) {
  privileges_child(false);
  data_process_main(id_db);
}
void family_aggregate_main(int id_db) {
  privileges_child(false);
  aggregation_main(id_db);
}
void family_anomaly_main(int unit_id) {
  privileges_child(false);
  network_anomalies_main(unit_id);
}
