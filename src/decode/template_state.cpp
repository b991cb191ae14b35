#include "decode/template_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "collector/worker_collector.h"
#include "core/avltree.h"
#include "core/log.h"
#include "decode/exporter_sampling.h"

namespace {

// The first form kept templates only; the second adds the sampling rates exporters announced after
// them, so that a restarted worker scales the data of a sampled exporter at once too; the third keeps
// exporters of both families, as 16 bytes (IPv4 ones IPv4-mapped) where the older forms kept 4. Files
// of the older forms are still read: their exporters are IPv4 ones, and the first has no rates.
constexpr char kMagicTemplates[8] = {'V', 'E', 'L', 'M', 'T', 'P', 'L', '1'};
constexpr char kMagicRates[8] = {'V', 'E', 'L', 'M', 'T', 'P', 'L', '2'};
constexpr char kMagic[8] = {'V', 'E', 'L', 'M', 'T', 'P', 'L', '3'};
constexpr size_t kHeaderLength = 16;  // magic, port, count
constexpr size_t kExporterLength = 16;
constexpr size_t kOldExporterLength = 4;
// exporter, domain, version, flags, sampler (8), template id, rate, refreshed: 32 bytes besides the
// exporter
constexpr size_t kRateRest = 32;
constexpr uint32_t kRateOfSampler = 1;
constexpr uint32_t kRateFromSampler = 2;
// collector, exporter, source, id, version, refreshed, scope, fields: 24 bytes besides the exporter
constexpr size_t kRecordRest = 24;
constexpr size_t kFieldLength = 6;  // type (4), length (2)
// Far above what the bounds let a worker hold; a larger file is not one of ours.
constexpr size_t kMaxFileSize = size_t{64} << 20;
// Each parsed template takes a whole FlowTemplate (about 2 KiB) however few fields it has.
constexpr size_t kReserveAtMost = 4096;

std::vector<SavedTemplate> g_waiting;
uint64_t g_saved_generation = ~uint64_t{0};
bool g_failing = false;  // the last write failed: logged once until one succeeds

void write_failed(const char* path) {
  if (!g_failing) log_write(3, "can't write template state %s (%s)", path, strerror(errno));
  g_failing = true;
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint32_t get16(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8;
}
void put_exporter(std::vector<uint8_t>& out, const ExporterAddress& a) {
  out.insert(out.end(), a.bytes, a.bytes + sizeof a.bytes);
}
// An exporter as a file of its form keeps it: 16 bytes, or an IPv4 address in 4.
ExporterAddress get_exporter(const uint8_t* p, size_t width) {
  if (width == kOldExporterLength) return exporter_from_v4(get32(p));
  ExporterAddress a{};
  memcpy(a.bytes, p, sizeof a.bytes);
  return a;
}

void put_rates(std::vector<uint8_t>& out) {
  const std::vector<SavedRate> rates = exporter_sampling_saved();
  put32(out, static_cast<uint32_t>(rates.size()));
  for (const SavedRate& r : rates) {
    put_exporter(out, r.exporter);
    put32(out, r.domain);
    put32(out, r.version);
    put32(out, (r.has_sampler ? kRateOfSampler : 0) | (r.from_sampler ? kRateFromSampler : 0));
    put32(out, static_cast<uint32_t>(r.sampler));
    put32(out, static_cast<uint32_t>(r.sampler >> 32));
    put32(out, r.template_id);
    put32(out, r.rate);
    put32(out, static_cast<uint32_t>(r.refreshed));
  }
}

// The rates from `at` to the end of the file; 0, or negative as template_state_parse.
int parse_rates(const uint8_t* data, size_t size, size_t at, size_t width, std::vector<SavedRate>& rates) {
  const size_t rate_length = width + kRateRest;
  if (size - at < 4) return -3;
  const uint32_t count = get32(data + at);
  at += 4;
  if ((size - at) / rate_length < count || (size - at) != size_t{count} * rate_length) return -3;
  rates.reserve(count);
  for (uint32_t n = 0; n < count; ++n, at += rate_length) {
    SavedRate r{};
    r.exporter = get_exporter(data + at, width);
    const uint8_t* p = data + at + width - 4;  // the fields after the exporter, as in the old forms
    r.domain = get32(p + 4);
    r.version = get32(p + 8);
    const uint32_t flags = get32(p + 12);
    r.has_sampler = (flags & kRateOfSampler) != 0;
    r.from_sampler = (flags & kRateFromSampler) != 0;
    r.sampler = uint64_t{get32(p + 16)} | uint64_t{get32(p + 20)} << 32;
    r.template_id = get32(p + 24);
    r.rate = get32(p + 28);
    r.refreshed = static_cast<int32_t>(get32(p + 32));
    const bool sampler_ok = r.has_sampler ? !r.from_sampler && r.template_id >= 256 && r.template_id <= 65535
                                          : r.sampler == 0 && r.template_id == 0;
    if ((r.version != 9 && r.version != 10) || flags > 3 || !sampler_ok || r.rate < 1 ||
        r.rate > 0x7FFFFFFF) {
      return -4;
    }
    rates.push_back(r);
  }
  return 0;
}

}  // namespace

void template_state_path(const char* dir, int port, char* out, size_t size) {
  snprintf(out, size, "%s/templates-%d.state", dir, port);
}

std::vector<uint8_t> template_state_encode(int port, avltree* collectors) {
  std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
  put32(out, static_cast<uint32_t>(port));
  const size_t count_at = out.size();
  put32(out, 0);
  uint32_t count = 0;
  AvlIterator ci{};
  for (void* p = avltree_first(&ci, collectors); p != nullptr; p = avltree_next(&ci)) {
    const auto* c = static_cast<const WorkerCollector*>(p);
    if (c->templates == nullptr) continue;
    AvlIterator ti{};
    for (void* q = avltree_first(&ti, c->templates); q != nullptr; q = avltree_next(&ti)) {
      const auto* t = static_cast<const FlowTemplate*>(q);
      put32(out, static_cast<uint32_t>(c->id));
      put_exporter(out, t->exporter);
      put32(out, t->source_id);
      put32(out, t->template_id);
      put32(out, t->version);
      put32(out, static_cast<uint32_t>(t->refreshed));
      put16(out, static_cast<uint32_t>(t->scope_count));
      put16(out, static_cast<uint32_t>(t->field_count));
      for (int i = 0; i < t->field_count; ++i) {
        put32(out, t->fields[i].type);
        put16(out, t->fields[i].length);
      }
      count++;
    }
  }
  for (int i = 0; i < 4; ++i) out[count_at + i] = static_cast<uint8_t>(count >> (8 * i));
  put_rates(out);
  return out;
}

int template_state_parse(const uint8_t* data, size_t size, int port, std::vector<SavedTemplate>& out,
                         std::vector<SavedRate>& rates) {
  out.clear();
  rates.clear();
  if (size < kHeaderLength) return -1;
  const bool wide = memcmp(data, kMagic, sizeof kMagic) == 0;
  const bool with_rates = wide || memcmp(data, kMagicRates, sizeof kMagicRates) == 0;
  if (!with_rates && memcmp(data, kMagicTemplates, sizeof kMagicTemplates) != 0) return -1;
  if (get32(data + 8) != static_cast<uint32_t>(port)) return -2;
  const size_t width = wide ? kExporterLength : kOldExporterLength;
  const size_t record_header = width + kRecordRest;
  const uint32_t count = get32(data + 12);
  // Every template takes its record header and at least one field: a count the file cannot hold is
  // refused before anything is reserved for it.
  if (count > (size - kHeaderLength) / (record_header + kFieldLength)) return -3;
  size_t at = kHeaderLength;
  // Room for what the smallest templates could need; more grows as they are read.
  out.reserve(std::min<size_t>(count, kReserveAtMost));
  for (uint32_t n = 0; n < count; ++n) {
    if (size - at < record_header) return -3;
    SavedTemplate s{};
    s.collector = static_cast<int32_t>(get32(data + at));
    s.t.exporter = get_exporter(data + at + 4, width);
    const uint8_t* p = data + at + width - 4;  // the fields after the exporter, as in the old forms
    s.t.source_id = get32(p + 8);
    s.t.template_id = get32(p + 12);
    s.t.version = get32(p + 16);
    s.t.refreshed = static_cast<int32_t>(get32(p + 20));
    s.t.scope_count = static_cast<int32_t>(get16(p + 24));
    s.t.field_count = static_cast<int32_t>(get16(p + 26));
    at += record_header;
    const int most = s.t.version == 9 ? kMaxTemplateFields : kMaxStoredFields;
    if ((s.t.version != 9 && s.t.version != 10) || s.t.template_id < 256 || s.t.template_id > 65535 ||
        s.t.field_count < 1 || s.t.field_count > most || s.t.scope_count > s.t.field_count) {
      return -4;
    }
    const size_t fields = static_cast<size_t>(s.t.field_count);
    if ((size - at) / kFieldLength < fields) return -3;
    for (size_t i = 0; i < fields; ++i) {
      s.t.fields[i] = V9Field{get32(data + at), get16(data + at + 4)};
      at += kFieldLength;
    }
    out.push_back(s);
  }
  if (with_rates) return parse_rates(data, size, at, width, rates);
  return at == size ? 0 : -3;
}

int template_state_load(const char* dir, int port) {
  g_waiting.clear();
  char path[1100];
  template_state_path(dir, port, path, sizeof path);
  // Non-blocking: a FIFO or a device put in its place must not hold the worker before its first
  // datagram; anything but a regular file is refused below.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    log_write(5, "no template state %s (%s) - templates are learnt afresh", path, strerror(errno));
    return 0;
  }
  struct stat st {};
  std::vector<uint8_t> bytes;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxFileSize;
  if (ok) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ok = got == bytes.size();
  }
  close(fd);
  std::vector<SavedTemplate> parsed;
  std::vector<SavedRate> rates;
  const int rc = ok ? template_state_parse(bytes.data(), bytes.size(), port, parsed, rates) : -5;
  if (rc != 0) {
    log_write(4, "template state %s ignored: not a whole state file of port %d (%d)", path, port, rc);
    return 0;
  }
  g_waiting = std::move(parsed);
  // Rates belong to exporters, not to one collector: they are kept at once.
  const int kept = exporter_sampling_restore(rates);
  log_write(5, "template state %s: %zu templates, %d sampling rates", path, g_waiting.size(), kept);
  return static_cast<int>(g_waiting.size());
}

void template_state_restore(WorkerCollector* c) {
  if (c->templates == nullptr) return;
  // Each keeps its announcement time: the expiry runs on across the restart.
  for (const SavedTemplate& s : g_waiting) {
    if (s.collector == c->id) template_restore(c->templates, s.t);
  }
}

int template_state_save(const char* dir, int port, avltree* collectors) {
  // Both only grow: their sum moves whenever either does.
  const uint64_t generation = templates_generation() + exporter_sampling_generation();
  if (generation == g_saved_generation || collectors == nullptr) return 0;
  char path[1100];
  char temp[1120];
  template_state_path(dir, port, path, sizeof path);
  snprintf(temp, sizeof temp, "%s.new", path);
  const std::vector<uint8_t> bytes = template_state_encode(port, collectors);
  const int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    write_failed(temp);
    g_saved_generation = generation;  // tried once per change, not on every pass
    return -1;
  }
  size_t put = 0;
  while (put < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + put, bytes.size() - put);
    if (n <= 0) break;
    put += static_cast<size_t>(n);
  }
  // The new file replaces the old one only once it is whole on disk.
  const bool ok = put == bytes.size() && fsync(fd) == 0;
  close(fd);
  if (!ok || rename(temp, path) != 0) {
    write_failed(path);
    unlink(temp);
    g_saved_generation = generation;
    return -1;
  }
  g_saved_generation = generation;
  g_failing = false;
  return 1;
}
