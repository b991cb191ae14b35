#!/usr/bin/env bash
# Instructions per flow of the worker and of the data process for a fixed stream, counted by
# callgrind (deterministic, unlike processor time on a shared machine, and available where the
# processor's own counters are not): velmd runs under callgrind with one collector writing into a
# private MariaDB, nfgen sends FLOWS version 5 flows (seed 5, one row per flow) at RATE flows/s, and
# the script prints each process's instructions per flow in all and by library or source file. The
# process's start (the dynamic linker) is a fixed part, the same for every daemon.
# Usage: bash bench/flow_cost.sh [FLOWS] [RATE]    (default 100000 10000)
# VELMD_BIN and NFGEN_BIN choose the programs (default: build-bench's, built here; build with
# RelWithDebInfo to see the daemon's own functions by name); INSERT_FORM, INSERT_STREAMS and
# WRITE_ROWS (default 5000) reach the daemon's configuration.
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
flows=${1:-100000}
rate=${2:-10000}
if [[ -z "${VELMD_BIN:-}" ]]; then bench_build; fi
nfgen=${NFGEN_BIN:-$root/build-bench/tools/nfgen/nfgen}
vpid=0
trap '((vpid > 0)) && kill -TERM "$vpid" 2>/dev/null; true' EXIT

bench_start_db >/dev/null
udp=$(bash "$root/scripts/free_port.sh")
bench_sql bench -e "INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (1,1,0,'cg',1,$udp)"
out="$bench_dir/flow_cost"
rm -rf "$out"
mkdir -p "$out"
bench_write_conf "$out/velmd.conf" "$out/velmd.pid" 50000000 "${WRITE_ROWS:-5000}" "insert_form = ${INSERT_FORM:-text}" \
  ${INSERT_STREAMS:+"insert_streams = $INSERT_STREAMS"}
valgrind --tool=callgrind --callgrind-out-file="$out/cg.%p" "${VELMD_BIN:-$root/build-bench/velmd}" -d \
  -c "$out/velmd.conf" 2>"$out/velmd.log" &
vpid=$!
for _ in $(seq 1 600); do
  grep -q "using hourly tables" "$out/velmd.log" && break
  sleep 0.2
done
"$nfgen" --version 5 --flows "$flows" --rate "$rate" --seed 5 "127.0.0.1:$udp" >"$out/nfgen.out" 2>/dev/null
sleep 5
kill -TERM "$vpid"
wait "$vpid" || true
vpid=0
sent=$(report_value flows "$out/nfgen.out")
rows=0
for t in $(bench_sql bench -e "SELECT name FROM x_table WHERE name LIKE 'h1\\_%'"); do
  rows=$((rows + $(bench_sql bench -e "SELECT COUNT(*) FROM $t")))
done
echo "stream: $sent v5 flows at $rate flows/s; $rows rows stored; $(load_report)"
for family in 0 1; do
  name=$([[ $family == 0 ]] && echo worker || echo "data process")
  pid=$(sed -n "s/.*child \[family=$family,id=[0-9]*,pid=\([0-9]*\)\] created.*/\1/p" "$out/velmd.log" | head -1)
  callgrind_annotate --auto=no --threshold=100 "$out/cg.$pid" >"$out/functions-$family.txt" 2>/dev/null || true
  echo "== $name: instructions per flow"
  awk -v n="$sent" '
    /PROGRAM TOTALS/ { gsub(",", "", $1); printf "  %-34s %8.0f\n", "all", $1 / n }
    /\[/ && !/PROGRAM/ {
      gsub(",", "", $1)
      where = $NF
      if (match($0, /src\/[a-z_]+\/[a-z_0-9]+\.(cpp|h)/)) where = substr($0, RSTART, RLENGTH)
      sum[where] += $1
    }
    END { for (w in sum) if (sum[w] / n >= 5) printf "  %-34s %8.0f\n", w, sum[w] / n }' \
    "$out/functions-$family.txt" | sort -k2 -n -r
done
