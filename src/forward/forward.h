// Passing accepted datagrams on to other NetFlow receivers, plainly or with the exporter's address.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "db/db_session.h"

struct WorkerCollector;

constexpr size_t kSpoofMaxPacket = 1500;  // IPv4 + UDP headers (28 bytes) + datagram
constexpr size_t kSpoofHeaders = 28;

// Every reload: sets the collector's targets from forwarder `forwarder_id` (0: none) and opens the raw
// socket while a target asks for the exporter's address, closing it otherwise. Returns 0.
int forward_load(DbSession** session, WorkerCollector* collector, int forwarder_id);

// Once per accepted datagram: sends the collector's current datagram (data, length, exporter,
// exporter_port) to every target, counting each successful send in num_fwd.
void forward_send(WorkerCollector* collector);

// Sends one datagram from `exporter` (address and port) to `destination` as a raw IPv4/UDP packet;
// the number of bytes sent, or -1 (also for packets above 1500 bytes, which are not sent).
ssize_t spoof_send(int raw_socket, const uint8_t* datagram, size_t length, const sockaddr_in* exporter,
                   const sockaddr_in* destination);

// Writes the packet that spoof_send sends into `packet` (room for kSpoofMaxPacket bytes); its length,
// or 0 when it would exceed kSpoofMaxPacket.
size_t spoof_build(uint8_t* packet, const uint8_t* datagram, size_t length, const sockaddr_in* exporter,
                   const sockaddr_in* destination);

constexpr size_t kSpoofHeaders6 = 48;  // IPv6 + UDP headers

// The IPv6 form of spoof_send: an IPv6/UDP packet (with the UDP checksum IPv6 requires) through a
// raw IPv6 socket.
ssize_t spoof_send6(int raw_socket, const uint8_t* datagram, size_t length, const sockaddr_in6* exporter,
                    const sockaddr_in6* destination);
// Writes the packet that spoof_send6 sends; its length, or 0 when it would exceed kSpoofMaxPacket.
size_t spoof_build6(uint8_t* packet, const uint8_t* datagram, size_t length, const sockaddr_in6* exporter,
                    const sockaddr_in6* destination);

// The IPv4 header checksum of `length` bytes (the checksum field included as it stands).
uint16_t ip_checksum(const uint8_t* header, size_t length);

// Closes the collector's raw sockets (and its IPv6 one for plain copies) if open and marks them
// closed (0).
void forward_close_raw(WorkerCollector* collector);
