// The settings of one run: configuration values plus what the master derives from them.
// Filled by the master, inherited by every child at fork.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct Settings {
  // [main]
  int unit_id;
  const char* module_dir;
  const char* pidfile;
  int rmem_max;
  int write_rows;
  int shm_size;
  int indexing;
  int test_time_divisor;  // test-only: divides every periodic interval and start pause, 1 in production
  // Automatic collectors: at most this many per device and in all, only on ports in this range.
  int autocoll_per_device;
  int autocoll_max;
  int autocoll_port_min;
  int autocoll_port_max;
  // The metrics endpoint: "address:port" ("[v6]:port" for IPv6), "" for none. A listen address
  // outside the loopback range needs metrics_allow_remote = 1: the endpoint has no authentication.
  const char* metrics_listen;
  int metrics_allow_remote;
  const char* user;       // the account every process runs as once the master has done what needs root
  const char* state_dir;  // where workers keep the templates they learnt, one file per port
  int template_expiry;    // seconds a template lives without being announced again; 0: for ever
  int exporter_sampling;  // 1: apply sampling rates the exporters announce where a device sets none
  // Where the collector ports listen: "any" (both families), "ipv4", "ipv6" or one local address.
  const char* collector_listen;
  int util_history;  // seconds of whole per-minute history x_util keeps; see util_history_kept()
  // The program the network anomalies process runs for every new incident and severity change
  // ("" for none), its time limit in seconds and how many run at once.
  const char* incident_hook;
  int incident_hook_timeout;
  int incident_hook_max;
  // Seconds of the sliding window over which the data processes also count floods as flows arrive
  // (0: no fast path); see fast_window_seconds().
  int anomaly_fast_window;
  // [log]
  int type;
  int level;
  int facility;
  // [database]
  const char* hostname;
  int port;
  const char* database;
  const char* username;
  const char* password;
  // Seconds a session waits for the server: to connect, for each read and each write of a
  // statement (0: the client library's own, unbounded). The aggregation process reads with
  // `aggregation_read_timeout` instead: its statements legitimately run for many minutes.
  int connect_timeout;
  int read_timeout;
  int write_timeout;
  int aggregation_read_timeout;
  // How the data process sends its flow rows: kInsertFormAutomatic (prepared bulk inserts where the
  // server takes them, text elsewhere), kInsertFormText or kInsertFormBinary.
  int insert_form;
  int test_server_no_bulk;  // test-only: the server is taken to lack bulk inserts
  // Connections of a data process for the rows of its hourly tables (1..kInsertStreamsMax): with 1
  // they go over the flow-table session and each statement is awaited before the next; with more,
  // each collector's rows go over one of that many connections of their own, whose answers are
  // awaited only before that connection's next statement.
  int insert_streams;

  // Derived by the master.
  key_t ipc_key;
  uint32_t slot_count;

  // Command line and entry state.
  const char* config_path;  // -c, or nullptr
  bool foreground;          // -d
  bool quiet;               // -q
  int argc;
  char** argv;
  char start_dir[1024];
};

enum InsertForm : int {
  kInsertFormAutomatic = 0,
  kInsertFormText = 1,
  kInsertFormBinary = 2,
};

extern Settings g_settings;

// The per-minute history x_util keeps whole, in seconds, for a `util_history` setting: never less
// than the 22000 s the overview and velmctl rely on, never more than the 90 days after which every
// row goes.
constexpr int32_t kUtilHistoryDefault = 22000;
constexpr int32_t kUtilHistoryMax = 90 * 86400;
// Upper bound of insert_streams: each is a connection and a thread of the flow server.
constexpr int kInsertStreamsMax = 8;
int32_t util_history_kept(int util_history);

struct ConfigVariable;
// The variable table that fills g_settings-shaped records; its rows point into `target`.
// Returns the number of rows written to `rows` (at most `capacity`).
int settings_variable_table(Settings* target, ConfigVariable* rows, int capacity);
