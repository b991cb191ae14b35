#!/usr/bin/env bash
# How long a port goes unread: from a worker's death (SIGKILL) to its successor reading the socket,
# and from SIGHUP (a restart in place) to the first datagram read by the new master's worker, each over
# RUNS runs (default 20), printed as median and maximum. The port's socket stays open throughout, so
# these are the times the kernel queue must bridge: the receive buffer has to hold that long at the
# exporters' rate.
# A worker has read the socket when the kernel's queue of the port is empty again: one datagram is
# queued while no worker reads (the old one stopped, then killed; or gone through the restart), and
# /proc/net/udp shows when it was taken. No capture, no other traffic involved.
# Takes about 5 minutes with 20 runs.
# Usage: bash bench/restart.sh [RUNS]
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
runs=${1:-20}

bench_build
bench_start_db
udp=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
trap bench_stop EXIT
bench_start_velmd "$udp"
for _ in $(seq 1 300); do [[ -n "$(child_pid 0 "$udp")" ]] && break; sleep 0.1; done
sleep 2

python3 - "$udp" "$runs" "$velmd_pid" "$bench_dir/velmd.log" <<'PY'
import os, re, signal, socket, statistics, sys, time

port, runs, master, log = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
# A 24-byte version 5 header with no records: read and counted, nothing stored.
datagram = bytes([0, 5]) + bytes(22)

def queued():
    """Bytes waiting in the port's receive queue, or None when no socket holds the port."""
    for table in ("/proc/net/udp", "/proc/net/udp6"):  # a dual-stack port is in udp6
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if int(fields[1].split(":")[-1], 16) == port:
                    return int(fields[4].split(":")[1], 16)
    return None

def worker():
    pids = re.findall(r"child \[family=0,id=%d,pid=(\d+)\] created" % port, open(log).read())
    return int(pids[-1]) if pids else 0

def wait_read(t0, limit=60.0):
    """Seconds from t0 until the queue is empty, polling every 0.5 ms."""
    while time.monotonic() - t0 < limit:
        q = queued()
        if q == 0:
            return time.monotonic() - t0
        time.sleep(0.0005)
    raise SystemExit("the port's queue was not read within %.0f s" % limit)

def wait_new_worker(old, limit=60.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        w = worker()
        if w and w != old:
            return w
        time.sleep(0.01)
    raise SystemExit("no new worker")

def gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split()[2] == "Z"
    except OSError:  # gone, or going while it is read
        return True

def summary(name, values):
    ms = sorted(v * 1000 for v in values)
    print("%-40s runs %3d  median %8.1f ms  max %8.1f ms" % (name, len(ms), statistics.median(ms), ms[-1]))

crash = []
for _ in range(runs):
    w = worker()
    os.kill(w, signal.SIGSTOP)          # no longer reading
    probe.sendto(datagram, ("127.0.0.1", port))
    while not queued():
        time.sleep(0.0005)
    t0 = time.monotonic()
    os.kill(w, signal.SIGKILL)
    crash.append(wait_read(t0))
    wait_new_worker(w)
    # A worker that dies within 10 s of its start counts towards a crash loop, whose pauses grow:
    # each run kills one that has run longer, to time the replacement itself.
    time.sleep(10.5)

reload = []
for _ in range(runs):
    w = worker()
    t0 = time.monotonic()
    os.kill(master, signal.SIGHUP)
    while not gone(w):
        time.sleep(0.0005)
    probe.sendto(datagram, ("127.0.0.1", port))
    reload.append(wait_read(t0))
    wait_new_worker(w)
    time.sleep(1.0)

summary("worker death -> successor reads", crash)
summary("SIGHUP -> new worker reads", reload)
PY
echo "$(load_report)"
