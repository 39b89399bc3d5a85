/*
 * Compares the recipes stored with finished steps against the fingerprints of the current settings
 * and adds up, per stage, the files that could be redone better. The database groups equal
 * recipes, so the verdict is reached once per group and not once per file. Accepting a stage only
 * records it with the runner.
 */
#include "reelkit/ingest/improvements.h"

#include <map>

#include "reelkit/ingest/recipes.h"
#include "reelkit/util/errors.h"

namespace reelkit::ingest {

namespace {
const std::string* label_of(const std::string& stage) {
  for (const auto& [name, label] : IMPROVABLE)
    if (name == stage) return &label;
  return nullptr;
}
}  // namespace

std::vector<Improvement> improvements(index::Connection& conn, const IngestRunner& runner,
                                      const std::optional<std::string>& library_id) {
  ScanChoices choices = runner.choices();
  RecipeSource src{choices, runner.settings(), runner.features()};
  std::map<std::string, std::set<std::string>> codes;
  // Worked out once per stage, before the query, because several rows can share a stage.
  for (const auto& [stage, label] : IMPROVABLE) codes[stage] = fingerprints(stage, src);

  std::string sql =
      "SELECT s.stage AS stage, s.version AS version, s.status AS status, s.recipe AS recipe, COUNT(*) AS n "
      "FROM asset_stages s JOIN media_assets a ON a.id = s.asset_id "
      "WHERE s.status = 'done' AND s.recipe IS NOT NULL";
  std::vector<index::Value> params;
  if (library_id) {
    sql += " AND a.library_id = ?";
    params.push_back(*library_id);
  }
  sql += " GROUP BY s.stage, s.version, s.recipe ORDER BY s.stage, s.version, s.recipe";

  std::vector<Improvement> out;
  // Holds positions in the result, not pointers, which a growing vector would invalidate.
  std::map<std::string, size_t> where;
  for (const auto& row : conn.query(sql, params)) {
    std::string stage = row.text("stage");
    const std::string* label = label_of(stage);
    if (!label) continue;
    index::StageRecord state;
    state.stage = stage;
    state.version = row.integer("version");
    state.status = row.text("status");
    state.recipe = row.opt_text("recipe");
    if (verdict(state, stage, codes[stage]) != "improvement") continue;
    auto it = where.find(stage);
    if (it == where.end()) {
      where[stage] = out.size();
      out.push_back({stage, *label, 0});
      it = where.find(stage);
    }
    // Groups of one stage add up: two older recipes with 3 and 5 files give one entry of 8.
    out[it->second].files += row.integer("n");
  }
  return out;
}

void accept_improvement(IngestRunner& runner, const std::string& stage) {
  // Checked first, so an unknown stage never enters the accepted set.
  if (!label_of(stage)) throw Error(ErrorKind::invalid, "not an improvable step: " + stage);
  runner.add_accepted(stage);
}

}  // namespace reelkit::ingest
