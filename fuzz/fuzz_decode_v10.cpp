// Sequences of IPFIX messages for one collector, so that templates announced by one message shape
// how the next ones are read. The templates start empty for every input.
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

// Header, then sets: templates and options templates of ids 256-259 (IANA, enterprise and
// variable-length elements, withdrawals), data for them, and raw sets.
std::vector<uint8_t> build(Recipe r) {
  static const uint32_t kLengths[8] = {1, 2, 4, 8, 3, 65535, 0, 6};
  static const uint32_t kIds[16] = {1, 2, 4, 6, 7, 8, 10, 16, 21, 22, 85, 150, 152, 154, 158, 160};
  // Id index 15 reads one more byte: an IPv6 element (or initMillis), bit 3 then at its usual size.
  static const uint32_t kIds6[8] = {27, 28, 29, 30, 62, 63, 160, 12};
  std::vector<uint8_t> out;
  put16(out, 10);
  put16(out, 0);  // length, set below unless the recipe says otherwise
  for (int i = 0; i < 12; ++i) out.push_back(r.next());
  const uint8_t length_mode = r.next();
  while (r.more()) {
    const uint8_t op = r.next();
    const size_t start = out.size();
    switch (op & 0x3) {
      case 0: {  // template or options template set of one record
        const bool options = (op & 0x80) != 0;
        put16(out, options ? 3 : 2);
        put16(out, 0);
        put16(out, 256 + (op >> 2) % 4);
        const uint32_t fields = r.next() % 20;
        put16(out, fields);
        if (options) put16(out, r.next() % 3);
        for (uint32_t f = 0; f < fields && r.more(); ++f) {
          const uint8_t t = r.next();
          const bool enterprise = (t & 0x80) != 0;
          uint32_t id = kIds[t % 16];
          uint32_t length = kLengths[(t >> 4) % 8];
          if (t % 16 == 15) {
            const uint8_t u = r.next();
            id = kIds6[u % 8];
            if ((u & 0x08) != 0) length = id == 29 || id == 30 ? 1 : 16;
          }
          put16(out, id | (enterprise ? 0x8000 : 0));
          put16(out, length);
          if (enterprise) {
            put16(out, 0);
            put16(out, 29305);
          }
        }
        break;
      }
      case 1: {  // data set: raw record bytes
        put16(out, 256 + (op >> 2) % 4);
        put16(out, 0);
        const uint32_t bytes = r.next();
        for (uint32_t b = 0; b < bytes && r.more(); ++b) out.push_back(r.next());
        break;
      }
      case 2: {  // withdrawal
        put16(out, 2);
        put16(out, 0);
        put16(out, (op & 0x80) != 0 ? 2 : 256 + (op >> 2) % 4);
        put16(out, 0);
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
  const size_t length = length_mode < 200 ? out.size() : out.size() + length_mode - 228;
  out[2] = static_cast<uint8_t>(length >> 8);
  out[3] = static_cast<uint8_t>(length);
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
    decode_v10(c, check_flow<10>);
    pos += length;
  }
  v9_templates_destroy(c->templates);
  c->templates = nullptr;
  return 0;
}
