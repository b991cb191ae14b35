// The child families. Each runs the common child contract; a family whose own work loop is not
// part of this build keeps the contract (log, signals, title, session, master watch) and idles.
#include <cstdlib>

#include "aggregate/aggregation.h"
#include "collect/worker.h"
#include "core/child.h"
#include "core/log.h"
#include "main/master.h"
#include "store/data_process.h"

namespace {

const char* g_finish_message = "";

void idle_exit(int status) {
  db_close(&g_child.db, 0);
  log_write(0, g_finish_message, g_child.id);
  exit(status);
}

[[noreturn]] void run_idle(char letter, int id, const char* start, const char* finish) {
  g_finish_message = finish;
  child_start(letter, id, start, idle_exit);
  child_open_session();
  child_idle_loop();
}

}  // namespace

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
  run_idle('n', unit_id, "Network anomalies process id=%d started ...",
           "Netwok anomalies process %d finished");
}
