#!/usr/bin/env bash
# One correlation pass of the network anomalies process, timed on a private MariaDB: 20,000
# uncorrelated findings over 50 collectors and 7 types with recurring addresses, after two hours of
# history, against the round trip of one indexed point SELECT on the same session. The target is
# 500 findings per collector and minute for 50 collectors (25,000 per minute).
# Usage: bash bench/correlate.sh [FINDINGS] [COLLECTORS] [HISTORY_PASSES] [bare]
# ("bare": the anomaly tables without their secondary indexes, for comparison)
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"

bash "$root/scripts/deps.sh"
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DVELM_TESTS=OFF >/dev/null
cmake --build "$root/build-bench" -j"$(nproc)" --target correlate_bench >/dev/null
bench_start_db
"$root/build-bench/bench/correlate_bench" 127.0.0.1 "$bench_port" bench "$@"
