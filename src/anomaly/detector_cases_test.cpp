// Each detector through feed and analyse: filters, thresholds, probabilities, sub-types and texts.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>

#include "anomaly/findings_capture.h"
#include "anomaly/host_table6.h"

namespace {

constexpr uint32_t kCid = 7;
// A < B < C < H as numbers. Cases with equal counts rely on this order, since the expected
// findings list tied hosts from the lowest address up.
constexpr uint32_t A = 0x0a000001;  // 10.0.0.1
constexpr uint32_t B = 0x0a000002;
constexpr uint32_t C = 0x0a000003;
constexpr uint32_t H = 0xc0a80000;  // 192.168.0.0: base of swept hosts
constexpr int SYN = 0x02;
// SYN (0x02) together with ACK (0x10), the answer to a connection request; the cases expect such
// rows not to count.
constexpr int SYNACK = 0x12;

using Rows = std::vector<DetectorRow>;

// srct and dstt are 1 when src or dst names an IPv4 host, and 0 with address 0 when the finding
// names none, as for the targets of a scan over many hosts. The IPv6 test translates these same
// values.
struct Expected {
  unsigned na, nas, srct, src, dstt, dst;
  double prb;
  std::vector<std::string> p;  // leading texts; the rest must be empty
};

struct Case {
  // Also becomes the gtest name of the case, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  ConfigEntry config;
  // A function, so that both tests build the same window anew and neither can alter the rows of
  // the other.
  std::function<Rows()> rows;
  std::vector<Expected> findings;
};

// gtest finds this by its name and signature; without it a failing case would be printed as the
// raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Equal rows stay separate, so the detector has to sum them: ten rows of 255 packets must count as
// 2550.
Rows repeat(const DetectorRow& r, int n) {
  return Rows(static_cast<size_t>(n), r);
}

// Keeps the order of the parts. The tie cases use this to feed the expected winner last.
Rows join(std::initializer_list<Rows> parts) {
  Rows out;
  for (const Rows& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One probe of `pck` packets from `src` to each of `hosts` hosts on (proto, dp).
Rows sweep(uint32_t src, int hosts, int proto, int dp, int flags = SYN, int sp = 40000, uint64_t pck = 1) {
  // Hosts are numbered from H upwards, so two sweeps from one source overlap: 600 and 100 hosts
  // are 600 different ones, not 700.
  Rows out;
  for (int i = 0; i < hosts; ++i)
    out.push_back(make_row(proto, src, H + static_cast<uint32_t>(i), sp, dp, pck, 0, flags));
  return out;
}

// `ports` distinct destination ports from `first` of one host.
Rows ports(uint32_t src, uint32_t dst, int first, int count, int proto = 6, uint64_t pck = 1,
           int sp = 40000) {
  Rows out;
  for (int i = 0; i < count; ++i) out.push_back(make_row(proto, src, dst, sp, first + i, pck));
  return out;
}

// The type sits in the high byte of the destination port with code 0, so an echo request (8)
// appears as 2048 in the findings. With bytes left at 0 the cases expect 100 bytes per packet: 15
// packets are 1500.
DetectorRow icmp(uint32_t src, uint32_t dst, int type, uint64_t pck, uint64_t bytes = 0) {
  return make_row(1, src, dst, 0, type * 256, pck, bytes);
}

// gtest builds a new fixture for each case and test, so detectors and captured findings start out
// fresh.
class DetectorCases : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    capture.install();
    // A failure here skips the test body, but TearDown still runs.
    ASSERT_EQ(detectors_init(&d, kCid), 0);
  }
  void TearDown() override {
    detectors_destroy(&d);
    // The sender is not part of d and would outlast the fixture, whose capture is destroyed right
    // after this.
    anomaly_set_sender(nullptr, nullptr);
  }
  CollectorDetectors d{};
  FlushCapture capture;
};

TEST_P(DetectorCases, FindingsOfOneWindow) {
  const Case& c = GetParam();
  configure(&d, {c.config});
  // Just the detector under test is configured, so no other one can add to the exact number of
  // findings checked below.
  ASSERT_EQ(d.configured_count, 1);
  for (const DetectorRow& r : c.rows()) detectors_feed(&d, r);
  detectors_analyse(&d);
  // Must be an ASSERT: the loop indexes capture.findings by the expected count and would run past
  // its end if there were fewer.
  ASSERT_EQ(capture.findings.size(), c.findings.size());
  for (size_t i = 0; i < c.findings.size(); ++i) {
    const Finding& f = capture.findings[i];
    const Expected& e = c.findings[i];
    SCOPED_TRACE("finding " + std::to_string(i));
    EXPECT_EQ(f.cid, kCid);
    EXPECT_EQ(f.na, e.na);
    EXPECT_EQ(f.nas, e.nas);
    EXPECT_EQ(f.srct, e.srct);
    EXPECT_EQ(f.src, e.src);
    EXPECT_EQ(f.dstt, e.dstt);
    EXPECT_EQ(f.dst, e.dst);
    // The tolerance covers a difference in the sixth decimal; expectations such as 7 / 23.7 have
    // no finite decimal form.
    EXPECT_NEAR(f.prb, e.prb, 0.0000015);
    for (size_t k = 0; k < 10; ++k) EXPECT_EQ(f.p[k], k < e.p.size() ? e.p[k] : "") << "p" << k;
  }
  // Nothing carries over: the next window starts empty.
  capture.clear();
  detectors_analyse(&d);
  EXPECT_TRUE(capture.findings.empty());
}

std::string u(uint32_t v) {
  return std::to_string(v);
}

// Parameters are given as text, as options are. The first two cases pin a boundary: with threshold
// "10", 20 hosts still give nothing, and 21 give 1 - 5 * (1 / 21 * 1.2), about 0.714.
const Case kCases[] = {
    // Network port scan.
    {"scan_20_hosts_is_no_finding", {1, {"10"}}, [] { return sweep(A, 20, 6, 445); }, {}},
    {"scan_21_hosts_one_port",
     {1, {"10"}},
     [] { return sweep(A, 21, 6, 445); },
     {{1, 3, 1, A, 0, 0, 1 - 5 * (1.0 / 21 * 1.2), {"21", "1", "6/445/21"}}}},
    {"scan_600_hosts_two_ports",
     {1, {"0"}},
     [] {
       // Two ports over 600 hosts: 2 / 600 * 0.7 is about 0.00233, which makes the probability
       // about 0.988.
       return join({sweep(A, 600, 6, 3389), sweep(A, 100, 6, 22)});
     },
     {{1, 9, 1, A, 0, 0, 1 - 5 * (2.0 / 600 * 0.7), {"600", "2", "6/3389/600", "6/22/100"}}}},
    {"scan_reach_between_1_3_and_1_5",
     {1, {"20"}},
     [] { return sweep(A, 28, 6, 5900); },
     {{1, 13, 1, A, 0, 0, 1 - 5 * (1.0 / 28 * 1.1), {"28", "1", "6/5900/28"}}}},
    {"scan_reach_above_5",
     {1, {"20"}},
     [] {
       // 120 hosts against the threshold of 20 is a reach of 6. The 10 hosts of the second port
       // are among the 120, so it raises only the port count.
       return join({sweep(A, 120, 6, 1433), sweep(A, 10, 6, 1434)});
     },
     {{1, 5, 1, A, 0, 0, 1 - 5 * (2.0 / 120 * 0.95), {"120", "2", "6/1433/120", "6/1434/10"}}}},
    {"scan_min_probability_99_rejects_l_above_0_002",
     {1, {"0", "99"}},
     [] {
       // The rows of the 600-host case again. Their probability of about 0.988 is below the 99
       // percent asked for, so the finding disappears.
       return join({sweep(A, 600, 6, 3389), sweep(A, 100, 6, 22)});
     },
     {}},
    {"scan_flags_zero_counts_synack_does_not",
     {1, {"20"}},
     [] {
       // B reaches 40 hosts, more than A, yet only A is expected, because B's rows are SYN-ACK.
       return join({sweep(A, 21, 6, 3306, 0), sweep(B, 40, 6, 3306, SYNACK)});
     },
     {{1, 8, 1, A, 0, 0, 1 - 5 * (1.0 / 21 * 1.2), {"21", "1", "6/3306/21"}}}},
    {"scan_ignores_big_rows_low_source_ports_and_service_ports",
     {1, {"20"}},
     [] {
       // Every sweep has 30 hosts, enough for the threshold of 20, so a single trait must keep
       // each out: 6 packets per row, source port 80, destination port 80, UDP port 53, and
       // protocol 1.
       return join({sweep(A, 30, 6, 445, SYN, 40000, 6), sweep(B, 30, 6, 445, SYN, 80), sweep(C, 30, 6, 80),
                    sweep(C + 1, 30, 17, 53, 0), sweep(C + 2, 30, 1, 0, 0)});
     },
     {}},
    {"scan_low_source_ports_count_with_p2_1",
     {1, {"20", "0", "1"}},
     [] { return sweep(B, 21, 17, 1434, 0, 53); },
     {{1, 21, 1, B, 0, 0, 1 - 5 * (1.0 / 21 * 1.2), {"21", "1", "17/1434/21"}}}},
    {"scan_subtype_tie_lower_port_then_tcp_wins",
     {1, {"20"}},
     [] {
       // 445 is fed before 139, and UDP before TCP, so the order of arrival cannot produce the
       // expected result.
       Rows r = join({sweep(A, 25, 6, 445), sweep(A, 25, 6, 139)});
       Rows s = join({sweep(B, 25, 17, 135, 0), sweep(B, 25, 6, 135)});
       return join({r, s});
     },
     {{1, 2, 1, A, 0, 0, 1 - 5 * (2.0 / 25 * 1.2), {"25", "2", "6/139/25", "6/445/25"}},
      {1, 18, 1, B, 0, 0, 1 - 5 * (2.0 / 25 * 1.2), {"25", "2", "6/135/25", "17/135/25"}}}},
    // Host port scan.
    {"host_scan_threshold_7_9_gives_7", {2, {"7.9"}}, [] { return ports(A, B, 20, 6); }, {}},
    {"host_scan_7_ports",
     {2, {"7.9"}},
     [] {
       // Port 22 is among the ports 20 to 26, so its second row adds packets (1 + 5 = 6) but no
       // eighth port. It leads the list; of the ports tied at one packet the four lowest fill the
       // remaining places, and 25 and 26 drop out. 23.7 is three times the threshold 7.9.
       return join({ports(A, B, 20, 7), ports(A, B, 22, 1, 6, 5)});
     },
     {{2, 0, 1, A, 1, B, 7 / 23.7, {"7", "6/22/6", "6/20/1", "6/21/1", "6/23/1", "6/24/1"}}}},
    {"host_scan_30_ports_capped",
     {2, {"7.9"}},
     [] { return ports(A, B, 100, 30, 17, 6); },
     {{2, 0, 1, A, 1, B, 0.999, {"30", "17/100/6", "17/101/6", "17/102/6", "17/103/6", "17/104/6"}}}},
    {"host_scan_ignores_high_ports_and_low_source_ports",
     {2, {"5"}},
     [] {
       // Both sources touch 50 ports, ten times the threshold. A's ports start at 1024, and C
       // sends from port 25.
       return join({ports(A, B, 1024, 50), ports(C, B, 20, 50, 6, 1, 25)});
     },
     {}},
    // Icmp flooding.
    {"icmp_15_echo_requests",
     {11, {"10"}},
     [] { return repeat(icmp(A, B, 8, 1), 15); },
     {{11, 1, 1, A, 1, B, 0.15, {"1", "1500", "15", "2048", "1500", "15", u(B)}}}},
    {"icmp_10_and_5_over_two_hosts",
     {11, {"10"}},
     [] {
       // The totals are 15 packets, but the probability follows the 10 to B alone: 10 / 10 / 10 =
       // 0.1.
       return Rows{icmp(A, B, 8, 10), icmp(A, C, 8, 5)};
     },
     {{11, 1, 1, A, 1, B, 0.1, {"1", "1500", "15", "2048", "1000", "10", u(B)}}}},
    {"icmp_12_large_packets",
     {11, {"100", "10"}},
     [] { return Rows{icmp(A, B, 8, 12, 12 * 1400)}; },
     {{11, 2, 1, A, 1, B, 0.012, {"1", "16800", "12", "2048", "16800", "12", u(B)}}}},
    {"icmp_requests_and_replies_are_separate_counters",
     {11, {"10", "0", "0", "0", "1"}},
     [] {
       // The fifth parameter switches echo replies on. The 12 replies outweigh the 10 requests and
       // name the finding (type text "0"), while the totals cover both: 22 packets.
       return Rows{icmp(A, B, 8, 10), icmp(A, B, 0, 12)};
     },
     {{11, 1, 1, A, 0, 0, 12 / 10.0 / 5, {"2", "2200", "22", "0", "1200", "12", u(B)}}}},
    {"icmp_other_types_ignored_by_default",
     {11, {"10"}},
     [] {
       // 50 packets each would pass the threshold of 10, but these types count only while a
       // threshold of their own is set.
       return Rows{icmp(A, B, 0, 50), icmp(A, B, 3, 50), icmp(A, B, 11, 50)};
     },
     {}},
    // Tcp/syn flooding.
    {"syn_three_sources_of_40",
     {12, {"100"}},
     [] {
       // No source exceeds 100 alone, only the 120 together do, so the finding names no source.
       // All three tie at 40, and the text names A, the lowest, although C is fed first.
       return join({repeat(make_row(6, C, H, 40000, 80, 40, 0, SYN), 1),
                    repeat(make_row(6, A, H, 40001, 80, 40, 0, SYN), 1),
                    repeat(make_row(6, B, H, 40002, 443, 40, 0, SYN), 1)});
     },
     {{12, 0, 0, 0, 1, H, 0.08, {"0", "120", u(A), "40", "6/80/80", "6/443/40"}}}},
    {"syn_single_source_of_150",
     {12, {"100"}},
     [] { return repeat(make_row(6, A, H, 40000, 22, 15, 0, SYN), 10); },
     {{12, 0, 1, A, 1, H, 0.15, {"1", "150", u(A), "150", "6/22/150"}}}},
    {"syn_ignores_synack_and_unknown_flags",
     {12, {"5"}},
     [] {
       // Each half sends 150 packets against a threshold of 5, so only the flags can keep them
       // out. The second half leaves them at make_row's default.
       return join({repeat(make_row(6, A, H, 40000, 22, 50, 0, SYNACK), 3),
                    repeat(make_row(6, A, H, 40000, 22, 50), 3)});
     },
     {}},
    // Udp flooding, with every parameter 0: e 1000, k 500, d 2, m 1000, f 1000.
    {"udp_one_to_many_marks_the_source",
     {13, {"0", "0", "0"}},
     [] {
       // 1200 packets to each of two hosts make 2400, and the finding names the common source but
       // no destination. 0.24 is 2400 / 1000 / 10.
       return join(
           {repeat(make_row(17, A, B, 5000, 9999, 600), 2), repeat(make_row(17, A, C, 5000, 9999, 600), 2)});
     },
     {{13, 0, 1, A, 0, 0, 0.24, {"2", "2400", "240000", "2400", u(B), "120000/1200", u(C), "120000/1200"}}}},
    {"udp_600_to_two_hosts",
     {13, {"0", "0", "0"}},
     [] {
       return Rows{make_row(17, A, B, 5000, 9999, 600), make_row(17, A, C, 5000, 9999, 600)};
     },
     {{13, 0, 1, A, 0, 0, 0.12, {"2", "1200", "120000", "1200", u(B), "60000/600", u(C), "60000/600"}}}},
    {"udp_one_to_one",
     {13, {"1000", "500"}},
     [] { return repeat(make_row(17, A, B, 5000, 9999, 300), 10); },
     {{13, 0, 1, A, 1, B, 0.6, {"1", "3000", "300000", "3000"}}}},
    {"udp_many_to_one",
     {13, {"0", "0", "2"}},
     [] {
       // The sources arrive as C, A, B with 700 packets each and must be listed as A, B, C.
       return Rows{make_row(17, C, H, 5000, 53, 700), make_row(17, A, H, 5000, 53, 700),
                   make_row(17, B, H, 5000, 53, 700)};
     },
     {{13,
       0,
       0,
       0,
       1,
       H,
       0.21,
       {"3", "2100", "210000", "2100", u(A), "70000/700", u(B), "70000/700", u(C), "70000/700"}}}},
    {"udp_rows_under_k_over_100_ignored",
     {13, {"0", "0", "0"}},
     [] { return repeat(make_row(17, A, B, 5000, 9999, 4), 1000); },
     {}},
    // Network games.
    {"games_2550_packets",
     {21, {"5000", "100"}},
     [] {
       // The probability comes from the strongest port and not from the total of 2560: (2550 -
       // 100) / (5000 - 100) = 0.5.
       return join({repeat(make_row(17, A, B, 27005, 27015, 255), 10),
                    repeat(make_row(17, A, B, 27005, 7777, 10), 1)});
     },
     {{21, 104, 1, A, 0, 0, 0.5, {"2560", "17/27015/2550", "17/7777/10"}}}},
    {"games_6000_packets_capped",
     {21, {"100", "5000"}},
     [] { return repeat(make_row(6, A, B, 3000, 3724, 600), 10); },
     {{21, 2, 1, A, 0, 0, 0.999, {"6000", "6/3724/6000"}}}},
    {"games_low_source_port_or_game_source_port_not_counted",
     {21, {"0", "0"}},
     [] {
       // The first row goes to a game port but from port 1000; the second has the game port on the
       // source side only.
       return Rows{make_row(17, A, B, 1000, 27015, 50), make_row(17, A, B, 27015, 5555, 50)};
     },
     {}},
    {"games_zero_parameters",
     {21, {"0", "0"}},
     [] {
       // With both parameters 0 a single packet is already a finding, with probability 0; two
       // packets reach the cap of 0.999.
       return Rows{make_row(17, A, B, 5000, 27960, 2), make_row(17, B, A, 5000, 1030, 1)};
     },
     {{21, 105, 1, A, 0, 0, 0.999, {"2", "17/27960/2"}}, {21, 1, 1, B, 0, 0, 0, {"1", "17/1030/1"}}}},
    // Peer-2-peer.
    {"p2p_one_peer",
     {22, {"100", "1"}},
     [] { return repeat(make_row(6, A, B, 50000, 6881, 50), 10); },
     {{22, 104, 1, A, 1, B, 0.8, {"1", "500", u(B), "500", "6/6881/500"}}}},
    {"p2p_five_peers_capped",
     {22, {"100", "1"}},
     [] {
       // The 500 packets that give 0.8 with one peer reach the cap when spread over five. All
       // peers tie at 100, so the lowest, H, is named.
       Rows r;
       for (uint32_t i = 0; i < 5; ++i) r.push_back(make_row(6, A, H + i, 50000, 6881, 100));
       return r;
     },
     {{22, 104, 1, A, 0, 0, 0.999, {"5", "500", u(H), "100", "6/6881/500"}}}},
    {"p2p_sum_equal_to_threshold_not_examined",
     {22, {"100", "1"}},
     [] { return repeat(make_row(6, A, B, 50000, 4662, 50), 2); },
     {}},
    {"p2p_tcp_9183_has_no_subtype_udp_9183_has",
     {22, {"100", "1"}},
     [] {
       // The rows run in opposite directions, so each protocol gets its own source and finding:
       // sub-type 0 for TCP and 3 for UDP, both with 200 / 500 * 0.8 = 0.32.
       return Rows{make_row(6, A, B, 50000, 9183, 200), make_row(17, B, A, 50000, 9183, 200)};
     },
     {{22, 0, 1, A, 1, B, 200 / 500.0 * 0.8, {"1", "200", u(B), "200", "6/9183/200"}},
      {22, 3, 1, B, 1, A, 200 / 500.0 * 0.8, {"1", "200", u(A), "200", "17/9183/200"}}}},
};

// The same window with every host an IPv6 one: 2001:db8:: with the IPv4 address in its last four
// bytes, so that the hosts sort as their IPv4 counterparts do; ICMP becomes ICMPv6 with echo
// request and reply in the place of ICMP's and other types for other types. The same thresholds
// must give the same findings, naming the IPv6 hosts.
Address6 v6(uint32_t host) {
  Address6 a{{0x20, 0x01, 0x0d, 0xb8}};
  for (int i = 0; i < 4; ++i) a.b[12 + i] = static_cast<uint8_t>(host >> (24 - 8 * i));
  return a;
}

std::string v6_text(uint32_t host) {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, v6(host).b, text, sizeof text);
  return text;
}

// All 16 bytes as 32 lower-case digits without colons, the form of src6 and dst6: A is
// 20010db800000000000000000a000001.
std::string v6_hex(uint32_t host) {
  std::string out;
  char byte[3];
  for (uint8_t b : v6(host).b) snprintf(byte, sizeof byte, "%02x", b), out += byte;
  return out;
}

int icmp6_type(int type) {
  switch (type) {
    case 8:
      return 128;
    case 0:
      return 129;
    // icmp6_as_icmp puts 1 and 3 alike under the rule for other ICMP types, so over IPv6
    // unreachables no longer have a threshold of their own.
    case 3:
      return 1;  // destination unreachable
    default:
      return 3;  // time exceeded
  }
}

// The parameters of a finding that hold a host.
std::vector<int> host_params(unsigned na) {
  // Positions in Expected::p where the cases write u(host). A detector that puts a host into
  // another text needs its position here, or the IPv6 test will expect the IPv4 number there.
  switch (na) {
    case 11:
      return {6};
    case 12:
    case 22:
      return {2};
    case 13:
      return {4, 6, 8};
    default:
      return {};
  }
}

TEST_P(DetectorCases, TheSameFindingsOverIpv6) {
  const Case& c = GetParam();
  configure(&d, {c.config});
  for (const DetectorRow& r : c.rows()) {
    DetectorRow row = r;
    FlowExt ext{};
    memcpy(ext.sip6, v6(r.sip).b, 16);
    memcpy(ext.dip6, v6(r.dip).b, 16);
    ext.kind = kFlowExtSlot;
    row.kind = kFlowIpv6;
    // The addresses travel in ext alone. A detector that still read sip or dip would see every
    // host as 0 and merge them.
    row.sip = row.dip = 0;
    if (r.proto == 1) {
      row.proto = 58;
      // Only the type is replaced; the code in the low byte stays. 2048 (type 8) becomes 128 * 256
      // = 32768.
      row.dp = static_cast<uint16_t>(icmp6_type(r.dp >> 8) << 8 | (r.dp & 0xff));
    }
    detectors_feed(&d, row, &ext);
  }
  detectors_analyse(&d);
  ASSERT_EQ(capture.findings.size(), c.findings.size());
  for (size_t i = 0; i < c.findings.size(); ++i) {
    const Finding& f = capture.findings[i];
    const Expected& e = c.findings[i];
    SCOPED_TRACE("finding " + std::to_string(i));
    EXPECT_EQ(f.na, e.na);
    EXPECT_EQ(f.nas, e.nas);
    // An IPv6 host has type 2, and its numeric field stays 0; a side without a host keeps type 0
    // and an empty text.
    EXPECT_EQ(f.srct, e.srct == 1 ? 2u : e.srct);
    EXPECT_EQ(f.src, 0u);
    EXPECT_EQ(f.src6, e.srct == 1 ? v6_hex(e.src) : "");
    EXPECT_EQ(f.dstt, e.dstt == 1 ? 2u : e.dstt);
    EXPECT_EQ(f.dst, 0u);
    EXPECT_EQ(f.dst6, e.dstt == 1 ? v6_hex(e.dst) : "");
    EXPECT_NEAR(f.prb, e.prb, 0.0000015);
    std::vector<std::string> p = e.p;
    // Unlisted texts become empty strings, so the positions from host_params exist even for short
    // lists.
    p.resize(10);
    for (int k : host_params(e.na)) {
      // The check matters because std::stoul throws on an empty text, and the one-to-one UDP case
      // lists no hosts from p[4] on.
      if (!p[k].empty()) p[k] = v6_text(static_cast<uint32_t>(std::stoul(p[k])));
    }
    // This text holds type and code as one number and needs the same translation as the rows: "0"
    // for an echo reply becomes 129 * 256 = 33024.
    if (e.na == 11 && !p[3].empty()) {
      const int dp = std::stoi(p[3]);
      p[3] = std::to_string(icmp6_type(dp >> 8) << 8 | (dp & 0xff));
    }
    for (size_t k = 0; k < 10; ++k) EXPECT_EQ(f.p[k], p[k]) << "p" << k;
  }
  capture.clear();
  // A second evaluation without rows shows that the IPv6 counters were emptied as well.
  detectors_analyse(&d);
  EXPECT_TRUE(capture.findings.empty());
}

INSTANTIATE_TEST_SUITE_P(Detectors, DetectorCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
