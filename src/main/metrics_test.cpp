/*
 * Exercises the parsing of the listen address and its rule for remote addresses, then follows
 * figures from a process's slot in the shared area to the rendered text. The area tests create the
 * area before they fork, let a child or the parent itself claim a slot and publish, and search
 * what metrics_render returns. Collectors and interfaces are published in passes: a begin, the
 * puts, an end, after the claim. The area and g_settings outlive a single test, so the tests
 * destroy or reset them when they are done.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>
#include <csignal>

#include <string>

#include "core/metrics_area.h"
#include "core/metrics_names.h"
#include "core/settings.h"
#include "main/metrics.h"

namespace {

TEST(MetricsListen, AddressesAndTheLoopbackRule) {
  const struct {
    const char* text;
    int parsed;
    // Looked at only when parsed is 0; in the rejected rows it is a filler.
    bool loopback;
  } cases[] = {
      {"127.0.0.1:9465", 0, true},  {"127.8.9.10:1", 0, true},  {"[::1]:9465", 0, true},
      {"0.0.0.0:9465", 0, false},   {"192.0.2.1:80", 0, false}, {"[::]:9465", 0, false},
      {"127.0.0.1", -1, false},     {"127.0.0.1:0", -1, false}, {"127.0.0.1:65536", -1, false},
      {"127.0.0.1:94x", -1, false}, {"[::1]9465", -1, false},   {"localhost:9465", -1, false},
      {":9465", -1, false},         {"127.0.0.1:", -1, false},
  };
  for (const auto& c : cases) {
    // Zeroed anew for each row, so an address parsed earlier cannot satisfy a later check.
    sockaddr_storage a{};
    socklen_t length = 0;
    EXPECT_EQ(metrics_parse_listen(c.text, &a, &length), c.parsed) << c.text;
    if (c.parsed == 0) {
      EXPECT_EQ(metrics_is_loopback(a), c.loopback) << c.text;
    }
  }
}

TEST(MetricsListen, ElsewhereOnlyWhenAllowed) {
  // An empty address and loopback pass without permission, the wildcard address needs allow set to
  // 1, and text that does not parse fails even with it.
  const struct {
    const char* listen;
    int allow;
    int result;
  } cases[] = {
      {"", 0, 0},          {"127.0.0.1:9465", 0, 0}, {"0.0.0.0:9465", 0, -1}, {"0.0.0.0:9465", 1, 0},
      {"nonsense", 1, -1},
  };
  for (const auto& c : cases) {
    g_settings.metrics_listen = c.listen;
    g_settings.metrics_allow_remote = c.allow;
    EXPECT_EQ(metrics_check_settings(), c.result) << c.listen << " " << c.allow;
  }
  // Without this the last row, "nonsense" with remote allowed, would stay in force for later tests
  // in the same process.
  g_settings.metrics_listen = nullptr;
  g_settings.metrics_allow_remote = 0;
}

// Matches a whole line: the line breaks on both sides keep a search for a sample ending in "} 7"
// from matching one ending in "} 70". The very first line of a text cannot be found, as no line
// break precedes it.
bool has_line(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsArea, WhatProcessesWriteIsRenderedAndTheirSlotsGoWithThem) {
  ASSERT_EQ(metrics_area_create(), 0);
  HostFigures host{};

  // A child that publishes a collector and ends: its figures are not shown once it is gone.
  const pid_t child = fork();
  if (child == 0) {
    metrics_proc_claim('w', 2056);
    uint64_t v[WV_COUNT] = {};
    v[WV_FLOWS] = 99;
    metrics_collectors_begin();
    metrics_collector_put('w', 8, 2056, 1, v, WV_COUNT);
    metrics_collectors_end();
    // _exit ends the child without exit handlers or a flush of stdio buffers inherited from the
    // parent, which would otherwise print test output twice.
    _exit(0);
  }
  int status = 0;
  // Once reaped, the pid is no longer even a zombie, so the render below meets a slot whose owner
  // is really gone.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::string text = metrics_render(metrics_area(), host);
  EXPECT_EQ(text.find("collector=\"8\""), std::string::npos) << text;

  metrics_proc_claim('w', 2055);
  uint64_t v[WV_COUNT] = {};
  v[WV_FLOWS] = 12345;
  v[WV_FULLBUF] = 7;
  metrics_collectors_begin();
  metrics_collector_put('w', 7, 2055, 0, v, WV_COUNT);
  metrics_collector_put('w', 9, 2055, 0, v, WV_COUNT);
  metrics_collectors_end();
  // A reported 0 must appear as a sample; a process that has reported nothing about its database
  // gets no such line at all.
  metrics_db_state(0);
  text = metrics_render(metrics_area(), host);
  EXPECT_TRUE(has_line(text, "# TYPE velmd_collector_flows_total counter")) << text;
  EXPECT_TRUE(has_line(
      text,
      "velmd_collector_flows_total{collector=\"7\",port=\"2055\",database_id=\"0\",process=\"w2055\"} 12345"))
      << text;
  // Both collectors were put with the same array, so 9 shows the 7 stored under WV_FULLBUF, which
  // is exposed as ring_dropped_flows.
  EXPECT_TRUE(has_line(text,
                       "velmd_collector_ring_dropped_flows_total{collector=\"9\",port=\"2055\",database_id="
                       "\"0\",process=\"w2055\"} 7"))
      << text;
  EXPECT_TRUE(has_line(text, "velmd_process_database_up{process=\"w2055\"} 0")) << text;
  // The child's slot was taken again, not left to grow the area.
  EXPECT_EQ(text.find("collector=\"8\""), std::string::npos) << text;

  // A collector the process no longer has leaves the endpoint with the next pass.
  metrics_db_state(1);
  metrics_collectors_begin();
  metrics_collector_put('w', 7, 2055, 0, v, WV_COUNT);
  metrics_collectors_end();
  text = metrics_render(metrics_area(), host);
  EXPECT_EQ(text.find("collector=\"9\""), std::string::npos) << text;
  EXPECT_TRUE(has_line(text, "velmd_process_database_up{process=\"w2055\"} 1")) << text;

  // The master frees the slots of processes that are not its children (a pid handed on later).
  int ready[2];
  // The child has to stay alive here, so waitpid cannot tell when its slot is written; one byte
  // through the pipe does.
  ASSERT_EQ(pipe(ready), 0);
  const pid_t other = fork();
  if (other == 0) {
    metrics_proc_claim('d', 4);
    metrics_collectors_begin();
    metrics_collector_put('d', 11, 0, 4, v, DV_COUNT);
    metrics_collectors_end();
    (void)!write(ready[1], "x", 1);
    // Keeps the owner running, so that its figures vanish through metrics_release_others and not
    // through its death.
    pause();
    _exit(0);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  // Listed as a child, the process keeps its slot; with the empty list further down it loses it
  // although it still runs.
  const int32_t children[] = {other};
  metrics_release_others(children, 1);
  EXPECT_NE(metrics_render(metrics_area(), host).find("collector=\"11\""), std::string::npos);
  metrics_release_others(nullptr, 0);
  text = metrics_render(metrics_area(), host);
  EXPECT_EQ(text.find("collector=\"11\""), std::string::npos) << text;
  EXPECT_EQ(text.find("process=\"d4\""), std::string::npos) << text;
  EXPECT_NE(text.find("process=\"w2055\""), std::string::npos) << text;  // the caller's own stay
  kill(other, SIGKILL);
  waitpid(other, &status, 0);
  close(ready[0]);
  close(ready[1]);
  metrics_area_destroy();
}

// A child killed in the middle of writing its slot leaves the sequence word odd. The child that
// takes the slot next must still be shown, and never with a half-written copy.
TEST(MetricsArea, ASlotLeftMidWriteIsShownForItsNextOwner) {
  // A failed ASSERT leaves a test at once, before its own destroy, so an area may remain from the
  // test before.
  metrics_area_destroy();
  ASSERT_EQ(metrics_area_create(), 0);
  MetricsArea* area = metrics_area();
  const pid_t killed = fork();
  if (killed == 0) {
    metrics_proc_claim('d', 5);
    for (MetricsProc& p : area->proc) {
      if (p.pid == getpid()) p.seq |= 1u;  // as a write cut short leaves it
    }
    // SIGKILL cannot be caught, so nothing in the child can tidy up the odd sequence word.
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(killed, &status, 0), killed);
  // The first claim in a new area lands in slot 0; the checks below rely on that index.
  ASSERT_EQ(area->proc[0].pid, killed);
  ASSERT_EQ(area->proc[0].seq & 1u, 1u);

  metrics_proc_claim('w', 77);
  ASSERT_EQ(area->proc[0].pid, getpid()) << "the dead child's slot is taken again";
  // An ordinary write after the claim: the sequence word must be even again afterwards, or readers
  // would take the slot for one still being written.
  metrics_proc_set(MG_LAST_INSERT, 1);
  MetricsProc read{};
  ASSERT_TRUE(metrics_read_proc(area, 0, &read));
  EXPECT_EQ(read.family, 'w');
  EXPECT_EQ(read.id, 77);
  EXPECT_EQ(read.seq & 1u, 0u);
  HostFigures host{};
  EXPECT_NE(metrics_render(area, host).find("process=\"w77\""), std::string::npos);
  metrics_area_destroy();
}

// The area is written by every child: a family or kind that is not one of the daemon's own never
// reaches the exposition text, where a quote or a line break would forge labels and samples.
TEST(MetricsArea, ForeignFamiliesAndKindsAreLeftOut) {
  metrics_area_destroy();
  ASSERT_EQ(metrics_area_create(), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    metrics_proc_claim('"', 3);
    metrics_db_state(1);
    uint64_t v[WV_COUNT] = {};
    metrics_collectors_begin();
    metrics_collector_put('\n', 12, 2055, 0, v, WV_COUNT);
    // A valid collector in the same pass as the foreign one: only the foreign entry may be
    // dropped, not its neighbours.
    metrics_collector_put('w', 13, 2055, 0, v, WV_COUNT);
    metrics_collectors_end();
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  HostFigures host{};
  const std::string text = metrics_render(metrics_area(), host);
  // Copied as it stands, the quote with id 3 would give process=""3", which contains the text
  // searched for.
  EXPECT_EQ(text.find("process=\"\""), std::string::npos) << text;
  EXPECT_EQ(text.find("collector=\"12\""), std::string::npos) << text;
  EXPECT_NE(text.find("collector=\"13\""), std::string::npos) << text;
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(ready[0]);
  close(ready[1]);
  metrics_area_destroy();
}

// sFlow interface series: rendered with the agent's address as text (IPv4-mapped as IPv4), gone
// with the next pass that no longer puts them, and gone with their process.
TEST(MetricsArea, InterfaceSeriesComeAndGoWithTheirWorker) {
  metrics_area_destroy();
  ASSERT_EQ(metrics_area_create(), 0);
  HostFigures host{};
  // Ten zero bytes, then FF FF, mark an IPv4-mapped address; the last four bytes are 192.0.2.7.
  const uint8_t v4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 7};
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09};
  uint64_t v[SV_COUNT] = {};
  v[SV_SPEED] = 1000000000;
  // 2 to the power of 40 is 1099511627776, too large for 32 bits, so a value cut short on its way
  // would show.
  v[SV_IN_OCTETS] = 1ull << 40;
  v[SV_OUT_DISCARDS] = 3;
  const pid_t child = fork();
  if (child == 0) {
    metrics_proc_claim('w', 6343);
    metrics_interfaces_begin();
    metrics_interface_put(5, 6343, v4, 0, 12, v, SV_COUNT);
    metrics_interfaces_end();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(metrics_render(metrics_area(), host).find("ifindex=\"12\""), std::string::npos);

  metrics_proc_claim('w', 6343);
  metrics_interfaces_begin();
  EXPECT_TRUE(metrics_interface_put(5, 6343, v4, 0, 12, v, SV_COUNT));
  // Interface index 70000 does not fit 16 bits; truncated it would come out as 4464.
  EXPECT_TRUE(metrics_interface_put(5, 6343, v6, 3, 70000, v, SV_COUNT));
  metrics_interfaces_end();
  std::string text = metrics_render(metrics_area(), host);
  EXPECT_TRUE(has_line(text, "# TYPE velmd_sflow_interface_in_octets_total counter")) << text;
  EXPECT_TRUE(has_line(text, "# TYPE velmd_sflow_interface_speed_bits gauge")) << text;
  EXPECT_TRUE(
      has_line(text,
               "velmd_sflow_interface_in_octets_total{collector=\"5\",port=\"6343\",process=\"w6343\","
               "agent=\"192.0.2.7\",sub_agent=\"0\",ifindex=\"12\"} 1099511627776"))
      << text;
  EXPECT_TRUE(
      has_line(text,
               "velmd_sflow_interface_out_discards_total{collector=\"5\",port=\"6343\",process=\"w6343\","
               "agent=\"2001:db8::9\",sub_agent=\"3\",ifindex=\"70000\"} 3"))
      << text;

  metrics_interfaces_begin();
  metrics_interface_put(5, 6343, v6, 3, 70000, v, SV_COUNT);
  metrics_interfaces_end();
  text = metrics_render(metrics_area(), host);
  EXPECT_EQ(text.find("ifindex=\"12\""), std::string::npos) << text;
  EXPECT_NE(text.find("ifindex=\"70000\""), std::string::npos) << text;
  metrics_area_destroy();
}

}  // namespace
