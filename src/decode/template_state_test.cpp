#include "decode/template_state.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "collector/worker_collector.h"
#include "core/avltree.h"
#include "decode/decode.h"
#include "decode/exporter_sampling.h"

namespace {

constexpr int kPort = 2055;
constexpr int32_t kStart = 1'900'000'000;
int32_t g_now = kStart;
int32_t test_clock() {
  return g_now;
}

class TemplateStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = kStart;
    templates_set_clock(test_clock);
    templates_set_expiry(kDefaultTemplateExpiry);
    exporter_sampling_clear();
    collectors_ = avltree_create(nullptr, avl_cmp_i32, avl_release_none);
    for (int32_t id : {3, 8}) {
      auto c = std::make_unique<WorkerCollector>();
      c->id = id;
      c->templates = v9_templates_create();
      avltree_insert(collectors_, c.get());
      owned_.push_back(std::move(c));
    }
    char dir[] = "/tmp/velm-tplstate-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    exporter_sampling_clear();
    templates_set_clock(nullptr);
    for (auto& c : owned_) v9_templates_destroy(c->templates);
    avltree_destroy(collectors_);
    std::system(("rm -rf " + dir_).c_str());
  }
  // An exporter that sends over IPv6: kept whole, not as some 32 bits of it.
  static ExporterAddress exporter6() {
    ExporterAddress a{};
    exporter_parse("2001:db8::a00:2", &a);
    return a;
  }
  // Three templates: a version 9 one of collector 3 from an IPv4 exporter, an IPFIX flow and an
  // options template of 8 from an IPv6 one.
  void learn() {
    const V9Field v9[] = {{8, 4}, {1, 4}, {2, 4}};
    const V9Field v10[] = {{8, 4}, {kEnterpriseType | 1, 8}, {82, kVariableLength}, {1, 8}};
    const V9Field options[] = {{149, 4}, {305, 4}, {306, 4}};
    FlowTemplate* t = nullptr;
    ASSERT_EQ(template_define(owned_[0]->templates, exporter_from_v4(0x0A000001), 7, 256, 9, v9, 3, 0, &t),
              0);
    ASSERT_EQ(template_define(owned_[1]->templates, exporter6(), 42, 300, 10, v10, 4, 0, &t), 0);
    ASSERT_EQ(template_define(owned_[1]->templates, exporter6(), 42, 301, 10, options, 3, 1, &t), 0);
  }
  avltree* collectors_ = nullptr;
  std::vector<std::unique_ptr<WorkerCollector>> owned_;
  std::string dir_;
};

TEST_F(TemplateStateTest, RoundTripKeepsEveryTemplateOfItsCollector) {
  learn();
  const std::vector<uint8_t> bytes = template_state_encode(kPort, collectors_);
  std::vector<SavedTemplate> saved;
  std::vector<SavedRate> rates;
  ASSERT_EQ(template_state_parse(bytes.data(), bytes.size(), kPort, saved, rates), 0);
  EXPECT_TRUE(rates.empty());
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0].collector, 3);
  EXPECT_EQ(saved[1].collector, 8);
  EXPECT_EQ(saved[1].t.fields[1].type, kEnterpriseType | 1);
  EXPECT_EQ(saved[1].t.fields[2].length, kVariableLength);
  EXPECT_EQ(saved[2].t.scope_count, 1);

  // Saved to disk and read by a new worker: each collector gets its own templates back, compiled.
  ASSERT_EQ(template_state_save(dir_.c_str(), kPort, collectors_), 1);
  EXPECT_EQ(template_state_save(dir_.c_str(), kPort, collectors_), 0);  // nothing new
  ASSERT_EQ(template_state_load(dir_.c_str(), kPort), 3);
  WorkerCollector fresh{};
  fresh.id = 8;
  fresh.templates = v9_templates_create();
  template_state_restore(&fresh);
  EXPECT_EQ(avltree_count(fresh.templates), 2);
  const FlowTemplate* t = v9_template_find(fresh.templates, exporter6(), 42, 300, 10);
  EXPECT_EQ(v9_template_find(fresh.templates, exporter_from_v4(0x0A000002), 42, 300, 10), nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->variable);
  EXPECT_EQ(t->step_count, 2);  // the IANA address and octet count, not the enterprise element
  v9_templates_destroy(fresh.templates);
}

TEST_F(TemplateStateTest, TruncatedForeignOrDamagedFilesAreRefused) {
  learn();
  const std::vector<uint8_t> good = template_state_encode(kPort, collectors_);
  std::vector<SavedTemplate> saved;
  std::vector<SavedRate> rates;
  // Every truncation, each copied to a block of exactly its size so any read beyond it is caught.
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(n));
    cut.shrink_to_fit();
    EXPECT_LT(template_state_parse(cut.data(), cut.size(), kPort, saved, rates), 0) << n;
  }
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  };
  const Case cases[] = {
      {"foreign magic", 0, 'X'},
      {"another port", 8, 0x00},
      {"count too large", 15, 0x7F},
      // The first record: collector (4), exporter (16), source, template id, version, refreshed (4
      // each), scope and field counts (2 each).
      {"unknown version", 16 + 28, 11},
      {"template id below 256", 16 + 25, 0x00},
      {"no fields", 16 + 38, 0x00},
      {"more scope fields than fields", 16 + 36, 4},
  };
  for (const Case& k : cases) {
    std::vector<uint8_t> bad = good;
    bad[k.at] = k.value;
    EXPECT_LT(template_state_parse(bad.data(), bad.size(), kPort, saved, rates), 0) << k.what;
  }
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  EXPECT_LT(template_state_parse(longer.data(), longer.size(), kPort, saved, rates), 0);

  // A missing or foreign file on disk is ignored.
  EXPECT_EQ(template_state_load(dir_.c_str(), kPort), 0);
  FILE* f = fopen((dir_ + "/templates-2055.state").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("not a state file", f);
  fclose(f);
  EXPECT_EQ(template_state_load(dir_.c_str(), kPort), 0);
}

// The rates exporters announced go through the file with the templates, each with its age, and a
// new worker scales by them before the exporter announces them again.
TEST_F(TemplateStateTest, AnnouncedRatesSurviveWithTheirAge) {
  learn();
  // The version 9 options template that announces the samplers (scope: the system).
  const V9Field v9_options[] = {{1, 4}, {48, 1}, {49, 1}, {50, 4}};
  FlowTemplate* t = nullptr;
  ASSERT_EQ(
      template_define(owned_[0]->templates, exporter_from_v4(0x0A000001), 7, 257, 9, v9_options, 4, 1, &t),
      0);
  exporter_sampling_announce(exporter6(), 42, 10, 301, AnnouncedSampling{100, false, 0});
  g_now += 60;
  exporter_sampling_announce(exporter_from_v4(0x0A000001), 7, 9, 257, AnnouncedSampling{10, true, 1});
  exporter_sampling_announce(exporter_from_v4(0x0A000001), 7, 9, 257,
                             AnnouncedSampling{1000, true, 0x1'0000'0002});
  ASSERT_EQ(template_state_save(dir_.c_str(), kPort, collectors_), 1);

  // The same rates again: nothing to write until their age has moved on enough to matter.
  g_now += 20;
  exporter_sampling_announce(exporter_from_v4(0x0A000001), 7, 9, 257, AnnouncedSampling{10, true, 1});
  EXPECT_EQ(template_state_save(dir_.c_str(), kPort, collectors_), 0);
  g_now += kSavedAgeStep;
  exporter_sampling_announce(exporter_from_v4(0x0A000001), 7, 9, 257, AnnouncedSampling{10, true, 1});
  EXPECT_EQ(template_state_save(dir_.c_str(), kPort, collectors_), 1);
  // A changed rate is written at once.
  exporter_sampling_announce(exporter6(), 42, 10, 301, AnnouncedSampling{200, false, 0});
  EXPECT_EQ(template_state_save(dir_.c_str(), kPort, collectors_), 1);

  const std::vector<uint8_t> bytes = template_state_encode(kPort, collectors_);
  std::vector<SavedTemplate> saved;
  std::vector<SavedRate> rates;
  ASSERT_EQ(template_state_parse(bytes.data(), bytes.size(), kPort, saved, rates), 0);
  EXPECT_EQ(saved.size(), 4u);
  ASSERT_EQ(rates.size(), 4u);  // two samplers, the domain they gave a rate to, and the IPFIX domain
  bool wide_sampler = false;
  for (const SavedRate& r : rates) {
    if (r.sampler != 0x1'0000'0002) continue;
    wide_sampler = true;
    EXPECT_EQ(r.rate, 1000u);
    EXPECT_EQ(r.template_id, 257u);
    EXPECT_EQ(r.refreshed, kStart + 60);
  }
  EXPECT_TRUE(wide_sampler);

  // A new worker, a while later.
  exporter_sampling_clear();
  g_now += 3600;
  ASSERT_EQ(template_state_load(dir_.c_str(), kPort), 4);
  EXPECT_EQ(exporter_sampling_rate(exporter6(), 42, 10), 200u);
  EXPECT_EQ(exporter_sampling_sampler_rate(exporter_from_v4(0x0A000001), 7, 9, 1), 10u);
  EXPECT_EQ(exporter_sampling_sampler_rate(exporter_from_v4(0x0A000001), 7, 9, 0x1'0000'0002), 1000u);
  EXPECT_EQ(exporter_sampling_rate(exporter_from_v4(0x0A000001), 7, 9),
            10u);  // the last sampler's, until its own

  // Rates not announced within the template expiry are not restored: the exporter may have
  // changed them since.
  exporter_sampling_clear();
  g_now = kStart + 60 + kSavedAgeStep + kDefaultTemplateExpiry - 1;
  template_state_load(dir_.c_str(), kPort);
  EXPECT_EQ(exporter_sampling_sampler_rate(exporter_from_v4(0x0A000001), 7, 9, 1), 10u);
  EXPECT_EQ(exporter_sampling_sampler_rate(exporter_from_v4(0x0A000001), 7, 9, 0x1'0000'0002), 0u);
  EXPECT_EQ(exporter_sampling_rate(exporter6(), 42, 10), 200u);
}

TEST_F(TemplateStateTest, DamagedRatesRefuseTheFile) {
  learn();
  exporter_sampling_announce(exporter_from_v4(0x0A000001), 7, 9, 257, AnnouncedSampling{10, true, 1});
  const std::vector<uint8_t> good = template_state_encode(kPort, collectors_);
  std::vector<SavedTemplate> saved;
  std::vector<SavedRate> rates;
  ASSERT_EQ(template_state_parse(good.data(), good.size(), kPort, saved, rates), 0);
  ASSERT_EQ(rates.size(), 2u);
  // The last rate record: the sampler's or the domain's, whichever was encoded last. Each is the
  // exporter (16 bytes) and eight 4-byte fields.
  constexpr size_t kRate = 48;
  const size_t last = good.size() - kRate;
  const bool of_sampler = good[last + 24] == 1;
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  };
  const Case cases[] = {
      {"rate count too large", good.size() - 2 * kRate - 4, 3},
      {"rate count too small", good.size() - 2 * kRate - 4, 1},
      {"unknown version", last + 20, 5},
      {"unknown flags", last + 24, 4},
      {"sampler and domain at once", last + 24, 3},
      {"no rate", last + 40, 0},
      {"rate beyond 31 bits", last + 43, 0x80},
      {of_sampler ? "sampler's template id below 256" : "domain with a template id", last + 37,
       static_cast<uint8_t>(of_sampler ? 0 : 1)},
  };
  for (const Case& k : cases) {
    std::vector<uint8_t> bad = good;
    bad[k.at] = k.value;
    if (k.at == last + 40) bad[last + 40] = bad[last + 41] = bad[last + 42] = bad[last + 43] = 0;
    EXPECT_LT(template_state_parse(bad.data(), bad.size(), kPort, saved, rates), 0) << k.what;
  }
}

// A count the file cannot hold is refused before anything is reserved for it: each template takes a
// whole FlowTemplate in memory however short its record, so the count must be held to the bytes.
TEST_F(TemplateStateTest, CountBeyondTheFileIsRefusedBeforeMemoryIsReserved) {
  learn();
  const std::vector<uint8_t> good = template_state_encode(kPort, collectors_);
  std::vector<SavedTemplate> saved;
  std::vector<SavedRate> rates;
  struct Case {
    const char* what;
    size_t size;  // bytes of the file (padding after the good ones)
    uint32_t count;
  };
  const Case cases[] = {
      {"count of 40-byte record headers in a file of them", 1 << 20, (1u << 20) / 40},
      {"one more than whole records fit", good.size(), static_cast<uint32_t>((good.size() - 16) / 46 + 1)},
      {"the largest count", good.size(), 0xFFFFFFFFu},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<uint8_t> bad = good;
    bad.resize(std::max(k.size, good.size()));
    for (int i = 0; i < 4; ++i) bad[12 + i] = static_cast<uint8_t>(k.count >> (8 * i));
    std::vector<SavedTemplate> fresh;
    EXPECT_LT(template_state_parse(bad.data(), bad.size(), kPort, fresh, rates), 0);
    EXPECT_EQ(fresh.capacity(), 0u);
  }
}

// What is in the file's place must be a regular file of a sane size; a FIFO does not hold the worker.
TEST_F(TemplateStateTest, OnlyARegularFileIsRead) {
  learn();
  const std::string path = dir_ + "/templates-2055.state";
  // Truncated: refused whole.
  ASSERT_EQ(template_state_save(dir_.c_str(), kPort, collectors_), 1);
  ASSERT_EQ(truncate(path.c_str(), 100), 0);
  EXPECT_EQ(template_state_load(dir_.c_str(), kPort), 0);
  // Oversized: a sparse file beyond the largest a worker writes is not read at all.
  ASSERT_EQ(truncate(path.c_str(), (off_t{64} << 20) + 1), 0);
  EXPECT_EQ(template_state_load(dir_.c_str(), kPort), 0);
  // A FIFO nobody writes to: refused at once instead of waiting for a writer.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto loaded = std::async(std::launch::async, [this] { return template_state_load(dir_.c_str(), kPort); });
  if (loaded.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    const int unblock = open(path.c_str(), O_WRONLY | O_NONBLOCK);  // lets the blocked open return
    loaded.wait();
    if (unblock >= 0) close(unblock);
    FAIL() << "the load waited for a writer of the FIFO";
  }
  EXPECT_EQ(loaded.get(), 0);
}

// A file written before rates were kept: its templates are restored, and no rate.
TEST_F(TemplateStateTest, TemplatesOnlyFileOfTheEarlierFormIsRead) {
  const uint8_t old_file[] = {
      'V',  'E',  'L',  'M',  'T', 'P', 'L', '1',  0x07, 0x08, 0, 0, 1, 0, 0, 0,  // port 2055, 1 template
      3,    0,    0,    0,    1,   0,   0,   0x0A, 7,    0,    0, 0,  // collector, exporter, source
      0,    1,    0,    0,    9,   0,   0,   0,                       // template 256, version 9
      0xF0, 0xB2, 0x3F, 0x71, 0,   0,   2,   0,  // refreshed (kStart - 16), scope 0, 2 fields
      8,    0,    0,    0,    4,   0,   1,   0,    0,    0,    4, 0};  // source address (4), bytes (4)
  std::vector<SavedTemplate> saved;
  std::vector<SavedRate> rates;
  ASSERT_EQ(template_state_parse(old_file, sizeof old_file, kPort, saved, rates), 0);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].collector, 3);
  EXPECT_EQ(saved[0].t.exporter, exporter_from_v4(0x0A000001u));
  EXPECT_EQ(saved[0].t.template_id, 256u);
  EXPECT_EQ(saved[0].t.refreshed, kStart - 16);
  EXPECT_EQ(saved[0].t.fields[1].type, 1u);
  EXPECT_TRUE(rates.empty());
  // Anything after its templates is not of that form.
  std::vector<uint8_t> longer(old_file, old_file + sizeof old_file);
  longer.insert(longer.end(), {0, 0, 0, 0});
  EXPECT_LT(template_state_parse(longer.data(), longer.size(), kPort, saved, rates), 0);

  FILE* f = fopen((dir_ + "/templates-2055.state").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(old_file, 1, sizeof old_file, f), sizeof old_file);
  fclose(f);
  EXPECT_EQ(template_state_load(dir_.c_str(), kPort), 1);
  EXPECT_EQ(exporter_sampling_rate(exporter_from_v4(0x0A000001), 7, 9), 0u);
}

}  // namespace
