/*
 * Turns an encoded picture into a list of face boxes. detect decodes and letterboxes the picture,
 * runs the network, and hands its three outputs to faces_from_candidates, which works on plain
 * vectors and needs no session. That function filters the candidates, lets nms drop overlapping
 * ones, then clips the rest to the picture. The session is made lazily by load and reset by
 * unload, so session_ may only be touched with lock_ held.
 */
#include "reelkit/models/faces.h"

#include <algorithm>
#include <numeric>

#include "reelkit/image/image.h"
#include "reelkit/models/ort_session.h"

namespace reelkit::models::faces {

// Works on indices, so the result points back into the caller's arrays, and `boxes` must hold four
// values for each score. A round keeps the front index and carries over only the boxes that pass
// against it, so a suppressed box never suppresses another. Example: (0,0,10,10) and (0,5,10,15)
// share 50 of a union of 150, an overlap of 0.33, and both stay at a limit of 0.45.
std::vector<size_t> nms(const std::vector<float>& boxes, const std::vector<float>& scores, float iou) {
  size_t n = scores.size();
  auto b = [&](size_t i, int k) { return boxes[i * 4 + size_t(k)]; };
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // A stable sort leaves equal scores in input order, so ties are settled the same way on every
  // run.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t c) { return scores[a] > scores[c]; });
  std::vector<size_t> keep;
  while (!order.empty()) {
    size_t i = order.front();
    keep.push_back(i);
    if (order.size() == 1) break;
    std::vector<size_t> rest;
    float area_i = (b(i, 2) - b(i, 0)) * (b(i, 3) - b(i, 1));
    for (size_t k = 1; k < order.size(); ++k) {
      size_t j = order[k];
      float w = std::max(0.0f, std::min(b(i, 2), b(j, 2)) - std::max(b(i, 0), b(j, 0)));
      float h = std::max(0.0f, std::min(b(i, 3), b(j, 3)) - std::max(b(i, 1), b(j, 1)));
      float inter = w * h;
      float area_j = (b(j, 2) - b(j, 0)) * (b(j, 3) - b(j, 1));
      // The floor avoids 0/0 for two boxes without area: their overlap becomes 0 and both are
      // kept.
      float overlap = inter / std::max(area_i + area_j - inter, 1e-9f);
      if (overlap <= iou) rest.push_back(j);
    }
    order = std::move(rest);
  }
  return keep;
}

}  // namespace reelkit::models::faces

namespace reelkit::models {

namespace f = faces;

std::vector<Face> faces_from_candidates(const std::vector<float>& boxes, const std::vector<float>& objectness,
                                        const std::vector<float>& scores, int width, int height, double scale,
                                        bool all_faces) {
  size_t n = scores.size();
  if (objectness.size() != n || boxes.size() != n * 4)
    throw std::runtime_error("the face model's outputs do not agree in length");
  // Filtering and suppression work in the outputs' own precision (float32).
  const float fscale = float(scale);
  std::vector<float> kept_boxes, kept_scores;
  for (size_t i = 0; i < n; ++i) {
    // Written as a negated "both pass" so that a NaN, which fails every comparison, is dropped
    // here; a NaN score would break the ordering that the sort in nms relies on.
    if (!(objectness[i] >= f::CONF_THR && scores[i] >= f::SCORE_THR)) continue;
    // Undoes the letterbox scaling: at a scale of 0.5, an input coordinate of 304 becomes 608 in
    // the picture. No offset is subtracted because the picture sits in the top-left corner.
    for (int k = 0; k < 4; ++k) kept_boxes.push_back(boxes[i * 4 + size_t(k)] / fscale);
    kept_scores.push_back(scores[i]);
  }
  auto order = f::nms(kept_boxes, kept_scores, f::NMS_IOU);
  // The order is best first, so the cut removes the lowest scores. It comes before the default
  // filter, which can only shorten the list further.
  if (order.size() > f::MAX_FACES) order.resize(f::MAX_FACES);
  std::vector<Face> out;
  for (size_t i : order) {
    Face face{double(kept_boxes[i * 4]), double(kept_boxes[i * 4 + 1]), double(kept_boxes[i * 4 + 2]),
              double(kept_boxes[i * 4 + 3]), double(kept_scores[i])};
    face.x0 = std::max(0.0, face.x0);
    face.y0 = std::max(0.0, face.y0);
    face.x1 = std::min(double(width), face.x1);
    face.y1 = std::min(double(height), face.y1);
    // Size is measured after clipping: a box from x = -20 to x = 10 counts as 10 px wide and fails
    // the 24 px minimum.
    if (all_faces || (face.score >= f::MIN_CONFIDENCE && face.size() >= f::MIN_FACE_PX)) out.push_back(face);
  }
  return out;
}

AnimeFaceDetector::AnimeFaceDetector(const std::filesystem::path& models_dir, int threads)
    : path_(models_dir / f::MODEL_ID / f::MODEL_FILE), threads_(threads) {}

bool AnimeFaceDetector::available() const {
  // With an error code the query answers false on a file system error instead of throwing.
  std::error_code ec;
  return std::filesystem::is_regular_file(path_, ec);
}

std::shared_ptr<Session> AnimeFaceDetector::load() {
  if (session_) return session_;
  if (!available())
    throw f::FaceModelMissing("Face detector model missing: " + path_.string() +
                              ". Generate it with scripts/convert_face_detector (see docs/DEVELOPMENT.md).");
  session_ = create_session(path_.string(), threads_);
  return session_;
}

std::vector<Face> AnimeFaceDetector::detect(std::string_view jpeg, bool all_faces) {
  auto rgb = util::decode_rgb(jpeg);
  auto box = util::letterbox_top_left(rgb, f::SIZE);
  Feed feed;
  feed.emplace("image", Tensor::of_floats({1, 3, f::SIZE, f::SIZE}, box.chw));
  std::vector<Tensor> outs;
  {
    std::lock_guard g(lock_);
    outs = load()->run({}, feed);
  }
  if (outs.size() < 3) throw std::runtime_error("the face model returned fewer than three outputs");
  return faces_from_candidates(outs[0].to_floats(), outs[1].to_floats(), outs[2].to_floats(), rgb.width, rgb.height,
                               box.scale, all_faces);
}

void AnimeFaceDetector::unload() {
  std::lock_guard g(lock_);
  session_.reset();
}

bool AnimeFaceDetector::loaded() const {
  std::lock_guard g(lock_);
  return session_ != nullptr;
}

}  // namespace reelkit::models
