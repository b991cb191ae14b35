#!/usr/bin/env python3
"""One export stream to several collectors: receives UDP datagrams on a loopback port and sends each,
unchanged and in the order received, to every target. Prints "listening on ADDRESS:PORT" once its
socket is bound; on SIGTERM or SIGINT it sends what its socket still holds, prints datagrams=N,
bytes=N and send_errors=N, and ends.

Usage: udp_tee.py LISTEN_ADDRESS:PORT TARGET_ADDRESS:PORT [TARGET_ADDRESS:PORT...]
Every address is a loopback address (127.0.0.0/8 or ::1).
"""
import ipaddress
import select
import signal
import socket
import sys


def endpoint(text):
    host, _, port = text.rpartition(':')
    host = host.strip('[]')
    address = ipaddress.ip_address(host)
    if not address.is_loopback:
        sys.exit('udp_tee: %s is not a loopback address' % host)
    return (socket.AF_INET6 if address.version == 6 else socket.AF_INET, (host, int(port)))


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    family, listen = endpoint(sys.argv[1])
    targets = [endpoint(t) for t in sys.argv[2:]]
    receiver = socket.socket(family, socket.SOCK_DGRAM)
    receiver.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    receiver.bind(listen)
    senders = {f: socket.socket(f, socket.SOCK_DGRAM) for f in {f for f, _ in targets}}
    stop = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.append(1))
    print('listening on %s:%d' % receiver.getsockname()[:2], flush=True)
    datagrams = octets = errors = 0
    while True:
        try:
            ready = select.select([receiver], [], [], 0.05)[0]
        except InterruptedError:
            ready = []
        if not ready:
            if stop:
                break  # nothing left in the socket
            continue
        data = receiver.recv(65535)
        datagrams += 1
        octets += len(data)
        for f, target in targets:
            try:
                senders[f].sendto(data, target)
            except OSError:
                errors += 1
    print('datagrams=%d\nbytes=%d\nsend_errors=%d' % (datagrams, octets, errors), flush=True)


if __name__ == '__main__':
    main()
