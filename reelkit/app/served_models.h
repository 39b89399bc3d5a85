// The served and text models as the scan stages and the searches see them: each provider of the
// models layer behind the interfaces its callers declare (PassageEmbedder and the query
// embedders for the text models, LineTranslator for the translator, the looks stage's
// VideoEmbedder and the retrievers' QueryEmbedder for the video model), and the agent's own way
// to make each from the settings.
//
// Ownership: an adapter shares its provider (shared_ptr), so one model object serves scans and
// searches alike. Thread safety is the provider's: every one of them takes calls from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/ingest/stages/dialogue.h"
#include "reelkit/ingest/stages/looks.h"
#include "reelkit/ingest/stages/models.h"
#include "reelkit/models/qwen_text.h"
#include "reelkit/models/text_embed.h"
#include "reelkit/models/translate.h"
#include "reelkit/models/video_embed.h"
#include "reelkit/search/embedders.h"
#include "reelkit/search/hybrid.h"
#include "reelkit/settings/settings.h"

namespace reelkit::app {

// A text model (the multilingual e5 embedder or the served Qwen embedder) for meaning search.
template <class Model>
class TextModel final : public ingest::stages::PassageEmbedder,
                        public search::BatchQueryEmbedder,
                        public search::LineEmbedder {
 public:
  explicit TextModel(std::shared_ptr<Model> model) : model_(std::move(model)) {}
  std::string model_id() const override { return Model::model_id; }
  models::Matrix embed_passages(const std::vector<std::string>& texts) override {
    return model_->embed_passages(texts);
  }
  std::vector<float> embed_query(const std::string& text) override { return model_->embed_query(text); }
  std::vector<std::vector<float>> embed_lines(const std::vector<std::string>& texts) override {
    return rows_of(model_->embed_passages(texts));
  }
  std::vector<std::vector<float>> embed_queries(const std::vector<std::string>& texts) override {
    return rows_of(model_->embed_queries(texts));
  }
  static std::vector<std::vector<float>> rows_of(const models::Matrix& m) {
    std::vector<std::vector<float>> rows;
    rows.reserve(m.rows);
    for (size_t i = 0; i < m.rows; ++i) rows.emplace_back(m.row(i), m.row(i) + m.cols);
    return rows;
  }
  const std::shared_ptr<Model>& model() const { return model_; }

 private:
  std::shared_ptr<Model> model_;
};

using E5TextModel = TextModel<models::text_embed::TextEmbedder>;
using QwenTextModel = TextModel<models::qwen_text::QwenTextEmbedder>;

class TranslatorModel final : public ingest::stages::LineTranslator {
 public:
  explicit TranslatorModel(std::shared_ptr<models::translate::Translator> model) : model_(std::move(model)) {}
  std::string model_id() const override { return models::translate::MODEL_ID; }
  std::vector<ingest::stages::Translation> translate(const std::vector<std::string>& lines,
                                                     const std::string& target) override;
  const std::shared_ptr<models::translate::Translator>& model() const { return model_; }

 private:
  std::shared_ptr<models::translate::Translator> model_;
};

// The video model for the looks stage (frames) and for search re-ranking (texts).
class VideoModel final : public ingest::stages::VideoEmbedder, public search::QueryEmbedder {
 public:
  explicit VideoModel(std::shared_ptr<models::video_embed::VideoEmbedder> model) : model_(std::move(model)) {}
  std::string model_id() const override { return models::video_embed::MODEL_ID; }
  int slots() const override { return model_->slots(); }
  std::vector<float> embed_frames(const std::vector<std::string>& frames) override {
    return model_->embed_frames(frames);
  }
  std::vector<float> embed_query(const std::string& text) override { return model_->embed_query(text); }
  const std::shared_ptr<models::video_embed::VideoEmbedder>& model() const { return model_; }

 private:
  std::shared_ptr<models::video_embed::VideoEmbedder> model_;
};

// The served re-ranker as the search's text re-ranker.
class RerankModel final : public search::Reranker {
 public:
  explicit RerankModel(std::shared_ptr<models::qwen_text::Reranker> model) : model_(std::move(model)) {}
  std::vector<double> scores(const std::string& q, const std::vector<std::string>& texts) override {
    return model_->scores(q, texts);
  }
  const std::shared_ptr<models::qwen_text::Reranker>& model() const { return model_; }

 private:
  std::shared_ptr<models::qwen_text::Reranker> model_;
};

// The processor threads the multilingual embedder gets: it shares the machine with ffmpeg and
// the other models.
int text_threads();

// The scan model registry's factories of this build: real_factories() with the text and served
// models added (add_served_factories). Each Held offers its provider class and the interfaces of
// the stages and the retrievers, and carries its LlamaServer so that freeing reaches it.
ingest::stages::ModelFactories agent_factories();
void add_served_factories(ingest::stages::ModelFactories& f);

// Made from the settings as the agent runs them: the models folder, the free-space reserve,
// whether llama-server may use the graphics card, the idle times.
std::shared_ptr<E5TextModel> make_e5(const Settings& settings, int threads = text_threads());
std::shared_ptr<QwenTextModel> make_qwen_text(const Settings& settings, bool small);
std::shared_ptr<TranslatorModel> make_translator(const Settings& settings);
std::shared_ptr<VideoModel> make_video(const Settings& settings, int slots, bool text_only);

}  // namespace reelkit::app
