#!/usr/bin/env bash
# Answer times of velmctl serve's JSON against velmctl top and the hand-written SQL, on the same
# server in the same run: a private MariaDB (var/bench-db), one collector with a day of hourly
# tables of about ROWS rows in total (default 10000000) and x_util filled from them, then
#   /api/top?by=sip&n=20 over those 24 hours   against  velmctl top --by sip -n 20 (same range)
#   /api/traffic over the 24 hours per minute  against  the same sums by hand (x_util for the
#     last six hours, one GROUP BY per hourly table for the rest) and one indexed range scan of
#     x_util over the 24 hours.
# Prints the best of RUNS (default 3) timings and the ratios. Asserts nothing.
# Usage: bash bench/web.sh [ROWS] [RUNS]
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
rows=${1:-10000000}
runs=${2:-3}

bash "$root/scripts/deps.sh" >/dev/null
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DVELM_TESTS=OFF >/dev/null
cmake --build "$root/build-bench" -j"$(nproc)" --target velmctl >/dev/null
bench_start_db
serve_pid=0
trap '[[ $serve_pid != 0 ]] && kill "$serve_pid" 2>/dev/null; bash "$root/scripts/mariadb.sh" stop "$bench_db" >/dev/null 2>&1 || true' EXIT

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
for t in "${tables[@]}"; do bench_sql bench -e "SELECT COUNT(*),SUM(bytes) FROM $t" >/dev/null; done
conf="$bench_dir/velmctl.conf"
printf '[main]\nunit_id=1\n[database]\nhostname=127.0.0.1\nport=%s\ndatabase=bench\nusername=root\n' "$bench_port" >"$conf"
web_port=$(bash "$root/scripts/free_port.sh")
"$root/build-bench/src/ctl/velmctl" -c "$conf" serve --listen "127.0.0.1:$web_port" --web-dir "$root/src/ctl/web" \
  --query-timeout 600 2>"$bench_dir/serve.log" &
serve_pid=$!
for _ in $(seq 1 100); do grep -q "listening on" "$bench_dir/serve.log" && break; sleep 0.1; done

best() {
  local b=""
  for _ in $(seq 1 "$runs"); do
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
ctl=$(best "$root/build-bench/src/ctl/velmctl" -c "$conf" top --collector 1 --by sip -n 20 --from "@$start" --to "@$end" --format json)
web=$(best api "top?collector=1&by=sip&n=20&from=$start&to=$end")
# The answers must agree before the times mean anything.
a=$("$root/build-bench/src/ctl/velmctl" -c "$conf" top --collector 1 --by sip -n 20 --from "@$start" --to "@$end" --format json | grep -o '"bytes":[0-9]*' | tr '\n' ' ')
b=$(api "top?collector=1&by=sip&n=20&from=$start&to=$end" | grep -o '"bytes":[0-9]*' | tr '\n' ' ')
[[ -n "$a" && "$a" == "$b" ]] && same=yes || same=NO

graph=$(best api "traffic?collector=1&step=minute&from=$start&to=$end")
split=$(( ( $(date +%s) - 21600 ) / 60 * 60 + 60 ))
hand=""
for t in "${tables[@]}"; do
  hand+="${hand:+ UNION ALL }SELECT st DIV 60 AS m,SUM(bytes) AS b,SUM(pck) AS p FROM $t WHERE st<$split GROUP BY m"
done
hand+=" UNION ALL SELECT dt DIV 60 AS m,SUM(IF(t='b',v,0)),SUM(IF(t='p',v,0)) FROM x_util WHERE cid=1 AND dt BETWEEN $split AND $((end - 1)) GROUP BY m"
by_hand=$(best bench_sql bench -e "SELECT m,SUM(b),SUM(p) FROM ($hand) u GROUP BY m ORDER BY m")
util=$(best bench_sql bench -e "SELECT dt,SUM(IF(t='b',v,0)),SUM(IF(t='p',v,0)) FROM x_util WHERE cid=1 AND dt BETWEEN $start AND $((end - 1)) GROUP BY dt")
echo "rows=$((per * 24)) tables=24 runs=$runs"
echo "velmctl top --by sip -n 20 (24 h): ${ctl} s"
echo "GET /api/top by=sip n=20 (24 h):   ${web} s  same answer: $same  ratio $(echo "scale=2; $web / $ctl" | bc) x"
echo "GET /api/traffic per minute (24 h): ${graph} s"
echo "the same sums by hand (tables + x_util): ${by_hand} s  ratio $(echo "scale=2; $graph / $by_hand" | bc) x"
echo "one indexed range scan of x_util (24 h): ${util} s"
