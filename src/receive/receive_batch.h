// One pass of the worker's receive loop: the datagrams that one receive call took from the socket,
// handed to every collector that accepts them, and their flows queued into the ring.
#pragma once

#include <cstdint>

#include "core/exporter_address.h"

struct ReceivedDatagram {
  const uint8_t* data;
  uint32_t length;
  ExporterAddress exporter;  // source address (an IPv4 one IPv4-mapped)
  uint16_t exporter_port;    // source port, host order
};

// For each datagram in order, every accepting collector of the worker (ascending id) forwards it,
// counts it and decodes it; a datagram that no collector accepts counts as an unknown source on
// every collector. A collector's flows wait in datagram order in a batch of its own and reach the
// ring when the datagrams are done, under one lock hold per collector (one more per 1000 flows of a
// collector). Returns 0, or -1 when the ring lock failed (logged; the worker must end).
int receive_batch(const ReceivedDatagram* datagrams, int count);

// Appends the flows still waiting from a receive batch that did not reach its end, so that flows
// already decoded are not lost when the worker ends in the middle of one. Returns 0 or -1 as above.
int receive_batch_flush();
