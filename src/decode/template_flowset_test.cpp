#include "decode/template_flowset.h"

#include <gtest/gtest.h>

using decode_detail::swap_icmp_ports;

TEST(TemplateFlowset, IcmpPortSwap) {
  const struct {
    uint8_t proto;
    uint16_t sp, dp;
    uint16_t want_sp, want_dp;
  } cases[] = {
      {1, 0x0008, 0, 0, 0x0800},            // echo request, type in the low byte of the source port
      {1, 0x0103, 0, 0, 0x0301},            // destination unreachable, host
      {58, 0x0080, 0, 0, 0x8000},           // ICMPv6 echo request
      {1, 0x0008, 0x0800, 0x0008, 0x0800},  // the destination port already holds type and code
      {1, 0, 0, 0, 0},                      // echo reply: nothing to move
      {6, 0x0008, 0, 0x0008, 0},            // TCP is left alone
      {17, 1234, 0, 1234, 0},               // UDP too
  };
  for (const auto& c : cases) {
    FlowBody f{};
    f.proto = c.proto;
    f.sp = c.sp;
    f.dp = c.dp;
    swap_icmp_ports(f);
    EXPECT_EQ(f.sp, c.want_sp) << int{c.proto} << " " << c.sp;
    EXPECT_EQ(f.dp, c.want_dp) << int{c.proto} << " " << c.sp;
  }
}
