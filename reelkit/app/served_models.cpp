#include "reelkit/app/served_models.h"

#include <algorithm>
#include <thread>

namespace reelkit::app {

std::vector<ingest::stages::Translation> TranslatorModel::translate(const std::vector<std::string>& lines,
                                                                    const std::string& target) {
  std::vector<ingest::stages::Translation> out;
  for (auto& t : model_->translate(lines, target)) out.push_back({std::move(t.line), std::move(t.searched)});
  return out;
}

int text_threads() { return std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 4, 1, 4); }

namespace {
bool llama_gpu(const Settings& s) { return s.gpu; }
}  // namespace

std::shared_ptr<E5TextModel> make_e5(const Settings& settings, int threads) {
  return std::make_shared<E5TextModel>(
      std::make_shared<models::text_embed::TextEmbedder>(settings.models_dir(), threads, settings.min_free_gb));
}

std::shared_ptr<QwenTextModel> make_qwen_text(const Settings& settings, bool small) {
  double idle = std::min(settings.model_idle_unload_sec, settings.search_model_idle_sec);
  return std::make_shared<QwenTextModel>(std::make_shared<models::qwen_text::QwenTextEmbedder>(
      settings.models_dir(), settings.min_free_gb, llama_gpu(settings), idle, small));
}

std::shared_ptr<TranslatorModel> make_translator(const Settings& settings) {
  return std::make_shared<TranslatorModel>(std::make_shared<models::translate::Translator>(
      settings.models_dir(), settings.min_free_gb, llama_gpu(settings), settings.model_idle_unload_sec));
}

std::shared_ptr<VideoModel> make_video(const Settings& settings, int slots, bool text_only) {
  return std::make_shared<VideoModel>(std::make_shared<models::video_embed::VideoEmbedder>(
      settings.models_dir(), settings.min_free_gb, llama_gpu(settings), settings.model_idle_unload_sec, slots,
      text_only));
}

}  // namespace reelkit::app
