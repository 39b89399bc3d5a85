// The library-wide steps a scan runs once for a whole library after its per-file stages, always
// in this order: classify the kind of footage of files that have shots but no kind yet, match
// every face of the library again against the characters known now, and bring the library's
// cast up to date from the shows the user picked. The recipe code of the steps (their version
// and the picture model) is stored on the library when they complete, so that an update that
// changes them makes them due again (the names job runs them then).
//
// Ownership: the character, footage and cast work belongs to higher layers and comes in through
// LibraryWork; LibrarySteps keeps references to the index, the scan's feature switches and that
// work, all of which outlive it. Threads: library_steps runs on a job thread, one per library
// at a time; the calls are otherwise stateless and safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "reelkit/index/database.h"
#include "reelkit/ingest/stage.h"

namespace reelkit::ingest {

// {"portraits", "linked", "named"}
struct CastResult {
  int portraits = 0;
  int linked = 0;
  int named = 0;
  bool operator==(const CastResult&) const = default;
};

// The work of the character and cast layers. Every call gets an open unit of work.
class LibraryWork {
 public:
  virtual ~LibraryWork() = default;
  // Footage kinds for files with shots and no kind (all libraries when none); the count.
  virtual int classify_missing(index::Connection&, const std::optional<std::string>& /*lib_id*/) { return 0; }
  virtual void assign_characters(index::Connection&, const std::string& /*lib_id*/, bool /*rematch*/,
                                 bool /*tidy*/, bool /*group*/) {}
  // Cast members of the library's confirmed picked shows (0: no cast).
  virtual int cast_members(index::Connection&, const std::string& /*lib_id*/) { return 0; }
  // Cast members still lacking a portrait for the picture model.
  virtual int missing_portraits(index::Connection&, const std::string& /*model_id*/) { return 0; }
  virtual int add_portraits(index::Connection&) { return 0; }
  virtual int link_characters(index::Connection&, const std::string& /*lib_id*/) { return 0; }
  virtual int name_from_portraits(index::Connection&, const std::string& /*lib_id*/) { return 0; }
};

class LibrarySteps {
 public:
  LibrarySteps(const index::Database& db, ScanFeatures& features, LibraryWork& work)
      : db_(db), features_(features), work_(work) {}

  // The three steps, then the recipe code stored; an error of face matching or of the cast
  // passes to the caller and leaves the code unchanged.
  void library_steps(const std::string& lib_id);
  bool library_steps_due(index::Connection& conn, const std::string& lib_id);
  // The cast update: portraits still to do, links, names from portraits. `image_model`: the
  // picture model's id when the caller already has it (a caller holding the model lock must not
  // have it asked of the registry); none asks the feature switches.
  CastResult update_cast(const std::string& lib_id, const std::optional<std::string>& image_model = std::nullopt);
  // Never throws: a failure is logged and counts 0.
  int classify_footage(index::Connection& conn, const std::optional<std::string>& lib_id = std::nullopt);

 private:
  const index::Database& db_;
  ScanFeatures& features_;
  LibraryWork& work_;
};

}  // namespace reelkit::ingest
