// Faces found in shots. The character stage clears a file's faces and tags together and adds
// them again; assignment to characters happens elsewhere. Every function takes the caller's open
// connection first and never commits; stateless and lock-free.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "reelkit/index/repo/records.h"
#include "reelkit/index/sqlite.h"

namespace reelkit::index {

struct FaceRow {
  std::optional<double> x0, y0, x1, y1;
  double score = 0;
  std::string crop_path;
  std::optional<std::string> tag;
  std::optional<double> tag_score;
  std::optional<Bytes> fingerprint;
};

// Inserts one face per row (new ids, not handed back; no character yet).
void add_faces(Connection& conn, const std::string& shot_id, const std::string& asset_id,
               const std::vector<FaceRow>& rows);
// Deletes the file's faces and empties the tags of every shot of the file.
void clear_faces(Connection& conn, const std::string& asset_id);
std::vector<Face> faces_for_shot(Connection& conn, const std::string& shot_id);

}  // namespace reelkit::index
