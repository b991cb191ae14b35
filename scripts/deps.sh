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
  softflowd nfdump pmacct nfdump-sflow
)
# Peers of the real-exporter and real sFlow agent tests only: their packages enable services of
# their own (pmacct: one per daemon it ships), which must neither start nor stay enabled.
declare -A peer_services=(
  [softflowd]="softflowd" [nfdump]="nfdump" [pmacct]="pmacctd nfacctd sfacctd uacctd"
)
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
    [[ -n "${peer_services[$p]:-}" ]] || continue
    for service in ${peer_services[$p]}; do
      if [[ -d /run/systemd/system ]]; then
        systemctl disable --now "$service.service" >/dev/null 2>&1 || true
      else
        # Without a running systemd the unit's links and the SysV links are removed offline.
        systemctl disable "$service.service" >/dev/null 2>&1 || true
        update-rc.d "$service" disable >/dev/null 2>&1 || true
        [[ -x "/etc/init.d/$service" ]] && "/etc/init.d/$service" stop >/dev/null 2>&1 || true
      fi
    done
  done
fi
# The packaged server must not be what tests or the quickstart talk to: velmd runs its own.
