#!/usr/bin/env bash
# Bytes per stored row of the flow tables at each level with the default formats, measured on the
# real server: nfgen feeds a daemon, whose hourly table is measured as written and with the time
# index the aggregation adds before it reads it; daily, weekly and monthly tables are made with the
# same column types from it (grouped by the level's default columns, the way the aggregation
# groups) and measured as well. Prints the table of bench/README.md's disk sizing.
# Usage: bash bench/disk_sizing.sh [FLOWS]    (default 300000)
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
flows=${1:-300000}

bench_build
bench_start_db
udp=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
trap bench_stop EXIT
bench_start_velmd "$udp"
sleep 3
"$root/build-bench/tools/nfgen/nfgen" --version 5 --rate 50000 --flows "$flows" --seed 3 "127.0.0.1:$udp" \
  >"$bench_dir/nfgen.out" 2>/dev/null
sleep 5
bench_stop

# The hourly tables that got rows become one table to measure.
tables=$(bench_sql bench -e "SELECT name FROM x_table WHERE name LIKE 'h1\\_%'")
bench_sql bench -e "DROP TABLE IF EXISTS size_h, size_d, size_w, size_m"
first=1
for t in $tables; do
  if ((first)); then
    bench_sql bench -e "CREATE TABLE size_h LIKE $t"
    first=0
  fi
  bench_sql bench -e "INSERT INTO size_h SELECT * FROM $t"
done

status() {  # TABLE -> rows data_bytes index_bytes
  bench_sql bench -e "SELECT table_rows, data_length, index_length FROM information_schema.tables
                      WHERE table_schema='bench' AND table_name='$1'"
}
read -r hrows hdata hindex0 < <(status size_h)
bench_sql bench -e "CREATE INDEX i_st ON size_h (st)"
read -r _ _ hindex < <(status size_h)

# The levels' tables: the hourly table's own column types, the level's default columns.
level() {  # NAME COLUMNS
  local name=$1 cols=$2
  bench_sql bench -e "CREATE TABLE $name ENGINE=MyISAM SELECT st, bytes, pck, $cols FROM size_h LIMIT 0"
  bench_sql bench -e "INSERT INTO $name SELECT (st DIV 3600) * 3600, SUM(bytes), SUM(pck), $cols FROM size_h
                      GROUP BY st DIV 3600, $cols"
  status "$name"
}
read -r drows ddata _ < <(level size_d "sip,dip,proto,sp,dp,app,sif,dif")
read -r wrows wdata _ < <(level size_w "sip,dip,app")
read -r mrows mdata _ < <(level size_m "sip,dip")

per() { python3 -c "print(f'{($1) / ($2):.1f}' if ($2) else '-')"; }
echo "flows sent: $(report_value flows "$bench_dir/nfgen.out"), hourly rows stored: $hrows"
echo "| level | default columns (after st, bytes, pck) | data bytes/row | time index bytes/row |"
echo "|---|---|---|---|"
echo "| hourly | sip, dip, proto, sp, dp, app, sif, dif, nh | $(per "$hdata" "$hrows") | $(per "$hindex - $hindex0" "$hrows") |"
echo "| daily | sip, dip, proto, sp, dp, app, sif, dif | $(per "$ddata" "$drows") | - |"
echo "| weekly | sip, dip, app | $(per "$wdata" "$wrows") | - |"
echo "| monthly | sip, dip | $(per "$mdata" "$mrows") | - |"
