// The two network capabilities a worker holds: permitted, so that it can open a raw socket or a
// port below 1024 when its configuration asks for one, but not effective, so that the code that
// parses datagrams from the network runs without them.
#pragma once

// Raises CAP_NET_RAW and CAP_NET_BIND_SERVICE into the effective set, as far as they are permitted
// and not effective already. Returns what it raised, for net_caps_lower.
unsigned net_caps_raise();
// Lowers what net_caps_raise raised (0: nothing).
void net_caps_lower(unsigned raised);

// The scope of one socket call that needs them.
class NetCapsScope {
 public:
  NetCapsScope() : raised_(net_caps_raise()) {}
  ~NetCapsScope() { net_caps_lower(raised_); }
  NetCapsScope(const NetCapsScope&) = delete;
  NetCapsScope& operator=(const NetCapsScope&) = delete;

 private:
  unsigned raised_;
};
