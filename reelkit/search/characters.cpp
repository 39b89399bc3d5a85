/*
 * Looks up the names of the visible characters in a list of shots, in batches of bound ids, and
 * passes questions about a file's series and source folder to the people code, so both sides give
 * the same answers. Nothing is kept between calls.
 */
#include "reelkit/search/characters.h"

#include "reelkit/people/characters.h"

namespace reelkit::search {

std::map<std::string, std::vector<std::string>> characters_in_shots(index::Connection& conn,
                                                                    const std::vector<std::string>& shot_ids) {
  std::map<std::string, std::vector<std::string>> out;
  constexpr size_t CHUNK = 500;
  for (size_t at = 0; at < shot_ids.size(); at += CHUNK) {
    const size_t n = std::min(CHUNK, shot_ids.size() - at);
    std::string marks;
    std::vector<index::Value> params;
    for (size_t i = 0; i < n; ++i) {
      marks += i ? ",?" : "?";
      params.emplace_back(shot_ids[at + i]);
    }
    // A character often has several faces in one shot; DISTINCT reduces them to one name. Two
    // characters who share a name also appear once. Sorting by name across the batch leaves each
    // shot's own list in name order.
    for (const auto& r : conn.query("SELECT DISTINCT f.shot_id, c.name FROM faces f JOIN characters c ON c.id = "
                                    "f.character_id WHERE f.shot_id IN (" +
                                        marks + ") AND c.hidden = 0 AND c.merged_into IS NULL ORDER BY c.name",
                                    params))
      out[r.text(0)].push_back(r.text(1));
  }
  return out;
}

std::string series_of(const std::string& file_name) { return people::series_of(file_name); }

std::filesystem::path source_folder(const std::string& path, const std::optional<std::string>& root) {
  return people::source_folder(path, root);
}

}  // namespace reelkit::search
