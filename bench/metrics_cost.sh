#!/usr/bin/env bash
# The cost of the metrics endpoint: processor time per flow of the worker and the data process for
# the same stream with the endpoint off, then on and scraped every second, alternating in one run
# (off, on, off, on ...) so that both see the same machine. Prints each phase and the ratio of the
# on phases to the off phases.
# Usage: bash bench/metrics_cost.sh [RATE] [FLOWS] [ROUNDS]    (default 100000 600000 2)
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
rate=${1:-100000}
flows=${2:-600000}
rounds=${3:-2}

wait_until_idle() {
  local last=-100000000 now
  while :; do
    now=$(cpu_ns "$1")
    ((now - last < 10000000)) && return
    last=$now
    sleep 2
  done
}

bench_build
bench_start_db
udp=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mport=$(bash "$root/scripts/free_port.sh")
scraper=0
cleanup() {
  ((scraper > 0)) && kill "$scraper" 2>/dev/null
  bench_stop
}
trap cleanup EXIT

declare -A total_ns=([off_worker]=0 [off_data]=0 [on_worker]=0 [on_data]=0)
declare -A total_flows=([off]=0 [on]=0)
phase() {  # off|on SEED
  local mode=$1 seed=$2
  if [[ $mode == on ]]; then METRICS_LISTEN="127.0.0.1:$mport" bench_start_velmd "$udp"; else bench_start_velmd "$udp"; fi
  sleep 3
  "$root/build-bench/tools/nfgen/nfgen" --version 5 --rate 300000 --flows 200000 --seed 99 "127.0.0.1:$udp" >/dev/null 2>&1
  local worker data
  worker=$(child_pid 0 "$udp")
  data=$(child_pid 1 0)
  wait_until_idle "$data"
  if [[ $mode == on ]]; then
    python3 -c "
import time, urllib.request
while True:
    urllib.request.urlopen('http://127.0.0.1:$mport/metrics', timeout=5).read()
    time.sleep(1)" &
    scraper=$!
  fi
  local w0 d0
  w0=$(cpu_ns "$worker")
  d0=$(cpu_ns "$data")
  "$root/build-bench/tools/nfgen/nfgen" --version 5 --rate "$rate" --flows "$flows" --seed "$seed" \
    "127.0.0.1:$udp" >"$bench_dir/nfgen.out" 2>/dev/null
  wait_until_idle "$data"
  local w=$(($(cpu_ns "$worker") - w0)) d=$(($(cpu_ns "$data") - d0))
  local sent
  sent=$(report_value flows "$bench_dir/nfgen.out")
  if ((scraper > 0)); then
    kill "$scraper"
    wait "$scraper" 2>/dev/null || true
    scraper=0
  fi
  bench_stop
  total_ns[${mode}_worker]=$((total_ns[${mode}_worker] + w))
  total_ns[${mode}_data]=$((total_ns[${mode}_data] + d))
  total_flows[$mode]=$((total_flows[$mode] + sent))
  python3 -c "print(f'{\"$mode\":<4} flows {$sent:>8}  worker {$w / 1e3 / $sent:7.3f} us/flow  data {$d / 1e3 / $sent:7.3f} us/flow')"
}

echo "$(load_report); $rate flows/s, $flows flows a phase"
for ((r = 0; r < rounds; r++)); do
  phase off $((10 + r))
  phase on $((10 + r))
done
python3 - <<PY
off_w = ${total_ns[off_worker]} / ${total_flows[off]}
on_w = ${total_ns[on_worker]} / ${total_flows[on]}
off_d = ${total_ns[off_data]} / ${total_flows[off]}
on_d = ${total_ns[on_data]} / ${total_flows[on]}
print(f"worker: off {off_w/1e3:.3f} us/flow, on {on_w/1e3:.3f} us/flow, on/off {on_w/off_w:.3f}")
print(f"data:   off {off_d/1e3:.3f} us/flow, on {on_d/1e3:.3f} us/flow, on/off {on_d/off_d:.3f}")
PY
