/*
 * Computes picture and text vectors with two ONNX sessions, "vision" and "text", that are fetched
 * by key from `halves_` when needed. Pictures are prepared in slices without the lock, then each
 * slice is run under `lock_`; texts go through the tokenizer and are run one by one. Both paths
 * choose the model's output with pick_output and scale the collected rows at the end. A session
 * must be fetched before `lock_` is taken, and the shared pointer then keeps it alive for the run.
 */
#include "reelkit/models/siglip.h"

#include <algorithm>
#include <stdexcept>

#include "reelkit/models/ort_session.h"
#include "reelkit/util/text.h"

namespace reelkit::models::siglip {

const std::map<std::string, std::string>& FILES() {
  static const std::map<std::string, std::string> files = {
      {"vision", "onnx/vision_model_fp16.onnx"},
      {"text", "onnx/text_model_fp16.onnx"},
      {"tokenizer", "tokenizer.json"},
  };
  return files;
}

std::vector<float> preprocess(std::string_view jpeg) { return squeezed_picture(jpeg, SIZE); }

// The fixed length gives every text run the same 1 x 64 input: 5 ids are followed by 59 zeros, and
// of 80 ids the last 16 are dropped.
std::vector<int64_t> text_ids(const tokenizer::Tokenizer& tok, std::string_view text) {
  auto ids = tok.encode(util::lower(text)).ids;
  return tokenizer::fit_ids(std::move(ids), MAX_TOKENS, 0);
}

Tensor pick_output(const Session& sess, const std::vector<Tensor>& outs) {
  // Names and tensors are matched by position, so the counts have to agree before any name is
  // looked up.
  auto infos = sess.outputs();
  if (infos.size() != outs.size())
    throw std::runtime_error("the model returned " + std::to_string(outs.size()) + " outputs for " +
                             std::to_string(infos.size()) + " names");
  if (outs.empty()) throw std::runtime_error("the model returned no output");
  for (size_t i = 0; i < infos.size(); ++i)
    if (infos[i].name == "pooler_output") return outs[i];
  return outs.back();
}

}  // namespace reelkit::models::siglip

namespace reelkit::models {

namespace {
constexpr const char* LOGGER = "reelkit.providers.siglip";
constexpr const char* PURPOSE = "downloading the visual search model";
}  // namespace

// source_ and halves_ read the member hooks_, not the parameter, which has been moved from by
// then. This relies on hooks_ being declared before both of them.
SiglipEmbedder::SiglipEmbedder(std::filesystem::path models_dir, int threads, double min_free_gb, int idle_unload_sec,
                               ModelHooks hooks)
    : models_dir_(std::move(models_dir)),
      threads_(threads),
      min_free_gb_(min_free_gb),
      idle_unload_sec_(idle_unload_sec),
      hooks_(std::move(hooks)),
      source_(hooks_.source.value_or(ModelSource{siglip::REPO, siglip::REVISION})),
      halves_(hooks_.monotonic) {}

std::string SiglipEmbedder::file(const std::string& key) {
  const HubClient& hub = hooks_.hub ? *hooks_.hub : default_hub();
  // The space asked for is the same whichever file is fetched: 750 x 1048576 = 786432000 bytes,
  // with min_free_gb_ passed alongside. An unknown key throws std::out_of_range from at().
  DownloadNeed need{models_dir_, siglip::DOWNLOAD_MB * 1048576LL, min_free_gb_, PURPOSE};
  return model_file(source_, siglip::FILES().at(key), need, LOGGER, hub);
}

std::shared_ptr<Session> SiglipEmbedder::session(const std::string& key) {
  return halves_.get(key, [&] {
    // Half precision on the processor turns every graph optimisation off: the optimiser
    // breaks the float16 text graph.
    return create_session(file(key), threads_, key == "vision", true,
                          ExampleShapes{{"pixel_values", {1, 3, siglip::SIZE, siglip::SIZE}}});
  });
}

Matrix SiglipEmbedder::embed_images(const std::vector<std::string>& jpegs, size_t batch) {
  Matrix out;
  out.cols = siglip::EMBED_DIM;
  if (jpegs.empty()) return out;
  // Checked after the empty list, so no pictures with a batch of 0 still returns normally. Zero
  // would keep the loop below from advancing.
  if (batch < 1) throw std::invalid_argument("batch must be at least 1");
  const size_t plane = size_t(3) * siglip::SIZE * siglip::SIZE;
  std::vector<Matrix> parts;
  // Forty pictures in batches of 16 make slices of 16, 16 and 8. The lock is released between
  // slices, so another caller's run can come in between.
  for (size_t start = 0; start < jpegs.size(); start += batch) {
    size_t n = std::min(batch, jpegs.size() - start);
    auto stacked = stack_pictures(jpegs, start, n, plane, siglip::preprocess);
    std::vector<int64_t> shape{int64_t(n), 3, siglip::SIZE, siglip::SIZE};
    // Fetched anew for each slice, as the half may have been unloaded since the last one, and
    // before the lock, because a load must not happen with lock_ held.
    auto sess = session("vision");
    std::lock_guard g(lock_);
    auto input = sess->inputs().at(0);
    // The tensor's element type has to match what the loaded graph declares, so it is read from
    // the session instead of assumed.
    Tensor t =
        input.element == ElementType::Float16 ? Tensor::of_float16(shape, stacked) : Tensor::of_floats(shape, stacked);
    Feed feed;
    feed.emplace(input.name, std::move(t));
    auto outs = sess->run({}, feed);
    parts.push_back(rows_of(siglip::pick_output(*sess, outs)));
  }
  for (auto& p : parts) out.append(p);
  normalise_rows(out);
  return out;
}

Matrix SiglipEmbedder::embed_text(const std::vector<std::string>& texts) {
  Matrix out;
  out.cols = siglip::EMBED_DIM;
  std::shared_ptr<tokenizer::Tokenizer> tok;
  {
    // This block ends before session("text") is called, since that call must not be made with
    // lock_ held. The copied pointer lets the tokenizer be used afterwards.
    std::lock_guard g(lock_);
    if (!tokenizer_)
      halves_.load("tokenizer", [&] {
        tokenizer_ = std::make_shared<tokenizer::Tokenizer>(tokenizer::Tokenizer::from_file(file("tokenizer")));
      });
    tok = tokenizer_;
  }
  auto sess = session("text");
  {
    // Held for the whole list, unlike the picture path: a long list of texts keeps other runs
    // waiting until it is done.
    std::lock_guard g(lock_);
    bool first = true;
    for (const auto& text : texts) {
      auto ids = siglip::text_ids(*tok, text);
      Feed feed;
      feed.emplace("input_ids", Tensor::of_int64({1, int64_t(ids.size())}, ids));
      auto rows = rows_of(siglip::pick_output(*sess, sess->run({}, feed)));
      if (rows.rows < 1) throw std::runtime_error("the text model returned no row");
      // The width comes from the model's first row; EMBED_DIM stands only when there are no texts.
      if (first) out.cols = rows.cols;
      first = false;
      out.data.insert(out.data.end(), rows.row(0), rows.row(0) + rows.cols);
      ++out.rows;
    }
  }
  normalise_rows(out);
  return out;
}

void SiglipEmbedder::load_ahead() { session("vision"); }

// Without an argument the limit is the constructor's idle time, 300 seconds by default; an
// explicit 0 is used as given.
void SiglipEmbedder::unload_idle(std::optional<double> older_than) {
  halves_.unload_idle(older_than.value_or(double(idle_unload_sec_)));
}

// A run in progress holds its own shared pointer, so its session lives until that run ends.
// tokenizer_ is a separate member and is kept.
void SiglipEmbedder::unload() { halves_.unload_all(); }

bool SiglipEmbedder::loaded(const std::string& key) const { return halves_.loaded(key); }

}  // namespace reelkit::models
