// The assignment run: the faces of one library that have no character yet are named by a
// confident tagger name their file backs (step 1), matched to the character whose placed faces
// they resemble (step 2), or grouped with look-alikes of their file (step 3); then unnamed
// groups that look like a character the user named are offered, never joined.
#include <algorithm>

#include "reelkit/models/tagger.h"
#include "reelkit/people/characters.h"
#include "reelkit/people/sql_lists.h"
#include "reelkit/util/crypto.h"

namespace reelkit::people {

// Collects the library's unplaced faces in memory and hands them from step to step, each step
// returning the faces it could not place. Forgetting comes before tidying, and both before the
// query, so that faces they free are picked up in the same run. Faces that
// may_name_automatically() turns down skip the tag step but still go on to matching, with their
// ids passed along in `people_ids`. One RunCounts is filled along the way, and groups are offered
// even when no face was pending.
RunCounts assign_characters(index::Connection& conn, const std::string& library_id, bool tidy, bool rematch,
                            bool group) {
  RunCounts stats;
  if (rematch) _forget_automatic_placements(conn, library_id);
  if (tidy) _tidy_groups(conn);
  std::vector<PendingFace> pending;
  {
    // Both columns must be null, so a face that has `assigned_by` set but no character is left
    // alone. The block closes the statement before the steps below start to update faces.
    index::Statement st(conn,
                        "SELECT f.id, f.tag, f.tag_score, f.fingerprint, f.score, f.asset_id, "
                        "MIN(f.x1 - f.x0, f.y1 - f.y0) AS size, a.footage, s.tags AS shot_tags "
                        "FROM faces f JOIN media_assets a ON a.id = f.asset_id JOIN shots s ON s.id = f.shot_id "
                        "WHERE a.library_id = ? AND f.character_id IS NULL AND f.assigned_by IS NULL");
    st.bind(1, library_id);
    while (st.step()) {
      index::Row r = st.row();
      PendingFace p;
      p.id = r.text(0);
      p.tag = r.opt_text("tag");
      p.tag_score = r.opt_real("tag_score");
      p.fingerprint = r.opt_blob("fingerprint");
      p.score = r.real("score");
      p.asset_id = r.text("asset_id");
      p.size = r.opt_real("size").value_or(0.0);
      p.footage = r.opt_text("footage");
      p.shot_tags = r.opt_text("shot_tags");
      pending.push_back(std::move(p));
    }
  }
  if (!pending.empty()) {
    std::vector<PendingFace> nameable, people;
    for (auto& p : pending) (may_name_automatically(p.footage, p.shot_tags) ? nameable : people).push_back(std::move(p));
    pending.clear();
    std::vector<PendingFace> leftovers = _name_from_tags(conn, nameable, stats);
    nameable.clear();
    std::set<std::string> people_ids;
    for (auto& p : people) {
      people_ids.insert(p.id);
      leftovers.push_back(std::move(p));
    }
    people.clear();
    std::vector<UnmatchedFace> unmatched = _match_by_resemblance(conn, std::move(leftovers), stats, people_ids);
    if (group) _group_unmatched(conn, std::move(unmatched), stats);
  }
  stats.offered = offer_lookalike_groups(conn);
  return stats;
}

// Dissolves groups with fewer than MIN_CLUSTER_FACES faces, unless the user renamed them or placed
// a face in them. The left join also brings up groups with no face at all, with n = 0. It isn't
// limited to one library.
void _tidy_groups(index::Connection& conn) {
  auto rows = conn.query(
      "SELECT c.id, COUNT(f.id) AS n, SUM(CASE WHEN f.assigned_by = 'user' THEN 1 ELSE 0 END) AS by_user "
      "FROM characters c LEFT JOIN faces f ON f.character_id = c.id "
      "WHERE c.source = 'cluster' AND c.renamed = 0 AND c.merged_into IS NULL GROUP BY c.id");
  for (const auto& r : rows) {
    if (r.integer("n") >= MIN_CLUSTER_FACES || r.opt_integer("by_user").value_or(0) > 0) continue;
    const std::string id = r.text(0);
    // Faces are freed and merged characters detached before the delete, so nothing points at the
    // removed row. Characters that had been merged into the group stand on their own again.
    conn.execute("UPDATE faces SET character_id = NULL, assigned_by = NULL WHERE character_id = ?", {id});
    conn.execute("UPDATE characters SET merged_into = NULL WHERE merged_into = ?", {id});
    conn.execute("DELETE FROM characters WHERE id = ?", {id});
  }
}

// Faces placed by the user are not touched. Placements by 'match' and 'tag' are undone outright,
// but a grouped face is freed only if its tag score reaches the threshold and its group was never
// renamed; the tag step then gets a chance to name it.
void _forget_automatic_placements(index::Connection& conn, const std::string& library_id) {
  conn.execute(
      "UPDATE faces SET character_id = NULL, assigned_by = NULL WHERE assigned_by IN ('match', 'tag') "
      "AND asset_id IN (SELECT id FROM media_assets WHERE library_id = ?)",
      {library_id});
  conn.execute(
      "UPDATE faces SET character_id = NULL, assigned_by = NULL WHERE assigned_by = 'cluster' "
      "AND tag IS NOT NULL AND tag_score >= ? "
      "AND character_id IN (SELECT id FROM characters WHERE source = 'cluster' AND renamed = 0) "
      "AND asset_id IN (SELECT id FROM media_assets WHERE library_id = ?)",
      {models::tagger::CHARACTER_THRESHOLD, library_id});
}

std::vector<PendingFace> _name_from_tags(index::Connection& conn, const std::vector<PendingFace>& pending,
                                         RunCounts& stats) {
  std::map<std::string, std::string> tag_map;
  // The sort puts merged characters first (the condition is 0 for them) and unmerged ones last. As
  // later rows overwrite earlier ones, an unmerged character wins when several share a tag.
  for (const auto& r :
       conn.query("SELECT id, auto_tag FROM characters WHERE auto_tag IS NOT NULL ORDER BY merged_into IS NULL"))
    tag_map[r.text(1)] = r.text(0);
  _TagEvidence evidence(conn);
  std::vector<PendingFace> rest;
  std::vector<index::Value> batch;
  for (const auto& face : pending) {
    if (!evidence.names(face.tag, face.tag_score, face.asset_id)) {
      rest.push_back(face);
      continue;
    }
    // The tag is read without a test here, so names() has to answer false for a face that has
    // none.
    auto it = tag_map.find(*face.tag);
    if (it == tag_map.end()) {
      std::string id = util::uuid4();
      conn.execute("INSERT INTO characters (id, name, auto_tag, source) VALUES (?, ?, ?, 'tag')",
                   {id, models::tagger::pretty_name(*face.tag), *face.tag});
      // Added to the map at once, so the next face with this tag joins the new character instead
      // of creating another.
      it = tag_map.emplace(*face.tag, id).first;
    }
    // The map may hold a merged character when no unmerged one has the tag, so the id goes through
    // _resolve() first.
    conn.execute("UPDATE faces SET character_id = ?, assigned_by = 'tag' WHERE id = ?",
                 {_resolve(conn, it->second), face.id});
    ++stats.named;
  }
  return rest;
}

// An id without a row counts as false. Answers are kept in `cache`, so a rename made after the
// first question isn't seen through the same cache.
bool _named_automatically(index::Connection& conn, const std::string& cid, std::map<std::string, bool>& cache) {
  if (auto it = cache.find(cid); it != cache.end()) return it->second;
  auto row = conn.query_one("SELECT source, renamed FROM characters WHERE id = ?", {cid});
  bool answer = row && (row->text(0) == "tag" || row->text(0) == "cast") && row->integer(1) == 0;
  cache[cid] = answer;
  return answer;
}

}  // namespace reelkit::people
