#include "core/settings.h"

#include "core/config.h"

Settings g_settings;

int settings_variable_table(Settings* s, ConfigVariable* rows, int capacity) {
  const ConfigVariable table[] = {
      {"main", "unit_id", &s->unit_id, nullptr, parse_int},
      {"main", "module_dir", &s->module_dir, "", parse_string},
      {"main", "pidfile", &s->pidfile, "/var/run/velmd.pid", parse_string},
      {"main", "rmem_max", &s->rmem_max, "10000000", parse_int},
      {"main", "write_rows", &s->write_rows, "2000", parse_int},
      {"main", "shm_size", &s->shm_size, "50000000", parse_int},
      {"main", "indexing", &s->indexing, "1", parse_int},
      {"main", "test_time_divisor", &s->test_time_divisor, "1", parse_int},
      {"main", "autocoll_per_device", &s->autocoll_per_device, "1", parse_int},
      {"main", "autocoll_max", &s->autocoll_max, "16", parse_int},
      {"main", "autocoll_port_min", &s->autocoll_port_min, "1024", parse_int},
      {"main", "autocoll_port_max", &s->autocoll_port_max, "65535", parse_int},
      {"main", "user", &s->user, "", parse_string},
      {"main", "metrics_listen", &s->metrics_listen, "127.0.0.1:9465", parse_string},
      {"main", "metrics_allow_remote", &s->metrics_allow_remote, "0", parse_int},
      {"main", "state_dir", &s->state_dir, "/var/lib/velmd", parse_string},
      {"main", "template_expiry", &s->template_expiry, "10800", parse_int},
      {"main", "exporter_sampling", &s->exporter_sampling, "1", parse_int},
      {"main", "collector_listen", &s->collector_listen, "any", parse_string},
      {"main", "util_history", &s->util_history, "22000", parse_int},
      {"main", "incident_hook", &s->incident_hook, "", parse_string},
      {"main", "incident_hook_timeout", &s->incident_hook_timeout, "10", parse_int},
      {"main", "incident_hook_max", &s->incident_hook_max, "4", parse_int},
      {"main", "anomaly_fast_window", &s->anomaly_fast_window, "5", parse_int},
      {"log", "type", &s->type, "SYSLOG", parse_log_type},
      {"log", "level", &s->level, "LOG_WARNING", parse_level},
      {"log", "facility", &s->facility, "LOG_DAEMON", parse_facility},
      {"database", "hostname", &s->hostname, "", parse_string},
      {"database", "port", &s->port, "3306", parse_int},
      {"database", "database", &s->database, "nf", parse_string},
      {"database", "username", &s->username, "root", parse_string},
      {"database", "password", &s->password, "", parse_string},
      {"database", "connect_timeout", &s->connect_timeout, "5", parse_int},
      {"database", "read_timeout", &s->read_timeout, "30", parse_int},
      {"database", "write_timeout", &s->write_timeout, "30", parse_int},
      {"database", "aggregation_read_timeout", &s->aggregation_read_timeout, "3600", parse_int},
      {"database", "insert_form", &s->insert_form, "automatic", parse_insert_form},
      {"database", "insert_streams", &s->insert_streams, "2", parse_int},
      {"database", "test_server_no_bulk", &s->test_server_no_bulk, "0", parse_int},
  };
  int n = 0;
  for (const ConfigVariable& row : table) {
    if (n == capacity) break;
    rows[n++] = row;
  }
  return n;
}

int32_t util_history_kept(int util_history) {
  if (util_history < kUtilHistoryDefault) return kUtilHistoryDefault;
  if (util_history > kUtilHistoryMax) return kUtilHistoryMax;
  return util_history;
}
