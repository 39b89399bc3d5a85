#include "reelkit/models/clip.h"

#include <algorithm>
#include <stdexcept>

#include "reelkit/image/image.h"
#include "reelkit/models/ort_session.h"

namespace reelkit::models::clip {

const std::map<std::string, std::string>& CLIP_FILES() {
  static const std::map<std::string, std::string> files = {
      {"vision", "onnx/vision_model_quantized.onnx"},
      {"text", "onnx/text_model_quantized.onnx"},
      {"tokenizer", "tokenizer.json"},
  };
  return files;
}

std::vector<float> preprocess(std::string_view jpeg) {
  auto rgb = util::decode_rgb(jpeg);
  auto square = util::short_side_crop(rgb, SIZE, util::Filter::Bicubic);
  return util::to_chw(square, {0.48145466f, 0.4578275f, 0.40821073f}, {0.26862954f, 0.26130258f, 0.27577711f});
}

std::vector<int64_t> text_ids(const tokenizer::Tokenizer& tok, std::string_view text) {
  return tokenizer::fit_ids(tok.encode(text).ids, MAX_TOKENS, std::nullopt);
}

}  // namespace reelkit::models::clip

namespace reelkit::models {

namespace {
constexpr const char* LOGGER = "reelkit.providers.clip";
}

ClipEmbedder::ClipEmbedder(std::filesystem::path models_dir, int threads, double min_free_gb, int idle_unload_sec,
                           ModelHooks hooks)
    : models_dir_(std::move(models_dir)),
      threads_(threads),
      min_free_gb_(min_free_gb),
      idle_unload_sec_(idle_unload_sec),
      hooks_(std::move(hooks)),
      source_(hooks_.source.value_or(ModelSource{clip::CLIP_REPO, clip::CLIP_REVISION})),
      halves_(hooks_.monotonic) {}

std::string ClipEmbedder::file(const std::string& key) {
  const HubClient& hub = hooks_.hub ? *hooks_.hub : default_hub();
  DownloadNeed need{models_dir_, clip::CLIP_DOWNLOAD_MB * 1048576LL, min_free_gb_,
                    "downloading the visual search model"};
  return model_file(source_, clip::CLIP_FILES().at(key), need, LOGGER, hub);
}

std::shared_ptr<Session> ClipEmbedder::session(const std::string& key) {
  return halves_.get(key, [&] { return create_session(file(key), threads_, key == "vision"); });
}

Matrix ClipEmbedder::embed_images(const std::vector<std::string>& jpegs, size_t batch) {
  Matrix out;
  out.cols = clip::EMBED_DIM;
  if (jpegs.empty()) return out;
  if (batch < 1) throw std::invalid_argument("batch must be at least 1");
  const size_t plane = size_t(3) * clip::SIZE * clip::SIZE;
  for (size_t start = 0; start < jpegs.size(); start += batch) {
    size_t n = std::min(batch, jpegs.size() - start);
    auto stacked = stack_pictures(jpegs, start, n, plane, clip::preprocess);
    Feed feed;
    feed.emplace("pixel_values", Tensor::of_floats({int64_t(n), 3, clip::SIZE, clip::SIZE}, stacked));
    std::vector<Tensor> outs;
    {
      auto sess = session("vision");
      std::lock_guard g(lock_);
      outs = sess->run({}, feed);
    }
    if (outs.empty()) throw std::runtime_error("the picture model returned no output");
    out.append(rows_of(outs[0]));
  }
  normalise_rows(out);
  return out;
}

Matrix ClipEmbedder::embed_text(const std::vector<std::string>& texts) {
  Matrix out;
  out.cols = clip::EMBED_DIM;
  std::shared_ptr<tokenizer::Tokenizer> tok;
  {
    std::lock_guard g(lock_);
    if (!tokenizer_)
      halves_.load("tokenizer", [&] {
        tokenizer_ = std::make_shared<tokenizer::Tokenizer>(tokenizer::Tokenizer::from_file(file("tokenizer")));
      });
    tok = tokenizer_;
  }
  auto sess = session("text");
  {
    std::lock_guard g(lock_);
    for (const auto& text : texts) {
      auto ids = clip::text_ids(*tok, text);
      Feed feed;
      feed.emplace("input_ids", Tensor::of_int64({1, int64_t(ids.size())}, ids));
      auto outs = sess->run({}, feed);
      if (outs.empty()) throw std::runtime_error("the text model returned no output");
      auto m = rows_of(outs[0]);
      out.cols = m.cols;
      out.data.insert(out.data.end(), m.row(0), m.row(0) + m.cols);
      ++out.rows;
    }
  }
  if (texts.empty()) throw std::invalid_argument("no texts to embed");
  normalise_rows(out);
  return out;
}

void ClipEmbedder::unload_idle(std::optional<double> older_than) {
  halves_.unload_idle(older_than.value_or(double(idle_unload_sec_)));
}

void ClipEmbedder::unload() { halves_.unload_all(); }

bool ClipEmbedder::loaded(const std::string& key) const { return halves_.loaded(key); }

}  // namespace reelkit::models
