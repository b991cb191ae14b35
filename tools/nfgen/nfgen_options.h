// Command line of nfgen.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nfgen_encode.h"
#include "nfgen_flowgen.h"

constexpr int kNfgenExitOk = 0;
constexpr int kNfgenExitFailed = 1;  // send or set-up failure
constexpr int kNfgenExitUsage = 2;   // bad arguments

struct NfgenOptions {
  sockaddr_in6 dest{};  // holds a destination of either family
  socklen_t dest_length = sizeof(sockaddr_in);
  std::string dest_text = "127.0.0.1:2055";
  std::vector<sockaddr_in6> sources;  // of the destination's family
  std::vector<int> versions{5};
  double rate = 1000;     // flows per second, 0: as fast as possible
  uint64_t flows = 1000;  // 0: no limit
  bool flows_set = false;
  double seconds = 0;  // 0: no limit
  uint64_t seed = 1;
  bool now_set = false;
  int64_t now = 0;
  uint32_t fpd = 0;  // flows per datagram, 0: as many as fit
  uint32_t template_every = 20;
  bool template_alone = false;
  bool v9_options = false;
  bool templates_known = false;
  uint32_t source_id = 0;
  NfV9Layout layout;
  NfV10Layout v10;
  NfShape shape;
  NfSflowLayout sflow;
  bool sflow_agent6 = false;
  bool dry_run = false;
  std::string out;
  bool progress = false;
};

// Parses and checks the command line. Prints the usage and exits: with kNfgenExitOk after -h,
// with kNfgenExitUsage after a bad argument.
NfgenOptions nfgen_parse_args(int argc, char** argv);

// Prints "nfgen: " and the message (fmt with up to two strings), then the usage; exits with
// kNfgenExitUsage.
[[noreturn]] void nfgen_usage_error(const char* fmt, const char* a = "", const char* b = "");
