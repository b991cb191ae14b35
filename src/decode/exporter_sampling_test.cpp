#include "decode/exporter_sampling.h"

#include <gtest/gtest.h>

#include "decode/v9_ipfix_template_store.h"

namespace {

int32_t g_now = 1000000000;
int32_t test_clock() {
  return g_now;
}

class ExporterSamplingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exporter_sampling_clear();
    g_now = 1000000000;
    templates_set_clock(test_clock);
    templates_set_expiry(600);
  }
  void TearDown() override {
    exporter_sampling_clear();
    templates_set_clock(nullptr);
    templates_set_expiry(kDefaultTemplateExpiry);
  }
  static void announce(uint32_t exporter, uint64_t sampler, uint32_t rate) {
    exporter_sampling_announce(exporter_from_v4(exporter), 1, 9, 260, AnnouncedSampling{rate, true, sampler});
  }
  static uint32_t rate(uint32_t exporter, uint64_t sampler) {
    return exporter_sampling_sampler_rate(exporter_from_v4(exporter), 1, 9, sampler);
  }
};

// One exporter announcing ever new sampler ids (or a forged one) fills its own share, not the
// table: the others' samplers are still kept, and its share frees up as its samplers expire.
TEST_F(ExporterSamplingTest, SamplersAreBoundedPerExporter) {
  constexpr uint32_t kFlooder = 0x0A000001, kOther = 0x0A000002;
  for (uint64_t id = 0; id < 1000; ++id) announce(kFlooder, id, 100);
  uint64_t kept = 0;
  for (uint64_t id = 0; id < 1000; ++id) kept += rate(kFlooder, id) == 100 ? 1 : 0;
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 1000u);
  announce(kOther, 5, 64);
  EXPECT_EQ(rate(kOther, 5), 64u);
  // A known sampler's rate still changes when its exporter holds the most.
  announce(kFlooder, 0, 200);
  EXPECT_EQ(rate(kFlooder, 0), 200u);

  g_now += 601;
  announce(kFlooder, 5000, 300);
  EXPECT_EQ(rate(kFlooder, 5000), 300u);
  EXPECT_EQ(rate(kFlooder, 1), 0u);  // expired
}

TEST_F(ExporterSamplingTest, DomainRateWithAndWithoutSamplers) {
  struct Step {
    bool has_sampler;
    uint32_t rate;
    uint32_t domain_rate;  // after the step
  };
  // Sampler announcements stand in for the domain's rate only until it announces its own.
  const Step steps[] = {{true, 100, 100}, {true, 50, 50}, {false, 10, 10}, {true, 7, 10}, {false, 0, 10}};
  for (const Step& s : steps) {
    exporter_sampling_announce(exporter_from_v4(3), 1, 10, 400, AnnouncedSampling{s.rate, s.has_sampler, 9});
    EXPECT_EQ(exporter_sampling_rate(exporter_from_v4(3), 1, 10), s.domain_rate);
  }
  EXPECT_EQ(exporter_sampling_sampler_rate(exporter_from_v4(3), 1, 10, 9), 7u);
  EXPECT_EQ(exporter_sampling_sampler_rate(exporter_from_v4(3), 1, 9, 9), 0u);  // another export version
  exporter_sampling_withdraw(exporter_from_v4(3), 1, 10, 401);                  // another template's
  EXPECT_EQ(exporter_sampling_sampler_rate(exporter_from_v4(3), 1, 10, 9), 7u);
  exporter_sampling_withdraw(exporter_from_v4(3), 1, 10, 400);
  EXPECT_EQ(exporter_sampling_sampler_rate(exporter_from_v4(3), 1, 10, 9), 0u);
}

// A domain's rate is forgotten like a sampler's: when not announced again within the expiry, and
// with the options template that announced it.
TEST_F(ExporterSamplingTest, DomainRatesExpireAndGoWithTheirTemplate) {
  exporter_sampling_announce(exporter_from_v4(3), 1, 10, 400, AnnouncedSampling{100, false, 0});
  exporter_sampling_announce(exporter_from_v4(3), 2, 10, 401, AnnouncedSampling{10, false, 0});
  g_now += 600;
  EXPECT_EQ(exporter_sampling_rate(exporter_from_v4(3), 1, 10), 100u);
  exporter_sampling_announce(exporter_from_v4(3), 2, 10, 401, AnnouncedSampling{10, false, 0});
  g_now += 1;
  exporter_sampling_sweep();
  EXPECT_EQ(exporter_sampling_rate(exporter_from_v4(3), 1, 10), 0u);
  EXPECT_EQ(exporter_sampling_rate(exporter_from_v4(3), 2, 10), 10u);
  exporter_sampling_withdraw(exporter_from_v4(3), 2, 10, 402);  // another template's
  EXPECT_EQ(exporter_sampling_rate(exporter_from_v4(3), 2, 10), 10u);
  exporter_sampling_withdraw(exporter_from_v4(3), 2, 10, 401);
  EXPECT_EQ(exporter_sampling_rate(exporter_from_v4(3), 2, 10), 0u);
  exporter_sampling_announce(exporter_from_v4(3), 2, 10, 401, AnnouncedSampling{10, false, 0});
  exporter_sampling_withdraw(exporter_from_v4(3), 2, 10, kAllSamplerTemplates);
  EXPECT_EQ(exporter_sampling_rate(exporter_from_v4(3), 2, 10), 0u);
}

// Forged options data under ever new domains fill the table; a declared device's rate still gets
// in (the oldest undeclared ones make room), and so do later undeclared ones, the oldest going.
// Once only declared devices' rates are left, an undeclared sender's is refused.
TEST_F(ExporterSamplingTest, AFullTableMakesRoomAndNeverRefusesADeclaredDevice) {
  const ExporterAddress kForger = exporter_from_v4(0xC6120001), kDevice = exporter_from_v4(0x0A000001);
  for (uint32_t domain = 0; domain < 5000; ++domain) {
    exporter_sampling_announce(kForger, domain, 10, 400, AnnouncedSampling{2, false, 0});
    if (domain % 100 == 0) g_now += 1;
  }
  EXPECT_EQ(exporter_sampling_rate(kForger, 4999, 10), 2u);  // the newest are kept
  EXPECT_EQ(exporter_sampling_rate(kForger, 0, 10), 0u);     // the oldest made room
  exporter_sampling_announce(kDevice, 1, 10, 400, AnnouncedSampling{100, false, 0}, true);
  EXPECT_EQ(exporter_sampling_rate(kDevice, 1, 10), 100u);
  for (uint32_t domain = 5000; domain < 10000; ++domain) {
    exporter_sampling_announce(kForger, domain, 10, 400, AnnouncedSampling{2, false, 0});
  }
  EXPECT_EQ(exporter_sampling_rate(kDevice, 1, 10), 100u);
  // Sampler ids alike.
  for (uint64_t id = 0; id < 5000; ++id) {
    exporter_sampling_announce(exporter_from_v4(0xC6120002 + static_cast<uint32_t>(id / 200)), 1, 10, 400,
                               AnnouncedSampling{2, true, id});
  }
  exporter_sampling_announce(kDevice, 1, 10, 401, AnnouncedSampling{1000, true, 77}, true);
  EXPECT_EQ(exporter_sampling_sampler_rate(kDevice, 1, 10, 77), 1000u);

  // A table of declared devices' rates only.
  exporter_sampling_clear();
  for (uint32_t domain = 0; domain < 4096; ++domain) {
    exporter_sampling_announce(kDevice, domain, 10, 400, AnnouncedSampling{100, false, 0}, true);
  }
  exporter_sampling_announce(kForger, 1, 10, 400, AnnouncedSampling{2, false, 0});
  EXPECT_EQ(exporter_sampling_rate(kForger, 1, 10), 0u);
  EXPECT_EQ(exporter_sampling_rate(kDevice, 0, 10), 100u);
}

}  // namespace
