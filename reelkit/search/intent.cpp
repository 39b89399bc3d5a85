/*
 * Scores how likely a query asks for spoken words, and answers with a fixed default when it can't
 * tell. A scoring call first looks for a recent failure of the same text model, then fetches or
 * trains that model's regression, embeds the query with the given names masked, and puts the
 * vector through the logistic function. Training embeds the labelled texts with the same embedder,
 * so weights and query vectors share one space. The trained models, the failure pauses and the
 * training count are shared between threads under one mutex.
 */
#include "reelkit/search/left_out.h"
#include "reelkit/search/intent.h"

#include <unistd.h>

#include <Eigen/Dense>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "reelkit/search/visual.h"
#include "reelkit/util/data_files.h"
#include "reelkit/util/log.h"
#include "reelkit/util/text.h"

namespace reelkit::search {
namespace {

util::Logger logger() { return util::get_logger("reelkit.search.intent"); }

// Raised by the text model itself (as opposed to the examples file).
struct EmbedFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Row i belongs to text i, whether the texts go out in one batch or one by one. Every failure
// leaves as EmbedFailed, which lets model() pause for the embedder's failures alone.
std::vector<std::vector<float>> embed_all(QueryEmbedder& embedder, const std::vector<std::string>& texts) {
  try {
    if (auto* batch = dynamic_cast<BatchQueryEmbedder*>(&embedder)) return batch->embed_queries(texts);
    std::vector<std::vector<float>> rows;
    rows.reserve(texts.size());
    for (const auto& t : texts) rows.push_back(embedder.embed_query(t));
    return rows;
  } catch (const std::exception& e) {
    throw EmbedFailed(e.what());
  }
}

std::vector<std::string> read_array(const nlohmann::json& data, const char* key) {
  if (!data.is_object() || !data.contains(key) || !data[key].is_array())
    throw std::runtime_error(std::string("the examples file has no \"") + key + "\" list");
  std::vector<std::string> out;
  for (const auto& v : data[key]) out.push_back(v.get<std::string>());
  return out;
}

// Embedders without an id all share the key "?", and with it one trained model and one pause.
std::string model_key(const QueryEmbedder& embedder) {
  std::string id = embedder.model_id();
  return id.empty() ? "?" : id;
}

}  // namespace

std::filesystem::path default_examples_path() { return util::data_file_path("intent_examples.json"); }

double IntentModel::probability(const std::vector<float>& v) const {
  if (v.size() != w.size())
    throw std::runtime_error("query vector has " + std::to_string(v.size()) + " values, the intent model " +
                             std::to_string(w.size()));
  double z = b;
  for (size_t i = 0; i < v.size(); ++i) z += double(v[i]) * double(w[i]);
  return 1.0 / (1.0 + std::exp(-z));
}

IntentModel train_intent(const std::vector<std::vector<float>>& rows, const std::vector<float>& labels, int steps,
                         double l2) {
  const Eigen::Index n = Eigen::Index(rows.size());
  if (n == 0 || labels.size() != rows.size()) throw std::runtime_error("no labelled examples to train on");
  const Eigen::Index d = Eigen::Index(rows[0].size());
  Eigen::MatrixXd x(n, d);
  for (Eigen::Index i = 0; i < n; ++i) {
    if (Eigen::Index(rows[size_t(i)].size()) != d) throw std::runtime_error("example vectors differ in width");
    for (Eigen::Index j = 0; j < d; ++j) x(i, j) = rows[size_t(i)][size_t(j)];
  }
  Eigen::VectorXd y(n);
  for (Eigen::Index i = 0; i < n; ++i) y(i) = labels[size_t(i)];

  const Eigen::RowVectorXd mean = x.colwise().mean();
  x.rowwise() -= mean;
  // The columns are centred by now, so this root mean square is the spread of all entries
  // together. The floor matters when all rows are equal: sigma is 0 and scale 1e6, but the centred
  // entries stay 0.
  const double sigma = std::sqrt(x.array().square().mean());
  const double scale = 1.0 / std::max(sigma, 1e-06);
  x *= scale;

  // Float32 weights as the regression keeps them; the arithmetic in doubles.
  Eigen::VectorXf w = Eigen::VectorXf::Zero(d);
  double b = 0.0;
  // From zero weights every first p is 0.5. With three examples labelled 1 and one labelled 0, g
  // averages -0.25 and b moves to 0.125. The l2 term shrinks w only, not b, and both updates use
  // the g computed before either changed.
  for (int s = 0; s < steps; ++s) {
    const Eigen::VectorXd z = (x * w.cast<double>()).array() + b;
    const Eigen::VectorXd p = (1.0 / (1.0 + (-z.array()).exp())).matrix();
    const Eigen::VectorXd g = p - y;
    const Eigen::VectorXd grad = x.transpose() * g / double(n) + l2 * w.cast<double>();
    w = (w.cast<double>() - 0.5 * grad).cast<float>();
    b = b - 0.5 * g.mean();
  }
  IntentModel m;
  const Eigen::VectorXf ws = (w.cast<double>() * scale).cast<float>();
  m.w.assign(ws.data(), ws.data() + d);
  // (v - mean) * scale . w + b equals v . ws + (b - mean . ws), so the centring moves into the
  // bias. It uses the rounded ws, the same weights the model stores.
  m.b = b - mean.dot(ws.cast<double>().transpose());
  return m;
}

// With the names "anna" and "smith", "Anna Smith laughs" becomes "someone someone laughs", then
// "someone laughs". A name is compared with one letter run at a time, so a full name has to come
// as separate entries.
std::string without_names(const std::string& q, const std::vector<std::string>& names) {
  static const util::Regex letters("[^\\W\\d_]+");
  static const util::Regex repeats("\\bsomeone(?:\\s+someone)+\\b");
  std::set<std::string> known;
  for (const auto& n : names) known.insert(util::casefold(n));
  std::string out;
  size_t pos = 0;
  if (!known.empty()) {
    for (const auto& m : letters.finditer(q)) {
      out += q.substr(pos, m.start - pos);
      const std::string word = m.str();
      out += known.count(util::casefold(word)) ? "someone" : word;
      pos = m.end;
    }
  }
  out += q.substr(pos);
  return repeats.sub(out, "someone");
}

DialogueIntent::DialogueIntent(std::filesystem::path examples, Clock clock)
    : examples_(std::move(examples)), clock_(clock ? std::move(clock) : Clock(monotonic_seconds)) {}

int DialogueIntent::trainings() const {
  std::lock_guard<std::mutex> g(lock_);
  return trainings_;
}

std::shared_ptr<const IntentModel> DialogueIntent::model(QueryEmbedder& embedder) {
  const std::string key = model_key(embedder);
  std::lock_guard<std::mutex> g(lock_);
  if (auto it = models_.find(key); it != models_.end()) return it->second;
  // A caller that waited here behind a failing training finds the failure, not another try.
  if (auto f = failed_.find(key); f != failed_.end() && clock_() < f->second.first)
    throw std::runtime_error(f->second.second + " (not retried for a moment)");

  std::ifstream in(examples_, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + examples_.string());
  std::stringstream buf;
  buf << in.rdbuf();
  nlohmann::json data;
  try {
    data = nlohmann::json::parse(buf.str());
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(examples_.string() + " is not JSON: " + e.what());
  }
  std::vector<std::string> texts = read_array(data, "dialogue");
  // Labels grow in step with texts: 1 for each dialogue line, then 0 for each visual one.
  std::vector<float> y(texts.size(), 1.0f);
  for (auto& t : read_array(data, "visual")) {
    texts.push_back(std::move(t));
    y.push_back(0.0f);
  }
  std::vector<std::vector<float>> x;
  try {
    x = embed_all(embedder, texts);
  } catch (const EmbedFailed& e) {
    // Only embedding failures start a pause; an unreadable or malformed examples file is read
    // again on the next call. A failure at 100 s blocks until 130 s, when the next call tries
    // again.
    failed_[key] = {clock_() + FAILURE_PAUSE_SEC, e.what()};
    throw;
  }
  // Any difference in count is refused, as vectors and labels are paired by position.
  if (x.size() != texts.size()) throw std::runtime_error("the text model returned too few vectors");
  auto model = std::make_shared<const IntentModel>(train_intent(x, y));
  models_[key] = model;
  failed_.erase(key);
  ++trainings_;
  logger()->info("query intent model ready for {} ({} examples)", key, texts.size());
  return model;
}

double DialogueIntent::dialogue_probability(QueryEmbedder* embedder, const std::string& q,
                                            const std::vector<std::string>& names) {
  if (!embedder || util::strip(q).empty()) return DEFAULT_DIALOGUE;
  const std::string key = model_key(*embedder);
  {
    // The lock must be released before model() below, which takes the same non-recursive mutex.
    std::lock_guard<std::mutex> g(lock_);
    if (auto f = failed_.find(key); f != failed_.end() && clock_() < f->second.first) {
      logger()->debug("query intent unavailable: {} (not retried for a moment)", f->second.second);
      return DEFAULT_DIALOGUE;
    }
  }
  try {
    const auto m = model(*embedder);
    std::vector<float> v;
    try {
      v = embedder->embed_query(without_names(q, names));
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> g(lock_);
      // This pause also holds back a model already trained: the check at the top returns the
      // default before model() is asked.
      failed_[key] = {clock_() + FAILURE_PAUSE_SEC, e.what()};
      throw;
    }
    return m->probability(v);
  } catch (const std::exception& e) {
    log_unavailable("reelkit.search.intent", "query intent", e);
    return DEFAULT_DIALOGUE;
  }
}

DialogueIntent& shared_intent() {
  // Built on the first call, which C++ makes safe between threads; the examples are read only when
  // a model is first needed.
  static DialogueIntent instance;
  return instance;
}

}  // namespace reelkit::search
