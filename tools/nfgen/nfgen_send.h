// Sending side of nfgen: sockets, batched hand-over to the kernel with retries, counts and the
// optional copy of every datagram to a file.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "nfgen_options.h"
#include "nfgen_stream.h"

constexpr size_t kNfgenBatch = 32;  // datagrams handed to the kernel per round

extern volatile sig_atomic_t g_nfgen_stop;  // set by SIGINT and SIGTERM: finish and report

int64_t nfgen_mono_ns();
int64_t nfgen_wall_ms();
void nfgen_sleep_until(int64_t when_ns);  // monotonic instant; a stop cuts the sleep short

// One sending socket per source address; the stream's exporter i sends through socket i.
struct NfgenSocket {
  int fd = -1;
  std::string name;  // source address for messages
};

struct NfgenSlot {
  NfBuilt d;
  bool sent = false;
};

struct NfgenTotals {
  uint64_t datagrams = 0;
  uint64_t flows = 0;
  uint64_t bytes = 0;
  uint64_t packets = 0;
  uint64_t payload = 0;
  uint64_t datagrams_v[11] = {};
  uint64_t flows_v[11] = {};
  uint64_t datagrams_sflow = 0;
  uint64_t flows_sflow = 0;
  uint64_t templates_v9 = 0;
  uint64_t flows_ipv6 = 0;
  uint64_t bytes_ipv6 = 0;
  uint64_t packets_ipv6 = 0;
  uint64_t bytes_scaled = 0;
  uint64_t packets_scaled = 0;
  uint64_t templates_v10 = 0;
  // sFlow counter samples sent, the interfaces (per exporter) they reported, and the sums over those
  // interfaces of the counters each last reported, as a collector derives them (packets: unicast +
  // multicast + broadcast).
  uint64_t sflow_counter_samples = 0;
  uint64_t sflow_interfaces = 0;
  uint64_t sflow_if_in_octets = 0, sflow_if_in_packets = 0, sflow_if_in_errors = 0, sflow_if_in_discards = 0;
  uint64_t sflow_if_out_octets = 0, sflow_if_out_packets = 0, sflow_if_out_errors = 0,
           sflow_if_out_discards = 0;
  uint64_t send_errors = 0;
  uint64_t retries = 0;
  uint64_t icmp_errors = 0;
};

// Opens a UDP socket bound to source (nullptr: the kernel chooses). Returns the descriptor, or -1
// after a message on standard error.
// The socket is of `family` (AF_INET or AF_INET6), as `source` is when given.
int nfgen_open_socket(int family, const sockaddr_in6* source, std::string& name);

class NfgenSender {
 public:
  NfgenSender(const NfgenOptions& o, std::vector<NfgenSocket>& sockets, FILE* out)
      : o_(o), sockets_(sockets), out_(out), buffers_(kNfgenBatch * kNfMaxDatagram) {}

  uint8_t* buffer(size_t i) { return buffers_.data() + i * kNfMaxDatagram; }

  // Hands the slots to the kernel (each exporter's datagrams in order through its own socket),
  // then counts and records the ones it took. Returns false on a failure that ends the run.
  bool flush(NfgenSlot* slots, size_t n);

  const NfgenTotals& totals() const { return t_; }

  // At the end of a run: waits a moment for the ICMP errors about the last datagrams (no failed send
  // reads them any more) and counts them.
  void collect_late_errors();

 private:
  // Reads the socket's error queue: ICMP errors about earlier datagrams (port unreachable when
  // nothing listens, for instance). Returns how many there were.
  int drain_icmp_errors(int fd);
  bool send_group(const NfgenSocket& e, NfgenSlot* slots, size_t m);

  const NfgenOptions& o_;
  std::vector<NfgenSocket>& sockets_;
  FILE* out_;
  std::vector<uint8_t> buffers_;
  mmsghdr msgs_[kNfgenBatch];
  iovec iov_[kNfgenBatch];
  size_t index_[kNfgenBatch];
  int hard_in_row_ = 0;
  NfgenTotals t_;
};

void nfgen_print_progress(const NfgenTotals& t, int64_t elapsed_ns);
// The machine-readable report on standard output: one key=value a line, always the same keys.
void nfgen_print_summary(const NfgenTotals& t, int64_t elapsed_ns);
