// Keeps a worker's socket read while its own thread waits for the database. The worker's reload and
// statistics statements run on its main thread, between receive passes; a database that is slow or
// stops answering without closing holds such a statement for up to the session's read timeout, and
// the kernel would drop what routers send meanwhile. Around those statements a helper thread takes
// the datagrams off the socket into memory, in arrival order; the main thread hands them to the
// collectors as soon as the statement returns, before it reads the socket again. The helper touches
// nothing but the socket and its own queue, so the collectors can be reloaded at the same time.
#pragma once

#include <cstddef>

#include "receive/receive_batch.h"

// Bytes of datagrams the helper holds at most; beyond it the socket's own buffer takes over.
constexpr size_t kPumpBytesMost = size_t{128} << 20;

// From now on the helper reads `socket` (nothing when it is not open). False when no thread could be
// started: the statement then runs as before, with the socket left to the kernel's buffer.
bool pump_hold_begin(int socket);
// Stops the helper reading and waits until it has; then hands every datagram it took to `deliver`
// in arrival order, in groups of at most `group`. Returns the datagrams handed over.
long pump_hold_end(int (*deliver)(const ReceivedDatagram* datagrams, int count), int group);
// Whether the helper is reading right now.
bool pump_holding();
// Datagrams the helper left in the kernel because its memory was full, since the start.
unsigned long pump_refused();
