# A capture of 400 TCP and UDP flows over the last two minutes (pcap, Ethernet): prints its packet
# and IP byte totals, which an exporter reading it must report.
import struct, random, time, sys
random.seed(7)
now = int(time.time()) - 120
pk = []
tot_bytes = 0
for i in range(400):
    src = 0x0A000000 + random.randint(1, 60000)
    dst = 0xC0A80000 + random.randint(1, 60000)
    proto = random.choice([6, 17])
    sp, dp = random.randint(1024, 65000), random.choice([80, 443, 53, 22])
    n = random.randint(1, 20)
    t0 = now + random.uniform(0, 50)
    for j in range(n):
        size = random.randint(60, 1500)
        ts = t0 + j * 0.2
        l4 = struct.pack('!HHIIBBHHH', sp, dp, 1, 0, 0x50, 0x18, 65535, 0, 0) if proto == 6 else struct.pack('!HHHH', sp, dp, size - 20, 0)
        payload = b'\0' * (size - 20 - len(l4))
        ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, size, i & 0xFFFF, 0, 64, proto, 0, struct.pack('!I', src), struct.pack('!I', dst))
        frame = b'\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\x08\x00' + ip + l4 + payload
        pk.append((ts, frame))
        tot_bytes += size
pk.sort(key=lambda x: x[0])
with open(sys.argv[1], 'wb') as f:
    f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    for ts, fr in pk:
        sec = int(ts); usec = int((ts - sec) * 1e6)
        f.write(struct.pack('<IIII', sec, usec, len(fr), len(fr)) + fr)
print("packets=%d bytes=%d" % (len(pk), tot_bytes))
