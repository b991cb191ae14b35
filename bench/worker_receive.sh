#!/usr/bin/env bash
# Worker receive throughput on loopback: nfgen sends v5, v9 and v10 (IPFIX), or sflow (sFlow
# version 5 flow samples of Ethernet + IPv4 + TCP/UDP headers, a flow each; VERSIONS="..." picks)
# at rising rates, and the kernel's UDP counters tell whether the worker kept up (no receive-buffer
# errors). Prints one line per step and the highest rate received without loss. The data process
# is paused so that only the worker competes with nfgen for the CPU (a full ring then drops and
# counts records, which costs the worker no more than queueing them). nfgen's default mix makes every flow a new conversation; NFGEN_ARGS adds
# options, for example a mix whose conversations repeat as they do on a real network:
#   NFGEN_ARGS="--src-net 10.0.0.0/24 --dst-net 192.168.0.0/28 --src-ports 40000-40015" bash bench/worker_receive.sh
# RATES chooses the steps (flows/s, 0 for as fast as nfgen goes), for example RATES="3000000 4000000";
# the cache is only warm from the second step on.
# Usage: bash bench/worker_receive.sh [SECONDS_PER_STEP]
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
step_seconds=${1:-5}

bench_build
bench_start_db
udp=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
trap bench_stop EXIT
bench_start_velmd "$udp"
sleep 2
d0=$(child_pid 1 0)
kill -STOP "$d0"
trap 'kill -CONT "$d0" 2>/dev/null || true; bench_stop' EXIT
load_report

# How a version is named in the lines printed: v5, v9, v10, sflow.
label() { if [[ $1 == sflow ]]; then echo sflow; else echo "v$1"; fi; }

# nfgen's own pace on one core: a socket that nobody reads takes its datagrams (the kernel drops
# them once the buffer is full, after the same loopback path).
sink=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
for version in ${VERSIONS:-5 9 10}; do
  python3 -c "import socket,time; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('127.0.0.1',$sink)); time.sleep($step_seconds + 2)" &
  sleep 0.5
  "$root/build-bench/tools/nfgen/nfgen" --version "$version" --rate 0 --seconds "$step_seconds" ${NFGEN_ARGS:-} \
    "127.0.0.1:$sink" >"$bench_dir/nfgen.out" 2>/dev/null
  wait $!
  echo "$(label "$version"): nfgen alone sends $(report_value rate "$bench_dir/nfgen.out") flows/s"
  declare "alone_v$version=$(report_value rate "$bench_dir/nfgen.out")"
done

for version in ${VERSIONS:-5 9 10}; do
  best=0
  printf '%-8s %14s %14s %14s %12s\n' "$(label "$version")" "asked flows/s" "sent flows/s" "recv dgrams/s" "rcvbuf errs"
  for rate in ${RATES:-250000 500000 1000000 2000000 2500000 3000000 4000000 0}; do
    errors_before=$(udp_counter RcvbufErrors)
    in_before=$(udp_counter InDatagrams)
    "$root/build-bench/tools/nfgen/nfgen" --version "$version" --rate "$rate" --seconds "$step_seconds" \
      ${NFGEN_ARGS:-} "127.0.0.1:$udp" >"$bench_dir/nfgen.out" 2>/dev/null
    sleep 1
    errors=$(($(udp_counter RcvbufErrors) - errors_before))
    received=$(($(udp_counter InDatagrams) - in_before))
    elapsed=$(report_value elapsed "$bench_dir/nfgen.out")
    sent_rate=$(report_value rate "$bench_dir/nfgen.out")
    recv_rate=$(python3 -c "print(int($received / $elapsed))")
    printf '%-8s %14s %14.0f %14s %12s\n' "" "${rate/#0/max}" "$sent_rate" "$recv_rate" "$errors"
    if ((errors == 0)); then best=${sent_rate%.*}; else break; fi
  done
  alone=alone_v$version
  echo "$(label "$version"): highest rate received without loss: $best flows/s" \
    "($(python3 -c "print(f'{$best / ${!alone}:.2f}')") of nfgen's one-core rate; $(load_report))"
done
