// The child families: the master forks one of these entries for every child it supervises.
#include "aggregate/aggregation.h"
#include "anomaly/na_process.h"
#include "collect/worker.h"
#include "main/master.h"
#include "store/data_process.h"

void family_worker_main(int port) {
  worker_main(port);
}
void family_data_main(int id_db) {
  data_process_main(id_db);
}
void family_aggregate_main(int id_db) {
  aggregation_main(id_db);
}
void family_anomaly_main(int unit_id) {
  network_anomalies_main(unit_id);
}
