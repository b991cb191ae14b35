#!/usr/bin/env bash
# The test command: installs what is missing, builds (normal, sanitizer, Release and fuzz builds),
# starts a private MariaDB on a free loopback port, runs every test through ctest, builds and checks
# the Debian package, then stops the server. Each phase's header gives the seconds since the start.
#
# The suites that drive real daemons spend most of their time waiting on timers, sockets and the
# server, so the sanitizer, Release and fuzz trees are built and run beside them at the lowest CPU
# priority: they use what the suites leave idle and do not slow the suites' own processes down.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
# The suites and the cases of the long ones wait on timers, sockets and the server far more than they
# compute, so four run per processor; more than 32 at once would crowd the test server's connections.
suite_jobs=${VELM_SUITE_JOBS:-$((4 * jobs > 32 ? 32 : 4 * jobs))}

bash scripts/deps.sh

# The project's own builds treat every warning as an error.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELM_WERROR=ON >/dev/null
cmake --build build -j"$jobs"

dbdir="$root/var/test-db"
side_log="$root/var/test-side.log"
side_pid=
port=$(bash scripts/free_port.sh)
stop_all() {
  [[ -n "$side_pid" ]] && kill -- "-$side_pid" 2>/dev/null || true
  bash scripts/mariadb.sh stop "$dbdir" || true
}
trap stop_all EXIT
rm -rf "$dbdir"
mkdir -p "$root/var"
bash scripts/mariadb.sh start "$dbdir" "$port"

export VELM_TEST_DB_HOST=127.0.0.1
export VELM_TEST_DB_PORT=$port
export VELM_TEST_DB_SOCKET="$dbdir/mysqld.sock"
export VELM_SCHEMA="$root/sql/schema.sql"
export VELM_ROOT="$root"

# The other trees, at the lowest priority, in a process group of their own so that an interrupted
# run stops everything they started.
VELM_TEST_SECONDS=$SECONDS setsid nice -n 19 bash scripts/test_trees.sh "$jobs" >"$side_log" 2>&1 &
side_pid=$!

status=0
echo "== unit and integration tests (build/ built at ${SECONDS} s)"
# The few suites and cases that push datagrams at line rate hold a lock of their own, so that no two
# of them compete for the processors (tests/suites.cmake).
suite_log="$root/var/test-suites.log"
ctest_status=0
ctest --test-dir build --output-on-failure -j"$suite_jobs" 2>&1 | tee "$suite_log" || ctest_status=$?
((ctest_status == 0)) || status=1

echo "== sanitizer, Release and fuzz trees (built beside the suites; their output follows) (at ${SECONDS} s)"
side_status=0
wait "$side_pid" || side_status=$?
side_pid=
cat "$side_log"
case $side_status in
  0) ;;
  2) echo "building the sanitizer, Release or fuzz tree failed"; status=1 ;;
  *) status=1 ;;
esac
echo "== the ten slowest tests (at ${SECONDS} s)"
grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' "$suite_log" |
  sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/' | sort -rn | head -10 |
  awk '{ printf "%8.1f s  %s\n", $1, $2 }' || true
exit $status
