// nfgen: NetFlow exporter simulator. Sends version 1, 5, 6, 7, 9, 10 and sFlow datagrams over UDP at a
// paced rate, from one or more local source addresses, with a deterministic flow mix.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "nfgen_options.h"
#include "nfgen_send.h"
#include "nfgen_stream.h"

namespace {

void on_signal(int) {
  g_nfgen_stop = 1;
}

NfStreamConfig stream_config(const NfgenOptions& o) {
  NfStreamConfig cfg;
  cfg.versions = o.versions;
  cfg.exporters = std::max<size_t>(1, o.sources.size());
  cfg.flows_per_datagram = o.fpd;
  cfg.template_every = o.template_every;
  cfg.template_alone = o.template_alone;
  cfg.v9_options = o.v9_options;
  cfg.templates_known = o.templates_known;
  cfg.source_id = o.source_id;
  cfg.layout = o.layout;
  cfg.v10 = o.v10;
  cfg.shape = o.shape;
  cfg.seed = o.seed;
  cfg.sflow = o.sflow;
  cfg.sflow_agent6 = o.sflow_agent6;
  // An sFlow agent names itself by its IPv4 source address; an IPv6 source keeps the default agent.
  for (const sockaddr_in6& a : o.sources) {
    cfg.sflow_agents.push_back(a.sin6_family == AF_INET
                                   ? ntohl(reinterpret_cast<const sockaddr_in*>(&a)->sin_addr.s_addr)
                                   : 0x7F000001u);
  }
  return cfg;
}

void catch_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// One socket per exporter, bound to its source address; none on a dry run. False when one fails.
bool open_sockets(const NfgenOptions& o, std::vector<NfgenSocket>& sockets) {
  for (size_t i = 0; i < sockets.size(); ++i) {
    const sockaddr_in6* source = o.sources.empty() ? nullptr : &o.sources[i];
    if (!o.dry_run) {
      sockets[i].fd = nfgen_open_socket(o.dest.sin6_family, source, sockets[i].name);
      if (sockets[i].fd < 0) return false;
    }
  }
  return true;
}

// The --out file, with a large buffer of its own; nullptr without --out. False when it cannot be
// opened.
bool open_capture(const NfgenOptions& o, FILE** out, std::vector<char>& buffer) {
  *out = nullptr;
  if (o.out.empty()) return true;
  *out = std::fopen(o.out.c_str(), "wb");
  if (*out == nullptr) {
    std::fprintf(stderr, "nfgen: cannot open %s: %s\n", o.out.c_str(), std::strerror(errno));
    return false;
  }
  buffer.resize(1 << 20);
  setvbuf(*out, buffer.data(), _IOFBF, buffer.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const NfgenOptions o = nfgen_parse_args(argc, argv);

  const NfStreamConfig cfg = stream_config(o);
  const int64_t start_ms = o.now_set ? o.now * 1000 : nfgen_wall_ms();
  NfStream stream;
  if (nf_stream_init(stream, cfg, start_ms / 1000) != 0)
    nfgen_usage_error("inconsistent version 9 or datagram options");

  catch_stop_signals();
  std::vector<NfgenSocket> sockets(cfg.exporters);
  if (!open_sockets(o, sockets)) return kNfgenExitFailed;
  FILE* out = nullptr;
  std::vector<char> out_buffer;
  if (!open_capture(o, &out, out_buffer)) return kNfgenExitFailed;

  NfgenSender sender(o, sockets, out);
  NfgenSlot slots[kNfgenBatch];
  const int64_t t0 = nfgen_mono_ns();
  const int64_t deadline =
      o.seconds > 0 ? t0 + static_cast<int64_t>(std::min(o.seconds * 1e9, 9e18 - static_cast<double>(t0)))
                    : INT64_MAX;
  int64_t next_progress = t0 + 1'000'000'000;
  bool done = false;
  bool failed = false;

  while (!done && !g_nfgen_stop) {
    size_t n = 0;
    while (n + 2 <= kNfgenBatch) {  // room for a template datagram and its data datagram
      if (o.flows != 0 && stream.generated >= o.flows) {
        done = true;
        break;
      }
      const uint64_t left = o.flows == 0 ? 0 : o.flows - stream.generated;
      const NfNext next = nf_stream_peek(stream, left);
      const int64_t now = nfgen_mono_ns();
      if (now >= deadline) {
        done = true;
        break;
      }
      // A datagram leaves when the last of its flows is due, so the rate is never exceeded.
      const double offset_ns =
          o.rate > 0 ? static_cast<double>(stream.generated + next.flows) * 1e9 / o.rate : 0;
      if (o.rate > 0 && !o.dry_run) {  // nothing to pace for: a dry run only builds the datagrams
        const int64_t due = t0 + static_cast<int64_t>(std::min(offset_ns, 9e18));
        if (due > now) {
          if (n > 0) break;  // hand over what is due before sleeping
          nfgen_sleep_until(std::min({due, deadline, o.progress ? next_progress : INT64_MAX}));
          if (g_nfgen_stop) break;
          if (o.progress && nfgen_mono_ns() >= next_progress) {
            nfgen_print_progress(sender.totals(), nfgen_mono_ns() - t0);
            next_progress += 1'000'000'000;
          }
          continue;  // peeking changed nothing: work the next datagram out again
        }
      }
      const int64_t clock_ms = o.now_set ? start_ms + static_cast<int64_t>(offset_ns / 1e6) : nfgen_wall_ms();
      NfBuilt built[2];
      const int k = nf_stream_build(stream, left, clock_ms, {sender.buffer(n), kNfMaxDatagram},
                                    {sender.buffer(n + 1), kNfMaxDatagram}, built);
      if (k < 0) {
        std::fprintf(stderr, "nfgen: internal error: version %d datagram of %u flows not built (%d)\n",
                     next.version, next.flows, k);
        return kNfgenExitFailed;
      }
      for (int i = 0; i < k; ++i) slots[n++] = NfgenSlot{built[i], false};
    }
    if (n > 0 && !sender.flush(slots, n)) {
      failed = true;
      break;
    }
    if (o.progress && nfgen_mono_ns() >= next_progress) {
      nfgen_print_progress(sender.totals(), nfgen_mono_ns() - t0);
      next_progress += 1'000'000'000;
    }
  }
  const int64_t elapsed = nfgen_mono_ns() - t0;
  sender.collect_late_errors();

  if (out != nullptr && std::fclose(out) != 0) {
    std::fprintf(stderr, "nfgen: cannot write %s: %s\n", o.out.c_str(), std::strerror(errno));
    failed = true;
  }
  for (NfgenSocket& sk : sockets) {
    if (sk.fd >= 0) close(sk.fd);
  }
  nfgen_print_summary(sender.totals(), elapsed);
  return failed || sender.totals().send_errors > 0 ? kNfgenExitFailed : kNfgenExitOk;
}
