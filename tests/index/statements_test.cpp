#include <gtest/gtest.h>

#include "reelkit/index/database.h"
#include "tests/index/index_test_util.h"

namespace reelkit::index::testing {
namespace {

class StatementsTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    conn_.emplace(connect(db()));
    conn_->execute_script("CREATE TABLE t (a INTEGER, b TEXT); INSERT INTO t VALUES (1, 'one'), (2, 'two')");
  }
  fs::path db() const { return dir_ / "index.db"; }
  Connection& conn() { return *conn_; }
  std::optional<Connection> conn_;
};

TEST_F(StatementsTest, AStatementRunAgainAnswersForItsNewValues) {
  const std::string sql = "SELECT b FROM t WHERE a = ?";
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(conn().query_one(sql, {int64_t{1}})->text(0), "one");
    EXPECT_EQ(conn().query_one(sql, {int64_t{2}})->text(0), "two");
    EXPECT_FALSE(conn().query_one(sql, {int64_t{3}}).has_value());
  }
  // Two at once of one text: the inner one is a statement of its own.
  Statement outer(conn(), "SELECT a FROM t ORDER BY a");
  std::vector<std::string> seen;
  while (outer.step()) {
    for (const auto& r : conn().query("SELECT a FROM t ORDER BY a"))
      seen.push_back(std::to_string(outer.row().integer(0)) + "," + std::to_string(r.integer(0)));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1,1", "1,2", "2,1", "2,2"}));
  // More texts than are kept: the oldest are prepared again.
  for (int i = 0; i < 300; ++i)
    EXPECT_EQ(conn().query_one("SELECT " + std::to_string(i) + " + a FROM t WHERE a = 1")->integer(0), i + 1);
  EXPECT_EQ(conn().query_one(sql, {int64_t{2}})->text(0), "two");
}

TEST_F(StatementsTest, AKeptStatementFollowsTheSchemaAndHoldsNoLock) {
  EXPECT_EQ(conn().query("SELECT * FROM t").at(0).names().size(), 2u);
  {
    Connection other = connect(db());
    other.execute_script("ALTER TABLE t ADD COLUMN c TEXT DEFAULT 'new'");
  }
  const auto rows = conn().query("SELECT * FROM t");
  ASSERT_EQ(rows.at(0).names().size(), 3u);
  EXPECT_EQ(rows.at(0).text("c"), "new");

  // A statement left part-way through its rows goes back reset: it keeps no read open that
  // would stop the log from being emptied.
  {
    Statement st(conn(), "SELECT a FROM t ORDER BY a");
    ASSERT_TRUE(st.step());
  }
  Connection other = connect(db());
  other.execute("INSERT INTO t (a, b) VALUES (3, 'three')");
  other.commit();
  const auto r = other.query_one("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_EQ(r->integer(size_t{0}), 0) << "the checkpoint was blocked";
  EXPECT_EQ(conn().query("SELECT a FROM t ORDER BY a").size(), 3u);
}

TEST_F(StatementsTest, WritesStillOpenTheirTransactionAndStatementsMayOutliveTheConnection) {
  for (int i = 0; i < 2; ++i) {
    conn().execute("INSERT INTO t (a, b) VALUES (?, 'x')", {int64_t{10 + i}});
    EXPECT_TRUE(conn().in_transaction());
    conn().rollback();
  }
  EXPECT_EQ(conn().query_one("SELECT COUNT(*) FROM t")->integer(size_t{0}), 2);
  // The text after the first statement is not run, as before; such text is never kept.
  EXPECT_EQ(conn().query_one("SELECT 7; SELECT 8")->integer(size_t{0}), 7);
  EXPECT_EQ(conn().query_one("SELECT 7; SELECT 8")->integer(size_t{0}), 7);

  auto st = std::make_unique<Statement>(conn(), "SELECT a FROM t");
  ASSERT_TRUE(st->step());
  conn().close();
  st.reset();  // finalized, not kept by a connection that is gone
  EXPECT_FALSE(conn().is_open());
}

}  // namespace
}  // namespace reelkit::index::testing
