#!/usr/bin/env bash
# The cost of a stored row in each insert form: the same nfgen stream (version 5, every flow inside
# one minute, so one row per flow) into velmd with insert_form=text and with insert_form=binary,
# one after the other in the same run, each into a fresh database. Prints the data process's and
# the server's processor time per stored row (from /proc/PID/schedstat) and binary/text ratios.
# Processor times on a busy machine vary a lot between runs: bench/insert_forms_callgrind.sh
# counts the data process's instructions instead.
# Usage: bash bench/insert_forms.sh [FLOWS] [RATE] [RUNS]
# VELMD_BIN and NFGEN_BIN choose the programs (default: build-bench's, built here).
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
flows=${1:-300000}
rate=${2:-100000}
runs=${3:-2}

if [[ -z "${VELMD_BIN:-}" ]]; then bench_build; fi
nfgen=${NFGEN_BIN:-$root/build-bench/tools/nfgen/nfgen}
trap 'bench_stop' EXIT

# process_cpu_ns PID: processor time of every thread of the process so far (utime + stime of
# /proc/PID/stat; the server works in threads of its own, which schedstat of its pid leaves out).
process_cpu_ns() {
  awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); printf "%d\n", ($12 + $13) * 1000000000 / hz }' "/proc/$1/stat"
}

stored_rows() {
  local n=0 t
  for t in $(bench_sql bench -e "SELECT name FROM x_table WHERE name LIKE 'h1\\_%'"); do
    n=$((n + $(bench_sql bench -e "SELECT COUNT(*) FROM $t")))
  done
  echo "$n"
}

# measure FORM: prints "data_ns_row server_ns_row rows"
measure() {
  local form=$1 udp mysqld data d0 m0 d1 m1 sent rows
  bench_start_db >/dev/null
  udp=$(bash "$root/scripts/free_port.sh")
  INSERT_FORM=$form bench_start_velmd "$udp" 2000
  for _ in $(seq 1 100); do
    grep -q "using hourly tables" "$bench_dir/velmd.log" && break
    sleep 0.1
  done
  mysqld=$(cat "$bench_db/mysqld.pid")
  data=$(child_pid 1 0)
  d0=$(cpu_ns "$data")
  m0=$(process_cpu_ns "$mysqld")
  "$nfgen" --flows "$flows" --rate "$rate" --seed 5 "127.0.0.1:$udp" >"$bench_dir/nfgen.out" 2>/dev/null
  sent=$(report_value flows "$bench_dir/nfgen.out")
  # Measured once every full batch is stored: the last, partial one waits for its age or the stop.
  for _ in $(seq 1 600); do
    rows=$(stored_rows)
    ((rows >= sent - 2000)) && break
    sleep 0.2
  done
  d1=$(cpu_ns "$data")
  m1=$(process_cpu_ns "$mysqld")
  bench_stop
  echo "$(((d1 - d0) / rows)) $(((m1 - m0) / rows)) $rows $sent"
}

printf '%-4s %-7s %14s %16s %9s\n' run form "data ns/row" "server ns/row" rows
for run in $(seq 1 "$runs"); do
  read -r dt mt rt st < <(measure text)
  read -r db mb rb sb < <(measure binary)
  printf '%-4s %-7s %14s %16s %9s\n' "$run" text "$dt" "$mt" "$rt/$st"
  printf '%-4s %-7s %14s %16s %9s\n' "$run" binary "$db" "$mb" "$rb/$sb"
  awk -v a="$db" -v b="$dt" -v c="$mb" -v d="$mt" \
    'BEGIN { printf "run %d binary/text: data process %.2f, server %.2f\n", '"$run"', a / b, c / d }'
  load_report
done
