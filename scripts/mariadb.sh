#!/usr/bin/env bash
# A private MariaDB server under a directory of its own, on a loopback port.
#   mariadb.sh start DIR PORT   create the data directory when new, start the server, wait until it answers
#   mariadb.sh stop DIR         stop it cleanly (and wait)
#   mariadb.sh sql DIR [ARGS]   run the mariadb client against it
# Nothing here touches a system-wide server: every path (temporary tables too) is under DIR and
# --no-defaults is used throughout.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"

cmd=${1:?usage: mariadb.sh start|stop|sql DIR [PORT]}
dir=${2:?usage: mariadb.sh start|stop|sql DIR [PORT]}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
sock="$dir/mysqld.sock"
pidfile="$dir/mysqld.pid"

running() { [[ -f "$pidfile" ]] && kill -0 "$(cat "$pidfile")" 2>/dev/null; }
answers() { mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1; }
# The tests connect over TCP: the port must lead to this very server, as root.
answers_on_port() {
  [[ "$(mariadb --no-defaults --protocol=tcp --host=127.0.0.1 --port="$1" -uroot -N -e 'SELECT @@pid_file' \
    2>"$dir/tcp.err")" == "$pidfile" ]]
}

case "$cmd" in
  start)
    port=${3:?usage: mariadb.sh start DIR PORT}
    if running && answers; then
      exit 0
    fi
    # Temporary tables (the installation's, the one every information_schema query makes, the on-disk
    # table of a big GROUP BY) live under DIR: a server that starts removes every "#sql*" file of its
    # tmpdir, so in a shared /tmp servers started side by side remove each other's: an installation
    # then ends without its accounts ("Host '127.0.0.1' is not allowed"), a query fails ("Error on
    # delete of '/tmp/#sql-temptable-...'") and a running server crashes dropping one.
    mkdir -p "$dir/tmp"
    if [[ ! -d "$dir/data/mysql" ]]; then
      rm -rf "$dir/data"
      mariadb-install-db --no-defaults --auth-root-authentication-method=normal --skip-test-db \
        --datadir="$dir/data" --tmpdir="$dir/tmp" --user=root >"$dir/install.log" 2>&1 ||
        { cat "$dir/install.log" >&2; rm -rf "$dir/data"; exit 1; }
    fi
    echo "$port" >"$dir/port"
    mariadbd --no-defaults --datadir="$dir/data" --socket="$sock" --port="$port" --tmpdir="$dir/tmp" \
      --bind-address=127.0.0.1 --user=root --pid-file="$pidfile" --log-error="$dir/error.log" \
      --skip-name-resolve --max-connections=500 --innodb-buffer-pool-size=256M \
      --innodb-flush-log-at-trx-commit=2 --key-buffer-size=128M --max-allowed-packet=64M \
      >/dev/null 2>&1 &
    for _ in $(seq 1 600); do
      answers && break
      sleep 0.1
    done
    if answers; then
      for _ in $(seq 1 50); do
        answers_on_port "$port" && exit 0
        sleep 0.1
      done
      echo "private MariaDB in $dir answers on its socket but not as itself on port $port:" >&2
      cat "$dir/tcp.err" >&2
    else
      echo "private MariaDB in $dir did not answer; its log:" >&2
      tail -n 30 "$dir/error.log" >&2 || true
    fi
    exit 1
    ;;
  stop)
    if running; then
      pid=$(cat "$pidfile")
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 1 300); do
        kill -0 "$pid" 2>/dev/null || exit 0
        sleep 0.1
      done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    ;;
  sql)
    shift 2
    exec mariadb --no-defaults --socket="$sock" -uroot "$@"
    ;;
  *)
    echo "unknown command $cmd" >&2
    exit 2
    ;;
esac
