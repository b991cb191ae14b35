#!/usr/bin/env bash
# Processor time per flow of each process family for a fixed stream at a given rate: nfgen sends
# FLOWS version 5 flows at RATE flows/s to a real daemon (worker, data process writing to MariaDB,
# aggregation and anomalies processes, master), and the script prints, per process, the time it ran
# on a processor from the start of the stream until the data process has stored it, in seconds and
# per flow, beside nfgen's own time for the same stream.
# Usage: bash bench/worker_cpu.sh [--families [COMMIT]] [RATE] [FLOWS]
#        (default 100000 900000; NFGEN_ARGS adds options)
# With WARMUP=N, N other flows are sent first, unmeasured: the first lap through the ring and the
# growth of the conversation cache map fresh memory, which costs far more than the work itself on
# a virtual machine; a daemon that has run for a while pays neither.
# With PROFILE=FILE, perf samples the worker during the stream into FILE (perf report -i FILE).
# With SENDER=ipv6 the stream goes to [::1] instead of 127.0.0.1: the same flows from an exporter
# that reaches the collector over IPv6.
# With --families [COMMIT] first, ROUNDS rounds (default 2) each measure three daemons in turn with
# the same stream: the daemon of COMMIT (built under var/bench-before; default: the commit before
# IPv6 exporters were received) with an IPv4 exporter, this tree's daemon with an IPv4 exporter, and
# this tree's daemon with the exporter at [::1]; it prints the worker's time per flow of each and
# the ratios after/before (IPv4) and IPv6 exporter/IPv4 exporter, per round.
# With CALLGRIND=1 every daemon runs under callgrind, counting the worker's instructions in its
# receive path (receive_batch: decoding, per-flow work, ring appends; not the kernel's receive
# calls), which the machine's load does not change: the figure is then instructions per flow. Use
# a low RATE (valgrind slows the daemon down fifty times) and no WARMUP.
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
families=0
if [[ "${1:-}" == "--families" ]]; then
  families=1
  shift
  base=$(git -C "$root" rev-parse "$(git -C "$root" log --merges --format=%H --grep="^Merge branch 'ipv6-exporters'" -1)^1")
  if [[ -n "${1:-}" && ! "${1:-}" =~ ^[0-9]+$ ]]; then
    base=$1
    shift
  fi
fi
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

# measure SENDER: one daemon ($VELMD_BIN or build-bench's) on a fresh database, one stream to it
# from 127.0.0.1 (SENDER ipv4) or ::1 (ipv6); prints the table of every process and sets
# worker_us (the worker's processor µs per flow).
measure() {
  local dest="127.0.0.1:$udp"
  [[ "$1" == ipv6 ]] && dest="[::1]:$udp"
  bench_start_db
  if [[ -n "${CALLGRIND:-}" ]]; then
    local real=${VELMD_BIN:-$root/build-bench/velmd}
    rm -f "$bench_dir"/callgrind.*
    printf '#!/bin/sh\nexec valgrind --tool=callgrind --toggle-collect=%s --callgrind-out-file=%s "%s" "$@"\n' \
      "'receive_batch*'" "$bench_dir/callgrind.%p" "$real" >"$bench_dir/velmd-callgrind"
    chmod +x "$bench_dir/velmd-callgrind"
    VELMD_BIN=$bench_dir/velmd-callgrind bench_start_velmd "$udp"
    for _ in $(seq 1 600); do
      [[ -n "$(child_pid 0 "$udp")" && -n "$(child_pid 1 0)" ]] && grep -q "using hourly tables" "$bench_dir/velmd.log" && break
      sleep 0.1
    done
  else
    bench_start_velmd "$udp"
  fi
  sleep 3
  if ((${WARMUP:-0} > 0)); then
    # A first stream (other conversations) takes the ring once round and the worker's memory to its
    # working size, so that what follows is measured without the first touch of fresh memory.
    "$root/build-bench/tools/nfgen/nfgen" --version 5 --rate 300000 --flows "$WARMUP" --seed 99 \
      "$dest" >/dev/null 2>&1
    wait_until_idle "$(child_pid 1 0)"
  fi
  declare -A pids=([master]=$velmd_pid [worker]=$(child_pid 0 "$udp") [data]=$(child_pid 1 0)
    [aggregation]=$(child_pid 2 0) [anomalies]=$(child_pid 3 1))
  declare -A before
  for name in "${!pids[@]}"; do before[$name]=$(cpu_ns "${pids[$name]}"); done
  local errors_before drops_before
  errors_before=$(udp_counter RcvbufErrors)
  drops_before=$(udp_socket_drops "$udp")

  local profiler=0
  if [[ -n "${PROFILE:-}" ]]; then
    perf record -e cpu-clock -F 2000 -g -o "$PROFILE" -p "${pids[worker]}" 2>/dev/null &
    profiler=$!
    sleep 1
  fi
  TIMEFORMAT='%U %S'
  # shellcheck disable=SC2086
  { time "$root/build-bench/tools/nfgen/nfgen" --version 5 --rate "$rate" --flows "$flows" ${NFGEN_ARGS:-} \
    "$dest" >"$bench_dir/nfgen.out" 2>/dev/null; } 2>"$bench_dir/nfgen.time"
  ((profiler > 0)) && kill -INT "$profiler" && wait "$profiler" || true
  if [[ -n "${CALLGRIND:-}" ]]; then
    # A stopping worker reads what its socket still holds; callgrind writes its counts at the exit.
    local worker=${pids[worker]} sent drops
    drops=$(($(udp_socket_drops "$udp") - drops_before))
    bench_stop
    sent=$(report_value flows "$bench_dir/nfgen.out")
    local ir
    ir=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$bench_dir/callgrind.$worker")
    worker_us=$(python3 -c "print(f'{$ir / $sent:.1f}')")
    echo "stream: $sent flows from $1; worker receive path: $ir instructions, $worker_us per flow;" \
      "socket drops $drops"
    return
  fi
  wait_until_idle "${pids[data]}"
  local errors drops sent
  errors=$(($(udp_counter RcvbufErrors) - errors_before))
  drops=$(($(udp_socket_drops "$udp") - drops_before))
  sent=$(report_value flows "$bench_dir/nfgen.out")

  echo "stream: $sent flows from $1 at $rate flows/s asked, $(report_value rate "$bench_dir/nfgen.out") sent;" \
    "socket drops $drops, kernel receive errors (all) $errors; $(load_report)"
  printf '%-12s %10s %12s\n' process cpu-s us/flow
  local ns
  for name in worker data master aggregation anomalies; do
    ns=$(($(cpu_ns "${pids[$name]}") - ${before[$name]}))
    python3 -c "print(f'{\"$name\":<12} {$ns / 1e9:10.3f} {$ns / 1e3 / $sent:12.3f}')"
    if [[ "$name" == worker ]]; then worker_us=$(python3 -c "print(f'{$ns / 1e3 / $sent:.4f}')"); fi
  done
  local user sys
  read -r user sys <"$bench_dir/nfgen.time"
  python3 -c "print(f'{\"nfgen\":<12} {$user + $sys:10.3f} {($user + $sys) * 1e6 / $sent:12.3f}   (the sender, for scale)')"
  bench_stop
}

bench_build
((families)) && before_velmd=$(bench_build_before "$base")
udp=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
trap bench_stop EXIT

if ((!families)); then
  measure "${SENDER:-ipv4}"
  exit 0
fi

# The three daemons run one after the other in every round, so that a change in the machine's load
# touches them alike.
echo "before: $base ($before_velmd)"
summary=()
for round in $(seq 1 "${ROUNDS:-2}"); do
  echo "== round $round: before, IPv4 exporter"
  VELMD_BIN=$before_velmd measure ipv4
  b=$worker_us
  echo "== round $round: after, IPv4 exporter"
  VELMD_BIN=$root/build-bench/velmd measure ipv4
  a=$worker_us
  echo "== round $round: after, exporter at ::1"
  VELMD_BIN=$root/build-bench/velmd measure ipv6
  s=$worker_us
  summary+=("$(python3 -c "print(f'{$round:>5} {$b:>10.3f} {$a:>10.3f} {$s:>10.3f} {$a / $b:>12.3f} {$s / $a:>10.3f}')")")
done
echo "worker $([[ -n "${CALLGRIND:-}" ]] && echo "receive path instructions" || echo "processor µs") per flow; $(load_report)"
printf '%5s %10s %10s %10s %12s %10s\n' round before after after-v6 after/before v6/v4
printf '%s\n' "${summary[@]}"
