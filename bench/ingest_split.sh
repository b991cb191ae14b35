#!/usr/bin/env bash
# Two database ids on two MariaDB servers against one database id on one server, at the same total
# rate, alternately at each rate in one run: the single setting is one collector (database id 0)
# receiving RATE flows/s; the pair is two collectors of one daemon, database id 0 on the first
# server and database id 1 on a second one ([database_1]), each receiving RATE/2. Zero loss as in
# ingest.sh: every collector's hourly tables hold exactly nfgen's flows, bytes and packets and no
# worker dropped a flow to a full ring. The kernel's receive-buffer errors are printed but not
# judged: the counter is the whole machine's, and a shared machine's other work moves it.
# Prints the highest zero-loss rate of each and pair/single. On one machine the second server
# shares the cores with the first, so the figure shows what the split costs, not what it gains.
# Usage: bash bench/ingest_split.sh [SECONDS_PER_STEP] [RATES...]
#   BENCH_DB / BENCH_DB2 (data directories) and BENCH_PORT / BENCH_PORT2 choose the two servers.
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
bench_db=${BENCH_DB:-$root/var/bench-db}
bench_db2=${BENCH_DB2:-$root/var/bench-db2}
[[ -n "${BENCH_PORT:-}" ]] && { mkdir -p "$bench_db"; echo "$BENCH_PORT" >"$bench_db/port"; }
step_seconds=${1:-20}
shift || true
rates=("$@")
((${#rates[@]})) || rates=(25000 50000 75000 100000 150000 200000 300000)

bench_build
trap bench_stop EXIT
free_udp() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
udp0=$(free_udp)
udp1=$(free_udp)
if [[ -f "$bench_db2/port" ]]; then port2=$(cat "$bench_db2/port"); else port2=${BENCH_PORT2:-$(bash "$root/scripts/free_port.sh")}; fi
bench_sql2() { mariadb --no-defaults --socket="$bench_db2/mysqld.sock" -uroot -N -B "$@"; }

# start_pair: one daemon, collector 1 on udp0 (database id 0, first server) and collector 2 on udp1
# (database id 1, second server).
start_pair() {
  bash "$root/scripts/mariadb.sh" start "$bench_db2" "$port2"
  bench_sql2 -e "DROP DATABASE IF EXISTS bench; CREATE DATABASE bench"
  bench_sql2 bench <"$root/sql/schema.sql"
  bench_sql bench -e "DELETE FROM x_coll; INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES
    (1,1,0,'bench0',1,$udp0),(2,1,1,'bench1',1,$udp1)"
  cat >"$bench_dir/velmd.conf" <<CONF
[main]
unit_id = 1
pidfile = $bench_dir/velmd.pid
shm_size = 50000000
write_rows = 2000
rmem_max = 33554432
[log]
type = STDERR
level = LOG_NOTICE
[database]
hostname = 127.0.0.1
port = $bench_port
database = bench
username = root
password =
[database_1]
hostname = 127.0.0.1
port = $port2
database = bench
username = root
password =
CONF
  "$root/build-bench/velmd" -d -c "$bench_dir/velmd.conf" 2>"$bench_dir/velmd.log" &
  velmd_pid=$!
  for _ in $(seq 1 300); do
    grep -q "udp socket created - port $udp1" "$bench_dir/velmd.log" &&
      grep -q "udp socket created - port $udp0" "$bench_dir/velmd.log" && break
    sleep 0.1
  done
  for _ in $(seq 1 100); do grep -q "child \[family=1,id=1,pid=" "$bench_dir/velmd.log" && break; sleep 0.1; done
}

# stored SQL_CLIENT CID: "flows bytes packets" of the collector's hourly tables on that server.
stored() {
  local sql=$1 cid=$2 union
  union=$($sql bench -e "SELECT GROUP_CONCAT(CONCAT('SELECT COUNT(*) c,SUM(bytes) b,SUM(pck) p FROM ',table_name) SEPARATOR ' UNION ALL ') FROM information_schema.tables WHERE table_schema='bench' AND table_name LIKE 'h${cid}\\_%'")
  [[ "$union" == "NULL" ]] && { echo "0 0 0"; return; }
  $sql bench -e "SELECT SUM(c),SUM(b),SUM(p) FROM ($union) t"
}

fullbuf() { bench_sql bench -e "SELECT COALESCE(SUM(value),0) FROM x_stat WHERE id IN ('c1','c2') AND name='num_fullbuf'"; }

# exact OUTFILE SQL_CLIENT CID: 0 when the collector stored exactly what nfgen reported.
exact() {
  local want got
  want="$(report_value flows "$1") $(report_value bytes "$1") $(report_value packets "$1")"
  got=$(stored "$2" "$3" | tr '\t' ' ')
  stored_total=$((stored_total + ${got%% *}))
  sent_total=$((sent_total + ${want%% *}))
  [[ "$want" == "$got" ]]
}

# step RATE single|pair: one run; prints its line and sets ok.
step() {
  local rate=$1 variant=$2 errors_before errors full
  bench_start_db
  if [[ "$variant" == single ]]; then bench_start_velmd "$udp0" 2000; else start_pair; fi
  for _ in $(seq 1 100); do grep -q "child \[family=1,id=0,pid=" "$bench_dir/velmd.log" && break; sleep 0.1; done
  sleep 2
  errors_before=$(udp_counter RcvbufErrors)
  local gen="$root/build-bench/tools/nfgen/nfgen --version 5 --seconds $step_seconds"
  if [[ "$variant" == single ]]; then
    $gen --rate "$rate" --seed "$rate" "127.0.0.1:$udp0" >"$bench_dir/nfgen0.out" 2>/dev/null
  else
    $gen --rate $((rate / 2)) --seed "$rate" "127.0.0.1:$udp0" >"$bench_dir/nfgen0.out" 2>/dev/null &
    local g0=$!
    $gen --rate $((rate / 2)) --seed $((rate + 1)) "127.0.0.1:$udp1" >"$bench_dir/nfgen1.out" 2>/dev/null
    wait "$g0"
  fi
  sleep 1
  full=$(fullbuf)
  bench_stop
  cp "$bench_dir/velmd.log" "$bench_dir/velmd-$rate-$variant.log"  # what a data process left at the stop
  errors=$(($(udp_counter RcvbufErrors) - errors_before))
  stored_total=0
  sent_total=0
  ok=1
  exact "$bench_dir/nfgen0.out" bench_sql 1 || ok=0
  if [[ "$variant" == pair ]]; then exact "$bench_dir/nfgen1.out" bench_sql2 2 || ok=0; fi
  ((full == 0)) || ok=0
  printf '%10s %8s %10s %10s %8s %8s %8s\n' "$rate" "$variant" "$sent_total" "$stored_total" "$errors" "$full" \
    "$((sent_total - stored_total))"
}

echo "$(load_report)"
printf '%10s %8s %10s %10s %8s %8s %8s\n' rate setting sent stored rcvbuf fullbuf loss
declare -A top=([single]=0 [pair]=0) alive=([single]=1 [pair]=1)
for rate in "${rates[@]}"; do
  for variant in single pair; do
    ((alive[$variant])) || continue
    step "$rate" "$variant"
    if ((ok)); then top[$variant]=$rate; else alive[$variant]=0; fi
  done
  ((alive[single] || alive[pair])) || break
done
bash "$root/scripts/mariadb.sh" stop "$bench_db2"
echo "highest zero-loss rate: one database id on one server ${top[single]} flows/s," \
  "two database ids on two servers ${top[pair]} flows/s; $(load_report)"
python3 -c "s, p = ${top[single]}, ${top[pair]}; print('pair/single: %s' % ('%.2f' % (p / s) if s else 'n/a'))"
