// The master's metrics endpoint: Prometheus text served from a thread of the master, built from
// the shared metrics area that every child writes and from the master's own figures.
#pragma once

#include <sys/socket.h>

#include <string>

struct MetricsArea;

// Parses "a.b.c.d:port" or "[v6]:port". Returns 0 and fills `out`/`length`, or -1.
int metrics_parse_listen(const char* text, sockaddr_storage* out, socklen_t* length);
// True for 127.0.0.0/8 and ::1.
bool metrics_is_loopback(const sockaddr_storage& address);

// Start-up check of the settings, before the master leaves the console: 0, or -1 after logging.
int metrics_check_settings();
// Maps the area (before the first child) and starts the server when one is configured; a server
// that cannot listen is logged and left out. Returns 0, or -1 when the area cannot be mapped.
int metrics_start();
void metrics_stop();
// The master loop's publication of the ring, children and its own counters (every pass).
void metrics_master_tick();

// Host figures the endpoint reads from /proc.
struct HostFigures {
  bool udp_known;
  unsigned long long udp_in, udp_noport, udp_errors, udp_rcvbuf_errors;
  bool load_known;
  double load1, load5, load15;
};
void metrics_read_host(HostFigures* out);

// The exposition text of the area plus the host figures.
std::string metrics_render(const MetricsArea* area, const HostFigures& host);
