#pragma once
// For the decoder tests: what a decoder handed on, each flow with its IPv6 addresses and the
// announced rate it came with. Decoders call back through a plain function, so the lists are static.
#include <cstdint>
#include <vector>

#include "collector/worker_collector.h"
#include "ring/flow_record.h"

struct DecodedFlows {
  static std::vector<FlowBody>& flows() {
    static std::vector<FlowBody> v;
    return v;
  }
  static std::vector<FlowExt>& flows6() {
    static std::vector<FlowExt> v;
    return v;
  }
  static std::vector<uint32_t>& rates() {
    static std::vector<uint32_t> v;
    return v;
  }
  static void clear_decoded() {
    flows().clear();
    flows6().clear();
    rates().clear();
  }
  static void collect(WorkerCollector* c) {
    flows().push_back(c->flow);
    flows6().push_back(c->flow.kind == kFlowIpv6 ? c->flow6 : FlowExt{});
    rates().push_back(c->announced_rate);
  }
};
