// The character layer's part of the library-wide scan steps and of the relearner: face
// assignment for one library, the cast update's portraits, links and names, and after each
// file's characters stage the file's faces placed and its voices tied to the characters on
// screen. Stateless but for the models it is given; safe from any thread (each call works on its
// caller's unit of work; the models guard their own runs).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "reelkit/ingest/library_steps.h"
#include "reelkit/people/anilist.h"
#include "reelkit/people/casts.h"

namespace reelkit::ingest::stages {
class ModelsMixin;
}
namespace reelkit {
struct Settings;
}

namespace reelkit::app {

// The scan's face detector and picture embedder as the portrait step uses them.
struct PortraitModels {
  people::PortraitDetector detect;
  people::PortraitIdentity identity;
};

// A model run of a cast update outside any job found a scan running: models must not run beside
// the scan's, whose end makes the remaining portraits. Ends the portraits as a stop does.
struct ScanRunning : people::AniListStopped {
  ScanRunning() : people::AniListStopped("a scan started; its end makes the remaining portraits") {}
};

class CharacterWork : public ingest::LibraryWork {
 public:
  // Without models the cast update links and names but makes no portraits.
  CharacterWork() = default;
  // `settings` gives the storage folder ("cast" under it holds the portraits); both outlive this.
  CharacterWork(std::shared_ptr<ingest::stages::ModelsMixin> models, const Settings* settings);

  void assign_characters(index::Connection& conn, const std::string& lib_id, bool rematch, bool tidy,
                         bool group) override;
  int cast_members(index::Connection& conn, const std::string& lib_id) override;
  int missing_portraits(index::Connection& conn, const std::string& model_id) override;
  // The portraits still to do, stopping when `stopping` says so (see there).
  int add_portraits(index::Connection& conn) override;
  int link_characters(index::Connection& conn, const std::string& lib_id) override;
  int name_from_portraits(index::Connection& conn, const std::string& lib_id) override;

  // The detector and the picture embedder from the registry (each accessor takes the model lock
  // for a moment, so never call this while holding it); none when this build lacks either.
  // Each run of either holds the model lock, and nothing else does: a portrait download never
  // keeps a search (or a scan) from its models. The picture model's first load (a download of
  // its files on first use) happens before the lock is taken, so searches never wait on it.
  // `scan_running`, when given, is asked under the lock before every run; true throws
  // ScanRunning instead of running.
  std::optional<PortraitModels> portrait_models(std::function<bool()> scan_running = {});
  // The portraits still to do, made with these models, all downloaded through one AniList
  // client. `stopped` is asked before each portrait and while a download waits; true ends the
  // call with people::AniListStopped.
  int add_portraits_with(index::Connection& conn, const PortraitModels& models,
                         const std::function<bool()>& stopped = {});

  // The portrait client's options (tests point its image host at a stand-in).
  people::AniList::Options portrait_client;
  // The agent's stop for the portraits of add_portraits (the library steps of a scan's end and
  // of the names job): asked before each portrait and while a download waits. True ends the
  // call with ingest::JobCancelled, what is stored so far kept. Set once before the first job.
  std::function<bool()> stopping;

 private:
  std::shared_ptr<ingest::stages::ModelsMixin> models_;
  const Settings* settings_ = nullptr;
};

// After one file's characters stage: its library's waiting faces placed, then its voices tied.
void after_characters(index::Connection& conn, const std::string& lib_id, const std::string& asset_id);
// What the relearner does per library (matching only) and per file.
void relearn_place(index::Connection& conn, const std::string& lib_id);
void relearn_link(index::Connection& conn, const std::string& asset_id);

}  // namespace reelkit::app
