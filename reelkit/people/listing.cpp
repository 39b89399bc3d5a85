// The Characters list: one card per person (named rows that share a cast entry or a name under
// full case folding fold into one card), with counts, sample faces, name suggestions for the
// biggest unnamed groups, shows and open offers. Read-only.
#include <algorithm>

#include "reelkit/people/characters.h"
#include "reelkit/people/sql_lists.h"
#include "reelkit/util/text.h"

namespace reelkit::people {

// Folds rows into cards in a single pass, then fills in shows, offers and the episode counts of
// folded cards, and sorts last because folding changes the face totals the order depends on.
std::vector<CharacterCard> list_characters(index::Connection& conn, const std::optional<std::string>& library_id,
                                           bool include_hidden, int sample, std::optional<int> detail_for) {
  // With a library given, the WHERE test also removes characters with no face there, since a NULL
  // library_id equals nothing; without one, faceless characters come through with faces = 0.
  // Within visible and within hidden rows the largest comes first, so a person's biggest row opens
  // the card that the smaller ones fold into.
  auto rows = conn.query(
      "SELECT c.id, c.name, c.auto_tag, c.source, c.hidden, c.merged_into, c.renamed, c.created_at, c.cast_id, "
      "COUNT(f.id) AS faces, COUNT(DISTINCT f.asset_id) AS episodes FROM characters c "
      "LEFT JOIN faces f ON f.character_id = c.id LEFT JOIN media_assets a ON a.id = f.asset_id "
      "WHERE c.merged_into IS NULL AND (? IS NULL OR a.library_id = ?) GROUP BY c.id ORDER BY c.hidden, faces DESC",
      {opt_value(library_id), opt_value(library_id)});
  NamedFaces named(conn, library_id);
  std::vector<CharacterCard> cards;
  // Maps (hidden, cast id or folded name) to an index in cards. Having hidden in the key keeps a
  // hidden row out of a visible card of the same name. Indexes stay valid while cards grows, which
  // pointers would not.
  std::map<std::pair<int64_t, std::string>, size_t> persons;
  int unnamed = 0;
  for (const auto& r : rows) {
    const int64_t hidden = r.integer("hidden");
    if (hidden && !include_hidden) continue;
    const std::string source = r.text("source");
    const int64_t faces = r.integer("faces");
    if (faces == 0 && source != "user") continue;
    const bool needs_name = source != "tag" && source != "cast" && r.integer("renamed") == 0;
    // Stays empty for a row that needs a name, so two unnamed groups never fold together, even
    // under equal names.
    std::vector<std::pair<int64_t, std::string>> keys;
    if (!needs_name) {
      // The cast id is tried before the name: a row whose two keys lead to different cards joins
      // the one sharing its cast entry.
      if (auto cast = r.opt_text("cast_id"); cast && !cast->empty()) keys.emplace_back(hidden, *cast);
      if (auto folded = util::casefold(r.text("name")); !folded.empty()) keys.emplace_back(hidden, folded);
      std::optional<size_t> card;
      for (const auto& k : keys)
        if (auto it = persons.find(k); it != persons.end()) {
          card = it->second;
          break;
        }
      if (card) {
        // The folded row's own keys now lead to this card too. If "Rin" and "Rin T" share a cast
        // entry, a later row named "rin t" without a cast entry still finds the card. emplace
        // leaves keys that are already taken as they were.
        for (const auto& k : keys) persons.emplace(k, *card);
        cards[*card].members.push_back(r.text("id"));
        cards[*card].faces += faces;
        continue;
      }
    }
    if (needs_name) ++unnamed;
    // Counts unnamed cards in query order: with detail_for = 5 the first five get samples and
    // suggestions and the rest get neither. Named cards get samples whatever the limit.
    const bool detail = !needs_name || !detail_for || unnamed <= *detail_for;
    CharacterCard c;
    c.id = r.text("id");
    c.name = r.text("name");
    c.auto_tag = r.opt_text("auto_tag");
    c.source = source;
    c.hidden = hidden;
    c.merged_into = r.opt_text("merged_into");
    c.renamed = r.integer("renamed");
    c.created_at = r.text("created_at");
    c.cast_id = r.opt_text("cast_id");
    c.faces = faces;
    c.episodes = r.integer("episodes");
    c.needs_name = needs_name;
    c.members = {c.id};
    // Ranks faces by score times box width, so large, sure faces lead. The samples come from the
    // card's first row only, and from every library even when the list is limited to one.
    if (detail)
      for (const auto& s : conn.query("SELECT id, crop_path, shot_id FROM faces WHERE character_id = ? "
                                      "ORDER BY score * (x1 - x0) DESC LIMIT ?",
                                      {c.id, static_cast<int64_t>(sample)}))
        c.samples.push_back({s.text(0), s.text(1), s.text(2)});
    if (needs_name && detail) c.suggestions = suggestions(conn, c.id, 3, &named);
    cards.push_back(std::move(c));
    // Registered after the push, when the new card's index is cards.size() - 1.
    if (!needs_name)
      for (const auto& k : keys) persons.emplace(k, cards.size() - 1);
  }
  std::vector<std::string> ids;
  for (const auto& c : cards) ids.push_back(c.id);
  auto shows = character_shows(conn, ids);
  // Keyed by the character being offered, not by the unnamed group, and summed over a card's
  // members further down.
  std::map<std::string, int64_t> offers;
  for (const auto& r : conn.query("SELECT o.character_id, COUNT(*) FROM join_offers o JOIN characters g ON g.id = "
                                  "o.group_id WHERE o.state = 'open' AND g.merged_into IS NULL AND g.renamed = 0 "
                                  "GROUP BY o.character_id"))
    offers[r.text(0)] = r.integer(1);
  // Only cards with several members need a recount: adding up per-row episode counts would count a
  // shared file twice. Members seen in {e1, e2} and {e2, e3} make 3 episodes, not 4.
  std::map<std::string, size_t> card_of;
  for (size_t i = 0; i < cards.size(); ++i)
    if (cards[i].members.size() > 1)
      for (const auto& m : cards[i].members) card_of[m] = i;
  std::map<size_t, std::set<std::string>> files;
  if (!card_of.empty()) {
    index::Statement st(conn,
                        "SELECT DISTINCT f.character_id, f.asset_id FROM faces f JOIN media_assets a ON a.id = "
                        "f.asset_id WHERE f.character_id IS NOT NULL AND (? IS NULL OR a.library_id = ?)");
    st.bind(1, opt_value(library_id)).bind(2, opt_value(library_id));
    while (st.step()) {
      index::Row r = st.row();
      if (auto it = card_of.find(r.text(0)); it != card_of.end()) files[it->second].insert(r.text(1));
    }
  }
  for (size_t i = 0; i < cards.size(); ++i) {
    auto& c = cards[i];
    if (auto it = shows.find(c.id); it != shows.end()) c.shows = it->second;
    for (const auto& m : c.members)
      if (auto it = offers.find(m); it != offers.end()) c.offers += it->second;
    if (auto it = files.find(i); it != files.end()) c.episodes = static_cast<int64_t>(it->second.size());
  }
  // Visible before hidden, named before unnamed, then most faces first; ties keep their earlier
  // order. This has to stay the last step, because persons, card_of and files all hold positions
  // in cards.
  std::stable_sort(cards.begin(), cards.end(), [](const CharacterCard& a, const CharacterCard& b) {
    if (a.hidden != b.hidden) return a.hidden < b.hidden;
    if (a.needs_name != b.needs_name) return !a.needs_name;
    return a.faces > b.faces;
  });
  return cards;
}

}  // namespace reelkit::people
