// The shots in which all given people appear, and the resemblance matches too far from their
// character's trusted faces to be relied on in a search.
#include <nlohmann/json.hpp>

#include "reelkit/people/characters.h"
#include "reelkit/people/sql_lists.h"
#include "reelkit/util/float16.h"

namespace reelkit::people {

namespace {

// Any length is accepted here, so faces of two fingerprint kinds can stand side by side.
Vec any_length(const std::string& blob) {
  // Two bytes make one value; an odd last byte is dropped and an empty blob gives a vector of
  // length 0.
  Vec v(static_cast<Eigen::Index>(blob.size() / 2));
  // Reading through unsigned char matters: a signed byte of 0x80 or more would turn negative and
  // spoil the value when joined with its neighbour, low byte first.
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  for (Eigen::Index i = 0; i < v.size(); ++i)
    v[i] = util::half_to_float(static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
  // Unit length makes a later dot product a cosine; the floor keeps an all-zero vector from
  // dividing by zero.
  v /= std::max(v.norm(), 1e-9f);
  return v;
}

}  // namespace

// Splits each character's faces by how they were assigned, averages the trusted ones into a centre
// and returns the ids of "match" faces that lie too far from it. A face with no assigned_by counts
// as trusted.
std::set<std::string> unsure_faces(index::Connection& conn, const std::vector<std::string>& char_ids) {
  std::set<std::string> out;
  for (const auto& cid : char_ids) {
    std::vector<std::pair<std::string, Vec>> matched, trusted;
    for (const auto& r : conn.query(
             "SELECT id, assigned_by, fingerprint FROM faces WHERE character_id = ? AND fingerprint IS NOT NULL",
             {cid})) {
      auto entry = std::make_pair(r.text(0), any_length(r.blob("fingerprint")));
      (r.opt_text("assigned_by") == std::optional<std::string>("match") ? matched : trusted).push_back(std::move(entry));
    }
    // Without enough trusted faces there is no centre to judge by, so this character's matches all
    // stay usable.
    if (static_cast<int>(trusted.size()) < TRUSTED_MIN || matched.empty()) continue;
    // When lengths are mixed, the longest trusted one wins: with lengths 512 and 768, only the 768
    // faces form the centre.
    Eigen::Index len = 0;
    for (const auto& [id, v] : trusted) len = std::max(len, v.size());
    Vec centre = Vec::Zero(len);
    int n = 0;
    for (const auto& [id, v] : trusted)
      if (v.size() == len) {
        centre += v;
        ++n;
      }
    centre /= static_cast<float>(n);
    centre /= std::max(centre.norm(), 1e-9f);
    // The length test must come first, as Eigen's dot needs equal sizes. A match of another length
    // cannot be compared and counts as unsure.
    for (const auto& [id, v] : matched)
      if (v.size() != len || v.dot(centre) < static_cast<float>(MATCH_MIN_LIKENESS) - 1e-6f) out.insert(id);
  }
  return out;
}

std::vector<std::pair<std::string, double>> shots_with_characters(index::Connection& conn,
                                                                  const std::vector<std::string>& char_ids,
                                                                  bool confident) {
  if (char_ids.empty()) return {};
  const auto persons = person_rows(conn, char_ids);
  std::map<std::string, std::string> person_of;
  std::set<std::string> wanted;
  std::vector<std::string> rows;
  // Several rows can lead to one given id, so the wanted set holds given ids while the query runs
  // over rows.
  for (const auto& [row, given] : persons) {
    person_of[row] = given;
    wanted.insert(given);
    rows.push_back(row);
  }
  std::set<std::string> unsure;
  if (confident) unsure = unsure_faces(conn, rows);
  nlohmann::json excluded = nlohmann::json::array();
  for (const auto& id : unsure) excluded.push_back(id);
  auto params = values_of(rows);
  // The excluded ids travel as one JSON parameter, however many there are. It must come last,
  // after the row ids, to meet its own placeholder; an empty array excludes nothing.
  params.emplace_back(excluded.dump());
  std::vector<std::string> order;
  std::map<std::string, std::pair<std::set<std::string>, double>> shots;
  for (const auto& r : conn.query("SELECT shot_id, character_id, MAX(score * (x1 - x0)) AS prominence FROM faces "
                                  "WHERE character_id IN (" +
                                      marks(rows.size()) +
                                      ") AND id NOT IN (SELECT value FROM json_each(?)) GROUP BY shot_id, character_id",
                                  params)) {
    const std::string shot = r.text(0);
    auto [it, fresh] = shots.try_emplace(shot, std::set<std::string>{}, 0.0);
    if (fresh) order.push_back(shot);
    it->second.first.insert(person_of[r.text(1)]);
    // A face without its box contributes nothing to the value.
    it->second.second = std::max(it->second.second, r.opt_real("prominence").value_or(0.0));
  }
  std::vector<std::pair<std::string, double>> out;
  // Only wanted people were ever inserted, so equal sets mean that everybody appears. Shots keep
  // the order in which the query first returned them, not that of their value.
  for (const auto& shot : order)
    if (shots[shot].first == wanted) out.emplace_back(shot, shots[shot].second);
  return out;
}

}  // namespace reelkit::people
