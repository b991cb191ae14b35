#!/usr/bin/env bash
# Checks a built velmd Debian package: control fields, contents, the daemon, velmctl and nfgen run from the
# extracted package, the unit passes systemd-analyze (where present), both manual pages render
# without warnings.
#   package_check.sh PACKAGE.deb SOURCE_DIR
set -euo pipefail
deb=${1:?usage: package_check.sh PACKAGE.deb SOURCE_DIR}
src=${2:?usage: package_check.sh PACKAGE.deb SOURCE_DIR}
root=$(mktemp -d /tmp/velmd-pkg-XXXXXX)
trap 'rm -rf "$root"' EXIT

failures=0
passes=0
pass() {
  echo "ok   $*"
  passes=$((passes + 1))
}
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

field() { dpkg-deb --field "$deb" "$1"; }
check "package name is velmd" test "$(field Package)" = velmd
check "version is 4.2.3" test "$(field Version)" = 4.2.3
# Computed from the binaries, not written by hand: whatever names the MariaDB client library.
check "depends on the MariaDB client library" grep -q 'libmariadb[0-9]' <<<"$(field Depends)"
check "depends on the C++ runtime" grep -q 'libstdc++6' <<<"$(field Depends)"
check "depends on adduser (the maintainer scripts create the account)" grep -q 'adduser' <<<"$(field Depends)"
check "depends on libmicrohttpd (the metrics endpoint)" grep -q 'libmicrohttpd[0-9]' <<<"$(field Depends)"

dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$root" ./conffiles 2>/dev/null || true
check "the configuration is a conffile" grep -qx /etc/netflow/velmd.conf "$root/conffiles"
rm -f "$root/conffiles"

listing=$(dpkg-deb --contents "$deb")
mode_of() { awk -v p="./$1" '$NF == p { print $1 }' <<<"$listing"; }
expect=(
  usr/sbin/velmd usr/bin/nfgen usr/bin/velmctl lib/systemd/system/velmd.service
  usr/share/man/man8/velmd.8.gz usr/share/man/man1/nfgen.1.gz usr/share/man/man1/velmctl.1.gz
  etc/netflow/velmd.conf usr/share/velmd/schema.sql usr/share/velmd/velmd.conf
  usr/share/velmd/velmd-alerts.yml
  usr/share/velmd/web/index.html usr/share/velmd/web/collector.html usr/share/velmd/web/incidents.html
  usr/share/velmd/web/velm.js usr/share/velmd/web/velm.css
)
# Every SQL file the README tells an operator to run.
for f in "$src"/sql/*.sql; do expect+=("usr/share/velmd/$(basename "$f")"); done
if [[ -f "$src/include/velmd/module.h" ]]; then expect+=(usr/include/velmd/module.h); fi
for f in "${expect[@]}"; do
  check "contains /$f" test -n "$(mode_of "$f")"
done
check "velmd is executable" test "$(mode_of usr/sbin/velmd)" = -rwxr-xr-x
check "the configuration is readable by root only" test "$(mode_of etc/netflow/velmd.conf)" = -rw-r-----
# Only what an operator needs: no test programs, benchmarks or build paths.
check "no test or benchmark programs" bash -c '! grep -Eq "_test$|bench|/it_|CMakeFiles" <<<"$1"' _ "$listing"
check "every file under /usr, /etc or /lib, and the state directory /var/lib/velmd" \
  bash -c '! awk "{print \$NF}" <<<"$1" | grep -Ev "^\./(usr|etc|lib)(/|$)|^\./$|^\./var/(lib/(velmd/)?)?$" | grep -q .' _ "$listing"

dpkg-deb -x "$deb" "$root"
if command -v promtool >/dev/null 2>&1; then
  check "promtool check rules accepts the packaged alert rules" \
    bash -c 'promtool check rules "$1" >/dev/null 2>&1' _ "$root/usr/share/velmd/velmd-alerts.yml"
else
  fail "promtool is not installed (scripts/deps.sh installs prometheus)"
fi
version=$("$root/usr/sbin/velmd" -v 2>&1) && status=0 || status=$?
check "velmd -v from the package exits 0" test "$status" = 0
check "velmd -v prints 'Velmora v4.2.3 ...' ($version)" grep -q '^Velmora v4\.2\.3 ' <<<"$version"
check "nfgen --help from the package" bash -c '"$1" --help | grep -q "^usage: nfgen"' _ "$root/usr/bin/nfgen"
check "velmctl --help from the package" bash -c '"$1" --help | grep -q "^usage: velmctl COMMAND"' _ "$root/usr/bin/velmctl"
check "velmctl top --help from the package" bash -c '"$1" top --help | grep -q "^usage: velmctl top"' _ "$root/usr/bin/velmctl"
check "velmctl serve --help names the packaged pages" bash -c '"$1" serve --help | grep -q "/usr/share/velmd/web"' _ "$root/usr/bin/velmctl"
check "the package depends on libjs-dygraphs" bash -c 'dpkg-deb -f "$1" Depends | grep -q libjs-dygraphs' _ "$deb"
check "velmctl is executable" test "$(mode_of usr/bin/velmctl)" = -rwxr-xr-x
check "the packaged unit starts the packaged daemon in the foreground" \
  grep -qx 'ExecStart=/usr/sbin/velmd -d -q -c /etc/netflow/velmd.conf' "$root/lib/systemd/system/velmd.service"
check "the unit reloads with SIGHUP" grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$root/lib/systemd/system/velmd.service"

# The upgrade step reloads a running service in place (the ports stay open) and never stops or
# restarts it. Run on a copy of the package's postinst with systemctl stubbed and the systemd and
# configuration paths pointed into the scratch directory.
dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$root" ./postinst
mkdir -p "$root/.stub/bin" "$root/.stub/systemd"
cat >"$root/.stub/bin/systemctl" <<'STUB'
#!/bin/sh
echo "$*" >>"$STUB_LOG"
exit 0
STUB
chmod +x "$root/.stub/bin/systemctl"
sed -e "s#^systemd_dir=.*#systemd_dir=$root/.stub/systemd#" -e "s#^conf=.*#conf=$root/.stub/velmd.conf#" \
  "$root/postinst" >"$root/.stub/postinst"
: >"$root/.stub/calls"
PATH="$root/.stub/bin:$PATH" STUB_LOG="$root/.stub/calls" sh "$root/.stub/postinst" configure 4.2.2
calls=$(tr '\n' ';' <"$root/.stub/calls")
check "an upgrade reloads the running service in place ($calls)" grep -qx 'reload velmd.service' "$root/.stub/calls"
check "an upgrade neither stops nor restarts the service" bash -c '! grep -Eq "restart|stop|start" "$1"' _ "$root/.stub/calls"
: >"$root/.stub/calls"
PATH="$root/.stub/bin:$PATH" STUB_LOG="$root/.stub/calls" sh "$root/.stub/postinst" configure
check "a first install neither starts nor reloads the service" bash -c '! grep -Eq "reload velmd|start" "$1"' _ "$root/.stub/calls"
# Without systemd it sends SIGHUP to the master its pid file names (a stand-in named velmd here).
rmdir "$root/.stub/systemd"
cp "$(command -v sleep)" "$root/.stub/velmd"
# With SIGHUP's default action whatever this script inherited (under nohup it is ignored).
env --default-signal=HUP "$root/.stub/velmd" 30 &
standin=$!
for _ in $(seq 50); do [ "$(cat "/proc/$standin/comm" 2>/dev/null)" = velmd ] && break; sleep 0.1; done
echo "$standin" >"$root/.stub/velmd.pid"
printf '[main]\npidfile = %s  # comment\n' "$root/.stub/velmd.pid" >"$root/.stub/velmd.conf"
sh "$root/.stub/postinst" configure 4.2.2
{ wait "$standin"; } 2>/dev/null && status=0 || status=$?
check "without systemd an upgrade sends SIGHUP to the master (status $status)" test "$status" = 129

if command -v systemd-analyze >/dev/null 2>&1; then
  # verify wants the unit's program to exist: point a copy of the unit at the extracted daemon. The
  # manual page is checked below, from the package.
  mkdir -p "$root/.unit"
  sed "s#^ExecStart=/usr/sbin/velmd #ExecStart=$root/usr/sbin/velmd #" "$root/lib/systemd/system/velmd.service" \
    >"$root/.unit/velmd.service"
  out=$(systemd-analyze verify --man=no "$root/.unit/velmd.service" 2>&1) && status=0 || status=$?
  check "systemd-analyze verify accepts the unit${out:+: $out}" test "$status" = 0 -a -z "$out"
else
  echo "skip systemd-analyze is not installed"
fi

for page in usr/share/man/man8/velmd.8.gz usr/share/man/man1/nfgen.1.gz usr/share/man/man1/velmctl.1.gz; do
  warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$root/$page" 2>&1 >/dev/null)
  check "man -l /$page renders without warnings${warnings:+: $warnings}" test -z "$warnings"
  text=$(MANWIDTH=80 LC_ALL=C.UTF-8 man -E UTF-8 -l "$root/$page" 2>/dev/null)
  check "/$page has a NAME and an EXIT STATUS section" \
    bash -c 'grep -q "^NAME" <<<"$1" && grep -q "^EXIT STATUS" <<<"$1"' _ "$text"
done
text=$(MANWIDTH=80 LC_ALL=C.UTF-8 man -E UTF-8 -l "$root/usr/share/man/man8/velmd.8.gz" 2>/dev/null)
# Every configuration key of the daemon is documented.
for key in unit_id module_dir pidfile rmem_max write_rows shm_size indexing test_time_divisor type level \
  facility hostname port database username password user autocoll_per_device autocoll_max autocoll_port_min \
  autocoll_port_max metrics_listen metrics_allow_remote insert_streams anomaly_fast_window; do
  check "velmd(8) documents $key" grep -q "^       $key " <<<"$text"
done

# The manual page asks for the same account as the README's quick start (which a test applies).
grant_of() { tr -s ' \n' '  ' | grep -o "GRANT SELECT[^;]*;"; }
man_grant=$(grant_of <<<"$text")
readme_grant=$(grant_of <"$src/README.md")
check "velmd(8) and README.md ask for the same GRANT ($man_grant)" test -n "$man_grant" -a "$man_grant" = "$readme_grant"

echo "package: $passes passed, $failures failed"
exit $((failures > 0))
