// The bounds of a collector's template store against senders that define templates nobody uses.
#include <gtest/gtest.h>

#include "core/avltree.h"
#include "decode/decode.h"
#include "decode/v9_ipfix_template_store.h"

namespace {

constexpr int32_t kStart = 1'900'000'000;
int32_t g_now = kStart;
int32_t test_clock() {
  return g_now;
}

const ExporterAddress kDevice = exporter_from_v4(0x0A000001);
const V9Field kFields[] = {{8, 4}, {1, 4}, {2, 4}};

class TemplateBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = kStart;
    templates_set_clock(test_clock);
    templates_set_expiry(600);
    templates_ = v9_templates_create();
    templates_declare(templates_, &kDevice, 1);
  }
  void TearDown() override {
    v9_templates_destroy(templates_);
    templates_set_expiry(kDefaultTemplateExpiry);
    templates_set_clock(nullptr);
  }
  int define(const ExporterAddress& exporter, uint32_t domain, uint32_t id) {
    FlowTemplate* t = nullptr;
    return template_define(templates_, exporter, domain, id, 10, kFields, 3, 0, &t);
  }
  bool known(const ExporterAddress& exporter, uint32_t domain, uint32_t id) {
    return v9_template_find(templates_, exporter, domain, id, 10) != nullptr;
  }
  // Templates of ever new forged addresses, each as many as one address may hold.
  void junk_sweep(uint32_t first_address, int addresses) {
    for (int a = 0; a < addresses; ++a) {
      for (uint32_t id = 256; id < 256 + kMaxTemplatesPerExporter; ++id) {
        define(exporter_from_v4(0xC6120000 + first_address + static_cast<uint32_t>(a)), 1, id);
      }
    }
  }
  avltree* templates_ = nullptr;
};

// Undeclared senders fill only their own side: a declared exporter's new template is kept, and
// the side stays at its bound however many sweeps come.
TEST_F(TemplateBoundsTest, JunkFromUndeclaredSendersNeverTakesADeclaredExportersRoom) {
  junk_sweep(0, 3 * kMaxTemplatesPerCollector / kMaxTemplatesPerExporter);
  EXPECT_LE(avltree_count(templates_), kMaxTemplatesPerCollector);
  EXPECT_GT(avltree_count(templates_), kMaxTemplatesPerCollector * 15 / 16 - 1);
  EXPECT_EQ(define(kDevice, 7, 256), 0);
  EXPECT_TRUE(known(kDevice, 7, 256));
  junk_sweep(1000, 2 * kMaxTemplatesPerCollector / kMaxTemplatesPerExporter);
  EXPECT_TRUE(known(kDevice, 7, 256));
  EXPECT_LE(avltree_count(templates_), kMaxTemplatesPerCollector + 1);
  EXPECT_TRUE(templates_declared(templates_, kDevice));
  EXPECT_FALSE(templates_declared(templates_, exporter_from_v4(0xC6120001)));
}

// Where everything is undeclared (a collector without devices), a template in use is not the one
// that gives way while unused ones exist, and a new exporter's templates are still taken.
TEST_F(TemplateBoundsTest, UnusedTemplatesGiveWayBeforeOnesInUse) {
  templates_declare(templates_, nullptr, 0);
  ASSERT_EQ(define(kDevice, 7, 256), 0);
  g_now += 1;
  ASSERT_NE(template_use(templates_, kDevice, 7, 256, 10, nullptr), nullptr);
  g_now += 1;
  junk_sweep(0, 4 * kMaxTemplatesPerCollector / kMaxTemplatesPerExporter);
  EXPECT_TRUE(known(kDevice, 7, 256));
  EXPECT_EQ(define(exporter_from_v4(0x0A000099), 1, 300), 0);  // a new exporter, after the flood
  EXPECT_TRUE(known(exporter_from_v4(0x0A000099), 1, 300));
  EXPECT_LE(avltree_count(templates_), kMaxTemplatesPerCollector);
  // Templates evicted to make room are reported with the next sweep.
  EXPECT_GT(templates_sweep(templates_), 0u);
  EXPECT_EQ(templates_sweep(templates_), 0u);
}

// One address at its own bound makes room among its own templates, the unused first.
TEST_F(TemplateBoundsTest, AnExporterAtItsBoundReplacesItsOwnUnusedTemplates) {
  ASSERT_EQ(define(kDevice, 1, 256), 0);
  ASSERT_NE(template_use(templates_, kDevice, 1, 256, 10, nullptr), nullptr);
  for (uint32_t id = 257; id < 257 + 2 * kMaxTemplatesPerExporter; ++id) ASSERT_EQ(define(kDevice, 1, id), 0);
  EXPECT_TRUE(known(kDevice, 1, 256));
  EXPECT_TRUE(known(kDevice, 1, 256 + 2 * kMaxTemplatesPerExporter));
  EXPECT_LE(avltree_count(templates_), kMaxTemplatesPerExporter);
}

// Templates expire on a sweep, whether or not any data set asks for them; a declared exporter's
// side is recounted when the device list changes.
TEST_F(TemplateBoundsTest, SweepExpiresTemplatesNobodyUses) {
  ASSERT_EQ(define(exporter_from_v4(0xC6120001), 1, 256), 0);
  ASSERT_EQ(define(kDevice, 1, 256), 0);
  g_now += 300;
  ASSERT_EQ(define(kDevice, 1, 257), 0);
  EXPECT_EQ(templates_sweep(templates_), 0u);
  g_now += 301;
  EXPECT_EQ(templates_sweep(templates_), 2u);
  EXPECT_FALSE(known(exporter_from_v4(0xC6120001), 1, 256));
  EXPECT_TRUE(known(kDevice, 1, 257));
  templates_declare(templates_, nullptr, 0);
  EXPECT_FALSE(v9_template_find(templates_, kDevice, 1, 257, 10)->declared);
}

// A state file's template is restored only while its announcement is within the expiry and not in
// the future.
TEST_F(TemplateBoundsTest, RestoreRefusesStaleAndFutureTemplates) {
  struct Case {
    const char* what;
    int32_t refreshed;
    int rc;
  };
  const Case cases[] = {
      {"recent", kStart - 60, 0},
      {"at the expiry", kStart - 600, 0},
      {"past the expiry", kStart - 601, kTemplateRefused},
      {"in the future", kStart + 1, kTemplateRefused},
  };
  uint32_t id = 256;
  for (const Case& k : cases) {
    FlowTemplate saved{};
    saved.exporter = kDevice;
    saved.source_id = 1;
    saved.template_id = id++;
    saved.version = 10;
    saved.field_count = 3;
    for (int i = 0; i < 3; ++i) saved.fields[i] = kFields[i];
    saved.refreshed = k.refreshed;
    EXPECT_EQ(template_restore(templates_, saved), k.rc) << k.what;
    EXPECT_EQ(known(kDevice, 1, saved.template_id), k.rc == 0) << k.what;
  }
}

}  // namespace
