/*
 * Wraps the providers of the models layer in adapters and packs them into the Held objects that a
 * model registry hands out. A factory makes the provider, adapts it where callers need another
 * interface, and offers the results on one Held, from which the searches fetch what they need with
 * as<T>(). Models run by a llama server carry that server in their Held; the e5 embedder and the
 * picture re-ranker carry none. The make_ functions build the same adapters straight from the
 * settings, with no Held around them.
 */
#include "reelkit/app/served_models.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "reelkit/models/moments.h"
#include "reelkit/models/vlm.h"
#include "reelkit/search/video.h"

namespace reelkit::app {

// Turns the provider's result type into the stage's, entry by entry in the same order; the strings
// are moved because the provider's list is not used again.
std::vector<ingest::stages::Translation> TranslatorModel::translate(const std::vector<std::string>& lines,
                                                                    const std::string& target) {
  std::vector<ingest::stages::Translation> out;
  for (auto& t : model_->translate(lines, target)) out.push_back({std::move(t.line), std::move(t.searched)});
  return out;
}

// A quarter of the hardware threads, kept within 1 to 4: 6 threads give 1, 12 give 3, 32 give 4.
// hardware_concurrency() may return 0 when the count is unknown, and the lower bound turns that
// into 1.
int text_threads() { return std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 4, 1, 4); }

namespace {
bool llama_gpu(const Settings& s) { return s.gpu; }
}  // namespace

std::shared_ptr<E5TextModel> make_e5(const Settings& settings, int threads) {
  return std::make_shared<E5TextModel>(
      std::make_shared<models::text_embed::TextEmbedder>(settings.models_dir(), threads, settings.min_free_gb));
}

std::shared_ptr<QwenTextModel> make_qwen_text(const Settings& settings, bool small) {
  // The shorter of the two idle times wins: with 600 and 120 seconds the model is given 120. The
  // translator and the video model take model_idle_unload_sec alone.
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

namespace {

using ingest::stages::Held;
using ingest::stages::ServedArgs;

// The registry stops, idles and frees a served model through its server.
template <class M>
std::shared_ptr<Held> served_held(const std::shared_ptr<M>& m) {
  auto h = std::make_shared<Held>();
  // The cast gives null when the provider's server is not a LlamaServer; default_idle_fn then
  // stays unset. Otherwise the function shares ownership of the server and asks it for the idle
  // time at each call.
  h->server = std::dynamic_pointer_cast<models::LlamaServer>(m->server);
  if (auto srv = h->server) h->default_idle_fn = [srv]() -> std::optional<double> { return srv->default_idle_sec(); };
  return h;
}

}  // namespace

void add_served_factories(ingest::stages::ModelFactories& f) {
  f.text_embedder = [](const Settings& s, int threads) {
    auto m = std::make_shared<models::text_embed::TextEmbedder>(s.models_dir(), threads, s.min_free_gb);
    auto a = std::make_shared<E5TextModel>(m);
    // No server is set here, so the search's installed() judges this model by its cached files.
    auto h = std::make_shared<Held>();
    h->offer<ingest::stages::PassageEmbedder>(a);
    h->offer<search::BatchQueryEmbedder>(a);
    h->offer<search::QueryEmbedder>(a);
    h->offer<models::text_embed::TextEmbedder>(m);
    return h;
  };
  f.enhanced_text = [](const ServedArgs& a) {
    auto m = std::make_shared<models::qwen_text::QwenTextEmbedder>(a.models_dir, a.min_free_gb, a.gpu, a.idle_sec,
                                                                   a.small);
    auto t = std::make_shared<QwenTextModel>(m);
    auto h = served_held(m);
    h->offer<ingest::stages::PassageEmbedder>(t);
    h->offer<search::BatchQueryEmbedder>(t);
    h->offer<search::QueryEmbedder>(t);
    h->offer<models::qwen_text::QwenTextEmbedder>(m);
    return h;
  };
  f.reranker = [](const ServedArgs& a) {
    auto m = std::make_shared<models::qwen_text::Reranker>(a.models_dir, a.min_free_gb, a.gpu, a.idle_sec);
    auto h = served_held(m);
    h->offer<search::Reranker>(std::make_shared<RerankModel>(m));
    h->offer<models::qwen_text::Reranker>(m);
    return h;
  };
  f.translator = [](const ServedArgs& a) {
    auto m = std::make_shared<models::translate::Translator>(a.models_dir, a.min_free_gb, a.gpu, a.idle_sec);
    auto t = std::make_shared<TranslatorModel>(m);
    auto h = served_held(m);
    h->offer<ingest::stages::LineTranslator>(t);
    h->offer<models::translate::Translator>(m);
    // The captured pointer keeps the provider alive for as long as its Held can be asked to stop
    // it.
    h->own_stop = [m] { m->stop(); };
    return h;
  };
  f.recorder = [](const ServedArgs& a) {
    auto m = std::make_shared<models::vlm::ShotRecorder>(a.models_dir, a.min_free_gb, a.gpu, a.vram_mb, a.idle_sec);
    auto h = served_held(m);
    h->offer<models::vlm::ShotRecorder>(m);
    return h;
  };
  f.describer = [](const ServedArgs& a) {
    auto m =
        std::make_shared<models::moments::MomentDescriber>(a.models_dir, a.min_free_gb, a.gpu, a.vram_mb, a.idle_sec);
    auto h = served_held(m);
    h->offer<models::moments::MomentDescriber>(m);
    h->own_stop = [m] { m->stop(); };
    return h;
  };
  auto video = [](const ServedArgs& a, bool text_only) {
    // A given parallel count is kept in both modes; without one, a text-only model gets 1 slot and
    // one that also embeds frames gets 4.
    auto m = std::make_shared<models::video_embed::VideoEmbedder>(a.models_dir, a.min_free_gb, a.gpu, a.idle_sec,
                                                                  a.parallel.value_or(text_only ? 1 : 4), text_only);
    auto v = std::make_shared<VideoModel>(m);
    auto h = served_held(m);
    h->offer<ingest::stages::VideoEmbedder>(v);
    h->offer<search::QueryEmbedder>(v);
    h->offer<models::video_embed::VideoEmbedder>(m);
    h->own_stop = [m] { m->stop(); };
    return h;
  };
  // `video` is captured by copy, since the local is gone once this function returns.
  f.video_embedder = [video](const ServedArgs& a) { return video(a, a.text_only); };
  // Text-only whatever a.text_only says.
  f.query_embedder = [video](const ServedArgs& a) { return video(a, true); };
  // The search's picture re-ranker: PE-Core and the search's own text-only video model. It has
  // no server of its own; the models it holds are freed through their own slots, and after
  // every re-rank on a PC that keeps them only per search.
  f.video_ranker = [](ingest::stages::ModelsMixin& registry) {
    auto pe = registry.pe_core()->as<models::ImageEmbedder>();
    auto query = registry.query_embedder()->as<search::QueryEmbedder>();
    // Thrown while the ranker is being made; the search's facet() catches it, logs a warning and
    // goes on without picture re-ranking.
    if (!pe || !query) throw std::logic_error("the picture re-rank models do not offer the search's interfaces");
    // The callback holds the registry by reference, so the registry must outlive this ranker.
    auto ranker = std::make_shared<search::VideoRanker>(std::move(pe), std::move(query), std::nullopt,
                                                        [&registry] { registry.release_refine(); });
    auto h = std::make_shared<Held>();
    h->offer<search::VideoRanker>(ranker);
    return h;
  };
}

ingest::stages::ModelFactories agent_factories() {
  // The order matters: add_served_factories overwrites the entries it assigns and leaves the
  // others as real_factories() set them.
  auto f = ingest::stages::real_factories();
  add_served_factories(f);
  return f;
}

}  // namespace reelkit::app
