/*
 * Stores the faces found in a file's shots and reads them back per shot. Because add_faces only
 * inserts, running it again for a file needs clear_faces first, or the earlier faces remain beside
 * the new ones.
 */
#include "reelkit/index/repo/faces.h"

#include "reelkit/index/repo/rows.h"

namespace reelkit::index {

using repo_detail::blob;
using repo_detail::opt;

void add_faces(Connection& conn, const std::string& shot_id, const std::string& asset_id,
               const std::vector<FaceRow>& rows) {
  // A shot without faces returns before the insert is set up.
  if (rows.empty()) return;
  repo_detail::Batch ins(conn,
                         "INSERT INTO faces (id, shot_id, asset_id, x0, y0, x1, y1, score, "
                         "crop_path, tag, tag_score, fingerprint) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const auto& r : rows) {
    ins.run({new_id(), shot_id, asset_id, opt(r.x0), opt(r.y0), opt(r.x1), opt(r.y1), r.score,
             r.crop_path, opt(r.tag), opt(r.tag_score), blob(r.fingerprint)});
  }
}

void clear_faces(Connection& conn, const std::string& asset_id) {
  conn.execute("DELETE FROM faces WHERE asset_id = ?", {asset_id});
  // Tags are kept on the shots, so deleting faces alone would leave them behind. The shots
  // themselves stay.
  conn.execute("UPDATE shots SET tags = NULL WHERE asset_id = ?", {asset_id});
}

std::vector<Face> faces_for_shot(Connection& conn, const std::string& shot_id) {
  std::vector<Face> out;
  for (const auto& r : conn.query("SELECT * FROM faces WHERE shot_id = ?", {shot_id})) {
    out.push_back(repo_detail::face_from(r));
  }
  return out;
}

}  // namespace reelkit::index
