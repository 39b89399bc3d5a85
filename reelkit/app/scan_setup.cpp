#include "reelkit/app/scan_setup.h"

#include <map>
#include <memory>
#include <mutex>

#include "reelkit/app/character_work.h"
#include "reelkit/index/repo/shots.h"
#include "reelkit/ingest/backfill.h"
#include "reelkit/ingest/footage.h"
#include "reelkit/ingest/library_steps.h"
#include "reelkit/ingest/progress.h"
#include "reelkit/ingest/stages/characters.h"
#include "reelkit/ingest/stages/descriptions.h"
#include "reelkit/ingest/stages/dialogue.h"
#include "reelkit/ingest/stages/edit_copy.h"
#include "reelkit/ingest/stages/looks.h"
#include "reelkit/ingest/stages/probe.h"
#include "reelkit/ingest/stages/served_descriptions.h"
#include "reelkit/ingest/stages/visual.h"
#include "reelkit/ingest/stages/voices.h"
#include "reelkit/ingest/thumb_prune.h"
#include "reelkit/models/faces.h"
#include "reelkit/models/florence.h"
#include "reelkit/models/ort_session.h"
#include "reelkit/models/tagger.h"
#include "reelkit/models/voices.h"
#include "reelkit/search/visual.h"
#include "reelkit/speech/loops.h"

namespace reelkit::app {

namespace {

using ingest::stages::Held;
using ingest::stages::ModelsMixin;

// A provider as the interface a stage uses; a provider not offered under it is a fault of its
// factory, reported as one.
template <class T>
std::shared_ptr<T> facet(const std::shared_ptr<Held>& held, const char* what) {
  auto p = held ? held->as<T>() : nullptr;
  if (!p) throw std::logic_error(std::string(what) + " does not offer the interface its stage needs");
  return p;
}

// The registry's model of one slot, kept alive between calls: a stage holds a reference to it
// for a whole shot, so freeing the slot must not destroy the object under it.
template <class T>
class Kept {
 public:
  Kept(std::function<std::shared_ptr<Held>()> get, const char* what) : get_(std::move(get)), what_(what) {}
  T& operator()() {
    auto p = facet<T>(get_(), what_);
    std::lock_guard g(lock_);
    last_ = p;
    return *p;
  }

 private:
  std::function<std::shared_ptr<Held>()> get_;
  const char* what_;
  std::mutex lock_;
  std::shared_ptr<T> last_;
};

// The footage check, built on first use from the picture embedder; a failed build is tried
// again at the next call.
class FootageWork : public CharacterWork {
 public:
  FootageWork(std::shared_ptr<ModelsMixin> models, const Settings* settings)
      : CharacterWork(models, settings), models_(std::move(models)) {}
  int classify_missing(index::Connection& conn, const std::optional<std::string>& lib_id) override {
    if (!models_->factories().embedder) return 0;
    std::shared_ptr<const ingest::footage::FootageCheck> check;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!check_) {
        pictures_ = facet<models::ImageEmbedder>(models_->embedder(), "the picture search model");
        check_ = std::make_shared<const ingest::footage::FootageCheck>(*pictures_);
      }
      check = check_;
    }
    return check->classify_missing(conn, lib_id);
  }

 private:
  std::shared_ptr<ModelsMixin> models_;
  std::mutex mutex_;
  std::shared_ptr<models::ImageEmbedder> pictures_;
  std::shared_ptr<const ingest::footage::FootageCheck> check_;
};

// The captions stage's captioner: the registry's Florence model in its short "caption" task.
class CaptionModel : public ingest::stages::ShotCaptioner {
 public:
  explicit CaptionModel(std::shared_ptr<ModelsMixin> models) : models_(std::move(models)) {}
  std::string model_id() const override { return models::florence::MODEL_ID; }
  std::string caption(std::string_view jpeg) override {
    return facet<models::FlorenceCaptioner>(models_->captioner(), "the shot caption model")->caption(jpeg);
  }

 private:
  std::shared_ptr<ModelsMixin> models_;
};

// The looks stage's models: the PE-Core picture model and the scan's video embedder, each kept
// by the registry; the stage frees the card (image models, other vision servers) before each half.
ingest::stages::LooksServices looks_services(const std::shared_ptr<ModelsMixin>& models) {
  ingest::stages::LooksServices looks;
  auto pe = std::make_shared<Kept<models::ImageEmbedder>>([models] { return models->pe_core(); },
                                                          "the PE-Core picture model");
  auto video = std::make_shared<Kept<ingest::stages::VideoEmbedder>>([models] { return models->video_embedder(); },
                                                                     "the video embedding model");
  looks.pe_core = [pe]() -> models::ImageEmbedder& { return (*pe)(); };
  looks.video_embedder = [video]() -> ingest::stages::VideoEmbedder& { return (*video)(); };
  looks.release_gpu_models = [models] { models->release_gpu_models(); };
  looks.stop_llama = [models](const std::vector<std::string>& keep) { models->stop_llama(keep); };
  looks.same_picture = [](const std::string& model) { return search::thresholds(model).same_picture; };
  return looks;
}

bool has_looks(const ingest::stages::ModelFactories& f) { return f.pe_core && f.video_embedder; }

class BuildHooks : public ingest::ScanHooks {
 public:
  BuildHooks(const Settings& settings, std::shared_ptr<ModelsMixin> models)
      : settings_(settings), models_(models), work_(models, &settings) {
    // The portraits of a scan's library steps end with the runner (the hooks live as long).
    work_.stopping = [this] { return runner_ && runner_->closing(); };
    if (has_looks(models->factories())) {
      looks_ = looks_services(models);
      looks_->trace = [this](const std::string& job_id) { return runner_ ? runner_->trace(job_id) : nullptr; };
    }
  }
  void backfill_embeddings(const std::string& job_id, const std::string& lib_id) override {
    if (!runner_ || !models_->factories().embedder) return;
    auto pictures = facet<models::ImageEmbedder>(models_->embedder(), "the picture search model");
    models_->downloads().run("the picture search model", [&] {
      ingest::backfill_embeddings(runner_->db(), settings_.thumbs_dir(), *pictures, job_id, lib_id,
                                  [this, &job_id] { runner_->checkpoint(job_id); });
      return std::string();
    });
  }
  void after_characters(index::Connection& conn, const std::string& lib_id, const std::string& asset_id) override {
    if (runner_) ingest::LibrarySteps(runner_->db(), runner_->features(), work_).classify_footage(conn, lib_id);
    app::after_characters(conn, lib_id, asset_id);
    if (ingest::stages::is_anime(conn, asset_id)) clear_captions(conn, asset_id);
  }
  // PE-Core once for the whole library before the looks stage goes over it file by file.
  void looks_pe_pass(const std::string& job_id, const std::string& lib_id, bool chars_on) override {
    if (!runner_ || !looks_) return;
    ingest::stages::looks_pe_pass(ingest::stages::pass_host(*runner_), *looks_, job_id, lib_id, chars_on);
  }
  void prune_looks_cache() override {
    if (runner_) ingest::stages::prune_looks_cache(runner_->db(), settings_, runner_->features().looks_enabled());
  }
  void library_steps(const std::string& lib_id) override {
    if (!runner_) return;
    ingest::LibrarySteps(runner_->db(), runner_->features(), work_).library_steps(lib_id);
  }
  bool is_anime(index::Connection& conn, const std::string& asset_id) override {
    return ingest::stages::is_anime(conn, asset_id);
  }
  void clear_captions(index::Connection& conn, const std::string& asset_id) override {
    index::clear_captions(conn, asset_id, std::string(ingest::stages::RECORD_MODEL_ID));
  }
  void prune_thumbnails() override {
    if (runner_) ingest::prune_thumbnails(runner_->db(), settings_.thumbs_dir());
  }
  // Set once, right after the runner is made and before its first job.
  ingest::IngestRunner* runner_ = nullptr;

 private:
  const Settings& settings_;
  std::shared_ptr<ModelsMixin> models_;
  FootageWork work_;
  std::optional<ingest::stages::LooksServices> looks_;
};

}  // namespace

ingest::ScanChoices scan_choices(const Preferences& prefs) {
  ingest::ScanChoices c;
  c.whisper_model = prefs.whisper_model;
  c.fast_indexing = prefs.fast_indexing;
  c.describe_shots = prefs.describe_shots;
  c.find_characters = prefs.find_characters;
  c.search_models = prefs.search_models;
  c.scan_order = prefs.scan_order;
  return c;
}

std::optional<std::string> stage_model(const std::string& stage) {
  static const std::map<std::string, std::string> models = {
      {"transcribe", "the speech model"},      {"unloop", "the speech model"},
      {"voices", "the voice model"},           {"visual", "the picture search model"},
      {"frames", "the picture search model"},  {"semantic", "the text search model"},
      {"exchanges", "the text search model"},  {"translate", "the translation model"},
      {"looks", "the picture re-rank models"}, {"characters", "the character models"},
      {"records", "the shot record model"},    {"moments", "the moment description model"},
      {"captions", "the shot caption model"},
  };
  auto it = models.find(stage);
  return it == models.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::shared_ptr<ingest::StageRegistry> scan_stages(const std::shared_ptr<ModelsMixin>& models,
                                                   const Settings& /*settings*/) {
  const ingest::stages::ModelFactories& f = models->factories();
  ingest::StageRegistry built;
  ingest::stages::add_probe_stages(built);
  if (f.transcriber) {
    ingest::stages::DialogueServices dialogue;
    dialogue.transcriber = [models](const ingest::StageContext&) {
      return facet<models::Transcriber>(models->transcriber(), "the speech model");
    };
    const bool text = f.text_embedder || f.enhanced_text;
    if (text)
      dialogue.text_embedder = [models](const ingest::StageContext&) {
        return facet<ingest::stages::PassageEmbedder>(models->text_embedder(), "the text search model");
      };
    if (text && f.translator)
      dialogue.translator = [models](const ingest::StageContext&) {
        return facet<ingest::stages::LineTranslator>(models->translator(), "the translation model");
      };
    dialogue.stop_llama = [models] { models->stop_llama(); };
    // The transcribe step fails at once with a speech model download that failed lately (the
    // memory around every step below); the audio prepared ahead for the next file asks the
    // same memory first, so that no audio is extracted for a step that will fail.
    dialogue.speech_known_missing = [models] { models->downloads().check("the speech model"); };
    ingest::stages::add_dialogue_stages(built, std::move(dialogue));
  }
  if (f.voice_model) {
    ingest::stages::VoicesServices voices;
    voices.voice_model = [models](const Settings&) {
      return facet<models::VoiceModel>(models->voice_model(), "the voice model");
    };
    ingest::stages::add_voices_stage(built, std::move(voices));
  }
  if (f.embedder) {
    ingest::stages::PictureServices pictures;
    pictures.embedder = [models]() -> models::ImageEmbedder& {
      // The registry keeps the embedder for the process's life, so the reference stays good.
      return *facet<models::ImageEmbedder>(models->embedder(), "the picture search model");
    };
    pictures.stop_vision_servers = [models] { models->stop_llama(); };
    pictures.same_picture = [](const std::string& model) { return search::thresholds(model).same_picture; };
    ingest::stages::add_picture_stages(built, std::move(pictures));
  }
  if (f.face_detector && f.tagger && f.embedder) {
    ingest::stages::CharacterServices characters;
    auto detector = std::make_shared<Kept<models::AnimeFaceDetector>>([models] { return models->face_detector(); },
                                                                      "the face model");
    auto tagger = std::make_shared<Kept<models::AnimeTagger>>([models] { return models->tagger(); },
                                                              "the tagging model");
    auto pictures = std::make_shared<Kept<models::ImageEmbedder>>([models] { return models->embedder(); },
                                                                  "the picture search model");
    characters.detector = [detector]() -> models::AnimeFaceDetector& { return (*detector)(); };
    characters.tagger = [tagger]() -> models::AnimeTagger& { return (*tagger)(); };
    characters.embedder = [pictures]() -> models::ImageEmbedder& { return (*pictures)(); };
    characters.stop_vision_servers = [models] { models->stop_llama(); };
    characters.gpu_likely = [] { return models::gpu_likely(); };
    characters.same_picture = [](const std::string& model) { return search::thresholds(model).same_picture; };
    ingest::stages::add_characters_stage(built, std::move(characters));
  }
  if (f.captioner) {
    ingest::stages::CaptionServices captions;
    auto captioner = std::make_shared<CaptionModel>(models);
    captions.captioner = [captioner]() -> ingest::stages::ShotCaptioner& { return *captioner; };
    captions.caption_reuse = [](const std::string& model) { return search::thresholds(model).caption_reuse; };
    // The captions are embedded as they are made, with the model meaning search embeds its
    // queries with: on this platform they are the only shot descriptions that run.
    if (f.text_embedder || f.enhanced_text)
      captions.text_embedder = [models](const ingest::StageContext&) {
        return facet<ingest::stages::PassageEmbedder>(models->text_embedder(), "the text search model");
      };
    ingest::stages::add_caption_stage(built, std::move(captions));
  }
  if ((f.recorder || f.describer) && (f.text_embedder || f.enhanced_text)) {
    ingest::stages::DescriptionServices d;
    d.recorder = [models] { return facet<models::vlm::ShotRecorder>(models->recorder(), "the shot record model"); };
    d.describer = [models] {
      return facet<models::moments::MomentDescriber>(models->describer(), "the moment description model");
    };
    d.text_embedder = [models] {
      return facet<ingest::stages::PassageEmbedder>(models->text_embedder(), "the text search model");
    };
    d.embed_after_vision = [models](const std::vector<std::string>& texts) { return models->embed_after_vision(texts); };
    d.release_gpu_models = [models] { models->release_gpu_models(); };
    d.stop_llama = [models](const std::string& keep) { models->stop_llama({keep}); };
    if (f.recorder) ingest::stages::add_records_stage(built, d);
    if (f.describer) ingest::stages::add_moments_stage(built, d);
  }
  if (has_looks(f)) ingest::stages::add_looks_stage(built, looks_services(models));
  ingest::stages::add_edit_copy_stage(built);

  // Every step that needs a model goes through the download memory, so a model that can't be
  // had fails its steps with one sentence instead of a download attempt per file.
  auto registry = std::make_shared<ingest::StageRegistry>();
  for (const std::string& name : built.names()) {
    ingest::StageFn fn = *built.find(name);
    if (auto model = stage_model(name))
      registry->add(name, [models, fn, label = *model](ingest::StageContext& ctx) {
        return models->downloads().run(label, [&] { return fn(ctx); });
      });
    else
      registry->add(name, fn);
  }
  if (built.prepare()) registry->set_prepare(built.prepare());
  if (built.read_ahead()) registry->set_read_ahead(built.read_ahead_stage(), built.read_ahead());
  return registry;
}

Scan make_scan(const index::Database& db, const Settings& settings, const Preferences& prefs,
               ingest::stages::ModelFactories factories, ingest::stages::ModelProbes probes) {
  const ingest::ScanChoices choices = scan_choices(prefs);
  auto models = std::make_shared<ModelsMixin>(settings, choices, std::move(factories), std::move(probes));
  // The processor the user chose is process-wide and starts as "auto": without this a restart
  // would silently put a "CPU" choice back on "auto".
  models->apply_processor(prefs.processor);
  ingest::RunnerOptions options;
  options.choices = choices;
  // Progress weighs each step by its expected time, learned from this PC's past steps.
  options.make_timing = ingest::estimated_timing;
  options.loops = [](const std::vector<index::LineRow>& lines) { return speech::loop_spans_of(lines); };
  options.stages = scan_stages(models, settings);
  options.features = models;
  auto hooks = std::make_shared<BuildHooks>(settings, models);
  options.hooks = hooks;
  auto runner = std::make_shared<ingest::IngestRunner>(db, settings, std::move(options));
  hooks->runner_ = runner.get();
  models->attach(runner.get(), &db);
  return {models, runner};
}

std::shared_ptr<ingest::IngestRunner> make_runner(const index::Database& db, const Settings& settings,
                                                  const Preferences& prefs) {
  return make_scan(db, settings, prefs).runner;
}

}  // namespace reelkit::app
