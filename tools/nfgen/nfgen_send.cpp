#include "nfgen_send.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

volatile sig_atomic_t g_nfgen_stop = 0;

namespace {

constexpr int kMaxHardErrorsInRow = 100;           // a route or firewall that refuses everything
constexpr int64_t kStuckLimitNs = 10'000'000'000;  // retrying ENOBUFS/EAGAIN for longer is a failure

// Adds the counters of one report of an interface to the sums of last reports (sign +1), or takes
// those of its report before away (-1); unsigned arithmetic keeps the sums right either way.
void sflow_if_sum(NfgenTotals& t, uint32_t index, uint32_t round, uint64_t sign) {
  const NfSflowIfCounters n = nf_sflow_if_counters(index, round);
  t.sflow_if_in_octets += sign * n.in_octets;
  t.sflow_if_in_packets += sign * (uint64_t{n.in_ucast} + n.in_mcast + n.in_bcast);
  t.sflow_if_in_errors += sign * n.in_errors;
  t.sflow_if_in_discards += sign * n.in_discards;
  t.sflow_if_out_octets += sign * n.out_octets;
  t.sflow_if_out_packets += sign * (uint64_t{n.out_ucast} + n.out_mcast + n.out_bcast);
  t.sflow_if_out_errors += sign * n.out_errors;
  t.sflow_if_out_discards += sign * n.out_discards;
}

}  // namespace

int64_t nfgen_mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t nfgen_wall_ms() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void nfgen_sleep_until(int64_t when_ns) {
  timespec ts;
  ts.tv_sec = when_ns / 1'000'000'000;
  ts.tv_nsec = when_ns % 1'000'000'000;
  while (!g_nfgen_stop && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

int nfgen_open_socket(int family, const sockaddr_in6* source, std::string& name) {
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "nfgen: cannot create a UDP socket: %s\n", std::strerror(errno));
    return -1;
  }
  const int sndbuf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);  // a smaller buffer only slows us down
  // Without IP_RECVERR the kernel reports a full interface queue (ENOBUFS) as success and the
  // datagram is gone; with it the send fails and is offered again.
  const int on = 1;
  const bool six = family == AF_INET6;
  if (setsockopt(fd, six ? IPPROTO_IPV6 : IPPROTO_IP, six ? IPV6_RECVERR : IP_RECVERR, &on, sizeof on) != 0) {
    std::fprintf(stderr, "nfgen: cannot enable IP_RECVERR: %s\n", std::strerror(errno));
    close(fd);
    return -1;
  }
  name = "default address";
  if (source != nullptr) {
    char text[INET6_ADDRSTRLEN];
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(source);
    if (six) {
      inet_ntop(AF_INET6, &source->sin6_addr, text, sizeof text);
    } else {
      inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    }
    name = text;
    const socklen_t length = six ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (bind(fd, reinterpret_cast<const sockaddr*>(source), length) != 0) {
      std::fprintf(stderr,
                   "nfgen: cannot send from %s: bind failed: %s (is it an address of this machine?)\n", text,
                   std::strerror(errno));
      close(fd);
      return -1;
    }
  }
  return fd;
}

bool NfgenSender::flush(NfgenSlot* slots, size_t n) {
  if (o_.dry_run) {
    for (size_t i = 0; i < n; ++i) slots[i].sent = true;
  } else {
    bool grouped[kNfgenBatch] = {};
    for (size_t i = 0; i < n; ++i) {
      if (grouped[i]) continue;
      size_t m = 0;
      for (size_t j = i; j < n; ++j) {
        if (slots[j].d.exporter != slots[i].d.exporter) continue;
        grouped[j] = true;
        iov_[m] = {buffer(j), slots[j].d.len};
        msgs_[m] = {};
        msgs_[m].msg_hdr.msg_name = const_cast<sockaddr_in6*>(&o_.dest);
        msgs_[m].msg_hdr.msg_namelen = o_.dest_length;
        msgs_[m].msg_hdr.msg_iov = &iov_[m];
        msgs_[m].msg_hdr.msg_iovlen = 1;
        index_[m++] = j;
      }
      if (!send_group(sockets_[slots[i].d.exporter], slots, m)) return false;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (!slots[i].sent) continue;
    const NfBuilt& s = slots[i].d;
    t_.datagrams++;
    t_.flows += s.flows;
    t_.bytes += s.bytes;
    t_.packets += s.packets;
    t_.payload += s.len;
    if (s.version == kNfSflow) {
      t_.datagrams_sflow++;
      t_.flows_sflow += s.flows;
      if (s.if_round > 0) {
        t_.sflow_counter_samples++;
        if (s.if_round == 1) {
          t_.sflow_interfaces++;
        } else {
          sflow_if_sum(t_, s.if_index, s.if_round - 1, ~uint64_t{0});
        }
        sflow_if_sum(t_, s.if_index, s.if_round, 1);
      }
    } else {
      t_.datagrams_v[s.version]++;
      t_.flows_v[s.version] += s.flows;
    }
    if (s.with_template) (s.version == 10 ? t_.templates_v10 : t_.templates_v9)++;
    t_.flows_ipv6 += s.flows6;
    t_.bytes_ipv6 += s.bytes6;
    t_.packets_ipv6 += s.packets6;
    t_.bytes_scaled += s.bytes_scaled;
    t_.packets_scaled += s.packets_scaled;
    if (out_ != nullptr) {
      const uint8_t len[4] = {static_cast<uint8_t>(s.len >> 24), static_cast<uint8_t>(s.len >> 16),
                              static_cast<uint8_t>(s.len >> 8), static_cast<uint8_t>(s.len)};
      if (std::fwrite(len, 1, 4, out_) != 4 || std::fwrite(buffer(i), 1, s.len, out_) != s.len) {
        std::fprintf(stderr, "nfgen: cannot write %s: %s\n", o_.out.c_str(), std::strerror(errno));
        return false;
      }
    }
  }
  return true;
}

int NfgenSender::drain_icmp_errors(int fd) {
  int n = 0;
  for (;;) {
    char control[512];
    uint8_t payload[64];
    iovec iov{payload, sizeof payload};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
      const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
      if (!v4 && !v6) continue;
      sock_extended_err ee;
      std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
      if (ee.ee_origin == SO_EE_ORIGIN_ICMP) ++n;
    }
  }
  if (n > 0 && t_.icmp_errors == 0) {
    std::fprintf(stderr, "nfgen: %s reports ICMP errors (is a collector listening?)\n", o_.dest_text.c_str());
  }
  t_.icmp_errors += static_cast<uint64_t>(n);
  return n;
}

void NfgenSender::collect_late_errors() {
  if (o_.dry_run) return;
  nfgen_sleep_until(nfgen_mono_ns() + 200'000'000);
  for (const NfgenSocket& sk : sockets_) {
    if (sk.fd >= 0) drain_icmp_errors(sk.fd);
  }
}

bool NfgenSender::send_group(const NfgenSocket& e, NfgenSlot* slots, size_t m) {
  size_t i = 0;
  int64_t backoff_ns = 50'000;
  int64_t stuck_since = 0;
  int reported_in_row = 0;
  while (i < m) {
    if (g_nfgen_stop) return true;  // what was not handed over is neither counted nor an error
    const int r = sendmmsg(e.fd, &msgs_[i], static_cast<unsigned>(m - i), 0);
    if (r > 0) {
      for (int k = 0; k < r; ++k) slots[index_[i + k]].sent = true;
      i += static_cast<size_t>(r);
      backoff_ns = 50'000;
      stuck_since = 0;
      reported_in_row = 0;
      hard_in_row_ = 0;
      continue;
    }
    const int err = r == 0 ? EAGAIN : errno;
    if (err == EINTR) continue;
    // An ICMP error about an earlier datagram fails the next send without sending it: offer the
    // same datagram again at once.
    const int icmp = drain_icmp_errors(e.fd);
    if ((icmp > 0 || err == ECONNREFUSED) && ++reported_in_row <= 16) continue;
    const bool transient = err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS;
    const int64_t now = nfgen_mono_ns();
    if (transient && stuck_since == 0) stuck_since = now;
    if (transient && now - stuck_since < kStuckLimitNs) {
      // The kernel or the interface queue is out of buffers for a moment: wait and offer the
      // same datagram again.
      t_.retries++;
      nfgen_sleep_until(now + backoff_ns);
      backoff_ns = std::min<int64_t>(backoff_ns * 2, 10'000'000);
      continue;
    }
    t_.send_errors++;
    if (t_.send_errors <= 5) {
      std::fprintf(stderr, "nfgen: send from %s to %s failed: %s%s\n", e.name.c_str(), o_.dest_text.c_str(),
                   std::strerror(err), transient ? " (for 10 seconds)" : "");
    }
    ++i;  // this datagram is lost; it is counted as an error, not as sent
    stuck_since = 0;
    reported_in_row = 0;
    if (++hard_in_row_ >= kMaxHardErrorsInRow) {
      std::fprintf(stderr, "nfgen: giving up after %d failed sends in a row\n", kMaxHardErrorsInRow);
      return false;
    }
  }
  return true;
}

void nfgen_print_progress(const NfgenTotals& t, int64_t elapsed_ns) {
  const double secs = static_cast<double>(elapsed_ns) / 1e9;
  std::fprintf(
      stderr, "nfgen: %.0fs datagrams=%" PRIu64 " flows=%" PRIu64 " rate=%.0f send_errors=%" PRIu64 "\n",
      secs, t.datagrams, t.flows, secs > 0 ? static_cast<double>(t.flows) / secs : 0.0, t.send_errors);
}

void nfgen_print_summary(const NfgenTotals& t, int64_t elapsed_ns) {
  const double secs = static_cast<double>(elapsed_ns) / 1e9;
  std::printf("datagrams=%" PRIu64 "\n", t.datagrams);
  std::printf("flows=%" PRIu64 "\n", t.flows);
  std::printf("bytes=%" PRIu64 "\n", t.bytes);
  std::printf("packets=%" PRIu64 "\n", t.packets);
  std::printf("payload_bytes=%" PRIu64 "\n", t.payload);
  for (int v : {1, 5, 6, 7, 9, 10}) {
    std::printf("datagrams_v%d=%" PRIu64 "\n", v, t.datagrams_v[v]);
    std::printf("flows_v%d=%" PRIu64 "\n", v, t.flows_v[v]);
  }
  std::printf("datagrams_sflow=%" PRIu64 "\n", t.datagrams_sflow);
  std::printf("flows_sflow=%" PRIu64 "\n", t.flows_sflow);
  std::printf("templates_v9=%" PRIu64 "\n", t.templates_v9);
  std::printf("flows_ipv6=%" PRIu64 "\n", t.flows_ipv6);
  std::printf("bytes_ipv6=%" PRIu64 "\n", t.bytes_ipv6);
  std::printf("packets_ipv6=%" PRIu64 "\n", t.packets_ipv6);
  std::printf("templates_v10=%" PRIu64 "\n", t.templates_v10);
  std::printf("bytes_scaled=%" PRIu64 "\n", t.bytes_scaled);
  std::printf("packets_scaled=%" PRIu64 "\n", t.packets_scaled);
  std::printf("sflow_counter_samples=%" PRIu64 "\n", t.sflow_counter_samples);
  std::printf("sflow_interfaces=%" PRIu64 "\n", t.sflow_interfaces);
  std::printf("sflow_if_in_octets=%" PRIu64 "\n", t.sflow_if_in_octets);
  std::printf("sflow_if_in_packets=%" PRIu64 "\n", t.sflow_if_in_packets);
  std::printf("sflow_if_in_errors=%" PRIu64 "\n", t.sflow_if_in_errors);
  std::printf("sflow_if_in_discards=%" PRIu64 "\n", t.sflow_if_in_discards);
  std::printf("sflow_if_out_octets=%" PRIu64 "\n", t.sflow_if_out_octets);
  std::printf("sflow_if_out_packets=%" PRIu64 "\n", t.sflow_if_out_packets);
  std::printf("sflow_if_out_errors=%" PRIu64 "\n", t.sflow_if_out_errors);
  std::printf("sflow_if_out_discards=%" PRIu64 "\n", t.sflow_if_out_discards);
  std::printf("send_errors=%" PRIu64 "\n", t.send_errors);
  std::printf("retries=%" PRIu64 "\n", t.retries);
  std::printf("icmp_errors=%" PRIu64 "\n", t.icmp_errors);
  std::printf("elapsed=%.6f\n", secs);
  std::printf("rate=%.1f\n", secs > 0 ? static_cast<double>(t.flows) / secs : 0.0);
}
