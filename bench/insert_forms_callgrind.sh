#!/usr/bin/env bash
# The data process's instructions per stored row in each insert form, counted by callgrind (which,
# unlike processor time, does not depend on what else the machine runs): velmd under callgrind, a
# slow nfgen stream (version 5, one row per flow) with insert_form=text and then binary, each into a
# fresh database; prints the data process's instructions per row in all and by library or source
# file (the dynamic linker's part is the process's start, the same in both).
# Usage: bash bench/insert_forms_callgrind.sh [FLOWS]
# VELMD_BIN and NFGEN_BIN choose the programs (default: build-bench's, built here; build with
# RelWithDebInfo to see the daemon's own functions by name).
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
flows=${1:-20000}
if [[ -z "${VELMD_BIN:-}" ]]; then bench_build; fi
nfgen=${NFGEN_BIN:-$root/build-bench/tools/nfgen/nfgen}
vpid=0
trap '((vpid > 0)) && kill -TERM "$vpid" 2>/dev/null; true' EXIT

for form in text binary; do
  bench_start_db >/dev/null
  udp=$(bash "$root/scripts/free_port.sh")
  bench_sql bench -e "INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (1,1,0,'cg',1,$udp)"
  out="$bench_dir/callgrind-$form"
  rm -rf "$out"
  mkdir -p "$out"
  cat >"$out/velmd.conf" <<CONF
[main]
unit_id = 1
pidfile = $out/velmd.pid
shm_size = 20000000
write_rows = 2000
metrics_listen =
[log]
type = STDERR
level = LOG_NOTICE
[database]
hostname = 127.0.0.1
port = $bench_port
database = bench
username = root
password =
insert_form = $form
CONF
  valgrind --tool=callgrind --callgrind-out-file="$out/cg.%p" "${VELMD_BIN:-$root/build-bench/velmd}" -d \
    -c "$out/velmd.conf" 2>"$out/velmd.log" &
  vpid=$!
  for _ in $(seq 1 600); do
    grep -q "using hourly tables" "$out/velmd.log" && break
    sleep 0.2
  done
  "$nfgen" --flows "$flows" --rate 2000 --seed 5 "127.0.0.1:$udp" >"$out/nfgen.out" 2>/dev/null
  sleep 3
  kill -TERM "$vpid"
  wait "$vpid" || true
  vpid=0
  data=$(sed -n "s/.*child \[family=1,id=0,pid=\([0-9]*\)\] created.*/\1/p" "$out/velmd.log" | tail -1)
  rows=0
  for t in $(bench_sql bench -e "SELECT name FROM x_table WHERE name LIKE 'h1\\_%'"); do
    rows=$((rows + $(bench_sql bench -e "SELECT COUNT(*) FROM $t")))
  done
  callgrind_annotate --auto=no --threshold=100 "$out/cg.$data" >"$out/functions.txt" 2>/dev/null || true
  echo "== $form: $rows rows of $(report_value flows "$out/nfgen.out") flows; data process instructions per row"
  awk -v rows="$rows" '
    /PROGRAM TOTALS/ { gsub(",", "", $1); printf "  %-28s %8.0f\n", "all", $1 / rows }
    /\[/ && !/PROGRAM/ {
      gsub(",", "", $1)
      where = $NF
      if (match($0, /src\/[a-z_]+\/[a-z_]+\.cpp/)) where = substr($0, RSTART, RLENGTH)
      sum[where] += $1
    }
    END { for (w in sum) if (sum[w] / rows >= 5) printf "  %-28s %8.0f\n", w, sum[w] / rows }' \
    "$out/functions.txt" | sort -k2 -n -r
done
