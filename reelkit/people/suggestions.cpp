// Likely names for an unnamed group, best first: characters the user named that it looks like
// (by a clear margin over other unnamed groups, or the nearest named character would be offered
// for people nobody named), the same person in other clips of its source folder, and the
// tagger's unsure guesses on its faces, which add up when several faces agree.
#include <algorithm>

#include "reelkit/models/tagger.h"
#include "reelkit/people/characters.h"
#include "reelkit/util/text.h"

namespace reelkit::people {

// Compares the character's average in each file with the averages of named characters, keeping the
// best pair for each name. A name must be similar enough and also beat the closest unnamed group
// by a margin.
std::vector<Suggestion> lookalikes(index::Connection& conn, const std::string& char_id, NamedFaces* named) {
  auto own = _file_centres(conn, char_id, std::nullopt, {"user", "tag", "cluster", "match"});
  if (own.empty()) return {};
  std::optional<NamedFaces> mine;
  // The local object must live as long as the function, since named points into it. A caller with
  // several characters can pass its own and share the loaded data.
  if (!named) named = &mine.emplace(conn);
  const int d = static_cast<int>(own.front().second.size());
  // Averages of another size (a library part-way through a new fingerprint kind) are left out.
  std::vector<std::pair<std::string, Vec>> files;
  for (auto& f : own)
    if (f.second.size() == d) files.push_back(std::move(f));
  const auto& un = named->unnamed(d);
  // Stays at -1 when there is no rival, so the margin test is then easily met: a score of 0.8
  // leads by 1.8.
  double nearest_unnamed = -1.0;
  if (un.matrix.rows() > 0) {
    Mat g(static_cast<Eigen::Index>(files.size()), d);
    for (size_t i = 0; i < files.size(); ++i) g.row(static_cast<Eigen::Index>(i)) = files[i].second.transpose();
    Mat sims = un.matrix * g.transpose();
    for (size_t c = 0; c < files.size(); ++c)
      for (Eigen::Index r = 0; r < sims.rows(); ++r)
        if (un.owners[static_cast<size_t>(r)] != char_id && un.files[static_cast<size_t>(r)] != files[c].first)
          nearest_unnamed = std::max(nearest_unnamed, static_cast<double>(sims(r, static_cast<Eigen::Index>(c))));
  }
  std::vector<Suggestion> out;
  for (const auto& n : named->centres(d)) {
    if (n.id == char_id || n.centres.empty()) continue;
    double score = -2.0;
    for (const auto& [asset, a] : files)
      for (const auto& b : n.centres) score = std::max(score, static_cast<double>(a.dot(b)));
    // Both tests use the unrounded score. At 0.80 with the nearest unnamed group at 0.78, the lead
    // is just 0.02, however high the score itself. The small tolerance keeps rounding from
    // dropping a borderline value.
    if (score >= LOOKS_LIKE - 1e-6 && score - nearest_unnamed >= LOOKS_LIKE_MARGIN - 1e-6)
      out.push_back({n.name, std::nullopt, util::round_half_even(score, 2), n.id});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Suggestion& a, const Suggestion& b) { return a.confidence > b.confidence; });
  return out;
}

// Offers groups from the same folder that also appear in a file this character is not in, nearest
// first, provided the members of the smaller group fit the larger one.
std::vector<Suggestion> same_person(index::Connection& conn, const std::string& char_id, NamedFaces* named) {
  if (std::string(GROUP_SCOPE) != "folder") return {};
  std::optional<NamedFaces> mine;
  if (!named) named = &mine.emplace(conn);
  const auto d = named->dim();
  if (!d) return {};
  const auto& g = named->groups(*d);
  auto it = g.where.find(char_id);
  if (it == g.where.end()) return {};
  const size_t i = it->second;
  const auto& [positions, values] = g.near[i];
  // Positions and values are parallel arrays, so indexes into both are sorted and neither is
  // moved.
  std::vector<size_t> order(positions.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  // A named reference: clang before 16 cannot capture a structured binding in a lambda.
  const auto& near_values = values;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return near_values[a] > near_values[b]; });
  std::vector<Suggestion> out;
  for (size_t k : order) {
    const size_t j = positions[k];
    if (j == i) continue;
    bool shared = false;
    for (const auto& f : g.folders[j]) shared = shared || g.folders[i].count(f);
    if (!shared) continue;
    // The other group needs a file this one lacks: if this one has files 1 and 2, a group only in
    // 1 is skipped, but one in 1 and 3 goes on.
    bool elsewhere = false;
    for (const auto& f : g.files[j]) elsewhere = elsewhere || !g.files[i].count(f);
    if (!elsewhere) continue;
    const bool i_smaller = g.mats[i].rows() <= g.mats[j].rows();
    const size_t small = i_smaller ? i : j, big = i_smaller ? j : i;
    // Each member of the smaller group is measured against the larger one's centre and the lowest
    // value decides: 0.8, 0.7 and 0.4 count as 0.4, so one outlier is enough to refuse. The size
    // test precedes minCoeff, which needs at least one value.
    Eigen::VectorXf sims = g.mats[small] * g.centres.row(static_cast<Eigen::Index>(big)).transpose();
    if (sims.size() == 0 || sims.minCoeff() < static_cast<float>(ACROSS_CLIPS_MEMBER) - 1e-6f) continue;
    out.push_back({g.names[j], std::nullopt, util::round_half_even(values[k], 2), g.ids[j]});
  }
  return out;
}

std::vector<Suggestion> suggestions(index::Connection& conn, const std::string& char_id, int limit,
                                    NamedFaces* named) {
  std::vector<Suggestion> list;
  // Look-alikes arrive sorted, so stopping at the limit keeps the best ones.
  for (auto& s : lookalikes(conn, char_id, named)) {
    if (static_cast<int>(list.size()) >= limit) break;
    list.push_back(std::move(s));
  }
  for (auto& s : same_person(conn, char_id, named)) {
    if (static_cast<int>(list.size()) >= limit) break;
    bool dup = false;
    for (const auto& t : list) dup = dup || t.existing_id == s.existing_id;
    if (!dup) list.push_back(std::move(s));
  }
  // Filled after both lists are in, so that a tag guess never repeats a character they already
  // offer.
  std::set<std::string> taken;
  for (const auto& s : list)
    if (s.existing_id) taken.insert(*s.existing_id);
  // The limit applies before the checks below, so fewer guesses may remain.
  auto tags = conn.query(
      "SELECT tag, COUNT(*) AS n, AVG(tag_score) AS score FROM faces WHERE character_id = ? AND tag IS NOT NULL "
      "GROUP BY tag ORDER BY COUNT(*) * AVG(tag_score) DESC LIMIT ?",
      {char_id, static_cast<int64_t>(limit)});
  // Untagged faces count too, which lowers the confidence of a tag seen on few of them. Zero
  // becomes 1 to keep the division valid.
  int64_t total = conn.query_one("SELECT COUNT(*) FROM faces WHERE character_id = ?", {char_id})->integer(0);
  if (total == 0) total = 1;
  // The file holding most of the group's faces stands for it in the franchise check.
  auto home = conn.query_one(
      "SELECT asset_id FROM faces WHERE character_id = ? GROUP BY asset_id ORDER BY COUNT(*) DESC LIMIT 1", {char_id});
  std::vector<Suggestion> guesses;
  for (const auto& r : tags) {
    const std::string tag = r.text(0);
    if (home && !fits_file(conn, tag, home->text(0))) continue;
    const std::string pretty = models::tagger::pretty_name(tag);
    // Share of faces times mean score: 3 of 6 faces at a mean of 0.8 give 0.4.
    const double confidence =
        util::round_half_even(static_cast<double>(r.integer(1)) / static_cast<double>(total) * r.opt_real("score").value_or(0.0), 2);
    // A tag can point to a character through its stored tag or its name, ignoring case; merged and
    // hidden characters are not offered.
    auto found = conn.query_one(
        "SELECT id, name FROM characters WHERE id != ? AND merged_into IS NULL AND hidden = 0 "
        "AND (auto_tag = ? OR lower(name) = lower(?)) LIMIT 1",
        {char_id, tag, pretty});
    if (found && taken.count(found->text(0))) continue;
    if (confidence >= (found ? SUGGEST_EXISTING : SUGGEST_NEW) - 1e-9)
      guesses.push_back({found ? found->text(1) : pretty, tag, confidence,
                         found ? std::optional<std::string>(found->text(0)) : std::nullopt});
  }
  // Guesses fill only the room the look-alikes and same-person records leave.
  list.insert(list.end(), guesses.begin(), guesses.end());
  // A negative limit must become 0 here, as casting it to size_t would ask for a huge list.
  if (static_cast<int>(list.size()) > limit) list.resize(static_cast<size_t>(std::max(limit, 0)));
  return list;
}

}  // namespace reelkit::people
