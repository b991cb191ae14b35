#include "decode/undecodable.h"

#include <ctime>
#include <unordered_map>

#include "collector/worker_collector.h"
#include "core/helpers.h"
#include "core/log.h"

namespace {

int64_t wall_minute() {
  return static_cast<int64_t>(time(nullptr)) / 60;
}

int64_t (*g_minute)() = wall_minute;

// The minute each exporter was last logged in. Bounded: forged source addresses could otherwise
// grow it without end; starting afresh only lets one more line per exporter through.
constexpr size_t kMaxExporters = 4096;
std::unordered_map<ExporterAddress, int64_t, ExporterAddressHash> g_logged;

// Per collector, the lines of the current minute: forged source addresses are each new, so the
// limit per exporter alone would let a sweep write a line per datagram.
struct CollectorLines {
  int64_t minute;
  int logged;
  uint64_t not_logged;  // lines held back in that minute
};
std::unordered_map<int32_t, CollectorLines> g_collectors;

void report_held_back(int32_t collector, CollectorLines& lines) {
  if (lines.not_logged == 0) return;
  log_write(4,
            "collector %d - %llu more lines about undecodable export data not logged (at most %d a minute)",
            collector, static_cast<unsigned long long>(lines.not_logged), kUndecodableLinesPerMinute);
  lines.not_logged = 0;
}

const char* describe(Undecodable kind) {
  switch (kind) {
    case Undecodable::kUnknownTemplate:
      return "data set of an unknown template";
    case Undecodable::kMalformed:
      return "malformed set";
    case Undecodable::kCutShort:
      return "datagram cut short";
  }
  return "";
}

}  // namespace

void undecodable_set_clock(int64_t (*minute)()) {
  g_minute = minute != nullptr ? minute : wall_minute;
}

void undecodable_count(WorkerCollector* c, Undecodable kind, uint32_t version, uint32_t detail) {
  CounterSet& t = c->counters.total;
  CounterSet& h = c->counters.hour;
  switch (kind) {
    case Undecodable::kUnknownTemplate:
      t.num_tmpl_unknown++;
      h.num_tmpl_unknown++;
      break;
    case Undecodable::kMalformed:
      t.num_set_malformed++;
      h.num_set_malformed++;
      break;
    case Undecodable::kCutShort:
      t.num_dgram_short++;
      h.num_dgram_short++;
      break;
  }
  const int64_t minute = g_minute();
  auto found = g_logged.find(c->exporter);
  if (found != g_logged.end() && found->second == minute) return;
  if (found == g_logged.end() && g_logged.size() >= kMaxExporters) g_logged.clear();
  g_logged[c->exporter] = minute;
  CollectorLines& lines = g_collectors[c->id];
  if (lines.minute != minute) {
    report_held_back(c->id, lines);
    lines.minute = minute;
    lines.logged = 0;
  }
  if (lines.logged >= kUndecodableLinesPerMinute) {
    lines.not_logged++;
    return;
  }
  lines.logged++;
  char exporter[kExporterTextSize];
  log_write(4, "collector %d - undecodable export data from %s: %s (version %u, id %u)", c->id,
            exporter_to_string(c->exporter, exporter), describe(kind), version, detail);
}

void undecodable_report() {
  const int64_t minute = g_minute();
  for (auto& [collector, lines] : g_collectors) {
    if (lines.minute != minute) report_held_back(collector, lines);
  }
}

void undecodable_forget() {
  g_logged.clear();
  g_collectors.clear();
}
