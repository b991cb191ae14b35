#!/usr/bin/env bash
# NetFlow into MariaDB end to end: finds the highest sustained rate (flows per second, every flow
# inside one minute, so one row per flow) that velmd stores with zero loss, and measures the ceiling:
# the same rows inserted into an identical hourly table with 2000-row INSERT statements from one
# client as fast as possible. Zero loss means the hourly tables hold exactly nfgen's flows, bytes and
# packets, the kernel dropped nothing at the collector socket and the worker nothing for a full ring.
# With --detectors first, each rate runs twice, without and then with all seven anomaly detectors
# configured on the collector (default parameters), and the ratio of the two highest rates is printed.
# --detectors-ipv6 does the same with a version 9 stream of which half the flows are IPv6 flows.
# With --ipv6 [COMMIT] first, each rate runs three times with version 9 flows: IPv4 only into the
# daemon of COMMIT (default: where this branch left main), IPv4 only into this tree's daemon, and
# half IPv6 into this tree's daemon; the ratios after/before and IPv6 mix/IPv4 are printed.
# With --fast first, each rate runs twice with the three flood detectors configured, the fast flood
# path off (anomaly_fast_window = 0) and then on (5 s); the ratio of the two highest rates and the
# data process's processor time per stored flow of each are printed.
# With --split, two database ids on two servers against one at the same total rate (ingest_split.sh).
# With --streams [COMMIT], several collectors of one database id with their rows over one and over
# two connections (insert_streams), against the daemon of COMMIT (ingest_streams.sh).
# Usage: bash bench/ingest.sh [--detectors | --detectors-ipv6 | --fast | --ipv6 [COMMIT] | --split |
#        --streams [COMMIT]] [SECONDS_PER_STEP] [RATES...]
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ "${1:-}" == "--split" ]]; then
  shift
  exec bash "$root/bench/ingest_split.sh" "$@"
fi
if [[ "${1:-}" == "--streams" ]]; then
  shift
  exec bash "$root/bench/ingest_streams.sh" "$@"
fi
source "$root/bench/lib.sh"
compare_detectors=0
compare_ipv6=0
compare_fast=0
detector_stream=(--version 5)
if [[ "${1:-}" == "--detectors" ]]; then
  compare_detectors=1
  shift
elif [[ "${1:-}" == "--detectors-ipv6" ]]; then
  compare_detectors=1
  detector_stream=(--version 9 --ipv6 50)
  shift
elif [[ "${1:-}" == "--fast" ]]; then
  compare_fast=1
  shift
elif [[ "${1:-}" == "--ipv6" ]]; then
  compare_ipv6=1
  shift
  base=$(git -C "$root" merge-base HEAD main 2>/dev/null || echo HEAD)
  if [[ -n "${1:-}" && ! "${1:-}" =~ ^[0-9]+$ ]]; then
    base=$1
    shift
  fi
fi
step_seconds=${1:-20}
shift || true
rates=("$@")
((${#rates[@]})) || rates=(25000 50000 100000 150000 200000 300000 400000 600000 800000)

bench_build
cmake --build "$root/build-bench" -j"$bench_jobs" --target insert_ceiling >/dev/null
((compare_ipv6)) && before_velmd=$(bench_build_before "$base")
trap bench_stop EXIT
udp=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# step RATE DETECTORS [VARIANT]: one run at RATE; prints its line and sets ok (zero loss) and
# ceiling. DETECTORS: 0 none, 1 all seven, 2 the flood detectors with the fast path off, 3 with it
# on. VARIANT (--ipv6): before, after or ipv6. Sets data_ns_per_flow (the data process's processor
# time per stored flow).
step() {
  local rate=$1 detectors=$2 variant=${3:-}
  local stream=("${detector_stream[@]}")
  bench_start_db
  local fast_window=""
  if ((detectors == 1)); then
    bench_sql bench -e "INSERT INTO x_na_cfg (cid,na) VALUES (1,1),(1,2),(1,11),(1,12),(1,13),(1,21),(1,22)"
  elif ((detectors >= 2)); then
    bench_sql bench -e "INSERT INTO x_na_cfg (cid,na) VALUES (1,11),(1,12),(1,13)"
    fast_window=$([[ $detectors == 3 ]] && echo 5 || echo 0)
  fi
  case "$variant" in
    before) stream=(--version 9) ;;
    after) stream=(--version 9) ;;
    ipv6) stream=(--version 9 --ipv6 50) ;;
  esac
  VELMD_BIN=$([[ "$variant" == before ]] && echo "$before_velmd" || echo "$root/build-bench/velmd") \
    FAST_WINDOW=$fast_window bench_start_velmd "$udp" 2000
  for _ in $(seq 1 100); do grep -q "child \[family=1,id=0,pid=" "$bench_dir/velmd.log" && break; sleep 0.1; done
  sleep 2
  local data_pid data_before
  data_pid=$(child_pid 1 0)
  data_before=$(cpu_ns "$data_pid")
  errors_before=$(udp_counter RcvbufErrors)
  "$root/build-bench/tools/nfgen/nfgen" "${stream[@]}" --rate "$rate" --seconds "$step_seconds" --seed "$rate" \
    "127.0.0.1:$udp" >"$bench_dir/nfgen.out" 2>/dev/null
  sleep 1
  data_ns=$(($(cpu_ns "$data_pid") - data_before))
  fullbuf=$(bench_sql bench -e "SELECT COALESCE(MAX(value),0) FROM x_stat WHERE id='c1' AND name='num_fullbuf'")
  # The collector socket's own drops: other work on the machine also counts in RcvbufErrors.
  errors=$(udp_socket_drops "$udp")
  machine_errors=$(($(udp_counter RcvbufErrors) - errors_before))
  bench_stop  # a stop flushes every waiting row
  sent_flows=$(report_value flows "$bench_dir/nfgen.out")
  sent_bytes=$(report_value bytes "$bench_dir/nfgen.out")
  sent_pck=$(report_value packets "$bench_dir/nfgen.out")
  union=$(bench_sql bench -e "SELECT GROUP_CONCAT(CONCAT('SELECT COUNT(*) c,SUM(bytes) b,SUM(pck) p FROM ',name) SEPARATOR ' UNION ALL ') FROM x_table WHERE name LIKE 'h1\\_%'")
  read -r stored_flows stored_bytes stored_pck < <(bench_sql bench -e "SELECT SUM(c),SUM(b),SUM(p) FROM ($union) t")
  loss=$((sent_flows - stored_flows))
  data_ns_per_flow=$((stored_flows > 0 ? data_ns / stored_flows : 0))
  ceiling=0
  if [[ "$stored_flows" == "$sent_flows" && "$stored_bytes" == "$sent_bytes" && "$stored_pck" == "$sent_pck" ]] &&
    ((errors == 0 && fullbuf == 0)); then
    table=$(bench_sql bench -e "SELECT name FROM x_table WHERE name LIKE 'h1\\_%' ORDER BY name" | while read -r t; do
      n=$(bench_sql bench -e "SELECT COUNT(*) FROM $t"); echo "$n $t"; done | sort -n | tail -1 | cut -d' ' -f2)
    ceiling=$("$root/build-bench/bench/insert_ceiling" 127.0.0.1 "$bench_port" bench "$table" 2000 |
      sed -n 's/^rows_per_second=//p')
    ok=1
  else
    ok=0
  fi
  local label
  case $detectors in
    1) label=seven ;;
    2) label=fast-off ;;
    3) label=fast-on ;;
    *) label=none ;;
  esac
  [[ -n "$variant" ]] && label=$variant
  printf '%10s %10s %10s %12s %12s %10s %10s %8s %12s\n' "$rate" "$label" \
    "$sent_flows" "$stored_flows" "$ceiling" "$errors" "$fullbuf" "$loss" "$machine_errors"
}

header() {
  printf '%10s %10s %10s %12s %12s %10s %10s %8s %12s\n' "rate" "detectors" "sent" "stored" "ceiling/s" "drops" "fullbuf" \
    "loss" "rcvbuf(all)"
}

# sweep: the rates in order until the first loss; sets best and best_ceiling.
sweep() {
  best=0
  best_ceiling=0
  header
  for rate in "${rates[@]}"; do
    step "$rate" 0
    ((ok)) || break
    best=$rate
    best_ceiling=$ceiling
  done
}

if ((compare_ipv6)); then
  # The three streams run at each rate one after the other, so that a change in the machine's load
  # during the sweep touches them alike.
  declare -A top=([before]=0 [after]=0 [ipv6]=0) alive=([before]=1 [after]=1 [ipv6]=1)
  echo "before: $base ($before_velmd); $(load_report)"
  header
  for rate in "${rates[@]}"; do
    for variant in before after ipv6; do
      ((alive[$variant])) || continue
      step "$rate" 0 "$variant"
      if ((ok)); then top[$variant]=$rate; else alive[$variant]=0; fi
    done
    ((alive[before] || alive[after] || alive[ipv6])) || break
  done
  echo "highest zero-loss rate, IPv4 v9: before ${top[before]} flows/s, after ${top[after]} flows/s;" \
    "half IPv6: ${top[ipv6]} flows/s; $(load_report)"
  python3 -c "b, a, s = ${top[before]}, ${top[after]}, ${top[ipv6]}; print('after/before: %s' % ('%.2f' % (a / b) if b else 'n/a')); print('ipv6 mix/after: %s' % ('%.2f' % (s / a) if a else 'n/a'))"
  exit 0
fi
if ((compare_fast)); then
  # Both settings run at each rate one after the other, so that a change in the machine's load
  # during the sweep touches both alike.
  declare -A top=([2]=0 [3]=0) alive=([2]=1 [3]=1) ns=([2]=0 [3]=0)
  echo "$(load_report)"
  header
  for rate in "${rates[@]}"; do
    for mode in 2 3; do
      ((alive[$mode])) || continue
      step "$rate" "$mode"
      echo "           data process: $data_ns_per_flow ns per stored flow"
      if ((ok)); then
        top[$mode]=$rate
        ns[$mode]=$data_ns_per_flow
      else
        alive[$mode]=0
      fi
    done
    ((alive[2] || alive[3])) || break
  done
  echo "highest zero-loss rate, flood detectors, fast path off: ${top[2]} flows/s, on: ${top[3]} flows/s; $(load_report)"
  python3 -c "o, f, no, nf = ${top[2]}, ${top[3]}, ${ns[2]}, ${ns[3]}; print('fast on/off: %s' % ('%.2f' % (f / o) if o else 'n/a')); print('data process ns per stored flow at its highest zero-loss rate: off %d, on %d' % (no, nf))"
  exit 0
fi
if ((compare_detectors)); then
  # Both settings run at each rate one after the other, so that a change in the machine's load
  # during the sweep touches both alike.
  plain=0
  with=0
  plain_alive=1
  with_alive=1
  header
  for rate in "${rates[@]}"; do
    if ((plain_alive)); then
      step "$rate" 0
      if ((ok)); then plain=$rate; else plain_alive=0; fi
    fi
    if ((with_alive)); then
      step "$rate" 1
      if ((ok)); then with=$rate; else with_alive=0; fi
    fi
    ((plain_alive || with_alive)) || break
  done
  echo "stream: ${detector_stream[*]}; highest zero-loss rate without detectors: $plain flows/s," \
    "with detectors: $with flows/s; $(load_report)"
  if ((plain > 0)); then python3 -c "print('detectors ratio: %.2f' % ($with / $plain))"; fi
  exit 0
fi
sweep 0

echo "highest sustained rate stored with zero loss: $best flows/s"
echo "ceiling (2000-row INSERTs, one client): $best_ceiling rows/s"
if ((best > 0)) && [[ "$best_ceiling" != "0" ]]; then
  python3 -c "print('ratio: %.2f' % ($best / $best_ceiling))"
fi
