// The search warm-up the agent runs: nothing is loaded while the index holds nothing to search,
// a model whose files are not there is never asked for, and the full warm-up's steps warm the
// re-ranker and, unless the Dialogue tab asks, the picture and video re-rank models.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "reelkit/api/state.h"
#include "reelkit/app/search_setup.h"
#include "reelkit/index/database.h"
#include "reelkit/search/providers.h"
#include "reelkit/util/crypto.h"
#include "tests/support/support.h"

namespace reelkit::app {
namespace {

// Keeps each call as "query|first text|number of texts" and gives every text a score of zero.
class CountingReranker : public search::Reranker {
 public:
  std::vector<double> scores(const std::string& q, const std::vector<std::string>& texts) override {
    // The first text is read only if there is one, so an empty list is noted as "query||0".
    calls.push_back(q + "|" + (texts.empty() ? "" : texts[0]) + "|" + std::to_string(texts.size()));
    return std::vector<double>(texts.size(), 0.0);
  }
  std::vector<std::string> calls;
};

// An image and text model that notes the texts it embeds. Its answers have one row of four numbers
// for each input.
class TextCounter : public models::ImageEmbedder {
 public:
  std::string model_id() const override { return "pe-core"; }
  models::Matrix embed_text(const std::vector<std::string>& texts) override {
    for (const auto& t : texts) texts_seen.push_back(t);
    return models::Matrix{texts.size(), 4, std::vector<float>(texts.size() * 4, 0.5f)};
  }
  models::Matrix embed_images(const std::vector<std::string>& jpegs) override {
    return models::Matrix{jpegs.size(), 4, std::vector<float>(jpegs.size() * 4, 0.5f)};
  }
  std::vector<std::string> texts_seen;
};

// A query model that notes its queries and always answers with the same vector of length one.
class QueryCounter : public search::QueryEmbedder {
 public:
  std::string model_id() const override { return "video-embed"; }
  std::vector<float> embed_query(const std::string& text) override {
    queries.push_back(text);
    return {1.0f, 0.0f, 0.0f, 0.0f};
  }
  std::vector<std::string> queries;
};

// Hands the warmer its models. The two quick-search models are only counted and come back as null,
// so a test sees that one was asked for without any being loaded. The re-ranker and the video
// ranker are real objects whose calls can be read back.
class Providers : public search::SearchProviders {
 public:
  std::shared_ptr<models::ImageEmbedder> embedder() override {
    ++asked["pictures"];
    return nullptr;
  }
  std::shared_ptr<search::QueryEmbedder> text_embedder() override {
    ++asked["meaning"];
    return nullptr;
  }
  std::shared_ptr<search::Reranker> reranker() override { return reranker_; }
  std::shared_ptr<const search::VideoRanker> video_ranker() override { return video_; }
  // A part that is not in the map is answered with nullopt, meaning not known, which differs from
  // false.
  std::optional<bool> installed(const std::string& part) override {
    auto it = there.find(part);
    return it == there.end() ? std::nullopt : std::optional<bool>(it->second);
  }
  std::shared_ptr<CountingReranker> reranker_ = std::make_shared<CountingReranker>();
  std::shared_ptr<TextCounter> pe = std::make_shared<TextCounter>();
  std::shared_ptr<QueryCounter> vle = std::make_shared<QueryCounter>();
  // Built from pe and vle, so it has to be declared after them: members are initialised in the
  // order they are declared.
  std::shared_ptr<search::VideoRanker> video_ = std::make_shared<search::VideoRanker>(pe, vle);
  std::map<std::string, bool> there;
  std::map<std::string, int> asked;
};

// A fresh data folder, database and empty indexes for each test. The warmer is declared last and
// so destroyed first, before the state it was made from.
class WarmUp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set first, because the database path is taken from the settings two lines down.
    state.settings.data_dir = scratch / "data";
    std::filesystem::create_directories(state.settings.data_dir);
    state.db = std::make_shared<index::Database>(state.settings.db_path());
    state.visual = std::make_shared<search::VisualIndex>();
    state.semantic = std::make_shared<search::SemanticIndex>();
    state.search_models = providers;
    warmer = make_warmer(state);
  }
  // Puts one spoken line into the database, enough for the index to count as holding something.
  // The rows go in parent first: the file names its library and the utterance names its file.
  void add_line() {
    state.db->session([](index::Connection& c) {
      const std::string lib = util::uuid4(), file = util::uuid4();
      c.execute("INSERT INTO libraries (id, name, root_path) VALUES (?, 'l', '/m')", {lib});
      c.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes, kind) "
                "VALUES (?, ?, '/m/a.mkv', 'fp', 1, 'video')",
                {file, lib});
      c.execute("INSERT INTO utterances (id, asset_id, start_sec, end_sec, text, source) "
                "VALUES (?, ?, 1.0, 2.0, 'a person walks', 'transcript')",
                {util::uuid4(), file});
    });
  }
  // Lists the steps without running them. said = true is the Dialogue tab's case.
  std::vector<std::string> step_names(bool said) {
    std::vector<std::string> out;
    for (const auto& [name, _] : warmer->steps(said)) out.push_back(name);
    return out;
  }
  reelkit::testing::Scratch scratch;
  api::AppState state;
  std::shared_ptr<Providers> providers = std::make_shared<Providers>();
  std::shared_ptr<api::Warmer> warmer;
};

TEST_F(WarmUp, AnEmptyIndexWarmsNothing) {
  warmer->quick_search();
  EXPECT_TRUE(providers->asked.empty()) << "no model is even made";
  EXPECT_TRUE(step_names(false).empty());
  EXPECT_TRUE(step_names(true).empty());
}

TEST_F(WarmUp, OnlyModelsWhoseFilesAreThereAreAskedFor) {
  add_line();
  struct Case {
    const char* what;
    std::map<std::string, bool> there;
    std::map<std::string, int> asked;
  };
  // Only a plain "not there" keeps a model from being asked for; a part whose state is not known
  // is still asked for.
  const Case cases[] = {
      {"neither there", {{"pictures", false}, {"meaning", false}}, {}},
      {"the text model there", {{"pictures", false}, {"meaning", true}}, {{"meaning", 1}}},
      {"both there", {{"pictures", true}, {"meaning", true}}, {{"pictures", 1}, {"meaning", 1}}},
      {"not known: asked as before", {}, {{"pictures", 1}, {"meaning", 1}}},
  };
  for (const auto& c : cases) {
    providers->there = c.there;
    // The counts add up over calls, so they are emptied before each case. One warmer serves all
    // cases and must look at what is installed afresh each time.
    providers->asked.clear();
    warmer->quick_search();
    EXPECT_EQ(providers->asked, c.asked) << c.what;
  }
}

TEST_F(WarmUp, StepsWarmTheRerankerAndThePictureRerankModels) {
  add_line();
  EXPECT_EQ(step_names(false), (std::vector<std::string>{"reranker", "picture re-rank", "video re-rank"}));
  EXPECT_EQ(step_names(true), std::vector<std::string>{"reranker"});
  // Listing the steps above ran nothing, so the single entries checked below all come from this
  // loop.
  for (auto& [name, step] : warmer->steps(false)) step();
  // The warm-up query is "a", scored against one text that is also "a".
  EXPECT_EQ(providers->reranker_->calls, std::vector<std::string>{"a|a|1"});
  EXPECT_EQ(providers->pe->texts_seen, std::vector<std::string>{"a"});
  EXPECT_EQ(providers->vle->queries, std::vector<std::string>{"a"});
  // Without enhanced search there is nothing to warm beyond the quick search.
  providers->reranker_ = nullptr;
  // With no video ranker both the picture and the video re-rank steps go, and with no re-ranker
  // its own step goes. The same warmer must notice this, so it cannot keep the models it was given
  // earlier.
  providers->video_ = nullptr;
  EXPECT_TRUE(step_names(false).empty());
}

}  // namespace
}  // namespace reelkit::app
