// Sequences of version 9 datagrams for one collector, so that templates announced by one datagram
// shape how the next ones are read. The templates start empty for every input.
//
// The input is a run of chunks, each a 2-byte prefix and its bytes. Prefix bit 15 picks one of two
// exporters, bit 14 whether the chunk is a raw datagram or a recipe from which a well-framed datagram
// is built (so that templates and the data using them are reached quickly), bits 0-13 the length.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "collector/worker_collector.h"
#include "core/log.h"
#include "decode/decode.h"
#include "decode/v9_ipfix_template_store.h"
#include "flow/process_flow.h"
#include "fuzz_templates.h"

namespace {

using namespace fuzz_templates;

// Header, then flowsets: templates of ids 256-259 (IPv4 and IPv6 fields), data for them, options
// sets and raw sets.
std::vector<uint8_t> build(Recipe r) {
  static const uint32_t kLengths[8] = {0, 1, 2, 4, 8, 3, 16, 4};
  std::vector<uint8_t> out;
  put16(out, 9);
  put16(out, r.next() % 8);  // count
  for (int i = 0; i < 16; ++i) out.push_back(r.next());
  while (r.more()) {
    const uint8_t op = r.next();
    const size_t start = out.size();
    switch (op & 0x3) {
      case 0: {  // template flowset of one template
        put16(out, 0);
        put16(out, 0);
        put16(out, 256 + (op >> 2) % 4);
        const uint32_t fields = r.next() % 53;
        put16(out, fields);
        for (uint32_t f = 0; f < fields && r.more(); ++f) {
          const uint8_t t = r.next();
          // Types 0-33, and the IPv6 next hops 62 and 63.
          const uint32_t type = t % 36;
          put16(out, type < 34 ? type : type + 28);
          put16(out, kLengths[t >> 5]);
        }
        break;
      }
      case 1: {  // data flowset: raw record bytes
        put16(out, 256 + (op >> 2) % 4);
        put16(out, 0);
        const uint32_t bytes = r.next();
        for (uint32_t b = 0; b < bytes && r.more(); ++b) out.push_back(r.next());
        break;
      }
      case 2: {  // options template or reserved set
        put16(out, 1 + (op >> 2));
        put16(out, 0);
        const uint32_t bytes = r.next() % 16;
        for (uint32_t b = 0; b < bytes; ++b) out.push_back(r.next());
        break;
      }
      default:  // a set header exactly as given
        out.push_back(op);
        out.push_back(r.next());
        out.push_back(r.next());
        out.push_back(r.next());
        continue;
    }
    close_set(out, start);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* batch = new FlowBatch();
  static auto* c = [] {
    log_set_level(-1);
    auto* w = new WorkerCollector();
    w->matched_device = -1;
    w->batch = batch;
    return w;
  }();
  c->templates = v9_templates_create();
  if (c->templates == nullptr) return 0;
  batch->count = 0;
  batch->flush = drain;
  size_t pos = 0;
  while (pos + 2 <= size) {
    const uint8_t flags = data[pos];
    size_t length = (static_cast<size_t>(flags & 0x3F) << 8) | data[pos + 1];
    pos += 2;
    if (length > size - pos) length = size - pos;
    // Two exporters share the collector's templates: one of them sends over IPv6.
    static const ExporterAddress kExporter6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
    c->exporter = (flags & 0x80) != 0 ? kExporter6 : exporter_from_v4(0x7F000001);
    // Exactly the datagram's bytes in their own block, so that any read past its end is caught.
    std::vector<uint8_t> datagram = (flags & 0x40) != 0
                                        ? build(Recipe(data + pos, length))
                                        : std::vector<uint8_t>(data + pos, data + pos + length);
    datagram.shrink_to_fit();
    c->data = datagram.data();
    c->length = static_cast<uint32_t>(datagram.size());
    decode_v9(c, check_flow<9>);
    pos += length;
  }
  v9_templates_destroy(c->templates);
  c->templates = nullptr;
  return 0;
}
