#include "reelkit/app/scan_setup.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <mutex>

#include "reelkit/app/served_models.h"
#include "reelkit/ingest/backfill.h"
#include "reelkit/ingest/progress.h"
#include "reelkit/ingest/stages/dialogue.h"
#include "reelkit/ingest/stages/probe.h"
#include "reelkit/ingest/stages/visual.h"
#include "reelkit/ingest/stages/voices.h"
#include "reelkit/ingest/thumb_prune.h"
#include "reelkit/models/siglip.h"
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

// The text embedder and the translator of the dialogue stages, each made on first use.
class DialogueModels {
 public:
  explicit DialogueModels(const Settings& settings) : settings_(settings) {}
  std::shared_ptr<ingest::stages::PassageEmbedder> text() {
    std::call_once(text_once_, [this] { text_ = make_e5(settings_); });
    return text_;
  }
  std::shared_ptr<ingest::stages::LineTranslator> translator() {
    std::call_once(translator_once_, [this] { translator_ = make_translator(settings_); });
    return translator_;
  }

 private:
  const Settings& settings_;
  std::once_flag text_once_, translator_once_;
  std::shared_ptr<E5TextModel> text_;
  std::shared_ptr<TranslatorModel> translator_;
};

class BuildHooks : public ingest::ScanHooks {
 public:
  BuildHooks(const Settings& settings, std::shared_ptr<PictureModel> pictures)
      : settings_(settings), pictures_(std::move(pictures)) {}
  void backfill_embeddings(const std::string& job_id, const std::string& lib_id) override {
    if (!runner_ || !*models::siglip::REVISION) return;
    ingest::backfill_embeddings(runner_->db(), settings_.thumbs_dir(), pictures_->get(), job_id, lib_id,
                                [this, &job_id] { runner_->checkpoint(job_id); });
  }
  void prune_thumbnails() override {
    if (runner_) ingest::prune_thumbnails(runner_->db(), settings_.thumbs_dir());
  }
  // Set once, right after the runner is made and before its first job.
  ingest::IngestRunner* runner_ = nullptr;

 private:
  const Settings& settings_;
  std::shared_ptr<PictureModel> pictures_;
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
  if (!speech::WHISPER_CPP_REVISION.empty()) {
    ingest::stages::DialogueServices dialogue;
    auto text_models = std::make_shared<DialogueModels>(settings);
    dialogue.text_embedder = [text_models](const ingest::StageContext&) { return text_models->text(); };
    // The translator is a model server: none while the user has model servers switched off.
    if (settings.llama)
      dialogue.translator = [text_models](const ingest::StageContext&) { return text_models->translator(); };
    ingest::stages::add_dialogue_stages(*registry, std::move(dialogue));
  }
  if (*models::voices::REVISION) ingest::stages::add_voices_stage(*registry);
  if (*models::siglip::REVISION) {
    ingest::stages::PictureServices picture_services;
    picture_services.embedder = [pictures]() -> models::ImageEmbedder& { return pictures->get(); };
    picture_services.same_picture = [](const std::string& model) { return search::thresholds(model).same_picture; };
    ingest::stages::add_picture_stages(*registry, std::move(picture_services));
  }
  options.stages = registry;
  auto hooks = std::make_shared<BuildHooks>(settings, pictures);
  options.hooks = hooks;
  auto runner = std::make_shared<ingest::IngestRunner>(db, settings, std::move(options));
  hooks->runner_ = runner.get();
  return runner;
}

}  // namespace reelkit::app
