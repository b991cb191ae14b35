#!/usr/bin/env bash
# detectors_bench of older revisions and of this tree, run alternately RUNS times so that a change
# in the machine's load touches every build alike: processor ms per window of the IPv4 mix and of
# the all-IPv6 mix, with the ratios IPv6/IPv4 (within each build and run) and after/before (IPv4
# mix). Every build is RelWithDebInfo, as build/bench. A COMMIT older than the IPv6 rows has no
# IPv6 mix ("-").
# Usage: bash bench/detectors_before_after.sh [RUNS] [COMMIT...]
#        (default 2 runs of 3da2a98, the main the IPv6 detection was merged into)
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
runs=${1:-2}
shift || true
commits=("$@")
((${#commits[@]})) || commits=(3da2a98)

programs=()
for commit in "${commits[@]}"; do
  dir="$root/var/detectors-before/$commit"
  rm -rf "$dir/src"
  mkdir -p "$dir/src"
  git -C "$root" archive "$commit" | tar -x -C "$dir/src"
  cmake -S "$dir/src" -B "$dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELM_TESTS=OFF -DVELM_BENCH=ON >/dev/null
  cmake --build "$dir/build" -j"$bench_jobs" --target detectors_bench >/dev/null
  programs+=("$commit=$dir/build/bench/detectors_bench")
done
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j"$bench_jobs" --target detectors_bench >/dev/null
programs+=("this tree=$root/build/bench/detectors_bench")

# "v4 v6": processor ms per window of the two mixes ("-" for a mix the program lacks).
measure() {
  "$1" --benchmark_filter='BM_Detectors(DefaultMix|Ipv6Mix)/' --benchmark_format=json 2>/dev/null |
    python3 -c 'import json, sys
cpu = {b["name"].split("/")[0]: b["cpu_time"] for b in json.load(sys.stdin)["benchmarks"]}
print(cpu.get("BM_DetectorsDefaultMix", "-"), cpu.get("BM_DetectorsIpv6Mix", "-"))'
}

echo "$(load_report)"
printf '%4s %-12s %10s %10s %8s %13s\n' run build "IPv4 ms" "IPv6 ms" "v6/v4" "after/before"
for run in $(seq 1 "$runs"); do
  first=""
  for entry in "${programs[@]}"; do
    name=${entry%%=*}
    read -r v4 v6 < <(measure "${entry#*=}")
    [[ -z "$first" ]] && first=$v4
    python3 -c "v4, v6, b = $v4, '$v6', $first
r = '%8.3f' % (float(v6) / v4) if v6 != '-' else '%8s' % '-'
print('%4d %-12s %10.1f %10s %s %13.3f' % ($run, '$name', v4, v6 if v6 == '-' else '%.1f' % float(v6), r, v4 / b))"
  done
  echo "     $(load_report)"
done
