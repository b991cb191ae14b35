// Counting on the background thread gives what counting in place gives: the same findings in the
// same order and the same untracked rows, through reconfiguration, full states and two windows.
#include "anomaly/feed_thread.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "anomaly/detector_common.h"
#include "anomaly/findings_capture.h"

namespace {

struct Outcome {
  std::vector<std::string> findings;  // every field but the flush time
  uint64_t untracked[2] = {0, 0};
  uint64_t untracked_hour[2] = {0, 0};
};

std::string describe(const Finding& f) {
  std::string s = std::to_string(f.cid) + " " + std::to_string(f.na) + "/" + std::to_string(f.nas) + " " +
                  std::to_string(f.srct) + ":" + std::to_string(f.src) + " " + std::to_string(f.dstt) + ":" +
                  std::to_string(f.dst) + " " + std::to_string(f.prb);
  for (const std::string& p : f.p) s += " " + p;
  return s + " " + f.src6 + " " + f.dst6;
}

// A mix of ordinary traffic and every kind of attack for two collectors, rows interleaved.
DetectorRow row_at(uint32_t i, uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  const uint32_t r = seed >> 8;
  switch (i % 8) {
    case 0:  // syn flood from many sources
      return make_row(6, 0x0a000000 + (r & 0xffff), 0xc0a80101, 40000, 80, 40, 0, 2);
    case 1:  // one host sweeping a port across a network
      return make_row(6, 0x0b000001, 0xac100000 + (r & 0xfff), 40000, 445, 1, 0, 2);
    case 2:  // one host trying low ports of another
      return make_row(6, 0x0b000002, 0xac110001, 40000, r % 1024, 1, 0, 2);
    case 3:  // udp flood and ordinary udp
      return make_row(17, 0x0c000001 + (r & 3), 0xc0a80202, 5000, 27015, 500 + (r & 0xff));
    case 4:
      return make_row(1, 0x0d000001, 0xc0a80303, 0, 0x0800, 300);
    case 5:  // games and peer-to-peer
      return make_row(17, 0x0e000000 + (r & 0xff), 0x0f000000 + (r & 0x3ff), 30000, 27015, 20);
    case 6:
      return make_row(6, 0x10000000 + (r & 0xff), 0x11000000 + (r & 0xfff), 30000, 6881, 20);
    default:  // new address pairs, enough to fill the bounded states
      return make_row(r & 1 ? 6 : 17, r, ~r, 1024 + (r & 0x7fff), r % 2048, 1 + (r & 7));
  }
}

Outcome run(bool background) {
  FlushCapture capture;
  capture.install();
  avltree* exclusions = exclusion_list_create();
  anomaly_attach(nullptr, exclusions);
  detector_set_entry_limit(3000);
  if (background) {
    EXPECT_TRUE(detectors_feed_in_background());
  }
  CollectorDetectors d[2]{};
  const std::vector<ConfigEntry> all = {{1, {"20"}}, {2, {"5"}}, {11, {}}, {12, {"100"}},
                                        {13, {}},    {21, {}},   {22, {}}};
  for (uint32_t c = 0; c < 2; ++c) {
    EXPECT_EQ(detectors_init(&d[c], 7 + c), 0);
    configure(&d[c], all);
  }
  uint32_t seed = 12345;
  for (int window = 0; window < 2; ++window) {
    for (uint32_t i = 0; i < 60000; ++i) {
      DetectorRow row = row_at(i, seed);
      if (i % 3 == 1) {
        // A third of the rows over IPv6, each taking two places of a batch.
        FlowExt ext{};
        ext.sip6[0] = ext.dip6[0] = 0x20;
        for (int b = 0; b < 4; ++b) {
          ext.sip6[12 + b] = static_cast<uint8_t>(row.sip >> (24 - 8 * b));
          ext.dip6[12 + b] = static_cast<uint8_t>(row.dip >> (24 - 8 * b));
        }
        row.kind = kFlowIpv6;
        row.sip = row.dip = 0;
        if (row.proto == 1) row.proto = 58, row.dp = 128 << 8;
        detectors_feed(&d[i / 3 % 2], row, &ext);
      } else {
        detectors_feed(&d[i / 3 % 2], row);
      }
      // The second collector loses the syn flood detector for a while, which resets its counters.
      if (window == 0 && i == 20000) configure(&d[1], {{1, {"20"}}, {2, {"5"}}, {11, {}}});
      if (window == 0 && i == 40000) configure(&d[1], all);
    }
    for (CollectorDetectors& c : d) detectors_analyse(&c);
  }
  Outcome out;
  for (const Finding& f : capture.findings) out.findings.push_back(describe(f));
  for (int c = 0; c < 2; ++c) {
    out.untracked[c] = d[c].num_untracked;
    out.untracked_hour[c] = d[c].num_untracked_hour;
    detectors_destroy(&d[c]);
  }
  if (background) feeder_stop();
  anomaly_attach(nullptr, nullptr);
  avltree_destroy(exclusions);
  anomaly_set_sender(nullptr, nullptr);
  detector_set_entry_limit(0);
  return out;
}

TEST(FeedThread, CountsInTheBackgroundAsInPlace) {
  const Outcome in_place = run(false);
  const Outcome background = run(true);
  EXPECT_FALSE(feeder_active());
  ASSERT_GE(in_place.findings.size(), 7u);  // the mix is meant to be found
  size_t ipv6 = 0;
  for (const std::string& f : in_place.findings) ipv6 += f.find(" 20000000") != std::string::npos;
  EXPECT_GE(ipv6, 3u);                   // in both families
  EXPECT_GT(in_place.untracked[0], 0u);  // and to fill the states
  EXPECT_EQ(background.findings, in_place.findings);
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(background.untracked[c], in_place.untracked[c]) << c;
    EXPECT_EQ(background.untracked_hour[c], in_place.untracked_hour[c]) << c;
  }
}

}  // namespace
