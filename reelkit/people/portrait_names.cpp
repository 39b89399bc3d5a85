// Naming face groups from the picked shows' cast portraits: "who is this?" suggestions, the
// user's pick, and the automatic naming of unnamed groups in animation.
//
// Portraits are official art and differ from the episodes' frames, so the nearest portrait
// alone is often the wrong character: a group is named without the user only when its best
// character leads every other by PORTRAIT_MARGIN. The versions of one character (members of one
// show sharing their first name) count as one, so they do not share out the margin between them.
// Nothing here opens, commits or closes a unit of work.
#include <Eigen/Dense>
#include <algorithm>
#include <cmath>

#include "reelkit/people/casts.h"
#include "reelkit/people/characters.h"
#include "reelkit/util/float16.h"
#include "reelkit/util/log.h"
#include "reelkit/util/text.h"

namespace reelkit::people {
namespace {

using Family = std::pair<std::string, std::string>;

util::Logger& log() {
  static util::Logger l = util::get_logger("reelkit.people.cast");
  return l;
}

// A lower rank is preferred; a role not listed here ranks last.
int role_rank(const std::string& role) {
  if (role == "MAIN") return 0;
  if (role == "SUPPORTING") return 1;
  if (role == "BACKGROUND") return 2;
  return 3;
}

Eigen::VectorXf unit(const std::string& blob) {
  const auto v = util::from_float16_bytes(blob);
  // The map only views v's memory; assigning it to a vector copies the values out before v is
  // gone.
  Eigen::VectorXf out = Eigen::Map<const Eigen::VectorXf>(v.data(), static_cast<Eigen::Index>(v.size()));
  return out / std::max(out.norm(), 1e-9f);
}

size_t code_points(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The normalised mean of the group's unit fingerprints. Fingerprints of another length than the
// first (another identity model) are left out: a mean of both could not be formed.
std::optional<Eigen::VectorXf> group_centre(index::Connection& conn, const std::string& char_id) {
  std::optional<Eigen::VectorXf> sum;
  // The first usable fingerprint decides which length counts, so the fixed row order keeps the
  // result the same from run to run.
  for (const auto& r : conn.query("SELECT fingerprint FROM faces WHERE character_id = ? AND fingerprint IS NOT NULL "
                                  "ORDER BY rowid",
                                  {char_id})) {
    const std::string blob = r.blob("fingerprint");
    // Less than one two-byte component. Such a blob in first place would set the length to zero
    // and shut out every real fingerprint after it.
    if (blob.size() < 2) continue;
    const Eigen::VectorXf v = unit(blob);
    if (!sum)
      sum = v;
    else if (sum->size() == v.size())
      *sum += v;
  }
  if (!sum) return std::nullopt;
  return *sum / std::max(sum->norm(), 1e-9f);
}

std::vector<CastRow> cast_rows(const std::vector<index::Row>& rows) {
  std::vector<CastRow> out;
  for (const auto& r : rows)
    out.push_back({r.text("id"), r.text("show_id"), r.text("name"), r.text("role"), r.opt_text("portrait"),
                   r.opt_blob("portrait_vec")});
  return out;
}

// The cast rows of the library (every library: none) with a portrait vector of `dim` components
// and of one of `shows`, and their unit vectors as matrix rows.
std::pair<std::vector<CastRow>, Eigen::MatrixXf> portraits(index::Connection& conn,
                                                           const std::optional<std::string>& library_id,
                                                           Eigen::Index dim, const std::set<std::string>& shows) {
  std::vector<CastRow> kept;
  // dim components take 2 * dim bytes, so the check on the blob's length ensures that each vector
  // fits its matrix row and can be multiplied with the group's centre.
  for (auto& row : cast_rows(library_cast(conn, library_id)))
    if (row.portrait_vec && row.portrait_vec->size() == static_cast<size_t>(2 * dim) && shows.count(row.show_id))
      kept.push_back(std::move(row));
  // A stable order by member id, so that equal scores fall the same way every time.
  std::sort(kept.begin(), kept.end(), [](const CastRow& a, const CastRow& b) { return a.id < b.id; });
  Eigen::MatrixXf m(static_cast<Eigen::Index>(kept.size()), dim);
  for (size_t i = 0; i < kept.size(); ++i) m.row(static_cast<Eigen::Index>(i)) = unit(*kept[i].portrait_vec);
  return {kept, m};
}

// Joins what was heard in all files where the group appears. The cache belongs to the caller and
// is keyed by file, because groups often share files and each file's lines then need reading only
// once.
Heard heard_in_group(index::Connection& conn, const std::string& gid, std::map<std::string, Heard>& cache) {
  Heard out;
  for (const auto& r : conn.query("SELECT DISTINCT asset_id FROM faces WHERE character_id = ?", {gid})) {
    const std::string aid = r.text(0);
    auto it = cache.find(aid);
    if (it == cache.end()) {
      std::vector<std::string> lines;
      for (const auto& u : conn.query("SELECT text FROM utterances WHERE asset_id = ?", {aid}))
        lines.push_back(u.text(0));
      it = cache.emplace(aid, _heard_in(lines)).first;
    }
    out.words.insert(it->second.words.begin(), it->second.words.end());
    out.skeletons.insert(it->second.skeletons.begin(), it->second.skeletons.end());
  }
  return out;
}

}  // namespace

// Entry i is the family of rows[i]: the show plus the first word of the name, with bracketed notes
// removed. "Rin (child)" and "Rin Satou" of one show share a family. A member without a usable
// name gets its own id as key, so nameless members do not fall together.
std::vector<Family> _families(const std::vector<CastRow>& rows) {
  static const util::Regex brackets("\\(.*?\\)");
  static const util::Regex piece("\\S+");
  std::vector<Family> out;
  for (const auto& r : rows) {
    const auto first = piece.search(brackets.sub(r.name, " "));
    out.emplace_back(r.show_id, first ? norm_word(first->str()) : r.id);
  }
  return out;
}

// Picks the family's member with the best role, the earlier row on a tie. The key must be taken
// from fam, and the returned reference points into rows, so rows has to outlive it.
const CastRow& _main_member(const std::vector<CastRow>& rows, const std::vector<Family>& fam, const Family& key) {
  const CastRow* best = nullptr;
  for (size_t i = 0; i < rows.size(); ++i)
    if (fam[i] == key && (!best || role_rank(rows[i].role) < role_rank(best->role))) best = &rows[i];
  return *best;
}

Heard _heard_in(const std::vector<std::string>& lines) {
  // Runs of letters only: digits and underscores split words, and words under three letters are
  // dropped below.
  static const util::Regex letters("[^\\W\\d_]+");
  // Takes a capitalised word only after a lower-case letter or comma and a space, where the
  // capital suggests a name and not the start of a sentence. "Rin saw Ken" yields Ken, not Rin.
  static const util::Regex mid("(?<=[a-z,] )[A-Z][a-z]{2,}");
  Heard out;
  for (const auto& line : lines) {
    for (const auto& m : letters.finditer(line))
      if (code_points(m.str()) >= 3) out.words.insert(_norm(m.str()));
    for (const auto& m : mid.finditer(line)) out.skeletons.insert(name_skeleton(m.str()));
  }
  return out;
}

// Tries the exact word first, then the consonants, which forgives misheard vowels: "rin" and "ren"
// both leave "rn". A skeleton under two consonants would fit far too many words and is ignored.
bool _was_heard(const std::string& key, const Heard& heard) {
  if (heard.words.count(key)) return true;
  const std::string sk = name_skeleton(key);
  return sk.size() >= 2 && heard.skeletons.count(sk);
}

// Ranks by plain likeness; the bonuses and the margin of name_from_portraits play no part, so
// close candidates all appear. The result is empty when the group has no fingerprint or no
// portrait matches its shows and size.
std::vector<PortraitSuggestion> portrait_suggestions(index::Connection& conn, const std::string& char_id,
                                                     const std::optional<std::string>& library_id, int limit) {
  const auto centre = group_centre(conn, char_id);
  if (!centre) return {};
  const auto [rows, matrix] = portraits(conn, library_id, centre->size(), shows_for_group(conn, char_id));
  if (rows.empty()) return {};
  const Eigen::VectorXf sims = matrix * *centre;
  // Cast entries already held by another character are flagged, not removed: picking one makes
  // name_as merge the group into that character.
  std::set<std::string> taken;
  for (const auto& r : conn.query("SELECT cast_id FROM characters WHERE id != ? AND cast_id IS NOT NULL "
                                  "AND merged_into IS NULL",
                                  {char_id}))
    taken.insert(r.text(0));
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Equal likenesses keep the member id order that portraits set up.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return sims(static_cast<Eigen::Index>(a)) > sims(static_cast<Eigen::Index>(b));
  });
  std::vector<PortraitSuggestion> out;
  for (size_t i : order) {
    if (static_cast<int>(out.size()) >= limit) break;
    const double s = sims(static_cast<Eigen::Index>(i));
    out.push_back({rows[i].id, rows[i].name, rows[i].portrait, std::round(s * 1000.0) / 1000.0,
                   taken.count(rows[i].id) > 0});
  }
  return out;
}

// Rechecks groups that were named from portraits and not confirmed by the user. If the cast
// entry's show is no longer among the group's shows, the group becomes an unnamed cluster again;
// otherwise it is moved to the main member of its family. Only the unnamed ones are counted.
int _unname_outside_their_show(index::Connection& conn, const std::string& library_id) {
  const auto triples = conn.query(
      "SELECT DISTINCT c.id, m.show_id, c.cast_id FROM characters c JOIN cast_members m ON m.id = c.cast_id "
      "JOIN faces f ON f.character_id = c.id JOIN media_assets a ON a.id = f.asset_id "
      "WHERE c.source = 'cast' AND c.renamed = 0 AND c.merged_into IS NULL AND a.library_id = ?",
      {library_id});
  int count = 0;
  for (const auto& t : triples) {
    const std::string gid = t.text(0), show = t.text(1), cast_id = t.text(2);
    if (!shows_for_group(conn, gid).count(show)) {
      conn.execute("UPDATE characters SET name = ?, source = 'cluster', cast_id = NULL WHERE id = ?",
                   {_unknown_name(conn), gid});
      ++count;
      continue;
    }
    // Reads the show's whole cast, with or without portraits, so the main member can be one that
    // has no portrait. Row order settles equal roles.
    const auto rows = cast_rows(conn.query("SELECT * FROM cast_members WHERE show_id = ? ORDER BY rowid", {show}));
    const auto fam = _families(rows);
    const auto own = std::find_if(rows.begin(), rows.end(), [&](const CastRow& r) { return r.id == cast_id; });
    if (own == rows.end()) continue;
    // fam runs parallel to rows, so the member's position in rows also finds its family.
    const CastRow& main = _main_member(rows, fam, fam[static_cast<size_t>(own - rows.begin())]);
    if (main.id != cast_id)
      conn.execute("UPDATE characters SET name = ?, cast_id = ? WHERE id = ?", {main.name, main.id, gid});
  }
  if (count > 0) log()->info("{} face groups named from another show's portraits unnamed again", count);
  return count;
}

// Scores each unnamed group against the portraits of its shows and names it only when the best
// family leads clearly. The recheck has to come first: groups it unnames are then picked up by the
// query below and can get a new name in the same run.
int name_from_portraits(index::Connection& conn, const std::string& library_id) {
  _unname_outside_their_show(conn, library_id);
  const auto groups = conn.query(
      "SELECT c.id FROM characters c JOIN faces f ON f.character_id = c.id "
      "JOIN media_assets a ON a.id = f.asset_id WHERE c.source = 'cluster' AND c.renamed = 0 "
      "AND c.merged_into IS NULL AND a.library_id = ? GROUP BY c.id ORDER BY MIN(c.rowid)",
      {library_id});
  std::map<std::string, Heard> heard_cache;
  int named = 0;
  for (const auto& g : groups) {
    const std::string gid = g.text(0);
    // Groups from footage that may not be named automatically are left to the user.
    if (_real_people(conn, gid)) continue;
    const auto centre = group_centre(conn, gid);
    if (!centre) continue;
    const auto [rows, matrix] = portraits(conn, library_id, centre->size(), shows_for_group(conn, gid));
    // A single portrait has nothing to lead, so its score would say nothing about certainty.
    if (rows.size() < 2) continue;
    const auto fam = _families(rows);
    const Heard heard = heard_in_group(conn, gid, heard_cache);
    const Eigen::VectorXf sims = matrix * *centre;
    // Cosine likeness plus a bonus when the family's first name was heard in the group's files and
    // another for a main role. All versions of a character share the heard bonus, while the role
    // bonus belongs to the single row.
    std::vector<double> score(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
      score[i] = sims(static_cast<Eigen::Index>(i)) + (_was_heard(fam[i].second, heard) ? HEARD_BONUS : 0.0) +
                 (rows[i].role == "MAIN" ? MAIN_BONUS : 0.0);
    std::vector<size_t> order(rows.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return score[a] > score[b]; });
    const Family& best = fam[order[0]];
    // Finds the best row of another family, passing over versions of the winner. With Rin at 0.62,
    // child Rin at 0.61 and Ken at 0.50, the margin is 0.12 instead of 0.01.
    const auto rival = std::find_if(order.begin(), order.end(), [&](size_t i) { return fam[i] != best; });
    // All portraits belong to one family, so no margin can be measured and the group stays
    // unnamed.
    if (rival == order.end()) continue;
    const double margin = score[order[0]] - score[*rival];
    // Scores are sums of floats: a lead equal to the margin must not fall short by rounding.
    if (margin + 1e-9 < PORTRAIT_MARGIN) continue;
    // The best portrait may show a side version, but the group gets the name and cast entry of the
    // family's main member.
    const CastRow& m = _main_member(rows, fam, best);
    // renamed stays 0, which marks the name as automatic and lets a later run take it back.
    conn.execute("UPDATE characters SET name = ?, source = 'cast', cast_id = ? WHERE id = ?", {m.name, m.id, gid});
    log()->info("named a face group {} from its cast portrait (margin {:.3f})", m.name, margin);
    ++named;
  }
  return named;
}

// Returns the id of the character that carries the name afterwards, which is not char_id when the
// group was merged into an existing holder. An unknown cast entry throws before anything is
// written.
std::string name_as(index::Connection& conn, const std::string& char_id, const std::string& cast_id) {
  const auto member = conn.query_one("SELECT name FROM cast_members WHERE id = ?", {cast_id});
  if (!member) throw CastMemberNotFound(cast_id);
  const auto holder = conn.query_one(
      "SELECT id FROM characters WHERE cast_id = ? AND id != ? AND merged_into IS NULL ORDER BY rowid LIMIT 1",
      {cast_id, char_id});
  // Another character already has this cast entry, so the group joins it instead of creating a
  // second one. Setting renamed records that the user has confirmed the holder, whose name may
  // have been automatic until now.
  if (holder) {
    const std::string id = holder->text(0);
    merge(conn, char_id, id);
    conn.execute("UPDATE characters SET renamed = 1 WHERE id = ?", {id});
    return id;
  }
  const std::string id = rename(conn, char_id, member->text(0));
  // Writes to the id that rename returned, so the cast link and the returned id belong to the same
  // row.
  conn.execute("UPDATE characters SET cast_id = ? WHERE id = ?", {cast_id, id});
  return id;
}

}  // namespace reelkit::people
