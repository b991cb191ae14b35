// The traffic-anomaly detectors that every data process runs over the stored rows of each of its
// collectors: their configuration from x_na_cfg, their per-collector state, the process-wide buffer
// of findings written to x_na_an and the exclusion list from x_na_ign that suppresses findings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/avltree.h"
#include "db/db_session.h"
#include "ring/flow_record.h"

// The detectors' input: one flow body for one minute of a flow (the unit the data process stores).
using DetectorRow = FlowBody;

constexpr int kDetectorCount = 7;
constexpr int kAnomalyTypes = 256;
constexpr int kAnomalyBufferSize = 500;
// New entries one detector may create for one collector in one evaluation window. Rows that would
// need more are not counted by that detector (and counted as untracked instead): a flood of
// spoofed addresses cannot grow the process without bound.
constexpr uint32_t kDetectorEntryLimit = 1000000;

struct DetectorConfig {
  int32_t state;  // 1 configured, 0 not, -1 while a load has not confirmed it yet
  double p[10];
};

// The detector part of a data process's collector record. A zero-filled record is a valid start.
struct CollectorDetectors {
  uint32_t cid;
  int32_t configured_count;  // x_na_cfg rows of the last load with na in 1..255, -1 after a failed load
  DetectorConfig config[kAnomalyTypes];
  void* state[kDetectorCount];   // one per detector, in table order
  void* state6[kDetectorCount];  // the same for IPv6 rows, counted under host numbers
  void* hosts6;                  // HostTable6: the IPv6 hosts of the window
  uint64_t num_untracked;        // rows a detector could not count because its state was full
  uint64_t num_untracked_hour;
  // Most entries a detector held in its window when it took or was refused a new one, since the
  // metrics endpoint last read it (which sets it back to 0).
  uint32_t entries_peak;
  uint32_t hosts6_peak;  // the same for the IPv6 hosts of the window
  // The fast flood path (anomaly/fast_floods.h): its state, made at its first flow; the most
  // entries one of its tables held since the metrics endpoint last read it; flows it could not
  // count at its bound; early findings recorded.
  void* fast;
  uint32_t fast_peak;
  uint64_t fast_untracked;
  uint64_t early_found;
};

// srct/dstt: 0 no single host, 1 one IPv4 host (src/dst), 2 one IPv6 host (src6/dst6, src/dst 0).
constexpr uint8_t kHostIpv4 = 1;
constexpr uint8_t kHostIpv6 = 2;

struct PendingAnomaly {
  uint32_t cid;
  uint8_t na;
  uint8_t nas;
  uint8_t srct;
  uint32_t src;
  uint8_t dstt;
  uint32_t dst;
  double prb;
  char p[10][64];
  uint8_t src6[16];  // network order; zero unless srct is 2
  uint8_t dst6[16];
};

// How an exclusion's src or dst matches: as a number (an IPv4 host, never an IPv6 one), as an
// IPv6 address or prefix (an IPv6 host only), or not at all (a text that is neither).
enum : uint8_t { kExcludeNumber = 0, kExcludePrefix6 = 1, kExcludeNothing = 2 };

struct AnomalyExclusion {
  uint32_t id;  // the list's key: stays the first field
  uint8_t wildcard[7];
  uint32_t value[7];    // cid, na, nas, srct, src, dstt, dst
  uint8_t form[2];      // of src and dst: kExclude...
  uint8_t prefix6[2];   // prefix length, 0..128
  uint8_t net6[2][16];  // network order
};

// One x_na_cfg row as read: `na` and p0..p9 as text (nullptr for SQL NULL).
struct DetectorConfigRow {
  const char* na;
  const char* p[10];
};

// The session and the exclusion list the framework of this process uses (the data process's own).
void anomaly_attach(DbSession** session, avltree* exclusions);
// Creates an exclusion list ordered by id; items are freed by the list.
avltree* exclusion_list_create();

// Creates the state of every detector and loads the configuration. Returns 0, or nonzero when the
// state could not be created.
int detectors_init(CollectorDetectors* d, uint32_t cid);
void detectors_configure(CollectorDetectors* d);
// Applies the rows of one configuration load (`failed`: the load failed; rows are ignored).
void detectors_apply_config(CollectorDetectors* d, const DetectorConfigRow* rows, size_t count, bool failed);
// `ext`: the addresses of an IPv6 row (row.kind kFlowIpv6); an IPv6 row without them is not counted.
void detectors_feed(CollectorDetectors* d, const DetectorRow& row, const FlowExt* ext = nullptr);
// From now on rows fed are counted on a thread of their own, in order; every other call here (and
// detectors_sync) waits for the rows fed before it. False, and rows are counted at once as before,
// when no thread can be started. For a process that waits for other work between rows.
bool detectors_feed_in_background();
// For a caller that counts rows in order (the feed thread): starts loading what counting an IPv6
// row with these addresses will read first, so that the wait overlaps the counting of the row
// before it. Observes and changes nothing; a hint only.
void detectors_prefetch6(CollectorDetectors* d, const uint8_t sip6[16], const uint8_t dip6[16]);
// Returns once every row fed so far is counted: before reading num_untracked or changing it.
void detectors_sync();
void detectors_analyse(CollectorDetectors* d);
void detectors_destroy(CollectorDetectors* d);

// The next free record of the anomaly buffer, counted as used; nullptr when all 500 are used.
PendingAnomaly* anomaly_reserve();
// Writes the buffered findings that no exclusion matches into x_na_an and empties the buffer.
void anomaly_flush();
int anomaly_pending();  // records in the buffer

// Reloads the exclusion list from x_na_ign for this unit and database id; expired rows are
// deleted. A failed query keeps the current list.
void exclusions_reload(int unit_id, int id_db);
// True when some exclusion of the list matches the finding.
bool exclusion_matches(avltree* exclusions, const PendingAnomaly& a);
// An exclusion from the texts of id, cid, na, nas, srct, src, dstt, dst.
AnomalyExclusion exclusion_from_texts(const char* const texts[8]);

// Where flushed statements go; tests take them instead of a database.
using AnomalySendFn = void (*)(void* context, const char* statement, size_t length);
void anomaly_set_sender(AnomalySendFn send, void* context);  // nullptr: the attached session

// Bytes the detector tables of one collector hold at the moment.
size_t detectors_memory(const CollectorDetectors* d);
