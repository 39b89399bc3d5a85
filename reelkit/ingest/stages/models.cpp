#include "reelkit/ingest/stages/models.h"

#include <algorithm>

#include "reelkit/ingest/pipeline.h"
#include "reelkit/ingest/stages/dialogue.h"
#include "reelkit/ingest/stages/edit_copy.h"
#include "reelkit/models/halves.h"
#include "reelkit/models/hub.h"
#include "reelkit/models/faces.h"
#include "reelkit/models/florence.h"
#include "reelkit/models/ort_session.h"
#include "reelkit/models/pe_core.h"
#include "reelkit/models/siglip.h"
#include "reelkit/models/tagger.h"
#include "reelkit/models/voices.h"
#include "reelkit/speech/transcriber.h"
#include "reelkit/util/log.h"

namespace reelkit::ingest::stages {

namespace {

util::Logger log() { return util::get_logger("reelkit.ingest.stages.models"); }

// The order the vision servers are visited in.
const std::vector<std::string> VISION_KEYS = {"records", "moments", "vle", "vle_query"};

template <class T>
void unloads(Held& h, const std::shared_ptr<T>& p) {
  h.unload_fn = [p] { p->unload(); };
}

}  // namespace

// ---- download failures -----------------------------------------------------------------------

DownloadFailures::DownloadFailures(double remember_sec, std::function<double()> clock)
    : remember_sec_(remember_sec), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return models::monotonic_seconds(); };
}

void DownloadFailures::check(const std::string& model) const {
  std::lock_guard g(mutex_);
  auto it = failures_.find(model);
  if (it != failures_.end() && clock_() - it->second.at < remember_sec_)
    throw Error(ErrorKind::unavailable, it->second.sentence);
}

std::string DownloadFailures::run(const std::string& model, const std::function<std::string()>& work) {
  std::optional<std::string> remembered;
  {
    std::lock_guard g(mutex_);
    auto it = failures_.find(model);
    if (it != failures_.end() && clock_() - it->second.at < remember_sec_) remembered = it->second.sentence;
  }
  // With a failure remembered the step still decides whether it applies to its file (a sound
  // file has no pictures for the picture model): only reaching for the model's download fails
  // it, at once and with the same sentence. Work that ends well then says nothing of the
  // model, so the memory stays.
  std::optional<models::DownloadsRefused> refused;
  if (remembered) refused.emplace(*remembered);
  try {
    std::string done = work();
    if (remembered) return done;
    std::lock_guard g(mutex_);
    failures_.erase(model);
    return done;
  } catch (const models::HubError& e) {
    if (e.file.empty()) throw;
    const std::string sentence = "couldn't download " + model + " (" + e.file + "): " + e.reason;
    // A model that keeps its own last failure throws it again: the one remembered, not news.
    if (remembered && sentence == *remembered) throw Error(ErrorKind::unavailable, sentence);
    log()->warn("{}", sentence);
    std::lock_guard g(mutex_);
    failures_[model] = Failure{sentence, clock_()};
    throw Error(ErrorKind::unavailable, sentence);
  }
}

std::optional<std::string> DownloadFailures::last_failure(const std::string& model) const {
  std::lock_guard g(mutex_);
  auto it = failures_.find(model);
  if (it == failures_.end()) return std::nullopt;
  return it->second.sentence;
}

std::vector<std::string> DownloadFailures::missing() const {
  // By model (the map's order), not by when each failed: the lanes decide which step fails
  // first, and the scan's card should not reword itself from one scan to the next.
  std::vector<std::string> out;
  std::lock_guard g(mutex_);
  for (const auto& [m, f] : failures_)
    if (clock_() - f.at < remember_sec_) out.push_back(f.sentence);
  return out;
}

ModelFactories real_factories() {
  ModelFactories f;
  f.transcriber = [](const Settings& s, const std::string& model, bool fast) {
    auto p = std::make_shared<speech::WhisperTranscriber>(s, std::nullopt, model, fast);
    auto h = std::make_shared<Held>();
    h->offer<speech::WhisperTranscriber>(p);
    h->offer<models::Transcriber>(p);
    unloads(*h, p);
    h->close_fn = [p] { p->close(); };
    return h;
  };
  f.embedder = [](const Settings& s, int threads) {
    auto p = std::make_shared<models::SiglipEmbedder>(s.models_dir(), threads, s.min_free_gb, s.model_idle_unload_sec);
    auto h = std::make_shared<Held>();
    h->offer<models::ImageEmbedder>(p);
    h->offer<models::SiglipEmbedder>(p);
    unloads(*h, p);
    h->unload_idle_fn = [p](std::optional<double> older) { p->unload_idle(older); };
    h->drop_sessions_fn = [p] { p->drop_sessions(); };
    return h;
  };
  f.captioner = [](const Settings& s, int threads) {
    auto p = std::make_shared<models::FlorenceCaptioner>(s.models_dir(), threads, s.min_free_gb, "caption");
    auto h = std::make_shared<Held>();
    h->offer<models::FlorenceCaptioner>(p);
    unloads(*h, p);
    return h;
  };
  f.face_detector = [](const Settings& s, int threads) {
    auto p = std::make_shared<models::AnimeFaceDetector>(s.models_dir(), threads);
    auto h = std::make_shared<Held>();
    h->offer<models::AnimeFaceDetector>(p);
    unloads(*h, p);
    h->available_fn = [p] { return p->available(); };
    return h;
  };
  f.tagger = [](const Settings& s, int threads) {
    auto p = std::make_shared<models::AnimeTagger>(s.models_dir(), threads, s.min_free_gb);
    auto h = std::make_shared<Held>();
    h->offer<models::AnimeTagger>(p);
    unloads(*h, p);
    return h;
  };
  f.pe_core = [](const Settings& s, int threads) {
    auto p = std::make_shared<models::PECoreEmbedder>(s.models_dir(), threads, s.min_free_gb, s.model_idle_unload_sec);
    auto h = std::make_shared<Held>();
    h->offer<models::ImageEmbedder>(p);
    h->offer<models::PECoreEmbedder>(p);
    unloads(*h, p);
    h->unload_idle_fn = [p](std::optional<double> older) { p->unload_idle(older); };
    return h;
  };
  f.voice_model = [](const Settings& s) {
    auto p = std::make_shared<models::VoiceModel>(s.models_dir());
    auto h = std::make_shared<Held>();
    h->offer<models::VoiceModel>(p);
    return h;
  };
  // The standard text embedder and every served model come with the served-models layer.
  return f;
}

ModelsMixin::ModelsMixin(const Settings& settings, const ScanChoices& choices, ModelFactories factories,
                         ModelProbes probes)
    : settings_(settings),
      factories_(std::move(factories)),
      probes_(std::move(probes)),
      initial_(choices),
      whisper_model_(choices.whisper_model),
      fast_indexing_(choices.fast_indexing) {
  if (!probes_.hardware) probes_.hardware = [] { return detect_hardware(); };
  if (!probes_.processor) probes_.processor = [] { return models::processor(); };
  if (!probes_.set_processor) probes_.set_processor = [](const std::string& c) { models::set_processor(c); };
  if (!probes_.dml_available) probes_.dml_available = [] { return models::dml_available(); };
  if (!probes_.list_gpus) probes_.list_gpus = [] { return models::list_gpus(); };
}

ModelsMixin::~ModelsMixin() = default;

void ModelsMixin::attach(IngestRunner* runner, const index::Database* db) {
  runner_ = runner;
  db_ = db;
}

ScanChoices ModelsMixin::choices() const { return runner_ ? runner_->choices() : initial_; }
Hardware ModelsMixin::hardware() const { return probes_.hardware(); }

// ---- creation ------------------------------------------------------------------------------

std::shared_ptr<Held> ModelsMixin::local(std::shared_ptr<Held>& slot, std::shared_ptr<HeldModel>& seen,
                                         const ModelFactories::Local& make, const char* what) {
  if (!make) throw ModelNotInBuild(what);
  const int n = threads();  // no lock of its own
  Lock lock(slots_.lock);
  if (!slot) slot = make(settings_, n);
  seen = slot;  // what release_files sees
  auto out = slot;
  lock.unlock();
  release_if_pending(slots_);
  return out;
}

std::shared_ptr<Held> ModelsMixin::transcriber() {
  if (!factories_.transcriber) throw ModelNotInBuild("the speech model");
  Lock lock(slots_.lock);
  if (!slots_.transcriber || !transcriber_) {
    transcriber_ = factories_.transcriber(settings_, whisper_model_, fast_indexing_);
    slots_.transcriber = transcriber_;
  }
  auto out = transcriber_;
  lock.unlock();
  release_if_pending(slots_);
  return out;
}

std::shared_ptr<Held> ModelsMixin::embedder() {
  return local(embedder_, slots_.embedder, factories_.embedder, "the picture search model");
}

std::shared_ptr<Held> ModelsMixin::captioner() {
  return local(captioner_, slots_.captioner, factories_.captioner, "the shot caption model");
}

std::shared_ptr<Held> ModelsMixin::face_detector() {
  return local(face_detector_, slots_.face_detector, factories_.face_detector, "the face model");
}

std::shared_ptr<Held> ModelsMixin::tagger() {
  return local(tagger_, slots_.tagger, factories_.tagger, "the tagging model");
}

std::shared_ptr<Held> ModelsMixin::voice_model() {
  if (!factories_.voice_model) throw ModelNotInBuild("the voice model");
  Lock lock(slots_.lock);
  if (!voice_model_) voice_model_ = factories_.voice_model(settings_);
  return voice_model_;
}

std::shared_ptr<Held> ModelsMixin::enhanced_entry(const std::string& key) const {
  for (const auto& [k, m] : slots_.enhanced)
    if (k == key) return std::dynamic_pointer_cast<Held>(m);
  return nullptr;
}

void ModelsMixin::put_enhanced(const std::string& key, std::shared_ptr<Held> model) {
  slots_.enhanced.emplace_back(key, std::move(model));
}

std::shared_ptr<Held> ModelsMixin::served(const std::string& key, const ModelFactories::Served& make,
                                          const char* what, const std::function<ServedArgs()>& args) {
  if (!make) throw ModelNotInBuild(what);
  Lock lock(slots_.lock);
  auto h = enhanced_entry(key);
  if (!h) {
    // The arguments ask only lock-free questions (the card, the hardware).
    h = make(args());
    put_enhanced(key, h);
  }
  lock.unlock();
  release_if_pending(slots_);
  return h;
}

// ---- processor and choices -------------------------------------------------------------------

int ModelsMixin::threads() {
  const int cores = hardware().cpu_cores;
  if (settings_.whisper_threads != 0) return settings_.whisper_threads;
  return fast_indexing_.load() ? std::max(1, cores - 1) : std::max(1, cores / 2);
}

bool ModelsMixin::small_pc() { return hardware().ram_gb < REFINE_KEEP_RAM_GB; }

bool ModelsMixin::gpu_for_llama() {
  if (!settings_.gpu) return false;
  if (probes_.processor() == "cpu") return false;
  const Hardware hw = hardware();
  if (hw.apple_silicon || hw.cuda) return true;
  // The cards first: asking DirectML loads ONNX Runtime, which a scan without a card (or
  // without any model to run) need not pay for.
  return !probes_.list_gpus().empty() && probes_.dml_available();
}

void ModelsMixin::apply_processor(const std::string& choice) {
  probes_.set_processor(settings_.gpu ? choice : "cpu");
  Lock lock(slots_.lock);
  for (auto* m : {&face_detector_, &tagger_})
    if (*m) (*m)->unload();
  if (embedder_) embedder_->drop_sessions();
}

void ModelsMixin::apply_preferences(const std::string& whisper_model, bool fast_indexing) {
  std::shared_ptr<Held> old;
  {
    Lock lock(slots_.lock);
    if (whisper_model == whisper_model_ && fast_indexing == fast_indexing_.load()) return;
    whisper_model_ = whisper_model;
    fast_indexing_ = fast_indexing;
    old = std::exchange(transcriber_, nullptr);
    slots_.transcriber.reset();
  }
  // The file being transcribed finishes with the old model; close waits for it.
  if (old) old->close();
}

std::pair<std::string, bool> ModelsMixin::speech_choice() {
  Lock lock(slots_.lock);
  return {whisper_model_, fast_indexing_.load()};
}

// ---- feature switches ------------------------------------------------------------------------

bool ModelsMixin::characters_enabled() {
  const ScanChoices c = choices();
  if (c.find_characters == "off") return false;
  if (!factories_.face_detector) return false;
  auto faces = face_detector();
  if (!faces->available_fn || !faces->available_fn()) return false;
  if (c.find_characters == "on") return true;
  const Hardware hw = hardware();
  return hw.cuda || hw.apple_silicon || (hw.cpu_cores >= 4 && hw.ram_gb >= 8.0);
}

bool ModelsMixin::records_enabled() {
  if (choices().describe_shots != "on") return false;
  return settings_.llama && gpu_for_llama();
}

bool ModelsMixin::looks_enabled() { return enhanced_search_active() && gpu_for_llama(); }

bool ModelsMixin::translation_enabled() {
  const std::string& t = settings_.translate_dialogue;
  if (t != "auto") return t == "on";
  return enhanced_search_active();
}

bool ModelsMixin::captions_enabled() {
  const std::string d = choices().describe_shots;
  if (d == "on" || d == "off") return d == "on";
  const Hardware hw = hardware();
  return hw.cuda || hw.apple_silicon || (hw.cpu_cores >= 8 && hw.ram_gb >= 8.0);
}

std::optional<std::string> ModelsMixin::image_model_id() {
  if (!factories_.embedder) return std::nullopt;
  auto e = embedder()->as<models::ImageEmbedder>();
  return e ? std::optional<std::string>(e->model_id()) : std::nullopt;
}

std::optional<std::string> ModelsMixin::text_model_id() {
  const bool enhanced = enhanced_search_active();
  if (enhanced ? !factories_.enhanced_text : !factories_.text_embedder) return std::nullopt;
  auto t = text_embedder()->as<PassageEmbedder>();
  return t ? std::optional<std::string>(t->model_id()) : std::nullopt;
}

void ModelsMixin::close() {
  std::shared_ptr<Held> t;
  {
    Lock lock(slots_.lock);
    t = transcriber_;
  }
  if (t) t->close();
}

// ---- search models ---------------------------------------------------------------------------

bool ModelsMixin::enhanced_search_active() {
  if (!settings_.llama) return false;
  const std::string c = choices().search_models;
  if (c == "enhanced") return true;
  if (c == "standard") return false;
  return gpu_for_llama();
}

bool ModelsMixin::set_search_models(const std::string& choice) {
  const bool before = enhanced_search_active();
  if (runner_) {
    ScanChoices c = runner_->choices();
    c.search_models = choice;
    runner_->set_choices(c);
  } else {
    initial_.search_models = choice;
  }
  const bool now = enhanced_search_active();
  if (before == now) return false;
  if (db_)
    db_->session([](index::Connection& conn) {
      conn.execute("DELETE FROM asset_stages WHERE stage IN ('semantic', 'exchanges')");
    });
  log()->info("search models now {}; text re-embeds on next scan", now ? "enhanced" : "standard");
  return true;
}

std::shared_ptr<Held> ModelsMixin::enhanced_model(const std::string& which) {
  const bool text = which == "text";
  const auto& make = text ? factories_.enhanced_text : factories_.reranker;
  return served(which, make, text ? "the enhanced text search model" : "the search re-ranker", [&] {
    ServedArgs a;
    a.models_dir = settings_.models_dir();
    a.min_free_gb = settings_.min_free_gb;
    a.gpu = gpu_for_llama();
    double idle = std::min<double>(settings_.model_idle_unload_sec, settings_.search_model_idle_sec);
    if (small_pc()) idle = std::min(idle, SMALL_PC_IDLE_SEC);
    a.idle_sec = idle;
    a.small = text;
    return a;
  });
}

std::shared_ptr<Held> ModelsMixin::text_embedder() {
  if (enhanced_search_active()) return enhanced_model("text");
  return local(text_embedder_, slots_.text_embedder, factories_.text_embedder, "the text search model");
}

std::shared_ptr<Held> ModelsMixin::reranker() {
  if (!enhanced_search_active()) return nullptr;
  return enhanced_model("rerank");
}

std::shared_ptr<Held> ModelsMixin::pe_core() {
  if (!factories_.pe_core) throw ModelNotInBuild("the PE-Core picture model");
  const int n = threads();
  Lock lock(slots_.lock);
  auto h = enhanced_entry("pe");
  if (!h) {
    h = factories_.pe_core(settings_, n);
    put_enhanced("pe", h);
  }
  return h;
}

std::shared_ptr<Held> ModelsMixin::translator() {
  if (!factories_.translator) throw ModelNotInBuild("the translation model");
  Lock lock(slots_.lock);
  if (!translator_) {
    ServedArgs a;
    a.models_dir = settings_.models_dir();
    a.min_free_gb = settings_.min_free_gb;
    a.gpu = gpu_for_llama();
    a.idle_sec = settings_.model_idle_unload_sec;
    translator_ = factories_.translator(a);
    put_enhanced("translate", translator_);
  }
  return translator_;
}

bool ModelsMixin::refine_per_search() {
  const std::string& r = settings_.refine_models;
  if (r != "auto") return r == "per_search";
  return hardware().ram_gb < REFINE_KEEP_RAM_GB;
}

void ModelsMixin::release_refine() {
  if (!refine_per_search()) return;
  if (runner_ && runner_->busy()) return;
  std::shared_ptr<Held> pe, query;
  {
    Lock lock(slots_.lock);
    pe = enhanced_entry("pe");
    query = enhanced_entry("vle_query");
  }
  if (query && !query->stop()) query->stop_server();
  if (pe) pe->unload();
}

// ---- vision model servers --------------------------------------------------------------------

std::optional<int64_t> ModelsMixin::vram_figure() {
  auto gpus = probes_.list_gpus();
  if (gpus.empty()) return std::nullopt;
  int64_t best = 0;
  for (const auto& g : gpus) best = std::max(best, g.vram_mb);
  return best;
}

std::shared_ptr<Held> ModelsMixin::recorder() {
  return served("records", factories_.recorder, "the shot record model", [&] {
    ServedArgs a{settings_.models_dir(), settings_.min_free_gb, gpu_for_llama(),
                 static_cast<double>(settings_.model_idle_unload_sec)};
    a.vram_mb = vram_figure();
    return a;
  });
}

std::shared_ptr<Held> ModelsMixin::describer() {
  return served("moments", factories_.describer, "the moment description model", [&] {
    ServedArgs a{settings_.models_dir(), settings_.min_free_gb, gpu_for_llama(),
                 static_cast<double>(settings_.model_idle_unload_sec)};
    a.vram_mb = vram_figure();
    return a;
  });
}

std::shared_ptr<Held> ModelsMixin::video_embedder() {
  return served("vle", factories_.video_embedder, "the video embedding model", [&] {
    ServedArgs a{settings_.models_dir(), settings_.min_free_gb, gpu_for_llama(),
                 static_cast<double>(settings_.model_idle_unload_sec)};
    const int64_t mem = vram_figure().value_or(0);
    a.parallel = mem >= 12000 ? 8 : mem >= 6000 ? 4 : 2;
    return a;
  });
}

std::shared_ptr<Held> ModelsMixin::query_embedder() {
  return served("vle_query", factories_.query_embedder, "the video search model", [&] {
    ServedArgs a{settings_.models_dir(), settings_.min_free_gb, gpu_for_llama(),
                 static_cast<double>(std::min(settings_.model_idle_unload_sec, settings_.search_model_idle_sec))};
    a.parallel = 1;
    a.text_only = true;
    return a;
  });
}

std::shared_ptr<Held> ModelsMixin::video_ranker() {
  if (!looks_enabled() || !factories_.video_ranker) return nullptr;
  {
    Lock lock(slots_.lock);
    if (auto h = enhanced_entry("ranker")) return h;
  }
  auto made = factories_.video_ranker(*this);  // reads pe_core and query_embedder, which lock
  Lock lock(slots_.lock);
  if (auto h = enhanced_entry("ranker")) return h;
  put_enhanced("ranker", made);
  return made;
}

void ModelsMixin::stop_llama(const std::vector<std::string>& keep) {
  std::vector<std::shared_ptr<Held>> models;
  {
    Lock lock(slots_.lock);
    for (const auto& key : VISION_KEYS)
      models.push_back(std::find(keep.begin(), keep.end(), key) == keep.end() ? enhanced_entry(key) : nullptr);
  }
  for (auto& m : models)
    if (m && !m->stop()) m->stop_server();
}

models::Matrix ModelsMixin::embed_after_vision(const std::vector<std::string>& texts) {
  auto embed = [&] {
    auto held = text_embedder();
    auto embedder = held ? held->as<PassageEmbedder>() : nullptr;
    if (!embedder) throw ModelNotInBuild("the text search model");
    return embedder->embed_passages(texts);
  };
  try {
    return embed();
  } catch (const models::LlamaUnavailable&) {
    stop_llama();
  }
  return embed();
}

// ---- freeing ---------------------------------------------------------------------------------

void ModelsMixin::unload_idle_models() {
  std::shared_ptr<Held> pictures, pe;
  {
    Lock lock(slots_.lock);
    pictures = embedder_;
    pe = enhanced_entry("pe");
  }
  const bool busy_editing = editing().has_value();
  for (auto& m : {pictures, pe}) {
    if (!m || !m->unload_idle_fn) continue;
    m->unload_idle_fn(busy_editing ? std::optional<double>(EDITING_IDLE_SEC) : std::nullopt);
  }
}

void ModelsMixin::follow_editing(const std::optional<std::string>& editor) {
  {
    std::lock_guard g(editing_mutex_);
    if (editor != editing_) {
      if (editor)
        log()->info("{}: search models are freed sooner", *editor + " is open");
      else
        log()->info("no editing app open any more");
    }
    editing_ = editor;
  }
  std::vector<std::shared_ptr<models::LlamaServer>> servers;
  {
    Lock lock(slots_.lock);
    for (const auto& [key, m] : slots_.enhanced)
      if (auto h = std::dynamic_pointer_cast<Held>(m); h && h->server) servers.push_back(h->server);
  }
  // A server never stopped for idleness (0) stays so: the smaller of the two is 0.
  for (auto& s : servers) s->set_idle(editor ? std::optional<double>(std::min(EDITING_IDLE_SEC, s->default_idle_sec()))
                                             : std::nullopt);
}

std::optional<std::string> ModelsMixin::editing() const {
  std::lock_guard g(editing_mutex_);
  return editing_;
}

int ModelsMixin::free_models() {
  std::vector<std::shared_ptr<Held>> models;
  {
    Lock lock(slots_.lock);
    if (embedder_) models.push_back(embedder_);
    for (const auto& [key, m] : slots_.enhanced)
      if (auto h = std::dynamic_pointer_cast<Held>(m)) models.push_back(h);
  }
  int count = 0;
  for (auto& m : models) {
    if (m->server) {
      m->server->stop();
      ++count;
    } else if (m->has_unload()) {
      m->unload();
      ++count;
    }
  }
  return count;
}

void ModelsMixin::release_gpu_models() {
  Lock lock(slots_.lock);
  for (auto& m : {face_detector_, tagger_, enhanced_entry("pe")})
    if (m && m->has_unload()) m->unload();
  if (embedder_) embedder_->drop_sessions();
}

bool ModelsMixin::release_files() { return ingest::release_files(slots_); }

bool ModelsMixin::edit_copies_enabled() { return stages::edit_copies_enabled(settings_); }
bool ModelsMixin::may_need_copy(const std::filesystem::path& path) { return stages::file_may_need_copy(path); }

}  // namespace reelkit::ingest::stages
