#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running velmd need, when missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config clang libclang-rt-14-dev clang-format
  libmariadb-dev mariadb-server mariadb-client
  libmicrohttpd-dev prometheus
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 procps python3
  dpkg-dev man-db
  libmicrohttpd-dev libjs-dygraphs chromium chromium-driver
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The packaged server must not be what tests or the quickstart talk to: velmd runs its own.
