// The user's corrections: naming, hiding, merging, moving faces and making a character. Each is
// written so that no later automatic run undoes it: renamed rows keep their names, merged rows
// stay and point at their target (faces tagged like them keep arriving there), and a moved face
// carries assigned_by 'user', which runs never pick up or release.
#include "reelkit/people/characters.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/text.h"

namespace reelkit::people {

std::string rename(index::Connection& conn, const std::string& char_id, const std::string& name,
                   const std::optional<std::string>& tag) {
  const std::string trimmed = util::strip(name);
  index::Value t = tag ? index::Value(*tag) : index::Value(index::Null{});
  auto existing = conn.query_one(
      "SELECT id FROM characters WHERE id != ? AND merged_into IS NULL "
      "AND (lower(name) = lower(?) OR (? IS NOT NULL AND auto_tag = ?)) ORDER BY hidden LIMIT 1",
      {char_id, trimmed, t, t});
  if (existing) {
    const std::string other = existing->text(0);
    merge(conn, char_id, other);
    conn.execute("UPDATE characters SET hidden = 0 WHERE id = ?", {other});
    return other;
  }
  conn.execute("UPDATE characters SET name = ?, renamed = 1 WHERE id = ?", {trimmed, char_id});
  if (tag && !tag->empty())
    conn.execute("UPDATE characters SET auto_tag = ? WHERE id = ? AND auto_tag IS NULL", {*tag, char_id});
  return char_id;
}

void set_hidden(index::Connection& conn, const std::string& char_id, bool hidden) {
  conn.execute("UPDATE characters SET hidden = ? WHERE id = ?", {static_cast<int64_t>(hidden ? 1 : 0), char_id});
}

void merge(index::Connection& conn, const std::string& source_id, const std::string& target_id) {
  const std::string target = _resolve(conn, target_id);
  if (target == source_id) return;
  conn.execute("UPDATE faces SET character_id = ? WHERE character_id = ?", {target, source_id});
  conn.execute("UPDATE characters SET merged_into = ?, hidden = 1 WHERE id = ?", {target, source_id});
}

void move_faces(index::Connection& conn, const std::vector<std::string>& face_ids,
                const std::optional<std::string>& char_id) {
  index::Value dest = index::Null{};
  if (char_id && !char_id->empty()) dest = _resolve(conn, *char_id);
  index::Statement st(conn, "UPDATE faces SET character_id = ?, assigned_by = 'user' WHERE id = ?");
  for (const auto& id : face_ids) {
    st.bind(1, dest).bind(2, id);
    st.step();
    st.reset();
  }
}

void move_face(index::Connection& conn, const std::string& face_id, const std::optional<std::string>& char_id) {
  move_faces(conn, {face_id}, char_id);
}

std::string new_character(index::Connection& conn, const std::optional<std::string>& name) {
  const std::string trimmed = name ? util::strip(*name) : std::string();
  const bool named = !trimmed.empty();
  const std::string id = util::uuid4();
  conn.execute("INSERT INTO characters (id, name, source, renamed) VALUES (?, ?, 'user', ?)",
               {id, named ? trimmed : _unknown_name(conn), static_cast<int64_t>(named ? 1 : 0)});
  return id;
}

}  // namespace reelkit::people
