#!/usr/bin/env bash
# velmctl top against the best hand-written SQL for the same answer, on the same server in the same
# run: a private MariaDB (var/bench-db), one collector with a day of hourly tables of about
# ROWS rows in total (default 10000000, nfgen-like mix of 65536 sources), then
#   velmctl top --collector 1 --by sip -n 20 over those 24 hours
# and two hand-written statements for the same top 20 with totals (per-table GROUP BY under one
# UNION ALL, and one GROUP BY over the UNION ALL of the raw rows); the faster is the ceiling.
# Then the same with the filter 'proto tcp and dst port 443' against the hand-written statements
# with that condition on every table.
# Prints the best of RUNS (default 3) timings of each and the ratios. Asserts nothing.
# Usage: bash bench/top.sh [ROWS] [RUNS]
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
rows=${1:-10000000}
runs=${2:-3}

bash "$root/scripts/deps.sh" >/dev/null
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DVELM_TESTS=OFF >/dev/null
cmake --build "$root/build-bench" -j"$(nproc)" --target velmctl >/dev/null
bench_start_db
trap 'bash "$root/scripts/mariadb.sh" stop "$bench_db" >/dev/null 2>&1 || true' EXIT

per=$((rows / 24))
# The day that ended at the last full hour, in epoch hours; table names are in local time.
end=$(( $(date +%s) / 3600 * 3600 ))
start=$((end - 86400))
bench_sql bench -e "INSERT INTO x_coll (id,id_unit,id_db,name,enabled,port) VALUES (1,1,0,'bench',0,1)"
cols="st int NOT NULL,bytes bigint unsigned NOT NULL,pck bigint unsigned NOT NULL,sip int unsigned NOT NULL,
dip int unsigned NOT NULL,proto tinyint unsigned NOT NULL,app int unsigned NOT NULL,sp smallint unsigned NOT NULL,
dp smallint unsigned NOT NULL,nh int unsigned NOT NULL,sif smallint unsigned NOT NULL,dif smallint unsigned NOT NULL"
tables=()
t0=$(date +%s.%N)
for h in $(seq 0 23); do
  st=$((start + h * 3600))
  name="h1_$(date -d "@$st" +%y%m%d%H)"
  tables+=("$name")
  bench_sql bench -e "CREATE TABLE $name ($cols) ENGINE=MyISAM;
    INSERT INTO $name SELECT $st + (seq % 60) * 60, 40 + (seq * 7919 + $h) % 150000, 1 + (seq * 31) % 100,
      167772160 + ((seq * 2654435761 + $h * 977) % 65536), 3232235520 + (seq * 40503) % 65536,
      IF(seq % 10 < 7, 6, 17), (seq * 13) % 1024, 1024 + seq % 60000, (seq * 17) % 1024, 0, seq % 8, (seq + 3) % 8
      FROM seq_0_to_$((per - 1));
    INSERT INTO x_table (name,id_db,field,flag,st,et) VALUES ('$name',0,'','',$st,$((st + 3599)));"
done
echo "filled ${#tables[@]} hourly tables of $per rows in $(echo "$(date +%s.%N) - $t0" | bc) s"
# Read each table once so that every variant starts from the same page cache.
for t in "${tables[@]}"; do bench_sql bench -e "SELECT COUNT(*),SUM(bytes) FROM $t" >/dev/null; done

per_table="" raw=""
for t in "${tables[@]}"; do
  per_table+="${per_table:+ UNION ALL }SELECT sip,SUM(bytes) AS b,SUM(pck) AS p,COUNT(*) AS n FROM $t GROUP BY sip"
  raw+="${raw:+ UNION ALL }SELECT sip,bytes,pck FROM $t"
done
hand1="SELECT sip,SUM(b) AS b,SUM(p) AS p,SUM(n) AS n,SUM(SUM(b)) OVER (),SUM(SUM(p)) OVER (),SUM(SUM(n)) OVER () FROM ($per_table) u GROUP BY sip ORDER BY b DESC,p DESC,sip LIMIT 20"
hand2="SELECT sip,SUM(bytes) AS b,SUM(pck) AS p,COUNT(*) AS n,SUM(SUM(bytes)) OVER (),SUM(SUM(pck)) OVER (),SUM(COUNT(*)) OVER () FROM ($raw) u GROUP BY sip ORDER BY b DESC,p DESC,sip LIMIT 20"
conf="$bench_dir/velmctl.conf"
printf '[main]\nunit_id=1\n[database]\nhostname=127.0.0.1\nport=%s\ndatabase=bench\nusername=root\n' "$bench_port" >"$conf"

# A failed answer says why (the timings above would only look fast).
top_failed() {
  echo "velmctl top failed: $(grep -v '^# ' "$bench_dir/top.err")" >&2
  exit 2
}
best() {  # best wall time in seconds of RUNS runs of a command
  local b=""
  for _ in $(seq 1 "$runs"); do
    local a z
    a=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    z=$(date +%s.%N)
    local d
    d=$(echo "$z - $a" | bc)
    if [[ -z "$b" ]] || (( $(echo "$d < $b" | bc) )); then b=$d; fi
  done
  echo "$b"
}
ctl=$(best "$root/build-bench/src/ctl/velmctl" -c "$conf" top --collector 1 --by sip -n 20 --from "@$start" --to "@$end" --format csv)
h1=$(best bench_sql bench -e "$hand1")
h2=$(best bench_sql bench -e "$hand2")
ceiling=$(echo "if ($h1 < $h2) $h1 else $h2" | bc)
# The answers must agree before the times mean anything.
a=$("$root/build-bench/src/ctl/velmctl" -c "$conf" top --collector 1 --by sip -n 20 --from "@$start" --to "@$end" --format csv 2>"$bench_dir/top.err" | tail -n +2 | cut -d, -f2-5 | tr , ' ') || top_failed
b=$(bench_sql bench -e "$hand1" | awk '{print $1, $2, $3, $4}')
[[ "$a" == "$b" ]] && same=yes || same=NO
echo "rows=$((per * 24)) tables=24 runs=$runs"
echo "velmctl top --by sip -n 20 (24 h): ${ctl} s"
echo "hand-written, per-table GROUP BY under UNION ALL: ${h1} s"
echo "hand-written, GROUP BY over UNION ALL of rows:    ${h2} s"
echo "ratio velmctl / best hand-written: $(echo "scale=3; $ctl / $ceiling" | bc)  (target <= 1.2; same answer: $same)"

# With a filter: velmctl compiles it to the condition a person would write on each table.
where="proto tcp and dst port 443"
cond="proto=6 AND dp=443"
per_table="" raw=""
for t in "${tables[@]}"; do
  per_table+="${per_table:+ UNION ALL }SELECT sip,SUM(bytes) AS b,SUM(pck) AS p,COUNT(*) AS n FROM $t WHERE $cond GROUP BY sip"
  raw+="${raw:+ UNION ALL }SELECT sip,bytes,pck FROM $t WHERE $cond"
done
hand1="SELECT sip,SUM(b) AS b,SUM(p) AS p,SUM(n) AS n,SUM(SUM(b)) OVER (),SUM(SUM(p)) OVER (),SUM(SUM(n)) OVER () FROM ($per_table) u GROUP BY sip ORDER BY b DESC,p DESC,sip LIMIT 20"
hand2="SELECT sip,SUM(bytes) AS b,SUM(pck) AS p,COUNT(*) AS n,SUM(SUM(bytes)) OVER (),SUM(SUM(pck)) OVER (),SUM(COUNT(*)) OVER () FROM ($raw) u GROUP BY sip ORDER BY b DESC,p DESC,sip LIMIT 20"
ctl=$(best "$root/build-bench/src/ctl/velmctl" -c "$conf" top --collector 1 --by sip -n 20 --from "@$start" --to "@$end" --format csv --where "$where")
h1=$(best bench_sql bench -e "$hand1")
h2=$(best bench_sql bench -e "$hand2")
ceiling=$(echo "if ($h1 < $h2) $h1 else $h2" | bc)
a=$("$root/build-bench/src/ctl/velmctl" -c "$conf" top --collector 1 --by sip -n 20 --from "@$start" --to "@$end" --format csv --where "$where" 2>"$bench_dir/top.err" | tail -n +2 | cut -d, -f2-5 | tr , ' ') || top_failed
b=$(bench_sql bench -e "$hand1" | awk '{print $1, $2, $3, $4}')
[[ "$a" == "$b" && -n "$a" ]] && same=yes || same=NO
echo "velmctl top --by sip -n 20 --where '$where' (24 h): ${ctl} s"
echo "hand-written with WHERE $cond, per-table GROUP BY: ${h1} s"
echo "hand-written with WHERE $cond, GROUP BY over rows: ${h2} s"
echo "ratio velmctl / best hand-written: $(echo "scale=3; $ctl / $ceiling" | bc)  (target <= 1.2; same answer: $same)"
