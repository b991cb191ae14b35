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
  libmicrohttpd-dev libjs-dygraphs chromium chromium-driver openssl curl
  softflowd nfdump
)
# Peers of the real-exporter test only: their packages enable services of their own, which must
# neither start nor stay enabled.
peer_services=(softflowd nfdump)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # No service starts during the installation (a policy of the machine's own is left as it is).
  own_policy=0
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    own_policy=1
  fi
  status=0
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || status=$?
  ((own_policy)) && rm -f /usr/sbin/policy-rc.d
  ((status == 0)) || exit "$status"
  for p in "${missing[@]}"; do
    [[ " ${peer_services[*]} " == *" $p "* ]] || continue
    if [[ -d /run/systemd/system ]]; then
      systemctl disable --now "$p.service" >/dev/null 2>&1 || true
    else
      # Without a running systemd the unit's links and the SysV links are removed offline.
      systemctl disable "$p.service" >/dev/null 2>&1 || true
      update-rc.d "$p" disable >/dev/null 2>&1 || true
      [[ -x "/etc/init.d/$p" ]] && "/etc/init.d/$p" stop >/dev/null 2>&1 || true
    fi
  done
fi
# The packaged server must not be what tests or the quickstart talk to: velmd runs its own.
