#!/usr/bin/env bash
# The test command: installs what is missing, builds (normal, sanitizer and fuzz builds), starts a
# private MariaDB on a free loopback port, runs every test through ctest, then stops the server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

bash scripts/deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DVELM_SANITIZE=ON -DVELM_BENCH=OFF >/dev/null
cmake --build build-san -j"$jobs"
if [[ -f fuzz/CMakeLists.txt ]]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELM_FUZZ=ON \
    -DVELM_BENCH=OFF -DVELM_TESTS=OFF >/dev/null
  cmake --build build-fuzz -j"$jobs" --target velm_fuzzers
fi

dbdir="$root/var/test-db"
port=$(bash scripts/free_port.sh)
stop_db() { bash scripts/mariadb.sh stop "$dbdir" || true; }
trap stop_db EXIT
rm -rf "$dbdir"
bash scripts/mariadb.sh start "$dbdir" "$port"

export VELM_TEST_DB_HOST=127.0.0.1
export VELM_TEST_DB_PORT=$port
export VELM_TEST_DB_SOCKET="$dbdir/mysqld.sock"
export VELM_SCHEMA="$root/sql/schema.sql"
export VELM_ROOT="$root"

status=0
echo "== unit and integration tests"
ctest --test-dir build --output-on-failure -j"$jobs" || status=1
echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ctest --test-dir build-san --output-on-failure -j"$jobs" -L unit || status=1
if [[ -d build-fuzz ]]; then
  echo "== fuzz targets (bounded runs)"
  ctest --test-dir build-fuzz --output-on-failure -L fuzz || status=1
fi
exit $status
