// Least privilege: once the master has done what needs root, every process runs as an unprivileged
// account and keeps only the capabilities that its own work needs.
#pragma once

// Called once by the master after the steps that need root (kernel limits, IPC objects, pid file):
// switches to the account of [main] user, handing it the IPC objects and the pid file, and keeps
// CAP_NET_RAW and CAP_NET_BIND_SERVICE. Started without root it says what it cannot do. An account
// that does not exist, or a switch that fails, ends the start-up.
void privileges_drop();

// Called by every child as it starts: a worker keeps the two capabilities (ports below 1024, raw
// sockets for forwarding with the exporter's address) permitted but not effective, raising them
// only around the calls that need them; the other children keep none. Every process sets
// no_new_privs (the master in privileges_drop).
void privileges_child(bool worker);
