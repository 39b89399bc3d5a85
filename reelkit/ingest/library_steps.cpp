/*
 * Runs the library-wide steps through LibraryWork and records the recipe code they ran with. The
 * code is written last, so an exception from matching or the cast update leaves the old one
 * stored, and library_steps_due() compares it with the current code. Classification errors are
 * swallowed, so they don't hold the code back.
 */
#include "reelkit/ingest/library_steps.h"

#include "reelkit/ingest/recipes.h"
#include "reelkit/util/log.h"

namespace reelkit::ingest {

namespace {
util::Logger log() { return util::get_logger("reelkit.ingest.pipeline"); }
}  // namespace

void LibrarySteps::library_steps(const std::string& lib_id) {
  // The code the steps start with is the one stored, even if a model changes meanwhile.
  const std::string code = library_steps_recipe(features_);
  db_.session([&](index::Connection& conn) {
    classify_footage(conn, lib_id);
    work_.assign_characters(conn, lib_id, /*rematch=*/true, /*tidy=*/true, /*group=*/true);
  });
  update_cast(lib_id);
  db_.session([&](index::Connection& conn) {
    conn.execute("UPDATE libraries SET steps_recipe = ? WHERE id = ?", {code, lib_id});
  });
}

// A library without a stored code counts as due, but only once it has at least one face to match.
bool LibrarySteps::library_steps_due(index::Connection& conn, const std::string& lib_id) {
  if (!features_.characters_enabled()) return false;
  auto row = conn.query_one("SELECT steps_recipe FROM libraries WHERE id = ?", {lib_id});
  if (!row) return false;
  auto stored = row->opt_text(0);
  if (stored && *stored == library_steps_recipe(features_)) return false;
  return conn
      .query_one("SELECT 1 FROM faces f JOIN media_assets a ON a.id = f.asset_id WHERE a.library_id = ? LIMIT 1",
                 {lib_id})
      .has_value();
}

CastResult LibrarySteps::update_cast(const std::string& lib_id, const std::optional<std::string>& image_model) {
  CastResult result;
  db_.session([&](index::Connection& conn) {
    // Leaves only the lambda; the result then keeps its zero counts.
    if (work_.cast_members(conn, lib_id) == 0) return;
    const std::string model = image_model ? *image_model : features_.image_model_id().value_or("");
    if (work_.missing_portraits(conn, model) != 0) result.portraits = work_.add_portraits(conn);
    result.linked = work_.link_characters(conn, lib_id);
    result.named = work_.name_from_portraits(conn, lib_id);
    // Faces are matched again only when portraits gave new names, this time without tidying.
    if (result.named != 0) work_.assign_characters(conn, lib_id, /*rematch=*/true, /*tidy=*/false, /*group=*/true);
  });
  return result;
}

int LibrarySteps::classify_footage(index::Connection& conn, const std::optional<std::string>& lib_id) {
  try {
    // Catching here lets library_steps() go on to face matching in the same session.
    return work_.classify_missing(conn, lib_id);
  } catch (const std::exception& e) {
    log()->warn("couldn't tell what kind of footage files are: {}", e.what());
    return 0;
  }
}

}  // namespace reelkit::ingest
