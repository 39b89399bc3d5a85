// Picked shows and their casts as stored in the index, tied to libraries; and the links from
// named characters to their cast entries. Nothing here commits: the caller's unit of work stores
// a show, its members and its library tie together or not at all.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "reelkit/people/casts.h"
#include "reelkit/util/pyjson.h"

namespace reelkit::people {
namespace {

// An absent value becomes SQL NULL, which the "? IS NULL OR ..." conditions read as no
// restriction.
index::Value opt_value(const std::optional<std::string>& v) {
  return v ? index::Value(*v) : index::Value(index::Null{});
}

}  // namespace

// Parsing is told not to throw: broken JSON gives a value that is not an array and so an empty
// list. Entries that are not strings are dropped, so ["A", 3] gives just "A".
std::vector<std::string> json_texts(const std::optional<std::string>& stored) {
  std::vector<std::string> out;
  if (!stored || stored->empty()) return out;
  const auto list = nlohmann::json::parse(*stored, nullptr, false);
  if (list.is_array())
    for (const auto& v : list)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// pick_show builds member ids with it too; shows and members live in different tables, so equal
// numbers do not clash.
std::string show_key(int64_t anilist_id) { return "anilist:" + std::to_string(anilist_id); }

// Can be repeated for the same show: existing rows are updated instead of doubled. Members missing
// from the new list are not deleted, and updating a member does not touch its stored portrait or
// portrait vector.
std::string pick_show(index::Connection& conn, const std::string& library_id, const Show& show,
                      const std::vector<int64_t>& entries, const std::vector<CastMember>& members, bool confirmed) {
  const std::string id = show_key(show.id);
  conn.execute(
      "INSERT INTO cast_shows (id, title, other_titles, entries) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET title = excluded.title, other_titles = excluded.other_titles, "
      "entries = excluded.entries, fetched_at = datetime('now')",
      {id, show.title, util::py_dumps(nlohmann::json(show.other_titles)), util::py_dumps(nlohmann::json(entries))});
  for (const auto& m : members)
    conn.execute(
        "INSERT INTO cast_members (id, show_id, name, native, other_names, spoiler_names, role, image_url) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
        "native = excluded.native, other_names = excluded.other_names, spoiler_names = excluded.spoiler_names, "
        "role = excluded.role, image_url = excluded.image_url",
        {show_key(m.id), id, m.name, opt_value(m.native), util::py_dumps(nlohmann::json(m.other_names)),
         util::py_dumps(nlohmann::json(m.spoiler_names)), m.role, opt_value(m.image)});
  // max keeps a confirmation once given: picking the show again with confirmed = false leaves a
  // stored 1 at 1.
  conn.execute(
      "INSERT INTO library_shows (library_id, show_id, confirmed) VALUES (?, ?, ?) "
      "ON CONFLICT(library_id, show_id) DO UPDATE SET confirmed = max(confirmed, excluded.confirmed)",
      {library_id, id, static_cast<int64_t>(confirmed ? 1 : 0)});
  return id;
}

// Only confirmed shows count. Without a library, a show tied to two libraries would return its
// members twice; grouping by member id brings that back to one row each.
std::vector<index::Row> library_cast(index::Connection& conn, const std::optional<std::string>& library_id) {
  return conn.query(
      "SELECT m.* FROM cast_members m JOIN library_shows l ON l.show_id = m.show_id "
      "WHERE l.confirmed = 1 AND (? IS NULL OR l.library_id = ?) GROUP BY m.id",
      {opt_value(library_id), opt_value(library_id)});
}

// Links a character when its name words equal exactly one member's name or, failing any equal one,
// are contained in exactly one. "Rin" is linked to "Rin Satou" when she is the only Rin, but with
// "Rin Mori" also in the cast it stays unlinked. The library limits the cast, not the characters.
int link_characters(index::Connection& conn, const std::optional<std::string>& library_id) {
  const auto cast = library_cast(conn, library_id);
  if (cast.empty()) return 0;
  std::vector<std::pair<std::string, std::vector<std::set<std::string>>>> names;
  for (const auto& m : cast) {
    // One word set per spelling, so a character cannot match on a mix of words from two different
    // names of a member.
    std::vector<std::set<std::string>> sets{name_words(m.text("name"))};
    for (const auto& n : json_texts(m.opt_text("other_names"))) sets.push_back(name_words(n));
    names.emplace_back(m.text("id"), std::move(sets));
  }
  const auto characters = conn.query(
      "SELECT id, name FROM characters WHERE merged_into IS NULL AND cast_id IS NULL "
      "AND (source = 'tag' OR renamed = 1)");
  int linked = 0;
  for (const auto& c : characters) {
    const auto w = name_words(c.text("name"));
    // An empty set is contained in every other set and would fit every member.
    if (w.empty()) continue;
    std::vector<std::string> same, within;
    for (const auto& [member, sets] : names) {
      bool is_same = false, is_within = false;
      for (const auto& s : sets) {
        is_same = is_same || s == w;
        // std::includes needs both ranges sorted, which std::set provides.
        is_within = is_within || std::includes(s.begin(), s.end(), w.begin(), w.end());
      }
      if (is_same) same.push_back(member);
      if (is_within) within.push_back(member);
    }
    std::optional<std::string> pick;
    // An equal name beats names that merely contain it. Two equal ones are a real tie, and the
    // containing names are not consulted to break it.
    if (same.size() == 1) pick = same[0];
    else if (same.empty() && within.size() == 1) pick = within[0];
    if (!pick) continue;
    conn.execute("UPDATE characters SET cast_id = ? WHERE id = ?", {*pick, c.text("id")});
    ++linked;
  }
  return linked;
}

// Gives one entry per spelling of the linked cast member, so a character id can repeat. Spoiler
// names are not read, so searching by one finds nobody through this list.
std::vector<std::pair<std::string, std::set<std::string>>> search_names(index::Connection& conn) {
  std::vector<std::pair<std::string, std::set<std::string>>> out;
  for (const auto& r : conn.query("SELECT c.id, m.name, m.other_names FROM characters c JOIN cast_members m "
                                  "ON m.id = c.cast_id WHERE c.merged_into IS NULL AND c.hidden = 0")) {
    std::vector<std::string> all{r.text(1)};
    for (auto& n : json_texts(r.opt_text(2))) all.push_back(std::move(n));
    for (const auto& n : all)
      if (auto words = name_words(n); !words.empty()) out.emplace_back(r.text(0), std::move(words));
  }
  return out;
}

}  // namespace reelkit::people
