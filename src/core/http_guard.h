// Bounds on the connections of the daemon's small HTTP servers (the metrics endpoint, the web
// view). The servers' own time-outs start again with every byte, so a client that sends one byte
// a second holds a connection for good, and a few hundred such clients hold all of them. Here
// every request gets a deadline that bytes do not move, and one address gets a bounded number of
// connections; past it, its oldest connection is closed, so a slow or stuck client takes the
// place of its own earlier connections rather than of others'.
#pragma once

#include <sys/socket.h>

#include <string>

struct HttpGuard;

struct HttpGuardLimits {
  int request_seconds;  // from connecting (or from the last answer) to a complete request and answer
  int per_address;      // open connections of one address; the whole loopback range is one address
};

// Starts the watch (a thread of its own; start it with the signals blocked that it must not take).
// nullptr when it cannot.
HttpGuard* http_guard_start(const HttpGuardLimits& limits);
void http_guard_stop(HttpGuard* guard);

// A new connection on socket `fd` from `peer`. Returns the handle of the later calls (nullptr for
// a null guard).
void* http_guard_opened(HttpGuard* guard, int fd, const sockaddr* peer);
// The request is complete and the server works on it: the deadline waits for its answer.
void http_guard_busy(HttpGuard* guard, void* connection);
// The answer is queued (or sent): the deadline starts again for sending it and the next request.
void http_guard_rearm(HttpGuard* guard, void* connection);
// The server has closed the connection: the handle is gone (call before the socket is closed).
void http_guard_closed(HttpGuard* guard, void* connection);

// The address a connection is counted under: "v4:a.b.c.d", "v6:" and the first 64 bits (one
// site's network), "loopback" for 127.0.0.0/8, ::1 and their IPv4-mapped forms.
std::string http_address_key(const sockaddr* peer);
