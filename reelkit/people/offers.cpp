// Look-alike join offers: an unnamed group whose average face is very close to a character the
// user named, in a show the two share, is offered to the user as that character instead of
// being joined (automatic joins let look-alikes gather whole groups of other people). The user
// answers in the "To check" queue; a declined group is never offered again.
#include <algorithm>

#include "reelkit/people/characters.h"
#include "reelkit/people/sql_lists.h"
#include "reelkit/util/text.h"

namespace reelkit::people {

namespace {
// Slack for float rounding, so that a likeness exactly on a threshold still passes.
constexpr float EPS = 1e-6f;
}

// Averages a character's faces per file and scales each mean to unit length, so a file with
// hundreds of faces weighs no more than one with two. Only faces whose assigned_by is among kinds
// take part, and files without a usable fingerprint are left out.
std::vector<std::pair<std::string, Vec>> _file_centres(index::Connection& conn, const std::string& char_id,
                                                       std::optional<int> dim, const std::vector<std::string>& kinds) {
  // The character id goes first and the kinds follow, in the order of the question marks in the
  // query.
  std::vector<index::Value> params{char_id};
  for (const auto& k : kinds) params.emplace_back(k);
  std::vector<std::string> order;
  std::map<std::string, std::vector<Vec>> by_file;
  for (const auto& r : conn.query("SELECT asset_id, fingerprint FROM faces WHERE character_id = ? AND assigned_by IN (" +
                                      marks(kinds.size()) + ")",
                                  params)) {
    auto v = _vec(r.opt_blob("fingerprint"), dim);
    if (!v) continue;
    const std::string asset = r.text(0);
    auto& list = by_file[asset];
    // An empty list means this is the file's first usable face. by_file sorts by asset id, so
    // order is what keeps the sequence in which the query returned the files.
    if (list.empty()) order.push_back(asset);
    list.push_back(std::move(*v));
  }
  std::vector<std::pair<std::string, Vec>> out;
  for (const auto& asset : order) {
    auto& list = by_file[asset];
    // Without a size, a file's faces of several sizes are averaged at the size most of them have.
    std::map<Eigen::Index, int> sizes;
    for (const auto& v : list) ++sizes[v.size()];
    // Starts from the first face's size and moves only for a strictly larger count. Sizes 512,
    // 128, 128 choose 128; with 512 and 128 once each, the first face's size stays.
    Eigen::Index size = list.front().size();
    for (const auto& [s, n] : sizes)
      if (n > sizes[size]) size = s;
    Vec mean = Vec::Zero(size);
    int count = 0;
    for (const auto& v : list)
      if (v.size() == size) {
        mean += v;
        ++count;
      }
    // count is at least 1 here, because size was taken from a vector in this list.
    mean /= static_cast<float>(count);
    mean /= std::max(mean.norm(), 1e-9f);
    out.emplace_back(asset, std::move(mean));
  }
  return out;
}

// The same centres in the same order, without their file ids.
std::vector<Vec> _centres(index::Connection& conn, const std::string& char_id, std::optional<int> dim,
                          const std::vector<std::string>& kinds) {
  std::vector<Vec> out;
  for (auto& [asset, v] : _file_centres(conn, char_id, dim, kinds)) out.push_back(std::move(v));
  return out;
}

// Gives one entry per file, so a character seen in four files appears four times under the same
// id. Callers must compare ids, not positions, to tell whether two entries are different people.
std::vector<std::pair<std::string, Vec>> _confirmed_centres(index::Connection& conn, std::optional<int> dim) {
  std::vector<std::pair<std::string, Vec>> out;
  for (const auto& r : conn.query("SELECT id FROM characters WHERE merged_into IS NULL AND hidden = 0 "
                                  "AND (renamed = 1 OR source = 'user')")) {
    const std::string id = r.text(0);
    for (auto& v : _centres(conn, id, dim)) out.emplace_back(id, std::move(v));
  }
  return out;
}

// Leaves out faces assigned by 'match', so a show reached only through such faces does not count
// as one of the character's shows. Faces with a NULL assigned_by fail the test as well.
std::map<std::string, std::set<std::string>> _shows_by_character(index::Connection& conn) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& r : conn.query(std::string("SELECT DISTINCT f.character_id, sh.show FROM faces f JOIN (") +
                                  SHOW_OF_FILES +
                                  ") sh ON sh.asset_id = f.asset_id "
                                  "WHERE f.character_id IS NOT NULL AND f.assigned_by != 'match'"))
    out[r.text(0)].insert(r.text(1));
  return out;
}

// Finds the commonest fingerprint size among up to 2000 faces. Components take two bytes each, so
// a blob of 1024 bytes counts as 512. On a tie the size met first wins, and with no fingerprints
// there is no answer.
std::optional<int> _sampled_dim(index::Connection& conn) {
  std::map<int, int> counts;
  std::vector<int> order;
  for (const auto& r : conn.query("SELECT length(fingerprint) FROM faces WHERE fingerprint IS NOT NULL LIMIT 2000")) {
    const int n = static_cast<int>(r.integer(0) / 2);
    // True only the first time a size is met, so order lists each size once.
    if (!counts[n]++) order.push_back(n);
  }
  if (order.empty()) return std::nullopt;
  int best = order.front();
  for (int n : order)
    if (counts[n] > counts[best]) best = n;
  return best;
}

// Compares each unnamed group with the per-file centres of all confirmed characters and writes an
// offer when the nearest one shares a show with it, is close enough and leads every other
// character clearly. Groups are only offered here, never merged.
int offer_lookalike_groups(index::Connection& conn) {
  // Clears open offers whose group has since been merged, named or otherwise stopped being an
  // unnamed cluster. It runs before the early returns, so stale offers go even when there is
  // nothing new to compare. Declined rows stay, because they record the user's answer.
  conn.execute(
      "DELETE FROM join_offers WHERE state = 'open' AND group_id IN (SELECT id FROM characters WHERE "
      "merged_into IS NOT NULL OR renamed = 1 OR source != 'cluster')");
  std::vector<std::string> groups;
  for (const auto& r :
       conn.query("SELECT id FROM characters WHERE merged_into IS NULL AND source = 'cluster' AND renamed = 0"))
    groups.push_back(r.text(0));
  if (groups.empty()) return 0;
  const auto dim = _sampled_dim(conn);
  auto named = _confirmed_centres(conn, dim);
  if (named.empty()) return 0;
  // Row i belongs to named[i], so one character can own several rows. A group whose centre has
  // another width is skipped below, since the product could not be formed.
  Mat rows(static_cast<Eigen::Index>(named.size()), named.front().second.size());
  for (size_t i = 0; i < named.size(); ++i) rows.row(static_cast<Eigen::Index>(i)) = named[i].second.transpose();
  const auto shows = _shows_by_character(conn);
  std::set<std::pair<std::string, std::string>> declined;
  for (const auto& r : conn.query("SELECT group_id, character_id FROM join_offers WHERE state = 'declined'"))
    declined.emplace(r.text(0), r.text(1));
  // shows_of returns a reference, so a character without shows needs an empty set that outlives
  // the call.
  static const std::set<std::string> no_shows;
  auto shows_of = [&](const std::string& id) -> const std::set<std::string>& {
    auto it = shows.find(id);
    return it == shows.end() ? no_shows : it->second;
  };
  int offered = 0;
  for (const auto& gid : groups) {
    auto centres = _centres(conn, gid, dim);
    if (centres.empty() || centres.front().size() != rows.cols()) continue;
    const auto& gshows = shows_of(gid);
    // Marks the rows whose character shares at least one show with the group. Without such a row
    // there is nobody to offer and the group is skipped.
    std::vector<char> allowed(named.size(), 0);
    bool any = false;
    for (size_t i = 0; i < named.size(); ++i) {
      const auto& cshows = shows_of(named[i].first);
      for (const auto& s : cshows)
        if (gshows.count(s)) {
          allowed[i] = 1;
          any = true;
          break;
        }
    }
    if (!any) continue;
    Eigen::VectorXf likeness = rows * centres.front();
    // -1 is the lowest value a product of unit vectors can have. A character from an unrelated
    // show therefore cannot win on looks, nor come close enough to block the offer as a rival.
    for (size_t i = 0; i < named.size(); ++i)
      if (!allowed[i]) likeness[static_cast<Eigen::Index>(i)] = -1.0f;
    Eigen::Index best = 0;
    for (Eigen::Index i = 1; i < likeness.size(); ++i)
      if (likeness[i] > likeness[best]) best = i;
    const std::string& cid = named[static_cast<size_t>(best)].first;
    // The best likeness among other characters. Rows of the winner itself are no rivals, since the
    // same person's other files are expected to look alike. When there is only one confirmed
    // character, has_rival stays false and the lead is not tested.
    float rival = -2.0f;
    bool has_rival = false;
    for (size_t i = 0; i < named.size(); ++i)
      if (named[i].first != cid) {
        has_rival = true;
        rival = std::max(rival, likeness[static_cast<Eigen::Index>(i)]);
      }
    const float top = likeness[best];
    if (top < static_cast<float>(GROUP_JOIN) - EPS) continue;
    // Two characters that look almost equally close make the choice doubtful. With a top of 0.80,
    // a rival at 0.79 leaves a lead of 0.01 and no offer, while one at 0.77 leaves 0.03 and
    // passes.
    if (has_rival && top - rival < 0.02f - EPS) continue;
    if (declined.count({gid, cid})) continue;
    // A group has at most one row. An open offer is refreshed with the current best character,
    // while a declined row fails the WHERE and stays declined, even when the best character is now
    // another one.
    conn.execute(
        "INSERT INTO join_offers (group_id, character_id, likeness) VALUES (?, ?, ?) "
        "ON CONFLICT (group_id) DO UPDATE SET character_id = excluded.character_id, likeness = excluded.likeness, "
        "state = 'open' WHERE join_offers.state = 'open'",
        {gid, cid, static_cast<double>(top)});
    ++offered;
  }
  return offered;
}

// Returns the number of all matching offers together with one page of them, likeliest first. Both
// queries share the same conditions, so the total fits the pages.
std::pair<int64_t, std::vector<OfferRecord>> offer_queue(index::Connection& conn,
                                                         const std::optional<std::string>& library_id,
                                                         const std::optional<std::string>& char_id, int64_t offset,
                                                         int64_t limit) {
  // Each condition with a question mark must add its values to args in the same order, because the
  // marks are filled by position.
  std::vector<std::string> conds = {"o.state = 'open'", "g.merged_into IS NULL", "g.renamed = 0"};
  std::vector<index::Value> args;
  if (char_id && !char_id->empty()) {
    std::vector<std::string> ids;
    for (const auto& [row, given] : person_rows(conn, {*char_id})) ids.push_back(row);
    std::vector<std::string> more;
    // An offer can still point at a row that was merged away after it was made, so the rows merged
    // directly into this person are searched too.
    for (const auto& r : conn.query("SELECT id FROM characters WHERE merged_into IN (" + marks(ids.size()) + ")",
                                    values_of(ids)))
      more.push_back(r.text(0));
    ids.insert(ids.end(), more.begin(), more.end());
    conds.push_back("o.character_id IN (" + marks(ids.size()) + ")");
    for (const auto& id : ids) args.emplace_back(id);
  }
  if (library_id && !library_id->empty()) {
    conds.push_back(
        "EXISTS (SELECT 1 FROM faces f JOIN media_assets a ON a.id = f.asset_id WHERE f.character_id = o.group_id "
        "AND a.library_id = ?)");
    args.emplace_back(*library_id);
  }
  std::string common = "FROM join_offers o JOIN characters g ON g.id = o.group_id WHERE ";
  for (size_t i = 0; i < conds.size(); ++i) common += (i ? " AND " : "") + conds[i];
  const int64_t total = conn.query_one("SELECT COUNT(*) " + common, args)->integer(0);
  // The count takes no page values, so they go into a copy. A limit of 0 becomes 1 and 500 becomes
  // 100; a negative offset becomes 0.
  auto page_args = args;
  page_args.emplace_back(std::max<int64_t>(1, std::min<int64_t>(limit, 100)));
  page_args.emplace_back(std::max<int64_t>(0, offset));
  std::vector<OfferRecord> out;
  for (const auto& r : conn.query("SELECT o.group_id, o.character_id, o.likeness " + common +
                                      " ORDER BY o.likeness DESC LIMIT ? OFFSET ?",
                                  page_args)) {
    OfferRecord rec;
    rec.group_id = r.text(0);
    // The name is read from the resolved id, so the id and the name in the record belong to the
    // same row.
    rec.character_id = _resolve(conn, r.text(1));
    auto name = conn.query_one("SELECT name FROM characters WHERE id = ?", {rec.character_id});
    rec.name = name ? name->text(0) : "";
    rec.likeness = util::round_half_even(r.real(2), 3);
    out.push_back(std::move(rec));
  }
  return {total, out};
}

// "yes" and "name" remove the offer, while "no" keeps its row as 'declined', which is what stops
// offer_lookalike_groups from asking again. An unknown answer, a "yes" without an offer or a blank
// name changes nothing and is not counted.
AnswerCounts answer_offers(index::Connection& conn, const std::vector<OfferAnswer>& answers) {
  AnswerCounts counts;
  for (const auto& a : answers) {
    auto offer = conn.query_one("SELECT character_id FROM join_offers WHERE group_id = ?", {a.group_id});
    if (a.answer == "yes" && offer) {
      merge(conn, a.group_id, _resolve(conn, offer->text(0)));
      conn.execute("DELETE FROM join_offers WHERE group_id = ?", {a.group_id});
      ++counts.joined;
    } else if (a.answer == "no") {
      conn.execute("UPDATE join_offers SET state = 'declined' WHERE group_id = ?", {a.group_id});
      ++counts.declined;
    } else if (a.answer == "name" && a.name && !util::strip(*a.name).empty()) {
      conn.execute("DELETE FROM join_offers WHERE group_id = ?", {a.group_id});
      rename(conn, a.group_id, util::strip(*a.name));
      ++counts.named;
    }
  }
  return counts;
}

// One face from a shot that may not be named automatically is enough to mark the whole group. A
// group whose faces have no shot row gives false.
bool _real_people(index::Connection& conn, const std::string& char_id) {
  for (const auto& r : conn.query("SELECT a.footage, s.tags FROM faces f JOIN media_assets a ON a.id = f.asset_id "
                                  "JOIN shots s ON s.id = f.shot_id WHERE f.character_id = ?",
                                  {char_id}))
    if (!may_name_automatically(r.opt_text(0), r.opt_text(1))) return true;
  return false;
}

}  // namespace reelkit::people
