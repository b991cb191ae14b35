#!/usr/bin/env bash
# bench/ring_bench of a before revision (default c5e7bd2, the one shared ring before the lanes per
# database id) and of this tree, run alternately RUNS times, so that a change in the machine's
# load touches both alike. Prints each run's rows and the after/before ratio of the one-database-id
# figures (append+take in one process, producer and consumer processes).
# Usage: bash bench/ring_before_after.sh [COMMIT] [RUNS]
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
commit=${1:-c5e7bd2}
runs=${2:-2}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

before="$root/var/ring-before"
rm -rf "$before/src"
mkdir -p "$before/src"
git -C "$root" archive "$commit" | tar -x -C "$before/src"
cmake -S "$before/src" -B "$before/build" -DCMAKE_BUILD_TYPE=Release -DVELM_TESTS=OFF -DVELM_BENCH=ON "${launcher[@]}" >/dev/null
cmake --build "$before/build" -j2 --target ring_bench >/dev/null
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DVELM_TESTS=OFF -DVELM_BENCH=ON "${launcher[@]}" >/dev/null
cmake --build "$root/build-bench" -j2 --target ring_bench >/dev/null

# items_per_second of every benchmark of one program, as "name rate" lines.
rates() {
  "$1" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_format=json 2>/dev/null |
    python3 -c 'import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("aggregate_name") == "median" and "items_per_second" in b:
        print("%-40s %8.1f M/s" % (b["run_name"], b["items_per_second"] / 1e6))'
}

echo "before: $commit; $(load_report)"
for run in $(seq 1 "$runs"); do
  echo "run $run"
  rates "$before/build/bench/ring_bench" | sed 's/^/  before /' | tee "$before/run$run.before"
  rates "$root/build-bench/bench/ring_bench" | sed 's/^/  after  /' | tee "$before/run$run.after"
  echo "  $(load_report)"
done
