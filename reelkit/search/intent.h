// Dialogue intent: how much a search reads as being about what is said (1) rather than what is
// seen (0), from a tiny logistic regression over the query's meaning vector. The regression is
// trained at first use, once per text model, on the labelled example queries of
// "intent_examples.json" (shipped beside this module), and kept for the life of the object.
//
// `DialogueIntent` owns the trained models and one lock: the lock guards the model map and the
// training, so concurrent first callers wait and then share the trained model; later callers
// hold it only for the look-up. Query embedding and prediction run outside the lock. All
// methods are thread-safe. A failure never reaches the caller: it logs a warning and the
// search goes on with DEFAULT_DIALOGUE.
//
// A failing text model (a served embedder whose server will not start) is remembered for
// FAILURE_PAUSE_SEC per model id: searches in that time get DEFAULT_DIALOGUE at once instead
// of queueing behind the training lock for another server start.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/search/embedders.h"

namespace reelkit::search {

inline constexpr double DEFAULT_DIALOGUE = 0.2;
inline constexpr double FAILURE_PAUSE_SEC = 30.0;
inline constexpr int INTENT_STEPS = 400;
inline constexpr double INTENT_L2 = 0.001;

// The examples file that ships with the agent: beside the program when installed, else in the
// source tree this build came from.
std::filesystem::path default_examples_path();

struct IntentModel {
  std::vector<float> w;
  double b = 0.0;
  // 1 / (1 + e^-(v . w + b)); v must have w's width.
  double probability(const std::vector<float>& v) const;
};

// Full-batch gradient descent on the logistic loss over standardised vectors (one mean per
// column, one scale for all entries); the standardisation is folded into the returned weights
// so the model applies to raw query vectors. `x` is n rows of d values, `y` 1.0 said, 0.0 seen.
IntentModel train_intent(const std::vector<std::vector<float>>& x, const std::vector<float>& y,
                         int steps = INTENT_STEPS, double l2 = INTENT_L2);

// `q` with every letter run whose case-folded form is one of `names` replaced by "someone",
// then runs of "someone" separated by white space made one.
std::string without_names(const std::string& q, const std::vector<std::string>& names);

class DialogueIntent {
 public:
  using Clock = std::function<double()>;  // monotonic seconds
  explicit DialogueIntent(std::filesystem::path examples = default_examples_path(), Clock clock = {});

  // 0..1; DEFAULT_DIALOGUE without an embedder, for a blank query, or on any failure.
  double dialogue_probability(QueryEmbedder* embedder, const std::string& q,
                              const std::vector<std::string>& names = {});

  // The model for the embedder's id ("?" when it has none), trained when missing. Throws.
  std::shared_ptr<const IntentModel> model(QueryEmbedder& embedder);

  // How many models have been trained (for tests and the benchmark).
  int trainings() const;

 private:
  std::filesystem::path examples_;
  Clock clock_;
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<const IntentModel>> models_;
  std::map<std::string, std::pair<double, std::string>> failed_;  // id -> (until, message)
  int trainings_ = 0;
};

// The agent's one instance (examples at default_examples_path()).
DialogueIntent& shared_intent();

}  // namespace reelkit::search
