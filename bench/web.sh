#!/usr/bin/env bash
# Answer times of velmctl serve's JSON against velmctl top and one indexed range scan of x_util,
# on the same server in the same run: a private MariaDB (var/bench-db), one collector with a day of
# hourly tables of about ROWS rows in total (default 10000000), x_util filled from them as the data
# process writes it (three rows per minute and kind) plus eight days of per-minute history of
# OTHERS (default 20) more collectors, then
#   /api/top?by=sip&n=20 over those 24 hours   against  velmctl top --by sip -n 20 (same range)
#   /api/traffic over the 24 hours per minute with util_history = 691200 (x_util alone) against
#     one indexed range scan of x_util over the same 24 hours of that collector;
#   the same graph with the default util_history (18 hours summed from the hourly tables), and
#     the 7 days per hour from x_util, for comparison.
# Prints the best of RUNS (default 3) timings of the top N (velmctl and the API in turns) and the
# 18-hour table sums, of 10 of the cheap x_util answers, and the ratios. Asserts nothing.
# Usage: bash bench/web.sh [ROWS] [RUNS] [OTHERS]
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
rows=${1:-10000000}
runs=${2:-3}
others=${3:-20}

bash "$root/scripts/deps.sh" >/dev/null
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DVELM_TESTS=OFF >/dev/null
cmake --build "$root/build-bench" -j"$(nproc)" --target velmctl >/dev/null
bench_start_db
serve_pid=0
serve_default_pid=0
trap '[[ $serve_pid != 0 ]] && kill "$serve_pid" 2>/dev/null; [[ $serve_default_pid != 0 ]] && kill "$serve_default_pid" 2>/dev/null; bash "$root/scripts/mariadb.sh" stop "$bench_db" >/dev/null 2>&1 || true' EXIT

per=$((rows / 24))
end=$(( $(date +%s) / 3600 * 3600 ))
start=$((end - 86400))
bench_sql bench -e "INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (1,1,0,'bench',0,1)"
cols="st int NOT NULL,bytes bigint unsigned NOT NULL,pck bigint unsigned NOT NULL,sip int unsigned NOT NULL,
dip int unsigned NOT NULL,proto tinyint unsigned NOT NULL,app int unsigned NOT NULL,sp smallint unsigned NOT NULL,
dp smallint unsigned NOT NULL,nh int unsigned NOT NULL,sif smallint unsigned NOT NULL,dif smallint unsigned NOT NULL"
tables=()
for h in $(seq 0 23); do
  st=$((start + h * 3600))
  name="h1_$(date -d "@$st" +%y%m%d%H)"
  tables+=("$name")
  bench_sql bench -e "CREATE TABLE $name ($cols) ENGINE=MyISAM;
    INSERT INTO $name SELECT $st + (seq % 60) * 60, 40 + (seq * 7919 + $h) % 150000, 1 + (seq * 31) % 100,
      167772160 + ((seq * 2654435761 + $h * 977) % 65536), 3232235520 + (seq * 40503) % 65536,
      IF(seq % 10 < 7, 6, 17), (seq * 13) % 1024, 1024 + seq % 60000, (seq * 17) % 1024, 0, seq % 8, (seq + 3) % 8
      FROM seq_0_to_$((per - 1));
    INSERT INTO x_table (name,id_db,field,flag,st,et) VALUES ('$name',0,'','',$st,$((st + 3599)));
    INSERT INTO x_util (cid,dt,t,v) SELECT 1,st,'b',SUM(bytes) FROM $name GROUP BY st;
    INSERT INTO x_util (cid,dt,t,v) SELECT 1,st,'p',SUM(pck) FROM $name GROUP BY st;"
done
# Three publications per minute, as the data process writes them: the sums stay the same.
bench_sql bench -e "CREATE TABLE u1 ENGINE=MEMORY SELECT cid,dt,t,v FROM x_util WHERE cid=1;
  DELETE FROM x_util WHERE cid=1;
  INSERT INTO x_util (cid,dt,t,v) SELECT cid,dt,t,v DIV 3 FROM u1 UNION ALL SELECT cid,dt,t,v DIV 3 FROM u1
    UNION ALL SELECT cid,dt,t,v - 2 * (v DIV 3) FROM u1;
  DROP TABLE u1;"
# Eight days of the other collectors' history around it.
if (( others > 0 )); then
  bench_sql bench -e "INSERT INTO x_util (cid,dt,t,v)
    SELECT 2 + seq % $others, $end - 691200 + (seq DIV ($others * 6)) * 60, IF(seq % 2, 'b', 'p'), 1000 + seq % 977
    FROM seq_0_to_$((others * 6 * 11520 - 1))"
fi
util_rows=$(bench_sql bench -e "SELECT COUNT(*) FROM x_util")
for t in "${tables[@]}"; do bench_sql bench -e "SELECT COUNT(*),SUM(bytes) FROM $t" >/dev/null; done
conf="$bench_dir/velmctl.conf"
printf '[main]\nunit_id=1\nutil_history=691200\n[database]\nhostname=127.0.0.1\nport=%s\ndatabase=bench\nusername=root\n' "$bench_port" >"$conf"
conf_default="$bench_dir/velmctl-default.conf"
printf '[main]\nunit_id=1\n[database]\nhostname=127.0.0.1\nport=%s\ndatabase=bench\nusername=root\n' "$bench_port" >"$conf_default"
web_port=$(bash "$root/scripts/free_port.sh")
"$root/build-bench/src/ctl/velmctl" -c "$conf" serve --listen "127.0.0.1:$web_port" --web-dir "$root/src/web/pages" \
  --query-timeout 600 2>"$bench_dir/serve.log" &
serve_pid=$!
for _ in $(seq 1 100); do grep -q "listening on" "$bench_dir/serve.log" && break; sleep 0.1; done
web_port_default=$(bash "$root/scripts/free_port.sh")
"$root/build-bench/src/ctl/velmctl" -c "$conf_default" serve --listen "127.0.0.1:$web_port_default" \
  --web-dir "$root/src/web/pages" --query-timeout 600 2>"$bench_dir/serve-default.log" &
serve_default_pid=$!
for _ in $(seq 1 100); do grep -q "listening on" "$bench_dir/serve-default.log" && break; sleep 0.1; done

# best [-n COUNT] COMMAND...: the shortest of RUNS (or COUNT) timings of the command.
best() {
  local b="" count=$runs
  if [[ $1 == -n ]]; then count=$2; shift 2; fi
  for _ in $(seq 1 "$count"); do
    local a z d
    a=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    z=$(date +%s.%N)
    d=$(echo "$z - $a" | bc)
    if [[ -z "$b" ]] || (( $(echo "$d < $b" | bc) )); then b=$d; fi
  done
  echo "$b"
}
api() { curl -sf "http://127.0.0.1:$web_port/api/$1"; }
# Taken in turns, so that the load of the shared machine drifts over both alike.
lower() { if [[ -z "$1" ]] || (( $(echo "$2 < $1" | bc) )); then echo "$2"; else echo "$1"; fi; }
ctl="" web=""
for _ in $(seq 1 "$runs"); do
  ctl=$(lower "$ctl" "$(best -n 1 "$root/build-bench/src/ctl/velmctl" -c "$conf" top --collector 1 --by sip -n 20 --from "@$start" --to "@$end" --format json)")
  web=$(lower "$web" "$(best -n 1 api "top?collector=1&by=sip&n=20&from=$start&to=$end")")
done
# The answers must agree before the times mean anything.
a=$("$root/build-bench/src/ctl/velmctl" -c "$conf" top --collector 1 --by sip -n 20 --from "@$start" --to "@$end" --format json | grep -o '"bytes":[0-9]*' | tr '\n' ' ')
b=$(api "top?collector=1&by=sip&n=20&from=$start&to=$end" | grep -o '"bytes":[0-9]*' | tr '\n' ' ')
[[ -n "$a" && "$a" == "$b" ]] && same=yes || same=NO

graph=$(best -n 10 api "traffic?collector=1&step=minute&from=$start&to=$end")
# The graph must hold every minute and the stored bytes before its time means anything.
want=$(bench_sql bench -e "SELECT SUM(v) FROM x_util WHERE cid=1 AND t='b' AND dt BETWEEN $start AND $((end - 1))")
got=$(api "traffic?collector=1&step=minute&from=$start&to=$end" | python3 -c '
import json, sys
d = json.load(sys.stdin)
print(len(d["points"]), d["total"]["bytes"], repr(d["history"]["hint"]))')
scan=$(best -n 10 bench_sql bench -e "SELECT dt,t,v FROM x_util WHERE cid=1 AND dt BETWEEN $start AND $((end - 1))")
plan=$(bench_sql bench -e "EXPLAIN SELECT dt,t,v FROM x_util WHERE cid=1 AND dt BETWEEN $start AND $((end - 1))" | awk -F'\t' '{print $4, $5, $6}')
api_default() { curl -sf "http://127.0.0.1:$web_port_default/api/$1"; }
graph_default=$(best api_default "traffic?collector=1&step=minute&from=$start&to=$end")
week=$(best -n 10 api "traffic?collector=1&step=hour&from=$((end - 7 * 86400))&to=$end")
echo "rows=$((per * 24)) tables=24 x_util rows=$util_rows (collector 1: 3 per minute and kind; $others more collectors, 8 days) runs=$runs"
echo "velmctl top --by sip -n 20 (24 h): ${ctl} s"
echo "GET /api/top by=sip n=20 (24 h):   ${web} s  same answer: $same  ratio $(echo "scale=2; $web / $ctl" | bc) x"
echo "GET /api/traffic per minute (24 h, util_history 691200): ${graph} s  points bytes hint: $got (x_util holds $want bytes)"
echo "one indexed range scan of x_util (24 h, $plan): ${scan} s  ratio $(echo "scale=2; $graph / $scan" | bc) x"
echo "GET /api/traffic per minute (24 h, default util_history: 18 h from the hourly tables): ${graph_default} s"
echo "GET /api/traffic per hour (7 d, util_history 691200): ${week} s"
