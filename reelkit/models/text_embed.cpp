/*
 * Turns texts into unit-length vectors with a tokenizer and an ONNX model that are loaded on first
 * need. The public calls add a prefix and go through embed(), which works slice by slice: get the
 * loaded model, tokenise and run under one lock, then pool outside it. A second lock guards the
 * load state, so one thread loads while others wait for the outcome. A finished load is published
 * whole and then shared by later calls.
 */
#include "reelkit/models/text_embed.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>

namespace reelkit::models::text_embed {

namespace {
constexpr const char* LOGGER = "reelkit.providers.text_embed";
constexpr const char* PURPOSE = "downloading the text search model";

std::vector<std::string> prefixed(const char* prefix, const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(prefix + t);
  return out;
}
}  // namespace

const std::map<std::string, std::string>& FILES() {
  static const std::map<std::string, std::string> files = {
      {"model", "onnx/model_quantized.onnx"},
      {"tokenizer", "tokenizer.json"},
  };
  return files;
}

// The mask must hold texts * tokens entries; its length is not checked here. Example: token rows
// (2,0), (4,8) and a padded third give the mean (3,4), whose length is 5, so the result is
// (0.6,0.8).
Matrix mean_pool(const Tensor& hidden, const std::vector<int64_t>& mask, size_t texts, size_t tokens) {
  const auto& shape = hidden.shape();
  if (shape.size() != 3 || size_t(shape[0]) != texts || size_t(shape[1]) != tokens)
    throw std::runtime_error("the text model's hidden states have an unexpected shape");
  size_t width = size_t(shape[2]);
  // The hidden states are the largest buffer of a run: read them in place when they are float32.
  std::vector<float> converted;
  // The span views either the tensor's own buffer or `converted`, which is declared out here so
  // that it outlives the branch filling it.
  std::span<const float> h;
  if (hidden.type() == ElementType::Float) {
    h = hidden.view<float>();
  } else {
    converted = hidden.to_floats();
    h = converted;
  }
  // Checked before the pointer arithmetic below, which trusts the shape and would otherwise read
  // past the buffer.
  if (h.size() != texts * tokens * width) throw std::runtime_error("the text model's hidden states are cut short");
  Matrix out;
  out.rows = texts;
  out.cols = width;
  out.data.assign(texts * width, 0.0f);
  for (size_t i = 0; i < texts; ++i) {
    float* row = out.row(i);
    float real = 0.0f;
    for (size_t t = 0; t < tokens; ++t) {
      float m = static_cast<float>(mask[i * tokens + t]);
      // Padding tokens add nothing to the sum or the count, so a text's mean does not take in the
      // padding of its slice.
      if (m == 0.0f) continue;
      real += m;
      const float* src = h.data() + (i * tokens + t) * width;
      for (size_t k = 0; k < width; ++k) row[k] += src[k] * m;
    }
    // With no real token the sum is all zeros, and this floor keeps the row at zero instead of
    // dividing zero by zero.
    float denom = std::max(real, 1e-9f);
    for (size_t k = 0; k < width; ++k) row[k] /= denom;
    // Summed in double to limit rounding over many small squares.
    double norm = 0.0;
    for (size_t k = 0; k < width; ++k) norm += double(row[k]) * row[k];
    float n = std::max(static_cast<float>(std::sqrt(norm)), 1e-9f);
    for (size_t k = 0; k < width; ++k) row[k] /= n;
  }
  return out;
}

SessionMaker cpu_sessions() {
  return [](const std::string& path, int threads) {
    SessionOptions options;
    options.intra_op_threads = threads;
    options.inter_op_threads = 1;
    // This model always runs on the processor: no execution provider but the implicit CPU one.
    return ort_library()->open_session(path, options);
  };
}

// source_ and failed_ read the member hooks_, which is declared before both; the parameter is
// already moved from.
TextEmbedder::TextEmbedder(std::filesystem::path models_dir, int threads, double min_free_gb, ModelHooks hooks,
                           SessionMaker make_session)
    : models_dir_(std::move(models_dir)),
      threads_(threads),
      min_free_gb_(min_free_gb),
      hooks_(std::move(hooks)),
      make_session_(std::move(make_session)),
      source_(hooks_.source.value_or(ModelSource{REPO, REVISION})),
      failed_(hooks_.monotonic) {}

std::string TextEmbedder::file(const std::string& key) {
  const HubClient& hub = hooks_.hub ? *hooks_.hub : default_hub();
  // Each missing part is held against the whole model's size.
  DownloadNeed need{models_dir_, DOWNLOAD_MB * 1048576LL, min_free_gb_, PURPOSE};
  return model_file(source_, FILES().at(key), need, LOGGER, hub);
}

std::shared_ptr<const TextEmbedder::Loaded> TextEmbedder::model() {
  std::unique_lock g(lock_);
  // Wakes on success and on failure. After a failure loaded_ is still null, so the waiter goes on
  // to the check below and may become the next loader.
  load_ended_.wait(g, [&] { return loaded_ || !loading_; });
  if (loaded_) return loaded_;
  // A load that failed lately fails again at once (see FailedLoads).
  failed_.check("model");
  // Set under the lock before it is released, so no second thread can start a load. The check
  // above throws before this point and leaves no flag to undo.
  loading_ = true;
  g.unlock();
  // Built aside and kept only whole: a tokenizer that fails to arrive leaves nothing loaded.
  std::shared_ptr<Loaded> fresh;
  std::exception_ptr error;
  // Every exception is held until the state is updated. One that escaped here would leave loading_
  // true and the waiting threads stuck.
  try {
    fresh = std::make_shared<Loaded>();
    fresh->session = make_session_(file("model"), threads_);
    for (const auto& info : fresh->session->inputs()) fresh->input_names.insert(info.name);
    fresh->tok = std::make_unique<tokenizer::Tokenizer>(tokenizer::Tokenizer::from_file(file("tokenizer")));
    // Truncation bounds the tokens per text, and padding brings a slice to the equal row lengths
    // embed() insists on.
    fresh->tok->set_truncation(tokenizer::Truncation{MAX_TOKENS, tokenizer::Side::Right});
    fresh->tok->set_padding(tokenizer::Padding{});
  } catch (...) {
    error = std::current_exception();
  }
  g.lock();
  loading_ = false;
  // Reports success as well as failure: the pointer is null when the load worked.
  failed_.ended("model", error);
  if (!error) loaded_ = fresh;
  g.unlock();
  // Wakes all waiters, since after a success each of them can go on with the same model.
  load_ended_.notify_all();
  if (error) std::rethrow_exception(error);
  return fresh;
}

bool TextEmbedder::loaded() const {
  std::lock_guard g(lock_);
  return loaded_ != nullptr;
}

Matrix TextEmbedder::embed(const std::vector<std::string>& texts, size_t batch) {
  Matrix out;
  // Set before the early return, so that an empty list still gives a matrix of the right width.
  out.cols = DIM;
  if (texts.empty()) return out;
  if (batch < 1) throw std::invalid_argument("batch must be at least 1");
  for (size_t start = 0; start < texts.size(); start += batch) {
    size_t n = std::min(batch, texts.size() - start);
    std::vector<std::string> slice(texts.begin() + long(start), texts.begin() + long(start + n));
    Tensor hidden;
    std::vector<int64_t> mask;
    size_t tokens = 0;
    // Asked for per slice, but after the first load this only returns the shared model. It stays
    // outside run_, so a load does not hold that lock.
    const auto m = model();
    {
      std::lock_guard g(run_);
      auto encs = m->tok->encode_batch(slice, true);
      // The token count is taken per slice, so a slice of short texts can run on a smaller tensor
      // than its neighbours.
      tokens = encs.empty() ? 0 : encs.front().ids.size();
      std::vector<int64_t> ids;
      ids.reserve(n * tokens);
      mask.reserve(n * tokens);
      for (const auto& e : encs) {
        // The ids are laid end to end in one rectangular tensor, so a row of another length would
        // shift all the rows after it.
        if (e.ids.size() != tokens) throw std::runtime_error("the tokenizer gave rows of different lengths");
        ids.insert(ids.end(), e.ids.begin(), e.ids.end());
        mask.insert(mask.end(), e.attention_mask.begin(), e.attention_mask.end());
      }
      std::vector<int64_t> shape{int64_t(n), int64_t(tokens)};
      Feed feed;
      feed.emplace("input_ids", Tensor::of_int64(shape, ids));
      feed.emplace("attention_mask", Tensor::of_int64(shape, mask));
      // Some exports of such models declare this input and others do not; ONNX Runtime rejects
      // names a model lacks, so it is fed, as zeros, only when declared.
      if (m->input_names.count("token_type_ids"))
        feed.emplace("token_type_ids", Tensor::of_int64(shape, std::vector<int64_t>(ids.size(), 0)));
      auto outs = m->session->run({}, feed);
      if (outs.empty()) throw std::runtime_error("the text model returned no output");
      hidden = std::move(outs.front());
    }
    // Slices are appended in input order, so row i belongs to texts[i].
    out.append(mean_pool(hidden, mask, n, tokens));
  }
  return out;
}

// The model family was trained with these prefixes, so passages and queries must each keep their
// own. embed() adds none itself.
Matrix TextEmbedder::embed_passages(const std::vector<std::string>& texts) {
  return embed(prefixed("passage: ", texts));
}

Matrix TextEmbedder::embed_queries(const std::vector<std::string>& texts) { return embed(prefixed("query: ", texts)); }

std::vector<float> TextEmbedder::embed_query(const std::string& text) {
  Matrix m = embed_queries({text});
  // Copies the row out, because the matrix ends with this call.
  return std::vector<float>(m.row(0), m.row(0) + m.cols);
}

}  // namespace reelkit::models::text_embed
