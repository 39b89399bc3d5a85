// The multilingual text embedder on ONNX Runtime with the stand-in graph and a Unigram
// tokenizer seeded at the pinned hub-cache paths: prefixes, slicing, truncation, padding,
// loading without network, the optional token-type input and a load that fails part-way.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>

#include "reelkit/models/hub.h"
#include "reelkit/models/text_embed.h"
#include "reelkit/settings/storage.h"
#include "reelkit/util/threads.h"
#include "tests/models/support.h"
#include "tests/support/support.h"

namespace reelkit::models::text_embed {
namespace {

namespace fs = std::filesystem;

fs::path tokenizer_fixture() {
  return fs::path(RK_SOURCE_DIR) / "tests" / "fixtures" / "tokenizers" / "unigram_spm.json";
}

// Counts the runs of the sessions it opens.
class CountingSession : public Session {
 public:
  CountingSession(std::shared_ptr<Session> inner, std::atomic<int>& runs) : inner_(std::move(inner)), runs_(runs) {}
  std::vector<ValueInfo> inputs() const override { return inner_->inputs(); }
  std::vector<ValueInfo> outputs() const override { return inner_->outputs(); }
  std::vector<std::string> providers() const override { return inner_->providers(); }
  std::vector<Tensor> run(const std::vector<std::string>& names, const Feed& feed) override {
    ++runs_;
    return inner_->run(names, feed);
  }

 private:
  std::shared_ptr<Session> inner_;
  std::atomic<int>& runs_;
};

class TextEmbedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(test::ort_library_path())) GTEST_SKIP() << "no ONNX Runtime library";
    set_ort_library_path(test::ort_library_path());
  }
  fs::path models() const { return scratch_.root() / "models"; }
  void seed(const std::string& key, const fs::path& from) {
    fs::path p = HubClient::cache_path(models(), REPO, FILES().at(key), REVISION);
    fs::create_directories(p.parent_path());
    fs::copy_file(from, p, fs::copy_options::overwrite_existing);
  }
  void seed_all(const std::string& model = "model_quantized.onnx") {
    seed("model", test::model_path("text_embed/" + model));
    seed("tokenizer", tokenizer_fixture());
  }
  std::unique_ptr<TextEmbedder> embedder(double min_free_gb = 1.0) {
    ModelHooks hooks;
    hooks.hub = &dead_hub_;
    hooks.monotonic = [now = now_] { return *now; };
    SessionMaker counting = [this](const std::string& path, int threads) -> std::shared_ptr<Session> {
      return std::make_shared<CountingSession>(cpu_sessions()(path, threads), runs_);
    };
    return std::make_unique<TextEmbedder>(models(), 1, min_free_gb, hooks, counting);
  }

  reelkit::testing::Scratch scratch_{"rk-text-embed"};
  // Nothing listens here: a download attempt fails instead of reaching a network.
  HubClient dead_hub_{"http://127.0.0.1:9"};
  std::atomic<int> runs_{0};
  std::shared_ptr<double> now_ = std::make_shared<double>(1000.0);  // the embedders' clock
};

std::vector<float> row(const Matrix& m, size_t i) { return std::vector<float>(m.row(i), m.row(i) + m.cols); }

void expect_near(const std::vector<float>& a, const std::vector<float>& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-5) << what << " at " << i;
}

// The model loads with no lock held: while one search loads it, whether it is loaded is
// answered at once, and a second search waits for that load and shares it. The load held the
// lock every call takes, so one that waited held every search of the agent behind it.
TEST_F(TextEmbedTest, ALoadHoldsNoLockAndASecondCallerSharesIt) {
  seed_all();
  util::Event entered, release;
  std::atomic<int> makes{0};
  ModelHooks hooks;
  hooks.hub = &dead_hub_;
  hooks.monotonic = [now = now_] { return *now; };
  SessionMaker held = [&](const std::string& path, int threads) {
    ++makes;
    entered.set();
    release.wait_for(reelkit::testing::kPatienceSeconds);
    return cpu_sessions()(path, threads);
  };
  TextEmbedder e(models(), 1, 1.0, hooks, held);
  auto first = std::async(std::launch::async, [&] { return e.embed_queries({"a"}); });
  ASSERT_TRUE(entered.wait_for(reelkit::testing::kPatienceSeconds));
  auto second = std::async(std::launch::async, [&] { return e.embed_queries({"b"}); });
  auto asked = std::async(std::launch::async, [&] { return e.loaded(); });
  const bool answered = asked.wait_for(std::chrono::duration<double>(reelkit::testing::kPatienceSeconds)) ==
                        std::future_status::ready;
  EXPECT_TRUE(answered) << "asking whether it is loaded waited for the load";
  if (answered) {
    EXPECT_FALSE(asked.get());
  }
  release.set();
  EXPECT_EQ(first.get().rows, 1u);
  EXPECT_EQ(second.get().rows, 1u);
  EXPECT_EQ(makes.load(), 1);
  EXPECT_TRUE(e.loaded());
}

TEST_F(TextEmbedTest, AnEmptyListLoadsNothing) {
  auto e = embedder();
  Matrix m = e->embed_passages({});
  EXPECT_EQ(m.rows, 0u);
  EXPECT_EQ(m.cols, DIM);
  EXPECT_FALSE(e->loaded());
}

TEST_F(TextEmbedTest, ThirtyThreeTextsRunTwiceAndKeepTheirOrder) {
  seed_all();
  auto e = embedder(1e9);  // a cached model needs no free-space check
  std::vector<std::string> texts;
  for (int i = 0; i < 33; ++i) texts.push_back("the hero raises his sword " + std::to_string(i));
  Matrix all = e->embed_passages(texts);
  EXPECT_EQ(runs_.load(), 2);
  ASSERT_EQ(all.rows, 33u);
  ASSERT_EQ(all.cols, DIM);
  for (size_t i : {size_t(0), size_t(17), size_t(32)}) {
    Matrix one = e->embed_passages({texts[i]});
    expect_near(row(all, i), row(one, 0), "row " + std::to_string(i));
    double n = 0;
    for (float v : row(one, 0)) n += double(v) * v;
    EXPECT_NEAR(std::sqrt(n), 1.0, 1e-5);
  }
}

TEST_F(TextEmbedTest, PrefixesTruncationAndPadding) {
  seed_all();
  auto e = embedder();
  std::string text = "a cat sitting on a red sofa";
  auto passage = row(e->embed_passages({text}), 0);
  auto query = row(e->embed_queries({text}), 0);
  EXPECT_NE(passage, query);
  expect_near(e->embed_query(text), query, "embed_query");
  // An empty text is the bare prefix, which has its own vector.
  auto empty = row(e->embed_passages({""}), 0);
  auto bare = row(e->embed({"passage: "}), 0);
  expect_near(empty, bare, "empty text");
  // Past 128 tokens nothing more counts.
  std::string full;
  for (int i = 0; i < 200; ++i) full += "cat dog ";
  expect_near(row(e->embed_passages({full}), 0), row(e->embed_passages({full + "sunset festival robot"}), 0),
              "truncated");
  // A short text padded among longer ones keeps its vector.
  auto alone = row(e->embed_passages({"rain"}), 0);
  auto padded = row(e->embed_passages({full, "rain", "a train passes"}), 1);
  expect_near(alone, padded, "padded");
}

TEST_F(TextEmbedTest, AModelWithoutTokenTypesRunsWithoutThatFeed) {
  seed_all("model_no_types.onnx");
  auto e = embedder();
  EXPECT_EQ(e->embed_queries({"x", "y"}).rows, 2u);
}

TEST_F(TextEmbedTest, AMissingPartIsFetchedAfterASpaceCheckAndAFailedLoadLoadsAgain) {
  seed("model", test::model_path("text_embed/model_quantized.onnx"));
  auto e = embedder(1e9);
  try {
    e->embed_passages({"x"});
    FAIL() << "expected a refusal";
  } catch (const LowDiskSpace& err) {
    EXPECT_NE(std::string(err.what()).find("downloading the text search model: needs 136.0 MB"), std::string::npos)
        << err.what();
  }
  EXPECT_FALSE(e->loaded());
  auto fine = embedder(1.0);
  // Room enough: the download itself is tried (and fails: no hub here), still nothing loaded.
  std::string failure;
  try {
    fine->embed_passages({"x"});
    FAIL() << "expected the download to fail";
  } catch (const std::exception& err) {
    failure = err.what();
  }
  EXPECT_FALSE(fine->loaded());
  seed("tokenizer", tokenizer_fixture());
  // A failed load is not tried again for a while: the same failure comes at once.
  *now_ += LOAD_RETRY_SEC - 1;
  try {
    fine->embed_queries({"x"});
    FAIL() << "expected the remembered failure";
  } catch (const std::exception& err) {
    EXPECT_EQ(std::string(err.what()), failure);
  }
  EXPECT_FALSE(fine->loaded());
  *now_ += 2;
  EXPECT_EQ(fine->embed_passages({"x"}).rows, 1u);
  EXPECT_TRUE(fine->loaded());
}

}  // namespace
}  // namespace reelkit::models::text_embed
