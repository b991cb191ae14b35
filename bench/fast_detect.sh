#!/usr/bin/env bash
# Detection latency of a flood: from the first datagram of a TCP SYN flood (NetFlow v5 flows that
# last a second and leave at once, 20 SYN packets each from one source, a tenth of the flows) to
# its first finding in x_na_an, with the fast path at its default window (5 s) and the threshold at
# 1000 SYN packets a minute. Two floods: 20,000 packets/s (10,000 flows/s in all), and 40 packets/s
# (20 flows/s), 2.4 times the threshold's rate, which the window has to gather. Each run starts a
# fresh database and daemon; the median of RUNS runs (default 5) of each is printed. With --minute,
# one more run of the first flood with the fast path off gives the minute's evaluation's latency.
# The flood's ingest cost is measured by `bash bench/ingest.sh --fast`.
# Usage: bash bench/fast_detect.sh [--minute] [RUNS]
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
minute=0
if [[ "${1:-}" == "--minute" ]]; then
  minute=1
  shift
fi
runs=${1:-5}

bench_build
trap 'bench_stop; [[ -n "${sender:-}" ]] && kill "$sender" 2>/dev/null || true' EXIT
udp=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

now() { date +%s.%N; }

# run WINDOW LIMIT RATE: one flood; prints the seconds from its first datagram to the first finding.
run() {
  local window=$1 limit=$2 rate=$3
  bench_start_db
  # SYN flooding at its highest threshold (1000 packets a minute: 83 in the window), every finding
  # an incident.
  bench_sql bench -e "INSERT INTO x_na_cfg (cid,na,p0,e_inf) VALUES (1,12,1000,1)"
  FAST_WINDOW=$window bench_start_velmd "$udp" 2000
  for _ in $(seq 1 100); do grep -q "child \[family=1,id=0,pid=" "$bench_dir/velmd.log" && break; sleep 0.1; done
  sleep 2
  local start
  start=$(now)
  "$root/build-bench/tools/nfgen/nfgen" --version 5 --rate "$rate" --seconds "$limit" --flow-duration 1 --seed 4 \
    --attack-share 10 --attack synflood "127.0.0.1:$udp" >/dev/null 2>&1 &
  sender=$!
  local found=""
  while [[ -z "$found" ]] && kill -0 "$sender" 2>/dev/null; do
    found=$(bench_sql bench -e "SELECT id FROM x_na_an WHERE na=12 LIMIT 1")
    [[ -n "$found" ]] || sleep 0.05
  done
  local at
  at=$(now)
  kill "$sender" 2>/dev/null || true
  wait "$sender" 2>/dev/null || true
  sender=""
  bench_stop
  if [[ -z "$found" ]]; then echo "none"; else python3 -c "print('%.2f' % ($at - $start))"; fi
}

echo "$(load_report)"
for rate in 10000 20; do
  latencies=()
  for i in $(seq 1 "$runs"); do
    l=$(run 5 30 "$rate")
    echo "flood of $((rate * 2)) packets/s, run $i: first finding after $l s"
    latencies+=("$l")
  done
  python3 -c "
import statistics, sys
v = [float(x) for x in sys.argv[2:] if x != 'none']
print('flood of %s packets/s: median of %d runs %s s (fast path, window 5 s)' % (sys.argv[1], len(sys.argv) - 2, '%.2f' % statistics.median(v) if v else 'none'))
" "$((rate * 2))" "${latencies[@]}"
done
if ((minute)); then
  l=$(run 0 150 10000)
  echo "flood of 20000 packets/s, fast path off: first finding after $l s"
fi
echo "$(load_report)"
