// Loading application rules from x_app/x_appr and pruning the conversation cache at reload.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

#include "classify/app_classify.h"
#include "collector/worker_collector.h"
#include "core/log.h"
#include "db/db_session.h"
#include "harness.h"

namespace {

// Runs rule loading and flow classification against a real database. Each test inserts application
// and rule rows, calls app_reload to turn them into the collector's in-memory rules, then
// classifies hand-made flows and checks the resulting id. A rule match yields 300000 plus the
// application id, while a flow that no rule takes gets a plain port number here. The database
// session, the collector and its empty service list are set up before every test, and a reload
// must come before the flows that depend on it.
constexpr uint8_t kTcp = 6;

class AppReload : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<harness::TestDatabase>("app_reload");
    session_ = db_open(db_->server().host.c_str(), db_->server().port, db_->name().c_str(), "root", "", 1);
    ASSERT_NE(session_, nullptr);
    c_ = std::make_unique<WorkerCollector>();
    ASSERT_EQ(app_state_init(c_.get()), 0);
    c_->app->services = &services_;  // nothing listed: ids come from rules or the fallback
  }
  void TearDown() override {
    // The app state holds a pointer to services_, so it is released here, before the fixture's
    // members are destroyed.
    app_state_free(c_.get());
    db_close(&session_, 1);
  }
  uint32_t classify(uint8_t proto, uint32_t sip, uint16_t sp, uint32_t dip, uint16_t dp) {
    // Without this, a repeated flow could get the answer cached before a reload, as in the prio
    // test, which classifies the same flow twice.
    app_cache_clear(c_->app->cache);  // every call asks the rules again
    c_->flow = FlowBody{};
    c_->flow.proto = proto;
    c_->flow.sip = sip;
    c_->flow.sp = sp;
    c_->flow.dip = dip;
    c_->flow.dp = dp;
    app_classify(c_.get());
    return c_->flow.app;
  }
  std::unique_ptr<harness::TestDatabase> db_;
  DbSession* session_ = nullptr;
  std::unique_ptr<WorkerCollector> c_;
  AppServices services_;
};

TEST_F(AppReload, RulesFromTheDatabase) {
  db_->exec(
      "INSERT INTO x_app (id,name,valid,`enable`) VALUES (1,'a',1,1),(2,'b',1,1),(3,'c',0,1),(4,'d',1,0),"
      "(5,'e',1,1),(6,'f',1,1),(7,'g',1,1)");
  // A bound pair of 0,0 matches everything, and so does proto 0. The rows for applications 3 and 4
  // would therefore take every TCP flow at prio 1 if they were loaded.
  db_->exec(
      "INSERT INTO x_appr (id_app,proto,sipl,siph,dipl,diph,spl,sph,dpl,dph,prio) VALUES "
      // port 80 only (dph 0 means the single value)
      "(1,6,0,0,0,0,0,0,80,0,10),"
      // invalid and disabled applications are never loaded
      "(3,6,0,0,0,0,0,0,0,0,1),(4,6,0,0,0,0,0,0,0,0,1),"
      // reversed bounds: ports 100..1000
      "(2,6,0,0,0,0,0,0,1000,100,20),"
      // equal prio: the smaller application id first
      "(6,17,0,0,0,0,0,0,5000,0,30),(5,17,0,0,0,0,0,0,5000,0,30),"
      // addresses above 2^31 (192.168.1.0/24 to 172.16.0.0/12), both directions
      "(7,0,3232235776,3232236031,2886729728,2887778303,0,0,0,0,40)");
  ASSERT_EQ(app_reload(&session_, c_.get()), 0);
  // Seven rows go in; those of applications 3 and 4 drop out, leaving five.
  ASSERT_EQ(c_->app->rules.size(), 5u);

  const uint32_t a = 0x0A000005, b = 0x0A000009;
  EXPECT_EQ(classify(kTcp, a, 40000, b, 80), 300001u);
  // Port 81 lies between rule 1 (80) and rule 2 (100..1000), so the fallback answers.
  EXPECT_EQ(classify(kTcp, a, 40000, b, 81), 81u);
  EXPECT_EQ(classify(kTcp, a, 40000, b, 100), 300002u);
  EXPECT_EQ(classify(kTcp, a, 40000, b, 1000), 300002u);
  EXPECT_EQ(classify(kTcp, a, 40000, b, 1001), 1001u);
  EXPECT_EQ(classify(17, a, 40000, b, 5000), 300005u);
  const uint32_t lan = 3232235777u, dmz = 2886729729u;  // 192.168.1.1, 172.16.0.1
  EXPECT_EQ(classify(17, lan, 40000, dmz, 40001), 300007u);
  EXPECT_EQ(classify(17, dmz, 40001, lan, 40000), 300007u);
  EXPECT_EQ(classify(47, dmz, 0, lan, 0), 300007u);
}

TEST_F(AppReload, PrioDecidesBeforeId) {
  db_->exec("INSERT INTO x_app (id,name) VALUES (1,'a'),(2,'b'),(3,'c')");
  db_->exec("INSERT INTO x_appr (id_app,proto,prio) VALUES (1,6,5),(2,6,1),(3,6,1)");
  ASSERT_EQ(app_reload(&session_, c_.get()), 0);
  // The lowest prio wins: applications 2 and 3 tie at 1 and the smaller id is taken, although
  // application 1 has the smallest id of all.
  EXPECT_EQ(classify(kTcp, 1, 40000, 2, 40000), 300002u);
  db_->exec("UPDATE x_appr SET prio=0 WHERE id_app=1");
  ASSERT_EQ(app_reload(&session_, c_.get()), 0);
  EXPECT_EQ(classify(kTcp, 1, 40000, 2, 40000), 300001u);
}

TEST_F(AppReload, NullColumnsReadAsZero) {
  db_->exec("INSERT INTO x_app (id,name) VALUES (1,'a')");
  // The columns are made nullable first so that the insert below can store NULL in them.
  db_->exec(
      "ALTER TABLE x_appr MODIFY proto TINYINT UNSIGNED NULL, MODIFY sipl INT UNSIGNED NULL, "
      "MODIFY siph INT UNSIGNED NULL, MODIFY dipl INT UNSIGNED NULL, MODIFY diph INT UNSIGNED NULL, "
      "MODIFY spl SMALLINT UNSIGNED NULL, MODIFY sph SMALLINT UNSIGNED NULL, "
      "MODIFY dpl SMALLINT UNSIGNED NULL, MODIFY dph SMALLINT UNSIGNED NULL");
  db_->exec(
      "INSERT INTO x_appr (id_app,proto,sipl,siph,dipl,diph,spl,sph,dpl,dph) VALUES "
      "(1,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL)");
  ASSERT_EQ(app_reload(&session_, c_.get()), 0);
  ASSERT_EQ(c_->app->rules.size(), 1u);
  EXPECT_EQ(classify(kTcp, 1, 40000, 2, 40000), 300001u);  // a rule for everything
}

TEST_F(AppReload, FailedQueryKeepsRulesAndStillPrunes) {
  db_->exec("INSERT INTO x_app (id,name) VALUES (1,'a')");
  db_->exec("INSERT INTO x_appr (id_app,proto) VALUES (1,6)");
  ASSERT_EQ(app_reload(&session_, c_.get()), 0);
  ASSERT_EQ(c_->app->rules.size(), 1u);

  c_->flow = FlowBody{};
  c_->flow.proto = kTcp;
  c_->flow.sip = 1;
  c_->flow.sp = 40000;
  c_->flow.dip = 2;
  c_->flow.dp = 40000;
  app_classify(c_.get());
  uint32_t pos = 0;
  AppCacheEntry* e = app_cache_next(c_->app->cache, &pos);
  ASSERT_NE(e, nullptr);
  // The pointer leads into the cache itself, so this ages the stored entry by 100000 seconds,
  // nearly 28 hours. It must not be used after the reload, which removes the entry.
  e->last_used = static_cast<int32_t>(time(nullptr)) - 100000;

  db_->exec("DROP TABLE x_appr");
  // The rule query fails now, yet the reload still returns 0, so the return value alone doesn't
  // show that rules were refreshed.
  ASSERT_EQ(app_reload(&session_, c_.get()), 0);
  EXPECT_EQ(c_->app->rules.size(), 1u);
  EXPECT_EQ(app_cache_count(c_->app->cache), 0u);
}

}  // namespace
