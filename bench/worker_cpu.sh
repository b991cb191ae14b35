#!/usr/bin/env bash
# Processor time per flow of each process family for a fixed stream at a given rate: nfgen sends
# FLOWS version 5 flows at RATE flows/s to a real daemon (worker, data process writing to MariaDB,
# aggregation and anomalies processes, master), and the script prints, per process, the time it ran
# on a processor from the start of the stream until the data process has stored it, in seconds and
# per flow, beside nfgen's own time for the same stream.
# Usage: bash bench/worker_cpu.sh [RATE] [FLOWS]    (default 100000 900000; NFGEN_ARGS adds options)
# With WARMUP=N, N other flows are sent first, unmeasured: the first lap through the ring and the
# growth of the conversation cache map fresh memory, which costs far more than the work itself on
# a virtual machine; a daemon that has run for a while pays neither.
# With PROFILE=FILE, perf samples the worker during the stream into FILE (perf report -i FILE).
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
rate=${1:-100000}
flows=${2:-900000}

# Returns once process PID is back to its idle polling (under 10 ms of processor time in two
# seconds): for the data process, once it has stored what it was sent.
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
trap bench_stop EXIT
bench_start_velmd "$udp"
sleep 3
if ((${WARMUP:-0} > 0)); then
  # A first stream (other conversations) takes the ring once round and the worker's memory to its
  # working size, so that what follows is measured without the first touch of fresh memory.
  "$root/build-bench/tools/nfgen/nfgen" --version 5 --rate 300000 --flows "$WARMUP" --seed 99 \
    "127.0.0.1:$udp" >/dev/null 2>&1
  wait_until_idle "$(child_pid 1 0)"
fi
declare -A pids=([master]=$velmd_pid [worker]=$(child_pid 0 "$udp") [data]=$(child_pid 1 0)
  [aggregation]=$(child_pid 2 0) [anomalies]=$(child_pid 3 1))
declare -A before
for name in "${!pids[@]}"; do before[$name]=$(cpu_ns "${pids[$name]}"); done
errors_before=$(udp_counter RcvbufErrors)

profiler=0
if [[ -n "${PROFILE:-}" ]]; then
  perf record -e cpu-clock -F 2000 -g -o "$PROFILE" -p "${pids[worker]}" 2>/dev/null &
  profiler=$!
  sleep 1
fi
TIMEFORMAT='%U %S'
{ time "$root/build-bench/tools/nfgen/nfgen" --version 5 --rate "$rate" --flows "$flows" ${NFGEN_ARGS:-} \
  "127.0.0.1:$udp" >"$bench_dir/nfgen.out" 2>/dev/null; } 2>"$bench_dir/nfgen.time"
((profiler > 0)) && kill -INT "$profiler" && wait "$profiler" || true
wait_until_idle "${pids[data]}"
errors=$(($(udp_counter RcvbufErrors) - errors_before))
sent=$(report_value flows "$bench_dir/nfgen.out")

echo "stream: $sent v5 flows at $rate flows/s asked, $(report_value rate "$bench_dir/nfgen.out") sent;" \
  "kernel receive errors $errors; $(load_report)"
printf '%-12s %10s %12s\n' process cpu-s us/flow
for name in worker data master aggregation anomalies; do
  ns=$(($(cpu_ns "${pids[$name]}") - ${before[$name]}))
  python3 -c "print(f'{\"$name\":<12} {$ns / 1e9:10.3f} {$ns / 1e3 / $sent:12.3f}')"
done
read -r user sys <"$bench_dir/nfgen.time"
python3 -c "print(f'{\"nfgen\":<12} {$user + $sys:10.3f} {($user + $sys) * 1e6 / $sent:12.3f}   (the sender, for scale)')"
