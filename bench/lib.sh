# Shared by the load scripts: a private MariaDB under var/bench-db, a velmd with one collector, and
# the kernel's UDP counters. Source it; it expects $root to be the project folder.
# BENCH_JOBS limits the compile jobs of the builds (default: one per core).
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"

# BENCH_VAR moves both folders, so that two scripts can run side by side; BENCH_DB_DIR moves the
# private server alone.
bench_db="${BENCH_DB_DIR:-${BENCH_VAR:-$root/var}/bench-db}"
bench_dir="${BENCH_VAR:-$root/var}/bench"
bench_port=0
velmd_pid=0
# Compile jobs of the scripts' builds: BENCH_JOBS on a machine shared with other builds.
bench_jobs=${BENCH_JOBS:-$(nproc)}

bench_sql() { mariadb --no-defaults --socket="$bench_db/mysqld.sock" -uroot -N -B "$@"; }

bench_build() {
  bash "$root/scripts/deps.sh"
  cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DVELM_TESTS=OFF >/dev/null
  cmake --build "$root/build-bench" -j"$bench_jobs" --target velmd nfgen >/dev/null
}

# bench_start_db: fresh database "bench" with the schema.
bench_start_db() {
  mkdir -p "$bench_dir"
  if [[ -f "$bench_db/port" ]]; then bench_port=$(cat "$bench_db/port"); else bench_port=$(bash "$root/scripts/free_port.sh"); fi
  bash "$root/scripts/mariadb.sh" start "$bench_db" "$bench_port"
  bench_sql -e "DROP DATABASE IF EXISTS bench; CREATE DATABASE bench"
  bench_sql bench <"$root/sql/schema.sql"
}

# bench_write_conf FILE PIDFILE SHM_SIZE WRITE_ROWS [LINE...]: a velmd.conf for unit 1 and the bench
# server's database "bench"; the LINEs end its [database] section (insert_form, insert_streams...).
# $METRICS_LISTEN gives metrics_listen (none by default), $FAST_WINDOW anomaly_fast_window.
bench_write_conf() {
  local file=$1 pidfile=$2 shm=$3 rows=$4
  shift 4
  {
    cat <<CONF
[main]
unit_id = 1
pidfile = $pidfile
shm_size = $shm
write_rows = $rows
rmem_max = 33554432
metrics_listen = ${METRICS_LISTEN:-}
${FAST_WINDOW:+anomaly_fast_window = $FAST_WINDOW}
[log]
type = STDERR
level = LOG_NOTICE
[database]
hostname = 127.0.0.1
port = $bench_port
database = bench
username = root
password =
CONF
    printf '%s\n' "$@"
  } >"$file"
}

# bench_start_velmd UDP_PORT [WRITE_ROWS]: one collector (id 1) on the port, database id 0; the
# daemon is build-bench's, or $VELMD_BIN; $FAST_WINDOW, when set, gives anomaly_fast_window.
bench_start_velmd() {
  local udp=$1 rows=${2:-5000}
  bench_sql bench -e "DELETE FROM x_coll; INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (1,1,0,'bench',1,$udp)"
  bench_write_conf "$bench_dir/velmd.conf" "$bench_dir/velmd.pid" 50000000 "$rows" "insert_form = ${INSERT_FORM:-automatic}"
  "${VELMD_BIN:-$root/build-bench/velmd}" -d -c "$bench_dir/velmd.conf" 2>"$bench_dir/velmd.log" &
  velmd_pid=$!
  for _ in $(seq 1 300); do
    grep -q "udp socket created - port $udp" "$bench_dir/velmd.log" && return 0
    sleep 0.1
  done
  echo "velmd did not open port $udp; its log:" >&2
  tail -20 "$bench_dir/velmd.log" >&2
  return 1
}

bench_stop() {
  if ((velmd_pid > 0)) && kill -0 "$velmd_pid" 2>/dev/null; then
    kill -TERM "$velmd_pid"
    wait "$velmd_pid" || true
  fi
  velmd_pid=0
}

# udp_counter NAME: one field of the Udp line of /proc/net/snmp (InDatagrams, RcvbufErrors, ...).
udp_counter() {
  awk -v name="$1" '/^Udp:/ { if (!h) { for (i = 2; i <= NF; i++) col[$i] = i; h = 1 } else print $col[name] }' /proc/net/snmp
}

# udp_socket_drops PORT: datagrams the kernel dropped at the UDP sockets bound to PORT (their own
# counter in /proc/net/udp and udp6: unlike RcvbufErrors, blind to the other work on the machine).
udp_socket_drops() {
  local hex
  hex=$(printf '%04X' "$1")
  cat /proc/net/udp /proc/net/udp6 2>/dev/null | awk -v p=":$hex" 'substr($2, length($2) - 4) == p { n += $NF } END { print n + 0 }'
}

# report_value KEY FILE: a key=value line of an nfgen report.
report_value() { sed -n "s/^$1=//p" "$2"; }

# child_pid FAMILY ID: pid of this run's child (0 worker by port, 1 data process by database id, 2
# aggregation, 3 anomalies) from the master's log, so that only our own processes are touched.
child_pid() {
  sed -n "s/.*child \[family=$1,id=$2,pid=\([0-9]*\)\] created.*/\1/p" "$bench_dir/velmd.log" | tail -1
}

# cpu_ns PID: nanoseconds the process has run on a processor so far (0 once it is gone).
cpu_ns() { awk '{ print $1 }' "/proc/$1/schedstat" 2>/dev/null || echo 0; }

# load_report: the machine's load, printed beside every figure since other work shares the cores.
load_report() { echo "load: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"; }

# bench_build_before COMMIT: velmd of COMMIT built (Release) under var/bench-before; prints its path.
bench_build_before() {
  local commit=$1 dir="$root/var/bench-before"
  rm -rf "$dir/src"
  mkdir -p "$dir/src"
  git -C "$root" archive "$commit" | tar -x -C "$dir/src"
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # A build folder made from another checkout is refused by cmake: start it afresh.
  if [[ -f "$dir/build/CMakeCache.txt" ]] &&
    ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$dir/src" "$dir/build/CMakeCache.txt"; then
    rm -rf "$dir/build"
  fi
  # Called inside $(...), where errexit does not reach: a failed build must not leave an older
  # daemon to be measured as this commit's.
  rm -f "$dir/build/velmd"
  cmake -S "$dir/src" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DVELM_TESTS=OFF "${launcher[@]}" >/dev/null || return 1
  cmake --build "$dir/build" -j"$bench_jobs" --target velmd >/dev/null || return 1
  echo "$dir/build/velmd"
}
