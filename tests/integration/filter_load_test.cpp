// Loading a collector's filter rules from x_filterr.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "collector/worker_collector.h"
#include "core/avltree.h"
#include "core/log.h"
#include "db/db_session.h"
#include "filter/filter.h"
#include "harness.h"

namespace {

class FilterLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<harness::TestDatabase>("filter_load");
    session_ = db_open(db_->server().host.c_str(), db_->server().port, db_->name().c_str(), "root", "", 1);
    ASSERT_NE(session_, nullptr);
    c_ = std::make_unique<WorkerCollector>();
    c_->id = 42;
    log_open("t", LOG_TARGET_QUICK, 0);
    log_set_level(7);
  }
  void TearDown() override {
    filter_free(c_.get());
    db_close(&session_, 1);
    log_close();
  }
  // Loads filter `fid` and returns filter_load's result; the log lines go to `log`.
  int load(int fid, std::string* log = nullptr) {
    testing::internal::CaptureStderr();
    int status = filter_load(&session_, c_.get(), fid);
    std::string out = testing::internal::GetCapturedStderr();
    if (log != nullptr) *log = out;
    return status;
  }
  std::vector<const FilterRule*> rules() {
    std::vector<const FilterRule*> out;
    AvlIterator it;
    for (void* r = avltree_first(&it, c_->filters); r != nullptr; r = avltree_next(&it)) {
      out.push_back(static_cast<const FilterRule*>(r));
    }
    return out;
  }
  std::unique_ptr<harness::TestDatabase> db_;
  DbSession* session_ = nullptr;
  std::unique_ptr<WorkerCollector> c_;
};

TEST_F(FilterLoad, RulesInOrderBadOnesSkipped) {
  db_->exec(
      "INSERT INTO x_filterr (id,fid,type,prio,cond,action,param) VALUES "
      "(1,5,'in',2,'dpA80','deny',NULL),"
      "(2,5,'in',1,'spA80x','deny',NULL),"  // syntax error
      "(3,5,'in',1,'foA1','allow',NULL),"   // unknown column
      "(4,5,'out',1,'','deny',NULL),"       // unknown type
      "(5,5,'in',1,'protoA6','modify','tosA16'),"
      "(6,5,'in',1,'','allow','dpA80,'),"
      "(7,5,'in',-1,'','deny',NULL),"
      "(8,5,'in',3,'sipA1,sipA2,sipA3,sipA4,sipA5,sipA6,sipA7,sipA8,sipA9,sipA10','allow',''),"
      "(9,5,'in',1,'dpA80','allow','tosX1'),"  // syntax error in param
      "(10,6,'in',0,'','deny',NULL)");         // another filter
  std::string log;
  ASSERT_EQ(load(5, &log), 0);
  EXPECT_NE(log.find("unknown filter type 'out' for collector 42"), std::string::npos) << log;

  auto r = rules();
  ASSERT_EQ(r.size(), 5u);
  // (prio, id) ascending as unsigned numbers: prio -1 comes last.
  const int32_t ids[] = {5, 6, 1, 8, 7};
  for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i]->id, ids[i]) << i;
  EXPECT_EQ(r[0]->action, FILTER_MODIFY);
  EXPECT_EQ(r[0]->modification_count, 1);
  EXPECT_EQ(r[1]->action, FILTER_ALLOW);
  EXPECT_EQ(r[1]->condition_count, 0);
  EXPECT_EQ(r[1]->modification_count, 1);
  EXPECT_EQ(r[2]->action, FILTER_DENY);
  EXPECT_EQ(r[3]->condition_count, 9);  // the tenth item is ignored
  EXPECT_EQ(r[4]->prio, -1);

  // The rules point at this collector's flow.
  c_->flow = FlowBody{};
  c_->flow.proto = 6;
  c_->flow.dp = 22;
  EXPECT_EQ(filter_apply(c_.get()), 0);  // modify, then the allow rule 6 with its param
  EXPECT_EQ(c_->flow.tos, 16);
  EXPECT_EQ(c_->flow.dp, 80);
  EXPECT_EQ(c_->counters.total.num_filter_modify, 1u);
  EXPECT_EQ(c_->counters.total.num_filter_allow, 1u);
}

TEST_F(FilterLoad, ReloadReplacesTheRules) {
  db_->exec("INSERT INTO x_filterr (id,fid,type,prio,cond,action) VALUES (1,5,'in',1,'','deny')");
  ASSERT_EQ(load(5), 0);
  c_->flow = FlowBody{};
  EXPECT_EQ(filter_apply(c_.get()), 1);
  db_->exec("UPDATE x_filterr SET action='allow'");
  ASSERT_EQ(load(5), 0);
  EXPECT_EQ(rules().size(), 1u);
  EXPECT_EQ(filter_apply(c_.get()), 0);
  ASSERT_EQ(load(7), 0);  // a filter without rules
  EXPECT_NE(c_->filters, nullptr);
  EXPECT_EQ(avltree_count(c_->filters), 0);
}

TEST_F(FilterLoad, NullColumnsEndTheWorker) {
  db_->exec(
      "ALTER TABLE x_filterr MODIFY type VARCHAR(16) NULL, MODIFY prio INT NULL, MODIFY cond TEXT NULL, "
      "MODIFY action VARCHAR(16) NULL");
  for (const char* column : {"type", "prio", "cond", "action"}) {
    SCOPED_TRACE(column);
    db_->exec("DELETE FROM x_filterr");
    db_->exec("INSERT INTO x_filterr (id,fid,type,prio,cond,action) VALUES (1,5,'in',1,'','deny')");
    db_->exec(std::string("UPDATE x_filterr SET ") + column + "=NULL");
    std::string log;
    EXPECT_EQ(load(5, &log), -1);
    EXPECT_NE(log.find("error while creating filter rule - NULL values"), std::string::npos) << log;
  }
  // A NULL param only means no modification.
  db_->exec("DELETE FROM x_filterr");
  db_->exec("INSERT INTO x_filterr (id,fid,type,prio,cond,action,param) VALUES (1,5,'in',1,'','allow',NULL)");
  EXPECT_EQ(load(5), 0);
  EXPECT_EQ(rules().size(), 1u);
}

TEST_F(FilterLoad, FailedQueryLeavesAnEmptyTree) {
  db_->exec("INSERT INTO x_filterr (id,fid,type,prio,cond,action) VALUES (1,5,'in',1,'','deny')");
  ASSERT_EQ(load(5), 0);
  db_->exec("DROP TABLE x_filterr");
  EXPECT_EQ(load(5), 0);
  ASSERT_NE(c_->filters, nullptr);
  EXPECT_EQ(avltree_count(c_->filters), 0);
  c_->flow = FlowBody{};
  EXPECT_EQ(filter_apply(c_.get()), 0);
}

}  // namespace
