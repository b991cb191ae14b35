#!/usr/bin/env bash
# What the IPv6 columns cost the server per stored row, by table shape and statement form: the
# MariaDB server's processor time (all its threads) for ROWS hourly rows of IPv4 flows written as
# 2000-row INSERTs into an empty MyISAM table, for
#   none          the hourly columns of before IPv6 (fixed-length rows)
#   varbinary ''  varbinary(16) NOT NULL DEFAULT '' columns, every row sending '','',''
#   varbinary -   the same table, the statements leaving the IPv6 columns out (what velmd does)
#   binary NULL   BINARY(16) NULL columns (fixed-length rows), every row sending NULL,NULL,NULL
#   binary -      the same table, the statements leaving the IPv6 columns out
#   fixed -       the varbinary columns in ROW_FORMAT=FIXED rows, the IPv6 columns left out
#   v6 mix        the varbinary table, half the rows IPv6 flows in statements of their own
#   fixed v6 mix  the same into the ROW_FORMAT=FIXED table
# The shapes run in turn ROUNDS times, so that the machine's other load touches them alike; the
# mean of each is printed with each round's figures, and the bytes per row each shape keeps on disk.
# Usage: bash bench/ipv6_columns.sh [ROUNDS] [ROWS]     (default 4 200000)
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
rounds=${1:-4}
rows=${2:-200000}
db=ipv6_columns

mkdir -p "$bench_dir"
if [[ -f "$bench_db/port" ]]; then bench_port=$(cat "$bench_db/port"); else bench_port=$(bash "$root/scripts/free_port.sh"); fi
bash "$root/scripts/mariadb.sh" start "$bench_db" "$bench_port"
server_pid=$(cat "$bench_db/mysqld.pid")
base='st int NOT NULL,bytes bigint unsigned NOT NULL,pck bigint unsigned NOT NULL,sip int unsigned NOT NULL,dip int unsigned NOT NULL,proto tinyint unsigned NOT NULL,app int unsigned NOT NULL,sp smallint unsigned NOT NULL,dp smallint unsigned NOT NULL,nh int unsigned NOT NULL,sif int unsigned NOT NULL,dif int unsigned NOT NULL'
bench_sql -e "DROP DATABASE IF EXISTS $db; CREATE DATABASE $db"
old_base=${base/sif int unsigned NOT NULL,dif int unsigned NOT NULL/sif smallint unsigned NOT NULL,dif smallint unsigned NOT NULL}
bench_sql "$db" -e "CREATE TABLE t_none ($old_base) ENGINE=MyISAM;
  CREATE TABLE t_varbinary ($base,sip6 varbinary(16) NOT NULL DEFAULT '',dip6 varbinary(16) NOT NULL DEFAULT '',nh6 varbinary(16) NOT NULL DEFAULT '') ENGINE=MyISAM;
  CREATE TABLE t_binary ($base,sip6 binary(16) NULL,dip6 binary(16) NULL,nh6 binary(16) NULL) ENGINE=MyISAM;
  CREATE TABLE t_fixed ($base,sip6 varbinary(16) NOT NULL DEFAULT '',dip6 varbinary(16) NOT NULL DEFAULT '',nh6 varbinary(16) NOT NULL DEFAULT '') ENGINE=MyISAM ROW_FORMAT=FIXED"

# The statements, written once: the same rows in every form.
python3 - "$bench_dir" "$rows" <<'PY'
import sys
out, n = sys.argv[1], int(sys.argv[2])
cols = "st,bytes,pck,sip,dip,proto,app,sp,dp,nh,sif,dif"
rows = ["%d,%d,%d,%d,%d,%d,0,%d,%d,167772161,%d,%d" % (1765700000 + i % 3600, 1000 + i * 7 % 100000, 1 + i % 50,
        167772160 + i * 13 % 65536, 167837696 + i * 17 % 65536, 6 if i % 3 else 17, 1024 + i % 60000, 80 + i % 5,
        i % 8, i % 8 + 1) for i in range(n)]
def write(name, table, head, tail, which=None):
    with open("%s/ipv6_columns_%s.sql" % (out, name), "w") as f:
        f.write("TRUNCATE %s;\n" % table)
        chosen = [r for i, r in enumerate(rows) if which is None or which(i)]
        for s in range(0, len(chosen), 2000):
            f.write("INSERT INTO %s %sVALUES " % (table, head) + ",".join("(" + r + tail + ")" for r in chosen[s:s + 2000]) + ";\n")
write("none", "t_none", "", "")
write("varbinary_empty", "t_varbinary", "", ",'','',''")
write("varbinary_omitted", "t_varbinary", "(%s) " % cols, "")
write("binary_null", "t_binary", "", ",NULL,NULL,NULL")
write("binary_omitted", "t_binary", "(%s) " % cols, "")
write("fixed_omitted", "t_fixed", "(%s) " % cols, "")
# Half IPv6: the IPv4 rows as velmd writes them, then the IPv6 rows with three 16-byte literals.
address = lambda i, p: "0x20010db8%04x%020x" % (p, i)
v4 = [r for i, r in enumerate(rows) if i % 2]
v6 = [r.replace(",167772161,", ",0,") + ",%s,%s,%s" % (address(i, 1), address(i, 2), "0x" + "0" * 32)
      for i, r in enumerate(rows) if not i % 2]
for name, table in (("v6_mix", "t_varbinary"), ("fixed_v6_mix", "t_fixed")):
    with open("%s/ipv6_columns_%s.sql" % (out, name), "w") as f:
        f.write("TRUNCATE %s;\n" % table)
        for s in range(0, len(v4), 2000):
            f.write("INSERT INTO %s (%s) VALUES " % (table, cols) + ",".join("(" + r + ")" for r in v4[s:s + 2000]) + ";\n")
        for s in range(0, len(v6), 2000):
            f.write("INSERT INTO %s VALUES " % table + ",".join("(" + r + ")" for r in v6[s:s + 2000]) + ";\n")
PY

forms=(none varbinary_empty varbinary_omitted binary_null binary_omitted fixed_omitted v6_mix fixed_v6_mix)
declare -A total disk
declare -A table_of=([none]=t_none [varbinary_empty]=t_varbinary [varbinary_omitted]=t_varbinary
  [binary_null]=t_binary [binary_omitted]=t_binary [fixed_omitted]=t_fixed [v6_mix]=t_varbinary
  [fixed_v6_mix]=t_fixed)
ticks=$(getconf CLK_TCK)
echo "server processor time per row (us), $rows rows per form; $(load_report)"
printf '%6s' round; printf ' %18s' "${forms[@]}"; echo
for round in $(seq 1 "$rounds"); do
  printf '%6s' "$round"
  for form in "${forms[@]}"; do
    before=$(awk '{ print $14 + $15 }' "/proc/$server_pid/stat")
    bench_sql "$db" <"$bench_dir/ipv6_columns_$form.sql"
    after=$(awk '{ print $14 + $15 }' "/proc/$server_pid/stat")
    us=$(python3 -c "print('%.2f' % (($after - $before) * 1e6 / $ticks / $rows))")
    disk[$form]=$(bench_sql "$db" -e "SELECT ROUND(DATA_LENGTH / $rows, 1) FROM information_schema.TABLES
      WHERE TABLE_SCHEMA='$db' AND TABLE_NAME='${table_of[$form]}'")
    total[$form]=$(python3 -c "print(${total[$form]:-0} + $us)")
    printf ' %18s' "$us"
  done
  echo
done
printf '%6s' mean
for form in "${forms[@]}"; do printf ' %18s' "$(python3 -c "print('%.2f' % (${total[$form]} / $rounds))")"; done
echo
printf '%6s' bytes
for form in "${forms[@]}"; do printf ' %18s' "${disk[$form]}"; done
echo "   (data file bytes per row)"
bench_sql -e "DROP DATABASE $db"
rm -f "$bench_dir"/ipv6_columns_*.sql
