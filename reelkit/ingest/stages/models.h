// The scan model registry: every model a scan or a search uses in one agent process, made on
// first use under one model lock, freed and replaced when the user's choices change, plus the
// feature switches that say which optional scan work runs on this PC and which search models
// are in force. One registry per scan runner (the agent's, or an `index` command's own).
//
// How a model gets in. Each slot is filled by a factory of ModelFactories; a factory builds its
// provider (reading no file and starting no process) and wraps it in a `Held`, which offers the
// provider under the interfaces it serves (`offer<T>`) and tells the freeing operations what
// it can do (its model server, its own stop, unload, idle unload, close). real_factories() holds
// the providers this build has; a factory left empty means "not in this build": its accessor
// throws ModelNotInBuild and the composition root leaves the stages that need it out.
//
// Served models (local model servers: enhanced text embedder, re-ranker, translator, shot
// recorder, moment describer, video embedders) plug in the same way: set the matching member
// of ModelFactories (`enhanced_text`, `reranker`, `translator`, `recorder`, `describer`,
// `video_embedder`, `query_embedder`), build the provider from the ServedArgs given (its
// models folder, reserve, card, idle time, slots), and offer it with `server` set to its
// LlamaServer so that stopping, idle times and freeing reach it.
//
// Locks: the model lock is `slots().lock`, plain and not re-entrant. Accessors hold it only for
// a test and a construction; freeing operations hold it only while they read the slots, except
// release_gpu_models and apply_processor (which only drop sessions). No code holding it reads
// an accessor or a switch that reads one. Providers guard their own loading and running.
// Every public call is thread-safe.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "reelkit/host/system.h"
#include "reelkit/index/database.h"
#include "reelkit/ingest/release.h"
#include "reelkit/ingest/stage.h"
#include "reelkit/models/base.h"
#include "reelkit/models/gpus.h"
#include "reelkit/models/llama_server.h"
#include "reelkit/settings/settings.h"
#include "reelkit/util/errors.h"

namespace reelkit::ingest {
class IngestRunner;
}

namespace reelkit::ingest::stages {

inline constexpr double REFINE_KEEP_RAM_GB = 12;
inline constexpr double SMALL_PC_IDLE_SEC = 120;
inline constexpr double EDITING_IDLE_SEC = 120;

// A model this build cannot make (its provider is not part of it).
class ModelNotInBuild : public Error {
 public:
  explicit ModelNotInBuild(const std::string& what) : Error(ErrorKind::unavailable, what + " is not in this build") {}
};

// One model object in the registry: the provider, the interfaces it is offered under, and what
// freeing can do with it. Every operation defaults to "has none".
class Held : public HeldModel, public ClosableEngine {
 public:
  template <class T>
  void offer(std::shared_ptr<T> p) {
    if (!object) object = p;
    facets_[std::type_index(typeid(T))] = std::move(p);
  }
  // The provider as T, null when it was not offered as T.
  template <class T>
  std::shared_ptr<T> as() const {
    auto it = facets_.find(std::type_index(typeid(T)));
    return it == facets_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  std::shared_ptr<void> object;                  // keeps the provider alive
  std::shared_ptr<models::LlamaServer> server;   // its local model server, when it has one
  std::function<void()> own_stop;                // a stop of its own (stops its server)
  std::function<void()> unload_fn;               // frees what it loaded
  std::function<void(std::optional<double>)> unload_idle_fn;  // frees halves idle longer than
  std::function<void()> drop_sessions_fn;        // empties its table of loaded sessions
  std::function<void()> close_fn;                // ends its background work (the transcriber)
  std::function<bool()> available_fn;            // its model file is installed (face detector)
  std::function<std::optional<double>()> default_idle_fn;  // its server's constructed idle time

  bool stop() override {
    if (!own_stop) return false;
    own_stop();
    return true;
  }
  void stop_server() override {
    if (server) server->stop();
  }
  void unload() override {
    if (unload_fn) unload_fn();
  }
  void drop_sessions() override {
    if (drop_sessions_fn) drop_sessions_fn();
  }
  void close() override {
    if (close_fn) close_fn();
  }
  bool has_unload() const { return static_cast<bool>(unload_fn); }

 private:
  std::map<std::type_index, std::shared_ptr<void>> facets_;
};

// What a served model is built with.
struct ServedArgs {
  std::filesystem::path models_dir;
  double min_free_gb = 1.0;
  bool gpu = false;
  double idle_sec = 300;
  bool small = false;                   // the enhanced text embedder's small configuration
  std::optional<int64_t> vram_mb;       // recorder, describer: the largest card's memory
  std::optional<int> parallel;          // video embedders: server slots
  bool text_only = false;               // the search's query embedder
};

// Model downloads that failed lately. A scan that cannot download a model would otherwise try
// again for every file; instead the failure is remembered for `remember_sec` and every step
// that needs the model fails at once with the same sentence (its file then reads partial, and
// the step is due again at the next scan). Thread-safe.
inline constexpr double DOWNLOAD_RETRY_SEC = 300;

class DownloadFailures {
 public:
  explicit DownloadFailures(double remember_sec = DOWNLOAD_RETRY_SEC, std::function<double()> clock = {});
  // Runs `work`, a step that needs `model` ("the speech model"). A download that fails in it
  // fails the step with "couldn't download <model> (<file>): <why>".
  std::string run(const std::string& model, const std::function<std::string()>& work);
  // Throws the failure `run` would throw at once for `model` while one is remembered; returns
  // when none is.
  void check(const std::string& model) const;
  // The sentences of the failures still remembered, in the order of their models' names.
  std::vector<std::string> missing() const;
  // The sentence of `model`'s last failed download, however long ago, until a step that needs
  // it succeeds: what the settings say instead of promising a download that keeps failing.
  std::optional<std::string> last_failure(const std::string& model) const;

 private:
  struct Failure {
    std::string sentence;
    double at = 0;
  };
  double remember_sec_;
  std::function<double()> clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Failure> failures_;  // model -> its last failure
};

class ModelsMixin;

// One factory per slot; see the header comment. An empty member: not in this build.
struct ModelFactories {
  using Local = std::function<std::shared_ptr<Held>(const Settings&, int threads)>;
  using Served = std::function<std::shared_ptr<Held>(const ServedArgs&)>;
  // The speech-to-text provider for (settings, speech-model choice, fast indexing).
  std::function<std::shared_ptr<Held>(const Settings&, const std::string& model, bool fast)> transcriber;
  Local embedder;       // picture search (SigLIP 2), offered as models::ImageEmbedder
  Local captioner;      // shot captions (Florence-2)
  Local face_detector;  // anime faces; `available_fn` says whether its file is there
  Local tagger;         // anime tags
  Local text_embedder;  // the standard (e5) text embedder of meaning search
  Local pe_core;        // the PE-Core picture embedder (looks)
  Served enhanced_text, reranker, translator, recorder, describer, video_embedder, query_embedder;
  // The search's picture re-ranker, built from pe_core and query_embedder (layers above).
  std::function<std::shared_ptr<Held>(ModelsMixin&)> video_ranker;
  // The speaker model of the voices stage (kept by the registry, never freed).
  std::function<std::shared_ptr<Held>(const Settings&)> voice_model;
};

// The providers of this build.
ModelFactories real_factories();

// Hardware and processor facts, asked at every decision; the defaults are the real ones.
struct ModelProbes {
  std::function<Hardware()> hardware;                     // detect_hardware
  std::function<std::string()> processor;                 // the image models' processor preference
  std::function<void(const std::string&)> set_processor;  // keeps auto, cpu, gpu:<id>
  std::function<bool()> dml_available;
  std::function<std::vector<models::Gpu>()> list_gpus;
};

class ModelsMixin : public ScanFeatures {
 public:
  ModelsMixin(const Settings& settings, const ScanChoices& choices, ModelFactories factories = real_factories(),
              ModelProbes probes = {});
  ~ModelsMixin() override;

  // The runner whose busy() and choices the registry reads; set once right after the runner is
  // made (before its first job). Without it the choices given at construction hold.
  void attach(IngestRunner* runner, const index::Database* db);
  const ModelFactories& factories() const { return factories_; }
  ModelSlots& slots() { return slots_; }

  // ---- scan models ----------------------------------------------------------------------
  std::shared_ptr<Held> transcriber();
  std::shared_ptr<Held> embedder();
  std::shared_ptr<Held> captioner();
  std::shared_ptr<Held> face_detector();
  std::shared_ptr<Held> tagger();
  std::shared_ptr<Held> voice_model();

  // ---- search models and enhanced search --------------------------------------------------
  bool enhanced_search_active();
  bool set_search_models(const std::string& choice);
  std::shared_ptr<Held> text_embedder();
  std::shared_ptr<Held> reranker();  // null in the standard set
  std::shared_ptr<Held> pe_core();
  std::shared_ptr<Held> translator();
  bool refine_per_search();
  void release_refine();

  // ---- vision model servers --------------------------------------------------------------
  std::shared_ptr<Held> recorder();
  std::shared_ptr<Held> describer();
  std::shared_ptr<Held> video_embedder();
  std::shared_ptr<Held> query_embedder();
  std::shared_ptr<Held> video_ranker();  // null where picture re-ranking is off
  // Stops the vision servers ("records", "moments", "vle", "vle_query") except those kept.
  void stop_llama(const std::vector<std::string>& keep = {});
  // Passage vectors of text a vision model wrote, as the text embedder in force gives them; when
  // its server could not start (a vision server still holds the card's memory) the vision
  // servers are stopped and it is asked once more.
  models::Matrix embed_after_vision(const std::vector<std::string>& texts);

  // ---- processor and choices --------------------------------------------------------------
  int threads();
  bool small_pc();
  bool gpu_for_llama() override;
  void apply_processor(const std::string& choice);
  void apply_preferences(const std::string& whisper_model, bool fast_indexing);
  // The (speech-model choice, fast indexing) pair the transcriber is made with.
  std::pair<std::string, bool> speech_choice();

  // ---- feature switches (ScanFeatures) ----------------------------------------------------
  bool characters_enabled() override;
  bool records_enabled() override;
  bool moments_enabled() override { return records_enabled(); }
  bool looks_enabled() override;
  bool translation_enabled() override;
  bool captions_enabled() override;
  // Editor copies follow the settings, not a model.
  bool edit_copies_enabled() override;
  bool may_need_copy(const std::filesystem::path& path) override;
  std::optional<std::string> image_model_id() override;
  std::optional<std::string> text_model_id() override;
  void close() override;

  // ---- freeing ---------------------------------------------------------------------------
  void unload_idle_models();
  void follow_editing(const std::optional<std::string>& editor);
  std::optional<std::string> editing() const;
  int free_models();
  void release_gpu_models();
  // Releases every model file (before a data move, a restore, a model clean-up).
  bool release_files();

  DownloadFailures& downloads() { return downloads_; }
  std::vector<std::string> models_missing() override { return downloads_.missing(); }

 private:
  using Lock = std::unique_lock<std::timed_mutex>;
  ScanChoices choices() const;
  Hardware hardware() const;
  std::shared_ptr<Held> local(std::shared_ptr<Held>& slot, std::shared_ptr<HeldModel>& seen,
                              const ModelFactories::Local& make, const char* what);
  std::shared_ptr<Held> enhanced_entry(const std::string& key) const;  // with the lock held
  std::shared_ptr<Held> served(const std::string& key, const ModelFactories::Served& make, const char* what,
                               const std::function<ServedArgs()>& args);
  std::shared_ptr<Held> enhanced_model(const std::string& which);
  void put_enhanced(const std::string& key, std::shared_ptr<Held> model);  // with the lock held
  std::optional<int64_t> vram_figure();

  const Settings& settings_;
  ModelFactories factories_;
  ModelProbes probes_;
  ScanChoices initial_;
  IngestRunner* runner_ = nullptr;
  const index::Database* db_ = nullptr;

  ModelSlots slots_;
  // The typed holders beside the release's view (same objects).
  std::shared_ptr<Held> transcriber_, embedder_, captioner_, face_detector_, tagger_, text_embedder_, translator_,
      voice_model_;
  std::string whisper_model_;
  std::atomic<bool> fast_indexing_{false};  // read by threads() without the lock
  DownloadFailures downloads_;
  mutable std::mutex editing_mutex_;
  std::optional<std::string> editing_;
};

}  // namespace reelkit::ingest::stages
