#include "reelkit/search/intent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <thread>

#include "reelkit/util/text.h"
#include "tests/support/support.h"

namespace reelkit::search {
namespace {

// A deterministic stand-in for a text model: hashed letter trigrams of the lower-cased text,
// normalised, so similar wordings land close together.
class TrigramModel : public BatchQueryEmbedder {
 public:
  explicit TrigramModel(std::string id = "e5-small-multilingual-q8") : id_(std::move(id)) {}
  std::string model_id() const override { return id_; }
  std::vector<float> embed_query(const std::string& text) override {
    ++single_calls;
    if (fail) throw std::runtime_error("model server did not start");
    return vec(text);
  }
  std::vector<std::vector<float>> embed_queries(const std::vector<std::string>& texts) override {
    ++batch_calls;
    if (fail) throw std::runtime_error("model server did not start");
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(vec(t));
    return out;
  }
  static std::vector<float> vec(const std::string& text) {
    std::vector<float> v(64, 0.0f);
    const std::string s = "  " + util::lower(text) + "  ";
    for (size_t i = 0; i + 3 <= s.size(); ++i) v[std::hash<std::string>{}(s.substr(i, 3)) % 64] += 1.0f;
    double n = 0;
    for (float x : v) n += double(x) * x;
    for (float& x : v) x = float(x / std::sqrt(std::max(n, 1e-12)));
    return v;
  }
  bool fail = false;
  int single_calls = 0;
  int batch_calls = 0;

 private:
  std::string id_;
};

// Only embed_query: the examples are embedded one by one.
class SingleModel : public QueryEmbedder {
 public:
  std::string model_id() const override { return ""; }
  std::vector<float> embed_query(const std::string& text) override {
    ++calls;
    return TrigramModel::vec(text);
  }
  int calls = 0;
};

TEST(Intent, TrainsOnShippedExamplesAndSeparatesThem) {
  DialogueIntent intent;  // the examples file of the source tree
  TrigramModel model;
  EXPECT_GT(intent.dialogue_probability(&model, "thank you"), 0.5);
  EXPECT_GT(intent.dialogue_probability(&model, "motivational speech"), 0.5);
  EXPECT_LT(intent.dialogue_probability(&model, "red sky"), 0.5);
  EXPECT_LT(intent.dialogue_probability(&model, "sunset over the city"), 0.5);
  EXPECT_EQ(intent.trainings(), 1);
  EXPECT_EQ(model.batch_calls, 1);
}

TEST(Intent, DefaultsWithoutEmbedderOrText) {
  reelkit::testing::Scratch dir("rk-intent");
  DialogueIntent intent(dir / "missing.json");
  TrigramModel model;
  EXPECT_EQ(intent.dialogue_probability(nullptr, "thank you"), DEFAULT_DIALOGUE);
  EXPECT_EQ(intent.dialogue_probability(&model, "   "), DEFAULT_DIALOGUE);
  EXPECT_EQ(model.batch_calls + model.single_calls, 0);
}

TEST(Intent, MissingFileThenPresentTrains) {
  reelkit::testing::Scratch dir("rk-intent");
  DialogueIntent intent(dir / "examples.json");
  TrigramModel model;
  EXPECT_EQ(intent.dialogue_probability(&model, "thank you"), DEFAULT_DIALOGUE);
  EXPECT_EQ(intent.dialogue_probability(&model, "thank you"), DEFAULT_DIALOGUE);
  EXPECT_EQ(intent.trainings(), 0);
  reelkit::testing::write_text(dir / "examples.json", R"({"dialogue": ["thank you", "sorry"]})");
  EXPECT_EQ(intent.dialogue_probability(&model, "thank you"), DEFAULT_DIALOGUE);  // no "visual" list
  reelkit::testing::write_text(dir / "examples.json", "not json");
  EXPECT_EQ(intent.dialogue_probability(&model, "thank you"), DEFAULT_DIALOGUE);
  reelkit::testing::write_text(dir / "examples.json",
                               R"({"dialogue": ["thank you", "sorry about that"], "visual": ["red sky", "blue sea"]})");
  EXPECT_GT(intent.dialogue_probability(&model, "thank you"), 0.5);
  EXPECT_EQ(intent.trainings(), 1);
}

TEST(Intent, OneModelPerModelIdAndQuestionMarkForNone) {
  reelkit::testing::Scratch dir("rk-intent");
  reelkit::testing::write_text(dir / "e.json", R"({"dialogue": ["thank you"], "visual": ["red sky"]})");
  DialogueIntent intent(dir / "e.json");
  TrigramModel a("e5-small-multilingual-q8"), b("qwen3-emb-0.6b-q8");
  SingleModel none;
  intent.dialogue_probability(&a, "x y");
  intent.dialogue_probability(&b, "x y");
  intent.dialogue_probability(&a, "x z");
  EXPECT_EQ(intent.trainings(), 2);
  intent.dialogue_probability(&none, "thank you");
  EXPECT_EQ(intent.trainings(), 3);
  EXPECT_EQ(none.calls, 3);  // two examples one by one, then the query
  EXPECT_EQ(intent.model(none).get(), intent.model(none).get());
}

TEST(Intent, FailingModelIsRememberedForAWhile) {
  reelkit::testing::Scratch dir("rk-intent");
  reelkit::testing::write_text(dir / "e.json", R"({"dialogue": ["thank you"], "visual": ["red sky"]})");
  double now = 100.0;
  DialogueIntent intent(dir / "e.json", [&] { return now; });
  TrigramModel model("qwen3-emb-0.6b-q8");
  model.fail = true;
  EXPECT_EQ(intent.dialogue_probability(&model, "thank you"), DEFAULT_DIALOGUE);
  EXPECT_EQ(model.batch_calls, 1);
  now += FAILURE_PAUSE_SEC - 1;
  EXPECT_EQ(intent.dialogue_probability(&model, "thank you"), DEFAULT_DIALOGUE);
  EXPECT_EQ(model.batch_calls, 1);  // not retried while the failure is fresh
  model.fail = false;
  now += 2;
  EXPECT_GT(intent.dialogue_probability(&model, "thank you"), 0.5);
  EXPECT_EQ(model.batch_calls, 2);
  // A query embedding that fails after training is remembered too.
  model.fail = true;
  EXPECT_EQ(intent.dialogue_probability(&model, "hello"), DEFAULT_DIALOGUE);
  const int calls = model.single_calls;
  EXPECT_EQ(intent.dialogue_probability(&model, "hello"), DEFAULT_DIALOGUE);
  EXPECT_EQ(model.single_calls, calls);
}

TEST(Intent, ConcurrentFirstCallersShareOneTraining) {
  DialogueIntent intent;
  TrigramModel model;
  std::vector<std::thread> threads;
  std::vector<double> got(6);
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = intent.dialogue_probability(&model, "thank you so much"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(intent.trainings(), 1);
  for (double p : got) EXPECT_EQ(p, got[0]);
}

TEST(Intent, TrainingFoldsStandardisationIntoWeights) {
  // Mirror-image examples around their mean: the mean itself reads as exactly undecided.
  const auto m = train_intent({{2.0f, 1.0f}, {0.0f, 1.0f}}, {1.0f, 0.0f});
  EXPECT_NEAR(m.probability({1.0f, 1.0f}), 0.5, 1e-6);
  EXPECT_GT(m.probability({2.0f, 1.0f}), 0.9);
  EXPECT_LT(m.probability({0.0f, 1.0f}), 0.1);
  // Standardising by one scale: doubling the spread of the data leaves predictions on the
  // examples unchanged.
  const auto wide = train_intent({{3.0f, 1.0f}, {-1.0f, 1.0f}}, {1.0f, 0.0f});
  EXPECT_NEAR(wide.probability({3.0f, 1.0f}), m.probability({2.0f, 1.0f}), 1e-5);
  EXPECT_THROW(m.probability({1.0f}), std::runtime_error);
}

TEST(Intent, NamesReadAsSomeone) {
  const std::vector<std::string> names = {"mara", "TOM"};
  EXPECT_EQ(without_names("Mara yelling", names), "someone yelling");
  EXPECT_EQ(without_names("Mara Tom fighting", names), "someone fighting");
  EXPECT_EQ(without_names("mara and tom arguing", names), "someone and someone arguing");
  EXPECT_EQ(without_names("tomato maras tom2", names), "tomato maras someone2");
  EXPECT_EQ(without_names("someone someone waves", {}), "someone waves");
  EXPECT_EQ(without_names("o'neil runs", {"o'neil"}), "o'neil runs");
}

}  // namespace
}  // namespace reelkit::search
