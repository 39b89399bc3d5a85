// One shot's look (tags, faces, thumbnails, names, fingerprints), the reuse plan of shots that
// show the picture before them, and the copy of repeated shots from another file.
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "reelkit/image/image.h"
#include "reelkit/index/repo/shots.h"
#include "reelkit/ingest/stage_base.h"
#include "reelkit/ingest/stages/characters.h"
#include "reelkit/ingest/stages/visual.h"
#include "reelkit/util/float16.h"

namespace reelkit::ingest::stages {

namespace fs = std::filesystem;

namespace {

// Shot 7, face 1 gives "0007_1.jpg". An index above 9999 just widens the name, and 48 bytes hold
// the longest 64-bit values.
std::string thumb_name(int64_t idx, size_t n) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld_%zu.jpg", static_cast<long long>(idx), n);
  return buf;
}

// A missing and an empty embedding both give none, which reuse_plan takes as "not the same
// picture".
std::optional<std::vector<float>> shot_vector(const index::Shot& shot) {
  if (!shot.embedding || shot.embedding->empty()) return std::nullopt;
  return util::from_float16_bytes(*shot.embedding);
}

}  // namespace

// Tags the whole frame first, then finds faces and tags all their crops in one batch. Faces,
// crops, names and vectors are matched by position, so none of these lists may be filtered or
// reordered alone. A null identity means the fingerprints come from the tagger's own results.
ShotLook recognise(const std::string& frame, models::AnimeFaceDetector& detector, models::AnimeTagger& tagger,
                   const fs::path& face_dir, int64_t idx, models::ImageEmbedder* identity) {
  const util::RgbImage picture = util::decode_rgb(frame);
  ShotLook look;
  const auto whole = tagger.tag({frame});
  if (whole.size() != 1) throw std::logic_error("the tagger gave " + std::to_string(whole.size()) + " results for 1");
  std::string text;
  bool no_humans = false;
  for (size_t i = 0; i < whole[0].tags.size(); ++i) {
    // Goes through every tag, though only the first SHOT_TAGS_MAX (25) are kept as text: the
    // no-humans tag counts even in 30th place.
    const auto& name = whole[0].tags[i].first;
    if (name == NO_HUMANS_TAG) no_humans = true;
    if (i < size_t(SHOT_TAGS_MAX)) text += (i ? ", " : "") + name;
  }
  if (!text.empty()) look.tags = text;
  // The shot keeps its tags but gets no faces, and the detector is not run.
  if (no_humans) return look;

  const auto faces = detector.detect(frame);
  std::vector<std::string> crops;
  crops.reserve(faces.size());
  for (const auto& f : faces) {
    const auto crop = util::crop_with_margin(picture, {f.x0, f.y0, f.x1, f.y1}, FACE_MARGIN);
    crops.push_back(util::encode_jpeg(crop, {90, false}));
  }
  if (crops.empty()) return look;
  const auto named = tagger.tag(crops);
  std::optional<models::Matrix> vectors;
  if (identity) vectors = identity->embed_images(crops);
  // Checked before the first thumbnail is written, since the loop below indexes all the lists with
  // the same n.
  if (named.size() != crops.size() || (vectors && vectors->rows != crops.size()))
    throw std::logic_error("face crops and model results differ in number");

  // The stored path starts at the asset's folder: a face_dir of "thumbs/A1/faces" gives
  // "A1/faces/0007_1.jpg". copy_twin_faces joins such a path to thumbs_dir, so face_dir must end
  // in "<asset>/faces".
  const std::string folder = face_dir.parent_path().filename().string();
  for (size_t n = 0; n < crops.size(); ++n) {
    const std::string name = thumb_name(idx, n);
    const auto thumb = util::shrink_to_fit(util::decode_rgb(crops[n]), FACE_THUMB);
    detail::write_bytes(face_dir / name, util::encode_jpeg(thumb, {85, false}));
    index::FaceRow row;
    row.x0 = faces[n].x0;
    row.y0 = faces[n].y0;
    row.x1 = faces[n].x1;
    row.y1 = faces[n].y1;
    row.score = faces[n].score;
    row.crop_path = folder + "/faces/" + name;
    const auto& r = named[n];
    // A face without a usable guess still gets its row, only with no name or score.
    if (r.guess && !r.unsafe()) {
      row.tag = r.guess->first;
      row.tag_score = r.guess->second;
    }
    // The identity model's vector comes first, then the tagger's embedding, then its plain
    // fingerprint.
    if (vectors) {
      row.fingerprint = util::to_float16_bytes(std::span<const float>(vectors->row(n), vectors->cols));
    } else if (r.embedding) {
      row.fingerprint = util::to_float16_bytes(*r.embedding);
    } else {
      row.fingerprint = util::to_float16_bytes(r.fingerprint);
    }
    look.faces.push_back(std::move(row));
  }
  return look;
}

// Entry i tells whether shot i shows the picture of shot i - 1, so the plan is as long as the shot
// list and its first entry is false. Each shot is compared with its direct neighbour, even when
// that one is itself marked as a repeat.
std::vector<bool> reuse_plan(const std::vector<index::Shot>& shots,
                             const std::function<double(const std::string&)>& same_picture) {
  std::vector<bool> plan;
  if (shots.empty()) return plan;
  plan.push_back(false);
  auto before = shot_vector(shots[0]);
  for (size_t i = 1; i < shots.size(); ++i) {
    auto here = shot_vector(shots[i]);
    bool same = false;
    // With a vector missing or of another length there is nothing to compare, and the shot counts
    // as new.
    if (before && here && before->size() == here->size()) {
      double dot = 0;
      // Summed in double. This equals cosine similarity only for unit-length vectors: (0.6, 0.8)
      // with itself gives 0.36 + 0.64 = 1.0.
      for (size_t k = 0; k < here->size(); ++k) dot += double((*before)[k]) * double((*here)[k]);
      const std::string model = shots[i].model.value_or("");
      const double threshold = same_picture ? same_picture(model) : default_same_picture(model);
      same = dot >= threshold;
    }
    plan.push_back(same);
    // Moved even when empty, so a shot without a vector also makes the next one new.
    before = std::move(here);
  }
  return plan;
}

// Fills each shot of this file from its twin's stored tags and faces, running no model, and
// returns the number of face rows copied. In each pair the first id is this file's shot and the
// second the one copied from.
int64_t copy_twin_faces(index::Connection& conn, const index::Asset& asset, const Twins& twins,
                        const fs::path& face_dir, const fs::path& thumbs_dir) {
  int64_t count = 0;
  for (const auto& [mine, other] : twins) {
    std::optional<std::string> tags;
    auto found = conn.query("SELECT tags FROM shots WHERE id = ?", {other});
    if (!found.empty()) tags = found[0].opt_text("tags");
    index::set_shot_tags(conn, mine, tags);
    std::vector<index::FaceRow> rows;
    size_t k = 0;
    for (const auto& r : conn.query("SELECT x0, y0, x1, y1, score, crop_path, tag, tag_score, fingerprint "
                                    "FROM faces WHERE shot_id = ?",
                                    {other})) {
      index::FaceRow row;
      row.x0 = r.opt_real("x0");
      row.y0 = r.opt_real("y0");
      row.x1 = r.opt_real("x1");
      row.y1 = r.opt_real("y1");
      row.score = r.opt_real("score").value_or(0.0);
      row.crop_path = r.opt_text("crop_path").value_or("");
      row.tag = r.opt_text("tag");
      row.tag_score = r.opt_real("tag_score");
      row.fingerprint = r.opt_blob("fingerprint");
      // The second face of shot "3fa9c01e77" becomes "rep_3fa9c01e_1.jpg"; the prefix keeps it
      // apart from the names thumb_name makes. The number goes up even when the copy fails.
      const std::string name = "rep_" + mine.substr(0, 8) + "_" + std::to_string(k++) + ".jpg";
      // With an error code, a failed copy returns false instead of throwing, so the remaining
      // faces are still copied.
      std::error_code ec;
      // A thumbnail that cannot be copied leaves the row pointing at the other file's picture.
      if (!row.crop_path.empty() &&
          fs::copy_file(thumbs_dir / row.crop_path, face_dir / name, fs::copy_options::overwrite_existing, ec) && !ec)
        row.crop_path = asset.id + "/faces/" + name;
      rows.push_back(std::move(row));
    }
    index::add_faces(conn, mine, asset.id, rows);
    count += static_cast<int64_t>(rows.size());
  }
  return count;
}

}  // namespace reelkit::ingest::stages
