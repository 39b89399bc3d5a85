#include "reelkit/app/scan_setup.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <unistd.h>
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
#include "reelkit/ingest/stages/probe.h"
#include "reelkit/ingest/stages/visual.h"
#include "reelkit/ingest/stages/voices.h"
#include "reelkit/ingest/thumb_prune.h"
#include "reelkit/models/faces.h"
#include "reelkit/models/florence.h"
#include "reelkit/models/ort_session.h"
#include "reelkit/models/siglip.h"
#include "reelkit/models/tagger.h"
#include "reelkit/models/voices.h"
#include "reelkit/search/visual.h"
#include "reelkit/speech/loops.h"
#include "reelkit/speech/whisper_plan.h"

namespace reelkit::app {

namespace {

// The picture model shares the machine with ffmpeg's decode and the speech engine.
int picture_threads() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 2); }

// The picture embedder, made on first use and shared by the picture stages and the backfill.
class PictureModel {
 public:
  explicit PictureModel(const Settings& settings) : settings_(settings) {}
  models::SiglipEmbedder& get() {
    std::call_once(once_, [this] {
      model_ = std::make_unique<models::SiglipEmbedder>(settings_.models_dir(), picture_threads(),
                                                        settings_.min_free_gb, settings_.model_idle_unload_sec);
    });
    return *model_;
  }

 private:
  const Settings& settings_;
  std::once_flag once_;
  std::unique_ptr<models::SiglipEmbedder> model_;
};

// The face detector and tagger of the characters stage, made on first use and shared by every file.
class CharacterModels {
 public:
  explicit CharacterModels(const Settings& settings) : settings_(settings) {}
  models::AnimeFaceDetector& detector() {
    std::call_once(detector_once_, [this] {
      detector_ = std::make_unique<models::AnimeFaceDetector>(settings_.models_dir(), picture_threads());
    });
    return *detector_;
  }
  models::AnimeTagger& tagger() {
    std::call_once(tagger_once_, [this] {
      tagger_ = std::make_unique<models::AnimeTagger>(settings_.models_dir(), picture_threads(), settings_.min_free_gb);
    });
    return *tagger_;
  }

 private:
  const Settings& settings_;
  std::once_flag detector_once_, tagger_once_;
  std::unique_ptr<models::AnimeFaceDetector> detector_;
  std::unique_ptr<models::AnimeTagger> tagger_;
};

using ingest::stages::RECORD_MODEL_ID;

// The footage check, built on first use from the picture embedder; a failed build is tried
// again at the next call.
class FootageWork : public CharacterWork {
 public:
  explicit FootageWork(std::shared_ptr<PictureModel> pictures) : pictures_(std::move(pictures)) {}
  int classify_missing(index::Connection& conn, const std::optional<std::string>& lib_id) override {
    if (!*models::siglip::REVISION) return 0;
    std::shared_ptr<const ingest::footage::FootageCheck> check;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!check_) check_ = std::make_shared<const ingest::footage::FootageCheck>(pictures_->get());
      check = check_;
    }
    return check->classify_missing(conn, lib_id);
  }

 private:
  std::shared_ptr<PictureModel> pictures_;
  std::mutex mutex_;
  std::shared_ptr<const ingest::footage::FootageCheck> check_;
};

// The captioner of the captions stage (the short "caption" task), made on first use.
class CaptionModel : public ingest::stages::ShotCaptioner {
 public:
  explicit CaptionModel(const Settings& settings) : settings_(settings) {}
  std::string model_id() const override { return models::florence::MODEL_ID; }
  std::string caption(std::string_view jpeg) override {
    std::call_once(once_, [this] {
      model_ = std::make_unique<models::FlorenceCaptioner>(settings_.models_dir(), picture_threads(),
                                                           settings_.min_free_gb, "caption");
    });
    return model_->caption(jpeg);
  }

 private:
  const Settings& settings_;
  std::once_flag once_;
  std::unique_ptr<models::FlorenceCaptioner> model_;
};

// About a second per shot is comfortable with 8 processor threads and 8 GB of memory.
bool captions_comfortable() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  const double gb = pages > 0 && page > 0 ? double(pages) * double(page) / (1024.0 * 1024 * 1024) : 0;
  return std::thread::hardware_concurrency() >= 8 && gb >= 8.0;
}

class BuildHooks : public ingest::ScanHooks {
 public:
  BuildHooks(const Settings& settings, std::shared_ptr<PictureModel> pictures)
      : settings_(settings), pictures_(std::move(pictures)), work_(pictures_) {}
  void backfill_embeddings(const std::string& job_id, const std::string& lib_id) override {
    if (!runner_ || !*models::siglip::REVISION) return;
    ingest::backfill_embeddings(runner_->db(), settings_.thumbs_dir(), pictures_->get(), job_id, lib_id,
                                [this, &job_id] { runner_->checkpoint(job_id); });
  }
  void after_characters(index::Connection& conn, const std::string& lib_id, const std::string& asset_id) override {
    if (runner_) ingest::LibrarySteps(runner_->db(), runner_->features(), work_).classify_footage(conn, lib_id);
    app::after_characters(conn, lib_id, asset_id);
    if (ingest::stages::is_anime(conn, asset_id)) clear_captions(conn, asset_id);
  }
  void library_steps(const std::string& lib_id) override {
    if (!runner_) return;
    ingest::LibrarySteps(runner_->db(), runner_->features(), work_).library_steps(lib_id);
  }
  bool is_anime(index::Connection& conn, const std::string& asset_id) override {
    return ingest::stages::is_anime(conn, asset_id);
  }
  void clear_captions(index::Connection& conn, const std::string& asset_id) override {
    index::clear_captions(conn, asset_id, std::string(RECORD_MODEL_ID));
  }
  void prune_thumbnails() override {
    if (runner_) ingest::prune_thumbnails(runner_->db(), settings_.thumbs_dir());
  }
  // Set once, right after the runner is made and before its first job.
  ingest::IngestRunner* runner_ = nullptr;

 private:
  const Settings& settings_;
  std::shared_ptr<PictureModel> pictures_;
  FootageWork work_;
};

// Until the scan model registry answers for every feature, editor copies answer here.
class EditCopyFeatures : public ingest::ScanFeatures {
 public:
  explicit EditCopyFeatures(const Settings& settings) : settings_(settings) {}
  bool characters_enabled() override { return characters_on && characters_on(); }
  bool captions_enabled() override { return captions_on && captions_on(); }
  bool edit_copies_enabled() override { return ingest::stages::edit_copies_enabled(settings_); }
  bool may_need_copy(const std::filesystem::path& path) override { return ingest::stages::file_may_need_copy(path); }
  // Set by make_runner when the characters stage is in this build.
  std::function<bool()> characters_on;
  // Set by make_runner when the captions stage is in this build.
  std::function<bool()> captions_on;

 private:
  const Settings& settings_;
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

std::shared_ptr<ingest::IngestRunner> make_runner(const index::Database& db, const Settings& settings,
                                                  const Preferences& prefs) {
  ingest::RunnerOptions options;
  options.choices = scan_choices(prefs);
  // Progress weighs each step by its expected time, learned from this PC's past steps.
  options.make_timing = ingest::estimated_timing;
  options.loops = [](const std::vector<index::LineRow>& lines) { return speech::loop_spans_of(lines); };
  auto pictures = std::make_shared<PictureModel>(settings);
  auto registry = std::make_shared<ingest::StageRegistry>();
  ingest::stages::add_probe_stages(*registry);
  // A stage group joins only when its model can be had: until a model's revision is pinned its
  // download is refused, and the runner then skips the stages as not in this build instead of
  // recording the same refusal on every file.
  if (!speech::WHISPER_CPP_REVISION.empty()) ingest::stages::add_dialogue_stages(*registry);
  if (*models::voices::REVISION) ingest::stages::add_voices_stage(*registry);
  if (*models::siglip::REVISION) {
    ingest::stages::PictureServices picture_services;
    picture_services.embedder = [pictures]() -> models::ImageEmbedder& { return pictures->get(); };
    picture_services.same_picture = [](const std::string& model) { return search::thresholds(model).same_picture; };
    ingest::stages::add_picture_stages(*registry, std::move(picture_services));
  }
  // Characters need the tagger's pinned files, the picture embedder and the detector's file,
  // which is installed rather than downloaded.
  const bool characters_built = *models::tagger::REVISION && *models::siglip::REVISION;
  if (characters_built) {
    auto character_models = std::make_shared<CharacterModels>(settings);
    ingest::stages::CharacterServices services;
    services.detector = [character_models]() -> models::AnimeFaceDetector& { return character_models->detector(); };
    services.tagger = [character_models]() -> models::AnimeTagger& { return character_models->tagger(); };
    services.embedder = [pictures]() -> models::ImageEmbedder& { return pictures->get(); };
    services.gpu_likely = [] { return models::gpu_likely(); };
    services.same_picture = [](const std::string& model) { return search::thresholds(model).same_picture; };
    ingest::stages::add_characters_stage(*registry, std::move(services));
  }
  const bool captions_built = *models::florence::REVISION;
  if (captions_built) {
    auto captioner = std::make_shared<CaptionModel>(settings);
    ingest::stages::CaptionServices services;
    services.captioner = [captioner]() -> ingest::stages::ShotCaptioner& { return *captioner; };
    services.caption_reuse = [](const std::string& model) { return search::thresholds(model).caption_reuse; };
    ingest::stages::add_caption_stage(*registry, std::move(services));
  }
  ingest::stages::add_edit_copy_stage(*registry);
  options.stages = registry;
  std::shared_ptr<EditCopyFeatures> own_features;
  if (!options.features) options.features = own_features = std::make_shared<EditCopyFeatures>(settings);
  auto hooks = std::make_shared<BuildHooks>(settings, pictures);
  options.hooks = hooks;
  auto runner = std::make_shared<ingest::IngestRunner>(db, settings, std::move(options));
  hooks->runner_ = runner.get();
  if (own_features && characters_built) {
    ingest::IngestRunner* r = runner.get();
    const Settings* s = &settings;
    own_features->characters_on = [r, s] {
      return r->choices().find_characters != "off" &&
             std::filesystem::is_regular_file(s->models_dir() / models::faces::MODEL_ID / models::faces::MODEL_FILE);
    };
  }
  if (own_features && captions_built) {
    ingest::IngestRunner* r = runner.get();
    own_features->captions_on = [r] {
      const std::string choice = r->choices().describe_shots;
      return choice == "on" || (choice == "auto" && captions_comfortable());
    };
  }
  return runner;
}

}  // namespace reelkit::app
