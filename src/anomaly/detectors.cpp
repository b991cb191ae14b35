/*
 * Feeds each collector's rows to the enabled detectors of a fixed table and, when a window ends,
 * has them evaluate what they counted. A row enters through detectors_feed and is counted at once
 * or on the feed thread; an IPv6 row first has its hosts replaced by numbers, so the detectors
 * handle 32-bit hosts for both families. Those numbers hold only until the host table is cleared,
 * which therefore follows the last evaluation. Configuring, evaluating, sizing and destroying
 * first wait for queued rows, because the feed thread writes the same state.
 */
#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "anomaly/detector_common.h"
#include "anomaly/early_findings.h"
#include "anomaly/fast_floods.h"
#include "anomaly/feed_thread.h"
#include "core/log.h"

// The generated operations of each detector, defined beside the detector.
#define VELM_DECLARE_OPS(State)                                                  \
  int create_##State(CollectorDetectors* d);                                     \
  void destroy_##State(CollectorDetectors* d);                                   \
  void reset_##State(CollectorDetectors* d);                                     \
  void feed_##State(CollectorDetectors* d, void* state, const DetectorRow& row); \
  void analyse_##State(CollectorDetectors* d);
VELM_DECLARE_OPS(NetworkPortScanState)
VELM_DECLARE_OPS(HostPortScanState)
VELM_DECLARE_OPS(IcmpFloodState)
VELM_DECLARE_OPS(TcpSynFloodState)
VELM_DECLARE_OPS(UdpFloodState)
VELM_DECLARE_OPS(GamesState)
VELM_DECLARE_OPS(PeerToPeerState)

#define VELM_TABLE_ROW(id, name, State) \
  { id, name, create_##State, destroy_##State, reset_##State, feed_##State, analyse_##State }

const AnomalyDetector kDetectors[kDetectorCount + 1] = {
    VELM_TABLE_ROW(1, "network port scan", NetworkPortScanState),
    VELM_TABLE_ROW(2, "host port scan", HostPortScanState),
    VELM_TABLE_ROW(11, "icmp flooding", IcmpFloodState),
    VELM_TABLE_ROW(12, "tcp/syn flooding", TcpSynFloodState),
    VELM_TABLE_ROW(13, "udp flooding", UdpFloodState),
    VELM_TABLE_ROW(21, "network games", GamesState),
    VELM_TABLE_ROW(22, "peer-2-peer", PeerToPeerState),
    {0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// One bound for the process, compared separately with each budget's entries and with each
// collector's IPv6 hosts.
uint32_t g_entry_limit = kDetectorEntryLimit;

}  // namespace

uint32_t detector_entry_limit() {
  return g_entry_limit;
}

// Zero restores the default. Lowering the limit evicts nothing: a budget already above it just
// refuses new entries until its reset.
void detector_set_entry_limit(uint32_t limit) {
  g_entry_limit = limit == 0 ? kDetectorEntryLimit : limit;
}

// All or nothing: with a limit of 1000000 and 999999 entries held, a need of 1 is granted and a
// need of 2 is refused whole. A row that needs no new entry passes even when the state is full, so
// known entries go on counting.
bool EntryBudget::take(CollectorDetectors* d, uint32_t need) {
  if (need == 0) return true;
  if (entries + need > g_entry_limit) {
    refuse(d);
    return false;
  }
  entries += need;
  if (entries > d->entries_peak) d->entries_peak = entries;
  return true;
}

void EntryBudget::refuse(CollectorDetectors* d) {
  // The peak may have been set back to 0 since the last entry was taken; without this, a full
  // state that only refuses would show as empty.
  if (entries > d->entries_peak) d->entries_peak = entries;
  untracked++;
  d->num_untracked++;
  d->num_untracked_hour++;
}

void EntryBudget::report(const CollectorDetectors* d, const char* detector) const {
  if (untracked == 0) return;
  log_write(4, "collector %u - %s: %llu rows not counted, the state of the window is full (%u entries)",
            d->cid, detector, static_cast<unsigned long long>(untracked), g_entry_limit);
}

void finish_window(CollectorDetectors* d, DetectorStateBase* s, const char* name) {
  anomaly_flush();
  s->budget.report(d, name);
  s->budget.reset();
}

// The field must have room for 64 bytes, the size of one PendingAnomaly text; a longer text is cut
// and still terminated.
void set_text(char* field, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(field, 64, format, args);
  va_end(args);
}

// Slots that would pass p9 are dropped: with first = 7 and five ports, only three are written, to
// p7, p8 and p9.
void put_port_slots(PendingAnomaly* a, int first, const TopFive& top) {
  const int n = top.filled();
  for (int i = 0; i < n && first + i < 10; ++i) {
    set_text(a->p[first + i], "%d/%d/%llu", top.slot[i].proto, top.slot[i].port,
             static_cast<unsigned long long>(top.slot[i].count));
  }
}

// Leaves the p texts to the caller, who must also expect nullptr when the buffer is full.
PendingAnomaly* new_finding(const CollectorDetectors* d, int na, int nas, int srct, uint32_t src, int dstt,
                            uint32_t dst, double prb) {
  PendingAnomaly* a = anomaly_reserve();
  if (a == nullptr) return nullptr;
  a->cid = d->cid;
  a->na = static_cast<uint8_t>(na);
  a->nas = static_cast<uint8_t>(nas);
  a->srct = static_cast<uint8_t>(srct);
  a->src = src;
  a->dstt = static_cast<uint8_t>(dstt);
  a->dst = dst;
  a->prb = prb;
  // Keeps the rule that src6 and dst6 are zero unless an IPv6 host is set; early findings are
  // matched on these bytes too.
  memset(a->src6, 0, sizeof a->src6);
  memset(a->dst6, 0, sizeof a->dst6);
  return a;
}

// Detectors pass kHostIpv4 and a 32-bit host for either family; in an IPv6 state that host is a
// rank in the host table. So srct 1 with src 37 becomes srct 2, src 0 and the address of rank 37
// in src6, while a type of 0 stays 0.
PendingAnomaly* DetectorStateBase::finding(const CollectorDetectors* d, int na, int nas, int srct,
                                           uint32_t src, int dstt, uint32_t dst, double prb) const {
  if (!ipv6) return new_finding(d, na, nas, srct, src, dstt, dst, prb);
  PendingAnomaly* a = new_finding(d, na, nas, srct == kHostIpv4 ? kHostIpv6 : srct, 0,
                                  dstt == kHostIpv4 ? kHostIpv6 : dstt, 0, prb);
  if (a == nullptr) return nullptr;
  const HostTable6* h = hosts6_of(d);
  if (srct == kHostIpv4) h->address_of_rank(src, a->src6);
  if (dstt == kHostIpv4) h->address_of_rank(dst, a->dst6);
  return a;
}

// An IPv4 host is written as a plain decimal number, not dotted; an IPv6 rank is turned back into
// its address text.
void DetectorStateBase::put_host(const CollectorDetectors* d, char* field, uint32_t host) const {
  if (!ipv6) {
    set_text(field, "%u", host);
    return;
  }
  uint8_t address[16];
  hosts6_of(d)->address_of_rank(host, address);
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(AF_INET6, address, text, sizeof text);
  set_text(field, "%s", text);
}

namespace {

// `states`: the collector's IPv4 or IPv6 states, by slot (a detector's place in the table).
void feed_all(CollectorDetectors* d, const DetectorRow& row, void* const* states) {
  // Advances for skipped detectors too, since a state's place follows the table and not the
  // enabled detectors.
  int slot = 0;
  for (const AnomalyDetector* det = kDetectors; det->id != 0; ++det, ++slot) {
    if (d->config[det->id].state == 1 && det->feed != nullptr) det->feed(d, states[slot], row);
  }
}

// An IPv6 row is counted under the numbers of its hosts; when the hosts of the window are at their
// bound, a row with a new host is not counted by any detector.
void count_row6(CollectorDetectors* d, const DetectorRow& row, const FlowExt* ext) {
  HostTable6* h = hosts6_of(d);
  if (ext == nullptr || h == nullptr) return;
  // The caller's row is read-only, so the host numbers go into a copy.
  DetectorRow r = row;
  const uint32_t limit = detector_entry_limit();
  const bool numbered = h->number_pair(ext->sip6, ext->dip6, limit, &r.sip, &r.dip);
  if (h->size() > d->hosts6_peak) d->hosts6_peak = h->size();
  // Counted once for the row, not once per detector, since none of them gets to see it.
  if (!numbered) {
    h->refused++;
    d->num_untracked++;
    d->num_untracked_hour++;
    return;
  }
  feed_all(d, r, d->state6);
}

// Inlined into detectors_feed, where IPv4 rows are counted in place: the call it would cost each
// row is a measurable share of counting one.
inline __attribute__((always_inline)) void count_row_inline(CollectorDetectors* d, const DetectorRow& row,
                                                            const FlowExt* ext) {
  if (row.kind == kFlowIpv6) {
    count_row6(d, row, ext);
  } else {
    feed_all(d, row, d->state);
  }
}

// Gives the feed thread a function to call, so both ways of feeding share the same counting.
void count_row(CollectorDetectors* d, const DetectorRow& row, const FlowExt* ext) {
  count_row_inline(d, row, ext);
}

// Call only when no IPv6 state still holds host numbers to be resolved: after the evaluations, or
// once every detector is off.
void clear_hosts6(CollectorDetectors* d) {
  HostTable6* h = hosts6_of(d);
  if (h == nullptr) return;
  if (h->refused != 0) {
    log_write(4,
              "collector %u - IPv6 hosts: %llu rows not counted, the hosts of the window are full (%u hosts)",
              d->cid, static_cast<unsigned long long>(h->refused), detector_entry_limit());
    h->refused = 0;
  }
  h->clear();
}

}  // namespace

int detectors_init(CollectorDetectors* d, uint32_t cid) {
  // Overwrites the state pointers, so the record must not already own any state.
  memset(d, 0, sizeof *d);
  d->cid = cid;
  d->hosts6 = new (std::nothrow) HostTable6();
  if (d->hosts6 == nullptr) return -1;
  for (const AnomalyDetector* det = kDetectors; det->id != 0; ++det) {
    if (det->create == nullptr) continue;
    const int rc = det->create(d);
    if (rc != 0) return rc;
  }
  detectors_configure(d);
  return 0;
}

// Marks every configured type -1, lets the rows confirm types back to 1, then resets and disables
// what is left. If types 1 and 11 were on and only 1 is loaded, 11 loses its counts and 1 keeps
// its own. A failed load confirms nothing, so every detector goes off.
void detectors_apply_config(CollectorDetectors* d, const DetectorConfigRow* rows, size_t count, bool failed) {
  feeder_wait();  // the rows fed so far are counted under the configuration they came with
  for (DetectorConfig& c : d->config) {
    if (c.state == 1) c.state = -1;
  }
  int32_t configured = -1;
  if (!failed) {
    configured = 0;
    for (size_t i = 0; i < count; ++i) {
      const int64_t na = rows[i].na == nullptr ? 0 : strtoll(rows[i].na, nullptr, 10);
      // Keeps the index inside config; a missing or non-numeric na reads as 0 and is skipped here.
      // Of two rows with the same na the later one's parameters stand, but both are counted.
      if (na < 1 || na > 255) continue;
      DetectorConfig& c = d->config[na];
      for (int k = 0; k < 10; ++k) {
        const char* text = rows[i].p[k];
        c.p[k] = text == nullptr || text[0] == '\0' ? 0 : strtod(text, nullptr);
      }
      c.state = 1;
      configured++;
    }
  }
  for (const AnomalyDetector* det = kDetectors; det->id != 0; ++det) {
    DetectorConfig& c = d->config[det->id];
    if (c.state != -1) continue;
    // Otherwise counts from before the switch-off would mix into the window in which the detector
    // is enabled again.
    if (det->reset != nullptr) det->reset(d);
    c.state = 0;
  }
  // Types that no detector has: only the count reflects them.
  for (DetectorConfig& c : d->config) {
    if (c.state == -1) c.state = 0;
  }
  d->configured_count = configured;
  bool counting = false;
  for (const AnomalyDetector* det = kDetectors; det->id != 0; ++det)
    counting |= d->config[det->id].state == 1;
  if (!counting) clear_hosts6(d);  // no evaluation would empty it
}

void detectors_configure(CollectorDetectors* d) {
  DbSession** session = anomaly_session();
  if (session == nullptr || *session == nullptr) {
    detectors_apply_config(d, nullptr, 0, true);
    return;
  }
  char sql[128];
  snprintf(sql, sizeof sql, "SELECT na,p0,p1,p2,p3,p4,p5,p6,p7,p8,p9 from x_na_cfg WHERE cid=%d",
           static_cast<int>(d->cid));
  MYSQL_RES* result = db_select(session, sql, 1);
  // An error counts as a failed load even when a result came with it.
  if (result == nullptr || db_errno(session) != 0) {
    if (result != nullptr) db_free_result(result);
    detectors_apply_config(d, nullptr, 0, true);
    return;
  }
  std::vector<DetectorConfigRow> rows;
  while (MYSQL_ROW row = db_fetch_row(result)) {
    DetectorConfigRow r{};
    r.na = row[0];
    for (int k = 0; k < 10; ++k) r.p[k] = row[1 + k];
    rows.push_back(r);
  }
  // The rows point into the result's memory, so they must be applied before it is freed.
  detectors_apply_config(d, rows.data(), rows.size(), false);
  db_free_result(result);
}

void detectors_feed(CollectorDetectors* d, const DetectorRow& row, const FlowExt* ext) {
  if (feeder_active()) {
    feeder_push(d, row, ext);
  } else {
    count_row_inline(d, row, ext);
  }
}

bool detectors_feed_in_background() {
  return feeder_start(count_row, detectors_prefetch6);
}

void detectors_prefetch6(CollectorDetectors* d, const uint8_t sip6[16], const uint8_t dip6[16]) {
  if (const HostTable6* h = hosts6_of(d)) h->prefetch_pair(sip6, dip6);
}

void detectors_sync() {
  feeder_wait();
}

void detectors_analyse(CollectorDetectors* d) {
  feeder_wait();
  // Must precede the evaluations: their findings turn host numbers into addresses by rank.
  if (HostTable6* h = hosts6_of(d)) h->order();
  for (const AnomalyDetector* det = kDetectors; det->id != 0; ++det) {
    if (d->config[det->id].state == 1 && det->analyse != nullptr) det->analyse(d);
  }
  clear_hosts6(d);
  // The window's early findings have met their minute: the fast path starts its next window.
  early_forget(d->cid);
  fast_floods_reset(d);
}

void detectors_destroy(CollectorDetectors* d) {
  // Queued rows still refer to this collector, so they must be counted before its state goes.
  feeder_wait();
  for (const AnomalyDetector* det = kDetectors; det->id != 0; ++det) {
    if (det->destroy != nullptr) det->destroy(d);
  }
  delete hosts6_of(d);
  d->hosts6 = nullptr;
  fast_floods_destroy(d);
  // The early findings are held in one list for the process, keyed by cid; left there, they could
  // match a later collector with the same cid.
  early_forget(d->cid);
}

size_t detectors_memory(const CollectorDetectors* d) {
  // The tables may grow while rows are being counted, so this call can block until the queue is
  // empty.
  feeder_wait();
  size_t total = 0;
  for (int i = 0; i < kDetectorCount; ++i) {
    if (const DetectorStateBase* s = state_base(d, i)) total += s->memory();
    if (const DetectorStateBase* s = state6_base(d, i)) total += s->memory();
  }
  if (const HostTable6* h = hosts6_of(d)) total += h->memory();
  return total + fast_floods_memory(d);
}
