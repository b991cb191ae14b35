/*
 * Checks that learned templates survive a round trip through bytes and through a state file, and
 * that altered input is refused. The fixture keeps two collectors, each with its own template
 * tree. SetUp leaves those trees empty, so a test calls learn() before it encodes anything. The
 * state file lives in a temporary directory made for each test and removed after it.
 */
#include "collect/template_state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "collect/decode.h"
#include "collect/worker_collector.h"
#include "core/avltree.h"

namespace {

constexpr int kPort = 2055;

class TemplateStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    collectors_ = avltree_create(nullptr, avl_cmp_i32, avl_release_none);
    // Ascending ids make owned_[0] collector 3 and owned_[1] collector 8, the order in which the
    // round trip expects their templates back.
    for (int32_t id : {3, 8}) {
      auto c = std::make_unique<WorkerCollector>();
      c->id = id;
      c->templates = v9_templates_create();
      // The tree only borrows the collector (avl_release_none); owned_ keeps it alive until
      // TearDown has destroyed the tree.
      avltree_insert(collectors_, c.get());
      owned_.push_back(std::move(c));
    }
    // mkdtemp writes the chosen name over the Xs, so this must be a writable array.
    char dir[] = "/tmp/velm-tplstate-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    for (auto& c : owned_) v9_templates_destroy(c->templates);
    avltree_destroy(collectors_);
    std::system(("rm -rf " + dir_).c_str());
  }
  // Three templates: a version 9 one of collector 3, an IPFIX flow and an options template of 8.
  void learn() {
    const V9Field v9[] = {{8, 4}, {1, 4}, {2, 4}};
    // Element 1 appears twice, as an enterprise element and as the IANA one, with a
    // variable-length field between them, so a lost enterprise bit or length would show.
    const V9Field v10[] = {{8, 4}, {kEnterpriseType | 1, 8}, {82, kVariableLength}, {1, 8}};
    const V9Field options[] = {{149, 4}, {305, 4}, {306, 4}};
    FlowTemplate* t = nullptr;
    ASSERT_EQ(template_define(owned_[0]->templates, 0x0A000001, 7, 256, 9, v9, 3, 0, &t), 0);
    ASSERT_EQ(template_define(owned_[1]->templates, 0x0A000002, 42, 300, 10, v10, 4, 0, &t), 0);
    ASSERT_EQ(template_define(owned_[1]->templates, 0x0A000002, 42, 301, 10, options, 3, 1, &t), 0);
  }
  avltree* collectors_ = nullptr;
  std::vector<std::unique_ptr<WorkerCollector>> owned_;
  std::string dir_;
};

TEST_F(TemplateStateTest, RoundTripKeepsEveryTemplateOfItsCollector) {
  learn();
  const std::vector<uint8_t> bytes = template_state_encode(kPort, collectors_);
  std::vector<SavedTemplate> saved;
  ASSERT_EQ(template_state_parse(bytes.data(), bytes.size(), kPort, saved), 0);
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
  // Restoring picks by collector id: of the three templates loaded, only the two of collector 8
  // arrive here.
  fresh.templates = v9_templates_create();
  template_state_restore(&fresh);
  EXPECT_EQ(avltree_count(fresh.templates), 2);
  const FlowTemplate* t = v9_template_find(fresh.templates, 0x0A000002, 42, 300, 10);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->variable);
  EXPECT_EQ(t->step_count, 2);  // the IANA address and octet count, not the enterprise element
  v9_templates_destroy(fresh.templates);
}

TEST_F(TemplateStateTest, TruncatedForeignOrDamagedFilesAreRefused) {
  learn();
  const std::vector<uint8_t> good = template_state_encode(kPort, collectors_);
  std::vector<SavedTemplate> saved;
  // Every truncation, each copied to a block of exactly its size so any read beyond it is caught.
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<long>(n));
    cut.shrink_to_fit();
    EXPECT_LT(template_state_parse(cut.data(), cut.size(), kPort, saved), 0) << n;
  }
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  };
  // Offsets from 16 on lie in the first saved template, the version 9 one of collector 3.
  const Case cases[] = {
      {"foreign magic", 0, 'X'},
      {"another port", 8, 0x00},
      {"count too large", 15, 0x7F},
      {"unknown version", 16 + 16, 11},
      {"template id below 256", 16 + 13, 0x00},
      {"no fields", 16 + 26, 0x00},
      {"scope on version 9", 16 + 24, 1},
  };
  for (const Case& k : cases) {
    // A fresh copy for each case, so that a refusal can come only from the one changed byte.
    std::vector<uint8_t> bad = good;
    bad[k.at] = k.value;
    EXPECT_LT(template_state_parse(bad.data(), bad.size(), kPort, saved), 0) << k.what;
  }
  // The length must match exactly: one byte too many is refused like one too few.
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  EXPECT_LT(template_state_parse(longer.data(), longer.size(), kPort, saved), 0);

  // A missing or foreign file on disk is ignored.
  EXPECT_EQ(template_state_load(dir_.c_str(), kPort), 0);
  // The name must carry kPort's number, or loading would return 0 without ever reading the bad
  // content.
  FILE* f = fopen((dir_ + "/templates-2055.state").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("not a state file", f);
  fclose(f);
  EXPECT_EQ(template_state_load(dir_.c_str(), kPort), 0);
}

}  // namespace
