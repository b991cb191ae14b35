#!/usr/bin/env bash
# The test command: installs what is missing, builds (normal, sanitizer, Release and fuzz builds),
# starts a private MariaDB on a free loopback port, runs every test through ctest, builds and checks
# the Debian package, then stops the server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

bash scripts/deps.sh

# The project's own builds treat every warning as an error.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELM_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DVELM_SANITIZE=ON -DVELM_BENCH=OFF -DVELM_WERROR=ON >/dev/null
cmake --build build-san -j"$jobs"
# The optimisation level of the package: its unit tests run, and the package is built from it.
cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DVELM_BENCH=OFF \
  -DVELM_INTEGRATION_TESTS=OFF -DVELM_WERROR=ON >/dev/null
cmake --build build-rel -j"$jobs"
if [[ -f fuzz/CMakeLists.txt ]]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELM_FUZZ=ON \
    -DVELM_BENCH=OFF -DVELM_TESTS=OFF -DVELM_WERROR=ON >/dev/null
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
echo "== unit tests of the Release build"
ctest --test-dir build-rel --output-on-failure -j"$jobs" -L unit || status=1
echo "== Debian package"
rm -f build-rel/velmd_*.deb
if (cd build-rel && cpack -G DEB >/dev/null); then
  bash scripts/package_check.sh build-rel/velmd_*.deb "$root" || status=1
else
  echo "building the package failed"
  status=1
fi
if [[ -d build-fuzz ]]; then
  echo "== fuzz targets (bounded runs)"
  ctest --test-dir build-fuzz --output-on-failure -L fuzz || status=1
fi
exit $status
