#!/usr/bin/env bash
# The sanitizer, Release and fuzz trees of the test command, built and tested beside its suites.
# Exit status: 0 all passed, 1 a test or the package check failed, 2 a build failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${1:-$(nproc)}
status=0
# Phase headers give the seconds since the test command started.
SECONDS=${VELM_TEST_SECONDS:-0}

# Only the unit tests run here, so neither tree builds the suites that drive real daemons.
cmake -S . -B build-san -DCMAKE_BUILD_TYPE=Debug -DVELM_SANITIZE=ON -DVELM_BENCH=OFF \
  -DVELM_INTEGRATION_TESTS=OFF -DVELM_WERROR=ON >/dev/null &&
  cmake --build build-san -j"$jobs" || exit 2
# The optimisation level of the package: its unit tests run, and the package is built from it.
cmake -S . -B build-rel -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DVELM_BENCH=OFF \
  -DVELM_INTEGRATION_TESTS=OFF -DVELM_WERROR=ON >/dev/null &&
  cmake --build build-rel -j"$jobs" || exit 2
if [[ -f fuzz/CMakeLists.txt ]]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELM_FUZZ=ON \
    -DVELM_BENCH=OFF -DVELM_TESTS=OFF -DVELM_WERROR=ON >/dev/null &&
    cmake --build build-fuzz -j"$jobs" --target velm_fuzzers || exit 2
fi
echo "== sanitizer, Release and fuzz trees built (at ${SECONDS} s)"

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer (at ${SECONDS} s)"
ctest --test-dir build-san --output-on-failure -j"$jobs" -L unit || status=1
echo "== unit tests of the Release build (at ${SECONDS} s)"
ctest --test-dir build-rel --output-on-failure -j"$jobs" -L unit || status=1
echo "== Debian package (at ${SECONDS} s)"
rm -f build-rel/velmd_*.deb
if (cd build-rel && cpack -G DEB >/dev/null); then
  bash scripts/package_check.sh build-rel/velmd_*.deb "$root" || status=1
else
  echo "building the package failed"
  status=1
fi
if [[ -d build-fuzz ]]; then
  echo "== fuzz targets (bounded runs) (at ${SECONDS} s)"
  # Each target runs for its bounded time whatever runs beside it: side by side, one per processor.
  ctest --test-dir build-fuzz --output-on-failure -j"$jobs" -L fuzz || status=1
fi
exit $status
