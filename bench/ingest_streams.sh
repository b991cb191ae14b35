#!/usr/bin/env bash
# The highest zero-loss rate of one database id whose collectors share one data process, with its
# rows over one connection and over several (insert_streams), against the daemon of an older commit:
# COLLECTORS collectors (default 2) on as many ports, each sent RATE/COLLECTORS version 9 flows/s
# by an nfgen of its own (one row per flow), IPv4 only and then half IPv6. A step has zero loss when
# the hourly tables of all collectors hold exactly what the nfgens sent and neither the sockets nor
# the ring dropped anything. The variants of one rate run one after the other, so that a change of
# the machine's load during the sweep touches them alike.
# Usage: bash bench/ingest_streams.sh [COMMIT] [SECONDS_PER_STEP] [RATES...]
#   COMMIT: the "before" daemon (default: the commit before binary bulk inserts, 02e41d4)
#   STREAMS="1 2" (the insert_streams of this tree's runs), MIXES="0 50" (percent of IPv6 flows),
#   INSERT_FORM=automatic (this tree's insert_form; the before daemon writes text)
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
base=02e41d4
if [[ -n "${1:-}" && ! "${1:-}" =~ ^[0-9]+$ ]]; then
  base=$1
  shift
fi
step_seconds=${1:-10}
shift || true
rates=("$@")
((${#rates[@]})) || rates=(100000 150000 200000 250000 300000 350000 400000 500000 600000)
collectors=${COLLECTORS:-2}
read -r -a stream_counts <<<"${STREAMS:-1 2}"
read -r -a mixes <<<"${MIXES:-0 50}"

bench_build
before_velmd=$(bench_build_before "$base")
[[ -x "$before_velmd" ]] || { echo "the daemon of $base did not build" >&2; exit 1; }
trap bench_stop EXIT

# start DAEMON STREAMS: the daemon with COLLECTORS collectors of database id 0.
ports=()
start() {
  local daemon=$1 streams=$2 form=${INSERT_FORM:-automatic}
  [[ $daemon == "$before_velmd" ]] && form=text
  bench_sql bench -e "DELETE FROM x_coll"
  ports=()
  for i in $(seq 1 "$collectors"); do
    ports+=("$(bash "$root/scripts/free_port.sh")")
    bench_sql bench -e "INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES ($i,1,0,'bench$i',1,${ports[-1]})"
  done
  bench_write_conf "$bench_dir/velmd.conf" "$bench_dir/velmd.pid" 200000000 2000 "insert_form = $form" \
    "insert_streams = $streams"
  "$daemon" -d -c "$bench_dir/velmd.conf" 2>"$bench_dir/velmd.log" &
  velmd_pid=$!
  for _ in $(seq 1 300); do
    (($(grep -c "using hourly tables" "$bench_dir/velmd.log") >= collectors)) && return 0
    sleep 0.1
  done
  echo "the daemon did not open its tables; its log:" >&2
  tail -20 "$bench_dir/velmd.log" >&2
  return 1
}

# step RATE VARIANT MIX: sets ok (zero loss); prints a line.
step() {
  local rate=$1 variant=$2 mix=$3 daemon streams
  if [[ $variant == before ]]; then daemon=$before_velmd streams=1; else daemon=$root/build-bench/velmd streams=${variant#streams}; fi
  bench_start_db >/dev/null
  start "$daemon" "$streams"
  sleep 2
  local pids=() i
  for i in $(seq 1 "$collectors"); do
    "$root/build-bench/tools/nfgen/nfgen" --version 9 --ipv6 "$mix" --rate $((rate / collectors)) \
      --seconds "$step_seconds" --seed $((rate + i)) "127.0.0.1:${ports[i - 1]}" >"$bench_dir/nfgen$i.out" 2>/dev/null &
    pids+=($!)
  done
  wait "${pids[@]}"
  sleep 1
  local fullbuf drops=0 sent=0 stored=0
  fullbuf=$(bench_sql bench -e "SELECT COALESCE(SUM(value),0) FROM x_stat WHERE id LIKE 'c%' AND name='num_fullbuf'")
  for i in $(seq 1 "$collectors"); do drops=$((drops + $(udp_socket_drops "${ports[i - 1]}"))); done
  bench_stop
  local sent_bytes=0 stored_bytes union
  for i in $(seq 1 "$collectors"); do
    sent=$((sent + $(report_value flows "$bench_dir/nfgen$i.out")))
    sent_bytes=$((sent_bytes + $(report_value bytes "$bench_dir/nfgen$i.out")))
  done
  union=$(bench_sql bench -e "SELECT GROUP_CONCAT(CONCAT('SELECT COUNT(*) c,SUM(bytes) b FROM ',name) SEPARATOR ' UNION ALL ') FROM x_table WHERE name LIKE 'h%'")
  read -r stored stored_bytes < <(bench_sql bench -e "SELECT COALESCE(SUM(c),0),COALESCE(SUM(b),0) FROM ($union) t")
  ok=0
  [[ $stored == "$sent" && $stored_bytes == "$sent_bytes" ]] && ((drops == 0 && fullbuf == 0)) && ok=1
  printf '%8s %5s %10s %10s %10s %8s %8s %8s\n' "$rate" "$mix" "$variant" "$sent" "$stored" "$drops" "$fullbuf" \
    "$((sent - stored))"
}

variants=(before)
for s in "${stream_counts[@]}"; do variants+=("streams$s"); done
echo "before: $base; $collectors collectors, one database id; insert_form ${INSERT_FORM:-automatic}; $(load_report)"
printf '%8s %5s %10s %10s %10s %8s %8s %8s\n' rate ipv6% variant sent stored drops fullbuf loss
declare -A top alive
for mix in "${mixes[@]}"; do
  for v in "${variants[@]}"; do top[$mix,$v]=0; alive[$mix,$v]=1; done
done
for rate in "${rates[@]}"; do
  any=0
  for mix in "${mixes[@]}"; do
    for v in "${variants[@]}"; do
      ((alive[$mix,$v])) || continue
      any=1
      step "$rate" "$v" "$mix"
      if ((ok)); then top[$mix,$v]=$rate; else alive[$mix,$v]=0; fi
    done
  done
  ((any)) || break
done
echo "highest zero-loss rate (flows/s); $(load_report)"
for mix in "${mixes[@]}"; do
  line="ipv6 $mix%:"
  for v in "${variants[@]}"; do line+=" $v ${top[$mix,$v]}"; done
  for v in "${variants[@]:1}"; do
    line+=$(python3 -c "b, a = ${top[$mix,before]}, ${top[$mix,$v]}; print('; %s/before %s' % ('$v', '%.2f' % (a / b) if b else 'n/a'))")
  done
  echo "$line"
done
