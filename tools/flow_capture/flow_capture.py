#!/usr/bin/env python3
"""Writes a packet capture (pcap, Ethernet) of IPv4 and IPv6 TCP and UDP flows for an exporter that
reads captures (softflowd -r), and prints the totals such an exporter must report, per family:
flows_v4, bytes_v4, packets_v4, flows_v6, bytes_v6, packets_v6 (bytes: IP packet lengths, headers
included).

Every flow has a 5-tuple of its own, travels one way and lasts under two seconds inside one minute
of the capture, so that a collector that splits flows at minute boundaries stores one row per flow.
The packets start at --start (epoch seconds; default: the minute before the current one).

--tail N ends the capture with N small UDP packets from 192.0.2.2 to 192.0.2.1 port 9, which are in
no total: a probe that keeps its last packets in a buffer it never hands on when the file ends
(pmacctd's plugin buffer) loses some of those instead of counted ones. Collectors leave them out
by their destination address.

Usage: flow_capture.py FILE [--flows4 N] [--flows6 N] [--start EPOCH] [--seed N] [--tail N]
"""
import argparse
import random
import struct
import time


def ipv4_header(length, ident, proto, src, dst):
    header = struct.pack('!BBHHHBBH4s4s', 0x45, 0, length, ident, 0, 64, proto, 0, src, dst)
    total = sum(struct.unpack('!10H', header))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return header[:10] + struct.pack('!H', ~total & 0xFFFF) + header[12:]


def transport(proto, sp, dp, payload_length):
    if proto == 6:  # ACK|PSH: no handshake or close that an exporter might read as a flow's end
        return struct.pack('!HHIIBBHHH', sp, dp, 1, 1, 0x50, 0x18, 65535, 0, 0)
    return struct.pack('!HHHH', sp, dp, 8 + payload_length, 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('file')
    parser.add_argument('--flows4', type=int, default=300)
    parser.add_argument('--flows6', type=int, default=300)
    parser.add_argument('--start', type=int, default=(int(time.time()) // 60 - 1) * 60)
    parser.add_argument('--seed', type=int, default=7)
    parser.add_argument('--tail', type=int, default=0)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    totals = {'v4': [0, 0, 0], 'v6': [0, 0, 0]}
    packets = []
    for i in range(args.flows4 + args.flows6):
        six = i >= args.flows4
        proto = rng.choice([6, 17])
        # The flow number in the addresses and the source port keeps every 5-tuple apart.
        sp, dp = 1024 + i, rng.choice([22, 53, 80, 443, 8080])
        count = rng.randint(1, 12)
        first = args.start + 1 + rng.uniform(0, 55)
        family = totals['v6' if six else 'v4']
        family[0] += 1
        for j in range(count):
            length = rng.randint(80, 1400)
            if six:
                l4 = transport(proto, sp, dp, length - 40 - (20 if proto == 6 else 8))
                payload = bytes(length - 40 - len(l4))
                src = bytes.fromhex('20010db80001000000000000') + struct.pack('!I', i)
                dst = bytes.fromhex('20010db80002000000000000') + struct.pack('!I', i)
                ip = struct.pack('!IHBB16s16s', 0x60000000, len(l4) + len(payload), proto, 64, src, dst)
                ethertype = b'\x86\xdd'
            else:
                l4 = transport(proto, sp, dp, length - 20 - (20 if proto == 6 else 8))
                payload = bytes(length - 20 - len(l4))
                src = struct.pack('!I', 0x0A000000 + i)
                dst = struct.pack('!I', 0xC0A80000 + i)
                ip = ipv4_header(length, (i * 16 + j) & 0xFFFF, proto, src, dst)
                ethertype = b'\x08\x00'
            frame = b'\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb' + ethertype + ip + l4 + payload
            packets.append((first + j * 0.15, frame))
            family[1] += length
            family[2] += 1
    packets.sort(key=lambda p: p[0])
    last = packets[-1][0] if packets else args.start
    for k in range(args.tail):
        ip = ipv4_header(28, k & 0xFFFF, 17, b'\xc0\x00\x02\x02', b'\xc0\x00\x02\x01')
        frame = b'\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\x08\x00' + ip + transport(17, 9, 9, 0)
        packets.append((last + 0.001 * (k + 1), frame))
    with open(args.file, 'wb') as out:
        out.write(struct.pack('<IHHiIII', 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for stamp, frame in packets:
            seconds = int(stamp)
            out.write(struct.pack('<IIII', seconds, int((stamp - seconds) * 1e6), len(frame), len(frame)))
            out.write(frame)
    for name in ('v4', 'v6'):
        flows, octets, count = totals[name]
        print('flows_%s=%d\nbytes_%s=%d\npackets_%s=%d' % (name, flows, name, octets, name, count))


if __name__ == '__main__':
    main()
