#!/usr/bin/env bash
# velmd beside two other collectors on the same stream: nfgen sends FLOWS version 5 flows (seed 5,
# one row per flow) at each RATE into
#   velmd        this tree's daemon, into a private MariaDB (insert_form INSERT_FORM, default automatic);
#   velmd-before the daemon of an older commit, the same way (for MariaDB's time on its rows);
#   nfacctd      pmacct's NetFlow collector with its MySQL plugin, into the same private MariaDB
#                (a table of the flow's addresses, ports, protocol, packets and bytes, multi-row
#                INSERTs, one row per flow: nfgen's flows are all different conversations);
#   nfcapd       nfdump's collector, writing its binary files.
# For each it prints the collector's own processor time (user and system, every thread of every
# process it runs) and MariaDB's, from the stream's start until the rows were stored, with the rows
# stored. velmd's and nfcapd's processes are read from /proc before and after; nfacctd writes
# through short-lived children, so its figure is the rusage of its whole process tree, its start and
# stop included.
# Usage: bash bench/peers.sh [COMMIT] [FLOWS] [RATES...]   (default 02e41d4 900000 100000 300000)
# WARMUP=1 sends each velmd the stream once unmeasured first (its rows are then stored twice);
# INSERT_FORM and INSERT_STREAMS reach this tree's daemon; BENCH_JOBS limits the compile jobs; VELMD_BIN and
# BEFORE_VELMD name daemons already built (nothing is built then: a sweep of another script may be
# running them).
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
base=02e41d4
if [[ -n "${1:-}" && ! "${1:-}" =~ ^[0-9]+$ ]]; then
  base=$1
  shift
fi
flows=${1:-900000}
shift || true
rates=("$@")
((${#rates[@]})) || rates=(100000 300000)
for tool in nfacctd nfcapd; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (pmacct, nfdump: bash scripts/deps.sh)" >&2; exit 1; }
done
if ! nfacctd -V 2>&1 | sed -n '/^Plugins:/,/^$/p' | grep -qx mysql; then
  echo "this nfacctd has no mysql plugin" >&2
  exit 1
fi

if [[ -z "${VELMD_BIN:-}" ]]; then bench_build; fi
velmd=${VELMD_BIN:-$root/build-bench/velmd}
before_velmd=${BEFORE_VELMD:-$(bench_build_before "$base")}
[[ -x "$before_velmd" ]] || { echo "the daemon of $base did not build" >&2; exit 1; }
nfgen=$root/build-bench/tools/nfgen/nfgen
out=$bench_dir/peers
mkdir -p "$out"
peer_pid=0
trap '((peer_pid > 0)) && kill -TERM "$peer_pid" 2>/dev/null; true' EXIT

# Runs a collector in the foreground of a wrapper that prints, once the collector has ended, the
# processor seconds of it and of every descendant it waited for; the collector's pid goes to $out/pid.
rusage_run() {
  python3 - "$out/pid" "$out/cpu" "$@" <<'PY' &
import resource, subprocess, sys
p = subprocess.Popen(sys.argv[3:], stderr=open(sys.argv[2] + ".log", "w"))
open(sys.argv[1], "w").write(str(p.pid))
p.wait()
r = resource.getrusage(resource.RUSAGE_CHILDREN)
open(sys.argv[2], "w").write("%.3f %.3f\n" % (r.ru_utime, r.ru_stime))
PY
  peer_pid=$!
  rm -f "$out/cpu"
  for _ in $(seq 1 50); do [[ -s "$out/pid" ]] && break; sleep 0.1; done
}

rusage_stop() {
  local sig=$1
  kill "-$sig" "$(cat "$out/pid")" 2>/dev/null || true
  wait "$peer_pid" || true
  peer_pid=0
  rm -f "$out/pid"
}

# proc_cpu PID...: user and system seconds of the processes so far, every thread included.
proc_cpu() {
  local pid u=0 s=0 a b
  for pid in "$@"; do
    read -r a b < <(awk '{ print $14, $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0 0)
    u=$((u + a))
    s=$((s + b))
  done
  echo "$u $s" | awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f %.2f\n", $1 / hz, $2 / hz }'
}
mysqld_cpu() { proc_cpu "$(cat "$bench_db/mysqld.pid")" | awk '{ printf "%.2f\n", $1 + $2 }'; }
# The collector's figures of a stream: user and system seconds between two proc_cpu readings.
stream_cpu() { echo "$1 $2" | awk '{ printf "%.3f %.3f\n", $3 - $1, $4 - $2 }' >"$out/cpu"; }

# Waits until COMMAND's number stops changing for STILL polls of one second; prints it.
settled() {
  local still_for=$1 last=-1 now still=0
  shift
  while ((still < still_for)); do
    now=$("$@")
    if [[ "$now" == "$last" ]]; then still=$((still + 1)); else still=0; fi
    last=$now
    sleep 1
  done
  echo "$last"
}

velmd_rows() {
  local n=0 t
  for t in $(bench_sql bench -e "SELECT name FROM x_table WHERE name LIKE 'h1\\_%'"); do
    n=$((n + $(bench_sql bench -e "SELECT COUNT(*) FROM $t")))
  done
  echo "$n"
}
pmacct_rows() { bench_sql pmacct -e "SELECT COUNT(*) FROM acct"; }

report() {
  local name=$1 rate=$2 rows=$3 db_s=$4 user sys
  read -r user sys <"$out/cpu"
  python3 -c "
u, s, d, n = $user, $sys, float('$db_s' or 'nan'), $flows
print(f'{\"$name\":<13} {$rate:>7} {u:8.2f} {s:8.2f} {u + s:8.2f} {(u + s) * 1e6 / n:9.3f} {d:9.2f} {d * 1e6 / n:9.3f} {$rows:>9}')"
}

run_velmd() {
  local name=$1 daemon=$2 rate=$3 udp db0
  bench_start_db >/dev/null
  udp=$(bash "$root/scripts/free_port.sh")
  bench_sql bench -e "INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (1,1,0,'peers',1,$udp)"
  bench_write_conf "$out/velmd.conf" "$out/velmd.pid" 50000000 2000 "insert_form = ${INSERT_FORM:-automatic}" \
    "insert_streams = ${INSERT_STREAMS:-1}"
  rusage_run "$daemon" -d -c "$out/velmd.conf"
  for _ in $(seq 1 300); do grep -q "using hourly tables" "$out/cpu.log" 2>/dev/null && break; sleep 0.1; done
  sleep 2
  local procs=() c0 c1
  procs=("$(cat "$out/pid")" $(sed -n 's/.*child \[family=[0-9]*,id=[0-9]*,pid=\([0-9]*\)\] created.*/\1/p' "$out/cpu.log"))
  if [[ -n "${WARMUP:-}" ]]; then
    # The same stream once unmeasured: its conversations are then in the daemon's cache, as on a
    # network whose conversations repeat, and the measured pass pays no growth of it.
    "$nfgen" --version 5 --rate "$rate" --flows "$flows" --seed 5 "127.0.0.1:$udp" >/dev/null 2>&1
    settled 3 velmd_rows >/dev/null
  fi
  c0=$(proc_cpu "${procs[@]}")
  db0=$(mysqld_cpu)
  "$nfgen" --version 5 --rate "$rate" --flows "$flows" --seed 5 "127.0.0.1:$udp" >/dev/null 2>&1
  local rows
  rows=$(settled 3 velmd_rows)
  local db1
  db1=$(mysqld_cpu)
  c1=$(proc_cpu "${procs[@]}")
  rusage_stop TERM
  stream_cpu "$c0" "$c1"
  report "$name" "$rate" "$(velmd_rows)" "$(python3 -c "print($db1 - $db0)")"
}

run_nfacctd() {
  local rate=$1 udp db0
  bench_start_db >/dev/null
  bench_sql -e "DROP DATABASE IF EXISTS pmacct; CREATE DATABASE pmacct"
  # The columns of the aggregation only (sql_optimize_clauses); no key, as velmd's hourly tables,
  # and INSERTs only.
  bench_sql pmacct -e "CREATE TABLE acct (ip_src CHAR(45) NOT NULL, ip_dst CHAR(45) NOT NULL,
    src_port INT UNSIGNED NOT NULL, dst_port INT UNSIGNED NOT NULL, ip_proto CHAR(6) NOT NULL,
    packets INT UNSIGNED NOT NULL, bytes BIGINT UNSIGNED NOT NULL, stamp_inserted DATETIME NOT NULL,
    stamp_updated DATETIME) ENGINE=MyISAM"
  udp=$(bash "$root/scripts/free_port.sh")
  cat >"$out/nfacctd.conf" <<CONF
daemonize: false
pidfile: $out/nfacctd.pid
nfacctd_ip: 127.0.0.1
nfacctd_port: $udp
nfacctd_pipe_size: 33554432
nfacctd_time_new: true
plugins: mysql[a]
aggregate[a]: src_host, dst_host, src_port, dst_port, proto
sql_host[a]: 127.0.0.1
sql_port[a]: $bench_port
sql_db[a]: pmacct
sql_table[a]: acct
sql_user[a]: root
sql_passwd[a]:
sql_optimize_clauses[a]: true
sql_dont_try_update[a]: true
sql_multi_values[a]: 1000000
sql_refresh_time[a]: 5
sql_history[a]: 5m
sql_history_roundoff[a]: m
sql_num_protos[a]: true
plugin_buffer_size[a]: 102400
plugin_pipe_size[a]: 102400000
sql_cache_entries[a]: 1000003
CONF
  rusage_run nfacctd -f "$out/nfacctd.conf"
  sleep 3
  db0=$(mysqld_cpu)
  "$nfgen" --version 5 --rate "$rate" --flows "$flows" --seed 5 "127.0.0.1:$udp" >/dev/null 2>&1
  settled 8 pmacct_rows >/dev/null
  local db1
  db1=$(mysqld_cpu)
  rusage_stop INT
  report nfacctd "$rate" "$(pmacct_rows)" "$(python3 -c "print($db1 - $db0)")"
}

run_nfcapd() {
  local rate=$1 udp
  rm -rf "$out/nfcapd"
  mkdir -p "$out/nfcapd"
  udp=$(bash "$root/scripts/free_port.sh")
  rusage_run nfcapd -b 127.0.0.1 -p "$udp" -w "$out/nfcapd" -B 33554432
  sleep 2
  local c0 c1
  c0=$(proc_cpu "$(cat "$out/pid")")
  "$nfgen" --version 5 --rate "$rate" --flows "$flows" --seed 5 "127.0.0.1:$udp" >/dev/null 2>&1
  sleep 2
  c1=$(proc_cpu "$(cat "$out/pid")")
  rusage_stop TERM
  stream_cpu "$c0" "$c1"
  local rows
  rows=$(nfdump -R "$out/nfcapd" -I 2>/dev/null | awk '/^Flows:/ { n += $2 } END { print n + 0 }')
  report nfcapd "$rate" "$rows" ""
}

echo "$flows version 5 flows per run; before: $base; $(load_report)"
printf '%-13s %7s %8s %8s %8s %9s %9s %9s %9s\n' collector rate user-s sys-s cpu-s us/flow db-cpu-s \
  db-us/flow rows
for rate in "${rates[@]}"; do
  run_velmd velmd "$velmd" "$rate"
  run_velmd velmd-before "$before_velmd" "$rate"
  run_nfacctd "$rate"
  run_nfcapd "$rate"
done
echo "$(load_report)"
