#!/usr/bin/env bash
# What one unit (master and worker), one data process and one MariaDB flow server take at a steady
# rate: processor time per second of wall time (cores) and resident memory, sampled from /proc
# every second while nfgen sends RATE flows/s (version 5, one collector, database id 0) for SECONDS;
# then the same scaled to 100,000 flows/s (linear scaling of the measured rate; say so when quoting).
# Memory: private (RssAnon) per process; the ring's shared segment (RssShmem) is counted once.
# Usage: bash bench/sizing.sh [RATE] [SECONDS]   (BENCH_DB / BENCH_PORT choose the server)
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
bench_db=${BENCH_DB:-$root/var/bench-db}
[[ -n "${BENCH_PORT:-}" ]] && { mkdir -p "$bench_db"; echo "$BENCH_PORT" >"$bench_db/port"; }
rate=${1:-50000}
seconds=${2:-40}

bench_build
trap bench_stop EXIT
udp=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
bench_start_db
bench_start_velmd "$udp" 2000
for _ in $(seq 1 100); do grep -q "child \[family=1,id=0,pid=" "$bench_dir/velmd.log" && break; sleep 0.1; done
sleep 3
declare -A pid=([master]=$velmd_pid [worker]=$(child_pid 0 "$udp") [data]=$(child_pid 1 0)
  [aggregation]=$(child_pid 2 0) [anomalies]=$(child_pid 3 1) [mariadbd]=$(cat "$bench_db/mysqld.pid"))
roles=(master worker data aggregation anomalies mariadbd)
tick=$(getconf CLK_TCK)
# ticks PID: user+system clock ticks so far (fields 14 and 15, counted after the title, which may hold blanks).
ticks() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk '{ print $12 + $13 }' || echo 0; }
# kib PID FIELD: a field of /proc/PID/status in KiB.
kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }

"$root/build-bench/tools/nfgen/nfgen" --version 5 --rate "$rate" --seconds "$seconds" --seed 7 \
  "127.0.0.1:$udp" >"$bench_dir/nfgen.out" 2>/dev/null &
gen=$!
sleep 5  # past the start of the stream
declare -A t0 t1 anon shmem
for r in "${roles[@]}"; do t0[$r]=$(ticks "${pid[$r]}"); anon[$r]=0; shmem[$r]=0; done
w0=$(date +%s.%N)
while kill -0 "$gen" 2>/dev/null; do
  for r in "${roles[@]}"; do
    a=$(kib "${pid[$r]}" RssAnon); s=$(kib "${pid[$r]}" RssShmem)
    ((a > anon[$r])) && anon[$r]=$a
    ((s > shmem[$r])) && shmem[$r]=$s
  done
  for r in "${roles[@]}"; do t1[$r]=$(ticks "${pid[$r]}"); done
  w1=$(date +%s.%N)
  sleep 1
done
wait "$gen" || true
sent=$(report_value flows "$bench_dir/nfgen.out")
fullbuf=$(bench_sql bench -e "SELECT COALESCE(MAX(value),0) FROM x_stat WHERE id='c1' AND name='num_fullbuf'")
bench_stop
union=$(bench_sql bench -e "SELECT GROUP_CONCAT(CONCAT('SELECT COUNT(*) c FROM ',name) SEPARATOR ' UNION ALL ') FROM x_table WHERE name LIKE 'h1\\_%'")
stored=$(bench_sql bench -e "SELECT SUM(c) FROM ($union) t")

echo "rate $rate flows/s for $seconds s: sent $sent, stored $stored, full-ring drops $fullbuf; $(load_report)"
printf '%-12s %8s %14s %12s %12s\n' process cores "cores/100k/s" "anon MiB" "shmem MiB"
python3 - "$rate" "$tick" "$w0" "$w1" "$(for r in "${roles[@]}"; do echo -n "$r:${t0[$r]}:${t1[$r]}:${anon[$r]}:${shmem[$r]} "; done)" <<'PY'
import sys
rate, tick, w0, w1 = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
for item in sys.argv[5].split():
    name, a, b, anon, shmem = item.split(":")
    cores = (float(b) - float(a)) / tick / (w1 - w0)
    print("%-12s %8.3f %14.3f %12.1f %12.1f" % (name, cores, cores * 100000 / rate, int(anon) / 1024, int(shmem) / 1024))
PY
