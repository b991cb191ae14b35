#!/usr/bin/env bash
# Aggregation load script: a private MariaDB (var/bench-db), then bench/aggregate_bench, which fills
# hourly tables of nfgen-shaped rows and times their aggregation into a daily table through the
# daemon's own code path against one hand-written INSERT ... SELECT ... GROUP BY of the same rows.
# Usage: bash bench/aggregate.sh [ROWS,SD ...]   (default: 1000000,3600 1000000,600 3000000,3600)
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"

bash "$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DVELM_TESTS=OFF -DVELM_BENCH=ON >/dev/null
cmake --build "$root/build-bench" -j"$(nproc)" --target aggregate_bench >/dev/null
bench_start_db
echo "server: $(bench_sql -e 'SELECT version()'), tmp_table_size=$(bench_sql -e 'SELECT @@tmp_table_size'), max_heap_table_size=$(bench_sql -e 'SELECT @@max_heap_table_size')"
"$root/build-bench/bench/aggregate_bench" 127.0.0.1 "$bench_port" bench "$@"
