// Flow shapes and the datagram sequence, read back the way a collector reads them.
#include "nfgen_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Reads four bytes in network order, so 0A 00 00 FE gives 0x0A0000FE. The leading bytes are
// widened to uint32_t before the shift, as a byte of 0x80 or more shifted by 24 would not fit a
// signed int. The caller must have four readable bytes at p.
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
// The shift happens in int, where the largest result, 65535, still fits, so the cast back to 16
// bits loses nothing.
uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Start and end second as a collector computes them, with its zero-length repair.
struct Times {
  int64_t st, et;
};
// first and last are milliseconds since boot, and the header gives the boot second as unix_secs
// minus the uptime in whole seconds. Each time is cut to whole seconds by itself, so first 5999
// and last 6001 are one second apart here. The repair can move an end from second 59 into the next
// minute, which is why the tests compare minutes after it.
Times collector_times(const NfHeader& h, const NfFlow& f) {
  const uint32_t base = h.unix_secs - h.sys_uptime / 1000;
  Times t{static_cast<int32_t>(base + f.first / 1000), static_cast<int32_t>(base + f.last / 1000)};
  if (t.st == t.et) t.et = t.st + 1;
  return t;
}

// Works on its own copy and returns it, since preparing also fills in derived fields such as
// eff_pck_min. EXPECT is used because ASSERT needs a function returning void.
NfShape prepared(NfShape s) {
  std::string why;
  EXPECT_EQ(nf_shape_prepare(s, why), 0) << why;
  return s;
}

constexpr int64_t kMinute = 1700000040;  // a minute boundary (divisible by 60)

TEST(NfFlowgen, TimesStayInOneMinuteAndBeforeTheExport) {
  struct Case {
    uint32_t dur_min, dur_max;
  };
  // {0, 0} depends on the collector's one-second repair, and {59, 59} is the longest duration that
  // fits in a minute, from second 0 to second 59.
  const Case durations[] = {{1, 5}, {0, 0}, {0, 3}, {0, 59}, {59, 59}, {20, 40}};
  // The offsets sit on and just beside second and minute boundaries. At offset 0 no part of the
  // new minute has passed, so a flow that ended before the export must lie in the previous minute.
  const int64_t offsets_ms[] = {0, 999, 1000, 2500, 3999, 4000, 30000, 58999, 59000, 59999};
  for (const Case& c : durations) {
    NfShape shape;
    shape.dur_min = c.dur_min;
    shape.dur_max = c.dur_max;
    shape = prepared(shape);
    NfRng rng;
    nf_rng_seed(rng, c.dur_max * 100 + c.dur_min);
    const int64_t boot = nf_exporter_boot(rng, kMinute);
    for (int64_t off : offsets_ms) {
      SCOPED_TRACE(testing::Message() << "duration " << c.dur_min << "-" << c.dur_max << " offset " << off);
      NfHeader h;
      nf_header_clock(boot, kMinute * 1000 + off, h);
      // The remaining checks rest on this: the header must give back exactly the boot second the
      // flows are timed against, also when the clock is not on a whole second.
      ASSERT_EQ(h.unix_secs - h.sys_uptime / 1000, static_cast<uint32_t>(boot));
      for (int i = 0; i < 300; ++i) {
        NfFlow f;
        nf_flow_make(shape, rng, boot, h.unix_secs, f);
        const Times t = collector_times(h, f);
        ASSERT_EQ(t.st / 60, t.et / 60) << t.st << " " << t.et;
        ASSERT_LE(t.st, t.et);
        ASSERT_LE(f.first, f.last);
        ASSERT_LT(f.last, h.sys_uptime);  // ended before it was exported
        ASSERT_GE(t.et, static_cast<int64_t>(h.unix_secs) - 3);
        // Both ends are cut to whole seconds before subtracting, as in collector_times. The limit
        // is at least 1, so a configured duration of 0 may still come out as one second.
        const int64_t d = f.last / 1000 - f.first / 1000;
        ASSERT_LE(d, std::max<int64_t>(c.dur_max, 1));
        // A flow may be shorter than dur_min only if its start was moved up to the minute
        // boundary. With 20 to 40 seconds and an end in second 10, the flow passes only if it
        // starts in second 0.
        ASSERT_TRUE(d >= c.dur_min || t.st % 60 == 0) << "shortened without reaching the minute start";
      }
    }
  }
}

TEST(NfFlowgen, CrossMinuteKeepsTheDuration) {
  NfShape shape;
  shape.dur_min = shape.dur_max = 30;
  shape.cross_minute = true;
  shape = prepared(shape);
  NfRng rng;
  nf_rng_seed(rng, 7);
  const int64_t boot = nf_exporter_boot(rng, kMinute);
  NfHeader h;
  // The export is 10 seconds into the minute. A 30-second flow that ended by then began at least
  // 20 seconds before the boundary, so with an end in the current minute each flow must cross it.
  nf_header_clock(boot, (kMinute + 10) * 1000, h);
  for (int i = 0; i < 100; ++i) {
    NfFlow f;
    nf_flow_make(shape, rng, boot, h.unix_secs, f);
    const Times t = collector_times(h, f);
    EXPECT_EQ(t.et - t.st, 30);
    EXPECT_NE(t.st / 60, t.et / 60);
  }
}

TEST(NfFlowgen, SizesWithinRangesAndCollectorBounds) {
  struct Case {
    const char* name;
    uint64_t bytes_min, bytes_max;
    uint32_t pck_min, pck_max, bpp_min, bpp_max;
    int rc;
    // Packet range expected after preparing, narrowed to counts that the byte range and the bytes
    // per packet allow.
    uint32_t eff_min, eff_max;
  };
  // The lower packet limit is bytes_min / bpp_max rounded up, if above pck_min: 3000 / 1500 gives
  // 2, and 2^40 / 1500 gives 733007752. The upper one is bytes_max / bpp_min, if below pck_max: 40
  // / 40 gives 1. Shapes with no packet count left are refused: 100 bytes at 40 per packet allow 2
  // packets, fewer than the 10 asked for.
  const Case cases[] = {
      {"defaults", 40, 150000, 1, 100, 40, 1500, 0, 1, 100},
      {"one size", 40, 40, 1, 100, 40, 1500, 0, 1, 1},
      {"large flows need packets", 3000, 3000, 1, 10, 40, 1500, 0, 2, 10},
      {"huge counters", 1ull << 40, 1ull << 41, 1, UINT32_MAX, 40, 1500, 0, 733007752, UINT32_MAX},
      {"empty flows", 0, 0, 0, 5, 40, 1500, 0, 0, 0},
      {"too small for 40 bytes per packet", 10, 20, 1, 100, 40, 1500, -1, 0, 0},
      {"packets too many for the bytes", 40, 100, 10, 20, 40, 1500, -1, 0, 0},
      {"zero bytes per packet", 40, 100, 1, 2, 0, 10, -1, 0, 0},
      {"reversed bytes per packet", 40, 100, 1, 2, 50, 40, -1, 0, 0},
      {"reversed bytes", 100, 40, 1, 2, 40, 1500, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NfShape shape;
    shape.bytes_min = c.bytes_min;
    shape.bytes_max = c.bytes_max;
    shape.pck_min = c.pck_min;
    shape.pck_max = c.pck_max;
    shape.bpp_min = c.bpp_min;
    shape.bpp_max = c.bpp_max;
    std::string why;
    ASSERT_EQ(nf_shape_prepare(shape, why), c.rc);
    // A refused shape must come with a reason, and it is not used to make flows.
    if (c.rc != 0) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    EXPECT_EQ(shape.eff_pck_min, c.eff_min);
    EXPECT_EQ(shape.eff_pck_max, c.eff_max);
    NfRng rng;
    nf_rng_seed(rng, 3);
    for (int i = 0; i < 2000; ++i) {
      NfFlow f;
      nf_flow_make(shape, rng, kMinute - 100000, kMinute, f);
      ASSERT_GE(f.bytes, c.bytes_min);
      ASSERT_LE(f.bytes, c.bytes_max);
      ASSERT_GE(f.pck, c.pck_min);
      ASSERT_LE(f.pck, c.pck_max);
      // The "empty flows" case gives flows with no packets, for which the division below is
      // undefined.
      if (f.pck != 0) {
        ASSERT_GE(f.bytes / f.pck, c.bpp_min);
        ASSERT_LE(f.bytes / f.pck, c.bpp_max);
      }
    }
  }
}

TEST(NfFlowgen, AddressesPortsAndProtocols) {
  NfShape shape;
  shape.src_nets = {{0xC0000200, 24}, {0x0A0A0A0A, 32}};
  shape.dst_nets = {{0xAC100004, 31}};  // unaligned base: the mask applies
  shape.src_ports = {{5000, 5001}};
  shape.dst_ports = {{53, 53}, {443, 443}};
  shape.protos = {{6, 1}, {17, 1}, {1, 1}, {47, 1}};
  // Interface indexes start at 1, so two interfaces give 1 and 2, never 0.
  shape.ifaces = 2;
  shape.as_min = 100;
  shape.as_max = 101;
  shape.nexthop = 0x01020304;
  shape = prepared(shape);
  NfRng rng;
  nf_rng_seed(rng, 11);
  std::map<int, int> protos;
  for (int i = 0; i < 4000; ++i) {
    NfFlow f;
    nf_flow_make(shape, rng, kMinute - 100000, kMinute, f);
    protos[f.proto]++;
    // The mask length tells which of the two source networks the address was drawn from. A /32 has
    // a single address, so there it must come back unchanged.
    if (f.smask == 24) {
      ASSERT_EQ(f.sip & 0xFFFFFF00, 0xC0000200u);
      ASSERT_NE(f.sip & 0xFF, 0u);  // not the network address
      ASSERT_NE(f.sip & 0xFF, 0xFFu);
    } else {
      ASSERT_EQ(f.smask, 32);
      ASSERT_EQ(f.sip, 0x0A0A0A0Au);
    }
    ASSERT_EQ(f.dmask, 31);
    // In a /31 both addresses are usable, so only the last bit may vary and no address is left out
    // as it is in the /24.
    ASSERT_EQ(f.dip & ~1u, 0xAC100004u);
    ASSERT_TRUE(f.sif >= 1 && f.sif <= 2 && f.dif >= 1 && f.dif <= 2);
    ASSERT_TRUE(f.sas >= 100 && f.sas <= 101 && f.das >= 100 && f.das <= 101);
    ASSERT_EQ(f.nh, 0x01020304u);
    if (f.proto == 6 || f.proto == 17) {
      ASSERT_TRUE(f.sp == 5000 || f.sp == 5001);
      ASSERT_TRUE(f.dp == 53 || f.dp == 443);
      if (f.proto == 17) {
        ASSERT_EQ(f.flags, 0);
      }
    } else if (f.proto == 1) {
      ASSERT_EQ(f.sp, 0);  // type and code travel in the destination port
      ASSERT_EQ(f.flags, 0);
    } else {
      ASSERT_EQ(f.proto, 47);
      // The OR is zero only if both ports are zero; protocol 47 has no ports.
      ASSERT_EQ(f.sp | f.dp, 0);
    }
  }
  EXPECT_EQ(protos.size(), 4u);
}

TEST(NfFlowgen, RangeCoversBothEnds) {
  NfRng rng;
  nf_rng_seed(rng, 5);
  bool seen_lo = false, seen_hi = false;
  // The range includes both ends. With three possible values, 1000 draws are ample to meet each of
  // them, and the fixed seed makes the outcome repeatable.
  for (int i = 0; i < 1000; ++i) {
    const uint64_t v = nf_rng_range(rng, 7, 9);
    ASSERT_TRUE(v >= 7 && v <= 9);
    seen_lo |= v == 7;
    seen_hi |= v == 9;
  }
  EXPECT_TRUE(seen_lo && seen_hi);
  EXPECT_EQ(nf_rng_range(rng, 4, 4), 4u);
}

// --- The datagram sequence ---

NfStreamConfig config() {
  NfStreamConfig cfg;
  cfg.shape = prepared(NfShape{});
  return cfg;
}

// Holds its own copy of the bytes, cut to the built length, because run() reuses its buffers for
// each build.
struct Datagram {
  NfBuilt built;
  Bytes bytes;
};

// Builds the given number of data datagrams, 10 ms apart on the export clock, and returns them in
// sending order. Template-only datagrams come on top, so the result can be longer than
// data_datagrams.
std::vector<Datagram> run(NfStream& s, int data_datagrams, uint64_t flows_left = 0,
                          int64_t clock_ms = kMinute * 1000) {
  std::vector<Datagram> out;
  Bytes a(kNfMaxDatagram), b(kNfMaxDatagram);
  for (int i = 0; i < data_datagrams; ++i) {
    NfBuilt built[2];
    // flows_left is the total for the stream, so what was already generated is taken off: a limit
    // of 60 becomes 36 after 24 flows. Once the limit is used up the difference is 0, which means
    // no cap, so callers must ask for no more datagrams than the limit needs.
    const uint64_t left = flows_left == 0 ? 0 : flows_left - s.generated;
    const int n = nf_stream_build(s, left, clock_ms + i * 10, a, b, built);
    EXPECT_GE(n, 1);
    for (int k = 0; k < n; ++k) {
      const Bytes& buf = k == 0 ? a : b;
      out.push_back({built[k], Bytes(buf.begin(), buf.begin() + built[k].len)});
    }
  }
  return out;
}

TEST(NfStream, RotatesExportersAndVersionsWithSequencesAndTemplates) {
  NfStreamConfig cfg = config();
  cfg.exporters = 2;
  cfg.versions = {5, 9};
  cfg.template_every = 3;
  cfg.source_id = 42;
  NfStream s;
  ASSERT_EQ(nf_stream_init(s, cfg, kMinute), 0);
  const std::vector<Datagram> ds = run(s, 24);
  ASSERT_EQ(ds.size(), 24u);

  uint32_t v5_flows[2] = {0, 0};
  uint32_t v9_datagrams[2] = {0, 0};
  for (size_t i = 0; i < ds.size(); ++i) {
    SCOPED_TRACE(i);
    const Datagram& d = ds[i];
    const uint8_t* p = d.bytes.data();
    const size_t e = i % 2;
    ASSERT_EQ(d.built.exporter, e);
    // Exporters alternate on every datagram and versions on every second one. Datagram 5 is
    // exporter 1 with version 5, datagram 6 is exporter 0 with version 9.
    const int version = (i / 2) % 2 == 0 ? 5 : 9;  // each exporter alternates its versions
    ASSERT_EQ(be16(p), version);
    // Versions 5 and 9 both have the uptime at offset 4 and the seconds at offset 8, so one check
    // serves both.
    EXPECT_EQ(be32(p + 8) - be32(p + 4) / 1000, static_cast<uint32_t>(s.exporters[e].boot_s));
    if (version == 5) {
      EXPECT_EQ(be32(p + 16), v5_flows[e]);  // flows this exporter sent before
      EXPECT_EQ(p[21], e);                   // engine id
      v5_flows[e] += be16(p + 2);
    } else {
      // Version 9 counts datagrams in its sequence, where version 5 counts flows, so the two
      // tallies are kept apart and per exporter.
      EXPECT_EQ(be32(p + 12), v9_datagrams[e]);
      EXPECT_EQ(be32(p + 16), 42u);
      // With template_every at 3, an exporter's version 9 datagrams 0 and 3 carry the template.
      // The other exporter's datagrams do not advance this count.
      const bool with_template = v9_datagrams[e] % 3 == 0;
      EXPECT_EQ(d.built.with_template, with_template);
      // The id of the first FlowSet: 0 is a template set, 256 the data that refers to template
      // 256. The template must come first so that a collector can decode the data after it.
      EXPECT_EQ(be16(p + 20), with_template ? 0 : 256);
      EXPECT_EQ(d.built.flows, with_template ? 28u : 30u);  // what fits in 1400 bytes
      ++v9_datagrams[e];
    }
  }
  EXPECT_EQ(v9_datagrams[0], 6u);
}

TEST(NfStream, TemplatesAloneGoFirstInTheirOwnDatagram) {
  NfStreamConfig cfg = config();
  cfg.versions = {9};
  cfg.template_every = 2;
  cfg.template_alone = true;
  cfg.v9_options = true;
  NfStream s;
  ASSERT_EQ(nf_stream_init(s, cfg, kMinute), 0);
  const std::vector<Datagram> ds = run(s, 4);
  // template, data, data, template, data, data
  ASSERT_EQ(ds.size(), 6u);
  for (size_t i = 0; i < ds.size(); ++i) {
    SCOPED_TRACE(i);
    const uint8_t* p = ds[i].bytes.data();
    EXPECT_EQ(be32(p + 12), i);  // every datagram counts in the sequence
    const bool alone = i % 3 == 0;
    EXPECT_EQ(ds[i].built.flows, alone ? 0u : 30u);
    EXPECT_EQ(ds[i].built.with_template, alone);
    EXPECT_EQ(be16(p + 20), alone ? 0 : 256);
    if (alone) {
      // 20 bytes of header, 80 of template, 32 of options template and 20 of options data, 152 in
      // all.
      EXPECT_EQ(ds[i].bytes.size(), 20u + 80 + 32 + 20);
      EXPECT_EQ(be16(p + 2), 3);  // template, options template, options data
    }
  }
}

TEST(NfStream, FlowLimitAndCountsAddUp) {
  NfStreamConfig cfg = config();
  cfg.versions = {1, 7};
  NfStream s;
  ASSERT_EQ(nf_stream_init(s, cfg, kMinute), 0);
  const std::vector<Datagram> ds = run(s, 3, 60);  // 24 + 27 + 9
  ASSERT_EQ(ds.size(), 3u);
  EXPECT_EQ(ds[0].built.flows, 24u);
  EXPECT_EQ(ds[1].built.flows, 27u);
  EXPECT_EQ(ds[2].built.flows, 9u);
  // The third datagram is back at version 1: a 16-byte header and 9 records of 48 bytes, 448
  // bytes. It ends after the last record and is not filled up to 24.
  EXPECT_EQ(ds[2].bytes.size(), 16u + 9 * 48);
  EXPECT_EQ(s.generated, 60u);
  // The reported bytes and packets are those inside the records.
  for (const Datagram& d : ds) {
    uint64_t bytes = 0, packets = 0;
    for (size_t r = 0; r < d.built.flows; ++r) {
      // Header and record sizes differ between versions 1 and 7, but both records have packets at
      // offset 16 and bytes at offset 20.
      const uint8_t* rec =
          d.bytes.data() + (d.built.version == 1 ? 16 : 24) + r * (d.built.version == 1 ? 48 : 52);
      packets += be32(rec + 16);
      bytes += be32(rec + 20);
    }
    EXPECT_EQ(bytes, d.built.bytes);
    EXPECT_EQ(packets, d.built.packets);
  }
}

TEST(NfStream, SameArgumentsSameBytes) {
  NfStreamConfig cfg = config();
  cfg.exporters = 3;
  cfg.versions = {5, 9, 1};
  cfg.layout.padding = kNfPadAlign;
  NfStream a, b, c;
  ASSERT_EQ(nf_stream_init(a, cfg, kMinute), 0);
  ASSERT_EQ(nf_stream_init(b, cfg, kMinute), 0);
  // Only the seed changes, so any difference between the first and third stream comes from it.
  cfg.seed = 2;
  ASSERT_EQ(nf_stream_init(c, cfg, kMinute), 0);
  const std::vector<Datagram> da = run(a, 30), db = run(b, 30), dc = run(c, 30);
  ASSERT_EQ(da.size(), db.size());
  bool differs = false;
  for (size_t i = 0; i < da.size(); ++i) {
    EXPECT_EQ(da[i].bytes, db[i].bytes) << i;
    differs |= da[i].bytes != dc[i].bytes;
  }
  EXPECT_TRUE(differs);
}

TEST(NfStream, RejectsWhatAVersionCannotCarry) {
  struct Case {
    std::vector<int> versions;
    uint32_t fpd;
    int padding;
    int rc;
  };
  // A fixed flow count must fit every version in the rotation: 25 is fine for version 5 but too
  // many for version 1, which holds 24. For version 9 a fixed count may go past the 1400-byte
  // budget, so 1400 flows are accepted and 1500 are not.
  const Case cases[] = {
      {{5}, 30, 0, 0},           {{5}, 31, 0, kNfErrBadArg}, {{1, 5}, 25, 0, kNfErrBadArg},
      {{7}, 27, 0, 0},           {{9}, 1400, 0, 0},          {{9}, 1500, 0, kNfErrBadArg},
      {{8}, 0, 0, kNfErrBadArg}, {{}, 0, 0, kNfErrBadArg},   {{9}, 0, 45, kNfErrBadArg},
  };
  for (const Case& c : cases) {
    NfStreamConfig cfg = config();
    cfg.versions = c.versions;
    cfg.flows_per_datagram = c.fpd;
    cfg.layout.padding = c.padding;
    NfStream s;
    EXPECT_EQ(nf_stream_init(s, cfg, kMinute), c.rc) << c.fpd;
  }
}

// sFlow datagrams read back as a collector walks them: every flow sample's rate and IP length (from
// its sampled header or sampled IP record) add up to the totals nfgen reports, for every layout.
TEST(NfStream, SflowDatagramsAddUpToTheReportedTotals) {
  struct Case {
    const char* name;
    NfSflowLayout layout;
    bool agent6;
  };
  NfSflowLayout all;
  all.rate = 512;
  all.vlans = 2;
  all.expanded = true;
  all.extended = true;
  all.counters = true;
  NfSflowLayout records;
  records.rate = 3;
  records.ip_records = true;
  const Case cases[] = {{"compact headers", NfSflowLayout{}, false},
                        {"expanded, tags, extended, counters", all, false},
                        {"IP records, IPv6 agent", records, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    NfStreamConfig cfg;
    cfg.versions = {kNfSflow};
    cfg.sflow = k.layout;
    cfg.sflow_agent6 = k.agent6;
    cfg.sflow_agents = {0x0A0000FE};
    // Must be set before the shape is prepared. The mix makes the walk below meet both IPv4 and
    // IPv6 samples.
    cfg.shape.ipv6_percent = 40;
    cfg.shape = prepared(cfg.shape);
    NfStream s;
    ASSERT_EQ(nf_stream_init(s, cfg, kMinute), 0);
    uint64_t bytes = 0, scaled = 0, packets_scaled = 0, flows = 0, flows6 = 0;
    uint64_t reported_bytes = 0, reported_scaled = 0, reported_packets_scaled = 0, reported6 = 0;
    for (uint32_t d = 0; d < 20; ++d) {
      Bytes first(kNfMaxDatagram), second(kNfMaxDatagram);
      NfBuilt b[2];
      ASSERT_EQ(nf_stream_build(s, 0, kMinute * 1000 + d, first, second, b), 1);
      ASSERT_LE(b[0].len, kNfV9Budget);
      reported_bytes += b[0].bytes;
      reported_scaled += b[0].bytes_scaled;
      reported_packets_scaled += b[0].packets_scaled;
      reported6 += b[0].flows6;
      const uint8_t* p = first.data();
      ASSERT_EQ(be32(p), 5u);
      ASSERT_EQ(be32(p + 4), k.agent6 ? 2u : 1u);
      // Skips version, address type and agent address: 8 + 4 bytes for IPv4, 8 + 16 for IPv6. From
      // there come sub-agent, sequence, uptime and sample count, four bytes each.
      size_t at = k.agent6 ? 24 : 12;
      if (!k.agent6) {
        EXPECT_EQ(be32(p + 8), 0x0A0000FEu);
      }
      EXPECT_EQ(be32(p + at + 4), d);  // datagram sequence
      const uint32_t samples = be32(p + at + 12);
      at += 16;
      EXPECT_EQ(samples, b[0].flows + (k.layout.counters ? 1 : 0));
      for (uint32_t i = 0; i < samples; ++i) {
        const uint32_t format = be32(p + at);
        const uint32_t length = be32(p + at + 4);
        const uint8_t* q = p + at + 8;
        // Moves to the next sample before this one is read, so the continue for counter samples
        // (format 2) below cannot stall the walk.
        at += 8 + length;
        ASSERT_LE(at, b[0].len);
        if (format == 2) continue;
        ASSERT_EQ(format, k.layout.expanded ? 3u : 1u);
        // A compact flow sample has 8 words before its records. The expanded form has 11, as
        // source, input and output each take two words. The last of them is the record count in
        // both.
        const size_t fixed = k.layout.expanded ? 44 : 32;
        const uint32_t rate = be32(q + (k.layout.expanded ? 12 : 8));
        EXPECT_EQ(rate, k.layout.rate);
        const uint32_t records = be32(q + fixed - 4);
        size_t r = fixed;
        for (uint32_t j = 0; j < records; ++j) {
          const uint32_t rf = be32(q + r);
          const uint8_t* c = q + r + 8;
          r += 8 + be32(q + r + 4);
          ASSERT_LE(r, length);
          uint32_t ip_length = 0;
          bool six = false;
          if (rf == 3 || rf == 4) {
            ip_length = be32(c);
            six = rf == 4;
          } else if (rf == 1) {
            // 16 bytes of record fields precede the sampled frame, and its two MAC addresses take
            // 12 more, so e is at the EtherType. Each VLAN tag moves it on by 4: two tags take it
            // from 28 to 36.
            size_t e = 16 + 12;
            while (be16(c + e) == 0x8100 || be16(c + e) == 0x88A8) e += 4;
            six = be16(c + e) == 0x86DD;
            const uint8_t* ip = c + e + 2;
            // The IPv6 length field leaves out the 40-byte fixed header, while the IPv4 total
            // length includes its header. A payload length of 60 therefore counts as 100.
            ip_length = six ? be16(ip + 4) + 40u : be16(ip + 2);
          } else {
            // Extended records describe the same packet again, so they are passed over before
            // anything is counted.
            continue;
          }
          flows++;
          flows6 += six;
          bytes += ip_length;
          scaled += uint64_t{ip_length} * rate;
          // A flow sample is one packet and stands for as many packets as the rate says.
          packets_scaled += rate;
        }
      }
      // The walk must end exactly at the built length, which shows that the sample lengths add up
      // and nothing trails them.
      EXPECT_EQ(at, b[0].len);
    }
    EXPECT_EQ(flows, s.generated);
    EXPECT_EQ(bytes, reported_bytes);
    EXPECT_EQ(scaled, reported_scaled);
    EXPECT_EQ(packets_scaled, reported_packets_scaled);
    EXPECT_EQ(flows6, reported6);
    // Without IPv6 flows the comparison above would hold as 0 == 0 and prove nothing.
    EXPECT_GT(flows6, 0u);
  }
}

// Counter samples go round the interfaces: each datagram's sample names the interface and carries
// its counters for that round, as the datagram's description says.
TEST(NfStream, SflowCounterSamplesGoRoundTheInterfaces) {
  NfStreamConfig cfg;
  cfg.versions = {kNfSflow};
  cfg.sflow.counters = true;
  cfg.sflow.interfaces = 3;
  cfg.shape = prepared(cfg.shape);
  NfStream s;
  ASSERT_EQ(nf_stream_init(s, cfg, kMinute), 0);
  for (uint32_t d = 0; d < 7; ++d) {
    SCOPED_TRACE(d);
    Bytes first(kNfMaxDatagram), second(kNfMaxDatagram);
    NfBuilt b[2];
    ASSERT_EQ(nf_stream_build(s, 0, kMinute * 1000 + d, first, second, b), 1);
    // Interfaces count from 1 and a round ends after the third: datagram 4 carries interface 2 in
    // round 2, datagram 6 opens round 3 with interface 1.
    EXPECT_EQ(b[0].if_index, d % 3 + 1);
    EXPECT_EQ(b[0].if_round, d / 3 + 1);
    const uint8_t* sample = first.data() + 28;  // the first sample, after an IPv4 agent's header
    ASSERT_EQ(be32(sample), 2u);
    // 8 bytes of sample format and length, then sequence, source and record count, 12 bytes,
    // before the first record.
    const uint8_t* record = sample + 8 + 12;
    ASSERT_EQ(be32(record), 1u);
    ASSERT_EQ(be32(record + 4), 88u);
    const uint8_t* c = record + 8;
    // The counters follow from interface and round alone, so they can be worked out here without
    // the stream and compared with the bytes sent.
    const NfSflowIfCounters want = nf_sflow_if_counters(b[0].if_index, b[0].if_round);
    EXPECT_EQ(be32(c), b[0].if_index);
    EXPECT_EQ(uint64_t{be32(c + 24)} << 32 | be32(c + 28), want.in_octets);
    EXPECT_EQ(be32(c + 32), want.in_ucast);
    EXPECT_EQ(be32(c + 48), want.in_errors);
    EXPECT_EQ(uint64_t{be32(c + 56)} << 32 | be32(c + 60), want.out_octets);
    EXPECT_EQ(be32(c + 80), want.out_errors);
  }
  // Counter samples need at least one interface to go round, so init refuses zero while counters
  // are on.
  cfg.sflow.interfaces = 0;
  EXPECT_EQ(nf_stream_init(s, cfg, kMinute), kNfErrBadArg);
}

}  // namespace
