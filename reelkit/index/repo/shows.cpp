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

int64_t fill_missing_shows(Connection& conn, const EpisodeReader& read_episode, const std::function<bool()>& stopping) {
  // This runs beside scans and routes, and reading a hundred thousand names takes seconds: no
  // lock is held while names are read, and a row is written only when its show is still
  // missing and its path and search text are the ones read (the show joins that text). A row
  // changed meanwhile is read again, a few times at most; one still changing is left for the
  // next start. Each chunk commits on its own, so a stop between chunks keeps what was filled.
  conn.commit();
  struct Read {
    std::string id, path, library;
    std::optional<std::string> text;
  };
  int64_t filled = 0;
  std::set<std::string> libraries;
  auto fill = [&](const std::vector<Row>& rows) {
    std::vector<std::pair<Read, EpisodeFields>> found;
    for (const auto& r : rows) {
      Read read{r.text("id"), r.text("path"), r.text("library_id"), r.opt_text("search_text")};
      if (auto info = read_episode(file_name_of(read.path))) found.emplace_back(std::move(read), std::move(*info));
    }
    std::vector<std::string> changed;
    for (const auto& [read, info] : found) {
      const std::string text = util::strip(read.text.value_or("") + " " + info.show);
      const int64_t n = conn.execute(
          "UPDATE media_assets SET show = ?, season = ?, episode = ?, search_text = ? "
          "WHERE id = ? AND show IS NULL AND path = ? AND search_text IS ?",
          {info.show, opt(info.season), opt(info.episode), text, read.id, read.path, opt(read.text)});
      if (n) {
        ++filled;
        libraries.insert(read.library);
      } else {
        changed.push_back(read.id);
      }
    }
    conn.commit();
    return changed;
  };
  const std::string columns = "SELECT id, path, library_id, search_text FROM media_assets ";
  constexpr int64_t kChunk = 500;
  constexpr int kRereads = 3;
  int64_t after = 0;
  while (!(stopping && stopping())) {
    const auto rows = conn.query("SELECT rowid, id, path, library_id, search_text FROM media_assets "
                                 "WHERE show IS NULL AND rowid > ? ORDER BY rowid LIMIT ?",
                                 {after, kChunk});
    if (rows.empty()) break;
    after = rows.back().integer("rowid");
    std::vector<std::string> changed = fill(rows);
    for (int round = 0; round < kRereads && !changed.empty(); ++round) {
      const auto [marks, ids] = id_list(changed, 0, changed.size());
      changed = fill(conn.query(columns + "WHERE show IS NULL AND id IN (" + marks + ")", ids));
    }
  }
  for (const auto& lib : libraries) {
    regroup_series(conn, lib);
    conn.commit();
  }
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
