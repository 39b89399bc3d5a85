/*
 * Adapts the character functions in people:: and the voice linking in ingest:: to the interface
 * the library-wide steps call. Most methods forward straight to them on the caller's connection;
 * the portrait path does more. There portrait_models wraps the registry's detector and embedder in
 * callables that take the registry's model lock per run, and add_portraits_with passes them on
 * together with a download callback. A stop travels back through that path as an exception, which
 * add_portraits turns into a cancelled job.
 */
#include "reelkit/app/character_work.h"

#include "reelkit/ingest/stage_base.h"
#include "reelkit/ingest/stages/models.h"
#include "reelkit/ingest/voices.h"
#include "reelkit/models/faces.h"
#include "reelkit/models/loads_ahead.h"
#include "reelkit/people/anilist.h"
#include "reelkit/people/casts.h"
#include "reelkit/people/characters.h"
#include "reelkit/settings/settings.h"

namespace reelkit::app {

CharacterWork::CharacterWork(std::shared_ptr<ingest::stages::ModelsMixin> models, const Settings* settings)
    : models_(std::move(models)), settings_(settings) {}

void CharacterWork::assign_characters(index::Connection& conn, const std::string& lib_id, bool rematch, bool tidy,
                                      bool group) {
  // The callee takes tidy before rematch, the reverse of this method's order. All are bools, so a
  // swap would compile unnoticed.
  people::assign_characters(conn, lib_id, tidy, rematch, group);
}

int CharacterWork::cast_members(index::Connection& conn, const std::string& lib_id) {
  return static_cast<int>(people::library_cast(conn, lib_id).size());
}

std::optional<PortraitModels> CharacterWork::portrait_models(std::function<bool()> scan_running) {
  // The factories are looked at before any accessor is called, so a build lacking one model does
  // not ask for the other.
  if (!models_ || !models_->factories().face_detector || !models_->factories().embedder) return std::nullopt;
  auto faces_held = models_->face_detector();
  // An unset available_fn counts as available.
  if (faces_held->available_fn && !faces_held->available_fn()) return std::nullopt;
  auto detector = faces_held->as<models::AnimeFaceDetector>();
  auto embedder = models_->embedder()->as<models::ImageEmbedder>();
  if (!detector || !embedder) return std::nullopt;
  // A plain pointer into the registry: the callables below keep the models but not the registry,
  // which must outlive them.
  std::timed_mutex* lock = &models_->slots().lock;
  auto may_run = [scan_running] {
    if (scan_running && scan_running()) throw ScanRunning();
  };
  PortraitModels m;
  m.detect = [detector, lock, may_run](const std::string& picture) {
    std::vector<people::PortraitFace> out;
    std::lock_guard held(*lock);
    may_run();
    for (const auto& f : detector->detect(picture)) out.push_back({f.x0, f.y0, f.x1, f.y1});
    return out;
  };
  m.identity.model_id = embedder->model_id();
  m.identity.embed_images = [embedder, lock, may_run](const std::vector<std::string>& jpegs) {
    // The first load may download the model: not under the lock every search takes. The face
    // detector needs no such step: it only ever reads a file already there.
    if (auto* ahead = dynamic_cast<models::LoadsAhead*>(embedder.get())) {
      // Asked here without the lock, so that no download starts beside a running scan, and again
      // below under the lock, because a scan may have begun during the load.
      may_run();
      ahead->load_ahead();
    }
    models::Matrix vectors;
    {
      std::lock_guard held(*lock);
      may_run();
      vectors = embedder->embed_images(jpegs);
    }
    std::vector<std::vector<float>> out;
    // One vector per matrix row: 2 rows of 3 columns give two vectors of 3 floats.
    for (size_t i = 0; i < vectors.rows; ++i) out.emplace_back(vectors.row(i), vectors.row(i) + vectors.cols);
    return out;
  };
  return m;
}

int CharacterWork::missing_portraits(index::Connection& conn, const std::string& model_id) {
  // An empty id means no portrait model, so nothing counts as missing.
  if (model_id.empty() || !settings_) return 0;
  return people::missing_portraits(conn, model_id);
}

int CharacterWork::add_portraits(index::Connection& conn) {
  if (!settings_) return 0;
  const auto models = portrait_models();
  if (!models) return 0;
  try {
    return add_portraits_with(conn, *models, stopping);
  } catch (const people::AniListStopped& e) {
    // The steps end as a job stopped with the agent does: its row stays for the next start.
    throw ingest::JobCancelled(e.what());
  }
}

int CharacterWork::add_portraits_with(index::Connection& conn, const PortraitModels& models,
                                      const std::function<bool()>& stopped) {
  if (!settings_) return 0;
  // One client for the whole update: one connection to the image host, not one per portrait.
  people::AniList::Options options = portrait_client;
  // An empty question leaves the one in portrait_client, if any, in force.
  if (stopped) options.stopped = stopped;
  people::AniList client(options);
  return people::add_portraits(
      conn, settings_->storage_root() / "cast", [&client](const std::string& url) { return client.portrait(url); },
      models.detect, models.identity, ingest::FACE_MARGIN);
}

int CharacterWork::link_characters(index::Connection& conn, const std::string& lib_id) {
  return people::link_characters(conn, lib_id);
}

int CharacterWork::name_from_portraits(index::Connection& conn, const std::string& lib_id) {
  return people::name_from_portraits(conn, lib_id);
}

void after_characters(index::Connection& conn, const std::string& lib_id, const std::string& asset_id) {
  // Faces go first, since the voices are tied to the characters those faces were given.
  people::assign_characters(conn, lib_id);
  ingest::voices::link_voices(conn, asset_id);
}

void relearn_place(index::Connection& conn, const std::string& lib_id) {
  people::assign_characters(conn, lib_id, /*tidy=*/false, /*rematch=*/false, /*group=*/false);
}

void relearn_link(index::Connection& conn, const std::string& asset_id) { ingest::voices::link_voices(conn, asset_id); }

}  // namespace reelkit::app
