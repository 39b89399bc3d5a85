// Show, season and episode of files: storing what a file name says, reading missing shows again,
// grouping the parts of a series under one show, and listing shows for the show filter. Every
// function takes the caller's open connection first and never commits (but fill_missing_shows,
// which runs beside other writers); stateless and lock-free.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/index/sqlite.h"

namespace reelkit::index {

// What a file name says about its show; the media layer's episode reader is adapted to this.
struct EpisodeFields {
  std::string show;
  std::optional<int64_t> season;
  std::optional<double> episode;
};
// Reads a file name (with its extension); none when the name gives no show.
using EpisodeReader = std::function<std::optional<EpisodeFields>(const std::string& file_name)>;

// One row of the show filter: files grouped by their shown name (label, else show).
struct ShowRow {
  std::string show;
  int64_t episodes = 0;
  std::optional<int64_t> first_season;
  std::optional<int64_t> last_season;
};

void set_episode_info(Connection& conn, const std::string& asset_id,
                      const std::optional<std::string>& show, const std::optional<int64_t>& season,
                      const std::optional<double>& episode);
// Reads again, with `read_episode`, the names of files that have no show; stores what it finds,
// appends the show to their search text and regroups their libraries. Returns the files filled.
// Unlike the rest, it commits: it runs beside other writers, in chunks of files that each read
// and write back on their own, and a file changed by another writer after it was read is read
// again rather than written over. `stopping`, asked between chunks, ends it early (what was
// filled stays, and its libraries are regrouped).
int64_t fill_missing_shows(Connection& conn, const EpisodeReader& read_episode,
                           const std::function<bool()>& stopping = {});
// Renames, per library, every show that is a shorter show's name plus a blank and more words to
// that shorter show (compared case-folded). No id or an empty id: every library with files.
// Returns the number of files changed.
int64_t group_series(Connection& conn, const std::optional<std::string>& library_id = std::nullopt);
// Shows of one library (none: of all libraries), ordered by name ignoring the case of A to Z.
std::vector<ShowRow> list_shows(Connection& conn,
                                const std::optional<std::string>& lib_id = std::nullopt);

}  // namespace reelkit::index
