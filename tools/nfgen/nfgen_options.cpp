/*
 * Turns the command line into a checked NfgenOptions, or ends the process with a usage message, so
 * the caller has no error path to handle. nfgen_parse_args starts from a loopback destination,
 * lets getopt_long split the arguments and offers each option to three handlers in turn, which
 * write straight into the options. Small parsers underneath either report a bad value through
 * nfgen_usage_error or return false so that their caller can word the message. Checks that involve
 * several options wait until the destination is resolved, and they run in a fixed order because
 * the datagram size check reads layout fields that the shape check derives.
 */
#include "nfgen_options.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <netdb.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Printed as data, through "%s" or fputs and not as a format, so percent signs may stand in it.
// The defaults it quotes are plain text: a changed initialiser, such as those in NfShape, has to
// be changed here by hand as well.
const char kUsage[] =
    "usage: nfgen [options] [HOST[:PORT]]\n"
    "Sends NetFlow export datagrams over UDP to HOST:PORT (default 127.0.0.1:2055); an IPv6 HOST is\n"
    "written in brackets: [::1]:2055.\n"
    "\n"
    "What and how much:\n"
    "  --version LIST          export versions 1, 5, 6, 7, 9, 10 (IPFIX) and sflow (sFlow version 5);\n"
    "                          a list alternates per datagram (default 5)\n"
    "  --flows N               flows to send; 0 = no limit (default 1000 unless --seconds is given)\n"
    "  --seconds S             stop after S seconds\n"
    "  --rate N                flows per second; 0 = as fast as possible (default 1000)\n"
    "  --flows-per-datagram N  flows in each datagram (default: the most that fit: v1 24, v5 30,\n"
    "                          v6/v7 27, v9 as many as fit in 1400 bytes)\n"
    "  --source LIST           local addresses to send from (of the destination's family), one socket\n"
    "                          each; datagrams go\n"
    "                          round-robin over them (default: one socket, address chosen by the kernel)\n"
    "  --seed N                seed of the flow mix (default 1); same arguments, same datagrams\n"
    "  --now EPOCH             fix the export clock: starts at EPOCH and advances with the planned\n"
    "                          schedule (flows / rate), so the output is fully reproducible\n"
    "\n"
    "Version 9:\n"
    "  --v9-template-every N   repeat the template every N datagrams of an exporter (default 20;\n"
    "                          0 = first datagram only)\n"
    "  --v9-template-alone     send templates in a datagram of their own, not with the data\n"
    "  --v9-options            also send an options template (flowset 1) and an options data record\n"
    "  --templates-known       continue a stream whose templates the collector has: the first template\n"
    "                          goes out only after --v9-template-every datagrams (never with 0)\n"
    "  --v9-padding align|N    after the last data record: pad to 4 bytes, or N zero bytes (default none)\n"
    "  --v9-bytes8             IN_BYTES as an 8-byte field\n"
    "  --v9-source-id N        source id in the header (default 0)\n"
    "  --v9-count records|flowsets  meaning of the header count (default records, as in RFC 3954)\n"
    "  --v9-wide               4-byte AS numbers and interface indexes (fields 10, 14, 16, 17)\n"
    "  --v9-samplers R1,R2,... up to 8 samplers, ids 1, 2, ...: each record names one in turn\n"
    "                          (FLOW_SAMPLER_ID 48) and --v9-options announces each one's rate,\n"
    "                          1 in R packets (FLOW_SAMPLER_RANDOM_INTERVAL 50)\n"
    "  (--v9-template-every, --v9-template-alone, --v9-options and --v9-source-id, as the observation\n"
    "  domain, apply to version 10 too; its options carry samplingPacketInterval/Space)\n"
    "\n"
    "Version 10 (IPFIX):\n"
    "  --v10-times FORM        millis (152/153, default), seconds (150/151), micros (154/155),\n"
    "                          nanos (156/157), delta (158/159) or uptime (22/21 with 160)\n"
    "  --v10-counter-bytes N   octetDeltaCount and packetDeltaCount in N bytes, 1-8 (default 8;\n"
    "                          below 8 is reduced-size encoding)\n"
    "  --v10-variable          add a variable-length interfaceName (1-byte and 3-byte length forms)\n"
    "  --v10-enterprise        add enterprise-specific elements around the counters\n"
    "\n"
    "sFlow (one flow sample per flow: one packet of the flow's bytes per packet):\n"
    "  --sflow-rate N          sampling rate every flow sample announces (default 1)\n"
    "  --sflow-vlans N         802.1Q tags in the sampled Ethernet header, 0-2 (2: 802.1ad outer tag)\n"
    "  --sflow-expanded        expanded flow samples (format 3)\n"
    "  --sflow-extended        switch, router and gateway records (1001, 1002, 1003) in every sample\n"
    "  --sflow-ip-records      sampled IPv4/IPv6 records (3, 4) instead of sampled headers\n"
    "  --sflow-counters        a generic interface counter sample in every datagram\n"
    "  --sflow-interfaces N    the counter samples go round ifIndexes 1 to N (default 1; implies\n"
    "                          --sflow-counters); every counter grows with each report\n"
    "  --sflow-agent6          IPv6 agent addresses 2001:db8:ffff::N (default: the --source address,\n"
    "                          or 127.0.0.1); --v9-source-id is the sub-agent id\n"
    "\n"
    "Flow shape (defaults pass a collector's time and bytes-per-packet checks):\n"
    "  --flow-duration MIN[-MAX]  seconds from first to last packet (default 1-5); a flow starts and\n"
    "                          ends in the same minute, shortened near a minute start\n"
    "  --cross-minute          let flows span a minute boundary\n"
    "  --bytes MIN-MAX         bytes per flow (default 40-150000)\n"
    "  --packets MIN-MAX       packets per flow (default 1-100)\n"
    "  --bpp MIN-MAX           bytes per packet bounds (default 40-1500)\n"
    "  --proto LIST            protocol mix NAME[:WEIGHT], names tcp udp icmp or numbers\n"
    "                          (default tcp:70,udp:25,icmp:5)\n"
    "  --src-net LIST          source address ranges A.B.C.D/LEN (default 10.0.0.0/16)\n"
    "  --dst-net LIST          destination address ranges (default 192.168.0.0/16)\n"
    "  --src-ports LIST        source ports, e.g. 1024-65535 (default)\n"
    "  --dst-ports LIST        destination ports, e.g. 80,443,8000-8100\n"
    "                          (default 20-23,25,53,80,110,123,143,443,993,995,3306,8080)\n"
    "  --ifaces N              interface indexes 1..N (default 8; 0 = none; above 65535: IPFIX or "
    "--v9-wide)\n"
    "  --as MIN[-MAX]          AS numbers (default 0; above 65535: IPFIX or --v9-wide)\n"
    "  --ipv6 P                percent of the flows that are IPv6 flows (9, 10 and sflow; default 0)\n"
    "  --src-net6 LIST         IPv6 source ranges ADDR/LEN (default 2001:db8:1::/48)\n"
    "  --dst-net6 LIST         IPv6 destination ranges (default 2001:db8:2::/48)\n"
    "  --nexthop A.B.C.D       next hop (default 0.0.0.0)\n"
    "  --tos N                 type of service byte (default 0)\n"
    "\n"
    "Attack traffic (to check anomaly detection end to end):\n"
    "  --attack KIND[:SRC[:DST[:PORT]]]  mix flows of an attack into the traffic; repeat for more\n"
    "                          kinds: netscan (lone SYNs to PORT, default 445, across the /22 of\n"
    "                          DST), hostscan (lone SYNs to ports below 1024 of DST), icmpflood,\n"
    "                          synflood (PORT 80), udpflood (PORT 9999), games (UDP PORT 27015),\n"
    "                          p2p (TCP PORT 6881 to the peers of the /26 of DST). Without SRC and\n"
    "                          DST the Nth kind of this list uses 172.16.0.N and 192.168.(200+N).1\n"
    "  --attack-share P        percent of the flows that are attack flows (default 20)\n"
    "  --attack-ipv6           the attacks over IPv6 (versions 9 and 10): 2001:db8:a:: and 2001:db8:b::\n"
    "                          with SRC and DST in the last four bytes, ICMPv6 echo requests\n"
    "\n"
    "Output:\n"
    "  --dry-run               build the datagrams but send nothing, without pacing (--rate\n"
    "                          still advances the --now clock)\n"
    "  --out FILE              also write every datagram sent to FILE, each after a 4-byte\n"
    "                          big-endian length\n"
    "  --progress              one status line per second on standard error\n"
    "  -h, --help              this text\n"
    "\n"
    "At the end nfgen prints key=value lines on standard output: datagrams, flows, bytes, packets,\n"
    "payload_bytes, datagrams_vN and flows_vN for N in 1 5 6 7 9 10, datagrams_sflow, flows_sflow,\n"
    "templates_v9, templates_v10, "
    "flows_ipv6, bytes_ipv6, packets_ipv6, bytes_scaled and packets_scaled (times the rate announced\n"
    "for each flow's sampler or the sFlow rate, 1 without one), send_errors, retries,\n"
    "icmp_errors (reported by the network, e.g. no collector listening), elapsed (seconds) and rate\n"
    "(flows per second); for sFlow counter samples sflow_counter_samples, sflow_interfaces (per\n"
    "exporter) and, summed over the interfaces of their last reports, sflow_if_in_octets,\n"
    "sflow_if_in_packets (unicast + multicast + broadcast), sflow_if_in_errors, sflow_if_in_discards\n"
    "and the same for out. Every datagram counted was handed to the kernel.\n"
    "Exit status: 0 success, 1 send or set-up failure, 2 bad arguments.\n";

}  // namespace

// Ends the process, so callers use it as the end of a failed branch and go on as if the value were
// valid. Both strings are handed to fprintf whatever the format uses; surplus arguments are
// ignored, so fmt may hold zero, one or two %s but no other conversion.
void nfgen_usage_error(const char* fmt, const char* a, const char* b) {
  std::fprintf(stderr, "nfgen: ");
  std::fprintf(stderr, fmt, a, b);
  std::fprintf(stderr, "\n%s", kUsage);
  // Callers depend on this not returning: resolve_dest, for one, goes on to index with the result
  // of a find that it has just reported as failed.
  std::exit(kNfgenExitUsage);
}

namespace {

// Accepts plain decimal digits up to max. v is written on success alone, which lets callers
// preload a default and keep it when there is nothing to parse.
bool parse_u64(const char* s, uint64_t max, uint64_t& v) {
  // strtoull would skip leading spaces and take a sign, turning "-1" into a huge value. Asking for
  // a digit first shuts that out, and the empty string with it.
  if (*s < '0' || *s > '9') return false;
  // strtoull sets errno on overflow but does not clear it on success, so a value left by an
  // earlier call would look like a failure here.
  errno = 0;
  char* end = nullptr;
  const unsigned long long x = std::strtoull(s, &end, 10);
  // The end test refuses trailing text: "12x" stops at the x and fails instead of passing as 12.
  if (errno != 0 || *end != '\0' || x > max) return false;
  v = x;
  return true;
}

// The cast to T loses nothing as long as max fits T, so the caller has to choose the two together,
// as --tos does with uint8_t and 255. There is no lower bound; options for which 0 makes no sense
// test for it after the call.
template <typename T>
T opt_uint(const char* name, const char* s, uint64_t max) {
  uint64_t v = 0;
  if (!parse_u64(s, max, v)) nfgen_usage_error("bad value for --%s: '%s'", name, s);
  return static_cast<T>(v);
}

// Takes what strtod takes, so fractions and exponents work: "0.5" or "1e6".
double opt_double(const char* name, const char* s) {
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  // An empty string needs its own test, because strtod then leaves end at the terminator just as a
  // full parse does. Writing !(v >= 0) instead of v < 0 also catches NaN, for which both
  // comparisons are false, and the upper limit catches infinity.
  if (*s == '\0' || *end != '\0' || errno != 0 || !(v >= 0) || v > 1e12) {
    nfgen_usage_error("bad value for --%s: '%s'", name, s);
  }
  return v;
}

// "N" or "MIN-MAX".
void opt_range(const char* name, const char* s, uint64_t max, uint64_t& lo, uint64_t& hi) {
  // Without a dash, find gives npos, substr(0, npos) is the whole text and the same number serves
  // as both bounds: "5" gives 5 to 5, "1-5" gives 1 to 5. A dash with nothing on one side leaves
  // an empty string there, which parse_u64 refuses.
  const std::string text = s;
  const size_t dash = text.find('-');
  const std::string a = text.substr(0, dash);
  const std::string b = dash == std::string::npos ? a : text.substr(dash + 1);
  // The order test comes last because lo and hi both hold parsed values only once the first two
  // tests have passed. Code that draws from these ranges, such as nf_rng_range, needs lo <= hi.
  if (!parse_u64(a.c_str(), max, lo) || !parse_u64(b.c_str(), max, hi) || lo > hi) {
    nfgen_usage_error("bad range for --%s: '%s'", name, s);
  }
}

// Keeps empty pieces: "53," gives "53" and "", and an empty text gives one empty string, so the
// result has at least one element. Callers leave it to their own parsing of each piece to refuse
// the empty ones, which makes a stray comma an error instead of being skipped.
std::vector<std::string> split(const char* s) {
  std::vector<std::string> parts;
  std::string cur;
  for (const char* p = s;; ++p) {
    if (*p == ',' || *p == '\0') {
      parts.push_back(cur);
      cur.clear();
      // The terminator is handled like a comma first, so that the last piece is stored before the
      // loop ends.
      if (*p == '\0') break;
    } else {
      cur += *p;
    }
  }
  return parts;
}

bool parse_ipv4(const std::string& s, uint32_t& host_order) {
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  host_order = ntohl(a.s_addr);
  return true;
}

std::vector<NfNet> opt_nets(const char* name, const char* s) {
  std::vector<NfNet> nets;
  for (const std::string& part : split(s)) {
    const size_t slash = part.find('/');
    NfNet n;
    uint64_t prefix = 32;
    // With no slash, substr(0, npos) is the whole piece and prefix keeps its 32. A slash with
    // nothing after it is an error, since parse_u64 refuses an empty string.
    if (!parse_ipv4(part.substr(0, slash), n.addr) ||
        (slash != std::string::npos && !parse_u64(part.c_str() + slash + 1, 32, prefix))) {
      nfgen_usage_error("bad address range for --%s: '%s'", name, part.c_str());
    }
    n.prefix = static_cast<uint8_t>(prefix);
    nets.push_back(n);
  }
  return nets;
}

// The IPv6 counterpart of opt_nets, with lengths up to 128. inet_pton writes the 16 bytes straight
// into the address, which NfNet6 holds in network order, so no byte swap follows.
std::vector<NfNet6> opt_nets6(const char* name, const char* s) {
  std::vector<NfNet6> nets;
  for (const std::string& part : split(s)) {
    const size_t slash = part.find('/');
    NfNet6 n;
    uint64_t prefix = 128;
    if (inet_pton(AF_INET6, part.substr(0, slash).c_str(), n.addr) != 1 ||
        (slash != std::string::npos && !parse_u64(part.c_str() + slash + 1, 128, prefix))) {
      nfgen_usage_error("bad address range for --%s: '%s'", name, part.c_str());
    }
    n.prefix = static_cast<uint8_t>(prefix);
    nets.push_back(n);
  }
  return nets;
}

// A single port becomes a range with equal ends, so "80,8000-8100" gives 80-80 and 8000-8100. The
// limit of 65535 given to opt_range is what makes the 16-bit casts exact.
std::vector<NfPortRange> opt_ports(const char* name, const char* s) {
  std::vector<NfPortRange> ranges;
  for (const std::string& part : split(s)) {
    uint64_t lo = 0, hi = 0;
    opt_range(name, part.c_str(), 65535, lo, hi);
    ranges.push_back({static_cast<uint16_t>(lo), static_cast<uint16_t>(hi)});
  }
  return ranges;
}

// Reads NAME[:WEIGHT] pieces, where the name is one of three words or a protocol number up to 255.
// Weights are relative and need not add up to 100: "tcp:3,47" makes protocol 6 three times as
// heavy as protocol 47, which gets the default weight of 1.
std::vector<NfProtoWeight> opt_protos(const char* s) {
  std::vector<NfProtoWeight> mix;
  for (const std::string& part : split(s)) {
    const size_t colon = part.find(':');
    const std::string proto = part.substr(0, colon);
    NfProtoWeight pw;
    uint64_t v = 0;
    if (proto == "tcp") {
      pw.proto = 6;
    } else if (proto == "udp") {
      pw.proto = 17;
    } else if (proto == "icmp") {
      pw.proto = 1;
    } else if (parse_u64(proto.c_str(), 255, v)) {
      pw.proto = static_cast<uint8_t>(v);
    } else {
      nfgen_usage_error("bad protocol for --proto: '%s'", part.c_str());
    }
    // v may still hold the protocol number from the numeric branch. Without this reset, "47" with
    // no weight would get weight 47.
    v = 1;
    if (colon != std::string::npos && !parse_u64(part.c_str() + colon + 1, 1000000, v)) {
      nfgen_usage_error("bad weight for --proto: '%s'", part.c_str());
    }
    pw.weight = static_cast<uint32_t>(v);
    mix.push_back(pw);
  }
  return mix;
}

// HOST, HOST:PORT, [IPV6] or [IPV6]:PORT.
void resolve_dest(const char* text, NfgenOptions& o) {
  // The text is taken apart into host, family and rest, where rest is the port without its colon.
  // Port 2055 stands unless rest supplies another.
  std::string host = text;
  uint64_t port = 2055;
  int family = AF_INET;
  std::string rest;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) nfgen_usage_error("bad address in '%s'", text);
    // rest has to be cut off before host is overwritten, as close is an index into the full text.
    // For "[::1]:2055" close is 4, so rest is ":2055" and host becomes "::1".
    rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    family = AF_INET6;
    // Whatever follows the bracket has to start with a colon, so "[::1]2055" is refused instead of
    // being read as a port.
    if (!rest.empty() && rest[0] != ':') nfgen_usage_error("bad address in '%s'", text);
    if (!rest.empty()) rest.erase(0, 1);
  } else if (host.find(':') != host.rfind(':')) {
    // The two searches differ once there are at least two colons; with one they give the same
    // index and with none both give npos. All of the text is then the address, so a port needs the
    // bracketed form.
    family = AF_INET6;  // an IPv6 address without brackets and port
  } else if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
    rest = host.substr(colon + 1);
    host.resize(colon);
  }
  if (!rest.empty() || (family == AF_INET && std::string(text).find(':') != std::string::npos)) {
    if (!parse_u64(rest.c_str(), 65535, port) || port == 0) nfgen_usage_error("bad port in '%s'", text);
  }
  // Fixing the family to the one the text implied is what allows the result to be read as
  // sockaddr_in6 or sockaddr_in further down. A host name without brackets is therefore looked up
  // as IPv4. No service name is passed, so the port is filled in afterwards.
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) nfgen_usage_error("cannot resolve '%s': %s", host.c_str(), gai_strerror(rc));
  // dest is sockaddr_in6 storage that holds either family. It is cleared first because a
  // sockaddr_in is shorter and would otherwise leave bytes of the earlier value behind it;
  // dest_length records how much of it counts.
  o.dest = sockaddr_in6{};
  memcpy(&o.dest, res->ai_addr, res->ai_addrlen);
  o.dest_length = res->ai_addrlen;
  // The address and its length have been copied out by now; res must not be read after this.
  freeaddrinfo(res);
  char buf[INET6_ADDRSTRLEN];
  // Ports go in after the copy, which would have overwritten them. dest_text is built from the
  // resolved address and not from the user's text, so a message that quotes it shows where a host
  // name led. INET6_ADDRSTRLEN is large enough for both families.
  if (family == AF_INET6) {
    o.dest.sin6_port = htons(static_cast<uint16_t>(port));
    inet_ntop(AF_INET6, &o.dest.sin6_addr, buf, sizeof buf);
    o.dest_text = "[" + std::string(buf) + "]:" + std::to_string(port);
  } else {
    auto* d = reinterpret_cast<sockaddr_in*>(&o.dest);
    d->sin_port = htons(static_cast<uint16_t>(port));
    inet_ntop(AF_INET, &d->sin_addr, buf, sizeof buf);
    o.dest_text = std::string(buf) + ":" + std::to_string(port);
  }
}

// Starting at 1000 keeps the ids clear of the characters getopt_long can return, 'h' and '?' here.
// The numbers merely tie kLongOptions to the case labels, so an entry may be added anywhere.
enum OptId {
  kOptVersion = 1000,
  kOptFlows,
  kOptSeconds,
  kOptRate,
  kOptFpd,
  kOptSource,
  kOptSeed,
  kOptNow,
  kOptTemplateEvery,
  kOptTemplateAlone,
  kOptV9Options,
  kOptV9Samplers,
  kOptV9Padding,
  kOptV9Bytes8,
  kOptV9SourceId,
  kOptV9Count,
  kOptTemplatesKnown,
  kOptV10Times,
  kOptV10CounterBytes,
  kOptV10Variable,
  kOptV10Enterprise,
  kOptDuration,
  kOptCrossMinute,
  kOptBytes,
  kOptPackets,
  kOptBpp,
  kOptProto,
  kOptSrcNet,
  kOptDstNet,
  kOptSrcPorts,
  kOptDstPorts,
  kOptIfaces,
  kOptAs,
  kOptIpv6,
  kOptSrcNet6,
  kOptDstNet6,
  kOptV9Wide,
  kOptNexthop,
  kOptTos,
  kOptDryRun,
  kOptOut,
  kOptProgress,
  kOptAttack,
  kOptAttackShare,
  kOptAttackIpv6,
  kOptSflowRate,
  kOptSflowVlans,
  kOptSflowExpanded,
  kOptSflowExtended,
  kOptSflowIpRecords,
  kOptSflowCounters,
  kOptSflowAgent6,
  kOptSflowInterfaces,
};

// With a null flag pointer getopt_long returns the last column. A no_argument entry leaves optarg
// null, so its case must not read the value. A new option needs an entry here, an id and a case in
// one of the three handlers; without the case it ends in the "unknown option" error. The all-zero
// entry marks the end of the table and has to stay last.
const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", required_argument, nullptr, kOptVersion},
    {"flows", required_argument, nullptr, kOptFlows},
    {"seconds", required_argument, nullptr, kOptSeconds},
    {"rate", required_argument, nullptr, kOptRate},
    {"flows-per-datagram", required_argument, nullptr, kOptFpd},
    {"source", required_argument, nullptr, kOptSource},
    {"seed", required_argument, nullptr, kOptSeed},
    {"now", required_argument, nullptr, kOptNow},
    {"v9-template-every", required_argument, nullptr, kOptTemplateEvery},
    {"v9-template-alone", no_argument, nullptr, kOptTemplateAlone},
    {"v9-options", no_argument, nullptr, kOptV9Options},
    {"v9-samplers", required_argument, nullptr, kOptV9Samplers},
    {"v9-padding", required_argument, nullptr, kOptV9Padding},
    {"v9-bytes8", no_argument, nullptr, kOptV9Bytes8},
    {"v9-source-id", required_argument, nullptr, kOptV9SourceId},
    {"v9-count", required_argument, nullptr, kOptV9Count},
    {"templates-known", no_argument, nullptr, kOptTemplatesKnown},
    {"v10-times", required_argument, nullptr, kOptV10Times},
    {"v10-counter-bytes", required_argument, nullptr, kOptV10CounterBytes},
    {"v10-variable", no_argument, nullptr, kOptV10Variable},
    {"v10-enterprise", no_argument, nullptr, kOptV10Enterprise},
    {"flow-duration", required_argument, nullptr, kOptDuration},
    {"cross-minute", no_argument, nullptr, kOptCrossMinute},
    {"bytes", required_argument, nullptr, kOptBytes},
    {"packets", required_argument, nullptr, kOptPackets},
    {"bpp", required_argument, nullptr, kOptBpp},
    {"proto", required_argument, nullptr, kOptProto},
    {"src-net", required_argument, nullptr, kOptSrcNet},
    {"dst-net", required_argument, nullptr, kOptDstNet},
    {"src-ports", required_argument, nullptr, kOptSrcPorts},
    {"dst-ports", required_argument, nullptr, kOptDstPorts},
    {"ifaces", required_argument, nullptr, kOptIfaces},
    {"as", required_argument, nullptr, kOptAs},
    {"ipv6", required_argument, nullptr, kOptIpv6},
    {"src-net6", required_argument, nullptr, kOptSrcNet6},
    {"dst-net6", required_argument, nullptr, kOptDstNet6},
    {"v9-wide", no_argument, nullptr, kOptV9Wide},
    {"nexthop", required_argument, nullptr, kOptNexthop},
    {"tos", required_argument, nullptr, kOptTos},
    {"dry-run", no_argument, nullptr, kOptDryRun},
    {"out", required_argument, nullptr, kOptOut},
    {"progress", no_argument, nullptr, kOptProgress},
    {"attack", required_argument, nullptr, kOptAttack},
    {"attack-share", required_argument, nullptr, kOptAttackShare},
    {"attack-ipv6", no_argument, nullptr, kOptAttackIpv6},
    {"sflow-rate", required_argument, nullptr, kOptSflowRate},
    {"sflow-vlans", required_argument, nullptr, kOptSflowVlans},
    {"sflow-expanded", no_argument, nullptr, kOptSflowExpanded},
    {"sflow-extended", no_argument, nullptr, kOptSflowExtended},
    {"sflow-ip-records", no_argument, nullptr, kOptSflowIpRecords},
    {"sflow-counters", no_argument, nullptr, kOptSflowCounters},
    {"sflow-agent6", no_argument, nullptr, kOptSflowAgent6},
    {"sflow-interfaces", required_argument, nullptr, kOptSflowInterfaces},
    {nullptr, 0, nullptr, 0},
};

// The export versions and their datagrams' layouts. False for an option of another kind.
bool export_option(int c, const char* a, NfgenOptions& o) {
  // Returning true means the option was consumed. An unknown id falls to the default branch, which
  // lets nfgen_parse_args offer it to the next handler.
  switch (c) {
    case kOptVersion:
      // The list given replaces the default, and a repeated --version replaces the one before it.
      // Order and duplicates within a list are kept.
      o.versions.clear();
      for (const std::string& v : split(a)) {
        if (v == "sflow") {
          o.versions.push_back(kNfSflow);
          continue;
        }
        // Checking against the exact spellings first means that std::stoi below gets nothing it
        // could throw on, and that "05" or "5x" is refused.
        if (v != "1" && v != "5" && v != "6" && v != "7" && v != "9" && v != "10") {
          nfgen_usage_error("bad value for --version: '%s' (1, 5, 6, 7, 9, 10 or sflow)", v.c_str());
        }
        o.versions.push_back(std::stoi(v));
      }
      return true;
    case kOptSflowRate:
      o.sflow.rate = opt_uint<uint32_t>("sflow-rate", a, UINT32_MAX);
      // opt_uint has an upper limit only, so zero is ruled out here.
      if (o.sflow.rate == 0) nfgen_usage_error("--sflow-rate must be at least 1");
      return true;
    case kOptSflowVlans:
      o.sflow.vlans = opt_uint<uint32_t>("sflow-vlans", a, 2);
      return true;
    case kOptSflowExpanded:
      o.sflow.expanded = true;
      return true;
    case kOptSflowExtended:
      o.sflow.extended = true;
      return true;
    case kOptSflowIpRecords:
      o.sflow.ip_records = true;
      return true;
    case kOptSflowCounters:
      o.sflow.counters = true;
      return true;
    case kOptSflowInterfaces:
      o.sflow.interfaces = opt_uint<uint32_t>("sflow-interfaces", a, 16777215);
      if (o.sflow.interfaces == 0) nfgen_usage_error("--sflow-interfaces must be at least 1");
      // Giving an interface count switches the counter samples on. No option switches them off, so
      // the order of the two flags on the command line does not matter.
      o.sflow.counters = true;
      return true;
    case kOptSflowAgent6:
      o.sflow_agent6 = true;
      return true;
    case kOptTemplateEvery:
      o.template_every = opt_uint<uint32_t>("v9-template-every", a, UINT32_MAX);
      return true;
    case kOptTemplateAlone:
      o.template_alone = true;
      return true;
    case kOptV9Options:
      o.v9_options = true;
      return true;
    case kOptV9Samplers: {
      const std::vector<std::string> rates = split(a);
      // The number of rates is checked before the loop stores them by index. An empty argument
      // still yields one empty piece, which opt_uint then refuses.
      if (rates.empty() || rates.size() > kNfMaxSamplers)
        nfgen_usage_error("--v9-samplers takes 1 to 8 rates");
      // Starting again from zero makes a second --v9-samplers replace the first list instead of
      // adding to it. "100,1000" stores 100 at index 0 and 1000 at index 1, and leaves a count of
      // 2.
      o.layout.sampler_count = 0;
      for (const std::string& r : rates) {
        const uint32_t rate = opt_uint<uint32_t>("v9-samplers", r.c_str(), 0x7FFFFFFF);
        if (rate == 0) nfgen_usage_error("--v9-samplers: a rate is at least 1");
        o.layout.sampler_rates[o.layout.sampler_count++] = rate;
      }
      return true;
    }
    case kOptV9Padding:
      // The bound here is a coarse one. The real limit is the record length, which later options
      // such as --v9-wide can still change, so check_datagram_sizes tests it once the layout is
      // final.
      o.layout.padding =
          std::strcmp(a, "align") == 0 ? kNfPadAlign : opt_uint<int>("v9-padding", a, kNfMaxDatagram);
      return true;
    case kOptV9Bytes8:
      o.layout.bytes8 = true;
      return true;
    case kOptV9SourceId:
      o.source_id = opt_uint<uint32_t>("v9-source-id", a, UINT32_MAX);
      return true;
    case kOptV9Count:
      if (std::strcmp(a, "records") == 0) {
        o.layout.count_flowsets = false;
      } else if (std::strcmp(a, "flowsets") == 0) {
        o.layout.count_flowsets = true;
      } else {
        nfgen_usage_error("bad value for --v9-count: '%s' (records or flowsets)", a);
      }
      return true;
    case kOptV10Times: {
      static const struct {
        const char* name;
        NfV10Times times;
      } kForms[] = {{"millis", NfV10Times::kMillis},     {"seconds", NfV10Times::kSeconds},
                    {"micros", NfV10Times::kMicros},     {"nanos", NfV10Times::kNanos},
                    {"delta", NfV10Times::kDeltaMicros}, {"uptime", NfV10Times::kUptime}};
      // The names have to match exactly; found tells an unknown name apart from a match, as times
      // holds a valid value either way.
      bool found = false;
      for (const auto& f : kForms) {
        if (std::strcmp(a, f.name) == 0) {
          o.v10.times = f.times;
          found = true;
        }
      }
      if (!found) nfgen_usage_error("bad value for --v10-times: '%s'", a);
      return true;
    }
    case kOptV10CounterBytes:
      o.v10.counter_bytes = opt_uint<uint32_t>("v10-counter-bytes", a, 8);
      if (o.v10.counter_bytes == 0) nfgen_usage_error("--v10-counter-bytes must be 1 to 8");
      return true;
    case kOptTemplatesKnown:
      o.templates_known = true;
      return true;
    case kOptV10Variable:
      o.v10.variable = true;
      return true;
    case kOptV10Enterprise:
      o.v10.enterprise = true;
      return true;
    case kOptV9Wide:
      o.layout.wide = true;
      return true;
    default:
      return false;
  }
}

// How many flows, how fast, from where, and where the output goes. False for an option of another kind.
bool run_option(int c, const char* a, NfgenOptions& o) {
  // Same contract as export_option: true once the option has been consumed, false to pass it on.
  switch (c) {
    case kOptFlows:
      o.flows = opt_uint<uint64_t>("flows", a, UINT64_MAX);
      // Records that the limit was the user's own. nfgen_parse_args drops the default limit when
      // only --seconds is given, but keeps an explicit one, so that both can apply.
      o.flows_set = true;
      return true;
    case kOptSeconds:
      o.seconds = opt_double("seconds", a);
      return true;
    case kOptRate:
      o.rate = opt_double("rate", a);
      return true;
    case kOptFpd:
      o.fpd = opt_uint<uint32_t>("flows-per-datagram", a, 65535);
      if (o.fpd == 0) nfgen_usage_error("--flows-per-datagram must be at least 1");
      return true;
    case kOptSource:
      // Addresses are appended, so repeating --source adds to the list, unlike --version. Whether
      // they suit the destination cannot be told yet, because that is resolved after the last
      // option.
      for (const std::string& s : split(a)) {
        sockaddr_in6 addr{};
        // The same zeroed storage is viewed as either address type. The family is set by whichever
        // parse succeeds, and the port stays 0.
        auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
        if (inet_pton(AF_INET, s.c_str(), &v4->sin_addr) == 1) {
          v4->sin_family = AF_INET;
        } else if (inet_pton(AF_INET6, s.c_str(), &addr.sin6_addr) == 1) {
          addr.sin6_family = AF_INET6;
        } else {
          nfgen_usage_error("bad address for --source: '%s'", s.c_str());
        }
        o.sources.push_back(addr);
      }
      return true;
    case kOptSeed:
      o.seed = opt_uint<uint64_t>("seed", a, UINT64_MAX);
      return true;
    case kOptNow:
      // The limit is that of a 32-bit epoch second, the width nf_flow_make takes for unix_secs. It
      // also leaves ample room when main multiplies the value by 1000 in 64 bits.
      o.now = opt_uint<int64_t>("now", a, UINT32_MAX);
      // A separate flag is needed because 0 is itself a valid time to start from.
      o.now_set = true;
      return true;
    case kOptDryRun:
      o.dry_run = true;
      return true;
    case kOptOut:
      o.out = a;
      return true;
    case kOptProgress:
      o.progress = true;
      return true;
    default:
      return false;
  }
}

// The flows' shape, attacks among them. `attack_share_set`: --attack-share was given, which an
// --attack then leaves alone. False for an option of another kind.
bool shape_option(int c, const char* a, NfgenOptions& o, bool& attack_share_set) {
  // opt_range writes 64-bit values, so narrower fields go through these two. The max passed in
  // each case keeps the casts exact; --bytes has 64-bit fields and is written directly.
  uint64_t lo = 0, hi = 0;
  switch (c) {
    case kOptDuration:
      opt_range("flow-duration", a, kNfMaxDuration, lo, hi);
      o.shape.dur_min = static_cast<uint32_t>(lo);
      o.shape.dur_max = static_cast<uint32_t>(hi);
      return true;
    case kOptCrossMinute:
      o.shape.cross_minute = true;
      return true;
    case kOptBytes:
      opt_range("bytes", a, UINT64_MAX, o.shape.bytes_min, o.shape.bytes_max);
      return true;
    case kOptPackets:
      opt_range("packets", a, UINT32_MAX, lo, hi);
      o.shape.pck_min = static_cast<uint32_t>(lo);
      o.shape.pck_max = static_cast<uint32_t>(hi);
      return true;
    case kOptBpp:
      opt_range("bpp", a, kNfMaxBpp, lo, hi);
      o.shape.bpp_min = static_cast<uint32_t>(lo);
      o.shape.bpp_max = static_cast<uint32_t>(hi);
      return true;
    case kOptProto:
      // Lists of protocols, networks and ports replace the defaults as a whole: "--proto udp"
      // leaves no TCP or ICMP share behind.
      o.shape.protos = opt_protos(a);
      return true;
    case kOptSrcNet:
      o.shape.src_nets = opt_nets("src-net", a);
      return true;
    case kOptDstNet:
      o.shape.dst_nets = opt_nets("dst-net", a);
      return true;
    case kOptSrcPorts:
      o.shape.src_ports = opt_ports("src-ports", a);
      return true;
    case kOptDstPorts:
      o.shape.dst_ports = opt_ports("dst-ports", a);
      return true;
    case kOptIfaces:
      o.shape.ifaces = opt_uint<uint32_t>("ifaces", a, UINT32_MAX);
      return true;
    case kOptAs:
      opt_range("as", a, UINT32_MAX, lo, hi);
      o.shape.as_min = static_cast<uint32_t>(lo);
      o.shape.as_max = static_cast<uint32_t>(hi);
      return true;
    case kOptIpv6:
      o.shape.ipv6_percent = opt_uint<uint32_t>("ipv6", a, 100);
      return true;
    case kOptSrcNet6:
      o.shape.src_nets6 = opt_nets6("src-net6", a);
      return true;
    case kOptDstNet6:
      o.shape.dst_nets6 = opt_nets6("dst-net6", a);
      return true;
    case kOptNexthop:
      if (!parse_ipv4(a, o.shape.nexthop)) nfgen_usage_error("bad address for --nexthop: '%s'", a);
      return true;
    case kOptTos:
      o.shape.tos = opt_uint<uint8_t>("tos", a, 255);
      return true;
    case kOptAttack: {
      NfAttack attack;
      std::string why;
      if (nf_attack_parse(a, attack, why) != 0) nfgen_usage_error("bad value for --attack: %s", why.c_str());
      // Attacks accumulate over repeated options, in the order given.
      o.shape.attacks.push_back(attack);
      // An attack with a share of zero would produce no flows, so naming one brings in 20 percent.
      // The flag makes the order irrelevant: with "--attack-share 5 --attack synflood" the 5
      // stays, and the other way round the 20 is set first and then overwritten by 5.
      if (!attack_share_set) o.shape.attack_percent = 20;
      return true;
    }
    case kOptAttackIpv6:
      o.shape.attack_ipv6 = true;
      return true;
    case kOptAttackShare:
      o.shape.attack_percent = opt_uint<uint32_t>("attack-share", a, 100);
      attack_share_set = true;
      return true;
    default:
      return false;
  }
}

// At most 1024 source addresses, all of the destination's family.
void check_sources(const NfgenOptions& o) {
  if (o.sources.size() > 1024) nfgen_usage_error("at most 1024 source addresses");
  for (const sockaddr_in6& s : o.sources) {
    // The family field sits at the same place in both address types, so this comparison works
    // whichever one the storage holds. With no destination given the loopback default counts, so
    // an IPv6 --source alone is refused.
    if (s.sin6_family != o.dest.sin6_family)
      nfgen_usage_error("--source addresses must be of the destination's family (%s)", o.dest_text.c_str());
  }
}

// What the flows' shape asks of the versions sent: IPv6, wide AS numbers and interface indexes,
// 8-byte counters.
void check_shape_versions(NfgenOptions& o) {
  std::string why;
  // Has to follow the last option, since it works on the finished ranges and fills the derived
  // fields that nf_flow_make needs. With --bytes 3000-4000 and the default limits, for example, a
  // single packet would exceed 1500 bytes, so the packet range 1-100 narrows to 2-100. This call
  // is also why the function takes the options by non-const reference.
  if (nf_shape_prepare(o.shape, why) != 0) nfgen_usage_error("flow shape: %s", why.c_str());

  bool only_templated = true;  // versions 9 and 10
  bool all_wide = true;        // IPFIX always sends 4-byte AS numbers and interface indexes
  // The versions take turns over one flow mix, so a single version that cannot carry a feature
  // rules it out: "5,9" with --ipv6 is refused although 9 alone would do.
  for (int v : o.versions) {
    if (v != 9 && v != 10 && v != kNfSflow) only_templated = false;
    if (!(v == 10 || v == kNfSflow || (v == 9 && o.layout.wide))) all_wide = false;
  }
  if (o.shape.ipv6_percent != 0 && !only_templated)
    nfgen_usage_error("--ipv6 needs --version 9, 10 or sflow");
  if (o.shape.attack_ipv6 && !only_templated) nfgen_usage_error("--attack-ipv6 needs --version 9 or 10");
  // Asking for IPv6 attacks without naming an attack yields no IPv6 flows, so it leaves this off.
  // Both layouts have to be settled before check_datagram_sizes, which passes them to the length
  // functions.
  o.layout.ipv6 = o.shape.ipv6_percent != 0 || (o.shape.attack_ipv6 && !o.shape.attacks.empty());
  o.v10.ipv6 = o.layout.ipv6;
  // 65535 is the most a 2-byte field holds. Testing as_max is enough, since opt_range has made
  // sure that as_min is not above it.
  if ((o.shape.as_max > 65535 || o.shape.ifaces > 65535) && !all_wide) {
    nfgen_usage_error("--as or --ifaces above 65535 needs --version 10, or 9 with --v9-wide");
  }
  bool all_bytes8 = true;
  for (int v : o.versions) {
    // A version 10 counter shortened by --v10-counter-bytes fails this test, even at 5 to 7 bytes.
    if (!((v == 9 && o.layout.bytes8) || (v == 10 && o.v10.counter_bytes == 8) || v == kNfSflow))
      all_bytes8 = false;
  }
  // 4294967296 bytes is the first count that no longer fits a 4-byte counter. What is tested is
  // the upper bound of the range, not whether a flow of that size will be drawn.
  if (o.shape.bytes_max > UINT32_MAX && !all_bytes8) {
    nfgen_usage_error("--bytes above 4294967295 needs --version 9 with --v9-bytes8");
  }
}

// Whether the datagrams fit: version 9 padding, and the flows per datagram each version can carry.
void check_datagram_sizes(const NfgenOptions& o) {
  // Asks for the length of a datagram with one flow, just to learn whether the padding is
  // acceptable; the length itself is not used.
  if (nf_v9_datagram_length(o.layout, {}, 1) == kNfErrBadArg) {
    const std::string rec = std::to_string(nf_v9_record_length(o.layout));
    nfgen_usage_error("--v9-padding must be 'align' or below the record length (%s bytes)", rec.c_str());
  }
  // Zero means that no number was asked for and the default count per datagram applies, so there
  // is nothing to check.
  if (o.fpd != 0) {
    for (int v : o.versions) {
      const std::string n = std::to_string(o.fpd);
      // The length is computed with the template, and with the options if they are on, because
      // such a datagram is the largest of the stream. A count that fits only the plain data
      // datagrams would fail whenever the template is due again.
      if (v == 10 && nf_v10_datagram_length(o.v10, {true, o.v9_options}, o.fpd) < 0) {
        nfgen_usage_error("--flows-per-datagram %s: a version 10 message would exceed %s bytes", n.c_str(),
                          std::to_string(kNfMaxDatagram).c_str());
      }
      if (v == kNfSflow) {
        NfSflowAgent agent;
        // The form of the agent address is handed over along with the layout, as the number of
        // flows that fit is worked out from both.
        agent.ipv6 = o.sflow_agent6;
        if (o.fpd > nf_sflow_flows_fitting(o.sflow, agent, kNfMaxDatagram)) {
          nfgen_usage_error("--flows-per-datagram %s: an sFlow datagram would exceed %s bytes", n.c_str(),
                            std::to_string(kNfMaxDatagram).c_str());
        }
        // Without this, the sFlow marker would reach nf_max_flows below, since it is neither 9 nor
        // 10.
        continue;
      }
      // The remaining versions have a fixed maximum instead of a byte limit. With "--version 5,9
      // --flows-per-datagram 40" the run is refused because version 5 takes at most 30, even if 40
      // would fit version 9.
      if (v != 9 && v != 10 && o.fpd > static_cast<uint32_t>(nf_max_flows(v))) {
        const std::string msg = "version " + std::to_string(v) + " carries at most " +
                                std::to_string(nf_max_flows(v)) + " flows per datagram";
        nfgen_usage_error("--flows-per-datagram %s: %s", n.c_str(), msg.c_str());
      }
      if (v == 9 && nf_v9_datagram_length(o.layout, {true, o.v9_options}, o.fpd) < 0) {
        nfgen_usage_error("--flows-per-datagram %s: a version 9 datagram would exceed %s bytes", n.c_str(),
                          std::to_string(kNfMaxDatagram).c_str());
      }
    }
  }
}

}  // namespace

// Returns only when all options are valid and agree with each other; any error, and --help, ends
// the process inside. The shape in the result has been prepared, so it can go to the flow
// generator as it is.
NfgenOptions nfgen_parse_args(int argc, char** argv) {
  NfgenOptions o;
  auto* loopback = reinterpret_cast<sockaddr_in*>(&o.dest);
  loopback->sin_family = AF_INET;
  loopback->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  loopback->sin_port = htons(2055);
  // Silences getopt_long's own messages, so that a bad option is reported once and in nfgen's
  // format.
  opterr = 0;
  bool attack_share_set = false;
  for (;;) {
    const int c = getopt_long(argc, argv, "h", kLongOptions, nullptr);
    if (c == -1) break;
    // Null for options that take no value, and possibly for '?'; the handlers read it only in
    // cases whose table entry requires an argument.
    const char* a = optarg;
    if (c == 'h') {
      std::fputs(kUsage, stdout);
      // Help that was asked for goes to standard output with the success status, whereas a usage
      // error prints the same text on standard error.
      std::exit(kNfgenExitOk);
    }
    // The first handler that knows the id ends the chain. An unknown option or a missing value
    // arrives as '?', which none of them accepts, so it ends in the error below.
    if (!export_option(c, a, o) && !run_option(c, a, o) && !shape_option(c, a, o, attack_share_set))
      nfgen_usage_error("unknown option or missing value: '%s'", argv[optind - 1]);
  }
  // After the loop optind is the index of the first argument that is not an option. If it equals
  // argc there is none and the loopback default stays; if it is argc - 1 there is exactly one, the
  // destination.
  if (optind < argc - 1) nfgen_usage_error("more than one destination given");
  if (optind == argc - 1) resolve_dest(argv[optind], o);

  // A time limit given alone lifts the default flow limit, which would otherwise end the run
  // early. Zero means no limit to main's loop.
  if (!o.flows_set && o.seconds > 0) o.flows = 0;
  // These wait until here because they compare options with each other and with the resolved
  // destination, so the order on the command line makes no difference.
  check_sources(o);
  check_shape_versions(o);
  check_datagram_sizes(o);
  return o;
}
