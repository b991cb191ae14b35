/*
 * Raises and lowers two network capabilities in the effective set through the raw capget and
 * capset calls. The raise returns the bits it turned on and the lowering takes that value back, so
 * bits that were effective beforehand stay effective.
 */
#include "core/net_caps.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

constexpr uint32_t kNetMask = 1u << CAP_NET_RAW | 1u << CAP_NET_BIND_SERVICE;  // both below 32

struct CapSets {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
};

bool get_caps(CapSets* c) {
  return syscall(SYS_capget, &c->header, c->data) == 0;
}

bool set_caps(CapSets* c) {
  c->header = {_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capset, &c->header, c->data) == 0;
}

}  // namespace

unsigned net_caps_raise() {
  CapSets c;
  if (!get_caps(&c)) return 0;
  // With both bits permitted (0x2400) and 0x400 already effective, missing is 0x2000.
  const uint32_t missing = c.data[0].permitted & kNetMask & ~c.data[0].effective;
  if (missing == 0) return 0;
  c.data[0].effective |= missing;
  return set_caps(&c) ? missing : 0;
}

void net_caps_lower(unsigned raised) {
  if (raised == 0) return;
  const int saved = errno;  // the caller may still look at the outcome of its socket call
  CapSets c;
  if (get_caps(&c)) {
    // Works on freshly read sets, so other changes made since the raise survive.
    c.data[0].effective &= ~raised;
    set_caps(&c);
  }
  errno = saved;
}
