#!/usr/bin/env bash
# A real IPFIX exporter beside a file collector from Debian: softflowd reads a generated capture and
# exports it in IPFIX twice, to velmd and to nfcapd (nfdump); prints the capture's totals, what
# velmd stored and what nfdump read. Needs the Debian packages softflowd and nfdump (not installed by
# scripts/deps.sh: the nfdump package enables a collector service of its own).
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
for tool in softflowd nfcapd nfdump python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install softflowd nfdump)" >&2; exit 2; }
done
bench_build
bench_start_db
udp=$(bash "$root/scripts/free_port.sh")
peer=$((udp + 1))
bench_start_velmd "$udp"
trap bench_stop EXIT
sleep 5  # the data process opens its hourly tables
capture="$bench_dir/ipfix_peer.pcap"
python3 "$root/bench/ipfix_peer_capture.py" "$capture" | sed 's/^/capture: /'
rm -rf "$bench_dir/nfcap" && mkdir -p "$bench_dir/nfcap"
nfcapd -b 127.0.0.1 -p "$peer" -w "$bench_dir/nfcap" >"$bench_dir/nfcapd.log" 2>&1 &
nfcapd_pid=$!
sleep 1
softflowd -d -r "$capture" -n "127.0.0.1:$udp" -v 10 >/dev/null 2>&1
softflowd -d -r "$capture" -n "127.0.0.1:$peer" -v 10 >/dev/null 2>&1
sleep 2
kill -TERM "$nfcapd_pid"
wait "$nfcapd_pid" || true
bench_stop
rows=0 bytes=0 packets=0
for t in $(bench_sql bench -e "SELECT name FROM x_table WHERE name LIKE 'h1\\_%'"); do
  read -r r b p < <(bench_sql bench -e "SELECT COUNT(*), COALESCE(SUM(bytes),0), COALESCE(SUM(pck),0) FROM $t")
  rows=$((rows + r)) bytes=$((bytes + b)) packets=$((packets + p))
done
echo "velmd: flows=$rows bytes=$bytes packets=$packets"
nfdump -R "$bench_dir/nfcap" -I 2>/dev/null | awk '/^Flows:/ {f=$2} /^Bytes:/ {b=$2} /^Packets:/ {p=$2} END {print "nfdump: flows=" f " bytes=" b " packets=" p}'
