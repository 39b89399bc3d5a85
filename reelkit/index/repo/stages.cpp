#include "reelkit/index/repo/stages.h"

#include "reelkit/index/repo/rows.h"

namespace reelkit::index {

using repo_detail::opt;

std::map<std::string, StageRecord> stage_states(Connection& conn, const std::string& asset_id) {
  std::map<std::string, StageRecord> out;
  for (const auto& r : conn.query("SELECT * FROM asset_stages WHERE asset_id = ?", {asset_id})) {
    auto rec = repo_detail::stage_from(r);
    std::string key = rec.stage;
    out.insert_or_assign(std::move(key), std::move(rec));
  }
  return out;
}

void set_stage(Connection& conn, const std::string& asset_id, const std::string& stage,
               int64_t version, const std::string& status, const std::optional<std::string>& detail,
               const std::optional<std::string>& recipe) {
  conn.execute(
      "INSERT INTO asset_stages (asset_id, stage, version, status, detail, recipe) "
      "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (asset_id, stage) DO UPDATE SET "
      "version = excluded.version, status = excluded.status, detail = excluded.detail, "
      "recipe = excluded.recipe, updated_at = datetime('now')",
      {asset_id, stage, version, status, opt(detail), opt(recipe)});
}

std::vector<Asset> assets_needing(Connection& conn, const std::string& lib_id,
                                  const std::string& stage, int64_t version) {
  return repo_detail::assets_of(
      conn,
      "SELECT a.* FROM media_assets a "
      "LEFT JOIN asset_stages s ON s.asset_id = a.id AND s.stage = ? "
      "WHERE a.library_id = ? AND (s.asset_id IS NULL OR s.version != ? OR s.status = 'error') "
      "ORDER BY a.path",
      {stage, lib_id, version});
}

std::vector<std::pair<Asset, std::optional<std::string>>> assets_with_step(Connection& conn, const std::string& lib_id,
                                                                           const std::string& stage, int64_t version) {
  std::vector<std::pair<Asset, std::optional<std::string>>> out;
  for (const auto& r : conn.query("SELECT a.*, s.recipe AS step_recipe FROM media_assets a "
                                  "JOIN asset_stages s ON s.asset_id = a.id AND s.stage = ? "
                                  "WHERE a.library_id = ? AND s.version = ? AND s.status != 'error' "
                                  "ORDER BY a.path",
                                  {stage, lib_id, version}))
    out.emplace_back(repo_detail::asset_from(r), r.opt_text("step_recipe"));
  return out;
}

}  // namespace reelkit::index
