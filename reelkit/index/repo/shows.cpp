#include "reelkit/index/repo/shows.h"

#include "reelkit/index/migrations.h"

#include <algorithm>
#include <set>

#include "reelkit/index/repo/rows.h"
#include "reelkit/util/text.h"

namespace reelkit::index {
namespace {

using repo_detail::Batch;
using repo_detail::opt;

std::string file_name_of(const std::string& path) {
  auto pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}


}  // namespace

void set_episode_info(Connection& conn, const std::string& asset_id,
                      const std::optional<std::string>& show, const std::optional<int64_t>& season,
                      const std::optional<double>& episode) {
  conn.execute("UPDATE media_assets SET show = ?, season = ?, episode = ? WHERE id = ?",
               {opt(show), opt(season), opt(episode), asset_id});
}

int64_t fill_missing_shows(Connection& conn, const EpisodeReader& read_episode) {
  auto rows = conn.query(
      "SELECT id, path, library_id, search_text FROM media_assets WHERE show IS NULL");
  int64_t filled = 0;
  std::set<std::string> libraries;
  for (const auto& r : rows) {
    auto info = read_episode(file_name_of(r.text("path")));
    if (!info) continue;
    const std::string id = r.text("id");
    set_episode_info(conn, id, info->show, info->season, info->episode);
    const std::string text = util::strip(r.opt_text("search_text").value_or("") + " " + info->show);
    conn.execute("UPDATE media_assets SET search_text = ? WHERE id = ?", {text, id});
    ++filled;
    libraries.insert(r.text("library_id"));
  }
  for (const auto& lib : libraries) regroup_series(conn, lib);
  return filled;
}

int64_t group_series(Connection& conn, const std::optional<std::string>& library_id) {
  // An empty id means every library, like none.
  return regroup_series(conn, library_id && !library_id->empty() ? library_id : std::nullopt);
}

std::vector<ShowRow> list_shows(Connection& conn, const std::optional<std::string>& lib_id) {
  const Value lib = opt(lib_id);
  auto rows = conn.query(
      "SELECT COALESCE(show_label, show) AS shown, COUNT(*) AS episodes, "
      "MIN(season) AS first_season, MAX(season) AS last_season FROM media_assets "
      "WHERE (? IS NULL OR library_id = ?) AND COALESCE(show_label, show) IS NOT NULL "
      "GROUP BY shown ORDER BY shown COLLATE NOCASE",
      {lib, lib});
  std::vector<ShowRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    out.push_back({r.text("shown"), r.integer("episodes"), r.opt_integer("first_season"),
                   r.opt_integer("last_season")});
  }
  return out;
}

}  // namespace reelkit::index
