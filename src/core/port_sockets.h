// The UDP sockets of the collector ports. The master opens each one once and keeps it for as long
// as the port is configured, so that the kernel queues what arrives while no worker reads (a worker
// that died, one being replaced, a restart in place); every worker it forks for the port inherits it.
#pragma once

#include <cstddef>

// Where the collector ports listen: "" or "any" (one dual-stack socket: IPv4 and IPv6 on every
// address; IPv4 alone on a host without IPv6), "ipv4", "ipv6", or one local address of either
// family. Set once by the master before any socket opens; children inherit it. Returns 0, or -1 for
// a text that is none of these (the setting is left as it was).
int udp_listen_set(const char* listen);

// Opens a UDP socket bound to `port` as the listen setting says, with the receive buffer grown as
// far as the kernel allows (up to 10,000,000 bytes). Returns the descriptor, -1 when no socket could
// be created, -2 when it could not be bound (logged).
int udp_port_open(int port);

// 0 when `fd` is an unconnected UDP socket bound to `port` as udp_port_open would bind it now, else
// -1 (a socket handed over from a run with another listen setting is not taken).
int udp_port_verify(int fd, int port);

// Detaches `fd` from new datagrams: connects it to an address of its own family that nothing else
// sends from (its own address, the loopback one for a socket bound to every address). What the
// kernel already queued stays to be read. Returns 0, or -1.
int udp_port_detach(int fd, int port);

// The master's table: the socket of `port`, or -1 when it holds none.
int port_socket_get(int port);
// The socket of `port`, opened when the table holds none yet; -1 when it cannot be opened.
int port_socket_ensure(int port);
// Closes and forgets the socket of `port`.
void port_socket_close(int port);
// Closes every socket whose port is not among `ports` (a port no longer configured).
void port_sockets_retain(const int* ports, int count);
// In a forked child: closes every socket but the one of `port` (0: all of them), so that a port the
// master closes is closed for good, not held open by an unrelated child.
void port_sockets_keep_only(int port);

// The restart in place. The environment variable names the sockets the old master hands over.
constexpr const char* kPortSocketsVariable = "VELMD_PORT_SOCKETS";
// Before the re-execution: clears close-on-exec on every socket and writes "fd=port,..." to `text`.
// Returns 0, or -1 when the text did not fit (nothing is handed over then).
int port_sockets_export(char* text, size_t size);
// At entry, before anything else opens a descriptor: takes the pairs named in `text` (may be null).
// A descriptor that is the UDP socket of its named port goes into the table (close-on-exec again);
// any other named descriptor from 3 up is closed. Returns the number taken into the table.
int port_sockets_import(const char* text);
// Closes and forgets every socket of the table that udp_port_verify no longer accepts (the listen
// setting was read after the import). Returns how many.
int port_sockets_revalidate();
// What the import did, for the log once it is open: calls `report` with (fd, port, taken) per pair.
void port_sockets_import_report(void (*report)(int fd, int port, bool taken));
// True when `fd` is one of the table's sockets (kept by the entry's closing of inherited descriptors).
bool port_sockets_holds_fd(int fd);
